// The update plugin's configuration: the release feed endpoints, the
// signature-verification public key, and whether updating is configured.
#pragma once

#include "lib/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::shell {

inline constexpr std::string_view kUpdaterNotConfiguredText =
    "Auto-update is not configured for this build (missing updater signing public key)";
inline constexpr std::string_view kUpdaterInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

// The `updater` entry of the plugin configuration, when present.
std::optional<UpdaterConfig> updater_config(const lib::json::object& plugins);

// Updating is configured when `updater`.`pubkey` is a string that decodes
// (trimmed, standard base64) to UTF-8 text whose first line that is neither
// empty nor minisign's untrusted-comment line decodes to 42 bytes beginning
// with "Ed".
bool updater_configured(const lib::json::object& plugins);

// Nothing when every endpoint is an https URL, else the plugin's error text.
std::optional<std::string> check_updater_endpoints(const UpdaterConfig& config);


}  // namespace quorvelle::shell
