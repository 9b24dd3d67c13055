#include "pty/pty.hpp"

#include "lib/log.hpp"
#include "platform/process_tree.hpp"
#include "pty/child_env.hpp"
#include "pty/session_kill.hpp"
#include "pty/shell.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quorvelle::pty {

namespace detail {

// The master side of the pseudo-terminal (non-blocking, close-on-exec). Closed
// when the last holder (session parts and reader) lets go, so the reader never
// reads a descriptor number that was closed and reused.
struct MasterFd {
  int fd = -1;
  explicit MasterFd(int f) : fd(f) {}
  ~MasterFd() {
    if (fd >= 0) ::close(fd);
  }
  MasterFd(const MasterFd&) = delete;
  MasterFd& operator=(const MasterFd&) = delete;
};

// An eventfd that becomes readable once, when the session's handles are
// closed, and stays readable: closing the master alone would not wake a
// thread waiting on it.
struct WakeFd {
  int fd = -1;
  std::atomic<bool> signalled{false};
  explicit WakeFd(int f) : fd(f) {}
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  void signal() {
    if (signalled.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// The child and its pidfd. `mutex` orders kills against the reaping: the
// watcher reaps under it, a kill signals under it, so a kill never targets
// the id of a reaped leader (nor its session or group id).
struct Process {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mutex;  // guards reaped
  bool reaped = false;
  bool end_session_on_exit = false;  // set once before the watcher starts
  Process(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~Process() {
    if (pidfd >= 0) ::close(pidfd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
};

}  // namespace detail

struct SessionAccess {
  static PtySession& init(PtySession& s, std::optional<std::uint32_t> pid, std::shared_ptr<detail::MasterFd> master,
                          std::shared_ptr<detail::WakeFd> wake, std::shared_ptr<detail::Process> process,
                          std::shared_ptr<AnswerGate> answers, std::shared_ptr<QueryResponder> responder) {
    s.pid_ = pid;
    s.answers_ = std::move(answers);
    s.responder_ = std::move(responder);
    s.master_ = master;
    s.writer_ = std::move(master);
    s.wake_ = std::move(wake);
    s.killer_ = std::move(process);
    return s;
  }
  static std::mutex& writer_mutex(PtySession& s) { return s.writer_mutex_; }
  static std::shared_ptr<detail::MasterFd>& writer(PtySession& s) { return s.writer_; }
  static bool& answers_unread(PtySession& s) { return s.answers_unread_; }
  static std::atomic<int>& keys_coming(PtySession& s) { return s.keys_coming_; }
  static std::mutex& master_mutex(PtySession& s) { return s.master_mutex_; }
  static std::shared_ptr<detail::MasterFd>& master(PtySession& s) { return s.master_; }
  static detail::WakeFd& wake(PtySession& s) { return *s.wake_; }
  static detail::Process& killer(PtySession& s) { return *s.killer_; }
  static AnswerGate* answers(PtySession& s) { return s.answers_.get(); }
  static QueryResponder* responder(PtySession& s) { return s.responder_.get(); }
};

namespace {

std::string pid_text(const PtySession& session) {
  return session.pid() ? "Some(" + std::to_string(*session.pid()) + ")" : std::string("None");
}

constexpr std::string_view kPtyLog = "quorvelle_lib::pty";
// The terminal type of the page's emulator, given to every child.
constexpr std::pair<std::string_view, std::string_view> kEmulatorEnv[] = {{"TERM", "xterm-256color"},
                                                                          {"COLORTERM", "truecolor"}};
std::atomic<std::size_t> g_live{0};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What the child leaves in the parent's memory when it cannot exec.
struct ChildFailure {
  int stage = -1;  // 0 terminal setup, 1 working folder, 2 exec; -1 none
  int err = 0;
};

// Everything the child reads, built before the clone: plain pointers only,
// the child calls no library code that could allocate or lock.
struct ChildArgs {
  int slave;
  const char* cwd;
  const char* const* candidates;
  std::size_t candidate_count;
  char* const* argv;
  char* const* envp;
  ChildFailure* failure;
};

// The kernel's form of sigaction (rt_sigaction), for resetting handlers
// without the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr int kKernelSignals = 64;
// The child's own stack while it shares the parent's memory: a buffer in the
// spawning thread's frame, which waits until the exec, so a spawn neither maps
// nor unmaps memory (each of those takes the address space's lock, which
// every thread of this process needs for its page faults).
constexpr std::size_t kChildStackSize = 32 * 1024;

// The child code runs on its own small stack in the parent's address space:
// no sanitizer bookkeeping there (it would mark the parent's shadow memory).
#define QV_CHILD_CODE __attribute__((no_sanitize_address, noinline))

[[noreturn]] QV_CHILD_CODE void child_fail(ChildFailure* failure, int stage, int err) {
  failure->stage = stage;
  failure->err = err;
  for (;;) ::syscall(SYS_exit, 127);
}

// Runs in the child between the clone and the exec. It shares the parent's
// memory (the parent thread waits until the exec or the exit), so it uses
// raw system calls only and touches nothing but its own stack, its
// arguments and the failure report. Every signal is blocked on entry.
QV_CHILD_CODE int child_main(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  // The parent's handlers must never run here: reset them (and ignored
  // signals, which an exec would keep) before unblocking anything.
  KernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  if (::syscall(SYS_setsid) < 0) child_fail(a->failure, 0, errno);
  if (::syscall(SYS_ioctl, a->slave, TIOCSCTTY, 0) < 0) child_fail(a->failure, 0, errno);
  for (int fd = 0; fd < 3; ++fd) {
    // The slave is close-on-exec: a copy clears that, and so must the
    // slave itself when it already is one of the three.
    long r = a->slave == fd ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) : ::syscall(SYS_dup3, a->slave, fd, 0);
    if (r < 0) child_fail(a->failure, 0, errno);
  }
  if (a->slave > 2) ::syscall(SYS_close, a->slave);
  // Nothing else this process holds reaches the child, whoever opened it
  // without close-on-exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (a->cwd[0] != '\0' && ::syscall(SYS_chdir, a->cwd) < 0) child_fail(a->failure, 1, errno);

  int err = ENOENT;
  for (std::size_t i = 0; i < a->candidate_count; ++i) {
    ::syscall(SYS_execve, a->candidates[i], a->argv, a->envp);
    // Like execvp: remember a permission problem, but keep looking.
    if (errno == EACCES) err = EACCES;
    else if (err != EACCES) err = errno;
  }
  child_fail(a->failure, 2, err);
}

PtyError error(std::string message, std::string cause) { return PtyError{std::move(message), {std::move(cause)}}; }

void end_sessions_locked(const std::vector<detail::Process*>& procs, std::chrono::milliseconds grace);

}  // namespace

std::string PtyError::with_causes() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// ---- live slots

std::size_t live_pty_count() { return g_live.load(); }

LivePtySlot& LivePtySlot::operator=(LivePtySlot&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

std::optional<LivePtySlot> LivePtySlot::reserve() {
  std::size_t n = g_live.load();
  do {
    if (n >= kLivePtyLimit) return std::nullopt;
  } while (!g_live.compare_exchange_weak(n, n + 1));
  LivePtySlot s;
  s.held_ = true;
  return s;
}

void LivePtySlot::release() {
  if (std::exchange(held_, false)) g_live.fetch_sub(1);
}

// ---- session parts

PtySession::~PtySession() = default;

PtyReader::PtyReader(std::shared_ptr<detail::MasterFd> master, std::shared_ptr<detail::WakeFd> wake,
                     std::shared_ptr<AnswerGate> answers, std::shared_ptr<QueryResponder> responder,
                     std::weak_ptr<PtySession> session)
    : master_(std::move(master)),
      wake_(std::move(wake)),
      answers_(std::move(answers)),
      responder_(std::move(responder)),
      session_(std::move(session)) {}

namespace {

// The name of the program a process runs ("bash"), empty when it is gone.
std::string process_name(pid_t pid) {
  std::string name;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return name;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) name.assign(buf, static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

PtyReader::Result PtyReader::read_some(char* buf, std::size_t cap, std::chrono::milliseconds timeout) {
  if (!master_) return {Status::End};
  // After the close, the quiet period after which a still-open child side
  // (a background job holding the terminal) no longer keeps the reader.
  constexpr int kDrainQuietMs = 50;
  // And the longest a drain may take: a process that escaped the kill and
  // keeps writing must not keep the reader (and the exit report) forever.
  static constexpr auto kDrainLimit = std::chrono::seconds(1);
  auto start_drain = [this] {
    draining_ = true;
    drain_until_ = std::chrono::steady_clock::now() + kDrainLimit;
  };
  for (;;) {
    if (!draining_ && wake_->signalled.load(std::memory_order_relaxed)) start_drain();
    if (draining_ && std::chrono::steady_clock::now() > drain_until_) return {Status::End};
    if (!replies_.empty()) send_replies();
    ssize_t n = ::read(master_->fd, buf, cap);
    if (n > 0) {
      std::string_view bytes(buf, static_cast<std::size_t>(n));
      if (responder_) {
        responder_->feed(bytes, replies_);
        if (!replies_.empty()) send_replies();
      }
      if (answers_) stamp_queries(bytes);
      return {Status::Data, static_cast<std::size_t>(n)};
    }
    if (n == 0) return {Status::End};
    if (errno == EINTR) continue;
    // EIO: every descriptor of the child side is closed and the buffer is empty.
    if (errno != EAGAIN) return {Status::End};

    if (!draining_ && wake_->signalled.load()) start_drain();
    pollfd fds[2] = {{master_->fd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    int wait_ms = draining_ ? kDrainQuietMs : static_cast<int>(timeout.count());
    // Answers that could not go in yet are tried again soon.
    constexpr int kReplyRetryMs = 10;
    if (!replies_.empty() && !draining_ && (wait_ms < 0 || wait_ms > kReplyRetryMs)) wait_ms = kReplyRetryMs;
    int r = ::poll(fds, draining_ ? 1 : 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {Status::End};
    }
    if (r == 0) {
      if (draining_) return {Status::End};
      if (!replies_.empty()) continue;
      return {Status::Timeout};
    }
    if (!draining_ && (fds[1].revents & POLLIN)) start_drain();
  }
}

void PtyReader::send_replies() {
  auto session = session_.lock();
  if (!session || wake_->signalled.load()) {
    replies_.clear();
    return;
  }
  std::unique_lock lock(SessionAccess::writer_mutex(*session), std::try_to_lock);
  if (!lock.owns_lock()) {
    // A write of keys holds the input (it may be waiting for room): later.
    if (replies_.size() > kMaxPendingReplies) replies_.clear();
    return;
  }
  auto& writer = SessionAccess::writer(*session);
  if (!writer) {
    replies_.clear();
    return;
  }
  std::string_view rest = replies_;
  while (!rest.empty()) {
    ssize_t n = ::write(writer->fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The child does not read its input (or it is gone): the answers are dropped, never waited for, so
      // that its output keeps being read.
      lib::log::debug(kPtyLog, "Dropped answers to terminal queries (pid {}): the input is full", pid_text(*session));
      break;
    }
  }
  replies_.clear();
}

void PtyReader::stamp_queries(std::string_view bytes) {
  queries_.scan(bytes, found_);
  if (responder_) {
    // Answered already: nothing waits for the window's answer.
    std::erase_if(found_, [](QueryKind k) {
      return k == QueryKind::Status || k == QueryKind::PrimaryAttributes || k == QueryKind::SecondaryAttributes;
    });
  }
  if (found_.empty()) return;
  // The group in front now, as close to the program's write as this side can
  // see it (the program may have ended meanwhile: see AnswerGate).
  pid_t group = ::tcgetpgrp(master_->fd);
  bool shell = group > 0 && group == answers_->leader() && names_a_shell(process_name(group));
  auto now = AnswerGate::Clock::now();
  for (auto kind : found_) answers_->note(kind, group > 0 ? group : -1, now, shell);
  found_.clear();
}

bool PtyReader::wait_closed(std::chrono::milliseconds timeout) {
  if (!wake_) return true;
  if (wake_->signalled.load()) return true;
  pollfd fd{wake_->fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0 || wake_->signalled.load();
}

PtyChild::PtyChild(std::shared_ptr<detail::Process> process) : process_(std::move(process)) {}

std::optional<std::uint32_t> PtyChild::pid() const {
  if (!process_) return std::nullopt;
  return static_cast<std::uint32_t>(process_->pid);
}

int PtyChild::exit_fd() const { return process_ ? process_->pidfd : -1; }

std::optional<std::uint32_t> PtyChild::wait(std::string& error) {
  if (!process_) {
    error = "no child process";
    return std::nullopt;
  }
  siginfo_t info{};
  // Wait without reaping first: the leader stays a zombie, so its id (which
  // is also its session and group id) stays reserved while a kill may be
  // signalling; the reap below happens under the kill lock.
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_->pidfd), &info, WEXITED | WNOWAIT) == 0)
      break;
    if (errno == EINTR) continue;
    error = os_error_text(errno);
    return std::nullopt;
  }
  std::lock_guard lock(process_->mutex);
  // The leader is a zombie now and still holds its id, so what is left of
  // its session and process group can be ended safely before the reap.
  if (process_->end_session_on_exit) end_sessions_locked({process_.get()}, kKillGrace);
  info = {};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_->pidfd), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  process_->reaped = true;
  if (r < 0) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return static_cast<std::uint32_t>(128 + info.si_status);
}

// ---- spawn

SpawnResult pty_spawn(const PtySpawnRequest& request) {
  SpawnResult result;
  auto slot = LivePtySlot::reserve();
  if (!slot) {
    result.error = PtyError{
        "Too many terminals and agents are running (limit " + std::to_string(kLivePtyLimit) + "); close some first",
        {}};
    return result;
  }

  // Open the pair. Both ends close on exec: the master must never reach any
  // child, and the slave reaches this child only as its descriptors 0 to 2.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    result.error = error("Failed to open PTY", os_error_text(errno));
    return result;
  }
  auto master_fd = std::make_shared<detail::MasterFd>(master);
  char slave_name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    result.error = error("Failed to open PTY", os_error_text(errno));
    return result;
  }
  int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    result.error = error("Failed to open PTY", os_error_text(errno));
    return result;
  }
  struct winsize ws {};
  ws.ws_row = request.rows;
  ws.ws_col = request.cols;
  termios tio{};
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0 || ::tcgetattr(slave, &tio) != 0) {
    int err = errno;
    ::close(slave);
    result.error = error("Failed to open PTY", os_error_text(err));
    return result;
  }
  tio.c_iflag |= IUTF8;  // line editing erases whole UTF-8 characters
  ::tcsetattr(slave, TCSANOW, &tio);

  // Everything the child needs, built before the fork.
  std::map<std::string, std::string> set = request.env;
  std::vector<std::string> env = build_child_env(current_environment(), set);
  normalize_search_path(env);
  // Every child talks to the page's emulator, whatever terminal (if any)
  // started this program: the inherited values describe another terminal.
  // A value the request sets itself stays.
  for (const auto& entry : kEmulatorEnv) {
    std::string_view name = entry.first;
    if (set.count(std::string(name)) != 0) continue;
    std::erase_if(env, [name](const std::string& e) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    env.push_back(std::string(name) + "=" + std::string(entry.second));
  }
  std::size_t at = 0;
  const std::string* path_entry = find_env(env, "PATH", &at);
  auto candidates = program_candidates(request.program, path_entry ? std::string_view(*path_entry).substr(at) : "");
  std::vector<const char*> candidate_ptrs;
  for (auto& c : candidates) candidate_ptrs.push_back(c.c_str());
  std::vector<std::string> argv_strings;
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child shares this process's memory until it execs (as posix_spawn
  // does): no copy of the page tables, whatever the size of this process and
  // however many threads it runs, so spawns do not queue behind each other.
  alignas(64) std::array<char, kChildStackSize> stack;
  ChildFailure failure;
  ChildArgs args{slave,   request.cwd.c_str(), candidate_ptrs.data(), candidate_ptrs.size(), argv.data(), envp.data(),
                 &failure};
  // Every signal stays blocked until the child has reset its handlers.
  std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_mask, sizeof all);
  pid_t pid = ::clone(child_main, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int clone_err = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof old_mask);
  ::close(slave);
  if (pid < 0) {
    result.error = error("Failed to spawn " + request.program, os_error_text(clone_err));
    return result;
  }

  if (failure.stage >= 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string cause = os_error_text(failure.err);
    if (failure.stage == 1) cause = "working folder '" + request.cwd + "': " + cause;
    if (failure.stage == 0) cause = "terminal setup: " + cause;
    result.error = error("Failed to spawn " + request.program, cause);
    return result;
  }

  // The child is ours until the exit watcher reaps it, so its pid is stable here.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = error("Failed to spawn " + request.program, os_error_text(err));
    return result;
  }
  auto process = std::make_shared<detail::Process>(pid, pidfd);
  process->end_session_on_exit = request.end_session_on_exit;

  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int err = errno;
    pidfd_send_signal(pidfd, SIGKILL);
    std::string ignored;
    PtyChild(process).wait(ignored);
    result.error = error("Failed to clone PTY reader", os_error_text(err));
    return result;
  }
  auto wake = std::make_shared<detail::WakeFd>(efd);

  auto session = std::make_shared<PtySession>();
  auto answers = std::make_shared<AnswerGate>(pid);
  std::shared_ptr<QueryResponder> responder;
  if (request.answer_queries)
    responder = std::make_shared<QueryResponder>(request.cols, request.rows, request.scrollback);
  SessionAccess::init(*session, static_cast<std::uint32_t>(pid), master_fd, wake, process, answers, responder);
  result.spawned.emplace(SpawnedPty{session,
                                    PtyReader(master_fd, wake, std::move(answers), std::move(responder), session),
                                    PtyChild(process), std::move(*slot)});
  return result;
}

// ---- operations

namespace {

// Writes all of `bytes` to the master; call with the writer lock held. With
// a `deadline`, waits for room in the child's input until then only, or
// until `keys` (when given) counts keys coming, and answers how many bytes
// were left unwritten (`unwritten`).
std::optional<PtyError> write_all_locked(const detail::MasterFd& writer, const detail::WakeFd& wake,
                                         std::string_view bytes,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                         std::size_t* unwritten = nullptr, const std::atomic<int>* keys = nullptr) {
  // How often a wait for room looks whether keys came.
  constexpr auto kKeysLook = std::chrono::milliseconds(20);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  if (unwritten != nullptr) *unwritten = 0;
  while (left > 0) {
    ssize_t n = ::write(writer.fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The child is not reading its input: wait for room or for the close.
      pollfd fds[2] = {{writer.fd, POLLOUT, 0}, {wake.fd, POLLIN, 0}};
      int timeout = -1;
      if (deadline) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline || (keys != nullptr && keys->load() > 0)) {
          if (unwritten != nullptr) *unwritten = left;
          return std::nullopt;
        }
        // Rounded up, so the wait does not end just short of the deadline and spin.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        if (keys != nullptr) wait = std::min(wait, kKeysLook);
        timeout = static_cast<int>(wait.count());
      }
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return error("Failed to write to PTY", os_error_text(errno));
      if (r > 0 && (fds[1].revents & POLLIN)) return error("Failed to write to PTY", "the terminal was closed");
      continue;
    }
    return error("Failed to write to PTY", os_error_text(n < 0 ? errno : EIO));
  }
  return std::nullopt;
}

// The terminal's foreground process group when it has a live member (not
// only ended or zombie processes: a program that has exited but is not
// reaped yet still holds its group), else -1.
pid_t live_front_group(int master) {
  pid_t group = ::tcgetpgrp(master);
  if (group <= 0) return -1;
  auto live_member = [group](const ProcStat& s) { return s.pgrp == group && s.runs(); };
  if (auto leader = read_proc_stat(group); leader && live_member(*leader)) return group;
  for (const auto& s : read_all_proc_stats()) {
    if (live_member(s)) return group;
  }
  return -1;
}

// Whether `keys` hold a character the child's terminal turns into a signal for the group in front
// (ISIG: Ctrl+C, Ctrl+\ and Ctrl+Z by default), and whether the terminal then drops the input that
// waits unread (no NOFLSH). The master's attributes are the child's side's.
struct SignalKeys {
  bool any = false;
  bool flushes = false;
};
SignalKeys signal_keys(int master, std::string_view keys) {
  termios tio{};
  if (keys.empty() || ::tcgetattr(master, &tio) != 0 || (tio.c_lflag & ISIG) == 0) return {};
  for (int slot : {VINTR, VQUIT, VSUSP}) {
    const cc_t c = tio.c_cc[slot];
    if (c != _POSIX_VDISABLE && keys.find(static_cast<char>(c)) != std::string_view::npos)
      return {true, (tio.c_lflag & NOFLSH) == 0};
  }
  return {};
}

// Drops the child's input that waits unread, as its terminal does when it reads a signal key.
void flush_child_input(int master) {
  int peer = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer < 0) return;
  ::tcflush(peer, TCIFLUSH);
  ::close(peer);
}

}  // namespace

std::optional<PtyError> pty_write(PtySession& session, std::string_view bytes) {
  std::lock_guard lock(SessionAccess::writer_mutex(session));
  auto& writer = SessionAccess::writer(session);
  if (!writer) return PtyError{"Process has exited", {}};
  // A signal key interrupts the group in front: the answers to what it asked before are not written
  // any more, and what waits unread in its input (the answers to a program that asks without
  // pause, when it is held writing) is dropped first, as the terminal drops it once it reads the
  // key: the key then goes in at once, where it waited behind input the program never read.
  if (auto keys = signal_keys(writer->fd, bytes); keys.any) {
    if (auto* gate = SessionAccess::answers(session)) gate->interrupted(::tcgetpgrp(writer->fd));
    if (keys.flushes) flush_child_input(writer->fd);
  }
  return write_all_locked(*writer, SessionAccess::wake(session), bytes);
}

KeysComing::KeysComing(std::shared_ptr<PtySession> session) : session_(std::move(session)) {
  if (session_) ++SessionAccess::keys_coming(*session_);
}

KeysComing::~KeysComing() {
  if (session_) --SessionAccess::keys_coming(*session_);
}

std::optional<PtyError> pty_write_answers(PtySession& session, std::string_view answers) {
  std::lock_guard lock(SessionAccess::writer_mutex(session));
  auto& writer = SessionAccess::writer(session);
  if (!writer) return PtyError{"Process has exited", {}};
  AnswerGate* gate = SessionAccess::answers(session);
  if (gate == nullptr) return write_all_locked(*writer, SessionAccess::wake(session), answers);
  auto judged = [&session](const AnswerGate::Judgement& judgement) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(judgement.age).count();
    switch (judgement.verdict) {
      case AnswerGate::Verdict::NotInFront:
        if (lib::log::enabled(kPtyLog, lib::log::Level::Debug))
          lib::log::debug(kPtyLog,
                          "Dropped a late answer to a terminal query (pid {}): the process group that asked is no "
                          "longer in front",
                          pid_text(session));
        return;
      case AnswerGate::Verdict::Interrupted:
        if (lib::log::enabled(kPtyLog, lib::log::Level::Debug))
          lib::log::debug(kPtyLog,
                          "Dropped an answer to a terminal query (pid {}): the program that asked was interrupted",
                          pid_text(session));
        return;
      case AnswerGate::Verdict::Late:
        if (lib::log::enabled(kPtyLog, lib::log::Level::Debug))
          lib::log::debug(kPtyLog,
                          "Dropped a late answer to a terminal query (pid {}): it came {} ms after the query, longer "
                          "than programs wait for it",
                          pid_text(session), ms);
        return;
      case AnswerGate::Verdict::Admitted:
        if (lib::log::enabled(kPtyLog, lib::log::Level::Trace))
          lib::log::event(lib::log::Level::Trace, kPtyLog, "Answered a terminal query (pid {}) {} ms after it was read",
                          pid_text(session), ms);
        return;
    }
  };
  // A batch of the page's answers is judged answer by answer, as one call per answer would be.
  int fd = writer->fd;
  std::string kept = admitted_answers(
      *gate, answers, AnswerGate::Clock::now(), [fd] { return live_front_group(fd); },
      SessionAccess::responder(session) != nullptr, judged);
  if (kept.empty()) return std::nullopt;
  // A program that asks and does not read its input (it is writing more output, held while the window
  // is behind) has no room for them: they wait as long as a program waits for an answer, no longer,
  // since it would read a later one as typed keys; and once answers were dropped so, the next ones do
  // not wait at all until it takes input again (the window sends them in many calls, one after the
  // other). Waiting for good held the terminal's keys behind them, and the window's answers calls
  // unanswered kept its output held: the program never wrote its way to reading them.
  bool& unread = SessionAccess::answers_unread(session);
  auto now = AnswerGate::Clock::now();
  std::size_t unwritten = 0;
  if (auto e =
          write_all_locked(*writer, SessionAccess::wake(session), kept, unread ? now : now + AnswerGate::kAnswerWait,
                           &unwritten, &SessionAccess::keys_coming(session)))
    return e;
  unread = unwritten > 0;
  if (unwritten > 0 && lib::log::enabled(kPtyLog, lib::log::Level::Debug))
    lib::log::debug(kPtyLog,
                    "Dropped {} bytes of answers to terminal queries (pid {}): the program read no input for {} s, "
                    "or keys came meanwhile",
                    unwritten, pid_text(session), AnswerGate::kAnswerWait.count());
  return std::nullopt;
}

std::optional<PtyError> pty_resize(PtySession& session, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(SessionAccess::master_mutex(session));
  auto& master = SessionAccess::master(session);
  if (!master) return PtyError{"Process has exited", {}};
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master->fd, TIOCSWINSZ, &ws) != 0) return error("Failed to resize PTY", os_error_text(errno));
  if (auto* responder = SessionAccess::responder(session)) responder->resize(cols, rows);
  return std::nullopt;
}

namespace {

void signal_pid_checked(pid_t pid, pid_t leader, int sig) {
  // Pin the process first, then check it still belongs to the session: a
  // process listed a moment ago may have been reaped and its id reused.
  int fd = pidfd_open(pid);
  if (fd < 0) return;
  auto st = read_proc_stat(pid);
  if (st && (st->session == leader || st->pgrp == leader)) pidfd_send_signal(fd, sig);
  ::close(fd);
}

// Signals the leader, its process group and every other process of its
// session listed in `processes`. Call with the process lock held and the
// leader not reaped.
void signal_session(detail::Process& proc, int sig, const std::vector<ProcStat>& processes) {
  pidfd_send_signal(proc.pidfd, sig);
  ::kill(-proc.pid, sig);
  for (pid_t t : session_kill_targets(proc.pid, processes)) signal_pid_checked(t, proc.pid, sig);
}

// True once the leader has exited (its pidfd turns readable); it stays a
// zombie until the watcher reaps it.
bool leader_exited(detail::Process& proc) {
  pollfd p{proc.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Ends every process of each session in `procs`, whose locks the caller
// holds and whose leaders are not reaped: a hangup to all of them at once,
// one shared grace, then SIGKILL for whatever is left.
void end_sessions_locked(const std::vector<detail::Process*>& procs, std::chrono::milliseconds grace) {
  if (procs.empty()) return;
  // A hangup first, as when a terminal window closes: shells save their
  // history and pass it on to their jobs; stopped jobs are continued to see
  // it. One listing of the processes serves every session.
  auto listed = read_all_proc_stats();
  for (auto* proc : procs) signal_session(*proc, SIGHUP, listed);
  for (auto* proc : procs) signal_session(*proc, SIGCONT, listed);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    listed = read_all_proc_stats();
    bool all_gone = true;
    for (auto* proc : procs) {
      if (!leader_exited(*proc) || !session_kill_targets(proc->pid, listed).empty()) {
        all_gone = false;
        break;
      }
    }
    if (all_gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What is left is held before the kill: the leaders and their groups
  // stopped, then every other process of the sessions, listed again until
  // none is left that is not held, so that no job forks past the kill (a
  // chain whose members each fork and end changes its id faster than one
  // listing).
  for (auto* proc : procs) {
    pidfd_send_signal(proc->pidfd, SIGSTOP);
    ::kill(-proc->pid, SIGSTOP);
  }
  platform::HeldProcesses held;
  auto pick = [&procs](const std::vector<ProcStat>& all) {
    std::vector<pid_t> out;
    for (auto* proc : procs) {
      for (pid_t t : session_kill_targets(proc->pid, all)) out.push_back(t);
    }
    return out;
  };
  auto belongs = [&procs](const ProcStat& now) {
    return std::any_of(procs.begin(), procs.end(), [&now](const detail::Process* proc) {
      return now.session == proc->pid || now.pgrp == proc->pid;
    });
  };
  // A leader's group is stopped with one signal: its id is the leader's, not
  // reaped while the lock is held. Another group of a session (a job of a
  // shell with job control) is stopped through a pidfd on its leader, where
  // the system can signal a group so, while the leader, ended or not, still
  // leads it in the session: its id may have passed to another group once
  // the leader has been reaped. A group whose leader has been reaped is
  // stopped while a member, held by a pidfd and seen in it, keeps its id (a
  // chain whose members each fork and end changes its ids faster than they
  // can be held one by one: it outlived the kill). Otherwise its members are
  // held one by one.
  auto stop_group = [&procs](const ProcStat& member) {
    for (auto* proc : procs) {
      if (member.pgrp == proc->pid) {
        ::kill(-proc->pid, SIGSTOP);
        return true;
      }
    }
    for (auto* proc : procs) {
      if (member.session != proc->pid) continue;
      auto in_session = [proc](const ProcStat& now) { return now.session == proc->pid; };
      return platform::signal_group_through_leader(member.pgrp, in_session, SIGSTOP) ||
             platform::signal_group_kept_by(member, in_session, SIGSTOP);
    }
    return false;
  };
  platform::hold_processes(held, pick, belongs, stop_group, kKillHoldLimit);
  for (auto* proc : procs) {
    pidfd_send_signal(proc->pidfd, SIGKILL);
    ::kill(-proc->pid, SIGKILL);
  }
  platform::signal_held(held, SIGKILL);
  for (int round = 0; round < 8; ++round) {
    listed = read_all_proc_stats();
    bool any = false;
    for (auto* proc : procs) {
      for (pid_t t : session_kill_targets(proc->pid, listed)) {
        signal_pid_checked(t, proc->pid, SIGKILL);
        any = true;
      }
    }
    if (!any) break;
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
  }
}

}  // namespace

void pty_kill(PtySession& session) {
  std::vector<PtySession*> one{&session};
  pty_kill_sessions(one);
}

void pty_kill_sessions(const std::vector<PtySession*>& sessions) {
  // Each session's process lock is held throughout: no watcher can reap a
  // leader meanwhile, so no other process can have its id as process, group
  // or session id. The locks are taken in address order, so two batches
  // that share sessions cannot deadlock; a watcher only ever holds its own.
  std::vector<detail::Process*> procs;
  for (auto* s : sessions) {
    if (s != nullptr) procs.push_back(&SessionAccess::killer(*s));
  }
  std::sort(procs.begin(), procs.end());
  procs.erase(std::unique(procs.begin(), procs.end()), procs.end());
  {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(procs.size());
    for (auto* proc : procs) locks.emplace_back(proc->mutex);
    std::vector<detail::Process*> live;
    for (auto* proc : procs) {
      if (!proc->reaped) live.push_back(proc);
    }
    for (auto* s : sessions) {
      if (s != nullptr && SessionAccess::killer(*s).reaped) {
        lib::log::debug(kPtyLog, "PTY kill for pid {} failed (likely already exited): {}", pid_text(*s),
                        os_error_text(ESRCH));
      }
    }
    end_sessions_locked(live, kKillGrace);
  }
  for (auto* s : sessions) {
    if (s != nullptr) pty_close_handles(*s);
  }
}

void pty_kill_sessions(const std::vector<std::shared_ptr<PtySession>>& sessions) {
  std::vector<PtySession*> raw;
  raw.reserve(sessions.size());
  for (const auto& s : sessions) raw.push_back(s.get());
  pty_kill_sessions(raw);
}

bool pty_exited(PtySession& session) { return leader_exited(SessionAccess::killer(session)); }

void pty_close_handles(PtySession& session) {
  SessionAccess::wake(session).signal();
  std::shared_ptr<detail::MasterFd> writer;
  std::shared_ptr<detail::MasterFd> master;
  {
    std::lock_guard lock(SessionAccess::writer_mutex(session));
    writer = std::move(SessionAccess::writer(session));
  }
  {
    std::lock_guard lock(SessionAccess::master_mutex(session));
    master = std::move(SessionAccess::master(session));
  }
}

void delayed_pty_writer(std::weak_ptr<PtySession> session, std::string text, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (auto s = session.lock()) pty_write(*s, text);
}

}  // namespace quorvelle::pty
