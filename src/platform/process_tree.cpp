#include "platform/process_tree.hpp"

#include "platform/engine_env.hpp"
#include "platform/proc_stat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    if (s.pid != leader && s.state != 'Z' && s.state != 'X') all.push_back(s);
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

bool process_alive(pid_t pid) {
  auto s = read_proc_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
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
