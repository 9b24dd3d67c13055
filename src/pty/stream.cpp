#include "pty/stream.hpp"

#include "lib/log.hpp"
#include "pty/utf8.hpp"

#include <thread>

namespace quorvelle::pty {
namespace {

constexpr std::string_view kStreamLog = "quorvelle_lib::pty";
using Clock = std::chrono::steady_clock;

// One read takes at most this much; matches the kernel's pty buffer size, so
// a full buffer is emptied in one call.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

void ReaderDone::signal() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ReaderDone::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void run_pty_reader(PtyReader reader, OutputHandler out, std::shared_ptr<ReaderDone> done, CoalescePolicy policy) {
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  Utf8Decoder decoder;
  std::string pending;
  Clock::time_point oldest{};
  const std::size_t capacity = policy.max_bytes + kReadSize;
  auto deliver = [&] {
    if (pending.empty()) return;
    if (out.on_text) out.on_text(std::move(pending));
    // A consumer that copied the text leaves the buffer for the next chunk;
    // one that took it leaves an empty string.
    pending.clear();
    if (pending.capacity() < capacity) pending.reserve(capacity);
  };
  pending.reserve(capacity);

  // Set once the handles are closed: from then on only what is already
  // buffered is read, and it is delivered regardless of back-pressure (at
  // most the kernel's buffer), so the exit report follows all output.
  bool closed = false;
  for (;;) {
    if (!closed && out.paused && out.paused()) {
      // Deliver what is pending before stopping, so the consumer can drain to zero.
      deliver();
      if (reader.wait_closed(policy.pause_poll)) closed = true;
      continue;
    }
    auto timeout = std::chrono::milliseconds(-1);
    if (!pending.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(oldest + policy.max_delay - Clock::now());
      timeout = std::max(left, std::chrono::milliseconds(0));
    }
    auto r = reader.read_some(buf.get(), kReadSize, timeout);
    if (r.status == PtyReader::Status::End) break;
    if (r.status == PtyReader::Status::Timeout) {
      deliver();
      continue;
    }
    bool was_empty = pending.empty();
    decoder.decode(std::string_view(buf.get(), r.size), pending);
    if (pending.empty()) continue;  // only the start of a character so far
    auto now = Clock::now();
    if (was_empty) oldest = now;
    if (pending.size() >= policy.max_bytes || now - oldest >= policy.max_delay) deliver();
  }
  decoder.flush(pending);
  deliver();
  done->signal();
}

std::uint32_t wait_child_exit(PtyChild& child, LivePtySlot slot, PtySession& session, ReaderDone& done,
                              std::chrono::milliseconds reader_wait) {
  std::string error;
  auto code = child.wait(error);
  if (!code) {
    lib::log::warn(kStreamLog, "Waiting for PTY child failed: {}", error);
    code = 1;
  }
  slot.release();
  pty_close_handles(session);
  done.wait_for(reader_wait);
  return *code;
}

void start_pty_threads(SpawnedPty spawned, OutputHandler out, std::function<void(std::uint32_t)> on_exit,
                       CoalescePolicy policy) {
  auto done = std::make_shared<ReaderDone>();
  std::thread(run_pty_reader, std::move(spawned.reader), std::move(out), done, policy).detach();
  std::thread([child = std::move(spawned.child), slot = std::move(spawned.slot), session = std::move(spawned.session),
               done, on_exit = std::move(on_exit)]() mutable {
    auto code = wait_child_exit(child, std::move(slot), *session, *done);
    session.reset();
    if (on_exit) on_exit(code);
  }).detach();
}

}  // namespace quorvelle::pty
