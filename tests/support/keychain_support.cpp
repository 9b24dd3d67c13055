#include "support/keychain_support.hpp"

#include "support/test_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

extern char** environ;

namespace quorvelle::testing {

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
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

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
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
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
  auto at = out.find("uint32 ");
  if (status != 0 || at == std::string::npos) return 0;
  return std::strtol(out.c_str() + at + 7, nullptr, 10);
}

StoppedKeyring::StoppedKeyring() : pid_(bus_name_pid("org.freedesktop.secrets")) {
  if (pid_ > 0 && ::kill(static_cast<pid_t>(pid_), SIGSTOP) != 0) pid_ = 0;
}

void StoppedKeyring::resume() {
  if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGCONT);
  pid_ = 0;
}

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

}  // namespace quorvelle::testing
