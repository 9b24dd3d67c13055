// Pseudo-terminal sessions on POSIX: one child process per pseudo-terminal,
// started as the leader of its own session with the terminal as its
// controlling tty.
//
// pty_spawn() hands back three parts that go to different owners:
//   - a shared PtySession: write input, resize, kill (held by the terminal or
//     agent record and by the exit watcher);
//   - a PtyReader: the output source, read by one reader thread (stream.hpp);
//   - a PtyChild and a LivePtySlot: waited on and released by the exit watcher.
//
// At most kLivePtyLimit children are alive at once, terminals and agents
// together: each spawn holds one LivePtySlot, released when the child has
// exited (or when the parts are dropped without starting a watcher).
//
// Kills reach the whole session: the leader through its pidfd, its process
// group, and every process whose session or process group is the leader's
// id (background jobs of a job-control shell have groups of their own). The
// leader is reaped only by the exit watcher and never while a kill is
// signalling, so its id cannot be reused by an unrelated process while it is
// being used as a signal target.
#pragma once

#include "pty/answers.hpp"
#include "pty/query_responder.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle::pty {

inline constexpr std::size_t kLivePtyLimit = 128;

// How long a killed session has between SIGHUP and SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{150};

// How long, at most, what is left after the grace is listed again and
// stopped before the kill (a job whose processes keep forking).
inline constexpr std::chrono::milliseconds kKillHoldLimit{1000};

// An operation's error: a message and the chain of causes beneath it.
struct PtyError {
  std::string message;
  std::vector<std::string> causes;
  // The message, then each cause preceded by ": ".
  std::string with_causes() const;
};

// "<system text> (os error <n>)" for an errno value.
std::string os_error_text(int err);

struct PtySpawnRequest {
  std::string program;                     // absolute, or looked up in the child's PATH
  std::vector<std::string> args;           // after the program, in order
  std::string cwd;                         // working folder of the child
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  // When the child ends, whatever is left of its session and process group
  // (background jobs) is ended too, as a kill would, before it is reaped.
  bool end_session_on_exit = false;
  // The child's cursor-position, status and attributes queries are answered
  // here as soon as they are read (QueryResponder), for a window terminal
  // that keeps `scrollback` lines; the window's own answers to them are then
  // dropped (pty_write_answers). Otherwise the window answers them.
  bool answer_queries = false;
  std::uint32_t scrollback = 0;
};

namespace detail {
struct MasterFd;
struct WakeFd;
struct Process;
}  // namespace detail

// The number of live slots (children spawned and not yet seen exiting).
std::size_t live_pty_count();

// One unit of the live-children count; released on destruction.
class LivePtySlot {
 public:
  LivePtySlot() = default;
  ~LivePtySlot() { release(); }
  LivePtySlot(LivePtySlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LivePtySlot& operator=(LivePtySlot&& o) noexcept;
  LivePtySlot(const LivePtySlot&) = delete;
  LivePtySlot& operator=(const LivePtySlot&) = delete;

  // Reserves a unit; nullopt when kLivePtyLimit are held.
  static std::optional<LivePtySlot> reserve();
  void release();
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The shared handle of one child. Each of the three parts has its own lock
// and no operation holds two of them: a write blocked on a full terminal
// input holds only the writer lock, so kill and resize still proceed.
class PtySession {
 public:
  ~PtySession();
  // The child's process id.
  std::optional<std::uint32_t> pid() const { return pid_; }

 private:
  friend struct SessionAccess;
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<detail::WakeFd> wake_;  // set once by pty_close_handles; never reset
  std::mutex master_mutex_;               // guards master_ (resize)
  std::shared_ptr<detail::MasterFd> master_;
  std::mutex writer_mutex_;  // guards writer_ (input) and answers_unread_
  std::shared_ptr<detail::MasterFd> writer_;
  // Answers were dropped unwritten, the child's input full: until it takes input again, answers do not wait.
  bool answers_unread_ = false;
  // Keys on their way to pty_write (see KeysComing).
  std::atomic<int> keys_coming_{0};
  std::shared_ptr<detail::Process> killer_;    // its own lock inside
  std::shared_ptr<AnswerGate> answers_;        // its own lock inside; shared with the reader
  std::shared_ptr<QueryResponder> responder_;  // its own lock inside; shared with the reader; may be null
};

// The output side of the master. read_some() contract (used by the reader
// thread in stream.hpp): waits until output is available or the session's
// handles are closed; after the close it only returns what is already
// buffered, then end of stream.
class PtyReader {
 public:
  PtyReader() = default;
  PtyReader(std::shared_ptr<detail::MasterFd> master, std::shared_ptr<detail::WakeFd> wake,
            std::shared_ptr<AnswerGate> answers = nullptr, std::shared_ptr<QueryResponder> responder = nullptr,
            std::weak_ptr<PtySession> session = {});

  enum class Status { Data, Timeout, End };
  struct Result {
    Status status;
    std::size_t size = 0;
  };
  // Reads up to `cap` bytes into `buf`, waiting at most `timeout` (negative:
  // no limit) while the session is open. End: end of output (the child side
  // is closed), a read error, or the handles were closed and nothing more
  // arrived within a short quiet period. Every query in what is read is
  // stamped with the process group in front of the terminal before the read
  // returns, so before anyone can have seen it (see answers.hpp). With a
  // responder, the queries it answers are answered before the read returns
  // (written to the child's input without waiting: when the child does not
  // read its input, or a write of keys holds the input, they are kept for
  // the next call, and dropped once more than kMaxPendingReplies wait).
  Result read_some(char* buf, std::size_t cap, std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the handles to be closed; true when they were.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  void stamp_queries(std::string_view bytes);
  void send_replies();

  static constexpr std::size_t kMaxPendingReplies = 4096;

  std::shared_ptr<detail::MasterFd> master_;
  std::shared_ptr<detail::WakeFd> wake_;
  std::shared_ptr<AnswerGate> answers_;
  QueryScanner queries_;
  std::vector<QueryKind> found_;
  std::shared_ptr<QueryResponder> responder_;
  std::weak_ptr<PtySession> session_;
  std::string replies_;  // answers not written yet
  bool draining_ = false;
  std::chrono::steady_clock::time_point drain_until_{};
};

// The child process: its id, and the wait for its exit.
class PtyChild {
 public:
  PtyChild() = default;
  explicit PtyChild(std::shared_ptr<detail::Process> process);

  std::optional<std::uint32_t> pid() const;
  // A descriptor that becomes readable once the child has exited (its
  // pidfd; -1 without a child). Owned by the child: valid while it lives.
  int exit_fd() const;

  // Blocks until the child exits, then reaps it. The code is the exit status,
  // or 128 + the signal number when a signal ended it. nullopt and `error`
  // set when waiting failed.
  std::optional<std::uint32_t> wait(std::string& error);

 private:
  std::shared_ptr<detail::Process> process_;
};

struct SpawnedPty {
  std::shared_ptr<PtySession> session;
  PtyReader reader;
  PtyChild child;
  LivePtySlot slot;
};

struct SpawnResult {
  std::optional<SpawnedPty> spawned;
  PtyError error;  // when !spawned
  bool ok() const { return spawned.has_value(); }
};

// Starts the child. Blocking (process creation): never call it from the
// asynchronous runtime's threads. Errors: the live-children limit ("Too many
// terminals and agents are running (limit 128); close some first"), "Failed
// to open PTY", "Failed to spawn <program>" (a bad program or working folder,
// with the system's reason as cause).
SpawnResult pty_spawn(const PtySpawnRequest& request);

// Writes all of `bytes` unchanged to the child's input. Keys the terminal
// turns into a signal for the group in front (Ctrl+C, Ctrl+\, Ctrl+Z while
// its ISIG is on) interrupt it for the answers' gate (AnswerGate::interrupted),
// and the input that waits unread is dropped first, as the terminal drops it
// once it reads such a key (unless NOFLSH), so the key goes in at once even
// where the child read none of its input. "Process has exited" once the
// handles are closed; "Failed to write to PTY" on an I/O error.
std::optional<PtyError> pty_write(PtySession& session, std::string_view bytes);

// Marks keys (not answers) on their way to pty_write, from before they are
// queued behind the terminal's earlier writes until they are written (this
// object's life): meanwhile pty_write_answers does not wait for room in the
// child's input, and one that waits stops waiting, so the keys (Ctrl+C among
// them) do not wait behind answers a child that reads nothing has no room
// for. What of those answers does not fit is dropped, as after a wait.
class KeysComing {
 public:
  explicit KeysComing(std::shared_ptr<PtySession> session);
  ~KeysComing();
  KeysComing(KeysComing&& o) noexcept : session_(std::move(o.session_)) {}
  KeysComing& operator=(KeysComing&&) = delete;
  KeysComing(const KeysComing&) = delete;
  KeysComing& operator=(const KeysComing&) = delete;

 private:
  std::shared_ptr<PtySession> session_;
};

// Writes the emulator's answers to the program's queries (what the emulator
// sent while it parsed output, not typed keys). On a session that answers
// its cursor-position, status and attributes queries itself
// (PtySpawnRequest::answer_queries), the emulator's answers of those kinds are
// dropped: they were answered already. Each other answer goes in only
// while a process group that asked that kind of question is in front of the
// terminal and alive, and within AnswerGate::kAnswerWait of the query's read
// (a program that asked longer ago has given up waiting, and would read it as
// typed keys); the others are dropped (logged at debug level). Bytes that
// answer no known query go in unchanged. `answers` may be a batch of many:
// each is judged as if it had come alone (admitted_answers). While the
// child reads no input, the answers wait for room at most kAnswerWait; what
// is not written by then is dropped (logged at debug level), and later
// answers do not wait until the child takes input again; nor while keys
// are coming (KeysComing). Errors as pty_write.
std::optional<PtyError> pty_write_answers(PtySession& session, std::string_view answers);

// Sets the terminal size (the foreground process group gets SIGWINCH).
std::optional<PtyError> pty_resize(PtySession& session, std::uint16_t cols, std::uint16_t rows);

// Ends every process of the child's session (SIGHUP, then SIGKILL for what
// is left after kKillGrace, stopped first so that none forks past it), then
// closes the handles. Blocks up to the grace and the stopping:
// not for the asynchronous runtime's threads nor the main thread. A failure
// (the child was already reaped) is only logged at debug level.
void pty_kill(PtySession& session);

// pty_kill for many sessions at once: every session gets its hangup at the
// same moment and they share one grace, so the whole batch takes about as
// long as one kill. Null entries are skipped.
void pty_kill_sessions(const std::vector<PtySession*>& sessions);
void pty_kill_sessions(const std::vector<std::shared_ptr<PtySession>>& sessions);

// Whether the child has exited (reaped or not yet): a kill sent now would not
// be what ended it. Does not block.
bool pty_exited(PtySession& session);

// Takes the writer and the master out of the session and wakes the reader,
// which then returns what is buffered and ends. A second call does nothing.
void pty_close_handles(PtySession& session);

// Sleeps `delay`, then writes `text` when the session still exists. Errors
// are dropped. Meant as the body of a one-shot thread.
void delayed_pty_writer(std::weak_ptr<PtySession> session, std::string text, std::chrono::milliseconds delay);

}  // namespace quorvelle::pty
