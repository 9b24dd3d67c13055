#include "pty/stream.hpp"

#include "lib/log.hpp"
#include "pty/utf8.hpp"

#include <sys/epoll.h>

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <deque>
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

// The threads that readers and exit reports run on. Each piece of work has a
// thread to itself until it returns (a consumer that stalls holds up no other
// terminal); the thread then waits for the next piece instead of ending, and a
// few threads are kept waiting ahead, started in the background. Starting a
// thread maps its stack and ending one unmaps it: both take the address
// space's lock, which every other thread's page faults and every spawn wait
// for, so a spawn hands its reader to a waiting thread instead.
class PtyThreads {
 public:
  // The threads, set up on first use. Throws std::system_error when they cannot start.
  static PtyThreads& instance() {
    static PtyThreads* threads = new PtyThreads();  // lives as long as the process: never destroyed
    return *threads;
  }

  // Runs `work` on a waiting thread, or on a new one when none is waiting.
  // Throws std::system_error when no thread can be started for it.
  void run(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > queued_.size()) {
        queued_.push_back(std::move(work));
        work_cv_.notify_one();
        if (waiting_ - queued_.size() < kAhead) ahead_cv_.notify_one();
        return;
      }
      ahead_cv_.notify_one();
    }
    std::thread([this, work = std::move(work)]() mutable { serve(std::move(work), false); }).detach();
    started_.fetch_add(1);
  }

  std::size_t started() const { return started_.load(); }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ - queued_.size();
  }

 private:
  // Threads kept waiting ahead of need, and how long a thread beyond those
  // waits for work before it ends.
  static constexpr std::size_t kAhead = 4;
  static constexpr std::chrono::seconds kIdleLimit{60};

  PtyThreads() {
    std::thread([this] { keep_ahead(); }).detach();
  }

  // Runs `work`, then whatever is handed to this thread, until it has waited
  // kIdleLimit for nothing while more than kAhead others wait too.
  void serve(std::function<void()> work, bool ahead) {
    pthread_setname_np(pthread_self(), "qv-pty");
    for (;;) {
      if (work) {
        work();
        work = nullptr;  // what it held (the session's descriptors) goes now, not when the next arrives
      }
      std::unique_lock lock(mutex_);
      if (std::exchange(ahead, false)) --starting_;
      ++waiting_;
      bool handed = work_cv_.wait_for(lock, kIdleLimit, [this] { return !queued_.empty(); });
      --waiting_;
      if (!handed) {
        if (waiting_ >= kAhead) return;
        continue;
      }
      work = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  // Starts threads in the background while fewer than kAhead are waiting
  // unclaimed (or on their way).
  void keep_ahead() {
    pthread_setname_np(pthread_self(), "qv-pty-ahead");
    std::unique_lock lock(mutex_);
    for (;;) {
      ahead_cv_.wait(lock, [this] { return waiting_ - queued_.size() + starting_ < kAhead; });
      ++starting_;
      lock.unlock();
      bool started = true;
      try {
        std::thread([this] { serve({}, true); }).detach();
        started_.fetch_add(1);
      } catch (const std::system_error& e) {
        lib::log::warn(kStreamLog, "No thread to keep ready for terminals ({})", e.what());
        started = false;
      }
      lock.lock();
      if (!started) {
        --starting_;
        // Try again later; a spawn meanwhile starts its own thread.
        ahead_cv_.wait_for(lock, std::chrono::seconds(1));
      }
    }
  }

  std::mutex mutex_;  // guards the four below
  std::condition_variable work_cv_;
  std::condition_variable ahead_cv_;
  std::deque<std::function<void()>> queued_;  // handed over, not yet taken; never more than waiting_
  std::size_t waiting_ = 0;                   // threads waiting for work
  std::size_t starting_ = 0;                  // threads started ahead, not yet waiting
  std::atomic<std::size_t> started_{0};
};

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
      PtyThreads::instance().run([shared] { finish_exit(*shared); });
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
  PtyThreads& threads = PtyThreads::instance();
  auto done = std::make_shared<ReaderDone>();
  auto pending = std::make_unique<PendingExit>(PendingExit{std::move(spawned.child), std::move(spawned.slot),
                                                           std::move(spawned.session), done, std::move(on_exit)});
  // std::function needs a copyable callable: the reader's parts travel in a shared box.
  struct ReaderJob {
    PtyReader reader;
    OutputHandler out;
  };
  auto job = std::make_shared<ReaderJob>(ReaderJob{std::move(spawned.reader), std::move(out)});
  threads.run([job, done, policy] { run_pty_reader(std::move(job->reader), std::move(job->out), done, policy); });
  watch.add(std::move(pending));
}

std::size_t pty_threads_started() { return PtyThreads::instance().started(); }

std::size_t pty_threads_waiting() { return PtyThreads::instance().waiting(); }

}  // namespace quorvelle::pty
