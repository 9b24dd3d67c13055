#include "agents/mcp_sync.hpp"

#include "agents/cli_lookup.hpp"
#include "agents/json_config.hpp"
#include "agents/sync_url.hpp"
#include "agents/toml_editor.hpp"
#include "lib/digest.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "platform/known_folders.hpp"
#include "security/atomic_write.hpp"
#include "swarm/agent_cli.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;

constexpr std::string_view kMcpSyncLog = "quorvelle_lib::bridge::mcp_sync";

constexpr std::array<std::string_view, 6> kDirVars{"CLAUDE_CONFIG_DIR", "CODEX_HOME",      "GEMINI_CLI_HOME",
                                                   "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "COPILOT_HOME"};

// ---------------------------------------------------------------- checks

bool name_ok(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

bool env_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// ---------------------------------------------------------------- JSON targets

using EntryBuilder = JsonNode (*)(const SyncServer&);

struct JsonShape {
  std::string_view container;
  std::vector<std::string_view> url_keys;
  EntryBuilder build;
};

JsonNode headers(std::string_view prefix, std::string_view var, std::string_view suffix) {
  JsonNode h = JsonNode::object();
  h.set("Authorization", JsonNode::string(fmt::format("Bearer {}{}{}", prefix, var, suffix)));
  return h;
}

JsonNode claude_entry(const SyncServer& s) {
  JsonNode e = JsonNode::object();
  e.set("type", JsonNode::string("http"));
  e.set("url", JsonNode::string(s.url));
  if (s.bearer_token_env_var) e.set("headers", headers("${", *s.bearer_token_env_var, "}"));
  return e;
}

JsonNode gemini_entry(const SyncServer& s) {
  JsonNode e = JsonNode::object();
  e.set("httpUrl", JsonNode::string(s.url));
  if (s.bearer_token_env_var) e.set("headers", headers("${", *s.bearer_token_env_var, "}"));
  return e;
}

JsonNode opencode_entry(const SyncServer& s) {
  JsonNode e = JsonNode::object();
  e.set("type", JsonNode::string("remote"));
  e.set("url", JsonNode::string(s.url));
  e.set("enabled", JsonNode::boolean_value(true));
  if (s.bearer_token_env_var) e.set("headers", headers("{env:", *s.bearer_token_env_var, "}"));
  return e;
}

JsonNode cursor_entry(const SyncServer& s) {
  JsonNode e = JsonNode::object();
  e.set("url", JsonNode::string(s.url));
  if (s.bearer_token_env_var) e.set("headers", headers("${env:", *s.bearer_token_env_var, "}"));
  return e;
}

JsonNode copilot_entry(const SyncServer& s) {
  JsonNode e = JsonNode::object();
  e.set("type", JsonNode::string("http"));
  e.set("url", JsonNode::string(s.url));
  JsonNode tools = JsonNode::array();
  tools.push_item(JsonNode::string("*"));
  e.set("tools", std::move(tools));
  return e;
}

class JsonConfigDocument final : public ConfigDocument {
 public:
  JsonConfigDocument(JsonShape shape, JsonNode root, std::size_t text_size)
      : shape_(std::move(shape)), root_(std::move(root)), text_size_(text_size) {}

  EntryUrl entry_url(std::string_view name) const override {
    const JsonNode* c = root_.find(shape_.container);
    const JsonNode* e = c ? c->find(name) : nullptr;
    if (!e) return {};
    if (e->is_object()) {
      for (auto key : shape_.url_keys) {
        const JsonNode* u = e->find(key);
        if (u && u->is_string()) return {UrlState::Url, u->text};
      }
    }
    return {UrlState::NoUrl, {}};
  }

  bool entry_matches(const SyncServer& server) const override {
    const JsonNode* c = root_.find(shape_.container);
    const JsonNode* e = c ? c->find(server.name) : nullptr;
    return e && json_equal(*e, shape_.build(server));
  }

  void set_entry(const SyncServer& server) override {
    JsonNode* c = root_.find(shape_.container);
    if (!c) {
      root_.set(shape_.container, JsonNode::object());
      c = root_.find(shape_.container);
    }
    c->set(server.name, shape_.build(server));
  }

  bool remove_entry(std::string_view name) override {
    JsonNode* c = root_.find(shape_.container);
    return c && c->erase(name);
  }

  std::string render() const override {
    std::string out;
    // The indented form of an indented file is about as long as the file.
    out.reserve(text_size_ + text_size_ / 8 + 4096);
    render_json_config_into(out, root_);
    out += '\n';
    return out;
  }

 private:
  JsonShape shape_;
  JsonNode root_;
  std::size_t text_size_;
};

std::string_view drop_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::variant<std::unique_ptr<ConfigDocument>, std::string> open_json(const JsonShape& shape, std::string_view text) {
  text = drop_bom(text);
  JsonNode root = JsonNode::object();
  if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    JsonParseError err;
    auto parsed = parse_json_config(text, err);
    if (!parsed) return fmt::format("invalid JSON at line {}, column {}", err.line, err.column);
    root = std::move(*parsed);
  }
  if (!root.is_object()) return std::string("the top level is not a JSON object");
  if (const JsonNode* c = root.find(shape.container); c && !c->is_object()) {
    return fmt::format("\"{}\" is not an object", shape.container);
  }
  return std::unique_ptr<ConfigDocument>(new JsonConfigDocument(shape, std::move(root), text.size()));
}

// ---------------------------------------------------------------- the TOML target

class TomlConfigDocument final : public ConfigDocument {
 public:
  explicit TomlConfigDocument(TomlEditor editor) : editor_(std::move(editor)) {}

  EntryUrl entry_url(std::string_view name) const override {
    const toml::node* e = editor_.find({"mcp_servers", std::string(name)});
    if (!e) return {};
    if (const toml::table* t = e->as_table()) {
      if (auto u = (*t)["url"].value<std::string>()) return {UrlState::Url, *u};
    }
    return {UrlState::NoUrl, {}};
  }

  bool entry_matches(const SyncServer& s) const override {
    const toml::node* e = editor_.find({"mcp_servers", s.name});
    const toml::table* t = e ? e->as_table() : nullptr;
    if (!t) return false;
    auto url = (*t)["url"].value<std::string>();
    if (!url || *url != s.url) return false;
    const toml::node* var = t->get("bearer_token_env_var");
    if (!var) return !s.bearer_token_env_var;
    auto v = var->value<std::string>();
    return v && s.bearer_token_env_var && *v == *s.bearer_token_env_var;
  }

  void set_entry(const SyncServer& s) override {
    TomlPath path{"mcp_servers", s.name};
    try {
      TomlEditor work = editor_;
      const toml::node* e = work.find(path);
      if (e && e->is_table()) {
        auto url = (*e->as_table())["url"].value<std::string>();
        if (!url || *url != s.url) work.set_string(path, "url", s.url);
        if (s.bearer_token_env_var) {
          auto v = (*work.find(path)->as_table())["bearer_token_env_var"].value<std::string>();
          if (!v || *v != *s.bearer_token_env_var) work.set_string(path, "bearer_token_env_var", *s.bearer_token_env_var);
        } else {
          work.remove({"mcp_servers", s.name, "bearer_token_env_var"});
        }
      } else {
        if (e) work.remove(path);
        std::vector<std::pair<std::string, std::string>> entries{{"url", s.url}};
        if (s.bearer_token_env_var) entries.emplace_back("bearer_token_env_var", *s.bearer_token_env_var);
        work.add_table(path, entries);
      }
      editor_ = std::move(work);
    } catch (const TomlEditError& err) {
      throw ConfigEditError(err.what());
    }
  }

  bool remove_entry(std::string_view name) override {
    try {
      TomlEditor work = editor_;
      bool removed = work.remove({"mcp_servers", std::string(name)});
      editor_ = std::move(work);
      return removed;
    } catch (const TomlEditError& err) {
      throw ConfigEditError(err.what());
    }
  }

  std::string render() const override { return editor_.text(); }

 private:
  TomlEditor editor_;
};

std::variant<std::unique_ptr<ConfigDocument>, std::string> open_toml(std::string_view text) {
  text = drop_bom(text);
  std::string error;
  auto editor = TomlEditor::open(std::string(text), error);
  if (!editor) return error;
  if (const toml::node* m = editor->tree().get("mcp_servers"); m && !m->is_table()) {
    return std::string("\"mcp_servers\" is not a table");
  }
  return std::unique_ptr<ConfigDocument>(new TomlConfigDocument(std::move(*editor)));
}

// ---------------------------------------------------------------- locations

std::optional<fs::path> dir_var(const SyncContext& ctx, std::string_view name) {
  auto it = ctx.dir_vars.find(std::string(name));
  if (it == ctx.dir_vars.end()) return std::nullopt;
  std::string v = trim_ws(it->second);
  if (v.empty()) return std::nullopt;
  return fs::path(v);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

using Located = std::variant<fs::path, std::string>;

Located locate_claude(const SyncContext& c) { return dir_var(c, "CLAUDE_CONFIG_DIR").value_or(c.home) / ".claude.json"; }
Located locate_codex(const SyncContext& c) {
  if (auto d = dir_var(c, "CODEX_HOME")) return *d / "config.toml";
  return c.home / ".codex" / "config.toml";
}
Located locate_gemini(const SyncContext& c) {
  return dir_var(c, "GEMINI_CLI_HOME").value_or(c.home) / ".gemini" / "settings.json";
}
Located locate_opencode(const SyncContext& c) {
  fs::path folder;
  if (auto d = dir_var(c, "OPENCODE_CONFIG_DIR")) {
    folder = *d;
  } else if (auto x = dir_var(c, "XDG_CONFIG_HOME")) {
    folder = *x / "opencode";
  } else {
    folder = c.home / ".config" / "opencode";
  }
  fs::path json_file = folder / "opencode.json";
  if (path_exists(json_file)) return json_file;
  fs::path jsonc = folder / "opencode.jsonc";
  if (path_exists(jsonc)) {
    return fmt::format("{} may contain comments, so Quorvelle does not edit it; add the servers by hand",
                       jsonc.string());
  }
  return json_file;
}
Located locate_cursor(const SyncContext& c) { return c.home / ".cursor" / "mcp.json"; }
Located locate_droid(const SyncContext& c) { return c.home / ".factory" / "mcp.json"; }
Located locate_copilot(const SyncContext& c) {
  if (auto d = dir_var(c, "COPILOT_HOME")) return *d / "mcp-config.json";
  return c.home / ".copilot" / "mcp-config.json";
}

auto json_opener(JsonShape shape) {
  return [shape](std::string_view text) { return open_json(shape, text); };
}

const std::vector<SyncTarget>& target_table() {
  static const std::vector<SyncTarget> table{
      {"claude", locate_claude, json_opener({"mcpServers", {"url"}, claude_entry}), true},
      {"codex", locate_codex, open_toml, true},
      {"gemini", locate_gemini, json_opener({"mcpServers", {"httpUrl", "url"}, gemini_entry}), true},
      {"opencode", locate_opencode, json_opener({"mcp", {"url"}, opencode_entry}), true},
      {"cursor", locate_cursor, json_opener({"mcpServers", {"url"}, cursor_entry}), true},
      {"droid", locate_droid, json_opener({"mcpServers", {"url"}, claude_entry}), true},
      {"copilot", locate_copilot, json_opener({"mcpServers", {"url"}, copilot_entry}), false},
  };
  return table;
}

// ---------------------------------------------------------------- files

// The file a path names after following its links (a dangling link names
// the file it points at); the path itself when it is no link.
fs::path resolve_links(const fs::path& path) {
  fs::path p = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

class ReadCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mcp_sync_read"; }
  std::string message(int c) const override {
    if (c == 1) return "not a regular file";
    if (c == 3) return "another kind of file has the repair copy's name";
    return fmt::format("larger than {} MB", kMaxSyncFileBytes / (1024 * 1024));
  }
};

const std::error_category& read_category() {
  static const ReadCategory c;
  return c;
}

const std::error_code kNotRegular{1, read_category()};
const std::error_code kTooLarge{2, read_category()};
const std::error_code kCopyInTheWay{3, read_category()};

// What a file that is not a regular file is, in words.
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return S_ISREG(mode) ? "a regular file" : "not a regular file";
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole content of an open regular file of at most kMaxSyncFileBytes;
// anything else throws std::system_error.
std::string read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISREG(st.st_mode)) throw std::system_error(kNotRegular);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSyncFileBytes) throw std::system_error(kTooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > kMaxSyncFileBytes) throw std::system_error(kTooLarge);
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// The bytes of the regular file at `path` (links followed); nullopt when
// nothing exists there. A device, FIFO, socket or folder is refused before
// it is opened (opening one can block or have effects of its own), and so is
// a file over kMaxSyncFileBytes; these and other failures throw
// std::system_error.
std::optional<std::string> read_file_bytes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category());
  }
  if (!S_ISREG(st.st_mode)) throw std::system_error(kNotRegular);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSyncFileBytes) throw std::system_error(kTooLarge);
  // O_NONBLOCK: should a FIFO take the file's place after the check, the
  // open does not wait for a writer (and the check on the open file refuses it).
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category());
  }
  return read_open_file(file.fd);
}

std::error_code write_all_at(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return {errno, std::generic_category()};
  return {};
}

// True when the open file holds exactly `expected`, compared piece by piece
// (a large file is not read into memory a second time).
bool file_holds(int fd, std::string_view expected) {
  char buf[65536];
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == expected.size();
    const auto got = static_cast<std::size_t>(n);
    if (at + got > expected.size() || std::string_view(buf, got) != expected.substr(at, got)) return false;
    at += got;
  }
}

// True when the regular file at `path` holds `expected`, or when nothing is
// there and `expected` is nullopt.
bool path_holds(const fs::path& path, const std::optional<std::string>& expected) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return errno == ENOENT && !expected;
  struct stat st {};
  if (!expected || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return file_holds(file.fd, *expected);
}

void sync_folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Where a write through hard links keeps the content it replaces until the
// new content is on disk: beside the file.
fs::path restore_copy_of(const fs::path& file) {
  fs::path p = file;
  p += std::string(kRestoreSuffix);
  return p;
}

constexpr std::string_view kRecordTag = "quorvelle-restore 1";
// The record's first line: the tag, two sizes, two digests.
constexpr std::size_t kMaxRecordLine = 256;

struct RestoreRecord {
  std::string old_bytes;
  std::string new_bytes;
};

// The two contents of a repair copy; nullopt when `text` is no record this
// program wrote whole (another first line, sizes or digests that do not match).
std::optional<RestoreRecord> parse_restore_record(std::string_view text) {
  const auto eol = text.find('\n');
  if (eol > kMaxRecordLine) return std::nullopt;  // no end of line (npos) included
  char tag_a[32] = {}, tag_b[8] = {}, old_digest[65] = {}, new_digest[65] = {};
  unsigned long long old_size = 0, new_size = 0;
  int used = 0;
  const std::string line(text.substr(0, eol));
  if (std::sscanf(line.c_str(), "%31s %7s %llu %64s %llu %64s%n", tag_a, tag_b, &old_size, old_digest, &new_size,
                  new_digest, &used) != 6 ||
      static_cast<std::size_t>(used) != line.size() || fmt::format("{} {}", tag_a, tag_b) != kRecordTag) {
    return std::nullopt;
  }
  if (old_size > kMaxSyncFileBytes || new_size > kMaxSyncFileBytes) return std::nullopt;
  const std::string_view body = text.substr(eol + 1);
  if (body.size() != old_size + new_size) return std::nullopt;
  RestoreRecord r{std::string(body.substr(0, old_size)), std::string(body.substr(old_size))};
  if (lib::sha256_hex(r.old_bytes) != old_digest || lib::sha256_hex(r.new_bytes) != new_digest) return std::nullopt;
  return r;
}

// True when `now` is what writing `to` over `from` in place, cut short at any
// point, can leave: write_all_at puts the new bytes from the start, so every
// byte is one of the two contents' at its place, and the length is the old
// one grown by the bytes written past its end, or the new one once cut to
// length. A failed write that puts the old content back gives the same.
bool cut_write_can_leave(std::string_view now, std::string_view from, std::string_view to) {
  const std::size_t longest = std::max(from.size(), to.size());
  if (now.size() != to.size() && (now.size() < from.size() || now.size() > longest)) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const bool as_old = i < from.size() && now[i] == from[i];
    const bool as_new = i < to.size() && now[i] == to[i];
    if (!as_old && !as_new) return false;
  }
  return true;
}

// A file this program creates under a temporary name beside `to`, and the
// descriptor that holds an exclusive lock on it for as long as it is open:
// remove_left_temps removes only files nobody holds, so a run does not take
// away the file of another run that is still writing.
struct LockedTemp {
  fs::path path;
  Fd out;
};

std::error_code create_locked_temp(const fs::path& to, LockedTemp& temp) {
  const fs::path folder = to.parent_path();
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return {errno, std::generic_category()};
  std::string name;
  temp.out.fd = security::create_locked_temp_at(dir.fd, to.filename().string(), name);
  if (temp.out.fd < 0) return {errno, std::generic_category()};
  temp.path = to.parent_path() / name;
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Removes the temporary files that writes of `name` in `folder` cut short
// left (security::is_atomic_temp_name_of: the file replaced whole, a backup
// or repair copy made under a temporary name), unless a running write holds
// one. Links and other kinds of file under such a name are left.
void remove_left_temps(const fs::path& folder, const std::string& name) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return;
  const int listed = ::dup(dir.fd);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(entries)) {
    if (security::is_atomic_temp_name_of(e->d_name, name)) left.emplace_back(e->d_name);
  }
  ::closedir(entries);
  for (const auto& n : left) {
    Fd temp{::openat(dir.fd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
    if (temp.fd < 0) continue;
    struct stat open_st {
    }, named_st{};
    if (::fstat(temp.fd, &open_st) != 0 || !S_ISREG(open_st.st_mode)) continue;
    if (::flock(temp.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a write in progress
    if (::fstatat(dir.fd, n.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) != 0 || named_st.st_ino != open_st.st_ino ||
        named_st.st_dev != open_st.st_dev) {
      continue;
    }
    if (::unlinkat(dir.fd, n.c_str(), 0) == 0) {
      lib::log::warn(kMcpSyncLog, "MCP sync: removed {}, left by a write that was cut short", (folder / n).string());
    }
  }
  ::fsync(dir.fd);
}

// Writes `bytes` over the content of the existing file `file` itself, for a
// file with more than one hard link: replacing it by a new file would leave
// the other names with the old content. Only when the file still holds
// `expected` (checked after `before_check` runs; else
// std::errc::operation_canceled and no change). The space is reserved first,
// so a full disk fails before anything is written. Then a repair copy naming
// `expected` and `bytes` is put beside the file and flushed, the whole text
// is written, cut to length and flushed, and the copy is removed: whenever
// the process dies on the way, the old content is on disk for
// restore_cut_write to put back. The copy stays locked while the write runs.
// A write that fails half-way puts the old content back at once.
std::error_code write_in_place(const fs::path& file, std::string_view bytes, const std::string& expected,
                               const std::function<void()>& before_check) {
  Fd out{::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  if (out.fd < 0) return {errno, std::generic_category()};
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return {errno, std::generic_category()};
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  // What is not ours at the repair copy's name stays (restore_cut_write left it).
  const fs::path copy = restore_copy_of(file);
  struct stat copy_st {};
  if (::lstat(copy.c_str(), &copy_st) == 0 && !S_ISREG(copy_st.st_mode)) return kCopyInTheWay;
  // As for a replaced file: checked on the mode bits, since root may write anything.
  if ((st.st_mode & S_IWUSR) == 0) return {EACCES, std::generic_category()};
  if (!bytes.empty() && ::fallocate(out.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return {errno, std::generic_category()};
  }
  // Written whole under a temporary name and renamed: a copy cut short
  // never takes the name.
  LockedTemp temp;
  if (auto ec = create_locked_temp(copy, temp)) return ec;
  std::error_code ec = write_all(temp.out.fd, restore_record(expected, bytes));
  if (!ec && ::fsync(temp.out.fd) != 0) ec = {errno, std::generic_category()};
  if (!ec && ::rename(temp.path.c_str(), copy.c_str()) != 0) ec = {errno, std::generic_category()};
  if (ec) {
    ::unlink(temp.path.c_str());
    return ec;
  }
  sync_folder_of(copy);
  auto drop_copy = [&] {
    ::unlink(copy.c_str());
    sync_folder_of(copy);
  };
  if (before_check) before_check();
  if (!file_holds(out.fd, expected)) {
    drop_copy();
    return std::make_error_code(std::errc::operation_canceled);
  }
  ec = write_all_at(out.fd, bytes);
  if (!ec && ::fsync(out.fd) != 0) ec = {errno, std::generic_category()};
  if (!ec) {
    drop_copy();
    return {};
  }
  // The copy stays when the old content cannot be put back now.
  if (!write_all_at(out.fd, expected) && ::fsync(out.fd) == 0) drop_copy();
  return ec;
}

// Puts back the content that a write through hard links replaced, when that
// write was cut short (the process killed, the machine stopped): the repair
// copy write_in_place leaves beside the file says so, and the file still
// holds what the cut write left. The file keeps its inode, so every name
// shows the old content again. A copy that is no whole record of this
// program's, whose old content does not parse as `target`'s format, or
// beside a file that was written since, is removed with a warning and the
// file is left as it is. A copy still held by a running write is left, and so
// is anything but a regular file under the copy's name (this program makes
// none): a warning says what it is.
std::error_code restore_cut_write(const fs::path& file, const SyncTarget& target) {
  const fs::path copy = restore_copy_of(file);
  struct stat copy_st {};
  if (::lstat(copy.c_str(), &copy_st) != 0) return {};  // no copy: the last write finished
  auto set_aside = [&](std::string_view why) {
    lib::log::warn(kMcpSyncLog, "MCP sync: removed {} without using it: {}", copy.string(), why);
    ::unlink(copy.c_str());
    sync_folder_of(copy);
    return std::error_code{};
  };
  auto leave_alone = [&](mode_t mode) {
    lib::log::warn(kMcpSyncLog, "MCP sync: left {} alone: it is {}, not a repair copy", copy.string(), file_kind(mode));
    return std::error_code{};
  };
  if (!S_ISREG(copy_st.st_mode)) return leave_alone(copy_st.st_mode);
  std::string text;
  {
    Fd in{::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
    if (in.fd < 0 && errno == ENOENT) return {};
    if (in.fd < 0 && errno == ELOOP) return leave_alone(S_IFLNK);
    if (in.fd < 0) return {errno, std::generic_category()};
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return {errno, std::generic_category()};
    if (!S_ISREG(st.st_mode)) return leave_alone(st.st_mode);
    if (::flock(in.fd, LOCK_EX | LOCK_NB) != 0) return {};  // another run is writing the file now
    if (static_cast<std::uintmax_t>(st.st_size) > 2 * kMaxSyncFileBytes + kMaxRecordLine) {
      return set_aside("it is larger than a repair copy can be");
    }
    std::array<char, 65536> buf{};
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {errno, std::generic_category()};
      if (n == 0) break;
      text.append(buf.data(), static_cast<std::size_t>(n));
      if (text.size() > 2 * kMaxSyncFileBytes + kMaxRecordLine) {
        return set_aside("it is larger than a repair copy can be");
      }
    }
  }
  auto record = parse_restore_record(text);
  if (!record) return set_aside("it is not a whole repair copy");
  if (!lib::is_valid_utf8(record->old_bytes) || std::holds_alternative<std::string>(target.open(record->old_bytes))) {
    return set_aside(fmt::format("its content does not parse as the {} configuration", target.key));
  }
  Fd out{::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  // A file removed since then is left removed; the copy stays for the user.
  if (out.fd < 0 && errno == ENOENT) return {};
  if (out.fd < 0) return {errno, std::generic_category()};
  std::string now;
  try {
    now = read_open_file(out.fd);
  } catch (const std::system_error& e) {
    if (e.code() == kNotRegular || e.code() == kTooLarge) {
      return set_aside(fmt::format("{} was changed since the write was cut short", file.string()));
    }
    return e.code();
  }
  if (!cut_write_can_leave(now, record->old_bytes, record->new_bytes)) {
    return set_aside(fmt::format("{} was changed since the write was cut short", file.string()));
  }
  // A write that finished all but removing its copy is kept.
  if (now != record->old_bytes && now != record->new_bytes) {
    lib::log::warn(kMcpSyncLog, "MCP sync: an earlier write of {} was cut short; putting its old content back",
                   file.string());
    if (auto ec = write_all_at(out.fd, record->old_bytes)) return ec;
    if (::fsync(out.fd) != 0) return {errno, std::generic_category()};
  }
  ::unlink(copy.c_str());
  sync_folder_of(copy);
  return {};
}

// Copies `from` to `to`, which must not exist yet (an existing backup is
// never replaced, even by a run that started at the same time). The copy is
// made under a temporary name and linked to `to` once whole and flushed, so
// a copy cut short never becomes the backup.
std::error_code copy_new(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (in.fd < 0) return {errno, std::generic_category()};
  if (::fstat(in.fd, &st) != 0) return {errno, std::generic_category()};
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  LockedTemp temp;
  if (auto ec = create_locked_temp(to, temp)) return ec;
  const int out = temp.out.fd;
  std::error_code ec;
  if (::fchmod(out, st.st_mode & 0777) != 0) ec = {errno, std::generic_category()};
  char buf[65536];
  std::uintmax_t total = 0;
  while (!ec) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = {errno, std::generic_category()};
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uintmax_t>(n);
    // The file may grow while it is read.
    if (total > kMaxSyncFileBytes) {
      ec = kTooLarge;
      break;
    }
    ec = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (!ec && ::fsync(out) != 0) ec = {errno, std::generic_category()};
  if (!ec && ::link(temp.path.c_str(), to.c_str()) != 0 && errno != EEXIST) {
    // A file system without hard links: a rename that never replaces.
    if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST) {
      ec = {errno, std::generic_category()};
    }
  }
  ::unlink(temp.path.c_str());
  if (::close(temp.out.fd) != 0 && !ec) ec = {errno, std::generic_category()};
  temp.out.fd = -1;
  if (!ec) sync_folder_of(to);
  return ec;
}

enum class SaveResult { Saved, ChangedOnDisk, Failed };

// Writes `rendered` over the file at `shown` (edited at its link target).
// `based_on` is what the edit started from (nullopt: no file); when the file
// no longer holds it just before the write, nothing is written.
SaveResult save_config(const fs::path& shown, const std::string& rendered, const std::optional<std::string>& based_on,
                       const SyncContext& ctx, std::string& error) {
  fs::path real = resolve_links(shown);
  fs::path folder = real.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      error = fmt::format("Cannot create {}: {}", folder.string(), ec.message());
      return SaveResult::Failed;
    }
  }
  fs::path backup = shown;
  backup += std::string(kBackupSuffix);
  if (path_exists(real) && !path_exists(backup)) {
    if (auto ec = copy_new(real, backup)) {
      error = fmt::format("Cannot back up {}: {}", shown.string(), ec.message());
      return SaveResult::Failed;
    }
  }
  // A file with other hard links is written through, so that every name
  // keeps showing the same file; any other file is replaced whole.
  struct stat st {};
  std::error_code ec;
  if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    if (!based_on) return SaveResult::ChangedOnDisk;  // the file appeared since it was read
    ec = write_in_place(real, rendered, *based_on, [&] {
      if (ctx.before_replace) ctx.before_replace(real);
    });
  } else {
    ec = security::atomic_write_if(real, rendered, [&] {
      if (ctx.before_replace) ctx.before_replace(real);
      return path_holds(real, based_on);
    });
  }
  if (ec == std::errc::operation_canceled) return SaveResult::ChangedOnDisk;
  if (ec == kCopyInTheWay) {
    const fs::path copy = restore_copy_of(real);
    struct stat copy_st {};
    ::lstat(copy.c_str(), &copy_st);
    error = fmt::format("Cannot write {}: {} is {} where its repair copy goes; remove or rename {}", shown.string(),
                        copy.string(), file_kind(copy_st.st_mode), copy.string());
    return SaveResult::Failed;
  }
  if (ec) {
    error = fmt::format("Cannot write {}: {}", shown.string(), ec.message());
    return SaveResult::Failed;
  }
  return SaveResult::Saved;
}

std::string program_for(std::string_view key) {
  for (const auto& row : swarm::agent_cli_table()) {
    if (row.key == key) return cli_program_name(row);
  }
  return std::string(key);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string restore_record(std::string_view old_bytes, std::string_view new_bytes) {
  std::string out = fmt::format("{} {} {} {} {}\n", kRecordTag, old_bytes.size(), lib::sha256_hex(old_bytes),
                                new_bytes.size(), lib::sha256_hex(new_bytes));
  out.reserve(out.size() + old_bytes.size() + new_bytes.size());
  out += old_bytes;
  out += new_bytes;
  return out;
}

std::optional<std::string> validate_sync_servers(const std::vector<SyncServer>& servers) {
  if (servers.size() > kMaxSyncServers) return fmt::format("At most {} servers can be synced", kMaxSyncServers);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    if (!name_ok(s.name)) {
      return fmt::format("Invalid server name {}: use lowercase letters, digits, '-' and '_' (max 64)",
                         swarm::debug_quoted(s.name));
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (servers[k].name == s.name) return fmt::format("Duplicate server name {}", swarm::debug_quoted(s.name));
    }
    if (auto bad = check_sync_url(s.url)) return fmt::format("{}: {}", s.name, *bad);
    if (s.bearer_token_env_var && !env_name_ok(*s.bearer_token_env_var)) {
      return fmt::format("{}: invalid environment variable name (use A-Z, 0-9 and '_')", s.name);
    }
  }
  return std::nullopt;
}

std::string_view sync_status_name(SyncStatus status) {
  switch (status) {
    case SyncStatus::Written: return "written";
    case SyncStatus::Unchanged: return "unchanged";
    case SyncStatus::Skipped: return "skipped";
    case SyncStatus::Manual: return "manual";
    case SyncStatus::Error: return "error";
  }
  return "error";
}

json::object sync_report_json(const SyncTargetReport& r) {
  json::object o;
  o["key"] = r.key;
  o["installed"] = r.installed;
  o["status"] = sync_status_name(r.status);
  o["message"] = r.message;
  if (r.config_path) o["configPath"] = *r.config_path;
  if (!r.manual_servers.empty()) {
    json::array names;
    for (const auto& n : r.manual_servers) names.emplace_back(n);
    o["manualServers"] = std::move(names);
  }
  return o;
}

std::span<const std::string_view> sync_dir_variables() { return kDirVars; }

std::span<const SyncTarget> sync_targets() { return target_table(); }

EditOutcome edit_config(ConfigDocument& doc, const std::vector<SyncServer>& servers,
                        const std::set<std::string>& old_owned) {
  EditOutcome out;
  for (const auto& s : servers) {
    auto existing = doc.entry_url(s.name);
    if (old_owned.count(s.name) != 0) {
      if (existing.state == ConfigDocument::UrlState::Absent || !doc.entry_matches(s)) {
        doc.set_entry(s);
        out.changed = true;
      }
      out.owned.insert(s.name);
      continue;
    }
    switch (existing.state) {
      case ConfigDocument::UrlState::Absent:
        doc.set_entry(s);
        out.changed = true;
        out.owned.insert(s.name);
        break;
      case ConfigDocument::UrlState::NoUrl:
        out.notes.push_back(fmt::format("{}: a different server with this name already exists, left unchanged", s.name));
        break;
      case ConfigDocument::UrlState::Url:
        if (normalize_mcp_url(existing.url) == normalize_mcp_url(s.url)) {
          out.notes.push_back(fmt::format("{}: already configured by hand, left as is", s.name));
        } else {
          out.notes.push_back(
              fmt::format("{}: a different server with this name already exists, left unchanged", s.name));
        }
        break;
    }
  }
  for (const auto& name : old_owned) {
    bool carried = false;
    for (const auto& s : servers) carried = carried || s.name == name;
    if (!carried && doc.remove_entry(name)) out.changed = true;
  }
  return out;
}

SyncManifest read_sync_manifest(const fs::path& path) {
  SyncManifest manifest;
  std::optional<std::string> text;
  try {
    text = read_file_bytes(path);
  } catch (const std::system_error&) {
    return manifest;
  }
  if (!text || !lib::is_valid_utf8(*text)) return manifest;
  auto unreadable = [&](std::string_view why) {
    lib::log::warn(kMcpSyncLog, "MCP sync manifest unreadable, starting empty: {}", why);
    return SyncManifest{};
  };
  std::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return unreadable(ec.message());
  if (!v.is_object()) return unreadable("the manifest is not a JSON object");
  const auto& o = v.as_object();
  auto version = o.find("version");
  if (version == o.end()) return unreadable("missing field `version`");
  if (!version->value().is_uint64() && !(version->value().is_int64() && version->value().as_int64() >= 0)) {
    return unreadable("`version` is not an unsigned integer");
  }
  auto owned = o.find("owned");
  if (owned == o.end()) return unreadable("missing field `owned`");
  if (!owned->value().is_object()) return unreadable("`owned` is not an object");
  for (const auto& kv : owned->value().as_object()) {
    if (!kv.value().is_array()) return unreadable(fmt::format("`owned.{}` is not an array", std::string_view(kv.key())));
    std::set<std::string> names;
    for (const auto& n : kv.value().as_array()) {
      if (!n.is_string()) return unreadable(fmt::format("`owned.{}` holds a value that is not a string", std::string_view(kv.key())));
      names.emplace(n.as_string());
    }
    manifest[std::string(kv.key())] = std::move(names);
  }
  return manifest;
}

std::string render_sync_manifest(const SyncManifest& manifest) {
  json::object owned;
  for (const auto& [key, names] : manifest) {
    if (names.empty()) continue;
    json::array list;
    for (const auto& n : names) list.emplace_back(n);
    owned[key] = std::move(list);
  }
  json::object root;
  root["version"] = 1;
  root["owned"] = std::move(owned);
  return lib::write_json(root, lib::JsonStyle::Indented);
}

std::vector<SyncTargetReport> mcp_sync_run(const SyncContext& ctx, const std::vector<SyncServer>& servers) {
  // What a replace of the manifest cut short left is removed first.
  const fs::path manifest_file = resolve_links(ctx.manifest_path);
  remove_left_temps(manifest_file.parent_path(), manifest_file.filename().string());
  SyncManifest manifest = read_sync_manifest(ctx.manifest_path);
  bool dirty = false;
  std::vector<SyncTargetReport> reports;

  for (const SyncTarget& target : sync_targets()) {
    SyncTargetReport r;
    r.key = std::string(target.key);
    std::string key(target.key);
    std::set<std::string> old_owned;
    if (auto it = manifest.find(key); it != manifest.end()) old_owned = it->second;
    r.installed = ctx.cli_is_installed && ctx.cli_is_installed(program_for(target.key));

    auto located = target.locate(ctx);
    if (auto* why = std::get_if<std::string>(&located)) {
      r.status = SyncStatus::Manual;
      r.message = *why;
      for (const auto& s : servers) r.manual_servers.push_back(s.name);
      reports.push_back(std::move(r));
      continue;
    }
    const fs::path file = std::get<fs::path>(located);
    const std::string shown = file.string();
    r.config_path = shown;

    if (!r.installed && !path_exists(file)) {
      r.status = SyncStatus::Skipped;
      r.message = "Not installed";
      reports.push_back(std::move(r));
      continue;
    }

    std::vector<SyncServer> synced;
    for (const auto& s : servers) {
      if (target.token_from_env || !s.bearer_token_env_var) {
        synced.push_back(s);
      } else {
        r.manual_servers.push_back(s.name);
      }
    }

    auto fail = [&](std::string message) {
      r.status = SyncStatus::Error;
      r.message = std::move(message);
    };
    // A write of this file that an earlier run did not finish is undone
    // first, and what writes cut short left beside it is removed.
    const fs::path real = resolve_links(file);
    remove_left_temps(file.parent_path(), file.filename().string() + std::string(kBackupSuffix));
    remove_left_temps(real.parent_path(), real.filename().string());
    remove_left_temps(real.parent_path(), real.filename().string() + std::string(kRestoreSuffix));
    if (auto ec = restore_cut_write(real, target)) {
      fail(fmt::format("Cannot restore {} from {}: {}", shown, restore_copy_of(real).string(), ec.message()));
    }
    std::optional<EditOutcome> outcome;
    bool absent = false;  // the file did not exist when it was last read
    // A file that another program rewrites between our read and our rename
    // is read and edited again, once.
    for (int attempt = 0; attempt < 2 && r.status != SyncStatus::Error && !outcome; ++attempt) {
      std::optional<std::string> bytes;
      try {
        bytes = read_file_bytes(file);
      } catch (const std::system_error& e) {
        fail(fmt::format("Cannot read {}: {}", shown, e.code().message()));
        break;
      }
      absent = !bytes;
      if (bytes && !lib::is_valid_utf8(*bytes)) {
        fail(fmt::format("Cannot read {}: stream did not contain valid UTF-8", shown));
        break;
      }
      auto opened = target.open(bytes ? std::string_view(*bytes) : std::string_view());
      if (auto* why = std::get_if<std::string>(&opened)) {
        fail(fmt::format("{} could not be parsed ({}); left unchanged", shown, *why));
        break;
      }
      auto& doc = *std::get<std::unique_ptr<ConfigDocument>>(opened);
      EditOutcome edit;
      try {
        edit = edit_config(doc, synced, old_owned);
      } catch (const ConfigEditError& e) {
        fail(fmt::format("{} could not be edited safely ({}); left unchanged", shown, e.what()));
        break;
      }
      if (!edit.changed) {
        outcome = std::move(edit);
        break;
      }
      std::string error;
      switch (save_config(file, doc.render(), bytes, ctx, error)) {
        case SaveResult::Saved:
          outcome = std::move(edit);
          break;
        case SaveResult::Failed:
          fail(std::move(error));
          break;
        case SaveResult::ChangedOnDisk:
          if (attempt == 1) fail(fmt::format("{} kept changing while it was being updated; left unchanged", shown));
          break;
      }
    }

    if (outcome) {
      std::vector<std::string> parts;
      // A missing file that needs nothing is not "up to date": there is nothing there.
      const bool not_present = absent && !outcome->changed;
      if (outcome->changed) {
        parts.push_back(fmt::format("Updated {}", shown));
      } else {
        parts.emplace_back(not_present ? "Not present" : "Already up to date");
      }
      for (auto& n : outcome->notes) parts.push_back(std::move(n));
      if (!r.manual_servers.empty()) {
        parts.push_back("add by hand (this CLI cannot read the token from an environment variable): " +
                        join(r.manual_servers, ", "));
      }
      r.message = join(parts, "; ");
      r.status = outcome->changed ? SyncStatus::Written : not_present ? SyncStatus::Skipped : SyncStatus::Unchanged;
      if (outcome->changed) lib::log::info(kMcpSyncLog, "MCP sync updated the {} config", key);
      if (outcome->owned != old_owned) dirty = true;
      if (outcome->owned.empty()) {
        manifest.erase(key);
      } else {
        manifest[key] = std::move(outcome->owned);
      }
    }
    reports.push_back(std::move(r));
  }

  if (dirty) {
    std::error_code ec;
    fs::create_directories(ctx.manifest_path.parent_path(), ec);
    if (!ec) ec = security::atomic_write_own_file(ctx.manifest_path, render_sync_manifest(manifest));
    if (ec) lib::log::warn(kMcpSyncLog, "MCP sync manifest not saved: {}", ec.message());
  }
  return reports;
}

std::variant<std::vector<SyncTargetReport>, std::string> mcp_sync_targets(const std::vector<SyncServer>& servers,
                                                                         const fs::path& app_data_dir) {
  auto home = platform::home_dir();
  if (!home) return std::string("Home directory unavailable");
  SyncContext ctx;
  ctx.home = *home;
  for (auto name : kDirVars) {
    if (const char* v = std::getenv(std::string(name).c_str())) ctx.dir_vars[std::string(name)] = v;
  }
  ctx.manifest_path = app_data_dir / std::string(kManifestFileName);
  ctx.cli_is_installed = [](std::string_view program) { return resolve_cli_executable(program).has_value(); };
  return mcp_sync_run(ctx, servers);
}

}  // namespace quorvelle::agents
