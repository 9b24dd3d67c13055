/*
 * Builds the environment variables that make a CLI run on a subscription sign-in, chosen by
 * provider and mode. Both provider branches read JSON through one size-limited reader and either
 * refuse with a message or return a set of variables. The Gemini branch merges its sign-in choice
 * into a copy of the administrator settings, writes that copy under the given directory and points
 * the CLI at it. The Grok branch writes no file: it checks that the Kilo account file holds an
 * OAuth entry, then passes permissions and configuration inline.
 */
#include "agents/provider_settings.hpp"

#include "platform/known_folders.hpp"
#include "security/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;

constexpr const char* kMissing = "Provider sign-in is missing. Connect your account in Agents settings.";
constexpr const char* kInvalidGemini = "Invalid Gemini system settings.";
constexpr const char* kPlanDisabled =
    "Gemini administrator settings disable Plan mode. Enable it before using Plan in Quorvelle.";
constexpr const char* kCannotPrepare = "Cannot prepare Gemini settings.";
constexpr const char* kKiloNotOauth =
    "Connect xAI in Kilo using subscription OAuth. API-key accounts are not used by this connection.";

// A variable that is set but empty yields an empty string, so a caller's fallback applies only
// when the variable is unset.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The member `key` of `o`, made an empty object when missing or null;
// nullptr when it holds anything else that is not an object.
json::object* object_member(json::object& o, std::string_view key) {
  // Inserting a missing key can move the other members of `o`, so pointers taken from it earlier
  // must be fetched again.
  auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) {
    o[key] = json::object();
    return &o[key].as_object();
  }
  return v->is_object() ? &v->as_object() : nullptr;
}

// The enforced sign-in method, read as the pointer /security/auth/enforcedType.
const json::value* enforced_type(const json::object& doc) {
  auto* security = doc.if_contains("security");
  if (security == nullptr || !security->is_object()) return nullptr;
  auto* auth = security->as_object().if_contains("auth");
  if (auth == nullptr || !auth->is_object()) return nullptr;
  return auth->as_object().if_contains("enforcedType");
}

lib::Result<ProviderEnv> prepare_gemini(const std::string& mode, const fs::path& dir) {
  fs::path source = env_value("GEMINI_CLI_SYSTEM_SETTINGS_PATH").value_or(kGeminiAdminSettingsPath);
  json::object doc;
  std::error_code ec;
  (void)fs::status(source, ec);
  // A missing source is not an error: the document then starts empty and gets only the members set
  // below.
  if (!ec) {
    auto read = read_provider_settings(source);
    if (!read.ok()) return read.error();
    if (!read->is_object()) return lib::Error{kInvalidGemini};
    doc = std::move(read->as_object());
  }
  if (auto* enforced = enforced_type(doc)) {
    // An absent or null enforced method leaves the choice open. Any other value than
    // "oauth-personal" is refused here, before the assignments below would overwrite it.
    if (!enforced->is_null() && !(enforced->is_string() && enforced->as_string() == "oauth-personal")) {
      return lib::Error{"Gemini administrator settings require another authentication method."};
    }
  }
  json::object* security = object_member(doc, "security");
  if (security == nullptr) return lib::Error{kInvalidGemini};
  json::object* general = object_member(doc, "general");
  if (general == nullptr) return lib::Error{kInvalidGemini};
  security = &doc["security"].as_object();  // the insertion of "general" may have moved it
  json::object* auth = object_member(*security, "auth");
  if (auth == nullptr) return lib::Error{"Invalid Gemini authentication settings."};
  (*auth)["selectedType"] = "oauth-personal";
  (*auth)["enforcedType"] = "oauth-personal";
  // An absent or null `enabled` is turned on, but an explicit false, or a value that is not a
  // boolean, is kept as a refusal rather than overridden.
  if (mode == "plan") {
    general = &doc["general"].as_object();
    json::object* plan = object_member(*general, "plan");
    if (plan == nullptr) return lib::Error{kPlanDisabled};
    auto* enabled = plan->if_contains("enabled");
    if (enabled != nullptr && !enabled->is_null() && !(enabled->is_bool() && enabled->as_bool())) {
      return lib::Error{kPlanDisabled};
    }
    (*plan)["enabled"] = true;
  }
  // `ec` may still hold the error from the status call on a missing source; this call clears it
  // when it succeeds, including when the directory already exists.
  fs::create_directories(dir, ec);
  if (ec) return lib::Error{kCannotPrepare};
  fs::path target = dir / "gemini-subscription-settings.json";
  // The result is true in a condition when the write failed. The variables are returned only after
  // the file is in place, since they name its path.
  if (security::atomic_write(target, lib::write_json(doc))) return lib::Error{kCannotPrepare};
  return ProviderEnv{{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", target.string()}, {"GOOGLE_GENAI_USE_GCA", "true"}};
}

// An entry of type "oauth" counts only with a non-empty refresh token; an entry of another type,
// such as an API key, does not pass.
bool xai_oauth(const json::value& v) {
  if (!v.is_object()) return false;
  auto* xai = v.as_object().if_contains("xai");
  if (xai == nullptr || !xai->is_object()) return false;
  auto* type = xai->as_object().if_contains("type");
  auto* refresh = xai->as_object().if_contains("refresh");
  return type != nullptr && type->is_string() && type->as_string() == "oauth" && refresh != nullptr &&
         refresh->is_string() && !refresh->as_string().empty();
}

lib::Result<ProviderEnv> prepare_grok(const std::string& mode) {
  fs::path data;
  if (auto xdg = env_value("XDG_DATA_HOME")) {
    data = *xdg;
  } else if (auto home = platform::home_dir()) {
    data = *home / ".local/share";
  } else {
    return lib::Error{"Cannot locate Kilo account settings."};
  }
  // A relative directory would resolve against the current working directory, so it is refused
  // before anything is read.
  if (!data.is_absolute()) return lib::Error{kKiloNotOauth};
  auto auth = read_provider_settings(data / "kilo/auth.json");
  if (!auth.ok()) return auth.error();
  if (!xai_oauth(*auth)) return lib::Error{kKiloNotOauth};

  json::object permission;
  // The wildcard denies whatever is not named below. Editing is allowed only when the mode is
  // exactly "build"; any other mode string gets read-only access.
  permission["*"] = "deny";
  permission["read"] = "allow";
  permission["glob"] = "allow";
  permission["grep"] = "allow";
  permission["list"] = "allow";
  permission["edit"] = mode == "build" ? "allow" : "deny";
  permission["external_directory"] = "deny";
  json::object config;
  config["enabled_providers"] = json::array{"xai"};
  config["share"] = "disabled";
  config["permission"] = permission;
  return ProviderEnv{{"KILO_PERMISSION", lib::write_json(permission)},
                     {"KILO_CONFIG_CONTENT", lib::write_json(config)},
                     {"KILO_DISABLE_PROJECT_CONFIG", "1"},
                     {"KILO_AUTO_SHARE", "false"}};
}

}  // namespace

lib::Result<json::value> read_provider_settings(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Every failure to open is reported as a missing sign-in, whatever the cause.
  if (fd < 0) return lib::Error{kMissing};
  std::string bytes;
  char buf[65536];
  bool failed = false;
  while (bytes.size() <= kProviderFileMaxBytes) {
    // Reads at most one byte past the limit, enough to tell a file of exactly the limit from a
    // larger one. With the limit already reached, `want` is 1: end of file accepts the content,
    // while one more byte ends the loop and leads to the size error.
    std::size_t want = std::min(sizeof buf, kProviderFileMaxBytes + 1 - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    // A read interrupted by a signal has transferred nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return lib::Error{"Cannot read provider settings."};
  if (bytes.size() > kProviderFileMaxBytes) return lib::Error{"Provider settings are too large."};
  bool ok = false;
  json::value v = lib::parse_json(bytes, ok);
  if (!ok) return lib::Error{"Provider settings are invalid."};
  return v;
}

lib::Result<ProviderEnv> prepare_provider_settings(const std::string& provider, const std::string& mode,
                                                   const fs::path& dir) {
  // A provider with no branch here succeeds with an empty set of variables, not an error.
  if (provider == "gemini") return prepare_gemini(mode, dir);
  if (provider == "grok") return prepare_grok(mode);
  return ProviderEnv{};
}

}  // namespace quorvelle::agents
