// The credential store for tests: libsecret's file backend on a keyring file
// of this process's own, so tests need no daemon and never touch the user's
// keyring. libsecret picks its backend once per process, so this must run
// before the first credential-store call and is never undone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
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

// The keyring's password prompter (gcr's), which the session bus starts when
// the keyring asks for a prompt, under one of these names.
inline constexpr const char* kPrompterBusNames[] = {"org.gnome.keyring.SystemPrompter",
                                                    "org.gnome.keyring.PrivatePrompter"};

// What the prompter did while a test waited for a prompt window, so that a
// prompt that never came says whether the prompter could not start, or ran
// and showed nothing: look() is called while waiting, said() tells it.
class PrompterWatch {
 public:
  // Notes a prompter process of this session (on this process's session
  // bus), the process holding a prompter's name on the bus, and whether it
  // has a window on the display, and shows one.
  void look();
  // The sentence for a prompt window that did not come.
  std::string said() const;

 private:
  long process_ = 0;     // a prompter process of this session, named on the bus or not
  long pid_ = 0;         // the one that took a prompter's name
  bool window_ = false;  // it made a window
  bool shown_ = false;   // it showed one (named shown_name_)
  std::string shown_name_;
  int looks_ = 0;
};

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

// Stops the Secret Service's process (SIGSTOP) at an exact point of this
// process's next call of `method` to it: as the call leaves (`Sent`: the
// keyring never sees it before it continues), or as its reply arrives, before
// the caller sees it (`Answered`: the keyring stops just after answering). A
// filter on the process's shared session bus connection, which libsecret's
// calls go through, does it on the bus's own thread, so no later call of the
// caller's can slip in first. The keyring continues on resume() or at the end
// of the scope.
class KeyringStopAt {
 public:
  enum class When { Sent, Answered };
  KeyringStopAt(std::string method, When when);
  ~KeyringStopAt();
  KeyringStopAt(const KeyringStopAt&) = delete;
  KeyringStopAt& operator=(const KeyringStopAt&) = delete;
  // Waits at most `limit` until the point was reached and the keyring stopped.
  bool wait_stopped(std::chrono::milliseconds limit);
  void resume();
  struct State;

 private:
  State* state_;  // shared with the filter, which may still run once removed
  void* bus_ = nullptr;
  unsigned filter_ = 0;
};

// Loses the reply to this process's next call of `method` to the Secret
// Service: a filter on the shared session bus connection drops it as it
// arrives. The keyring has made the call and answers every other one, but the
// caller waits until the session bus gives up on it (25 s): the state of a
// keyring that continued after a stop while a call it held is still under
// way, held long enough to be seen. Only that one reply is lost.
class KeyringReplyLost {
 public:
  explicit KeyringReplyLost(std::string method);
  ~KeyringReplyLost();
  KeyringReplyLost(const KeyringReplyLost&) = delete;
  KeyringReplyLost& operator=(const KeyringReplyLost&) = delete;
  // True once the reply was dropped.
  bool lost();
  struct State;

 private:
  State* state_;  // shared with the filter, which may still run once removed
  void* bus_ = nullptr;
  unsigned filter_ = 0;
};

// The method calls this process sends to the Secret Service, as the session
// bus's monitor shows them (dbus-monitor), counted from a mark: a test stops
// the keyring at a chosen call of a save or delete.
class SecretServiceCalls {
 public:
  SecretServiceCalls();
  ~SecretServiceCalls();
  SecretServiceCalls(const SecretServiceCalls&) = delete;
  SecretServiceCalls& operator=(const SecretServiceCalls&) = delete;
  // True once the monitor shows this process's calls.
  bool ready() const { return ready_; }
  // Counts from now on.
  void mark();
  // The calls (their method names) seen since the mark.
  std::vector<std::string> since_mark();
  // Waits at most `limit` until `n` calls were seen since the mark.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit);

 private:
  void read_loop();
  void* bus_ = nullptr;  // GDBusConnection
  int pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string sender_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> calls_;
  std::size_t mark_ = 0;
};

// The words that run a command (the words after them) on an X display of its
// own: an Xvfb of 1024x768 without TCP that picks a free display itself
// (-displayfd) and the command, with DISPLAY set, started once the server
// takes connections; the server ends with the command. It never resets
// (-noreset): a server that resets when its last client leaves drops a client
// connecting at that moment, and the cases look for windows with short-lived
// clients while the keyring's prompter connects. Many of these start at
// once (the keyring cases run beside each other and beside other tests), and
// none waits on, or takes, another's display.
std::vector<std::string> own_display_command();

// The password of the login keyring in run_in_prompting_keyring (letters and
// digits only, so that it can be typed as X keys).
inline constexpr const char* kPromptKeyringPassword = "qvPromptKeyring7";

// Runs this executable's case `filter` as a child process in a session where
// a real keyring puts up its password prompts: a display of its own (Xvfb),
// a private session bus that can start gcr's prompter, and gnome-keyring with
// a login keyring made and unlocked with kPromptKeyringPassword in a home
// below `dir`. The child sees `child_var`=1 and none of this process's store
// settings. Answers its output (standard error too); `status` gets its exit
// status.
// With `with_display` false there is no display: the keyring's prompts cannot
// be shown.
std::string run_in_prompting_keyring(const std::filesystem::path& dir, const std::string& filter,
                                     const std::string& child_var, int& status, bool with_display = true);

// True when the output of a child run as above says that its one case passed.
bool child_passed(const std::string& out);

// In such a session: locks the login keyring over the bus, as the desktop
// does when the screen locks (no prompt). True when the keyring said so.
bool lock_keyring();

// The same lock asked for without waiting for its answer, over this process's
// own bus connection (a keyring that is stopped takes it when it continues,
// after the calls it already holds): true once the call has left the process.
bool send_lock_keyring();

// The password of the login keyring of the keyring-daemon test layer
// (scripts/test-layers/keyring-daemon).
inline constexpr const char* kDaemonKeyringPassword = "qv-test-password";

// Unlocks the login keyring with `password` over the bus, without a prompt,
// as the desktop's login does (gnome-keyring's own interface for it). True
// once it is unlocked.
bool unlock_keyring(const std::string& password);

// The keyring's password prompt on the display: waits at most `limit` for a
// visible prompt window other than `other_than`; its id, or "" when none came.
std::string wait_for_prompt(std::chrono::milliseconds limit, const std::string& other_than = "");

// Once a call to the store has been under way for the answer grace (the
// status reads "waiting"), as long as a user takes to read a prompt before
// closing it; false when that did not come within `limit`.
bool store_reads_waiting(std::chrono::milliseconds limit = std::chrono::seconds(30));

// The user at the prompt `window`, with real X keys: closes it (Escape), or
// answers it with the password. The keys are given again while the window
// stays up (a prompt just shown may not take keys yet), a few times at most.
// True once the window is gone.
bool close_prompt(const std::string& window);
bool answer_prompt(const std::string& window);

// Runs `call` on a thread of its own while the user answers, with the
// password, every prompt that comes up until it returns (at most `limit`).
template <typename Call>
auto with_prompts_answered(Call call, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto pending = std::async(std::launch::async, std::move(call));
  auto end = std::chrono::steady_clock::now() + limit;
  while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end) {
    std::string window = wait_for_prompt(std::chrono::milliseconds(200));
    if (!window.empty()) answer_prompt(window);
  }
  return pending.get();
}

}  // namespace quorvelle::testing
