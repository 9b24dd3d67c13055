#include "localdata/keyring_report.hpp"

#include "lib/log.hpp"
#include "localdata/secrets.hpp"
#include "platform/file_lock.hpp"
#include "platform/keychain.hpp"
#include "platform/random.hpp"
#include "security/atomic_write.hpp"
#include "security/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;
constexpr std::string_view kReportLog = "quorvelle_lib::localdata::keyring_report";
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

// A file's content: the changes it lists, and how many more were left
// unanswered than it could hold.
struct Record {
  std::vector<UnfinishedChange> changes;
  std::int64_t more = 0;
  // Read from a file larger than its bound: to be written again within it.
  bool over_bound = false;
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
  const auto* list = o->if_contains("list");
  // Files of earlier versions hold no digest: such a save cannot be checked.
  return UnfinishedChange{std::move(*user),
                          std::move(*label),
                          std::move(*action),
                          at->get_int64(),
                          text("digest").value_or(""),
                          false,
                          list != nullptr && list->is_bool() && list->get_bool()};
}

// The number of changes not listed that a line or the file says (0 when it
// says none); nothing when it says a count no run writes: a number past
// kKeyringUnfinishedMaxMore, a negative one, or no whole number.
std::optional<std::int64_t> more_of(const json::object& o) {
  const auto* m = o.if_contains("more");
  if (m == nullptr) return 0;
  if (m->is_int64() && m->get_int64() >= 0 && m->get_int64() <= kKeyringUnfinishedMaxMore) return m->get_int64();
  lib::log::warn(kReportLog, "a line says {} more keyring changes were left unanswered: no count a run writes",
                 json::serialize(*m));
  return std::nullopt;
}

// Adds `n` (0 to kKeyringUnfinishedMaxMore) to the count `into`, stopping at
// kKeyringUnfinishedMaxMore: both are that at most, so the sum cannot overflow.
void add_more(std::int64_t& into, std::int64_t n) {
  const bool below = into < kKeyringUnfinishedMaxMore;
  into += n;
  if (into > kKeyringUnfinishedMaxMore) {
    if (below)
      lib::log::warn(kReportLog, "more than {} keyring changes were left unanswered; the count says {}",
                     kKeyringUnfinishedMaxMore, kKeyringUnfinishedMaxMore);
    into = kKeyringUnfinishedMaxMore;
  }
}

// Puts `c` in `changes` unless a later change of its entry is there already.
void merge_change(std::vector<UnfinishedChange>& changes, UnfinishedChange c) {
  auto it = std::find_if(changes.begin(), changes.end(), [&c](const UnfinishedChange& k) { return k.user == c.user; });
  if (it == changes.end()) changes.push_back(std::move(c));
  else if (it->at_ms <= c.at_ms) *it = std::move(c);
}

// Records taken into one, as merge_change does, each entry looked up by its
// name: a start takes in many files.
class MergedRecord {
 public:
  explicit MergedRecord(Record first) : record_(std::move(first)) {
    for (std::size_t i = 0; i < record_.changes.size(); ++i) index_.try_emplace(record_.changes[i].user, i);
  }

  void add(Record from) {
    for (auto& c : from.changes) {
      auto [it, fresh] = index_.try_emplace(c.user, record_.changes.size());
      if (fresh) record_.changes.push_back(std::move(c));
      else if (record_.changes[it->second].at_ms <= c.at_ms) record_.changes[it->second] = std::move(c);
    }
    add_more(record_.more, from.more);
    record_.over_bound = record_.over_bound || from.over_bound;
  }

  Record take() { return std::move(record_); }

 private:
  Record record_;
  std::unordered_map<std::string, std::size_t> index_;
};

Record parse_record(const std::string& text, bool& damaged) {
  Record out;
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  const json::array* lines = nullptr;
  if (ok && v.is_array()) {
    lines = &v.get_array();
  } else if (ok && v.is_object()) {
    // No line left to carry the number of changes not listed.
    const auto* changes = v.get_object().if_contains("changes");
    auto more = more_of(v.get_object());
    if (changes != nullptr && changes->is_array() && more) lines = &changes->get_array();
    out.more = more.value_or(0);
  }
  if (lines == nullptr) {
    damaged = true;
    return {};
  }
  for (const auto& e : *lines) {
    auto c = change_of(e);
    auto more = c ? more_of(e.get_object()) : std::nullopt;
    if (!more) {
      damaged = true;
      return {};
    }
    add_more(out.more, *more);
    out.changes.push_back(std::move(*c));
  }
  return out;
}

std::string record_text(const std::vector<UnfinishedChange>& changes, std::int64_t more) {
  json::array a;
  for (const auto& c : changes) {
    json::object o{{"user", c.user}, {"label", c.label}, {"action", c.action}, {"at", c.at_ms}};
    if (!c.digest.empty()) o["digest"] = c.digest;
    if (c.list) o["list"] = true;
    a.emplace_back(std::move(o));
  }
  if (more > 0) {
    if (a.empty())
      return lib::write_json(json::object{{"changes", json::array{}}, {"more", more}}, lib::JsonStyle::Indented);
    a.back().as_object()["more"] = more;
  }
  return lib::write_json(a, lib::JsonStyle::Indented);
}

std::string record_text(const Record& r) { return record_text(r.changes, r.more); }

// Fits the record in kKeyringUnfinishedMaxBytes: it keeps the most changes
// that fit, the other entries' before API keys' and the key list's, the latest
// first, in their order, and counts the others in `more`.
void fit_record(Record& r) {
  if (record_text(r).size() <= kKeyringUnfinishedMaxBytes) return;
  std::vector<std::size_t> order(r.changes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto api_key = [&r](std::size_t i) { return r.changes[i].user.starts_with(platform::kKeychainSecretPrefix); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (api_key(a) != api_key(b)) return !api_key(a);
    return r.changes[a].at_ms > r.changes[b].at_ms;
  });
  auto kept = [&](std::size_t n) {
    std::vector<bool> keep(r.changes.size(), false);
    for (std::size_t i = 0; i < n; ++i) keep[order[i]] = true;
    std::vector<UnfinishedChange> out;
    for (std::size_t i = 0; i < r.changes.size(); ++i)
      if (keep[i]) out.push_back(r.changes[i]);
    return out;
  };
  const auto total = static_cast<std::int64_t>(r.changes.size());
  auto more_with = [&r, total](std::size_t n) {
    auto more = r.more;
    add_more(more, total - static_cast<std::int64_t>(n));
    return more;
  };
  std::size_t lo = 0;
  // The most that fit lies in [lo, hi). Their lines alone take no more room
  // than the text: the search looks only as far as those that fit so.
  std::size_t hi = 0;
  for (std::size_t lines = 0; hi < order.size() && lines <= kKeyringUnfinishedMaxBytes; ++hi) {
    const auto& c = r.changes[order[hi]];
    lines += lib::write_json(json::object{{"user", c.user}, {"label", c.label}, {"action", c.action}, {"at", c.at_ms}})
                 .size() +
             c.digest.size();
  }
  while (hi - lo > 1) {
    std::size_t mid = lo + (hi - lo) / 2;
    auto text = record_text(kept(mid), more_with(mid));
    if (text.size() <= kKeyringUnfinishedMaxBytes) lo = mid;
    else hi = mid;
  }
  auto left_out = total - static_cast<std::int64_t>(lo);
  lib::log::warn(kReportLog,
                 "the list of keyring changes left unanswered holds at most {} bytes: {} of its changes are not "
                 "listed, only counted",
                 kKeyringUnfinishedMaxBytes, left_out);
  r.changes = kept(lo);
  r.more = more_with(lo);
}

bool own_file_name(const std::string& name) {
  return name.starts_with(kKeyringUnfinishedOwnPrefix) && name.ends_with(".json") &&
         name.size() > kKeyringUnfinishedOwnPrefix.size() + 5;
}

// The names of the files of instances that could not have the lock, in
// their order, as many as a start reads; `past`: how many more there are.
std::vector<std::string> own_files(const fs::path& dir, std::size_t& past) {
  std::vector<std::string> out;
  std::size_t all = 0;
  auto first_ones = [&out] {
    std::sort(out.begin(), out.end());
    if (out.size() > kKeyringUnfinishedStartFiles) out.resize(kKeyringUnfinishedStartFiles);
  };
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!own_file_name(name) || it->symlink_status(ec).type() != fs::file_type::regular) continue;
    ++all;
    out.push_back(std::move(name));
    if (out.size() >= 2 * kKeyringUnfinishedStartFiles) first_ones();
  }
  first_ones();
  past = all - out.size();
  return out;
}

// What a start reads of the record and the instances' own files, all of them
// together, and the files it met: one file under several names is read once.
struct StartReading {
  std::size_t bytes_left = kKeyringUnfinishedStartBytes;
  std::size_t files_left = kKeyringUnfinishedStartFiles;
  std::set<std::pair<dev_t, ino_t>> met;
};

// How read_record found a file at a start.
enum class Met {
  Read,   // read (or absent, or no plain file: nothing to read)
  Again,  // another name of a file read already: not read again
  Later,  // past the start's bounds: not read, left for a later start
};

// A file larger than its bound (an earlier version wrote it with none), read
// piece by piece: a list of changes, each line read on its own. The lines
// that fit in the bound are kept (the newest), in their order, and the older
// ones counted in `more` (with the "more" any line says); `damaged` once the text is no
// such list.
class LongRecord {
 public:
  Record record;
  bool damaged = false;

  bool feed(std::string_view text) {
    for (char ch : text) {
      if (line_.empty()) between(ch);
      else in_line(ch);
      if (damaged) return false;
    }
    return true;
  }

  // The text seen was all there is: it must have ended as a list does.
  void ended() {
    if (at_ != At::End || !line_.empty()) damaged = true;
  }

  // The changes kept, oldest first, with the count of those left out.
  Record take() {
    for (auto& [size, change] : kept_) record.changes.push_back(std::move(change));
    kept_.clear();
    return std::move(record);
  }

 private:
  enum class At { Start, First, Next, AfterLine, End };

  void between(char ch) {
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') return;
    switch (at_) {
      case At::Start:
        if (ch == '[') at_ = At::First;
        else damaged = true;
        return;
      case At::First:
        if (ch == ']') {
          at_ = At::End;
          return;
        }
        [[fallthrough]];
      case At::Next:
        if (ch == '{') {
          line_.push_back(ch);
          depth_ = 1;
        } else {
          damaged = true;
        }
        return;
      case At::AfterLine:
        if (ch == ',') at_ = At::Next;
        else if (ch == ']') at_ = At::End;
        else damaged = true;
        return;
      case At::End:
        damaged = true;
        return;
    }
  }

  void in_line(char ch) {
    line_.push_back(ch);
    if (line_.size() > kKeyringUnfinishedMaxBytes) {
      damaged = true;
    } else if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (ch == '\\') escaped_ = true;
      else if (ch == '"') in_string_ = false;
    } else if (ch == '"') {
      in_string_ = true;
    } else if (ch == '{' || ch == '[') {
      ++depth_;
    } else if ((ch == '}' || ch == ']') && --depth_ == 0) {
      end_line();
    }
  }

  void end_line() {
    bool ok = false;
    json::value v = lib::parse_json(line_, ok);
    auto c = ok ? change_of(v) : std::nullopt;
    auto more = c ? more_of(v.get_object()) : std::nullopt;
    if (!more) {
      damaged = true;
      return;
    }
    add_more(record.more, *more);
    // The newest changes are kept, as a record written within the bound keeps
    // them: the oldest leave the window as newer ones come, and are counted.
    const std::size_t size = line_.size() + 4;  // with the ",\n  " before the next
    kept_.emplace_back(size, std::move(*c));
    bytes_ += size;
    while (bytes_ > kKeyringUnfinishedMaxBytes && !kept_.empty()) {
      bytes_ -= kept_.front().first;
      kept_.pop_front();
      add_more(record.more, 1);
    }
    line_.clear();
    at_ = At::AfterLine;
  }

  At at_ = At::Start;
  std::string line_;  // the line being read
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::deque<std::pair<std::size_t, UnfinishedChange>> kept_;  // the newest lines that fit, with their sizes
  std::size_t bytes_ = 1;                                      // of the lines kept, with the "["
};

Record read_long_record(int dir_fd, std::string_view name, bool& damaged, std::size_t max_scan,
                        std::size_t& bytes_read) {
  LongRecord scan;
  auto file = security::scan_data_file_at(dir_fd, std::string(name), max_scan, [&](std::string_view text) {
    bytes_read += text.size();
    return scan.feed(text);
  });
  if (file.state == security::DataFile::State::Absent) return {};
  if (file.state != security::DataFile::State::Read && file.state != security::DataFile::State::TooLarge) return {};
  if (file.state == security::DataFile::State::Read && !scan.damaged) scan.ended();
  if (scan.damaged) {
    damaged = true;
    return {};
  }
  Record record = scan.take();
  auto listed = record.changes.size();
  if (file.state == security::DataFile::State::TooLarge) {
    lib::log::warn(kReportLog,
                   "{} is larger than {} bytes and was looked through only that far: {} of its changes are listed "
                   "and {} counted; more may have been left unanswered than that",
                   name, max_scan, listed, record.more);
  } else {
    lib::log::warn(kReportLog,
                   "{} is larger than {} bytes (written by an earlier version): {} of its changes are listed and {} "
                   "counted, and it is written again within that",
                   name, kKeyringUnfinishedMaxBytes, listed, record.more);
  }
  record.over_bound = true;
  return record;
}

// The file's changes; `damaged` when it is there but is no such list. At a
// start (`start`), within what is left of its bounds, and a file met before
// under another name is not read again (`met` says which).
Record read_record(const fs::path& dir, bool& damaged, std::string_view name = kKeyringUnfinishedFile,
                   StartReading* start = nullptr, Met* met = nullptr) {
  damaged = false;
  if (met != nullptr) *met = Met::Read;
  ReportFolder folder(dir);
  if (folder.fd < 0) return {};
  std::size_t max_scan = kKeyringUnfinishedMaxScanBytes;
  struct stat st {};
  // Only a plain file is read (read_data_file_at refuses anything else).
  const bool counted = start != nullptr &&
                       ::fstatat(folder.fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(st.st_mode);
  if (counted) {
    const auto id = std::make_pair(st.st_dev, st.st_ino);
    const auto size = std::min(static_cast<std::size_t>(st.st_size), kKeyringUnfinishedMaxScanBytes);
    if (start->met.contains(id)) {
      if (met != nullptr) *met = Met::Again;
      return {};
    }
    if (start->files_left == 0 || size > start->bytes_left) {
      if (met != nullptr) *met = Met::Later;
      return {};
    }
    --start->files_left;
    start->met.insert(id);
    max_scan = std::min(max_scan, start->bytes_left);
  }
  std::size_t bytes_read = 0;
  auto read = [&]() -> Record {
    auto file = security::read_data_file_at(folder.fd, std::string(name), kKeyringUnfinishedMaxBytes);
    if (file.state == security::DataFile::State::Absent) return {};
    if (file.state == security::DataFile::State::TooLarge)
      return read_long_record(folder.fd, name, damaged, max_scan, bytes_read);
    if (file.state != security::DataFile::State::Read) return {};
    bytes_read = file.text.size();
    return parse_record(file.text, damaged);
  };
  auto record = read();
  if (counted) start->bytes_left -= std::min(bytes_read, start->bytes_left);
  return record;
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

// Writes the record (fitted to its bound first), or removes the file when
// nothing is left in it.
std::optional<std::string> write_record(const fs::path& dir, Record& r,
                                        std::string_view name = kKeyringUnfinishedFile) {
  ReportFolder folder(dir);
  if (folder.fd < 0) return std::error_code(errno, std::generic_category()).message();
  if (r.changes.empty() && r.more == 0) {
    ::unlinkat(folder.fd, std::string(name).c_str(), 0);
    return std::nullopt;
  }
  fit_record(r);
  // It may hold digests of values: the user's own, whatever an earlier file's mode was.
  if (auto ec = security::atomic_write_private_at(folder.fd, std::string(name), record_text(r))) return ec.message();
  return std::nullopt;
}

// Takes the files of other instances into `record`, as far as a start reads
// (`start`); `taken`: their names read, or met again under another name.
// Those that are no such list are set aside when `set_aside`.
void take_own_files(const fs::path& dir, Record& record, StartReading& start, std::vector<std::string>& taken,
                    bool set_aside) {
  std::size_t later = 0;
  auto names = own_files(dir, later);
  MergedRecord merged(std::move(record));
  for (const auto& name : names) {
    bool bad = false;
    Met met = Met::Read;
    auto theirs = read_record(dir, bad, name, &start, &met);
    if (met == Met::Later) {
      ++later;
      continue;
    }
    if (bad) {
      if (set_aside) keep_aside(dir, name);
      continue;
    }
    merged.add(std::move(theirs));
    taken.push_back(name);
  }
  record = merged.take();
  if (later > 0) {
    lib::log::warn(kReportLog,
                   "{} more files of keyring changes left unanswered are past what a start reads ({} files, {} "
                   "bytes in all); they are left for a later start",
                   later, kKeyringUnfinishedStartFiles, kKeyringUnfinishedStartBytes);
  }
}

// Runs `change` on the file's record under the file's lock and writes it when
// it changed. `take_own`: the files of other instances are taken into it (and
// removed once it is written), as far as a start reads.
std::optional<std::string> update(const fs::path& dir, const std::function<void(Record&)>& change,
                                  bool take_own = false) {
  auto taken = platform::take_shared_lock(dir, std::string(kKeyringUnfinishedLockFile), kReportLockWait);
  if (!taken.hold) return (dir / kKeyringUnfinishedLockFile).string() + " " + taken.why;
  bool damaged = false;
  StartReading start;
  auto record = read_record(dir, damaged, kKeyringUnfinishedFile, take_own ? &start : nullptr);
  if (damaged) keep_aside(dir);
  const std::string before = record_text(record);
  std::vector<std::string> taken_files;
  if (take_own) take_own_files(dir, record, start, taken_files, /*set_aside=*/true);
  change(record);
  if (!damaged && !record.over_bound && record_text(record) == before && taken_files.empty()) return std::nullopt;
  if (auto err = write_record(dir, record)) return err;
  // What was written is what the file holds: `change` sees it as written.
  for (const auto& name : taken_files) {
    std::error_code ec;
    fs::remove(dir / name, ec);
  }
  return std::nullopt;
}

// This instance's own file, for when the list's lock cannot be had (or not
// waited for: `why`): a new name no other instance writes, so no lock is
// needed.
std::optional<std::string> write_own_file(const fs::path& dir, Record r, std::string_view why) {
  std::string name = std::string(kKeyringUnfinishedOwnPrefix) + platform::random_uuid_v4() + ".json";
  if (auto err = write_record(dir, r, name)) return err;
  lib::log::warn(kReportLog, "the list of keyring changes left unanswered was not written ({}); recorded them in {}",
                 why, (dir / name).string());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> record_unfinished_keyring_changes(const fs::path& dir,
                                                             const std::vector<platform::KeyringWaiting>& waiting,
                                                             const std::vector<platform::KeyringWaiting>& lists,
                                                             bool own_file) {
  if (waiting.empty() && lists.empty()) return std::nullopt;
  auto action_of = [](const platform::KeyringWaiting& w) {
    return w.action == platform::KeyringAction::Save ? "save" : "delete";
  };
  Record left;
  // A change of an entry still waiting is newer than its list change.
  for (const auto& w : lists) merge_change(left.changes, {w.user, w.label, action_of(w), w.since_ms, "", false, true});
  for (const auto& w : waiting) {
    merge_change(left.changes, {w.user, w.label, action_of(w), w.since_ms,
                                w.action == platform::KeyringAction::Save ? w.value_digest : std::string(), false});
  }
  std::optional<std::string> err;
  if (own_file) {
    err = write_own_file(dir, left, "the program ends now");
  } else {
    err = update(dir, [&left](Record& r) {
      for (const auto& c : left.changes) {
        std::erase_if(r.changes, [&c](const UnfinishedChange& k) { return k.user == c.user; });
        r.changes.push_back(c);
      }
    });
    if (err) {
      lib::log::warn(kReportLog, "the list of keyring changes left unanswered could not be written: {}", *err);
      if (auto own = write_own_file(dir, left, "it could not be locked")) err = *err + "; " + *own;
      else err.reset();
    }
  }
  for (const auto& w : waiting) {
    lib::log::warn(kReportLog, "the keyring has not answered the {} of {}; the next start reports it", action_of(w),
                   w.label);
  }
  for (const auto& w : lists) {
    lib::log::warn(kReportLog,
                   "the list of secret names does not follow the keyring for {} yet; the next start "
                   "makes it follow",
                   w.label);
  }
  if (err) lib::log::error(kReportLog, "the keyring changes left unanswered could not be recorded: {}", *err);
  return err;
}

namespace {

struct Report {
  std::mutex mutex;
  std::vector<UnfinishedChange> changes;
  std::int64_t more = 0;
  std::optional<fs::path> dir;
  std::mutex checking;  // one look at the keyring at a time
  std::atomic<bool> soon{false};   // a look of check_unfinished_keyring_changes_soon runs (set false under `mutex`)
  std::condition_variable looked;  // that look ended
};
Report& report() {
  static auto* r = new Report();
  return *r;
}

// Takes the changes `drop` says out of the report and the file (and the
// number of those not listed, with `clear_more`).
void drop_changes(const std::function<bool(const UnfinishedChange&)>& drop, bool clear_more = false) {
  auto& r = report();
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(r.mutex);
    std::erase_if(r.changes, drop);
    if (clear_more) r.more = 0;
    dir = r.dir;
  }
  if (!dir) return;
  auto err = update(*dir, [&drop, clear_more](Record& record) {
    std::erase_if(record.changes, drop);
    if (clear_more) record.more = 0;
  });
  if (err) lib::log::warn(kReportLog, "the list of keyring changes left unanswered could not be updated: {}", *err);
}

// The key list's line of the API key `c` changed follows the keyring (other
// entries have none).
void list_follows_keyring(const fs::path& dir, const UnfinishedChange& c) {
  if (!c.user.starts_with(platform::kKeychainSecretPrefix)) return;
  secrets_list_follow_keyring(dir, c.user.substr(platform::kKeychainSecretPrefix.size()),
                              c.action == "save" ? platform::KeyringAction::Save : platform::KeyringAction::Delete,
                              c.label, c.at_ms);
}

}  // namespace

void adopt_unfinished_keyring_changes(const fs::path& dir) {
  Record read;
  auto err = update(
      dir,
      [&read](Record& record) {
        fit_record(record);  // the report is what the file keeps
        read = record;
      },
      /*take_own=*/true);
  if (err) {
    // Read all the same (each file is only ever replaced whole); the files
    // are left as they are for a start that can have the lock.
    lib::log::warn(kReportLog, "the keyring changes an earlier run left unanswered could not be locked: {}", *err);
    bool damaged = false;
    StartReading start;
    read = read_record(dir, damaged, kKeyringUnfinishedFile, &start);
    if (damaged) read = {};
    std::vector<std::string> names;
    take_own_files(dir, read, start, names, /*set_aside=*/false);
  }
  std::vector<UnfinishedChange> lists;
  {
    auto& r = report();
    std::lock_guard lock(r.mutex);
    r.dir = dir;
    // The file is the report: a start reports what it holds.
    r.changes.clear();
    r.more = read.more;
    if (read.more > 0) {
      lib::log::warn(kReportLog, "an earlier run ended before the keyring answered {} more changes than it could list",
                     read.more);
    }
    for (auto& c : read.changes) {
      if (c.list) {
        lists.push_back(c);
      } else {
        lib::log::info(kReportLog, "an earlier run ended before the keyring answered the {} of {}", c.action, c.label);
      }
      merge_change(r.changes, std::move(c));
    }
  }
  // The key list follows the keyring for the keys an earlier run left it to.
  for (const auto& c : lists) list_follows_keyring(dir, c);
  check_unfinished_keyring_changes();
}

void check_unfinished_keyring_changes() {
  auto& r = report();
  std::lock_guard looking(r.checking);
  std::vector<UnfinishedChange> todo;
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& c : r.changes)
      if (!c.checked && !c.list) todo.push_back(c);
    dir = r.dir;
  }
  if (todo.empty()) return;
  // Never a prompt: a keyring that needs the user now is looked at later.
  if (!platform::keychain_usable(platform::keychain_check_status())) return;
  auto same = [](const UnfinishedChange& a, const UnfinishedChange& b) {
    return a.user == b.user && a.at_ms == b.at_ms && a.list == b.list;
  };
  std::vector<UnfinishedChange> made;
  for (const auto& c : todo) {
    platform::KeychainCall quietly{platform::KeychainWait::Short, /*no_prompt=*/true, {}};
    auto got = platform::keychain_get(c.user, quietly);
    if (!got.ok()) {
      // A keyring that stopped answering is looked at again later, for this
      // line and the rest: each would wait for it in vain.
      if (got.pending) break;
      continue;  // not known now: looked at again later
    }
    const auto& held = *got.value;
    bool as_asked =
        c.action == "delete" ? !held.has_value() : held.has_value() && platform::keyring_value_matches(c.digest, *held);
    lib::log::info(kReportLog, "the {} of {} that an earlier run left unanswered {}", c.action, c.label,
                   as_asked ? "was made" : "was not made");
    // The report says it from now on, while the rest are looked at.
    {
      std::lock_guard lock(r.mutex);
      if (as_asked) {
        std::erase_if(r.changes, [&](const UnfinishedChange& k) { return same(k, c); });
      } else {
        for (auto& k : r.changes)
          if (same(k, c)) k.checked = true;
      }
    }
    if (as_asked) made.push_back(c);
  }
  if (!made.empty()) {
    // The run that asked for them ended before the key list could follow:
    // it follows the keyring now.
    if (dir) {
      for (const auto& c : made) list_follows_keyring(*dir, c);
    }
    drop_changes([&made, &same](const UnfinishedChange& c) {
      return std::any_of(made.begin(), made.end(), [&](const UnfinishedChange& m) { return same(c, m); });
    });
  }
}

void check_unfinished_keyring_changes_soon() {
  auto& r = report();
  {
    std::lock_guard lock(r.mutex);
    if (std::none_of(r.changes.begin(), r.changes.end(),
                     [](const UnfinishedChange& c) { return !c.checked && !c.list; }))
      return;
  }
  if (!platform::keychain_usable(platform::keychain_status())) return;
  if (r.soon.exchange(true)) return;
  std::thread([] {
    try {
      check_unfinished_keyring_changes();
    } catch (const std::exception& e) {
      lib::log::warn(kReportLog, "looking at the keyring for an earlier run's changes failed: {}", e.what());
    }
    auto& done = report();
    {
      std::lock_guard lock(done.mutex);
      done.soon.store(false);
    }
    done.looked.notify_all();
  }).detach();
}

void wait_for_unfinished_check(std::chrono::milliseconds limit) {
  auto& r = report();
  std::unique_lock lock(r.mutex);
  r.looked.wait_for(lock, limit, [&r] { return !r.soon.load(); });
}

std::vector<UnfinishedChange> unfinished_keyring_changes() {
  auto& r = report();
  std::lock_guard lock(r.mutex);
  std::vector<UnfinishedChange> out;
  for (const auto& c : r.changes)
    if (!c.list) out.push_back(c);
  return out;
}

std::int64_t unfinished_keyring_more() {
  auto& r = report();
  std::lock_guard lock(r.mutex);
  return r.more;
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

void forget_unfinished_list_change(const fs::path& dir, const std::string& user) {
  auto line = [&user](const UnfinishedChange& c) { return c.list && c.user == user; };
  {
    auto& r = report();
    std::lock_guard lock(r.mutex);
    if (r.dir != dir || std::none_of(r.changes.begin(), r.changes.end(), line)) return;
  }
  drop_changes(line);
}

void dismiss_unfinished_keyring_changes(const std::vector<std::string>& users, bool more) {
  drop_changes(
      [&users](const UnfinishedChange& c) {
        return !c.list && (users.empty() || std::find(users.begin(), users.end(), c.user) != users.end());
      },
      more || users.empty());
}

void dismiss_unfinished_keyring_lines(const std::vector<UnfinishedLine>& lines, bool more) {
  if (lines.empty() && !more) return;
  drop_changes(
      [&lines](const UnfinishedChange& c) {
        return std::any_of(lines.begin(), lines.end(),
                           [&c](const UnfinishedLine& l) { return !c.list && l.user == c.user && l.at_ms == c.at_ms; });
      },
      more);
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
