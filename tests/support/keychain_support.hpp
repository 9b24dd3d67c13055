// The credential store for tests: libsecret's file backend on a keyring file
// of this process's own, so tests need no daemon and never touch the user's
// keyring. libsecret picks its backend once per process, so this must run
// before the first credential-store call and is never undone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::testing {

// Sets SECRET_BACKEND=file, SECRET_FILE_TEST_PATH and
// SECRET_FILE_TEST_PASSWORD (once per process) and answers the keyring file.
std::filesystem::path use_test_keychain();

// Runs `argv` with the current environment, waits for it and answers its
// standard output (and standard error too with `with_stderr`); `status` gets
// the exit status (-1 when it did not start).
std::string run_capture(const std::vector<std::string>& argv, int& status, bool with_stderr = false);

// A tool of tests/tools, built beside the test executables.
std::string tool_path(const std::string& name);

// `timeout <seconds> env` with this process's store settings and session bus
// removed: the start of a child's command line that must find its own store.
std::vector<std::string> command_without_test_store(int timeout_seconds);

// Waits at most `seconds` for the keyring's password prompt to be shown on
// DISPLAY and take keys (started on demand, it can take seconds to appear on a
// busy machine), then presses `keys` into it
// (tests/tools/qv-x-keys names: "Escape", "Return", "text:abc"). True when the
// prompt came and every key was sent.
bool keys_into_prompt(const std::vector<std::string>& keys, int seconds = 120);

// The process that owns `name` on the session bus, or 0.
long bus_name_pid(const std::string& name);

// Stops the Secret Service's process (SIGSTOP) until resume() or the end of
// the scope: a keyring that leaves every call unanswered.
class StoppedKeyring {
 public:
  StoppedKeyring();
  ~StoppedKeyring() { resume(); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  bool stopped() const { return pid_ > 0; }
  void resume();

 private:
  long pid_ = 0;
};

}  // namespace quorvelle::testing
