#include "security/path_rules.hpp"

#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "lib/utf8.hpp"
#include "platform/known_folders.hpp"
#include "security/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace quorvelle::security {
namespace {

// Decodes one UTF-8 character at `i`; returns its length, or 0 when invalid.
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_char(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The non-empty names of a text that starts with "/", as written.
std::vector<std::string_view> raw_names(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t i = 1;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) names.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return names;
}

// The names of an absolute text with "." skipped and ".." applied; ".."
// at the root stays at the root.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view name : raw_names(text)) {
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.emplace_back(name);
  }
  return names;
}

std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (const auto& n : names) {
    out += '/';
    out += n;
  }
  return out;
}

fs::path parent_of(const fs::path& normalized) {
  const std::string& s = normalized.native();
  auto slash = s.rfind('/');
  if (slash == 0 || slash == std::string::npos) return fs::path("/");
  return fs::path(s.substr(0, slash));
}

std::optional<fs::path> os_canonical(const fs::path& p, int& err) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return fs::path(r.get());
}

}  // namespace

bool key_has_prefix(const ComponentKey& key, const ComponentKey& root) {
  if (root.size() > key.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (key[i] != root[i]) return false;
  return true;
}

std::string last_name(const fs::path& normalized) {
  const std::string& s = normalized.native();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::optional<fs::path> normalize_path(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::nullopt;
  if (text.size() > 1 && text[1] == '/') return std::nullopt;
  if (text.find('\0') != std::string_view::npos || !lib::is_valid_utf8(text)) return std::nullopt;
  return fs::path(join_names(split_names(text)));
}

bool is_network_path(std::string_view text) {
  if (!lib::is_valid_utf8(text)) return true;
  return text.size() >= 2 && text[0] == '/' && text[1] == '/';
}

namespace {

// Links one check follows in all, as the system does for one path: a walk
// that meets more gives up (the system's own lookup would fail with ELOOP).
constexpr int kMaxLinksFollowed = 40;

UniqueFd open_root() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The target of the link `name` in `dir`; nothing when it cannot be read or
// does not fit in a path.
std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The link checks of has_unsafe_link in one walk per path: each path is
// walked from "/" a name at a time (each name looked up once, in the folder
// the walk already holds open), and the result for a link's target is kept,
// so a target met again is not walked again.
class LinkHeights {
 public:
  static constexpr int kUnsafe = kMaxLinkDepth + 1;

  // How many links deep the links on the way to `normalized` reach: 0 when
  // there is none, kUnsafe or more when a link is unsafe, the chain is too
  // deep or loops, or the walk was abandoned.
  int height(const std::string& normalized) {
    auto [it, fresh] = heights_.try_emplace(normalized, kUnsafe);  // a loop finds kUnsafe
    if (!fresh) return it->second;
    int h = walk(normalized);
    heights_[normalized] = h;
    return h;
  }

 private:
  int walk(const std::string& s) {
    if (s.empty() || s[0] != '/') return kUnsafe;
    UniqueFd dir = open_root();
    if (!dir) return 0;  // nothing on the way can be looked up
    int h = 0;
    std::size_t i = 1;
    while (i < s.size()) {
      if (lib::work_abandoned()) return kUnsafe;
      std::size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j >= PATH_MAX) return h;  // a prefix the system does not look up
      std::string name = s.substr(i, j - i);
      struct stat st {};
      if (name.empty() || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return h;
      if (S_ISLNK(st.st_mode)) {
        if (++links_ > kMaxLinksFollowed) return kUnsafe;
        auto target = read_link_at(dir.get(), name);
        if (!target || target->empty() || is_network_path(*target)) return kUnsafe;
        if ((*target)[0] != '/') {
          std::string folder = i > 1 ? s.substr(0, i - 1) : std::string("/");
          *target = (folder == "/" ? folder : folder + "/") + *target;  // "/" + "usr/bin", not "//usr/bin"
        }
        auto next = normalize_path(*target);
        if (!next) return kUnsafe;
        h = std::max(h, 1 + height(next->native()));
        if (h >= kUnsafe) return kUnsafe;
      }
      if (j == s.size()) break;
      // The next name is looked up where this one leads (links followed, as
      // a lookup of the whole prefix would); when it leads nowhere, neither
      // does anything below it.
      int next = ::openat(dir.get(), name.c_str(), O_PATH | O_CLOEXEC);
      if (next < 0) return h;
      dir.reset(next);
      i = j + 1;
    }
    return h;
  }

  std::unordered_map<std::string, int> heights_;
  int links_ = 0;
};

}  // namespace

bool has_unsafe_link(const fs::path& normalized, int depth) {
  if (depth > kMaxLinkDepth) return true;
  const std::string& s = normalized.native();
  if (s.empty() || s[0] != '/') return true;
  LinkHeights heights;
  return depth + heights.height(s) > kMaxLinkDepth;
}

std::optional<fs::path> canonical_path(const fs::path& normalized) {
  const std::string& s = normalized.native();
  if (s.empty() || s[0] != '/' || s.size() >= PATH_MAX) return std::nullopt;
  // One walk like the system's own lookup: the names still to resolve, the
  // next at the back; names from a link's target are marked, since a missing
  // one there is a dangling link.
  struct Name {
    std::string_view text;
    bool from_link;
  };
  std::vector<Name> todo;
  auto push_names = [&todo](std::string_view text, bool from_link) {
    // A target that ends in "/" must lead to a folder: "." stands for that.
    if (from_link && text.size() > 1 && text.back() == '/') todo.push_back({".", true});
    std::size_t end = text.size();
    while (end > 0) {
      std::size_t slash = text.rfind('/', end - 1);
      std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      if (end > begin) todo.push_back({text.substr(begin, end - begin), from_link});
      if (slash == std::string_view::npos) break;
      end = slash;
    }
  };
  push_names(s, false);
  std::vector<std::string> targets;  // keeps the texts of `todo` alive
  targets.reserve(kMaxLinksFollowed);
  UniqueFd dir = open_root();
  if (!dir) return std::nullopt;
  std::string real;  // the real path walked so far; empty for "/"
  int links = 0;
  while (!todo.empty()) {
    if (lib::work_abandoned()) return std::nullopt;
    Name n = todo.back();
    todo.pop_back();
    if (n.text == ".") continue;
    if (n.text == "..") {
      if (real.empty()) continue;
      real.resize(real.rfind('/'));
      int up = ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return std::nullopt;
      dir.reset(up);
      continue;
    }
    std::string name(n.text);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing name of the path itself: it and the names after it (none
      // from a link is pending) are kept as written.
      if (errno != ENOENT || n.from_link) return std::nullopt;
      real += '/';
      real += name;
      while (!todo.empty()) {
        real += '/';
        real += todo.back().text;
        todo.pop_back();
      }
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinksFollowed) return std::nullopt;
      auto target = read_link_at(dir.get(), name);
      if (!target || target->empty()) return std::nullopt;
      if ((*target)[0] == '/') {
        real.clear();
        dir = open_root();
        if (!dir) return std::nullopt;
      }
      targets.push_back(std::move(*target));
      push_names(targets.back(), true);
      continue;
    }
    real += '/';
    real += name;
    if (real.size() >= PATH_MAX) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
      int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return std::nullopt;
      dir.reset(next);
    } else if (!todo.empty()) {
      return std::nullopt;  // a name below a file
    }
  }
  if (real.empty()) real = "/";
  if (!lib::is_valid_utf8(real)) return std::nullopt;
  return fs::path(std::move(real));
}

bool is_plain_local_path(std::string_view text) {
  if (is_network_path(text)) return false;
  auto n = normalize_path(text);
  return n && !has_unsafe_link(*n, 0);
}

std::optional<ComponentKey> component_list(const fs::path& normalized) {
  const std::string& s = normalized.native();
  if (s.empty() || s[0] != '/' || !lib::is_valid_utf8(s)) return std::nullopt;
  ComponentKey key{"/"};
  for (std::string_view name : raw_names(s)) {
    if (name == "." || name == "..") return std::nullopt;
    key.emplace_back(name);
  }
  return key;
}

std::optional<ComponentKey> path_components(const fs::path& path) {
  auto n = normalize_path(path.native());
  if (!n) return std::nullopt;
  return component_list(*n);
}

std::optional<ComponentKey> normalized_components(const fs::path& path) {
  auto n = normalize_path(path.native());
  if (!n) return std::nullopt;
  if (!is_network_path(n->native())) {
    int err = 0;
    if (auto c = os_canonical(*n, err)) {
      if (auto cn = normalize_path(c->native())) return component_list(*cn);
    }
  }
  return component_list(*n);
}

bool path_contains_folder(const fs::path& path, const fs::path& folder) {
  auto key = path_components(path);
  if (!key) return false;
  for (const auto& folder_key : {path_components(folder), normalized_components(folder)}) {
    if (folder_key && key_has_prefix(*folder_key, *key)) return true;
  }
  return false;
}

bool path_is_under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  auto key = path_components(path);
  if (!key) return true;
  // A place kept for users inside a root does not count as inside that root.
  auto in_users_place = [&](const ComponentKey& root) {
    for (std::string_view place : kUserPlacesInSystemFolders) {
      auto pk = path_components(fs::path(std::string(place)));
      if (pk && pk->size() > root.size() && key_has_prefix(*pk, root) && key_has_prefix(*key, *pk)) return true;
    }
    return false;
  };
  for (const auto& root : roots) {
    auto rk = path_components(root);
    if (!rk) continue;
    if (key_has_prefix(*key, *rk) && !in_users_place(*rk)) return true;
  }
  return false;
}

bool root_is_unchanged(const fs::path& recorded) {
  auto n = normalize_path(recorded.native());
  if (!n || is_network_path(n->native())) return false;
  auto now = canonical_path(*n);
  return now && *now == *n;
}

bool path_in_granted_roots(const std::optional<fs::path>& extra_root, const std::vector<fs::path>& granted,
                           const ComponentKey& key) {
  // Lexical on the recorded path first: the file-system check runs only for
  // a root that would grant the path.
  auto inside = [&](const fs::path& root) {
    auto rk = path_components(root);
    return rk && key_has_prefix(key, *rk) && root_is_unchanged(root);
  };
  if (extra_root && inside(*extra_root)) return true;
  for (const auto& g : granted)
    if (inside(g)) return true;
  return false;
}

std::optional<fs::path> resolve_allowed_path(std::string_view text, const std::optional<fs::path>& extra_root,
                                             const std::vector<fs::path>& granted,
                                             const std::vector<fs::path>& protected_list, bool keep_last_name) {
  if (text.empty() || text.size() > kMaxPathBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (lib::utf16_length(text) > kMaxPathUnits) return std::nullopt;
  if (is_network_path(text)) return std::nullopt;
  auto normalized = normalize_path(text);
  if (!normalized) return std::nullopt;
  if (path_is_under_any(*normalized, protected_list)) return std::nullopt;

  std::optional<fs::path> resolved;
  if (keep_last_name) {
    std::string name = last_name(*normalized);
    if (name.empty()) return std::nullopt;
    fs::path folder = parent_of(*normalized);
    if (has_unsafe_link(folder, 0)) return std::nullopt;
    auto cf = canonical_path(folder);
    if (!cf) return std::nullopt;
    std::string joined = cf->native();
    if (joined.back() != '/') joined += '/';
    resolved = fs::path(joined + name);
  } else {
    if (has_unsafe_link(*normalized, 0)) return std::nullopt;
    resolved = canonical_path(*normalized);
    if (!resolved) return std::nullopt;
  }

  if (path_is_under_any(*resolved, protected_list)) return std::nullopt;
  auto key = component_list(*resolved);
  if (!key) return std::nullopt;
  if (!path_in_granted_roots(extra_root, granted, *key)) return std::nullopt;
  return resolved;
}

std::vector<fs::path> protected_locations() {
  std::vector<fs::path> out;
  // The system's own folders only: /var/www, /var/home (the homes of
  // image-based systems), /var/tmp and /opt/<project> are where users work.
  for (const char* p :
       {"/bin",       "/boot",    "/dev",      "/etc",     "/lib",      "/lib32",   "/lib64",       "/libx32",
        "/proc",      "/run",     "/sbin",     "/snap",    "/sys",      "/usr",     "/var/backups", "/var/cache",
        "/var/crash", "/var/lib", "/var/lock", "/var/log", "/var/mail", "/var/run", "/var/spool"})
    out.emplace_back(p);
  if (auto data = platform::data_home()) out.push_back(*data / "Trash");
  return out;
}

bool same_folder(const fs::path& folder, const fs::path& path) {
  auto n = normalize_path(folder.native());
  if (!n) return false;
  if (n->native() == path.native()) return true;
  int err = 0;
  if (auto c = os_canonical(*n, err)) {
    auto cn = normalize_path(c->native());
    if (cn && cn->native() == path.native()) return true;
  }
  return false;
}

bool is_app_managed_file(const fs::path& app_data_dir, const fs::path& path) {
  auto n = normalize_path(path.native());
  if (!n) return false;
  std::string name = last_name(*n);
  if (name.empty()) return false;
  if (!same_folder(app_data_dir, parent_of(*n))) return false;
  for (std::string_view managed : kAppManagedFileNames)
    if (name == managed) return true;
  return false;
}

std::string access_error(std::error_code error, std::string_view op, const fs::path& path) {
  std::string shown = replace_invalid_utf8(path.native());
  const bool os_error = error.category() == std::generic_category() || error.category() == std::system_category();
  if (os_error) {
    switch (error.value()) {
      case ENOENT:
        return "Error: ENOENT: no such file or directory, " + std::string(op) + " '" + shown + "'";
      case EACCES:
      case EPERM:
        return "Error: EACCES: permission denied, " + std::string(op) + " '" + shown + "'";
      case EEXIST:
        return "Error: EEXIST: file already exists, " + std::string(op) + " '" + shown + "'";
      default:
        break;
    }
    return "Error: " + std::string(std::strerror(error.value())) + " (os error " + std::to_string(error.value()) +
           "), " + std::string(op) + " '" + shown + "'";
  }
  return "Error: " + error.message() + ", " + std::string(op) + " '" + shown + "'";
}

PathKeyResult absolute_path_key(std::string_view text) {
  // Trim Unicode white space at both ends (invalid bytes are never space).
  std::size_t begin = 0, end = text.size();
  std::size_t chars = 0;
  {
    std::size_t i = 0;
    bool seen = false;
    while (i < text.size()) {
      char32_t cp = 0;
      std::size_t n = utf8_char(text, i, cp);
      if (n == 0) n = 1, cp = 0xFFFD;
      if (!is_unicode_space(cp)) {
        if (!seen) begin = i;
        seen = true;
        end = i + n;
      }
      i += n;
    }
    if (!seen) return {std::nullopt, "A path is empty"};
  }
  std::string_view trimmed = text.substr(begin, end - begin);
  for (std::size_t i = 0; i < trimmed.size(); ++chars) {
    char32_t cp = 0;
    std::size_t n = utf8_char(trimmed, i, cp);
    i += n == 0 ? 1 : n;
  }
  if (chars > kMaxPathUnits) return {std::nullopt, "A path is longer than 4096 characters"};
  std::string invalid = "\"" + replace_invalid_utf8(trimmed) + "\" is not a valid absolute path";
  auto normalized = normalize_path(trimmed);
  if (!normalized) return {std::nullopt, invalid};
  fs::path chosen = *normalized;
  if (is_plain_local_path(normalized->native())) {
    if (auto c = canonical_path(*normalized)) chosen = *c;
  }
  auto key = component_list(chosen);
  if (!key) return {std::nullopt, invalid};
  return {PathKey{chosen.native(), chosen.native()}, {}};
}

}  // namespace quorvelle::security
