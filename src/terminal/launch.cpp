/*
 * Turns the command asked of a new terminal into a LaunchSpec, picks its starting folder and tests
 * whether named shells can run. A subscription command takes its own road and never touches the
 * agent library. Other commands load the library under its lock and collect the default profiles'
 * variables, and a profile command then adds its own variables on top and is swapped for a CLI
 * command from a fixed table. The folder code normalises a path as text before it looks at the
 * disk, and falls back to the current folder.
 */
#include "terminal/launch.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"
#include "pty/child_env.hpp"
#include "security/path_rules.hpp"

#include <unistd.h>

#include <array>
#include <utility>

namespace quorvelle::terminal {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLaunchLog = "quorvelle_lib::bridge::terminal";
constexpr std::string_view kSubscriptionPrefix = "quorvelle-subscription:";
constexpr std::string_view kProfilePrefix = "quorvelle-profile:";

// One row per subscription action; `action` is matched against the whole text after the prefix, so
// "grok:login" is a single key and its colon is not split.
struct SubscriptionAction {
  std::string_view action;
  std::string_view command;
  // When true, subscription_launch asks the tooling for provider settings first, which needs an
  // application data folder.
  bool gemini_settings;
};

constexpr std::array<SubscriptionAction, 5> kSubscriptionActions = {{
    {"grok:login", "kilo auth login --provider xai", false},
    {"grok:models", "kilo models xai", false},
    {"grok:status", "kilo auth list", false},
    {"grok:logout", "kilo auth logout xai", false},
    {"gemini:login", "gemini", true},
}};

// Cleared for every subscription action, whatever the user's environment holds.
constexpr std::array<std::string_view, 5> kBlankedKeys = {"GEMINI_API_KEY", "GOOGLE_API_KEY",
                                                          "GOOGLE_GENAI_USE_VERTEXAI", "XAI_API_KEY",
                                                          "KILO_AUTH_CONTENT"};

struct ProfileAction {
  std::string_view vendor;
  std::string_view action;
  std::string_view command;
};

// A table rather than a pattern, because the CLIs differ in word order: status is "claude auth
// status" but "codex login status".
constexpr std::array<ProfileAction, 6> kProfileActions = {{
    {"claude", "login", "claude auth login"},
    {"claude", "status", "claude auth status"},
    {"claude", "logout", "claude auth logout"},
    {"codex", "login", "codex login"},
    {"codex", "status", "codex login status"},
    {"codex", "logout", "codex logout"},
}};

// Compares characters directly, so the locale plays no part and bytes above 0x7F, negative where
// char is signed, simply count as not blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

lib::Result<LaunchSpec> subscription_launch(lib::AppContext& app, AgentTooling& tooling, std::string_view action) {
  const SubscriptionAction* found = nullptr;
  for (const auto& a : kSubscriptionActions) {
    if (a.action == action) found = &a;
  }
  if (!found) return lib::Result<LaunchSpec>::failure("Unknown subscription account action");
  LaunchSpec spec;
  if (found->gemini_settings) {
    if (!app.app_data_dir()) return lib::Result<LaunchSpec>::failure("Cannot locate app settings");
    auto env = tooling.prepare_provider_settings("gemini", "plan", *app.app_data_dir() / "provider-settings");
    if (!env.ok()) return lib::Result<LaunchSpec>::failure(env.error().message);
    spec.env = std::move(*env);
  }
  // Runs after the settings are taken over, so a blanked key wins even if the prepared settings
  // contain it. The keys are set to "" rather than left out of the map, since a missing entry
  // would change nothing for the child.
  for (auto key : kBlankedKeys) spec.env[std::string(key)] = "";
  spec.command = std::string(found->command);
  return lib::Result<LaunchSpec>::success(std::move(spec));
}

// Keeps empty parts, so the caller can count fields: "codex:p1:login" gives three parts,
// "codex::login" also three with an empty middle one, and empty text gives one empty part.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

// On a shared key the value from `from` replaces the one in `into`, so the order of calls decides
// which profile wins.
void merge_env(EnvMap& into, EnvMap from) {
  for (auto& [k, v] : from) into[k] = std::move(v);
}

}  // namespace

lib::Result<LaunchSpec> terminal_launch_env(lib::AppContext& app, AgentTooling& tooling,
                                        const std::optional<std::string>& command) {
  if (command && command->size() >= kSubscriptionPrefix.size() && command->starts_with(kSubscriptionPrefix)) {
    return subscription_launch(app, tooling, std::string_view(*command).substr(kSubscriptionPrefix.size()));
  }

  auto dir = tooling.agent_library_dir(app);
  // Unlike a library that fails to load, a missing library folder ends the launch for plain
  // commands too.
  if (!dir.ok()) return lib::Result<LaunchSpec>::failure(dir.error().message);
  const bool profile_action = command && command->starts_with(kProfilePrefix);
  // Held until return, so the profile_env calls below work on the same library state that was
  // loaded here.
  std::lock_guard lock(tooling.agent_library_lock());
  auto library = tooling.load_agent_library(*dir);
  if (!library.ok()) {
    // A profile's own account action needs the library; anything else starts
    // as without a library, with the CLIs' own folders.
    if (profile_action) return lib::Result<LaunchSpec>::failure(library.error().message);
    lib::log::warn(kLaunchLog, "{}; starting without the default agent profiles", library.error().message);
    library = lib::Result<AgentLibrary>::success({});
  }

  LaunchSpec spec;
  for (const char* vendor : {"codex", "claude"}) {
    auto it = library->defaults.find(vendor);
    // No entry and the id "default" both add no variable, which leaves the CLI on its own
    // configuration.
    if (it == library->defaults.end() || it->second == "default") continue;
    auto env = tooling.profile_env(*dir, *library, vendor, it->second);
    // A default profile that cannot be prepared fails the launch, whatever command was asked for.
    if (!env.ok()) return lib::Result<LaunchSpec>::failure(env.error().message);
    merge_env(spec.env, std::move(*env));
  }

  if (profile_action) {
    auto parts = split_colons(std::string_view(*command).substr(kProfilePrefix.size()));
    if (parts.size() != 3) return lib::Result<LaunchSpec>::failure("Invalid profile action");
    if (auto bad = tooling.check_profile_vendor(parts[0])) return lib::Result<LaunchSpec>::failure(*bad);
    auto env = tooling.profile_env(*dir, *library, parts[0], parts[1]);
    if (!env.ok()) return lib::Result<LaunchSpec>::failure(env.error().message);
    // Merged after the defaults so the named profile wins: with codex defaulting to "work",
    // "quorvelle-profile:codex:home:login" logs in to "home", because its CODEX_HOME replaces the
    // one set in the loop above.
    merge_env(spec.env, std::move(*env));
    for (const auto& a : kProfileActions) {
      if (a.vendor == parts[0] && a.action == parts[2]) {
        spec.command = std::string(a.command);
        return lib::Result<LaunchSpec>::success(std::move(spec));
      }
    }
    return lib::Result<LaunchSpec>::failure("Unknown profile action");
  }

  spec.command = command;
  return lib::Result<LaunchSpec>::success(std::move(spec));
}

fs::path absolute_normalized_path(std::string_view path) {
  fs::path p{std::string(path)};
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path base = fs::current_path(ec);
    // If the current folder cannot be read, the path stays relative and the steps below still tidy
    // it.
    p = ec ? p : base / p;
  }
  std::vector<std::string> names;
  bool rooted = false;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s == "/") {
      rooted = true;
    } else if (s.empty() || s == ".") {
      // A trailing slash makes the path iterator yield an empty last part, so "/a/b/" and "/a/b"
      // come out the same.
      continue;
    } else if (s == "..") {
      // "/a/../../b" drops "a", ignores the second ".." at the root and gives "/b". Without a
      // root, leading ".." parts are kept, as in "../../x", since there is no name to cancel them
      // against.
      if (!names.empty() && names.back() != "..") names.pop_back();
      else if (!rooted) names.push_back(s);
    } else {
      names.push_back(s);
    }
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const auto& n : names) out /= n;
  if (out.empty()) out = ".";
  return out;
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNamedShells{{
    {"bash", "Bash"},
    {"zsh", "Zsh"},
    {"fish", "Fish"},
}};

bool on_path(std::string_view program, std::string_view path_value) {
  for (const auto& candidate : pty::program_candidates(program, path_value)) {
    std::error_code ec;
    // access with X_OK also succeeds for a folder that may be searched, so a folder named like the
    // shell has to be ruled out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> missing_shell(std::string_view command, std::string_view path_value) {
  for (const auto& [program, name] : kNamedShells) {
    // The whole command must match: "bash -l" equals no entry and so passes through as nothing
    // missing.
    if (command != program) continue;
    if (on_path(program, path_value)) return std::nullopt;
    return std::string(name) + " is not installed";
  }
  return std::nullopt;
}

std::vector<NamedShell> named_shells(std::string_view path_value) {
  std::vector<NamedShell> out;
  for (const auto& [program, name] : kNamedShells) out.push_back({std::string(program), on_path(program, path_value)});
  return out;
}

// The reset code keeps the colour from spilling into the program's output, and the carriage return
// puts that output back at the first column.
std::string notice_line(std::string_view notice) { return "\x1b[33m" + std::string(notice) + "\x1b[0m\r\n"; }

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

fs::path resolve_terminal_cwd(const std::optional<std::string>& requested) {
  auto fallback = [] {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
  };
  if (!requested) return fallback();
  std::string_view trimmed = trim_blank(*requested);
  if (trimmed.empty()) return fallback();
  fs::path p = absolute_normalized_path(trimmed);
  std::error_code ec;
  // The text check comes first, so a path it refuses is never looked up on disk. A lookup error
  // sets `ec` and counts as not a folder, so it leads to the fallback instead of an exception.
  if (security::is_plain_local_path(p.string()) && fs::is_directory(p, ec)) return p;
  lib::log::info(kLaunchLog, "[Terminal] Invalid path: {}, using fallback to current directory", trimmed);
  return fallback();
}

// Only builds the path; the folder is not created here.
lib::Result<fs::path> NoAgentLibrary::agent_library_dir(lib::AppContext& app) {
  if (!app.app_data_dir()) return lib::Result<fs::path>::failure("App storage unavailable");
  return lib::Result<fs::path>::success(*app.app_data_dir() / "agent-library");
}

std::optional<std::string> NoAgentLibrary::check_profile_vendor(const std::string& vendor) {
  if (vendor == "claude" || vendor == "codex") return std::nullopt;
  return std::string("Unknown provider");
}

}  // namespace quorvelle::terminal
