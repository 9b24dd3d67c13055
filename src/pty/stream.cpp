#include "pty/stream.hpp"

#include "lib/log.hpp"
#include "pty/utf8.hpp"

#include <sys/epoll.h>

#include <pthread.h>
#include <cerrno>
#include <map>
#include <system_error>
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

namespace {

// What the exit of one child needs, from its exit until its report.
struct PendingExit {
  PtyChild child;
  LivePtySlot slot;
  std::shared_ptr<PtySession> session;
  std::shared_ptr<ReaderDone> done;
  std::function<void(std::uint32_t)> on_exit;
};

void finish_exit(PendingExit& p) {
  auto code = wait_child_exit(p.child, std::move(p.slot), *p.session, *p.done);
  p.session.reset();
  if (p.on_exit) p.on_exit(code);
}

// One thread watches every running child for its exit. The exit itself (the
// reap, the end of the child's session, the wait for the reader, the report)
// then runs on a thread of its own, so a slow exit never holds up another.
// A running child thus costs one thread, its reader, instead of two: every
// thread started maps its stack and every thread ended unmaps it, which takes
// the address-space lock that all threads' page faults and spawns queue on.
class ExitWatch {
 public:
  // The watch, started on first use. Throws std::system_error when it cannot start.
  static ExitWatch& instance() {
    static ExitWatch* watch = new ExitWatch();  // lives as long as the process: never destroyed
    return *watch;
  }

  // Hands `pending` over; finish_exit runs once its child has exited.
  void add(std::unique_ptr<PendingExit> pending) {
    int fd = pending->child.exit_fd();
    if (fd < 0) {
      start(std::move(pending));
      return;
    }
    std::lock_guard lock(mutex_);
    auto it = pending_.insert_or_assign(fd, std::move(pending)).first;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = errno;
      pending_.erase(it);
      throw std::system_error(err, std::generic_category(), "watching a child's exit");
    }
  }

 private:
  struct EpollFd {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    ~EpollFd() {
      if (fd >= 0) ::close(fd);
    }
  };

  ExitWatch() {
    if (epoll_.fd < 0) throw std::system_error(errno, std::generic_category(), "watching child exits");
    std::thread([this] { run(); }).detach();
  }

  // Runs finish_exit on a thread of its own; on this one when none can start.
  static void start(std::unique_ptr<PendingExit> pending) {
    std::shared_ptr<PendingExit> shared = std::move(pending);
    try {
      std::thread([shared] { finish_exit(*shared); }).detach();
    } catch (const std::system_error& e) {
      lib::log::warn(kStreamLog, "No thread for a child's exit ({}); finishing it on the watch", e.what());
      finish_exit(*shared);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "qv-pty-exits");
    epoll_event events[32];
    for (;;) {
      int n = ::epoll_wait(epoll_.fd, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        lib::log::error(kStreamLog, "Watching child exits failed: {}", os_error_text(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::unique_ptr<PendingExit> pending;
        {
          std::lock_guard lock(mutex_);
          auto it = pending_.find(events[i].data.fd);
          if (it == pending_.end()) continue;
          ::epoll_ctl(epoll_.fd, EPOLL_CTL_DEL, it->first, nullptr);
          pending = std::move(it->second);
          pending_.erase(it);
        }
        start(std::move(pending));
      }
    }
  }

  EpollFd epoll_;
  std::mutex mutex_;                                     // guards pending_
  std::map<int, std::unique_ptr<PendingExit>> pending_;  // by the child's exit descriptor
};

}  // namespace

void start_pty_threads(SpawnedPty spawned, OutputHandler out, std::function<void(std::uint32_t)> on_exit,
                       CoalescePolicy policy) {
  ExitWatch& watch = ExitWatch::instance();
  auto done = std::make_shared<ReaderDone>();
  auto pending = std::make_unique<PendingExit>(PendingExit{std::move(spawned.child), std::move(spawned.slot),
                                                           std::move(spawned.session), done, std::move(on_exit)});
  std::thread(run_pty_reader, std::move(spawned.reader), std::move(out), done, policy).detach();
  watch.add(std::move(pending));
}

}  // namespace quorvelle::pty
