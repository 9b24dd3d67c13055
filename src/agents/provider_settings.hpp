// The extra environment a Gemini or Grok (Kilo) CLI child needs to use the
// user's subscription sign-in, or the text saying why it cannot.
//
// Gemini: a copy of the machine's Gemini administrator settings that forces
// personal OAuth sign-in (and plan mode for the mode "plan") is written to
// "gemini-subscription-settings.json" in the given folder, and the child is
// pointed at it. Grok: Kilo's sign-in file must hold an xAI OAuth sign-in;
// Kilo then gets a fixed configuration and permission set.
#pragma once

#include "lib/json.hpp"
#include "lib/result.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace quorvelle::agents {

inline constexpr std::size_t kProviderFileMaxBytes = 1048576;
inline constexpr const char* kGeminiAdminSettingsPath = "/etc/gemini-cli/settings.json";

using ProviderEnv = std::map<std::string, std::string>;

// The JSON value in `path`: "Provider sign-in is missing. Connect your account
// in Agents settings." (cannot open), "Cannot read provider settings.",
// "Provider settings are too large." (over kProviderFileMaxBytes) or
// "Provider settings are invalid.".
lib::Result<lib::json::value> read_provider_settings(const std::filesystem::path& path);

// For "gemini" and "grok" as described above; an empty map for any other
// provider. `dir` is the application's provider-settings folder.
lib::Result<ProviderEnv> prepare_provider_settings(const std::string& provider, const std::string& mode,
                                                   const std::filesystem::path& dir);

}  // namespace quorvelle::agents
