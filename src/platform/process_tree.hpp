// Child processes started for the program's own work (one-shot CLI runs,
// chat turns): no shell, argv only, a session and process group of their own,
// and a kill that reaches the whole tree.
//
// The child is never reaped before the caller says so (`reap`, `kill_tree` or
// the destructor): exit is observed with WNOWAIT, so the child's id stays
// reserved as a process, process-group and session id until then, and a kill
// can never reach a process that took over a reused id.
#pragma once

#include "platform/proc_stat.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvelle::platform {

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  enum class Kind { Code, Signal };
  Kind kind = Kind::Code;
  int value = 0;
  bool success() const { return kind == Kind::Code && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  std::filesystem::path program;               // an absolute path; no search is made
  std::vector<std::string> args;               // after argv[0], in order
  std::map<std::string, std::string> env_set;  // on top of the inherited environment
  std::vector<std::string> env_remove;         // removed from the inherited environment
  std::filesystem::path cwd;                   // empty: the caller's folder
  bool stdin_pipe = false;                     // false: standard input is /dev/null
};

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// One started child. Not thread-safe: a caller that shares a child between
// threads (a cancel from another thread) guards it with its own lock.
class ChildProcess {
 public:
  // Starts the child with standard output and standard error as pipes. On
  // failure `ec` holds the system error (a missing or non-executable program
  // included) and nothing runs.
  static std::optional<ChildProcess> spawn(const SpawnOptions& options, std::error_code& ec);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was not reaped yet is killed with its tree and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The pipe ends; each can be taken once (an empty UniqueFd afterwards).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Has the child ended? Does not wait and does not reap. `ec` is set when
  // the question itself fails.
  std::optional<ExitStatus> poll_exit(std::error_code& ec);

  // Waits for the child's end without a limit and reaps it.
  ExitStatus reap();

  // Kills the child's process group, then every process left in its session,
  // closes its standard input, and waits for and reaps the child. Every
  // failure is ignored; calling it again, or after `reap`, does nothing.
  void kill_tree();

  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// A program run so that nothing it starts outlives it: for a user's shell
// whose start-up files may start daemons (an agent that leaves its session
// and forks twice, a `nohup` job). The program runs under a reaper: a process
// forked from this one (so this program itself is not made a reaper for its
// other children) that is a child subreaper in a session of its own, starts
// the program in a process group of its own and then only waits. Every
// process the program starts, even one that leaves its session or whose
// parents end, stays a descendant of the reaper until `end`. Each also
// inherits a mark in its environment, the variable kContainedRunMark with a
// random value made for this run, by which `end` finds one that got away all
// the same (one started by a service the run handed its environment to).
//
// Should this program end before `end` has (a kill, a crash, its exit), the
// reaper sees its control socket close and ends the run itself, as `end`
// would: every process of its tree, and every one carrying the mark that is
// no member of a user's job, is asked to end, then killed, round after round,
// until none of them runs, a process of its tree that is no child of the
// reaper yet included. So does a reaper asked to end (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT) before `end` has begun. No signal of the run's end reaches
// the reaper: `end` tells it on the control socket, and kills it only when
// it does not end within its own bound.
inline constexpr const char* kContainedRunMark = "QUORVELLE_RUN_MARK";

class ContainedRun {
 public:
  // Starts the program with standard output and standard error as pipes.
  // On failure `ec` holds the system error (a missing or non-executable
  // program included) and nothing runs.
  static std::optional<ContainedRun> spawn(const SpawnOptions& options, std::error_code& ec);

  ContainedRun(ContainedRun&& o) noexcept;
  ContainedRun& operator=(ContainedRun&&) = delete;
  ContainedRun(const ContainedRun&) = delete;
  ContainedRun& operator=(const ContainedRun&) = delete;
  ~ContainedRun() { end(); }

  pid_t reaper_pid() const { return reaper_; }
  const std::string& mark() const { return mark_; }

  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Stops, then kills, every descendant of the reaper and every process of
  // this user that carries the run's mark (but for one in a process group
  // whose other running members neither are the run's nor carry the mark:
  // a user's job, which runs on), then has the reaper kill whatever of its
  // tree is left and end, and returns once they have ended (waiting a
  // bounded time for each). A process is signalled only through a pidfd
  // taken on it after it was seen to belong to the run, and a group only
  // while a child of the reaper keeps its id, so a reused process id never
  // brings a signal to another program. Calling it again does nothing.
  void end();

 private:
  ContainedRun() = default;
  // Tells the reaper the end has begun; true once it answered that it keeps
  // its children's ids until the control socket closes.
  bool reaper_keeps_ids();
  pid_t reaper_ = -1;
  std::string mark_;
  UniqueFd stdout_, stderr_;
  UniqueFd control_;  // the reaper ends the run when this closes (this process ended)
};

// Processes held while they are ended, each by a pidfd taken while it was
// seen to belong to what is ended: a signal goes through the pidfd alone, so
// that it never reaches a process that took over the id. A held process that
// has been reaped is dropped at the next listing; its id may name another
// process by then.
using HeldProcesses = std::map<pid_t, UniqueFd>;

// Stops (SIGSTOP) and holds every running process that `pick` chooses from
// a listing of all processes and that `belongs` still accepts once a pidfd
// is taken on it. `stop_group` is asked for the group of each listed process
// (running or ended) and of each held process seen stopped: it stops that
// group with one signal, which reaches a child forked meanwhile as well (it
// cannot leave its parent's group before it runs), when the group is one to
// end and its id cannot pass to another group while the signal is sent (a
// group whose id is that of a child not reaped yet), and answers whether it
// did. Lists again until a listing shows no chosen process that is not held,
// or `limit` has passed: a stopped process cannot fork, so a chain that keeps
// forking, each parent ending, is caught once its group is stopped. Once
// `limit` has passed, every running member of a group it stopped is held
// before it returns (none is left stopped for good). This process's own
// group is never offered to `stop_group`.
void hold_processes(HeldProcesses& held, const std::function<std::vector<pid_t>(const std::vector<ProcStat>&)>& pick,
                    const std::function<bool(const ProcStat&)>& belongs,
                    const std::function<bool(const ProcStat& member)>& stop_group, std::chrono::milliseconds limit);

// Sends `sig` to every held process, through its pidfd.
void signal_held(const HeldProcesses& held, int sig);

// Whether the process held by `pidfd` has not been reaped yet: its id still
// names it (a process that has ended and is not reaped included). Read
// /proc/<pid> first, then ask this: when it answers true, what was read was
// that process's.
bool pidfd_holds_id(int pidfd);

// Sends `sig` to the process group `pgrp` through a pidfd on its leader (the
// process whose id the group's is, ended or not), when that leader, seen
// once the pidfd was taken, still leads the group and `ours` accepts it: the
// signal reaches that group alone, whatever became of the id. Answers false,
// signalling nothing, when the leader has been reaped or where the system
// cannot signal a group through a pidfd (Linux before 6.9).
bool signal_group_through_leader(pid_t pgrp, const std::function<bool(const ProcStat& leader)>& ours, int sig);

// Sends `sig` to the process group of `member` when a pidfd taken on the
// member shows it, after its state was read, not reaped and still in that
// group, and `ours` accepts that state: a group's id is its own while a
// member of it, ended or not, is not reaped, and ids are given out in turn
// through the whole range, so the id does not pass to another group within
// that moment. For a group whose leader has been reaped (a job whose first
// process forked and ended), which no pidfd on its leader can reach.
// Answers false, signalling nothing, otherwise.
bool signal_group_kept_by(const ProcStat& member, const std::function<bool(const ProcStat& now)>& ours, int sig);

// Whether the environment of process `pid`, as /proc shows it, holds
// `name`=`value`. False when it cannot be read. A process whose main thread
// has ended shows its environment only through its other threads; those are
// read then.
bool process_environment_has(pid_t pid, std::string_view name, std::string_view value);

// The processes whose session or process group is `leader`, and every
// descendant of the leader or of those (ended processes and the leader
// itself excluded), read from /proc.
std::vector<pid_t> process_tree_members(pid_t leader);

// True while `pid` names a process that has not ended: one of its threads
// runs (a zombie has ended; a process whose main thread ended while another
// thread works on has not).
bool process_alive(pid_t pid);

// For the program's exit: kills the process group of every child started with
// ChildProcess and not reaped yet. Does not wait and does not reap. A
// ContainedRun's reaper is not among them: it ends its run itself once this
// process has gone.
void kill_remaining_children();

}  // namespace quorvelle::platform
