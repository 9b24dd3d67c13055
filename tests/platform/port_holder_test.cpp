// Who listens on a port, read from /proc with real listeners: another
// program (perl, over IPv4), a copy of this program (a forked child, over
// IPv6 on every address), and this process itself.
#include "platform/port_holder.hpp"

#include "platform/process_tree.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

// A line from `fd`, waiting at most 30 s.
std::string read_line(int fd) {
  // Bytes are read one at a time, so nothing after the newline is taken from `fd`. On a timeout,
  // an error or end of file the caller gets what came so far, which may be empty.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.empty() || line.back() != '\n') {
    // The time left is worked out anew for each byte, so a writer that trickles its output can't
    // stretch the wait past the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// Another program listening on 127.0.0.1, started with `env_set` on top of
// this environment and without `env_remove`.
std::optional<platform::ChildProcess> start_perl_listener(std::map<std::string, std::string> env_set,
                                                          std::vector<std::string> env_remove) {
  platform::SpawnOptions o;
  o.program = "/usr/bin/perl";
  // Port 0 lets the kernel pick a free port, which perl prints for the reader. `$| = 1` flushes at
  // once: stdout is no terminal here, so the number would otherwise sit in perl's buffer while it
  // waits on STDIN.
  o.args = {"-MIO::Socket::INET", "-e",
            "my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 5) or die $!;"
            "$| = 1; print $s->sockport, \"\\n\"; <STDIN>;"};
  o.env_set = std::move(env_set);
  o.env_remove = std::move(env_remove);
  // Perl listens until its read of STDIN returns, so the pipe's write end has to stay open for as
  // long as the port is needed.
  o.stdin_pipe = true;
  std::error_code ec;
  return platform::ChildProcess::spawn(o, ec);
}

// Holds perl's stdin beside the child to keep it listening. `port` stays 0 if the spawn failed or
// no line came, and tests must check that before they use `child`.
struct PerlListener {
  std::optional<platform::ChildProcess> child;
  platform::UniqueFd in, out;
  std::uint16_t port = 0;

  PerlListener(std::map<std::string, std::string> env_set, std::vector<std::string> env_remove)
      : child(start_perl_listener(std::move(env_set), std::move(env_remove))) {
    if (!child) return;
    in = child->take_stdin();
    out = child->take_stdout();
    std::string line = read_line(out.get());
    // `stoi` stops at the newline: "40123\n" gives 40123.
    if (!line.empty()) port = static_cast<std::uint16_t>(std::stoi(line));
  }
};

// A copy of this program listening on every address over IPv6: a forked
// child, which runs this test's executable. Ends when the pipe to it closes.
struct ForkedListener {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;

  ForkedListener() {
    // `up` carries the port from the child to the parent. `down` never carries data: its closing
    // tells the child to end.
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid = ::fork();
    // The child must drop its own copy of `down[1]`, or its read below would never see end of
    // file. It leaves through `_exit`, so the test program's exit handlers don't run a second time
    // in the copy.
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int s = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      socklen_t len = sizeof a;
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 5) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ::_exit(1);
      // The kernel gives the port in network byte order: 8080 is stored as the bytes 1F 90, which
      // a little-endian machine would read as 36895 without `ntohs`.
      std::uint16_t p = ntohs(a.sin6_port);
      if (::write(up[1], &p, sizeof p) != sizeof p) ::_exit(1);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child = down[1];
    pollfd p{up[0], POLLIN, 0};
    // A child that failed before writing has closed its end, so the read gets 0 bytes and `port`
    // stays 0, as it does after 30 s of silence.
    if (::poll(&p, 1, 30000) == 1 && ::read(up[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(up[0]);
  }
  // The pipe must close before the wait: the child ends on that end of file, and `waitpid` would
  // block for good the other way round.
  ~ForkedListener() {
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(PortHolder, AnotherProgramIsFoundButNotTakenForThisOne) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> remove;
    fs::path data_dir;
  } rows[] = {
      {"its own data home",
       {{"XDG_DATA_HOME", "/srv/a/data"}, {"HOME", "/srv/a"}},
       {},
       "/srv/a/data/dev.quorvelle.app"},
      {"a relative data home counts as none",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/srv/b"}},
       {},
       "/srv/b/.local/share/dev.quorvelle.app"},
      {"the home alone", {{"HOME", "/srv/c"}}, {"XDG_DATA_HOME"}, "/srv/c/.local/share/dev.quorvelle.app"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PerlListener perl(row.set, row.remove);
    // A port other than 0 also proves that `child` holds a value, which the lines below
    // dereference.
    ASSERT_NE(perl.port, 0) << "the listener did not start";
    EXPECT_EQ(platform::tcp_listener_pids(perl.port), std::vector<pid_t>{perl.child->pid()});
    EXPECT_FALSE(platform::runs_this_program(perl.child->pid()));
    EXPECT_EQ(platform::process_app_data_dir(perl.child->pid()), row.data_dir);
    EXPECT_EQ(platform::other_instance_on_port(perl.port), std::nullopt);
  }
}

TEST(PortHolder, ACopyOfThisProgramIsFoundWithItsDataFolderAndThisProcessIsNot) {
  ForkedListener copy;
  ASSERT_NE(copy.port, 0) << "the listener did not start";
  EXPECT_EQ(platform::tcp_listener_pids(copy.port), std::vector<pid_t>{copy.pid});
  EXPECT_TRUE(platform::runs_this_program(copy.pid));
  auto other = platform::other_instance_on_port(copy.port);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->pid, copy.pid);
  // The environment it was started with is this process's own.
  EXPECT_EQ(other->data_dir, platform::process_app_data_dir(::getpid()));
  // The comparison above would also pass with both sides empty, so a value is asked for here.
  EXPECT_TRUE(other->data_dir.has_value());

  // This process listening is no other copy.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 5), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::uint16_t own = ntohs(a.sin_port);
  // The plain listing does include this process; leaving it out is the work of
  // `other_instance_on_port`.
  EXPECT_EQ(platform::tcp_listener_pids(own), std::vector<pid_t>{::getpid()});
  EXPECT_EQ(platform::other_instance_on_port(own), std::nullopt);
  ::close(s);
  // Nobody listens on it any more.
  EXPECT_TRUE(platform::tcp_listener_pids(own).empty());
}
