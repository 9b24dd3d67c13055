/*
 * Gives tests a controlled surrounding and bounded ways to observe what they start. Scoped objects
 * change the process's environment and folders and undo that in their destructors, so they act on
 * the whole test program, not on one thread. TestApp builds on them: it sets its home first, then
 * creates the application context, whose commands answer through a promise or a counter. The
 * process helpers read /proc and identify a process by id and start time together, because an id
 * alone may be reused; the waiting and killing functions poll those checks.
 */
#include "support/test_support.hpp"

#include "agents/cli_lookup.hpp"
#include "app/startup.hpp"
#include "chat/chat_runner.hpp"
#include "pty/shell_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>

namespace quorvelle::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and `tmpl` holds the real
  // folder name only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so removal cannot fail on modes set by tests.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so without this test the targets outside the folder
    // would be altered, such as the system programs ToolsFolder links to.
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, as setenv may invalidate the pointer getenv returned. A variable
  // that was unset leaves `old_` empty and is unset again at the end, while one set to "" comes
  // back as "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

ShellPathLimit::ShellPathLimit(std::chrono::milliseconds limit) { pty::set_shell_path_limit(limit); }
// Puts back the constant, not a remembered value as ScopedEnv does, so the end of an inner scope
// also ends the limit of an outer one.
ShellPathLimit::~ShellPathLimit() { pty::set_shell_path_limit(pty::kShellPathLimit); }

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void RecordingEvents::emit(std::string_view window, std::string_view event, lib::json::value payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(window), std::string(event), std::move(payload)});
}

// Returns a copy made under the lock, so a test can walk the list while other threads go on
// emitting.
std::vector<Event> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

namespace {

// Turns the answer callbacks into one Reply for a waiting thread. A promise takes a single value:
// a second answer to the same command would throw std::future_error.
class PromiseResponder : public lib::Responder {
 public:
  void resolve(lib::json::value v) override { promise.set_value({true, std::move(v), {}}); }
  void reject(std::string text) override { promise.set_value({false, nullptr, std::move(text)}); }
  std::promise<Reply> promise;
};

}  // namespace

TestApp::TestApp() : TestApp(std::filesystem::path()) {}

// An empty `home` selects the object's own temporary folder. `home_` is declared before
// `home_path_`, so that folder already exists when the choice is made.
TestApp::TestApp(std::filesystem::path home)
    : home_path_(home.empty() ? home_.path() : home), events_(std::make_shared<RecordingEvents>()) {
  // These must be in place before build_app_context runs, so that whatever it reads from the
  // environment already points into this home.
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_path_.string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_path_ / ".local/share").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home_path_ / ".config").string()));
  app_ = app::build_app_context(events_);
}

// Shuts the runtime down while all members still exist. They then go in reverse order of
// declaration: the app reference, the old environment values, and the temporary folder last.
TestApp::~TestApp() { app_->runtime().shutdown(); }

// Waits without a bound. The local `responder` keeps the promise alive, so a command that drops
// its copy unanswered leaves get() blocked instead of throwing; answered_within() is the way to
// call one that may hang.
Reply TestApp::invoke(const std::string& name, lib::json::object args, const std::string& window) {
  auto responder = std::make_shared<PromiseResponder>();
  auto f = responder->promise.get_future();
  app_->invoke(lib::CommandCall{name, std::move(args), window, responder});
  return f.get();
}

void TestApp::send(const std::string& name, lib::json::object args, const std::string& window) {
  // Shares ownership of the counter, so an answer that arrives after the TestApp is gone still has
  // a valid place to count. Rejections count as answers too.
  struct Count : lib::Responder {
    explicit Count(std::shared_ptr<std::atomic<int>> n) : answered(std::move(n)) {}
    void resolve(lib::json::value) override { ++*answered; }
    void reject(std::string) override { ++*answered; }
    std::shared_ptr<std::atomic<int>> answered;
  };
  app_->invoke(lib::CommandCall{name, std::move(args), window, std::make_shared<Count>(answered_)});
}

std::optional<Reply> answered_within(const std::function<Reply()>& call, const std::function<void()>& unstick) {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return pending.get();
  // `unstick` has to make the call return, since the wait below has no limit; leaving early would
  // not help, as the future of std::async blocks in its destructor. A reply that comes after this
  // point is dropped.
  if (unstick) unstick();
  pending.wait();
  return std::nullopt;
}

std::optional<TimedReply> timed_answer(const std::function<Reply()>& call, const std::function<void()>& unstick) {
  const auto began = std::chrono::steady_clock::now();
  auto reply = answered_within(call, unstick);
  if (!reply) return std::nullopt;
  return TimedReply{std::move(*reply), std::chrono::steady_clock::now() - began};
}

std::chrono::steady_clock::duration slowest_of(int rounds, const std::function<Reply()>& call) {
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    call();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
  }
  return slowest;
}

std::vector<std::string> agent_cli_programs() {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const auto& cli : swarm::agent_cli_table()) add(agents::cli_program_name(cli));
  for (const char* provider : {"claude", "codex", "gemini", "grok"}) {
    auto line = chat::chat_cli_args(provider, "plan");
    if (auto* command = std::get_if<chat::ChatCommandLine>(&line)) add(command->program);
  }
  return out;
}

namespace {

// The folder behind tools_path(): lives as long as the test program.
class ToolsFolder {
 public:
  ToolsFolder() {
    namespace fs = std::filesystem;
    auto clis = agent_cli_programs();
    for (const char* system : {"/usr/bin", "/bin"}) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(system, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (std::find(clis.begin(), clis.end(), name) != clis.end()) continue;
        // Kept apart from `ec`, which would end the loop. A name already linked from /usr/bin
        // makes the link from /bin fail, and that failure is expected and ignored.
        std::error_code exists;
        fs::create_symlink(it->path(), dir_.path() / name, exists);  // the first folder's program wins
      }
    }
    path_ = dir_.path().string();
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace

const std::string& tools_path() {
  static ToolsFolder folder;
  return folder.path();
}

// Replaces any .bashrc in `home` and leaves the new one there; only SHELL is put back at the end
// of the scope.
ShellWithoutPath::ShellWithoutPath(const std::filesystem::path& home) : shell_("SHELL", "/bin/bash") {
  std::filesystem::create_directories(home);
  write_file(home / ".bashrc", "unset PATH\n");
}

std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  // Reads until end of file because /proc files report no useful size. An empty file gives "",
  // which callers can tell from the nullopt of a failure.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // it ended meanwhile ("No such process")
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<int> processes_running(const std::vector<std::string>& argv) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the open and the read has gone.
    auto text = read_proc_file("/proc/" + name + "/stat");
    if (!text) continue;
    // The program name stands in parentheses and may itself contain ")" or spaces, so the last ")"
    // counts. In "12 (a) b) S 1" it is at index 8, and the state "S" at index 10.
    auto paren = text->rfind(')');
    if (paren == std::string::npos || paren + 2 >= text->size() || (*text)[paren + 2] == 'Z') continue;
    auto raw = read_proc_file("/proc/" + name + "/cmdline");
    if (!raw) continue;
    std::vector<std::string> args;
    std::stringstream ss(*raw);
    // Each argument ends with a NUL: "sleep\0" "30\0" gives {"sleep", "30"} with no empty third
    // entry. The match includes argv[0] as written, so "/bin/sleep" differs from "sleep".
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    if (args == argv) out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

bool process_runs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return false;
  bool runs = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto text = read_proc_file(tasks + "/" + e->d_name + "/stat");
    if (!text) continue;
    auto paren = text->rfind(')');
    // One thread that is neither a zombie (Z) nor dead (X) settles it. A stopped process therefore
    // still counts as running.
    if (paren != std::string::npos && paren + 2 < text->size() && (*text)[paren + 2] != 'Z' &&
        (*text)[paren + 2] != 'X') {
      runs = true;
      break;
    }
  }
  ::closedir(dir);
  return runs;
}

namespace {

// Field 22 of /proc/<pid>/stat (the start time), or "" when it cannot be read.
std::string start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return "";
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  // The first word after the ")" is field 3, the state, so counting starts at 3 and the twentieth
  // word is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

}  // namespace

WrittenProcess written_process(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  std::string start;
  // A file holding only the id so far gives pid 0, so a non-zero pid always comes with a non-empty
  // start.
  if (!(in >> pid >> start) || pid <= 0) return {};
  return {static_cast<pid_t>(pid), start};
}

bool written_process_runs(const std::filesystem::path& file) {
  auto written = written_process(file);
  // The "" that start_time_of() gives for a vanished process can never equal a written start, so a
  // process ending between the two checks reads as not running.
  return written.pid != 0 && process_runs(written.pid) && start_time_of(written.pid) == written.start;
}

// A file with nothing written yet also counts as ended, so a test must first see that the process
// was written. chain_ends() differs: it keeps waiting on pid 0.
bool written_process_ends(const std::filesystem::path& file) {
  return eventually([&] { return !written_process_runs(file); }, std::chrono::seconds(30));
}

bool chain_ends(const std::filesystem::path& file) {
  return eventually(
      [&] {
        auto written = written_process(file);
        if (written.pid == 0 || written_process_runs(file)) return false;
        // Between a member's end and its child's writing, the file names an
        // ended member: the chain has ended once that lasts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // If the file named 100 and now names 101, the chain moved on during the pause and polling
        // continues; only the same, still ended member settles it.
        return written_process(file).pid == written.pid && !written_process_runs(file);
      },
      std::chrono::seconds(30));
}

void kill_left_over(const std::filesystem::path& file) {
  for (int round = 0; round < 100 && written_process(file).pid != 0; ++round) {
    auto written = written_process(file);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, written.pid, 0U));
    if (fd < 0) return;
    // Held by its pidfd and seen to be the one written: only it and its
    // group are killed, never a process the id passed to.
    if (start_time_of(written.pid) != written.start || !process_runs(written.pid)) {
      ::close(fd);
      // The written member has ended, but a child may be about to write itself: a new id in the
      // file is pursued in the next round, an unchanged one means there is nothing left to kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (written_process(file).pid == written.pid) return;
      continue;
    }
    ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0U);
    pid_t group = ::getpgid(written.pid);
    // The guards matter because of kill's special targets: a failed getpgid (-1) would signal
    // process 1, and group 1 would signal every process it may. The test's own group is spared,
    // and the start time is checked again because getpgid went by number.
    if (group > 1 && group != ::getpgrp() && start_time_of(written.pid) == written.start) ::kill(-group, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// True at once if `argv` has not started yet, so a test must have seen it run before. Each round
// scans /proc before looking at the deadline.
bool none_left(const std::vector<std::string>& argv) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!processes_running(argv).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorvelle::testing
