// The reader thread of every child, which streams decoded output in coalesced
// chunks, and the exit report, which follows only after the reader has
// delivered everything the child wrote. One thread watches every child for
// its exit and then hands each exit to a thread of its own.
#pragma once

#include "pty/pty.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorvelle::pty {

// Where the reader's output goes.
struct OutputHandler {
  // One non-empty chunk of text, in order; called on the reader thread. The
  // consumer may take the string or copy from it.
  std::function<void(std::string&& text)> on_text;
  // Back-pressure: while it answers true the reader delivers nothing more
  // and stops reading, so the child blocks on a full terminal; memory stays
  // bounded by the kernel's buffer plus one chunk. May be empty.
  std::function<bool()> paused;
};

struct CoalescePolicy {
  std::size_t max_bytes = 64 * 1024;        // deliver once this much is pending
  std::chrono::milliseconds max_delay{4};   // or when the oldest pending byte is this old
  std::chrono::milliseconds pause_poll{5};  // how often a paused reader looks again
};

// The reader's one-shot "done" signal to the exit watcher.
class ReaderDone {
 public:
  void signal();
  // True when signalled within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

// The reader loop: reads until the end of output, decodes UTF-8 (carrying an
// incomplete character to the next read; a stream that ends inside one gives
// U+FFFD), delivers coalesced chunks, then signals `done`.
void run_pty_reader(PtyReader reader, OutputHandler out, std::shared_ptr<ReaderDone> done, CoalescePolicy policy = {});

// How long the exit watcher waits for the reader after the child exited. The
// reader only returns what is already buffered once the handles are closed,
// so this bound is only reached by a consumer that stalls in on_text.
inline constexpr std::chrono::milliseconds kReaderDrainWait{5000};

// The exit wait shared by every watcher: waits for the child (exit code 1
// and a warning when waiting fails), releases the slot, closes the session's
// handles and waits for the reader to finish. Returns the exit code.
std::uint32_t wait_child_exit(PtyChild& child, LivePtySlot slot, PtySession& session, ReaderDone& done,
                              std::chrono::milliseconds reader_wait = kReaderDrainWait);

// Starts the reader on a thread of its own and hands the child to the exit
// watch. Once the child exited, a thread of its own runs wait_child_exit and
// then `on_exit(code)`. Throws std::system_error when the reader (or the
// watch) cannot be started; what was handed to it is released then (the slot
// among it). The threads are kept when their work is done and serve later
// readers and exits; a few wait ready ahead of need.
void start_pty_threads(SpawnedPty spawned, OutputHandler out, std::function<void(std::uint32_t)> on_exit,
                       CoalescePolicy policy = {});

// How many threads readers and exit reports have been given so far (kept
// threads serve again without counting again), and how many wait for work.
std::size_t pty_threads_started();
std::size_t pty_threads_waiting();

}  // namespace quorvelle::pty
