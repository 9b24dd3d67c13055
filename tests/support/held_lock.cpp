/*
 * Runs flock as a child process joined to this one by two pipes. The constructor waits until the
 * child's shell reports on one pipe that the lock is taken; release() closes the other, so the
 * child's cat reads end of file and exits, giving up the lock. release() then reaps the child, so
 * the lock is gone when it returns.
 */
#include "support/held_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace quorvelle::testing {

HeldLock::HeldLock(const std::filesystem::path& file) {
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made by dup2 below: if it also inherited in[1],
  // its cat would never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Says so once it holds the lock, then holds it until its input closes.
  std::vector<std::string> argv = {"flock", "--exclusive", file.string(), "sh", "-c", "echo held; exec cat >/dev/null"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "flock", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string said;
  // The line may arrive split over several reads, so the pieces are gathered in `said` before each
  // search.
  while (said.find("held\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[64];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    said.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  held_ = said.find("held\n") != std::string::npos;
}

void HeldLock::release() {
  if (to_child_ >= 0) {
    ::close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  held_ = false;
}

}  // namespace quorvelle::testing
