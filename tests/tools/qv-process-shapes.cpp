// Processes of shapes that are hard to end, for the tests of what ends every
// process a run or a terminal started:
//
//   qv-process-shapes lone-thread FILE
//     The main thread ends while another thread works on: /proc shows the
//     process as a zombie ("Z") though it runs. Once the main thread has
//     ended, the other thread writes the process id and start time to FILE,
//     then sleeps.
//   qv-process-shapes fork-chain FILE [MS]
//     Forks every MS (2) milliseconds, the parent ending each time, so its
//     process id keeps changing. Each member writes its id and start time
//     to FILE.
//   qv-process-shapes slow-parent FILE MB
//     Ignores SIGTERM and holds MB MiB of memory it has written to, so that
//     its end, killed, takes a while; writes FILE.ready, waits for FILE to
//     exist, then starts a child that leaves the session, ignores SIGTERM
//     too and sleeps (its id written to FILE.child), and sleeps.
//   qv-process-shapes ends-on-term-once FILE
//     Writes FILE.waiting once SIGTERM is blocked, waits for it, then ends
//     once FILE exists (looked for every 5 ms, no process started
//     meanwhile), writing FILE.ended just before.
//
// Only system calls after the start: the sanitizers see nothing of the
// thread's or the process's ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

std::string path;

// The process's start time (in clock ticks after boot, field 22 of
// /proc/<pid>/stat): with the id, it names the process even once the id
// has passed to another.
std::string start_time() {
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "0";
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return "0";
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  for (int field = 2; p != nullptr && field < 22; ++field) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return "0";
  return std::string(p + 1, std::strcspn(p + 1, " "));
}

// Writes the process id and start time to `path` whole: a reader sees the
// old or the new ones.
void write_pid() {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[64];
  int n = std::snprintf(text, sizeof text, "%d %s\n", static_cast<int>(::getpid()), start_time().c_str());
  if (::write(fd, text, static_cast<std::size_t>(n)) != n) ::_exit(3);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Whether the main thread (the one whose id is the process id) has ended.
bool main_thread_ended() {
  char file[64];
  std::snprintf(file, sizeof file, "/proc/self/task/%d/stat", static_cast<int>(::getpid()));
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: qv-process-shapes lone-thread|fork-chain|slow-parent|ends-on-term-once FILE [MS|MB]\n");
    return 2;
  }
  std::string shape = argv[1];
  path = argv[2];
  if (shape == "lone-thread") {
    std::thread([] {
      while (!main_thread_ended()) sleep_ms(1);
      write_pid();
      for (;;) sleep_ms(1000);
    }).detach();
    ::syscall(SYS_exit, 0);  // this thread only
  }
  if (shape == "fork-chain") {
    long ms = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 2;
    for (;;) {
      write_pid();
      sleep_ms(ms);
      pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
      if (child != 0) ::_exit(child < 0 ? 1 : 0);
    }
  }
  if (shape == "slow-parent") {
    ::signal(SIGTERM, SIG_IGN);
    const std::size_t size = static_cast<std::size_t>(argc > 3 ? std::strtol(argv[3], nullptr, 10) : 256) << 20;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 3;
    for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(memory)[at] = 1;
    std::string ready = path + ".ready";
    int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    while (::access(path.c_str(), F_OK) != 0) sleep_ms(5);
    pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (child == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "1234", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string child_file = path + ".child";
    std::string tmp = child_file + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char text[32];
      int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(child));
      if (::write(fd, text, static_cast<std::size_t>(n)) != n) ::_exit(3);
      ::close(fd);
      ::rename(tmp.c_str(), child_file.c_str());
    }
    for (;;) sleep_ms(1000);
  }
  if (shape == "ends-on-term-once") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    std::string waiting = path + ".waiting";
    int ready = ::open(waiting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ready >= 0) ::close(ready);
    int sig = 0;
    while (::sigwait(&term, &sig) != 0) {
    }
    while (::access(path.c_str(), F_OK) != 0) sleep_ms(5);
    std::string ended = path + ".ended";
    int fd = ::open(ended.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    ::_exit(0);
  }
  return 2;
}
