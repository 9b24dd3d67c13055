/*
 * Copies a plugin or skill folder into the agent library and installs copied plugins through the
 * CLI of their vendor. An import first reads the whole source into memory under fixed limits,
 * decides from those bytes what it is, and then writes them out, with Undo removing the new files
 * and folders unless the library was saved. Installing is a separate later step for plugins: it
 * reads the entry under the library lock, lets go of the lock while the CLI runs, then loads the
 * library again to mark the entry installed. Both steps load the library from its folder and save
 * it back there.
 */
#include "agents/extensions.hpp"

#include "agents/cli_runner.hpp"
#include "agents/unicode_text.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "platform/random.hpp"
#include "security/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;
constexpr std::string_view kExtensionsLog = "quorvelle_lib::agents::extensions";

constexpr std::string_view kTooDeep = "Import has too many files or nested folders";
// These texts spell their limits out in words, so they have to change together with the kImport
// constants that the walk tests.
constexpr std::string_view kTooManyEntries = "Import has more than 2000 entries";
constexpr std::string_view kFileTooLarge = "An import file exceeds 5 MB";
constexpr std::string_view kTooMuch = "Import exceeds 25 MB or 2000 files";
constexpr std::string_view kLinkRefused = "Links and junctions are not supported in imports";
constexpr std::string_view kComponentPath =
    "Plugin component paths must start with ./ and stay inside the plugin folder";
// The user sees this fixed text; the CLI's own error goes to the log.
constexpr std::string_view kCliFailed =
    "The CLI could not install this plugin. Check its version and plugin manifest, then retry.";

// Compared with the whole name, at any depth, for files and folders alike. A match is passed over
// before the link test, so a linked node_modules does not fail the import.
constexpr std::array<std::string_view, 3> kSkippedNames = {"node_modules", ".git", ".env"};
// The manifest keys whose values can name paths; recognise checks each one that is present.
constexpr std::array<std::string_view, 6> kComponentKeys = {"skills", "commands",   "agents",
                                                            "hooks",  "mcpServers", "lspServers"};

// A negative descriptor is allowed, so the result of open can be wrapped first and tested
// afterwards.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// closedir also closes the descriptor that was given to fdopendir.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

std::string plugin_manifest_path(std::string_view vendor) {
  return vendor == "claude" ? ".claude-plugin/plugin.json" : ".codex-plugin/plugin.json";
}

// Moves `at` past one white-space character and returns true, or leaves it alone. `at` must be
// below the size. A no-break space, bytes C2 A0, moves it by two.
bool is_unicode_space(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  // U8_NEXT gives a negative value for malformed UTF-8, which counts as no space and so ends the
  // trimming.
  if (c < 0 || !u_isUWhiteSpace(c)) return false;
  at = static_cast<std::size_t>(i);
  return true;
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  // The body is empty because the test itself moves `at`.
  while (at < text.size() && is_unicode_space(text, at)) {
  }
  return text.substr(at);
}

// Reads a regular file opened without following a link, at most `cap` bytes.
std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
  // O_NOFOLLOW makes the open fail if the name has become a link since it was looked at.
  // O_NONBLOCK keeps a named pipe from blocking the open until a writer comes.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  struct ::stat st {};
  // Asked of the open descriptor, not of the path, so the answer is about the very file that is
  // read below.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Sized by the file (one byte more, to see its end in the same read), not by
  // the cap: a buffer of the cap for every file held the cap's memory per file
  // (5 MB each for an import of 2,000 small files). A file that grew since it
  // was measured is read on, up to the cap.
  std::string bytes(std::min(cap, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1), '\0');
  std::size_t got = 0;
  while (got < cap) {
    // `bytes` is the buffer and `got` its filled part. A file of 100 bytes gets a buffer of 101:
    // the first read fills 100, the second returns 0, and the buffer never grows. A file that grew
    // gets at least 64 KiB, then doubles up to the cap.
    if (got == bytes.size()) bytes.resize(std::min(cap, std::max<std::size_t>(bytes.size() * 2, 64 << 10)));
    ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, so the size is what was really read.
  bytes.resize(got);
  return bytes;
}

// What a failed import made, removed again in reverse order.
class Undo {
 public:
  // `existing`: the nearest folder above the destination that was there
  // before the import; it and the folders above it are the user's.
  explicit Undo(fs::path existing) : existing_(std::move(existing)) {}
  // Files go first, then folders with the deepest before its parents, because rmdir removes empty
  // folders only. A folder that meanwhile holds something else therefore stays. Errors are
  // ignored.
  ~Undo() {
    if (done_) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }
  // Call this once the library is saved; before that an early return has to undo the import.
  void keep() { done_ = true; }
  void file(fs::path p) { files_.push_back(std::move(p)); }

  // Creates `dir` and its missing parents, recording the ones it made.
  bool create_dirs(const fs::path& dir) {
    // Filled from the deepest folder upwards, and so created in reverse, parents first.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
      struct ::stat st {};
      // lstat shows a link as a link, which the two tests below depend on.
      if (::lstat(p.c_str(), &st) == 0) {
        // A link is followed only where it is one of the user's own folders.
        if (S_ISLNK(st.st_mode) && is_users_folder(p) && ::stat(p.c_str(), &st) != 0) return false;
        // For a link among the user's folders `st` now describes its target. Any other link still
        // shows as a link and is refused here, as is a plain file.
        if (!S_ISDIR(st.st_mode)) return false;
        break;
      }
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // Fails if the folder has appeared since the search, so `dirs_` holds just folders made
      // here. Each is recorded at once, so a failure halfway is undone as well.
      if (::mkdir(it->c_str(), 0777) != 0) return false;
      dirs_.push_back(*it);
    }
    return true;
  }

 private:
  bool is_users_folder(const fs::path& p) const {
    // Purely textual. With `existing_` as /home/a, the folder /home gives "a" and /home/a gives
    // ".", both accepted; /home/a/skills gives "..", which is not.
    auto rest = existing_.lexically_relative(p);
    return !rest.empty() && *rest.begin() != "..";
  }

  fs::path existing_;
  std::vector<fs::path> files_;
  std::vector<fs::path> dirs_;
  bool done_ = false;
};

bool write_new_file(const fs::path& target, std::string_view bytes, Undo& undo) {
  // O_EXCL refuses a name that is already taken, even by a dangling link, so nothing is
  // overwritten.
  FdCloser f{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (f.fd < 0) return false;
  // Recorded before the first byte is written, so a half-written file is removed too.
  undo.file(target);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, as the loop could otherwise go on for ever.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Follows links, so a dangling link counts as absent. import_extension relies on this difference
// from lstat to spot one.
bool path_exists(const fs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Gives the plugin's or skill's name and kind, or the refusal text.
struct Recognised {
  std::string name;
  // "plugin" or "skill"; it decides where the import puts the files.
  std::string kind;
};

// Looks at the bytes in `walk`, not at the disk, so what is judged here is what gets written
// later. A manifest takes precedence over SKILL.md: a folder with both is a plugin, and a broken
// manifest fails instead of falling back to the skill.
lib::Result<Recognised> recognise(const fs::path& source, std::string_view vendor, const ImportWalk& walk) {
  using R = lib::Result<Recognised>;
  auto find = [&](const fs::path& relative) -> const ImportFile* {
    // The full path has to match, so a manifest or SKILL.md deeper in the tree is not taken for
    // the one of the folder.
    fs::path wanted = source / relative;
    for (const auto& f : walk.files) {
      if (f.path == wanted) return &f;
    }
    return nullptr;
  };
  const ImportFile* manifest = find(fs::path(plugin_manifest_path(vendor)));
  if (manifest == nullptr) manifest = find("plugin.json");
  if (manifest != nullptr) {
    bool ok = false;
    json::value doc = lib::parse_json(manifest->bytes, ok);
    if (!ok) return R::failure("Invalid plugin manifest JSON");
    if (const auto* o = doc.if_object()) {
      for (auto key : kComponentKeys) {
        auto it = o->find(key);
        if (it == o->end()) continue;
        // The component paths are checked before the name, so a manifest wrong in both reports the
        // path.
        if (auto bad = check_plugin_component_paths(it->value())) return R::failure(*bad);
      }
      auto name = o->find("name");
      if (name != o->end() && name->value().is_string() && is_valid_extension_name(name->value().get_string())) {
        return Recognised{std::string(name->value().get_string()), "plugin"};
      }
    }
    return R::failure("Plugin requires a name containing letters, numbers, hyphens or underscores");
  }
  const ImportFile* skill = find("SKILL.md");
  if (skill == nullptr) return R::failure("Select a folder containing SKILL.md or " + plugin_manifest_path(vendor));
  if (!lib::is_valid_utf8(skill->bytes)) return R::failure("SKILL.md must be UTF-8");
  if (!trim_start(skill->bytes).starts_with("---") || skill->bytes.find("description:") == std::string::npos) {
    return R::failure("SKILL.md needs name and description frontmatter");
  }
  auto name = front_matter_name(skill->bytes);
  if (!name || !is_valid_extension_name(*name)) return R::failure("SKILL.md needs a valid name");
  return Recognised{std::move(*name), "skill"};
}

}  // namespace

// Hands back the lstat result, so the caller gets type and size without a second call. Just the
// last part of the path is tested; links in the folders above it are not reported.
lib::Result<struct ::stat> ensure_not_link(const fs::path& path) {
  using R = lib::Result<struct ::stat>;
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return R::failure("Cannot read import file");
  if (S_ISLNK(st.st_mode)) return R::failure(std::string(kLinkRefused));
  return st;
}

std::optional<std::string> collect_import_files(const fs::path& folder, int depth, ImportWalk& walk) {
  // The chosen folder has depth 0, so folders down to kImportMaxDepth levels below it are read.
  if (depth > kImportMaxDepth || walk.files.size() >= kImportMaxFiles) return std::string(kTooDeep);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DirCloser dir{fd < 0 ? nullptr : ::fdopendir(fd)};
  if (dir.dir == nullptr) {
    // After a successful fdopendir the descriptor belongs to the DIR; after a failed one it is
    // still ours to close.
    if (fd >= 0) ::close(fd);
    return std::string("Cannot read import directory");
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir.dir);
    if (entry == nullptr) {
      if (errno != 0) return std::string("Cannot read import entry");
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted over the whole tree and before the skip test, so skipped names use up the limit too.
    if (++walk.entries > kImportMaxEntries) return std::string(kTooManyEntries);
    bool skipped = false;
    for (auto s : kSkippedNames) skipped = skipped || name == s;
    if (skipped) continue;
    fs::path path = folder / std::string(name);
    auto st = ensure_not_link(path);
    if (!st.ok()) return st.error().message;
    if (S_ISDIR(st->st_mode)) {
      // The folder stays open during the recursion, which costs one descriptor per level and is
      // bounded by the depth limit.
      if (auto err = collect_import_files(path, depth + 1, walk)) return err;
      continue;
    }
    if (!S_ISREG(st->st_mode)) return std::string("Only regular files can be imported");
    // Tested before reading, so a huge file is refused without being loaded.
    if (static_cast<std::uint64_t>(st->st_size) > kImportMaxFileBytes) return std::string(kFileTooLarge);
    // One byte above the limit is allowed in, so that a file that grew after the size test can be
    // told from one exactly at the limit: the first is refused below, the second passes.
    auto bytes = read_capped(path, kImportMaxFileBytes + 1);
    if (!bytes) return std::string("Cannot read import file");
    walk.bytes += bytes->size();
    // `walk.bytes` adds up the files of all folders read so far, this one included.
    if (bytes->size() > kImportMaxFileBytes || walk.bytes > kImportMaxTotalBytes ||
        walk.files.size() >= kImportMaxFiles) {
      return std::string(kTooMuch);
    }
    walk.files.push_back(ImportFile{std::move(path), std::move(*bytes)});
  }
  return std::nullopt;
}

std::optional<std::string> check_plugin_component_paths(const json::value& declaration) {
  if (const auto* s = declaration.if_string()) {
    std::string_view text = *s;
    // The backslash and the colon are refused so that neither another path separator nor a drive
    // or scheme prefix can appear in the path.
    bool ok = text.size() >= 2 && text.starts_with("./") && text.find('\\') == std::string_view::npos &&
              text.find(':') == std::string_view::npos;
    std::size_t start = 0;
    while (ok) {
      auto slash = text.find('/', start);
      // Compares whole parts between slashes: "./a/../b" splits into ".", "a", ".." and "b" and is
      // refused, while "./a..b" passes.
      if (text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
        ok = false;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (!ok) return std::string(kComponentPath);
    return std::nullopt;
  }
  if (const auto* a = declaration.if_array()) {
    for (const auto& item : *a) {
      // Arrays may be nested; the first bad item decides the result.
      if (auto bad = check_plugin_component_paths(item)) return bad;
    }
    return std::nullopt;
  }
  if (declaration.is_object()) return std::nullopt;
  return std::string("Invalid plugin component declaration");
}

std::string strip_name_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> front_matter_name(std::string_view text) {
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The opening line is passed over, as its "---" would otherwise count as the closing one and
    // end the loop at once.
    if (first) {
      first = false;
      continue;
    }
    // Stops at the closing line, so a "name:" in the text below the front matter is not taken.
    if (trim_unicode_space(line) == "---") break;
    // The key has to start the line, so an indented "name:" is ignored, and the first match wins.
    // The line name: "demo" gives demo.
    if (line.size() >= 5 && line.starts_with("name:")) return strip_name_quotes(trim_unicode_space(line.substr(5)));
  }
  return std::nullopt;
}

std::string marketplace_file_text(std::string_view vendor, std::string_view id, std::string_view name) {
  // Relative to the import folder, and the same plugins/<name> that import_extension copies the
  // plugin to. The two must stay in step.
  std::string source = "./plugins/" + std::string(name);
  json::object plugin;
  plugin["name"] = name;
  if (vendor == "claude") {
    plugin["source"] = source;
  } else {
    json::object from;
    from["source"] = "local";
    from["path"] = source;
    json::object policy;
    policy["installation"] = "AVAILABLE";
    policy["authentication"] = "ON_INSTALL";
    plugin["source"] = std::move(from);
    plugin["policy"] = std::move(policy);
  }
  json::object owner;
  owner["name"] = "Quorvelle";
  json::object top;
  // install_extension names this marketplace again when it builds "<name>@quorvelle-<id>", so both
  // places need the same form.
  top["name"] = "quorvelle-" + std::string(id);
  top["owner"] = std::move(owner);
  top["plugins"] = json::array{std::move(plugin)};
  return lib::write_json(top, lib::JsonStyle::Indented);
}

lib::Result<Library> import_extension(const fs::path& library_dir, const fs::path& source, std::string_view vendor,
                                      std::string_view profile_id) {
  using R = lib::Result<Library>;
  if (auto bad = check_profile_vendor(vendor)) return R::failure(*bad);
  // Held to the end of the import, so no other holder of the lock can add the same extension
  // between the duplicate check and the save.
  std::lock_guard lock(agent_library_lock());
  auto library = load_agent_library(library_dir);
  if (!library.ok()) return library;
  auto profile_folder = profile_config_dir(library_dir, library->profiles, vendor, profile_id);
  if (!profile_folder.ok()) return R::failure(profile_folder.error().message);
  // The walk tests what is inside the folder; the chosen folder itself is tested here, so that a
  // link gets its own message.
  if (auto st = ensure_not_link(source); !st.ok()) return R::failure(st.error().message);

  ImportWalk walk;
  // Everything is read and checked before the first write, so a refused source leaves nothing
  // behind.
  if (auto err = collect_import_files(source, 0, walk)) return R::failure(*err);
  auto found = recognise(source, vendor, walk);
  if (!found.ok()) return R::failure(found.error().message);
  const std::string& name = found->name;
  const std::string& kind = found->kind;
  for (const auto& e : library->extensions) {
    // The four values together identify an import: the same name may exist again for another
    // profile, vendor or kind.
    if (e.provider == vendor && e.profile_id == profile_id && e.name == name && e.kind == kind) {
      return R::failure("This extension is already imported for this profile");
    }
  }

  std::string id = platform::random_uuid_v4();
  fs::path import_folder = library_dir / "imports" / id;
  // A plugin gets a folder of its own under its new id and waits there for install_extension. A
  // skill goes straight into the profile's skills folder.
  fs::path destination = kind == "plugin" ? import_folder / "plugins" / name : *profile_folder / "skills" / name;
  if (path_exists(destination)) return R::failure("A folder with this name already exists; it will not be overwritten");
  // The folders the import makes must be no links (a dangling one included);
  // the user's existing folders above them may be (a dotfile manager's
  // ~/.claude, a home under a linked /home).
  fs::path existing = destination;
  // Climbs from the destination to the nearest name that exists, which Undo then takes as the
  // border between the user's folders and its own.
  for (;;) {
    struct ::stat st {};
    if (::lstat(existing.c_str(), &st) == 0) {
      // If lstat finds the destination although path_exists did not, it is a dangling link.
      // Further up, a link is accepted as long as its target exists.
      if (existing == destination || (S_ISLNK(st.st_mode) && !path_exists(existing))) {
        return R::failure(std::string(kLinkRefused));
      }
      break;
    }
    // The parent of the root is the root itself, so without this test the climb would not end.
    if (existing == existing.parent_path() || existing.empty()) break;
    existing = existing.parent_path();
  }

  Undo undo(existing);
  for (const auto& file : walk.files) {
    fs::path relative = file.path.lexically_relative(source);
    if (relative.empty() || *relative.begin() == "..") return R::failure("Import escaped source folder");
    fs::path target = destination / relative;
    if (!target.has_parent_path()) return R::failure("Invalid import path");
    if (!undo.create_dirs(target.parent_path())) return R::failure("Cannot create import directory");
    if (!write_new_file(target, file.bytes, undo)) return R::failure("Cannot write import file");
  }
  if (kind == "plugin") {
    // The marketplace file sits beside the plugins folder for "claude" and inside .agents/plugins
    // for the other vendor.
    fs::path folder = vendor == "claude" ? import_folder / ".claude-plugin" : import_folder / ".agents" / "plugins";
    if (!undo.create_dirs(folder)) return R::failure("Cannot create local marketplace");
    fs::path file = folder / "marketplace.json";
    // A result that tests true is a failure. The file is recorded for Undo only after it has been
    // written.
    if (security::atomic_write(file, marketplace_file_text(vendor, id, name))) {
      return R::failure("Cannot save local marketplace");
    }
    undo.file(file);
  }
  // The last value is true for a skill, which is in place once copied; a plugin starts with false
  // until install_extension has run.
  library->extensions.push_back(
      Extension{id, std::string(vendor), std::string(profile_id), name, kind, kind == "skill"});
  // On failure Undo is still armed, so the copied files go away together with the entry that was
  // not saved.
  if (auto saved = save_agent_library(library_dir, *library); !saved.ok()) {
    return R::failure(saved.error().message);
  }
  undo.keep();
  return library;
}

bool has_unsupported_cli_path_chars(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // This also stops the scan at malformed bytes, so the tests below see real code points.
    if (c < 0) return true;  // not valid Unicode: its replacement character is refused too
    // Letters of any script pass, not just ASCII: "/home/zoë/App data" is accepted, while
    // "/srv/b(1)" is refused at the bracket.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
    // The range test comes first so that the cast to char cannot turn a larger code point into one
    // of the listed characters.
    if (c < 128 && std::string_view(" _-./:\\").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return true;
  }
  return false;
}

lib::Result<Library> install_extension(const fs::path& library_dir, std::string_view id, std::uint64_t limit_seconds) {
  using R = lib::Result<Library>;
  static std::mutex extension_install_lock;
  // Lets one install run at a time in this process, and is held during the CLI runs too. It is
  // taken before the library lock; code that needs both has to keep that order to avoid a
  // deadlock.
  std::lock_guard install(extension_install_lock);
  std::unique_lock library_lock(agent_library_lock());

  auto library = load_agent_library(library_dir);
  if (!library.ok()) return library;
  const Extension* found = nullptr;
  for (const auto& e : library->extensions) {
    if (e.id == id) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) return R::failure("Unknown extension");
  // The stored values are checked again because the id becomes part of a path and both become part
  // of a CLI argument.
  if (found->kind != "plugin" || !parses_as_uuid(found->id) || !is_valid_extension_name(found->name)) {
    return R::failure("Invalid plugin");
  }
  Extension extension = *found;
  auto env = profile_env(library_dir, library->profiles, extension.provider, extension.profile_id);
  if (!env.ok()) return R::failure(env.error().message);
  std::string folder = (library_dir / "imports" / extension.id).string();
  if (has_unsupported_cli_path_chars(folder)) {
    return R::failure("The app storage path contains characters unsupported by the CLI installer");
  }
  std::string reference = extension.name + "@quorvelle-" + extension.id;
  // Released because the CLI runs can take long, up to about `limit_seconds` for each of the two
  // steps. Others may change the library meanwhile, so the copy loaded above is stale from here
  // on.
  library_lock.unlock();

  const bool claude = extension.provider == "claude";
  // The order matters: the reference in the second step names the marketplace that the first one
  // adds.
  const std::array<std::vector<std::string>, 2> steps = {{
      {"plugin", "marketplace", "add", folder},
      {"plugin", claude ? "install" : "add", reference},
  }};
  for (const auto& args : steps) {
    // The provider name doubles as the program to run, and the environment is the one built for
    // the extension's profile.
    auto run = run_cli_once(CliRunRequest{extension.provider, args, limit_seconds, *env});
    if (!run.ok()) {
      lib::log::warn(kExtensionsLog, "[Extensions] {} {} {} failed: {}", extension.provider, args[0], args[1],
                     run.error);
      return R::failure(std::string(kCliFailed));
    }
  }

  library_lock.lock();
  // Loaded anew, because saving the earlier copy would wipe out changes made while the lock was
  // free.
  auto fresh = load_agent_library(library_dir);
  if (!fresh.ok()) return fresh;
  for (auto& e : fresh->extensions) {
    if (e.id != extension.id) continue;
    e.installed = true;
    if (auto saved = save_agent_library(library_dir, *fresh); !saved.ok()) return R::failure(saved.error().message);
    return fresh;
  }
  // Reached when the entry was removed during the CLI runs; nothing is saved in that case.
  return R::failure("Plugin was removed while installing");
}

}  // namespace quorvelle::agents
