#include "platform/process_tree.hpp"

#include "platform/engine_env.hpp"
#include "platform/proc_stat.hpp"
#include "platform/random.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace quorvelle::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::vector<std::string> build_environment(const SpawnOptions& o) {
  std::vector<std::string> env;
  std::set<std::string, std::less<>> replaced;
  for (const auto& [k, v] : o.env_set) replaced.insert(k);
  for (const auto& k : o.env_remove) replaced.insert(k);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (replaced.count(name) != 0 || is_withheld_from_children(name)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
  return env;
}

// The children started here and not reaped yet, for the sweep at exit. A pid
// leaves the set before it is reaped, under the same lock the sweep holds, so
// the sweep never signals an id that may already belong to another process.
// Never destroyed: a thread of the blocking pool may still start or reap a
// child (a version check waiting on npm) while the process runs its exit
// handlers.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveChildren& live_children() {
  static auto* live = new LiveChildren;
  return *live;
}

void track(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.insert(pid);
}

void untrack(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

bool make_pipe(int fds[2], std::error_code& ec) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ec = errno_code(errno);
    return false;
  }
  return true;
}

// What the reaper and the program it starts need, all made before the fork:
// after it, in the child of this threaded process, only calls that are safe
// in a signal handler are made (no allocation, no lock).
struct ReaperPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the caller's folder
  int out_w = -1, err_w = -1;
  int error_w = -1;  // the program's exec failure, as an errno
  int control = -1;  // the reaper's end of the control socket (see kEndBegun); end of file: the caller has gone
  const char* mark_entry = nullptr;  // "<kContainedRunMark>=<the run's mark>"
  std::size_t mark_length = 0;
};

// A plain fork through the system call: no fork handlers of the C library or
// of a sanitizer run, so no lock another thread held can be left taken.
pid_t raw_fork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void report_errno(int fd, int e) {
  while (::write(fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void run_program(const ReaperPlan& plan) {
  // A process group of its own: the reaper's group holds the reaper alone,
  // so that no signal to a group of the run ever reaches the reaper.
  ::setpgid(0, 0);
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(plan.out_w, 1) < 0 || ::dup2(plan.err_w, 2) < 0 ||
      (plan.error_w != 3 && ::dup3(plan.error_w, 3, O_CLOEXEC) < 0)) {
    report_errno(plan.error_w, errno);
    ::_exit(127);
  }
  close_from(4);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    report_errno(3, errno);
    ::_exit(127);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_errno(3, errno);
  ::_exit(127);
}

// How long the reaper, ending a run on its own, gives its processes to end
// once asked, and how long it goes on killing what is left.
constexpr long long kReaperTermWaitMs = 500;
constexpr long long kReaperKillLimitMs = 10000;

// What the caller says on the control socket. kEndBegun: the caller ends the
// run now; the reaper answers with the same byte and from then on reaps
// nothing and heeds no signal asking it to end, so that the id of each of its
// children, and of each group one of them leads, stays theirs until the
// socket closes. kKillLeft, before the caller closes the socket: the caller
// has killed every process it held, and the reaper kills what is left at
// once, without asking first. A socket that closes without it (the caller
// was killed) has the reaper end the run as when it is asked to end.
constexpr char kEndBegun = 'E';
constexpr char kKillLeft = 'K';

// What the reaper does, from its fork to its end, is made of system calls and
// of code that allocates nothing and takes no lock.

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// Writes "/proc/<pid><tail>" (or "/proc/<pid>/task/<tid><tail>") to `out`,
// which holds at least 96 characters.
void proc_path(char* out, pid_t pid, const char* tail, pid_t tid = 0) {
  int at = 0;
  auto put = [&](const char* text) {
    while (*text != '\0') out[at++] = *text++;
  };
  auto number = [&](pid_t value) {
    char digits[16];
    int n = 0;
    for (auto v = static_cast<unsigned>(value); n == 0 || v != 0; v /= 10)
      digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) out[at++] = digits[--n];
  };
  put("/proc/");
  number(pid);
  if (tid != 0) {
    put("/task/");
    number(tid);
  }
  put(tail);
  out[at] = '\0';
}

// Reads the stat file at `path` into `out`; false when its process has gone.
bool reaper_read_stat_file(const char* path, ProcStat& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return false;
  auto parsed = parse_proc_stat(std::string_view(text, static_cast<std::size_t>(got)));
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool reaper_read_stat(pid_t pid, ProcStat& out) {
  char path[96];
  proc_path(path, pid, "/stat");
  return reaper_read_stat_file(path, out);
}

// Calls `visit` with each number the folder `dir_path` lists (the processes
// of /proc, the threads of a process's task folder).
template <typename Visit>
void reaper_each_number(const char* dir_path, Visit visit) {
  int dir = ::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      pid_t value = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        value = value * 10 + (*c - '0');
      }
      if (number && value > 0) visit(value);
    }
  }
  ::close(dir);
}

// Calls `visit` with each process /proc lists.
template <typename Visit>
void reaper_each_process(Visit visit) {
  reaper_each_number("/proc", [&](pid_t pid) {
    ProcStat s;
    if (reaper_read_stat(pid, s)) visit(s);
  });
}

bool reaper_ended_state(char state) { return state == 'Z' || state == 'X'; }

// What a process's environment shows of an entry.
enum class MarkSeen { Carries, Lacks, Unknown };

// Whether a process (not a child of the reaper) runs: one of its threads has
// not ended, the main thread's end notwithstanding.
bool reaper_runs(const ProcStat& s) {
  if (!reaper_ended_state(s.state)) return true;
  char path[96];
  proc_path(path, s.pid, "/task");
  bool runs = false;
  reaper_each_number(path, [&](pid_t tid) {
    char stat[96];
    proc_path(stat, s.pid, "/stat", tid);
    ProcStat t;
    if (tid != s.pid && reaper_read_stat_file(stat, t) && !reaper_ended_state(t.state)) runs = true;
  });
  return runs;
}

// Whether the environment block in the file `path` holds the entry `entry`
// (`length` characters): Lacks when it was read without it, or may not be
// read (another user's process); Unknown when nothing could be read (the
// process is ending, or its main thread has ended).
MarkSeen environment_file_entry(const char* path, const char* entry, std::size_t length) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? MarkSeen::Lacks : MarkSeen::Unknown;
  std::size_t matched = 0;
  bool matching = true;
  bool found = false;
  std::size_t total = 0;
  char buf[4096];
  // An environment is at most a few MiB; what lies beyond is not looked at.
  while (!found && total < (std::size_t{8} << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] == '\0') {
        found = matching && matched == length;
        matched = 0;
        matching = true;
      } else if (matching && matched < length && entry[matched] == buf[i]) {
        ++matched;
      } else {
        matching = false;
      }
    }
  }
  ::close(fd);
  if (found || (total > 0 && matching && matched == length)) return MarkSeen::Carries;
  return total > 0 ? MarkSeen::Lacks : MarkSeen::Unknown;
}

// Whether process `pid` carries the entry in its environment; a process whose
// main thread has ended shows its environment through its other threads.
MarkSeen environment_entry(pid_t pid, const char* entry, std::size_t length) {
  char path[96];
  proc_path(path, pid, "/environ");
  MarkSeen seen = environment_file_entry(path, entry, length);
  if (seen != MarkSeen::Unknown) return seen;
  proc_path(path, pid, "/task");
  reaper_each_number(path, [&](pid_t tid) {
    if (seen != MarkSeen::Unknown || tid == pid) return;
    char thread_path[96];
    proc_path(thread_path, pid, "/environ", tid);
    seen = environment_file_entry(thread_path, entry, length);
  });
  return seen;
}

MarkSeen reaper_mark(const ReaperPlan& plan, pid_t pid) {
  return environment_entry(pid, plan.mark_entry, plan.mark_length);
}

// Whether `pid` descends from the reaper (through a chain of at most 64).
bool reaper_descends(pid_t pid, pid_t self) {
  for (int depth = 0; depth < 64; ++depth) {
    ProcStat s;
    if (!reaper_read_stat(pid, s) || s.ppid <= 1) return false;
    if (s.ppid == self) return true;
    pid = s.ppid;
  }
  return false;
}

// Whether a process of the run may be a member of the process group `pgrp`
// outside the reaper's tree: none of the group's running members is a
// process that neither descends from the reaper nor carries the mark (a
// user's job, which runs on whatever one of its members carries). A member
// whose environment cannot be told (one that is ending) counts for neither.
bool reaper_group_of_run(const ReaperPlan& plan, pid_t self, pid_t pgrp) {
  bool ours = true;
  reaper_each_process([&](const ProcStat& s) {
    if (!ours || s.pgrp != pgrp || !reaper_runs(s)) return;
    if (s.ppid != self && !reaper_descends(s.pid, self) && reaper_mark(plan, s.pid) == MarkSeen::Lacks) ours = false;
  });
  return ours;
}

// One round over the run; answers whether a process of it has not ended.
// `sig` (none when 0; SIGCONT after it when `then_continue`) goes to every
// child of the reaper and to each process group a child leads: the reaper
// reaps nothing meanwhile, so a child's id, and the id of the group it
// leads, cannot pass to another process, and every process of the reaper's
// tree becomes its child once its parent has ended, so rounds of this reach
// the whole tree. It also goes, each held by a pidfd and seen again, to every
// process outside the tree that carries the run's mark and is no member of
// a user's job.
bool reaper_round(const ReaperPlan& plan, pid_t self, int sig, bool then_continue) {
  bool running = false;
  reaper_each_process([&](const ProcStat& s) {
    if (s.pid == self) return;
    if (s.ppid == self) {
      if (sig != 0) {
        if (s.pgrp == s.pid && s.pgrp != self) {
          ::kill(-s.pgrp, sig);
          if (then_continue) ::kill(-s.pgrp, SIGCONT);
        }
        ::kill(s.pid, sig);
        if (then_continue) ::kill(s.pid, SIGCONT);
      }
      // Not waitable yet: it runs (a process whose main thread ended while
      // another works on included), or is stopped.
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        running = true;
      }
      return;
    }
    if (!reaper_runs(s)) return;
    // A process of the tree that is no child yet becomes one once its parent
    // has ended, and a later round signals it. It runs meanwhile, so the
    // rounds go on: listed before its parent (a lower id, as after ids have
    // wrapped round), it may be seen a child of a parent that the same
    // listing then shows ended.
    if (reaper_descends(s.pid, self)) {
      running = true;
      return;
    }
    if (plan.mark_entry == nullptr || reaper_mark(plan, s.pid) != MarkSeen::Carries) return;
    if (!reaper_group_of_run(plan, self, s.pgrp)) return;
    running = true;
    if (sig == 0) return;
    int fd = open_pidfd(s.pid);
    if (fd < 0) return;
    // Seen again once held, and still holding its id after that (signal 0):
    // what was read is the held process's, and its start time the listed one's.
    ProcStat now;
    if (reaper_read_stat(s.pid, now) && now.start_time == s.start_time &&
        ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0U) == 0) {
      ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U);
      if (then_continue) ::syscall(SYS_pidfd_send_signal, fd, SIGCONT, nullptr, 0U);
    }
    ::close(fd);
  });
  return running;
}

long long monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Ends the run once the caller has gone (or the reaper was asked to end):
// every process of it is asked to end (and continued, should the caller have
// stopped it), unless `ask_first` is false, then killed, round after round,
// until none is left.
void reaper_end_run(const ReaperPlan& plan, bool ask_first) {
  const pid_t self = ::getpid();
  if (ask_first) {
    // A daemon asked to end takes its own files with it (an ssh-agent its socket).
    reaper_round(plan, self, SIGTERM, true);
    const long long asked = monotonic_ms();
    while (monotonic_ms() - asked < kReaperTermWaitMs && reaper_round(plan, self, 0, false)) sleep_ms(10);
  }
  // A process that cannot be killed at once (in a system call that cannot
  // be broken off) ends a while later; the reaper gives up on it in the end.
  const long long killing = monotonic_ms();
  while (monotonic_ms() - killing < kReaperKillLimitMs && reaper_round(plan, self, SIGKILL, false)) sleep_ms(1);
  // Every process of the run has ended: their ids are given back.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
  }
}

[[noreturn]] void run_reaper(const ReaperPlan& plan) {
  default_signals();
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t pid = raw_fork();
  if (pid == 0) run_program(plan);
  if (pid < 0) {
    report_errno(plan.error_w, errno);
    ::_exit(127);
  }
  // It reaps nothing until the run has ended: whatever ends under it stays a
  // zombie, so no process id of the run is given to another process while
  // the run is being ended.
  ::dup2(plan.control, 0);
  close_from(1);
  // Asked to end (a kill by the program's name, a hang-up), it ends the run
  // first instead of leaving it behind, unless the caller is ending it.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
  bool caller_ends = false;
  bool kill_left = false;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
    const bool heed_signals = signals >= 0 && !caller_ends;
    int r = ::poll(fds, heed_signals ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (heed_signals && fds[1].revents != 0)) break;
    if (fds[0].revents == 0) continue;
    char buf[64];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the caller has gone, or is done
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kEndBegun && !caller_ends) {
        caller_ends = true;
        while (::send(0, &kEndBegun, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
      } else if (buf[i] == kKillLeft) {
        kill_left = true;
      }
    }
  }
  reaper_end_run(plan, !kill_left);
  ::_exit(0);
}

int pidfd_signal(int pidfd, int sig, unsigned flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// Signals a group through a pidfd on its leader (Linux 6.9 on).
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;
std::atomic<bool> g_group_through_pidfd{true};  // false once the system refused it

// How long the processes of a run that is ended are given to end on their
// own before they are killed.
constexpr std::chrono::milliseconds kContainedRunTermWait{500};

// How long the processes of a run are listed again and stopped, at most,
// before each kill: a chain that forks without end is caught well within it.
constexpr std::chrono::milliseconds kContainedRunHoldLimit{1500};

// How long a process just stopped is given to show it before its group is
// stopped in a later round instead.
constexpr std::chrono::milliseconds kStopShownWait{50};

// Returns once each held process has ended, or at `limit`.
void wait_ended(const HeldProcesses& held, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& [pid, fd] : held) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r >= 0 || errno != EINTR) break;
    }
  }
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<ChildProcess> ChildProcess::spawn(const SpawnOptions& options, std::error_code& ec) {
  ec.clear();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((options.stdin_pipe && !make_pipe(in, ec)) || !make_pipe(out, ec) || !make_pipe(err, ec)) {
    close_all();
    return std::nullopt;
  }

  // Everything the child needs is built before the spawn.
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = options.program.string();
  std::vector<std::string> args_copy;
  args_copy.push_back(program);
  for (const auto& a : options.args) args_copy.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Descriptors this process opened without O_CLOEXEC must not leak into
  // the child (a leaked pipe end would keep another child's output open).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A session of its own (and so a process group of its own), default signal
  // dispositions and an empty signal mask whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ec = errno_code(rc);
    close_all();
    return std::nullopt;
  }

  track(pid);
  ChildProcess child;
  child.pid_ = pid;
  if (options.stdin_pipe) {
    ::close(in[0]);
    child.stdin_ = UniqueFd(in[1]);
  }
  ::close(out[1]);
  ::close(err[1]);
  child.stdout_ = UniqueFd(out[0]);
  child.stderr_ = UniqueFd(err[0]);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  o.pid_ = -1;
  o.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_tree();
}

std::optional<ExitStatus> ChildProcess::poll_exit(std::error_code& ec) {
  ec.clear();
  if (status_) return status_;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    ec = errno_code(errno);
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s = {ExitStatus::Kind::Code, info.si_status};
  } else {
    s = {ExitStatus::Kind::Signal, info.si_status};
  }
  status_ = s;
  return s;
}

ExitStatus ChildProcess::reap() {
  if (reaped_) return status_.value_or(ExitStatus{});
  untrack(pid_);
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) {
    if (WIFEXITED(wstatus)) {
      status_ = ExitStatus{ExitStatus::Kind::Code, WEXITSTATUS(wstatus)};
    } else if (WIFSIGNALED(wstatus)) {
      status_ = ExitStatus{ExitStatus::Kind::Signal, WTERMSIG(wstatus)};
    }
  }
  return status_.value_or(ExitStatus{});
}

namespace {

// The processes of `all` whose session or process group is `leader`, and
// every descendant of the leader or of those, whatever session it moved to
// (ended processes and the leader itself excluded).
std::vector<pid_t> tree_members(pid_t leader, const std::vector<ProcStat>& all) {
  std::vector<const ProcStat*> running;
  for (const auto& s : all) {
    if (s.pid != leader && s.runs()) running.push_back(&s);
  }
  std::set<pid_t> tree{leader};
  for (const auto* s : running) {
    if (s->session == leader || s->pgrp == leader) tree.insert(s->pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto* s : running) {
      if (tree.count(s->ppid) != 0 && tree.insert(s->pid).second) grew = true;
    }
  }
  tree.erase(leader);
  return {tree.begin(), tree.end()};
}

}  // namespace

std::vector<pid_t> process_tree_members(pid_t leader) { return tree_members(leader, read_all_proc_stats()); }

bool process_environment_has(pid_t pid, std::string_view name, std::string_view value) {
  const std::string want = std::string(name) + "=" + std::string(value);
  return environment_entry(pid, want.c_str(), want.size()) == MarkSeen::Carries;
}

void signal_held(const HeldProcesses& held, int sig) {
  for (const auto& [pid, fd] : held) pidfd_signal(fd.get(), sig);
}

bool pidfd_holds_id(int pidfd) { return pidfd >= 0 && (pidfd_signal(pidfd, 0) == 0 || errno == EPERM); }

bool signal_group_through_leader(pid_t pgrp, const std::function<bool(const ProcStat& leader)>& ours, int sig) {
  if (pgrp <= 1 || !g_group_through_pidfd.load(std::memory_order_relaxed)) return false;
  UniqueFd fd(open_pidfd(pgrp));
  if (!fd) return false;  // reaped: the id may be another's by now
  auto now = read_proc_stat(pgrp);
  if (!now || now->pgrp != pgrp || !pidfd_holds_id(fd.get()) || !ours(*now)) return false;
  if (pidfd_signal(fd.get(), sig, kPidfdSignalProcessGroup) == 0) return true;
  if (errno == EINVAL) g_group_through_pidfd.store(false, std::memory_order_relaxed);
  return false;
}

bool signal_group_kept_by(const ProcStat& member, const std::function<bool(const ProcStat& now)>& ours, int sig) {
  if (member.pgrp <= 1 || member.pgrp == ::getpgrp()) return false;
  UniqueFd fd(open_pidfd(member.pid));
  if (!fd) return false;
  auto now = read_proc_stat(member.pid);
  if (!now || now->pgrp != member.pgrp || !pidfd_holds_id(fd.get()) || !ours(*now)) return false;
  return ::kill(-member.pgrp, sig) == 0;
}

namespace {

// Takes a pidfd on `pid` and reads its state once it is held: nothing when
// it has been reaped meanwhile (what was read would be another's).
std::optional<ProcStat> take_hold(pid_t pid, UniqueFd& fd) {
  fd = UniqueFd(open_pidfd(pid));
  if (!fd) return std::nullopt;
  auto now = read_proc_stat(pid);
  if (!now || !pidfd_holds_id(fd.get())) return std::nullopt;
  return now;
}

// Holds every running member of the groups in `groups` (each stopped with
// one signal to the group, so none of them can fork or leave it, and each
// group's id kept by a child not reaped): a member is held once a pidfd
// taken on it shows it still in its group.
void hold_stopped_groups(HeldProcesses& held, const std::set<pid_t>& groups) {
  if (groups.empty()) return;
  for (const auto& s : read_all_proc_stats()) {
    if (groups.count(s.pgrp) == 0 || held.count(s.pid) != 0 || !s.runs()) continue;
    UniqueFd fd;
    auto now = take_hold(s.pid, fd);
    if (!now || !now->runs() || now->pgrp != s.pgrp) continue;
    pidfd_signal(fd.get(), SIGSTOP);
    held.emplace(s.pid, std::move(fd));
  }
}

// Drops the held processes that have been reaped: their ids may name other
// processes by now. Called just after a listing, so that a process still
// held is the one that listing shows under its id.
void drop_reaped(HeldProcesses& held, std::set<pid_t>& also) {
  for (auto it = held.begin(); it != held.end();) {
    if (pidfd_holds_id(it->second.get())) {
      ++it;
      continue;
    }
    also.erase(it->first);
    it = held.erase(it);
  }
}

}  // namespace

void hold_processes(HeldProcesses& held, const std::function<std::vector<pid_t>(const std::vector<ProcStat>&)>& pick,
                    const std::function<bool(const ProcStat&)>& belongs,
                    const std::function<bool(const ProcStat& member)>& stop_group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> groups_stopped;
  std::set<pid_t> group_unknown;  // held, its group not looked at yet
  for (const auto& [pid, fd] : held) group_unknown.insert(pid);
  auto offer_group = [&](const ProcStat& member) {
    if (member.pgrp <= 1 || member.pgrp == own_group || groups_stopped.count(member.pgrp) != 0 || !stop_group ||
        !stop_group(member))
      return false;
    groups_stopped.insert(member.pgrp);
    return true;
  };
  // A held process seen stopped cannot leave its group: its group is
  // offered as it is then.
  auto stop_groups = [&] {
    for (auto it = group_unknown.begin(); it != group_unknown.end();) {
      auto found = held.find(*it);
      if (found == held.end()) {
        it = group_unknown.erase(it);
        continue;
      }
      auto now = read_proc_stat(*it);
      const bool stopped = now && process_stopped(*it);
      if (!pidfd_holds_id(found->second.get())) {  // reaped: what was read is another's
        it = group_unknown.erase(it);
        continue;
      }
      if (!stopped) {
        ++it;
        continue;
      }
      offer_group(*now);
      it = group_unknown.erase(it);
    }
  };
  for (;;) {
    const auto all = read_all_proc_stats();
    drop_reaped(held, group_unknown);
    // A group is stopped at once, whichever of its members runs by now: a
    // chain that forks faster than a listing is read shows in it only
    // members that have ended already.
    bool stopped_group = false;
    for (const auto& s : all) stopped_group = offer_group(s) || stopped_group;
    std::vector<pid_t> fresh;
    for (pid_t pid : pick(all)) {
      if (held.count(pid) == 0) fresh.push_back(pid);
    }
    if (fresh.empty() && !stopped_group) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Out of time. A member of a group stopped here cannot fork any more,
      // but one not held yet would stay stopped for good: no later signal of
      // the caller reaches it. Every running member of those groups is held.
      hold_stopped_groups(held, groups_stopped);
      break;
    }
    // One that ends before it is held may have forked: the next listing
    // looks again.
    for (pid_t pid : fresh) {
      // Seen again once held: the id may have passed to another process
      // between the listing and the taking.
      UniqueFd fd;
      auto now = take_hold(pid, fd);
      if (!now || !now->runs() || !belongs(*now)) continue;
      pidfd_signal(fd.get(), SIGSTOP);
      held.emplace(pid, std::move(fd));
      group_unknown.insert(pid);
    }
    const auto shown_by = std::chrono::steady_clock::now() + kStopShownWait;
    for (;;) {
      stop_groups();
      if (group_unknown.empty() || std::chrono::steady_clock::now() >= shown_by) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void ChildProcess::kill_tree() {
  if (pid_ <= 0 || reaped_) return;
  untrack(pid_);
  // The child is not reaped, so its id cannot have been given to another
  // process, group or session: the signals to it and to its group reach only
  // this tree. Every other process of the tree is held by a pidfd taken once
  // it was seen in the tree, and stopped: a stopped process cannot fork, and
  // a process that left the session (setsid) is still found as a descendant
  // while its parents are alive. Then all are killed; what is found after
  // (started while the signals landed) is killed the same way, round after
  // round.
  ::kill(-pid_, SIGSTOP);
  ::kill(pid_, SIGSTOP);
  HeldProcesses held;
  auto pick = [this](const std::vector<ProcStat>& all) { return tree_members(pid_, all); };
  auto belongs = [this, &held](const ProcStat& now) {
    if (now.session == pid_ || now.pgrp == pid_ || now.ppid == pid_) return true;
    auto parent = held.find(now.ppid);
    return parent != held.end() && pidfd_holds_id(parent->second.get());
  };
  auto stop_group = [this](const ProcStat& member) {
    if (member.pgrp != pid_) return false;
    ::kill(-pid_, SIGSTOP);
    return true;
  };
  hold_processes(held, pick, belongs, stop_group, kContainedRunHoldLimit);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  signal_held(held, SIGKILL);
  for (int round = 0; round < 100; ++round) {
    auto members = process_tree_members(pid_);
    if (members.empty()) break;
    for (pid_t p : members) {
      UniqueFd fd;
      auto now = take_hold(p, fd);
      if (!now || !belongs(*now)) continue;
      pidfd_signal(fd.get(), SIGKILL);
      held.insert_or_assign(p, std::move(fd));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stdin_.reset();
  reap();
}

std::optional<ContainedRun> ContainedRun::spawn(const SpawnOptions& options, std::error_code& ec) {
  ec.clear();
  ContainedRun run;
  run.mark_ = random_hex(16);
  SpawnOptions marked = options;
  marked.env_set[kContainedRunMark] = run.mark_;

  std::vector<std::string> env = build_environment(marked);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = options.program.string();
  std::vector<std::string> args_copy{program};
  for (const auto& a : options.args) args_copy.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = options.cwd.string();

  int out[2] = {-1, -1}, err[2] = {-1, -1}, error[2] = {-1, -1}, control[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], error[0], error[1], control[0], control[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (!make_pipe(out, ec) || !make_pipe(err, ec) || !make_pipe(error, ec)) {
    close_all();
    return std::nullopt;
  }
  // A socket, not a pipe: a word to a reaper that has gone fails instead of
  // raising SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    ec = errno_code(errno);
    close_all();
    return std::nullopt;
  }
  ReaperPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.out_w = out[1];
  plan.err_w = err[1];
  plan.error_w = error[1];
  plan.control = control[0];
  const std::string mark_entry = std::string(kContainedRunMark) + "=" + run.mark_;
  plan.mark_entry = mark_entry.c_str();
  plan.mark_length = mark_entry.size();

  pid_t pid = raw_fork();
  if (pid == 0) run_reaper(plan);
  if (pid < 0) {
    ec = errno_code(errno);
    close_all();
    return std::nullopt;
  }
  for (int* fd : {&out[1], &err[1], &error[1], &control[0]}) {
    ::close(*fd);
    *fd = -1;
  }
  // Not among the children the exit sweep kills: at this process's end the
  // reaper sees its control socket close and ends the run itself.
  run.reaper_ = pid;
  run.stdout_ = UniqueFd(out[0]);
  run.stderr_ = UniqueFd(err[0]);
  run.control_ = UniqueFd(control[1]);
  // The exec's failure, or end of file once the program runs.
  int failure = 0;
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(error[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(error[0]);
  if (got == sizeof failure) {
    ec = errno_code(failure);
    run.end();
    return std::nullopt;
  }
  return run;
}

ContainedRun::ContainedRun(ContainedRun&& o) noexcept
    : reaper_(o.reaper_),
      mark_(std::move(o.mark_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      control_(std::move(o.control_)) {
  o.reaper_ = -1;
}

bool ContainedRun::reaper_keeps_ids() {
  // Bounded: a reaper that someone stopped never answers.
  constexpr int kAnswerWaitMs = 10000;
  while (::send(control_.get(), &kEndBegun, 1, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{control_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char answer = 0;
    ssize_t n = ::recv(control_.get(), &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && answer == kEndBegun;  // end of file: it ends the run on its own
  }
}

void ContainedRun::end() {
  if (reaper_ <= 0) return;
  const pid_t self = ::getpid();
  // While the reaper keeps the ids of its children, a child's id, and the id
  // of a group one of them leads or an ended one is in, cannot pass to
  // another process: such groups alone are stopped with one signal. One that
  // does not answer has been asked to end and ends the run on its own: the
  // run is ended all the same, each process through a pidfd.
  const bool ids_kept = reaper_keeps_ids();
  // Every process of the run is held by a pidfd and stopped first: a stopped
  // process cannot fork. A process runs while any of its threads does, also
  // when its main thread has ended. The reaper itself is never stopped:
  // should this process end meanwhile, it ends the run.
  HeldProcesses held;
  std::vector<ProcStat> listed;  // the last listing
  const std::string mark_entry = std::string(kContainedRunMark) + "=" + mark_;
  auto seen_now = [&](pid_t pid) { return environment_entry(pid, mark_entry.c_str(), mark_entry.size()); };
  std::map<pid_t, MarkSeen> seen;  // what the processes of that listing show of the mark
  auto mark_of = [&](pid_t pid) {
    auto [it, fresh] = seen.try_emplace(pid, MarkSeen::Unknown);
    if (fresh) it->second = seen_now(pid);
    return it->second;
  };
  // The reaper's tree: its session and group and every descendant of the
  // reaper, whatever session it moved to.
  std::set<pid_t> contained;
  // The run: the reaper's tree, every process carrying the mark that is no
  // member of a user's process group, and every descendant of those. Held
  // processes count by their ids only while they hold them: `hold_processes`
  // drops a reaped one before the listing is looked at.
  std::set<pid_t> tree;
  // A process carrying the mark outside the reaper's tree was started from
  // an environment the run handed on (to the session's services, say). Its
  // group is a user's when a running member neither is the run's nor carries
  // the mark: a job the user started, which runs on whatever one of its
  // members carries. A member whose environment cannot be told (one that is
  // ending) counts for neither.
  auto group_of_run = [&](pid_t pgrp) {
    for (const auto& s : listed) {
      if (s.pgrp != pgrp || !s.runs() || s.pid == self) continue;
      if (contained.count(s.pid) == 0 && held.count(s.pid) == 0 && mark_of(s.pid) == MarkSeen::Lacks) return false;
    }
    return true;
  };
  auto pick = [&](const std::vector<ProcStat>& all) {
    listed = all;
    seen.clear();
    std::vector<const ProcStat*> running;
    for (const auto& s : listed) {
      if (s.pid != reaper_ && s.pid != self && s.runs()) running.push_back(&s);
    }
    auto grow = [&](std::set<pid_t>& set) {
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto* s : running) {
          if (set.count(s->ppid) != 0 && set.insert(s->pid).second) grew = true;
        }
      }
    };
    contained = {reaper_};
    for (const auto* s : running) {
      if (s->session == reaper_ || s->pgrp == reaper_) contained.insert(s->pid);
    }
    grow(contained);
    tree = contained;
    for (const auto& [pid, fd] : held) tree.insert(pid);
    for (const auto* s : running) {
      if (tree.count(s->pid) == 0 && mark_of(s->pid) == MarkSeen::Carries && group_of_run(s->pgrp)) {
        tree.insert(s->pid);
      }
    }
    grow(tree);
    std::vector<pid_t> out;
    for (const auto* s : running) {
      if (tree.count(s->pid) != 0) out.push_back(s->pid);
    }
    return out;
  };
  // Seen once a pidfd is held on it: a process of the reaper's session or
  // group, a child of the reaper or of a held process (asked after `now` was
  // read, so that the parent's id was still its own), or one carrying the
  // mark outside a user's group.
  auto belongs = [&](const ProcStat& now) {
    if (now.session == reaper_ || now.pgrp == reaper_ || now.ppid == reaper_) return true;
    auto parent = held.find(now.ppid);
    if (parent != held.end() && pidfd_holds_id(parent->second.get())) return true;
    return seen_now(now.pid) == MarkSeen::Carries && group_of_run(now.pgrp);
  };
  // The reaper's own group is never stopped. Another group is stopped with
  // one signal when its id cannot pass to another group meanwhile: it is the
  // id of a child of the reaper (its leader or former leader), or an ended
  // child of the reaper is in it; so its members are all processes of the
  // run. Any other group is held one member at a time.
  auto stop_group = [&](const ProcStat& member) {
    const pid_t group = member.pgrp;
    if (!ids_kept || group <= 1 || group == reaper_) return false;
    auto leader = read_proc_stat(group);
    bool kept = leader && leader->ppid == reaper_;
    if (!kept && member.ppid == reaper_ && !member.runs()) {
      // An ended child of the reaper stays in its group until it is reaped.
      auto now = read_proc_stat(member.pid);
      kept = now && !now->runs() && now->ppid == reaper_ && now->pgrp == group;
    }
    if (!kept) return false;
    ::kill(-group, SIGSTOP);
    return true;
  };
  hold_processes(held, pick, belongs, stop_group, kContainedRunHoldLimit);
  // Each is asked to end first, so that a daemon takes its own files with it
  // (an ssh-agent its socket and folder); what has not ended after a short
  // while, or was started meanwhile, is stopped with the rest and killed.
  if (!held.empty()) {
    for (const auto& [pid, fd] : held) {
      pidfd_signal(fd.get(), SIGTERM);
      pidfd_signal(fd.get(), SIGCONT);
    }
    wait_ended(held, kContainedRunTermWait);
    signal_held(held, SIGSTOP);
    hold_processes(held, pick, belongs, stop_group, kContainedRunHoldLimit);
  }
  signal_held(held, SIGKILL);
  // Once they have ended (a killed process may take a moment), the reaper
  // kills what is left of its tree, were it a process that the holding had
  // no time for, round after round until none runs, then reaps them and
  // ends. A reaper that does not end within its own bound (someone stopped
  // it) is killed: it is this process's child, not reaped yet.
  wait_ended(held, std::chrono::seconds(5));
  while (::send(control_.get(), &kKillLeft, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  control_.reset();
  UniqueFd reaper_fd(open_pidfd(reaper_));
  pollfd p{reaper_fd.get(), POLLIN, 0};
  const int bound_ms = static_cast<int>(kReaperKillLimitMs + kReaperTermWaitMs) + 5000;
  while (reaper_fd && ::poll(&p, 1, bound_ms) < 0 && errno == EINTR) {
  }
  if (!reaper_fd || p.revents == 0) ::kill(reaper_, SIGKILL);
  int wstatus = 0;
  while (::waitpid(reaper_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  reaper_ = -1;
}

bool process_alive(pid_t pid) {
  auto s = read_proc_stat(pid);
  return s && s->runs();
}

void kill_remaining_children() {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  for (pid_t pid : live.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace quorvelle::platform
