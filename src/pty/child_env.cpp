/*
 * Builds the "NAME=VALUE" list a child process starts with and the paths where its program may be
 * found. Inherited entries are filtered by name first, then the caller's variables are appended.
 * The PATH entry of such a list can be rewritten in place by splitting and rejoining it. The
 * candidate paths come from the same splitting, so an empty PATH element never adds a folder to
 * search.
 */
#include "pty/child_env.hpp"

#include "platform/engine_env.hpp"

#include <unistd.h>  // environ

#include <algorithm>
#include <array>

namespace quorvelle::pty {

bool scrub_claude_env(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 5> kExact = {"CLAUDECODE", "CLAUDE_PID", "CLAUDE_CODE_SSE_PORT",
                                                             "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_CHILD_SESSION"};
  // Without a trailing underscore the first prefix also matches CLAUDE_CODE_SESSION itself,
  // besides longer names such as CLAUDE_CODE_SESSION_ID.
  static constexpr std::array<std::string_view, 2> kPrefix = {"CLAUDE_CODE_SESSION", "CLAUDE_CODE_MESSAGING_"};
  std::string_view u(upper);
  if (std::find(kExact.begin(), kExact.end(), u) != kExact.end()) return true;
  return std::any_of(kPrefix.begin(), kPrefix.end(), [u](std::string_view p) { return u.starts_with(p); });
}

bool scrub_secret_env(std::string_view name) { return platform::is_secret_variable(name); }

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

const std::string* find_env(const std::vector<std::string>& env, std::string_view name, std::size_t* value_at) {
  for (const auto& entry : env) {
    // The size test must come first, as it keeps the index in range. The '=' check stops PATH from
    // matching "PATHEXT=x".
    if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name)) {
      if (value_at) *value_at = name.size() + 1;
      return &entry;
    }
  }
  return nullptr;
}

std::vector<std::string> build_child_env(const std::vector<std::string>& base,
                                         const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  out.reserve(base.size() + set.size());
  for (const auto& entry : base) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    // Names in `set` are skipped here so that the caller's value replaces the inherited one
    // instead of standing beside it.
    if (scrub_claude_env(name) || scrub_secret_env(name) || platform::is_engine_variable(name) ||
        set.count(std::string(name)) != 0)
      continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    // A '=' in the name would move the split: "A=B" with value "c" would be read as A holding
    // "B=c".
    if (name.empty() || name.find('=') != std::string::npos || scrub_secret_env(name)) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

void normalize_search_path(std::vector<std::string>& env) {
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!it->starts_with("PATH=")) continue;
    std::string joined = join_search_path(split_search_path(std::string_view(*it).substr(5)));
    // Erasing invalidates `it`, so the loop must not go on; only the first PATH entry is handled.
    if (joined.empty()) env.erase(it);
    else *it = "PATH=" + joined;
    return;
  }
}

std::string join_search_path(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a trailing colon `start` equals the size: "/bin:" gives 5, where the empty last element
  // is skipped and the loop breaks.
  while (start <= value.size()) {
    auto colon = value.find(':', start);
    auto end = colon == std::string_view::npos ? value.size() : colon;
    if (end > start) out.emplace_back(value.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

std::vector<std::string> program_candidates(std::string_view program, std::string_view path_value) {
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) return {std::string(program)};
  auto dirs = split_search_path(path_value);
  // A PATH of colons alone gets these defaults too.
  if (dirs.empty()) dirs = {"/usr/local/bin", "/usr/bin", "/bin"};
  std::vector<std::string> out;
  for (auto& d : dirs) out.push_back(d + (d.ends_with('/') ? "" : "/") + std::string(program));
  return out;
}

}  // namespace quorvelle::pty
