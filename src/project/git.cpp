#include "project/git.hpp"

#include "platform/engine_env.hpp"
#include "pty/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quorvelle::project {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Fds() {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of the child: ours, with GIT_TERMINAL_PROMPT=0 so git never
// waits for a password on a terminal.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_TERMINAL_PROMPT=") || platform::is_withheld_entry(entry)) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child and gives its wait status; -1 when waiting fails.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

GitRun run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
               std::chrono::milliseconds deadline) {
  GitRun run;
  Fds fds;
  if (::pipe2(fds.out, O_CLOEXEC) != 0 || ::pipe2(fds.err, O_CLOEXEC) != 0) return run;

  std::vector<std::string> argv = {"git"};
  for (const auto& a : git_fixed_arguments()) argv.push_back(a);
  for (const auto& a : args) argv.push_back(a);
  std::vector<std::string> env = child_environment();
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds.out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, fds.err[1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // A process group of its own, so the deadline can end git and everything it started.
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "git", &actions, &attr, argv_ptrs.data(), env_ptrs.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return run;  // Unavailable
  close_fd(fds.out[1]);
  close_fd(fds.err[1]);

  // Both pipes are drained together: git blocks when either one fills up.
  std::string out_bytes;
  const auto end = Clock::now() + deadline;
  bool timed_out = false;
  char buf[65536];
  while (fds.out[0] >= 0 || fds.err[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p[2] = {{fds.out[0], POLLIN, 0}, {fds.err[0], POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot watch the pipes: end the run rather than wait forever
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (i == 0) out_bytes.append(buf, static_cast<std::size_t>(got));
        continue;  // standard error is read only so git never blocks on it
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      close_fd(i == 0 ? fds.out[0] : fds.err[0]);
    }
  }

  // The outputs may close before git ends: wait for its exit within the same deadline.
  while (!timed_out) {
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) break;
    if (w != 0 && errno != EINTR) break;  // reap() below reports the failure
    if (Clock::now() >= end) {
      timed_out = true;
      break;
    }
    ::usleep(10000);
  }

  if (timed_out) {
    // The leader is not reaped yet, so its id still names the group.
    ::kill(-pid, SIGKILL);
    close_fd(fds.out[0]);
    close_fd(fds.err[0]);
    reap(pid);
    run.status = GitRun::Status::TimedOut;
    return run;
  }

  int status = reap(pid);
  if (status == -1) return run;  // Unavailable
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFEXITED(status) && run.exit_code == 0) {
    run.status = GitRun::Status::Ok;
    run.output = pty::decode_utf8_lossy(out_bytes);
  } else {
    run.status = GitRun::Status::Failed;
  }
  return run;
}

}  // namespace quorvelle::project
