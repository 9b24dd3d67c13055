#include "app/ending_signals.hpp"

#include "app/lifecycle.hpp"
#include "lib/log.hpp"
#include "platform/keyring_changes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace quorvelle::app {
namespace {

namespace log = lib::log;

constexpr std::string_view kSignalsLog = "quorvelle_lib";
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Set before the handler is installed, never changed after.
int signal_pipe_write = -1;
pid_t signal_owner = 0;

// The handler: async-signal-safe calls only. A child forked from a thread of
// ours that has not replaced itself yet (it may still hold the handler and
// the pipe) takes the signal as its default action would.
extern "C" void on_ending_signal(int signo) {
  const int saved = errno;
  if (::getpid() != signal_owner) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signo, &dfl, nullptr);
    ::raise(signo);
    errno = saved;
    return;
  }
  const auto byte = static_cast<unsigned char>(signo);
  // Non-blocking: with the pipe full, the ending has signals enough.
  [[maybe_unused]] auto written = ::write(signal_pipe_write, &byte, 1);
  errno = saved;
}

// The first signal's ending has recorded the changes left (a later signal
// then need not).
std::atomic<bool> recorded{false};

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

// The first signal: stops every process, records the keyring changes left,
// then ends as the end of a close does (end_process records again what is
// still waiting then, and ends the process).
[[noreturn]] void end_by_signal(lib::AppContext& app, int signo, const EndingNotice& tell) {
  auto waiting = platform::keyring_changes_waiting();
  log::warn(kSignalsLog, "{} received: ending{}", signal_name(signo),
            waiting.empty() ? std::string() : " with " + std::to_string(waiting.size()) + " keyring changes waiting");
  try {
    stop_all_agents_async(app);
  } catch (const std::exception& e) {
    log::error(kSignalsLog, "stopping every process at {} failed: {}", signal_name(signo), e.what());
  }
  record_keyring_changes_left(app, tell);
  recorded.store(true);
  end_process(app, 128 + signo, tell);
}

// A later signal: the program ends now. When the first one's record is not
// written yet (it may wait for another instance's lock on the shared record),
// the changes left go to a file of this instance's own at once.
[[noreturn]] void end_now(lib::AppContext& app, int signo) {
  log::warn(kSignalsLog, "{} received again: ending now", signal_name(signo));
  if (!recorded.load()) record_keyring_changes_left(app, {}, /*at_once=*/true);
  std::fflush(nullptr);
  std::_Exit(128 + signo);
}

void watch(int read_end, lib::AppContext* app, EndingNotice tell) {
  pthread_setname_np(pthread_self(), "qv-signals");
  bool begun = false;
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_end, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      log::error(kSignalsLog, "the signals' pipe could not be read: {}", n < 0 ? std::strerror(errno) : "closed");
      return;
    }
    const int signo = byte;
    if (!begun) {
      begun = true;
      std::thread([app, signo, tell] {
        pthread_setname_np(pthread_self(), "qv-ending");
        end_by_signal(*app, signo, tell);
      }).detach();
      continue;
    }
    end_now(*app, signo);
  }
}

}  // namespace

void end_on_signals(lib::AppContext& app, EndingNotice tell) {
  static std::once_flag once;
  std::call_once(once, [&app, &tell] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      log::error(kSignalsLog, "the signals' pipe could not be made ({}): they end the program at once",
                 std::strerror(errno));
      return;
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    signal_pipe_write = fds[1];
    signal_owner = ::getpid();
    std::thread(watch, fds[0], &app, std::move(tell)).detach();
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kEndingSignals) {
      // A signal ignored from the start stays ignored: a program started
      // with nohup (or in the background of a script) is meant to outlive it.
      struct sigaction before {};
      if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace quorvelle::app
