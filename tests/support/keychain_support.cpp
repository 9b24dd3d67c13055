/*
 * Gives tests control over the secret store and the prompts it raises. One part points the process
 * at a file store; another reruns the test binary on a private session bus with its own keyring
 * daemon and, if wanted, its own X display. There, message filters on the shared GDBus connection
 * stop the daemon or drop a reply at a chosen call, dbus-monitor records the calls this process
 * sends, and xdotool finds and answers the prompt windows. Outside tools are run through
 * run_capture() where a result is awaited, and filters and reader threads share state with the
 * test under a mutex.
 */
#include "support/keychain_support.hpp"

#include "platform/keychain.hpp"
#include "support/test_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

extern char** environ;

namespace quorvelle::testing {

// The first call makes the directory and sets the variables; later ones only return the same path.
// The directory is static, so the keyring file outlasts the test that asked for it first.
std::filesystem::path use_test_keychain() {
  static std::once_flag once;
  static std::unique_ptr<TempDir> dir;
  std::call_once(once, [] {
    dir = std::make_unique<TempDir>();
    setenv("SECRET_BACKEND", "file", 1);
    setenv("SECRET_FILE_TEST_PATH", (dir->path() / "test.keyring").c_str(), 1);
    setenv("SECRET_FILE_TEST_PASSWORD", "quorvelle-test-keyring", 1);
  });
  return dir->path() / "test.keyring";
}

std::string tool_path(const std::string& name) {
  // Helper tools are looked up beside the running test binary, so the working directory does not
  // matter.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// Returns what the child wrote and sets status to its exit code, or to 128 plus the signal that
// ended it (SIGKILL, 9, gives 137). Status stays -1 when the pipe or the spawn failed.
std::string run_capture(const std::vector<std::string>& argv, int& status, bool with_stderr) {
  status = -1;
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading, or the loop below would never
  // reach end of file.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid: a child that fills the pipe would block on its write
    // and never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  if (rc != 0) return out;
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return out;
}

// The helper gets the time to wait as its first argument and the keys after it; only its exit code
// 0 counts as success.
bool keys_into_prompt(const std::vector<std::string>& keys, int seconds) {
  std::vector<std::string> argv = {tool_path("qv-x-keys"), "--wait-prompt=" + std::to_string(seconds)};
  argv.insert(argv.end(), keys.begin(), keys.end());
  int status = -1;
  run_capture(argv, status);
  return status == 0;
}

long bus_name_pid(const std::string& name) {
  int status = -1;
  std::string out =
      run_capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                  status);
  // gdbus prints a reply such as "(uint32 1234,)". Skipping the 7 characters of "uint32 " leaves
  // "1234,)", and strtol stops at the comma, giving 1234. A failed call, as for a name nobody
  // owns, gives 0.
  auto at = out.find("uint32 ");
  if (status != 0 || at == std::string::npos) return 0;
  return std::strtol(out.c_str() + at + 7, nullptr, 10);
}

namespace {

// The process owning `name` on this process's session bus, or 0.
long owner_pid(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Errors are not asked for, so a name without an owner, a timeout after 5 s and a broken
  // connection all end here as 0.
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// A prompter process of this session (one on this process's session bus),
// named or not on it, or 0.
long session_prompter_process() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return 0;
  // The bus starts it with its address in either.
  const std::string ours[] = {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
                              std::string("DBUS_STARTER_ADDRESS=") + bus};
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
    const std::string pid = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = read_proc_file(entry.path() / "comm");
    // A prefix test, because the kernel ends comm with a newline.
    if (!comm || comm->rfind("gcr-prompter", 0) != 0) continue;
    auto environment = read_proc_file(entry.path() / "environ");
    if (!environment) continue;
    std::istringstream vars(*environment);
    // The entries of environ are separated by NUL bytes, not newlines. Each is compared whole, so
    // a longer address that merely begins with ours does not match.
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var == ours[0] || var == ours[1]) return std::stol(pid);
    }
  }
  return 0;
}

}  // namespace

// Meant to be called repeatedly while a test waits. What one look finds is kept and not sought
// again, so a prompter that has since exited still counts, and said() can report the furthest
// stage reached.
void PrompterWatch::look() {
  ++looks_;
  if (process_ == 0) process_ = session_prompter_process();
  if (pid_ == 0) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      for (const char* name : kPrompterBusNames) {
        if (pid_ == 0) pid_ = owner_pid(bus, name);
      }
      g_object_unref(bus);
    }
  }
  if (pid_ != 0 && !shown_) {
    // Its windows, and those shown (not necessarily by the name or class a prompt has).
    for (bool visible : {false, true}) {
      std::vector<std::string> argv = {"xdotool", "search"};
      if (visible) argv.push_back("--onlyvisible");
      argv.insert(argv.end(), {"--pid", std::to_string(pid_)});
      int status = -1;
      std::istringstream found(run_capture(argv, status));
      std::string id;
      // No window at all means none can be visible, so the second search is skipped. Only the
      // first id found is examined.
      if (!std::getline(found, id) || id.empty()) break;
      window_ = true;
      if (visible) {
        shown_ = true;
        shown_name_ = run_capture({"xdotool", "getwindowname", id}, status);
        while (!shown_name_.empty() && shown_name_.back() == '\n') shown_name_.pop_back();
      }
    }
  }
}

// Tests the stages in the order a prompter goes through them: process started, bus name taken,
// window made, window shown. The first one missing gives the explanation.
std::string PrompterWatch::said() const {
  if (looks_ == 0) return "the prompter was not looked at";
  const std::string names = std::string(kPrompterBusNames[0]) + " or " + kPrompterBusNames[1];
  if (pid_ == 0 && process_ == 0) {
    return "the keyring's prompter never started: no prompter process of this session and none taking " + names +
           " while the test waited (the session could not start it, see the session bus's output, or the keyring "
           "never asked for it)";
  }
  if (pid_ == 0) {
    return "the keyring's prompter started (pid " + std::to_string(process_) + ") but never took " + names +
           " on the session bus: it could not start up (see its output)";
  }
  const std::string ran = "the keyring's prompter ran (pid " + std::to_string(pid_) + ") but no prompt came: ";
  if (shown_) return ran + "it showed a window that is not a prompt (\"" + shown_name_ + "\")";
  return ran + (window_ ? "it made a window that was never shown" : "it made no window on this display");
}

// SIGSTOP leaves the daemon on the bus with its name, so calls to it are delivered but stay
// unanswered until resume(). pid_ is 0 when nothing was stopped.
StoppedKeyring::StoppedKeyring() : pid_(bus_name_pid("org.freedesktop.secrets")) {
  if (pid_ > 0 && ::kill(static_cast<pid_t>(pid_), SIGSTOP) != 0) pid_ = 0;
}

void StoppedKeyring::resume() {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGCONT);
  // Clearing the pid makes a second resume() do nothing.
  pid_ = 0;
}

// Shared by the test's thread and GDBus's worker thread, which runs the filter. The method, when
// and pid are set before the filter is added and not changed afterwards; the mutex guards the
// serial and the two flags.
struct KeyringStopAt::State {
  std::string method;
  When when;
  long pid = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t serial = 0;  // Answered: the call's serial, once sent
  bool stopped = false;
  bool resumed = false;
};

namespace {

// Sees each message of the shared connection in both directions and passes it on unchanged. With
// When::Sent it stops the daemon as the call goes out; otherwise it notes the call's serial and
// stops the daemon when the reply bearing that serial comes in.
GDBusMessage* stop_at_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto* s = static_cast<KeyringStopAt::State*>(data);
  std::lock_guard lock(s->mutex);
  // One stop per object: after it, or once resume() has been called, later calls of the same
  // method pass untouched.
  if (s->stopped || s->resumed) return message;
  const auto type = g_dbus_message_get_message_type(message);
  bool stop = false;
  if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && s->serial == 0) {
    const char* member = g_dbus_message_get_member(message);
    if (member != nullptr && s->method == member) {
      // An outgoing message reaches the filter before it is written to the socket, so the daemon
      // is already stopped when the call arrives.
      if (s->when == KeyringStopAt::When::Sent) stop = true;
      else s->serial = g_dbus_message_get_serial(message);
    }
  } else if (incoming && s->serial != 0 && g_dbus_message_get_reply_serial(message) == s->serial) {
    stop = true;
  }
  if (stop) {
    // stopped records whether the signal was really delivered, so wait_stopped() does not report a
    // daemon that had already gone.
    s->stopped = ::kill(static_cast<pid_t>(s->pid), SIGSTOP) == 0;
    s->changed.notify_all();
  }
  return message;
}

}  // namespace

KeyringStopAt::KeyringStopAt(std::string method, When when) : state_(new State{}) {
  // Kept to the process's end: the filter may run once more after it is removed.
  static std::mutex kept_mutex;
  static std::vector<std::unique_ptr<State>> kept;
  {
    std::lock_guard lock(kept_mutex);
    kept.emplace_back(state_);
  }
  state_->method = std::move(method);
  state_->when = when;
  // Found out before the filter is added, because the filter signals this pid as soon as the
  // method matches. With no daemon no filter is added, and wait_stopped() runs to its limit.
  state_->pid = bus_name_pid("org.freedesktop.secrets");
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr && state_->pid > 0) {
    filter_ = g_dbus_connection_add_filter(static_cast<GDBusConnection*>(bus_), stop_at_filter, state_, nullptr);
  }
}

// resume() comes first: it wakes a stopped daemon and also bars a late run of the filter from
// stopping it again with nobody left to wake it.
KeyringStopAt::~KeyringStopAt() {
  resume();
  if (filter_ != 0) g_dbus_connection_remove_filter(static_cast<GDBusConnection*>(bus_), filter_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

bool KeyringStopAt::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->stopped; });
}

void KeyringStopAt::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped && !state_->resumed) ::kill(static_cast<pid_t>(state_->pid), SIGCONT);
  // Set even when nothing was stopped yet, so a matching call sent after this no longer stops the
  // daemon.
  state_->resumed = true;
}

struct KeyringReplyLost::State {
  std::string method;
  std::mutex mutex;
  std::uint32_t serial = 0;  // the call's serial, once sent
  bool lost = false;
};

namespace {

// Lets the chosen call reach the service but swallows its reply: the service has done the work
// while the caller goes on waiting as if no answer came.
GDBusMessage* reply_lost_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto* s = static_cast<KeyringReplyLost::State*>(data);
  std::lock_guard lock(s->mutex);
  // Only the first matching call loses its reply; a retry gets its own.
  if (s->lost) return message;
  const auto type = g_dbus_message_get_message_type(message);
  if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && s->serial == 0) {
    const char* member = g_dbus_message_get_member(message);
    if (member != nullptr && s->method == member) s->serial = g_dbus_message_get_serial(message);
  } else if (incoming && s->serial != 0 && g_dbus_message_get_reply_serial(message) == s->serial) {
    s->lost = true;
    // A filter owns the message it is given. Returning null drops it, so the reference has to be
    // released here.
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

KeyringReplyLost::KeyringReplyLost(std::string method) : state_(new State{}) {
  // Kept to the process's end: the filter may run once more after it is removed.
  static std::mutex kept_mutex;
  static std::vector<std::unique_ptr<State>> kept;
  {
    std::lock_guard lock(kept_mutex);
    kept.emplace_back(state_);
  }
  state_->method = std::move(method);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr) {
    filter_ = g_dbus_connection_add_filter(static_cast<GDBusConnection*>(bus_), reply_lost_filter, state_, nullptr);
  }
}

KeyringReplyLost::~KeyringReplyLost() {
  if (filter_ != 0) g_dbus_connection_remove_filter(static_cast<GDBusConnection*>(bus_), filter_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Takes the lock because the filter sets the flag on GDBus's worker thread.
bool KeyringReplyLost::lost() {
  std::lock_guard lock(state_->mutex);
  return state_->lost;
}

// Starts dbus-monitor on the calls of this connection, reads its output on a thread and returns
// only when the monitor is seen working or the tries run out. ready_ tells which.
SecretServiceCalls::SecretServiceCalls() {
  // The process's shared connection, held so that its name stays the one
  // watched (the store's calls go through it too).
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  // The bus gives each connection a unique name; the monitor's rule matches on it, so calls by
  // other processes are not recorded.
  sender_ = g_dbus_connection_get_unique_name(static_cast<GDBusConnection*>(bus_));
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // Every method call this process sends (a proxy may address the service by
  // its unique name); those to the bus itself are left out below. Line by
  // line: the monitor's output is a pipe.
  std::string rule = "type='method_call',sender='" + sender_ + "'";
  std::vector<std::string> argv = {"stdbuf", "-oL", "dbus-monitor", "--session", "--monitor", rule};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  // stdbuf replaces itself with dbus-monitor by exec, so this pid is the monitor's own and the
  // destructor's signal reaches it directly.
  pid_ = pid;
  out_ = fds[0];
  reader_ = std::thread([this] { read_loop(); });
  // Ready once a call of ours shows: a Ping, sent until the monitor sees one.
  for (int i = 0; i < 100 && !ready_; ++i) {
    GVariant* r = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(bus_), "org.freedesktop.secrets",
                                              "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    std::unique_lock lock(mutex_);
    ready_ = seen_.wait_for(lock, std::chrono::milliseconds(100), [this] {
      for (const auto& c : calls_)
        if (c == "Ping") return true;
      return false;
    });
  }
  // Leaves the Pings recorded so far out of since_mark() and wait_for().
  mark();
}

// The order matters: ending the monitor closes the last write end of the pipe, which lets
// read_loop() reach end of file and the join return. The descriptor is closed only after that,
// when no thread reads it any more.
SecretServiceCalls::~SecretServiceCalls() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    waitpid(pid_, &ws, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Runs on reader_. A read may end in the middle of a line, so the remainder stays in pending until
// its newline comes.
void SecretServiceCalls::read_loop() {
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // Keeps the header lines of calls and skips the argument lines below them. The space after
      // org.freedesktop.DBus ends the name, so only calls to the bus itself are dropped, not those
      // to names that begin the same way.
      if (line.rfind("method call ", 0) != 0 || line.find("destination=org.freedesktop.DBus ") != std::string::npos) {
        continue;
      }
      auto at = line.find("member=");
      if (at == std::string::npos) continue;
      std::lock_guard lock(mutex_);
      // The member comes last on the line, so what follows the 7 characters of "member=" is the
      // method's name: "...; member=Ping" gives "Ping".
      calls_.push_back(line.substr(at + 7));
      seen_.notify_all();
    }
  }
}

void SecretServiceCalls::mark() {
  std::lock_guard lock(mutex_);
  // An index, not an iterator, stays valid while the reader thread appends to calls_.
  mark_ = calls_.size();
}

std::vector<std::string> SecretServiceCalls::since_mark() {
  std::lock_guard lock(mutex_);
  return {calls_.begin() + static_cast<std::ptrdiff_t>(mark_), calls_.end()};
}

// Counts only calls after the mark: with 5 recorded at mark(), n = 2 is met once there are 7.
// False when the limit passes first.
bool SecretServiceCalls::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return seen_.wait_for(lock, limit, [&] { return calls_.size() - mark_ >= n; });
}

// A prefix for another command: it ends inside env's options, so a caller may append VAR=value
// settings and then the program. The order of the first three words matters to
// run_in_prompting_keyring(), which inserts after them.
std::vector<std::string> command_without_test_store(int timeout_seconds) {
  return {"timeout",
          std::to_string(timeout_seconds),
          "env",
          "-u",
          "SECRET_BACKEND",
          "-u",
          "SECRET_FILE_TEST_PATH",
          "-u",
          "SECRET_FILE_TEST_PASSWORD",
          "-u",
          "DBUS_SESSION_BUS_ADDRESS"};
}

// Also a prefix: "own-display" becomes the script's $0 and whatever is appended becomes "$@". Xvfb
// picks a free display and writes its number to the fifo, so the read waits until the server is
// up; 99 gives DISPLAY=:99. The command is not exec'ed, so the trap can still end Xvfb and remove
// the directory, and its exit status is passed on.
std::vector<std::string> own_display_command() {
  static const char* const kScript =
      "xvfb=\n"
      "dir=$(mktemp -d) || exit 1\n"
      "trap '[ -n \"$xvfb\" ] && kill \"$xvfb\" 2>/dev/null; rm -rf \"$dir\"' EXIT\n"
      "mkfifo \"$dir/display\" || exit 1\n"
      "Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>\"$dir/display\" 2>\"$dir/log\" &\n"
      "xvfb=$!\n"
      "if ! read -r n <\"$dir/display\" || [ -z \"$n\" ]; then\n"
      "  echo 'Xvfb did not start:' >&2; cat \"$dir/log\" >&2; exit 1\n"
      "fi\n"
      "DISPLAY=:$n \"$@\"\n"
      "status=$?\n"
      "exit $status\n";
  return {"sh", "-c", kScript, "own-display"};
}

// Builds one nested command: timeout, env, optionally the private display, then dbus-run-session
// with a shell script. The script starts an unlocked keyring daemon and becomes this same test
// binary, limited to `filter`; child_var=1 lets the test tell that it is the inner run.
std::string run_in_prompting_keyring(const std::filesystem::path& dir, const std::string& filter,
                                     const std::string& child_var, int& status, bool with_display) {
  namespace fs = std::filesystem;
  fs::path keyring_home = dir / "keyring-home";
  fs::path runtime = dir / "run";
  fs::create_directories(keyring_home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0700), fs::perm_options::replace);
  // A bus of its own that can start the desktop's services (gcr's prompter).
  fs::path config = dir / "session.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy><standard_session_servicedirs/></busconfig>\n");
  // The paths and the filter stand inside single quotes, so they must not contain one, and the
  // password is printf's format, so it must not contain a percent sign or backslash. HOME is
  // changed for the daemon alone, which keeps its keyrings under dir.
  std::string script = "set -e\nprintf '" + std::string(kPromptKeyringPassword) + "' | HOME='" + keyring_home.string() +
                       "' gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null\nexec '" +
                       std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" + filter + "'\n";
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = command_without_test_store(600);
  argv.insert(argv.end(), {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                           child_var + "=1"});
  if (with_display) {
    auto display = own_display_command();
    argv.insert(argv.end(), display.begin(), display.end());
  } else {
    // No display at all: the keyring's prompter cannot show anything.
    argv.insert(argv.begin() + 3, {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
  }
  argv.insert(argv.end(), {"dbus-run-session", "--config-file=" + config.string(), "--", "sh", "-c", script});
  return run_capture(argv, status, /*with_stderr=*/true);
}

// A filter that matched nothing, or a test that was skipped, is reported as "0 tests" and so does
// not count as passed.
bool child_passed(const std::string& out) { return out.find("[  PASSED  ] 1 test") != std::string::npos; }

// The call is made by a gdbus process on a connection of its own, so the filters and the call
// monitor of this process do not see it.
bool lock_keyring() {
  int status = -1;
  run_capture(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
       "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
      status);
  return status == 0;
}

// Unlike lock_keyring(), does not wait for an answer, so it returns even while the daemon is
// stopped. True means the call was sent, not that the keyring is locked.
bool send_lock_keyring() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const char* login[] = {"/org/freedesktop/secrets/collection/login"};
  g_dbus_connection_call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "Lock", g_variant_new("(@ao)", g_variant_new_objv(login, 1)), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, nullptr, nullptr);
  // The call is only queued until GDBus's worker writes it; the flush makes sure it has left
  // before this returns.
  bool sent = g_dbus_connection_flush_sync(bus, nullptr, nullptr) != FALSE;
  g_object_unref(bus);
  return sent;
}

bool unlock_keyring(const std::string& password) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // A plain session on this connection carries the password.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  bool unlocked = false;
  if (opened != nullptr) {
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // The & makes session point into `opened` instead of copying, so `opened` must not be released
    // until the secret has been built.
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret Service's secret: session path, parameters (none, as a plain session does not
    // encrypt), the password's bytes and the content type.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A refusal comes back as a D-Bus error, which leaves r null, as does a timeout.
    unlocked = r != nullptr;
    if (r != nullptr) g_variant_unref(r);
    if (output != nullptr) g_variant_unref(output);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
  return unlocked;
}

namespace {

// The visible windows whose name holds "Keyring" (the prompts gcr shows).
std::vector<std::string> prompt_windows() {
  int status = -1;
  std::istringstream out(run_capture({"xdotool", "search", "--onlyvisible", "--name", "Keyring"}, status));
  std::vector<std::string> ids;
  for (std::string line; std::getline(out, line);) {
    // Window ids are plain decimal numbers; other output is ignored.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
  }
  return ids;
}

bool prompt_shown(const std::string& window) {
  for (const auto& id : prompt_windows())
    if (id == window) return true;
  return false;
}

// Gives the keys (xdotool's commands, each run on its own: chained after a
// window search xdotool sends them to that window as synthetic events, which
// the prompt ignores) until the window is gone.
bool keys_until_gone(const std::string& window, const std::vector<std::vector<std::string>>& keys) {
  // Keys can be lost when the window is not ready for them, so focus and keys are repeated up to
  // four times, with 5 s after each for the window to close.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int status = -1;
    run_capture({"xdotool", "windowfocus", "--sync", window}, status);
    for (const auto& k : keys) {
      std::vector<std::string> argv = {"xdotool"};
      argv.insert(argv.end(), k.begin(), k.end());
      run_capture(argv, status);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (!prompt_shown(window)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return !prompt_shown(window);
}

}  // namespace

// Looks at least once, even with a limit of zero, then every 100 ms. other_than skips a prompt
// already dealt with, so a test can wait for the next one. Empty when the limit passes.
std::string wait_for_prompt(std::chrono::milliseconds limit, const std::string& other_than) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& id : prompt_windows())
      if (id != other_than) return id;
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Polls the product's own keychain status, so a test can go on once a read is known to be held up.
// False if that state is not seen in time.
bool store_reads_waiting(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (platform::keychain_status().state != platform::KeychainState::Waiting) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool close_prompt(const std::string& window) { return keys_until_gone(window, {{"key", "Escape"}}); }

// ctrl+a selects what an earlier attempt may have left in the field, so the typed password
// replaces it rather than being added to it.
bool answer_prompt(const std::string& window) {
  return keys_until_gone(window,
                         {{"key", "ctrl+a"}, {"type", "--delay", "20", kPromptKeyringPassword}, {"key", "Return"}});
}

}  // namespace quorvelle::testing
