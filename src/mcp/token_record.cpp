#include "mcp/token_record.hpp"

#include "lib/digest.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "security/atomic_write.hpp"
#include "security/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>

namespace quorvelle::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;

constexpr std::string_view kRecordTarget = "quorvelle_lib::bridge::mcp";
// A record of 256 digests is under 20 KiB; anything far larger is not ours.
constexpr std::size_t kRecordMaxBytes = 1024 * 1024;
// How long an operation waits for another process to let go of the lock
// (another instance holds it for a moment while it writes); once one waited
// in vain, the next ones wait only a moment, until the lock is taken again.
constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockWaitAgain = std::chrono::milliseconds(250);

bool is_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string not_a_file_text(const fs::path& path, const std::string& kind) {
  return "The record of replaced MCP tokens, " + path.string() + ", is " + kind +
         ": it is left alone, neither read nor written. Until it is moved away, a token replaced by Regenerate is "
         "refused only for this run, and Regenerate works only while the keyring is unlocked and answers.";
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

// Why the lock beside the record cannot be taken, and what that means.
std::string lock_problem_text(const fs::path& lock, const security::FileLock& taken) {
  const bool held = taken.failure() == security::FileLock::Failure::Held;
  return "The lock of the record of replaced MCP tokens, " + lock.string() + ", " + taken.why() +
         ": the record is still read, so a token replaced by Regenerate stays refused, but nothing is written to it " +
         (held ? "while another process holds the lock" : "until the lock is moved away") +
         ", and Regenerate works only while the keyring is unlocked and answers.";
}

OnDisk read_record(int dir, const std::string& name) {
  OnDisk out;
  security::DataFile file = security::read_data_file_at(dir, name, kRecordMaxBytes);
  switch (file.state) {
    case security::DataFile::State::Absent:
      out.absent = true;
      return out;
    case security::DataFile::State::NotAFile:
      out.kind = file.kind;
      return out;
    case security::DataFile::State::TooLarge:
      out.unreadable = true;
      out.why = "is not a file of the expected size";
      return out;
    case security::DataFile::State::Failed:
      out.unreadable = true;
      out.why = "cannot be read";
      return out;
    case security::DataFile::State::Read:
      break;
  }
  const std::string& text = file.text;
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
  lock = security::FileLock();  // the flock goes before the folder
  if (dir >= 0) ::close(dir);
}

TokenRecord::TokenRecord(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

std::optional<fs::path> TokenRecord::file() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kTokenRecordFile;
}

std::optional<std::string> TokenRecord::problem() const {
  std::lock_guard lock(problem_mutex_);
  if (problem_ && problem_is_held_lock_ && folder_) {
    // Another process held the lock at the last operation: looked at again
    // without waiting, so that the status stops saying so once it let go.
    int dir = ::open(folder_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      if (security::FileLock::take(dir, std::string(kTokenRecordLockFile), std::chrono::milliseconds(0)).held()) {
        problem_.reset();
        problem_is_held_lock_ = false;
      }
      ::close(dir);
    }
  }
  return problem_;
}

void TokenRecord::set_problem(std::optional<std::string> problem, bool held_lock) {
  std::lock_guard lock(problem_mutex_);
  // Said in the log when it begins or changes, not at every look.
  if (problem && problem != problem_) lib::log::warn(kRecordTarget, "{}", *problem);
  problem_ = std::move(problem);
  problem_is_held_lock_ = problem_ && held_lock;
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
  // A lock that cannot be taken (something else in its place, another
  // process holding it past the wait) keeps this instance from writing the
  // record, never from reading it: every write is replaced whole by a rename,
  // so a read without the lock sees one whole record, and a replaced token it
  // lists stays refused.
  const std::string lock_name(kTokenRecordLockFile);
  disk.lock = security::FileLock::take(disk.dir, lock_name, lock_held_ ? kLockWaitAgain : kLockWait);
  lock_held_ = disk.lock.failure() == security::FileLock::Failure::Held;
  std::optional<std::string> lock_problem;
  if (!disk.lock.held()) lock_problem = lock_problem_text(*folder_ / lock_name, disk.lock);

  OnDisk on_disk = read_record(disk.dir, std::string(kTokenRecordFile));
  if (!on_disk.kind.empty()) {
    set_problem(not_a_file_text(*file(), on_disk.kind));
    return;
  }
  set_problem(lock_problem, lock_held_);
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
  if (!disk.lock.held()) return std::make_error_code(std::errc::no_lock_available);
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
      set_problem(not_a_file_text(*path, security::file_kind_text(st.st_mode)));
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

void TokenRecord::refuse(std::string_view token) { refuse(std::vector<std::string>{std::string(token)}); }

void TokenRecord::refuse(const std::vector<std::string>& tokens) {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  bool added = false;
  for (const auto& token : tokens) {
    std::string digest = lib::sha256_hex(token);
    if (replaced_set_.contains(digest)) continue;
    add_replaced(std::move(digest));
    added = true;
  }
  if (added) save(disk);
}

std::error_code TokenRecord::rotate(const std::vector<std::string>& replaced,
                                    const std::optional<std::string>& unkept) {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  auto before = std::make_tuple(replaced_, replaced_set_, awaited_);
  LastRotation last;
  last.before = awaited_;
  for (const auto& token : replaced) {
    std::string digest = lib::sha256_hex(token);
    if (replaced_set_.contains(digest)) continue;
    last.added.push_back(digest);
    add_replaced(std::move(digest));
  }
  awaited_ = unkept ? std::optional<std::string>(lib::sha256_hex(*unkept)) : std::nullopt;
  // A rotation's token kept in the store settles an unreadable record too.
  if (!unkept) unreadable_ = false;
  auto ec = save(disk);
  last_rotation_.reset();
  if (ec && unkept) {
    // A rotation whose token the store did not take does not happen without
    // the record: nothing of it stays.
    std::tie(replaced_, replaced_set_, awaited_) = std::move(before);
  } else if (unkept) {
    last.awaited = *awaited_;
    last_rotation_ = std::move(last);
  }
  return ec;
}

std::error_code TokenRecord::withdraw(const std::string& unkept) {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  const std::string digest = lib::sha256_hex(unkept);
  if (!last_rotation_ || last_rotation_->awaited != digest) return {};
  auto before = std::make_tuple(replaced_, replaced_set_, awaited_);
  for (const auto& d : last_rotation_->added) {
    if (replaced_set_.erase(d) > 0) std::erase(replaced_, d);
  }
  // Unless another instance has rotated since.
  if (awaited_ == digest) awaited_ = last_rotation_->before;
  auto ec = save(disk);
  if (ec) {
    std::tie(replaced_, replaced_set_, awaited_) = std::move(before);
    return ec;
  }
  last_rotation_.reset();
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

bool TokenRecord::refuses_others() {
  std::lock_guard lock(mutex_);
  DiskLock disk;
  load(disk);
  return awaited_.has_value() || unreadable_;
}

}  // namespace quorvelle::mcp
