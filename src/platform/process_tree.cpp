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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
  int error_w = -1;    // the program's exec failure, as an errno
  int control_r = -1;  // end of file: the caller has gone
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
  // It reaps nothing: whatever ends under it stays a zombie, so no process id
  // of the run is given to another process while the run is being ended.
  ::dup2(plan.control_r, 0);
  close_from(1);
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
  }
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

// Signals a process held by `pidfd`, or by its id where there is no pidfd.
void signal_one(pid_t pid, int pidfd, int sig) {
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U);
  } else {
    ::kill(pid, sig);
  }
}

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
void wait_ended(const std::map<pid_t, UniqueFd>& held, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& [pid, fd] : held) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (fd) {
        pollfd p{fd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r >= 0 || errno != EINTR) break;
      } else {
        if (!process_alive(pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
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

void ChildProcess::kill_tree() {
  if (pid_ <= 0 || reaped_) return;
  untrack(pid_);
  // The child is not reaped, so its id cannot have been given to another
  // process, group or session: the kills reach only this tree. Everything is
  // stopped first: a stopped process cannot fork, and a process that left
  // the session (setsid) is still found as a descendant while its parents
  // are alive. Processes may fork while the signals land, hence the rounds.
  ::kill(-pid_, SIGSTOP);
  ::kill(pid_, SIGSTOP);
  std::set<pid_t> stopped;
  for (int round = 0; round < 100; ++round) {
    bool found = false;
    for (pid_t p : process_tree_members(pid_)) {
      if (stopped.insert(p).second) {
        ::kill(p, SIGSTOP);
        found = true;
      }
    }
    if (!found) break;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  for (pid_t p : stopped) ::kill(p, SIGKILL);
  for (int round = 0; round < 100; ++round) {
    auto members = process_tree_members(pid_);
    if (members.empty()) break;
    for (pid_t p : members) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stdin_.reset();
  reap();
}

std::vector<pid_t> process_tree_members(pid_t leader) {
  std::vector<ProcStat> all;
  for (const auto& s : read_all_proc_stats()) {
    if (s.pid != leader && s.runs()) all.push_back(s);
  }
  // The leader's session and group, then every descendant of the leader or
  // of a member, whatever session it moved to.
  std::set<pid_t> tree{leader};
  for (const auto& s : all) {
    if (s.session == leader || s.pgrp == leader) tree.insert(s.pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& s : all) {
      if (tree.count(s.ppid) != 0 && tree.insert(s.pid).second) grew = true;
    }
  }
  tree.erase(leader);
  return {tree.begin(), tree.end()};
}

namespace {

// Whether the environment block in the file `path` holds `want` as an entry.
bool environment_file_has(const std::string& path, const std::string& want) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[16384];
  // An environment is at most a few MiB; what lies beyond is not looked at.
  while (text.size() < (std::size_t{8} << 20)) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    if (rest.substr(0, nul) == want) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

}  // namespace

bool process_environment_has(pid_t pid, std::string_view name, std::string_view value) {
  const std::string want = std::string(name) + "=" + std::string(value);
  const std::string dir = "/proc/" + std::to_string(pid);
  if (environment_file_has(dir + "/environ", want)) return true;
  // A process whose main thread has ended shows an empty environment; its
  // other threads share the same one.
  if (!other_thread_runs(pid)) return false;
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (environment_file_has(dir + "/task/" + e->d_name + "/environ", want)) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

void signal_held(const HeldProcesses& held, int sig) {
  for (const auto& [pid, fd] : held) signal_one(pid, fd.get(), sig);
}

void hold_processes(HeldProcesses& held, const std::function<std::vector<pid_t>(const std::vector<ProcStat>&)>& pick,
                    const std::function<bool(const ProcStat&)>& belongs,
                    const std::function<bool(const ProcStat& member)>& group_is_ours, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> groups_stopped;
  std::set<pid_t> group_unknown;  // held, its group not stopped yet
  for (const auto& [pid, fd] : held) group_unknown.insert(pid);
  // A held process seen stopped cannot leave its group or end: its group id
  // cannot pass to another group while the signal is sent.
  auto stop_groups = [&] {
    for (auto it = group_unknown.begin(); it != group_unknown.end();) {
      if (!process_stopped(*it)) {
        ++it;
        continue;
      }
      auto now = read_proc_stat(*it);
      if (now && now->pgrp > 1 && now->pgrp != own_group && groups_stopped.insert(now->pgrp).second) {
        ::kill(-now->pgrp, SIGSTOP);
      }
      it = group_unknown.erase(it);
    }
  };
  for (;;) {
    const auto all = read_all_proc_stats();
    // A group whose id stays its own is stopped at once, whichever of its
    // members runs by now: a chain that forks faster than a listing is read
    // shows in it only members that have ended already.
    bool stopped_group = false;
    if (group_is_ours) {
      for (const auto& s : all) {
        if (s.pgrp <= 1 || s.pgrp == own_group || groups_stopped.count(s.pgrp) != 0 || !group_is_ours(s)) continue;
        groups_stopped.insert(s.pgrp);
        ::kill(-s.pgrp, SIGSTOP);
        stopped_group = true;
      }
    }
    std::vector<pid_t> fresh;
    for (pid_t pid : pick(all)) {
      if (held.count(pid) == 0) fresh.push_back(pid);
    }
    if ((fresh.empty() && !stopped_group) || std::chrono::steady_clock::now() >= deadline) break;
    // One that ends before it is held may have forked: the next listing
    // looks again.
    for (pid_t pid : fresh) {
      UniqueFd fd(open_pidfd(pid));
      if (!fd && errno != ENOSYS) continue;  // it has ended
      // Seen again once held: the id may have passed to another process
      // between the listing and the taking.
      auto now = read_proc_stat(pid);
      if (!now || !now->runs() || !belongs(*now)) continue;
      signal_one(pid, fd.get(), SIGSTOP);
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
  if (!make_pipe(out, ec) || !make_pipe(err, ec) || !make_pipe(error, ec) || !make_pipe(control, ec)) {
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
  plan.control_r = control[0];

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
  run.reaper_ = pid;
  track(pid);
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

void ContainedRun::end() {
  if (reaper_ <= 0) return;
  untrack(reaper_);
  const pid_t self = ::getpid();
  // Every process of the run is held (a pidfd, or -1 where the system has
  // none) and stopped first: a stopped process cannot fork, and the reaper
  // keeps the ids of those that ended. A process runs while any of its
  // threads does, also when its main thread has ended.
  HeldProcesses held;
  auto marked = [&](pid_t pid) { return process_environment_has(pid, kContainedRunMark, mark_); };
  // The run's processes: the reaper's session and group, every process of
  // this user's that carries the mark, and every descendant of those or of
  // the reaper, whatever session it moved to.
  std::set<pid_t> tree;
  auto pick = [&](const std::vector<ProcStat>& all) {
    std::vector<const ProcStat*> running;
    for (const auto& s : all) {
      if (s.pid != reaper_ && s.pid != self && s.runs()) running.push_back(&s);
    }
    tree = {reaper_};
    for (const auto& [pid, fd] : held) tree.insert(pid);
    for (const auto* s : running) {
      if (s->session == reaper_ || s->pgrp == reaper_ || (tree.count(s->pid) == 0 && marked(s->pid))) {
        tree.insert(s->pid);
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto* s : running) {
        if (tree.count(s->ppid) != 0 && tree.insert(s->pid).second) grew = true;
      }
    }
    std::vector<pid_t> out;
    for (const auto* s : running) {
      if (tree.count(s->pid) != 0) out.push_back(s->pid);
    }
    return out;
  };
  auto belongs = [&](const ProcStat& now) {
    return now.session == reaper_ || now.pgrp == reaper_ || tree.count(now.ppid) != 0 || marked(now.pid);
  };
  // The reaper reaps nothing: the id of a child of the reaper, running or
  // ended, stays with it until the reaper ends, and so does the id of the
  // group it leads, whose members are all processes of the run.
  auto group_is_ours = [&](const ProcStat& member) {
    if (member.pgrp == reaper_) return true;
    auto leader = read_proc_stat(member.pgrp);
    return leader && leader->ppid == reaper_;
  };
  hold_processes(held, pick, belongs, group_is_ours, kContainedRunHoldLimit);
  // Each is asked to end first, so that a daemon takes its own files with it
  // (an ssh-agent its socket and folder); what has not ended after a short
  // while, or was started meanwhile, is stopped with the rest and killed.
  if (!held.empty()) {
    for (const auto& [pid, fd] : held) {
      signal_one(pid, fd.get(), SIGTERM);
      signal_one(pid, fd.get(), SIGCONT);
    }
    wait_ended(held, kContainedRunTermWait);
    signal_held(held, SIGSTOP);
    hold_processes(held, pick, belongs, group_is_ours, kContainedRunHoldLimit);
  }
  signal_held(held, SIGKILL);
  ::kill(reaper_, SIGKILL);
  control_.reset();
  int wstatus = 0;
  while (::waitpid(reaper_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  reaper_ = -1;
  // Returns once each has ended (a killed process may take a moment).
  wait_ended(held, std::chrono::seconds(5));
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
