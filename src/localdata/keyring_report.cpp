#include "localdata/keyring_report.hpp"

#include "lib/log.hpp"
#include "platform/file_lock.hpp"
#include "security/atomic_write.hpp"
#include "security/data_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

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
  return UnfinishedChange{std::move(*user), std::move(*label), std::move(*action), at->get_int64()};
}

// The file's changes; `damaged` when it is there but is no such list.
std::vector<UnfinishedChange> read_changes(const fs::path& dir, bool& damaged) {
  damaged = false;
  std::vector<UnfinishedChange> out;
  ReportFolder folder(dir);
  if (folder.fd < 0) return out;
  auto file = security::read_data_file_at(folder.fd, std::string(kKeyringUnfinishedFile), kReportMaxBytes);
  if (file.state == security::DataFile::State::Absent) return out;
  if (file.state != security::DataFile::State::Read) {
    damaged = file.state == security::DataFile::State::TooLarge;
    return out;
  }
  bool ok = false;
  json::value v = lib::parse_json(file.text, ok);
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

void keep_aside(const fs::path& dir) {
  auto stamp =
      fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fs::path aside = dir / (std::string(kKeyringUnfinishedFile) + ".corrupt-" + stamp);
  std::error_code ec;
  fs::rename(dir / kKeyringUnfinishedFile, aside, ec);
  if (!ec)
    lib::log::warn(kReportLog, "{} could not be read as a list of keyring changes; kept it as {}",
                   kKeyringUnfinishedFile, aside.string());
}

std::optional<std::string> write_changes(const fs::path& dir, const std::vector<UnfinishedChange>& changes) {
  json::array a;
  for (const auto& c : changes) {
    a.emplace_back(json::object{{"user", c.user}, {"label", c.label}, {"action", c.action}, {"at", c.at_ms}});
  }
  ReportFolder folder(dir);
  if (folder.fd < 0) return std::error_code(errno, std::generic_category()).message();
  if (changes.empty()) {
    ::unlinkat(folder.fd, std::string(kKeyringUnfinishedFile).c_str(), 0);
    return std::nullopt;
  }
  auto ec = security::atomic_write_at(folder.fd, std::string(kKeyringUnfinishedFile),
                                      lib::write_json(a, lib::JsonStyle::Indented));
  if (ec) return ec.message();
  return std::nullopt;
}

// Runs `change` on the file's changes under the file's lock and writes them.
std::optional<std::string> update(const fs::path& dir,
                                  const std::function<void(std::vector<UnfinishedChange>&)>& change) {
  auto taken = platform::take_shared_lock(dir, std::string(kKeyringUnfinishedLockFile), kReportLockWait);
  if (!taken.hold) return (dir / kKeyringUnfinishedLockFile).string() + " " + taken.why;
  bool damaged = false;
  auto changes = read_changes(dir, damaged);
  if (damaged) keep_aside(dir);
  auto before = changes.size();
  change(changes);
  if (!damaged && before == 0 && changes.empty()) return std::nullopt;
  return write_changes(dir, changes);
}

}  // namespace

std::optional<std::string> record_unfinished_keyring_changes(const fs::path& dir,
                                                             const std::vector<platform::KeyringWaiting>& waiting) {
  if (waiting.empty()) return std::nullopt;
  auto err = update(dir, [&waiting](std::vector<UnfinishedChange>& changes) {
    for (const auto& w : waiting) {
      std::erase_if(changes, [&w](const UnfinishedChange& c) { return c.user == w.user; });
      changes.push_back({w.user, w.label, w.action == platform::KeyringAction::Save ? "save" : "delete", w.since_ms});
    }
  });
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
};
Report& report() {
  static auto* r = new Report();
  return *r;
}

}  // namespace

void adopt_unfinished_keyring_changes(const fs::path& dir) {
  std::vector<UnfinishedChange> taken;
  auto err = update(dir, [&taken](std::vector<UnfinishedChange>& changes) {
    taken = std::move(changes);
    changes.clear();
  });
  if (err) lib::log::warn(kReportLog, "the keyring changes an earlier run left unanswered could not be read: {}", *err);
  if (taken.empty()) return;
  auto& r = report();
  std::lock_guard lock(r.mutex);
  for (auto& c : taken) {
    lib::log::warn(kReportLog, "an earlier run ended before the keyring answered the {} of {}", c.action, c.label);
    std::erase_if(r.changes, [&c](const UnfinishedChange& k) { return k.user == c.user; });
    r.changes.push_back(std::move(c));
  }
}

std::vector<UnfinishedChange> unfinished_keyring_changes() {
  auto& r = report();
  std::lock_guard lock(r.mutex);
  return r.changes;
}

void forget_unfinished_keyring_change(const std::string& user) {
  auto& r = report();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.changes, [&user](const UnfinishedChange& c) { return c.user == user; });
}

json::array unfinished_keyring_json(const std::vector<UnfinishedChange>& changes) {
  json::array a;
  for (const auto& c : changes) {
    json::object o{{"label", c.label}, {"action", c.action}, {"at", c.at_ms}};
    // An API key's change names its key, so the page can tell which line it is.
    if (c.user.starts_with(platform::kKeychainSecretPrefix))
      o["key"] = c.user.substr(platform::kKeychainSecretPrefix.size());
    a.emplace_back(std::move(o));
  }
  return a;
}

}  // namespace quorvelle::localdata
