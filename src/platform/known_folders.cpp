/*
 * Resolves the user's folders and login shell from environment variables, with the passwd database
 * behind them. The home, data and app data rules take a lookup callable, so the same code serves
 * this process's environment or one the caller supplies. A variable counts only when it holds an
 * absolute path; otherwise the next source is tried, and a folder function answers none once its
 * sources are used up.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvelle::platform {
namespace {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

std::optional<std::string> process_env(std::string_view name) {
  // A string_view need not end in a NUL, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> absolute_env(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  // The empty check must come before front(), which is undefined on an empty string. A relative
  // value such as "data" counts as unset.
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> home_dir_in(const EnvLookup& lookup) {
  if (auto h = absolute_env(lookup, "HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `result` null, so both are
  // checked. pw_dir points into `buf`, so the path is built before `buf` goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_dir &&
      result->pw_dir[0] == '/')
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home_in(const EnvLookup& lookup) {
  if (auto d = absolute_env(lookup, "XDG_DATA_HOME")) return d;
  if (auto h = home_dir_in(lookup)) return *h / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return home_dir_in(process_env); }

std::optional<std::filesystem::path> data_home() { return data_home_in(process_env); }

std::optional<std::filesystem::path> config_home() {
  if (auto d = absolute_env(process_env, "XDG_CONFIG_HOME")) return d;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() { return app_data_dir_in(process_env); }

std::optional<std::filesystem::path> app_data_dir_in(const EnvLookup& lookup) {
  if (auto d = data_home_in(lookup)) return *d / std::string(kAppIdentifier);
  return std::nullopt;
}

}  // namespace quorvelle::platform

namespace quorvelle::platform {

std::string login_shell() {
  if (auto s = absolute_env(process_env, "SHELL")) return s->string();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // As for the home folder, pw_shell points into `buf`; the returned string is a copy.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && result->pw_shell &&
      result->pw_shell[0] == '/')
    return result->pw_shell;
  return "/bin/sh";
}

}  // namespace quorvelle::platform
