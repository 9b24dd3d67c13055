#include "mcp/token_record.hpp"

#include "lib/digest.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "security/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace quorvelle::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;

constexpr std::string_view kRecordTarget = "quorvelle_lib::bridge::mcp";
// A record of 256 digests is under 20 KiB; anything far larger is not ours.
constexpr std::uintmax_t kRecordMaxBytes = 1024 * 1024;

bool is_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a thing that is not a plain file is, for the log and the status.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

std::string not_a_file_text(const fs::path& path, const std::string& kind) {
  return "The record of replaced MCP tokens, " + path.string() + ", is " + kind +
         ": it is left alone, neither read nor written. Until it is moved away, a token replaced by Regenerate is "
         "refused only for this run, and Regenerate fails while the keyring does not answer.";
}

// The file as read: absent, not a plain file (`kind`), not understood, or
// its digests.
struct OnDisk {
  bool absent = false;
  std::string kind;  // not empty: something other than a plain file
  bool unreadable = false;
  std::string why;
  std::vector<std::string> replaced;
  std::optional<std::string> awaited;
};

OnDisk read_record(int dir, const std::string& name) {
  OnDisk out;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) out.absent = true;
    else out.unreadable = true, out.why = "cannot be read";
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.kind = kind_of(st.st_mode);
    return out;
  }
  // Opened without following a link and without waiting on a FIFO, in case
  // the name changed since the look.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) out.kind = kind_of(S_IFLNK);
    else out.unreadable = true, out.why = "cannot be read";
    return out;
  }
  std::string text;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    if (::fstat(fd, &opened) == 0) out.kind = kind_of(opened.st_mode);
    else out.unreadable = true, out.why = "cannot be read";
    ::close(fd);
    return out;
  }
  if (static_cast<std::uintmax_t>(opened.st_size) > kRecordMaxBytes) {
    ::close(fd);
    out.unreadable = true;
    out.why = "is not a file of the expected size";
    return out;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.unreadable = true;
      out.why = "cannot be read";
      return out;
    }
    if (n == 0 || text.size() + static_cast<std::size_t>(n) > kRecordMaxBytes) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  bool ok = false;
  json::value doc = lib::parse_json(text, ok);
  const json::object* o = ok ? doc.if_object() : nullptr;
  const json::value* replaced = o ? o->if_contains("replaced") : nullptr;
  const json::value* awaited = o ? o->if_contains("awaitedRotation") : nullptr;
  auto not_understood = [&out] {
    out.unreadable = true;
    out.why = "is not understood";
    out.replaced.clear();
    return out;
  };
  if (!replaced || !replaced->is_array() || !awaited ||
      !(awaited->is_null() || (awaited->is_string() && is_digest(awaited->get_string())))) {
    return not_understood();
  }
  for (const auto& d : replaced->get_array()) {
    if (!d.is_string() || !is_digest(d.get_string())) return not_understood();
    out.replaced.emplace_back(d.get_string());
  }
  if (awaited->is_string()) out.awaited = std::string(awaited->get_string());
  return out;
}

}  // namespace

TokenRecord::DiskLock::~DiskLock() {
  if (lock >= 0) ::close(lock);  // the flock goes with it
  if (dir >= 0) ::close(dir);
}

TokenRecord::TokenRecord(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

std::optional<fs::path> TokenRecord::file() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kTokenRecordFile;
}

std::optional<std::string> TokenRecord::problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

void TokenRecord::set_problem(std::optional<std::string> problem) {
  std::lock_guard lock(problem_mutex_);
  // Said in the log when it begins or changes, not at every look.
  if (problem && problem != problem_) lib::log::warn(kRecordTarget, "{}", *problem);
  problem_ = std::move(problem);
}

void TokenRecord::add_replaced(std::string digest) {
  if (replaced_set_.insert(digest).second) replaced_.push_back(std::move(digest));
}

void TokenRecord::load(DiskLock& disk) {
  if (!folder_) return;
  std::error_code ec;
  fs::create_directories(*folder_, ec);
  disk.dir = ::open(folder_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (disk.dir < 0) {
    set_problem("The record of replaced MCP tokens cannot be kept in " + folder_->string() + ": " +
                std::error_code(errno, std::generic_category()).message());
    return;
  }
  const std::string lock_name(kTokenRecordLockFile);
  int fd =
      ::openat(disk.dir, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    std::string why = errno == ELOOP ? "is a symbolic link"
                      : errno == EINVAL || errno == EISDIR
                          ? "is not a plain file"
                          : "cannot be opened (" + std::error_code(errno, std::generic_category()).message() + ")";
    set_problem("The lock of the record of replaced MCP tokens, " + (*folder_ / lock_name).string() + ", " + why +
                ": it is left alone, and the record is neither read nor written until it is moved away.");
    return;
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  disk.lock = fd;

  OnDisk on_disk = read_record(disk.dir, std::string(kTokenRecordFile));
  if (!on_disk.kind.empty()) {
    set_problem(not_a_file_text(*file(), on_disk.kind));
    return;
  }
  set_problem(std::nullopt);
  if (on_disk.unreadable) {
    if (!unreadable_) {
      lib::log::warn(kRecordTarget,
                     "The record of replaced MCP tokens ({}) {}; until the credential store holds a new token, any "
                     "token found there is replaced by a new one",
                     file()->string(), on_disk.why);
    }
    unreadable_ = true;
    return;
  }
  if (on_disk.absent) return;  // what this instance recorded is written back
  // What another instance recorded is kept; what this one recorded too.
  std::vector<std::string> mine = std::move(replaced_);
  replaced_.clear();
  replaced_set_.clear();
  for (auto& d : on_disk.replaced) add_replaced(std::move(d));
  for (auto& d : mine) add_replaced(std::move(d));
  // The last word on the awaited rotation is the file's: the instance that
  // wrote it last rotated last or saw the store hold the token. A file this
  // instance found not understood stays so until the store holds a new token.
  awaited_ = std::move(on_disk.awaited);
}

std::error_code TokenRecord::save(DiskLock& disk) {
  auto path = file();
  if (!path) return {};
  while (replaced_.size() > kTokenRecordLimit) {
    replaced_set_.erase(replaced_.front());
    replaced_.erase(replaced_.begin());
  }
  if (disk.lock < 0) return std::make_error_code(std::errc::no_lock_available);
  json::array list;
  for (const auto& d : replaced_) list.emplace_back(d);
  json::object o;
  o["replaced"] = std::move(list);
  if (awaited_) o["awaitedRotation"] = *awaited_;
  else o["awaitedRotation"] = nullptr;
  const std::string name(kTokenRecordFile);
  // Checked again just before the rename: a plain file or nothing. The
  // rename replaces a name, never what a link points to.
  auto still_a_file = [&disk, &name] {
    struct stat st {};
    if (::fstatat(disk.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
  };
  if (!still_a_file()) {
    struct stat st {};
    if (::fstatat(disk.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      set_problem(not_a_file_text(*path, kind_of(st.st_mode)));
    return std::make_error_code(std::errc::file_exists);
  }
  std::error_code ec =
      security::atomic_write_at(disk.dir, name, lib::write_json(o, lib::JsonStyle::Indented), still_a_file);
  if (ec) {
    lib::log::warn(kRecordTarget, "Could not write the record of replaced MCP tokens ({}): {}", path->string(),
                   ec.message());
  }
  return ec;
}

bool TokenRecord::refused_locked(const std::string& digest) {
  if (unreadable_) return true;
  if (replaced_set_.contains(digest)) return true;
  return awaited_ && *awaited_ != digest;
}

bool TokenRecord::refused(std::string_view token) {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  return refused_locked(lib::sha256_hex(token));
}

void TokenRecord::refuse(std::string_view token) {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  std::string digest = lib::sha256_hex(token);
  if (replaced_set_.contains(digest)) return;
  add_replaced(std::move(digest));
  save(disk);
}

std::error_code TokenRecord::rotate(const std::vector<std::string>& replaced,
                                    const std::optional<std::string>& unkept) {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  auto before = std::make_tuple(replaced_, replaced_set_, awaited_);
  for (const auto& token : replaced) add_replaced(lib::sha256_hex(token));
  awaited_ = unkept ? std::optional<std::string>(lib::sha256_hex(*unkept)) : std::nullopt;
  // A rotation's token kept in the store settles an unreadable record too.
  if (!unkept) unreadable_ = false;
  auto ec = save(disk);
  // A rotation whose token the store did not take does not happen without
  // the record: nothing of it stays.
  if (ec && unkept) std::tie(replaced_, replaced_set_, awaited_) = std::move(before);
  return ec;
}

void TokenRecord::kept() {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  if (!awaited_ && !unreadable_) return;
  awaited_.reset();
  unreadable_ = false;
  save(disk);
}

bool TokenRecord::rotation_awaited() {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  return awaited_.has_value();
}

}  // namespace quorvelle::mcp
