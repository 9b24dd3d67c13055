#include "localdata/keyring_report.hpp"

#include "lib/log.hpp"
#include "platform/file_lock.hpp"
#include "platform/keychain.hpp"
#include "platform/random.hpp"
#include "security/atomic_write.hpp"
#include "security/data_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;
constexpr std::string_view kReportLog = "quorvelle_lib::localdata::keyring_report";
constexpr std::size_t kReportMaxBytes = 256 * 1024;
constexpr auto kReportLockWait = std::chrono::seconds(3);

struct ReportFolder {
  int fd = -1;
  explicit ReportFolder(const fs::path& dir) : fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~ReportFolder() {
    if (fd >= 0) ::close(fd);
  }
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;
};

std::optional<UnfinishedChange> change_of(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  auto text = [o](std::string_view k) -> std::optional<std::string> {
    const auto* m = o->if_contains(k);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->get_string());
  };
  auto user = text("user");
  auto label = text("label");
  auto action = text("action");
  const auto* at = o->if_contains("at");
  if (!user || !label || !action || (*action != "save" && *action != "delete") || at == nullptr || !at->is_int64()) {
    return std::nullopt;
  }
  // Files of earlier versions hold no digest: such a save cannot be checked.
  return UnfinishedChange{std::move(*user), std::move(*label),           std::move(*action),
                          at->get_int64(),  text("digest").value_or(""), false};
}

// Puts `c` in `changes` unless a later change of its entry is there already.
void merge_change(std::vector<UnfinishedChange>& changes, UnfinishedChange c) {
  auto it = std::find_if(changes.begin(), changes.end(), [&c](const UnfinishedChange& k) { return k.user == c.user; });
  if (it == changes.end()) changes.push_back(std::move(c));
  else if (it->at_ms <= c.at_ms) *it = std::move(c);
}

std::vector<UnfinishedChange> parse_changes(const std::string& text, bool& damaged) {
  std::vector<UnfinishedChange> out;
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok || !v.is_array()) {
    damaged = true;
    return out;
  }
  for (const auto& e : v.get_array()) {
    auto c = change_of(e);
    if (!c) {
      damaged = true;
      return {};
    }
    out.push_back(std::move(*c));
  }
  return out;
}

std::string changes_text(const std::vector<UnfinishedChange>& changes) {
  json::array a;
  for (const auto& c : changes) {
    json::object o{{"user", c.user}, {"label", c.label}, {"action", c.action}, {"at", c.at_ms}};
    if (!c.digest.empty()) o["digest"] = c.digest;
    a.emplace_back(std::move(o));
  }
  return lib::write_json(a, lib::JsonStyle::Indented);
}

bool own_file_name(const std::string& name) {
  return name.starts_with(kKeyringUnfinishedOwnPrefix) && name.ends_with(".json") &&
         name.size() > kKeyringUnfinishedOwnPrefix.size() + 5;
}

// The names of the files of instances that could not have the lock.
std::vector<std::string> own_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (own_file_name(name) && it->symlink_status(ec).type() == fs::file_type::regular) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The file's changes; `damaged` when it is there but is no such list.
std::vector<UnfinishedChange> read_changes(const fs::path& dir, bool& damaged,
                                           std::string_view name = kKeyringUnfinishedFile) {
  damaged = false;
  ReportFolder folder(dir);
  if (folder.fd < 0) return {};
  auto file = security::read_data_file_at(folder.fd, std::string(name), kReportMaxBytes);
  if (file.state == security::DataFile::State::Absent) return {};
  if (file.state != security::DataFile::State::Read) {
    damaged = file.state == security::DataFile::State::TooLarge;
    return {};
  }
  return parse_changes(file.text, damaged);
}

void keep_aside(const fs::path& dir, std::string_view name = kKeyringUnfinishedFile) {
  auto stamp =
      fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fs::path aside = dir / (std::string(name) + ".corrupt-" + stamp);
  std::error_code ec;
  fs::rename(dir / name, aside, ec);
  if (!ec)
    lib::log::warn(kReportLog, "{} could not be read as a list of keyring changes; kept it as {}", name,
                   aside.string());
}

std::optional<std::string> write_changes(const fs::path& dir, const std::vector<UnfinishedChange>& changes) {
  ReportFolder folder(dir);
  if (folder.fd < 0) return std::error_code(errno, std::generic_category()).message();
  if (changes.empty()) {
    ::unlinkat(folder.fd, std::string(kKeyringUnfinishedFile).c_str(), 0);
    return std::nullopt;
  }
  auto ec = security::atomic_write_at(folder.fd, std::string(kKeyringUnfinishedFile), changes_text(changes));
  if (ec) return ec.message();
  return std::nullopt;
}

// Runs `change` on the file's changes under the file's lock and writes them
// when they changed. `take_own`: the files of other instances are taken into
// the list (and removed once it is written).
std::optional<std::string> update(const fs::path& dir,
                                  const std::function<void(std::vector<UnfinishedChange>&)>& change,
                                  bool take_own = false) {
  auto taken = platform::take_shared_lock(dir, std::string(kKeyringUnfinishedLockFile), kReportLockWait);
  if (!taken.hold) return (dir / kKeyringUnfinishedLockFile).string() + " " + taken.why;
  bool damaged = false;
  auto changes = read_changes(dir, damaged);
  if (damaged) keep_aside(dir);
  const std::string before = changes_text(changes);
  std::vector<std::string> taken_files;
  if (take_own) {
    for (const auto& name : own_files(dir)) {
      bool bad = false;
      auto theirs = read_changes(dir, bad, name);
      if (bad) {
        keep_aside(dir, name);
        continue;
      }
      for (auto& c : theirs) merge_change(changes, std::move(c));
      taken_files.push_back(name);
    }
  }
  change(changes);
  if (!damaged && changes_text(changes) == before && taken_files.empty()) return std::nullopt;
  if (auto err = write_changes(dir, changes)) return err;
  for (const auto& name : taken_files) {
    std::error_code ec;
    fs::remove(dir / name, ec);
  }
  return std::nullopt;
}

// This instance's own file, for when the list's lock cannot be had: a new
// name no other instance writes, so no lock is needed.
std::optional<std::string> write_own_file(const fs::path& dir, const std::vector<UnfinishedChange>& changes) {
  ReportFolder folder(dir);
  if (folder.fd < 0) return std::error_code(errno, std::generic_category()).message();
  std::string name = std::string(kKeyringUnfinishedOwnPrefix) + platform::random_uuid_v4() + ".json";
  if (auto ec = security::atomic_write_at(folder.fd, name, changes_text(changes))) return ec.message();
  lib::log::warn(kReportLog, "the list of keyring changes left unanswered could not be locked; recorded them in {}",
                 (dir / name).string());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> record_unfinished_keyring_changes(const fs::path& dir,
                                                             const std::vector<platform::KeyringWaiting>& waiting) {
  if (waiting.empty()) return std::nullopt;
  std::vector<UnfinishedChange> left;
  for (const auto& w : waiting) {
    merge_change(left, {w.user, w.label, w.action == platform::KeyringAction::Save ? "save" : "delete", w.since_ms,
                        w.action == platform::KeyringAction::Save ? w.value_digest : std::string(), false});
  }
  auto err = update(dir, [&left](std::vector<UnfinishedChange>& changes) {
    for (const auto& c : left) {
      std::erase_if(changes, [&c](const UnfinishedChange& k) { return k.user == c.user; });
      changes.push_back(c);
    }
  });
  if (err) {
    lib::log::warn(kReportLog, "the list of keyring changes left unanswered could not be written: {}", *err);
    if (auto own = write_own_file(dir, left)) err = *err + "; " + *own;
    else err.reset();
  }
  for (const auto& w : waiting) {
    lib::log::warn(kReportLog, "the keyring has not answered the {} of {}; the next start reports it",
                   w.action == platform::KeyringAction::Save ? "save" : "delete", w.label);
  }
  if (err) lib::log::error(kReportLog, "the keyring changes left unanswered could not be recorded: {}", *err);
  return err;
}

namespace {

struct Report {
  std::mutex mutex;
  std::vector<UnfinishedChange> changes;
  std::optional<fs::path> dir;
  std::mutex checking;  // one look at the keyring at a time
  std::atomic<bool> soon{false};
};
Report& report() {
  static auto* r = new Report();
  return *r;
}

// Takes the changes `drop` says out of the report and the file.
void drop_changes(const std::function<bool(const UnfinishedChange&)>& drop) {
  auto& r = report();
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(r.mutex);
    std::erase_if(r.changes, drop);
    dir = r.dir;
  }
  if (!dir) return;
  if (auto err = update(*dir, [&drop](std::vector<UnfinishedChange>& changes) { std::erase_if(changes, drop); })) {
    lib::log::warn(kReportLog, "the list of keyring changes left unanswered could not be updated: {}", *err);
  }
}

}  // namespace

void adopt_unfinished_keyring_changes(const fs::path& dir) {
  std::vector<UnfinishedChange> read;
  auto err = update(
      dir, [&read](std::vector<UnfinishedChange>& changes) { read = changes; }, /*take_own=*/true);
  if (err) {
    // Read all the same (each file is only ever replaced whole); the files
    // are left as they are for a start that can have the lock.
    lib::log::warn(kReportLog, "the keyring changes an earlier run left unanswered could not be locked: {}", *err);
    bool damaged = false;
    read = read_changes(dir, damaged);
    for (const auto& name : own_files(dir)) {
      for (auto& c : read_changes(dir, damaged, name)) merge_change(read, std::move(c));
    }
  }
  {
    auto& r = report();
    std::lock_guard lock(r.mutex);
    r.dir = dir;
    // The file is the report: a start reports what it holds.
    r.changes.clear();
    for (auto& c : read) {
      lib::log::info(kReportLog, "an earlier run ended before the keyring answered the {} of {}", c.action, c.label);
      merge_change(r.changes, std::move(c));
    }
    if (r.changes.empty()) return;
  }
  check_unfinished_keyring_changes();
}

void check_unfinished_keyring_changes() {
  auto& r = report();
  std::lock_guard looking(r.checking);
  std::vector<UnfinishedChange> todo;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& c : r.changes)
      if (!c.checked) todo.push_back(c);
  }
  if (todo.empty()) return;
  // Never a prompt: a keyring that needs the user now is looked at later.
  if (!platform::keychain_usable(platform::keychain_check_status())) return;
  std::vector<UnfinishedChange> made;
  std::vector<UnfinishedChange> not_made;
  for (const auto& c : todo) {
    platform::KeychainCall quietly{platform::KeychainWait::Short, /*no_prompt=*/true, {}};
    auto got = platform::keychain_get(c.user, quietly);
    if (!got.ok()) continue;  // not known now: looked at again later
    const auto& held = *got.value;
    bool as_asked =
        c.action == "delete" ? !held.has_value() : held.has_value() && platform::keyring_value_matches(c.digest, *held);
    (as_asked ? made : not_made).push_back(c);
    lib::log::info(kReportLog, "the {} of {} that an earlier run left unanswered {}", c.action, c.label,
                   as_asked ? "was made" : "was not made");
  }
  auto same = [](const UnfinishedChange& a, const UnfinishedChange& b) {
    return a.user == b.user && a.at_ms == b.at_ms;
  };
  {
    std::lock_guard lock(r.mutex);
    for (auto& c : r.changes) {
      for (const auto& n : not_made)
        if (same(c, n)) c.checked = true;
    }
  }
  if (!made.empty()) {
    drop_changes([&made, &same](const UnfinishedChange& c) {
      return std::any_of(made.begin(), made.end(), [&](const UnfinishedChange& m) { return same(c, m); });
    });
  }
}

void check_unfinished_keyring_changes_soon() {
  auto& r = report();
  {
    std::lock_guard lock(r.mutex);
    if (std::none_of(r.changes.begin(), r.changes.end(), [](const UnfinishedChange& c) { return !c.checked; })) return;
  }
  if (!platform::keychain_usable(platform::keychain_status())) return;
  if (r.soon.exchange(true)) return;
  std::thread([] {
    try {
      check_unfinished_keyring_changes();
    } catch (const std::exception& e) {
      lib::log::warn(kReportLog, "looking at the keyring for an earlier run's changes failed: {}", e.what());
    }
    report().soon.store(false);
  }).detach();
}

std::vector<UnfinishedChange> unfinished_keyring_changes() {
  auto& r = report();
  std::lock_guard lock(r.mutex);
  return r.changes;
}

void forget_unfinished_keyring_change(const std::string& user) {
  {
    auto& r = report();
    std::lock_guard lock(r.mutex);
    if (std::none_of(r.changes.begin(), r.changes.end(), [&user](const UnfinishedChange& c) { return c.user == user; }))
      return;
  }
  drop_changes([&user](const UnfinishedChange& c) { return c.user == user; });
}

void dismiss_unfinished_keyring_changes(const std::vector<std::string>& users) {
  drop_changes([&users](const UnfinishedChange& c) {
    return users.empty() || std::find(users.begin(), users.end(), c.user) != users.end();
  });
}

void dismiss_unfinished_keyring_lines(const std::vector<UnfinishedLine>& lines) {
  if (lines.empty()) return;
  drop_changes([&lines](const UnfinishedChange& c) {
    return std::any_of(lines.begin(), lines.end(),
                       [&c](const UnfinishedLine& l) { return l.user == c.user && l.at_ms == c.at_ms; });
  });
}

json::array unfinished_keyring_json(const std::vector<UnfinishedChange>& changes) {
  json::array a;
  for (const auto& c : changes) {
    json::object o{
        {"entry", c.user}, {"label", c.label}, {"action", c.action}, {"at", c.at_ms}, {"checked", c.checked}};
    // An API key's change names its key, so the page can tell which line it is.
    if (c.user.starts_with(platform::kKeychainSecretPrefix))
      o["key"] = c.user.substr(platform::kKeychainSecretPrefix.size());
    a.emplace_back(std::move(o));
  }
  return a;
}

json::value unfinished_keyring_entry_json(std::string_view user) {
  for (const auto& c : unfinished_keyring_changes()) {
    if (c.user == user) return json::object{{"action", c.action}, {"at", c.at_ms}, {"checked", c.checked}};
  }
  return nullptr;
}

}  // namespace quorvelle::localdata
