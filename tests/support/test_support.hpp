// Helpers shared by the tests: temporary folders, scoped environment
// variables, and an application context that runs commands without a window.
#pragma once

#include "lib/app.hpp"
#include "lib/json.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::testing {

// Set by the test executables' start (support/test_main.cpp) for the whole
// run: the home every test shares unless it sets one of its own (a fresh
// folder that must stay empty), and the file where the agent CLIs' stand-ins
// on the inherited PATH write down each start.
inline constexpr const char* kSharedHomeVariable = "QV_TEST_SHARED_HOME";
inline constexpr const char* kStartedStandInsVariable = "QV_TEST_STARTED_STAND_INS";

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For its scope, this process asks the user's shell for its PATH within
// `limit` (pty::set_shell_path_limit), then within the program's own limit
// again: a shell that answers is given the time it needs on a loaded machine.
class ShellPathLimit {
 public:
  explicit ShellPathLimit(std::chrono::milliseconds limit);
  ~ShellPathLimit();
  ShellPathLimit(const ShellPathLimit&) = delete;
  ShellPathLimit& operator=(const ShellPathLimit&) = delete;
};

// For its scope, HOME is a fresh folder of the test's own, and so is every
// per-user folder under it (the program's data folder, the keyring entries'
// locks, a shell's history): the run starts with the XDG_*_HOME variables
// unset. For tests that use the program's parts without a TestApp.
class OwnHome {
 public:
  OwnHome() : home_("HOME", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

struct Reply {
  bool ok = false;         // resolved (true) or rejected (false)
  lib::json::value value;  // the resolved value
  std::string text;        // the rejection text
};

struct Event {
  std::string window;
  std::string name;
  lib::json::value payload;
};

class RecordingEvents : public lib::EventSink {
 public:
  void emit(std::string_view window, std::string_view event, lib::json::value payload) override;
  std::vector<Event> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A page that has fallen behind until told otherwise: the "main" window's
// queue reads as full while `backlogged` holds. `data()` joins the "data" of
// every recorded `event`.
class BackloggedSink : public RecordingEvents {
 public:
  explicit BackloggedSink(std::string event) : event_(std::move(event)) {}
  std::atomic<bool> backlogged{true};
  std::size_t queued_bytes(std::string_view window) const override {
    return backlogged && window == "main" ? 64u << 20 : 0;
  }
  std::string data() const {
    std::string out;
    for (const auto& e : events()) {
      if (e.name == event_) out += e.payload.at("data").as_string();
    }
    return out;
  }

 private:
  std::string event_;
};

// A page that holds some output streams (`plugin:event|hold` with a stream):
// the streams named in `held` read as held for the "main" window. `data(id)`
// joins the "data" of every recorded `event` whose "id" (or "agentId") is `id`.
class HeldStreamsSink : public RecordingEvents {
 public:
  explicit HeldStreamsSink(std::string event) : event_(std::move(event)) {}
  void hold(const std::string& stream, bool held) {
    std::lock_guard lock(held_mutex_);
    if (held) held_.insert(stream);
    else held_.erase(stream);
  }
  bool stream_held(std::string_view window, std::string_view stream) const override {
    std::lock_guard lock(held_mutex_);
    return window == "main" && held_.find(std::string(stream)) != held_.end();
  }
  std::string data(std::string_view id) const {
    std::string out;
    for (const auto& e : events()) {
      if (e.name != event_) continue;
      const auto& o = e.payload.as_object();
      const auto* key = o.if_contains("id") ? o.if_contains("id") : o.if_contains("agentId");
      if (key != nullptr && key->as_string() == id) out += o.at("data").as_string();
    }
    return out;
  }

 private:
  std::string event_;
  mutable std::mutex held_mutex_;
  std::set<std::string> held_;
};

// A whole application context (shared state and command table) with HOME and
// XDG_* pointed into a temporary folder.
class TestApp {
 public:
  TestApp();
  // An app on `home`, which outlives it: a restart finds what an earlier app
  // there left (settings, data files).
  explicit TestApp(std::filesystem::path home);
  ~TestApp();

  lib::AppContext& app() { return *app_; }
  std::shared_ptr<lib::AppContext> app_ptr() { return app_; }
  const std::filesystem::path& home() const { return home_path_; }
  std::filesystem::path data_dir() const { return *app_->app_data_dir(); }
  RecordingEvents& events() { return *events_; }

  // Runs one command and waits for its answer.
  Reply invoke(const std::string& name, lib::json::object args = {}, const std::string& window = "main");
  // Dispatches one command without waiting for its answer, as a page sends
  // keys; answered() counts the answers so far.
  void send(const std::string& name, lib::json::object args, const std::string& window = "main");
  int answered() const { return *answered_; }

 private:
  TempDir home_;
  std::filesystem::path home_path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<lib::AppContext> app_;
  std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
};

// Polls `pred` until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The names of the agent CLIs the product looks up and starts: every
// program of the agent CLI table and of the chat providers.
std::vector<std::string> agent_cli_programs();

// A PATH holding this machine's programs without any agent CLI: one folder
// (made once per test program, removed at its end) of links to every program
// in `/usr/bin` and `/bin` but those named by agent_cli_programs(). Tests put
// it where they would write "/usr/bin:/bin", so that a CLI installed on the
// machine (npm -g puts it in /usr/bin or /usr/local/bin) is neither found nor
// started by them: each test decides which CLIs exist.
const std::string& tools_path();

// For its scope, the user's shell is bash reading `home`'s ~/.bashrc, which
// unsets PATH: with PATH unset, bash would fall back to its built-in default
// (/usr/local/bin:/usr/bin:/bin...), where the machine's CLIs are, and the
// lookup would find them. `home` must be the HOME of the test.
class ShellWithoutPath {
 public:
  explicit ShellWithoutPath(const std::filesystem::path& home);

 private:
  ScopedEnv shell_;
};
// Whether process `pid` runs: any of its threads has not ended. A process
// whose main thread ended while another works on reads "Z" in
// /proc/<pid>/stat, yet runs.
bool process_runs(pid_t pid);

// A helper process's id and start time as it wrote them to `file`
// (tests/tools/qv-process-shapes), or pid 0 while there are none.
struct WrittenProcess {
  pid_t pid = 0;
  std::string start;
};
WrittenProcess written_process(const std::filesystem::path& file);

// Whether the process written in `file` runs: its id names a process that
// started at the written time (not one the id passed to since), and that
// process runs.
bool written_process_runs(const std::filesystem::path& file);

// Whether the process written in `file` has ended, within a bound (30 s):
// killing takes a moment.
bool written_process_ends(const std::filesystem::path& file);

// Whether the chain that writes each member to `file` (a chain that keeps
// forking, each parent ending) has ended, within a bound (30 s).
bool chain_ends(const std::filesystem::path& file);

// Kills, at a test's end, what a failing test left running: the process or
// chain written in `file`, and its process group.
void kill_left_over(const std::filesystem::path& file);

// The whole text of a /proc file, or nothing when it cannot be opened or read
// (its process ended between the open and the read).
std::optional<std::string> read_proc_file(const std::filesystem::path& path);

// Live processes whose arguments are exactly `argv` (zombies aside).
std::vector<int> processes_running(const std::vector<std::string>& argv);

// Whether no process runs `argv` any more, asked until a bound: a killed
// process may take a moment to go.
bool none_left(const std::vector<std::string>& argv);

// Runs `call` on a thread of its own and answers its reply, or nothing when
// it has not answered within a minute (it hangs): `unstick` then lets it end
// (a lock released, a FIFO's other end opened), so the test goes on to fail.
std::optional<Reply> answered_within(const std::function<Reply()>& call, const std::function<void()>& unstick);

// The same, with how long the call took: a test bounds that against the
// time the same call takes where nothing holds it (slowest_of), measured in
// the same run, so that an answer seconds late fails on a fast machine and a
// loaded one alike.
struct TimedReply {
  Reply reply;
  std::chrono::steady_clock::duration took;
};
std::optional<TimedReply> timed_answer(const std::function<Reply()>& call, const std::function<void()>& unstick);

// The longest of `rounds` runs of `call`: what it takes on this machine as it
// is loaded now.
std::chrono::steady_clock::duration slowest_of(int rounds, const std::function<Reply()>& call);

// Milliseconds, for messages.
inline long long in_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace quorvelle::testing
