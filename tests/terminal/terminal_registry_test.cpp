// How the registry accounts for the end of each terminal, on real children in
// real pseudo-terminals whose exits the test reports itself (no watcher
// threads), so the order of the stop and the report is the test's to choose.
#include "terminal/terminal_registry.hpp"
#include "pty/pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvelle::terminal {

// Names the exit kinds in failure messages.
void PrintTo(TerminalRegistry::Exit exit, std::ostream* os) {
  switch (exit) {
    case TerminalRegistry::Exit::silent:
      *os << "silent";
      return;
    case TerminalRegistry::Exit::stopped:
      *os << "stopped";
      return;
    case TerminalRegistry::Exit::ended:
      *os << "ended";
      return;
  }
}

namespace {

using namespace std::chrono_literals;
using Exit = TerminalRegistry::Exit;

// One child of `sh -c script`, listed in `registry` under `id`.
struct Listed {
  pty::SpawnedPty parts;
  std::uint64_t seq = 0;
};

Listed list(TerminalRegistry& registry, const std::string& id, const std::string& script) {
  auto spawned = pty::pty_spawn({"/bin/sh", {"-c", script}, std::filesystem::temp_directory_path().string(), {}});
  if (!spawned.ok()) throw std::runtime_error(spawned.error.with_causes());
  TerminalSession session;
  session.id = id;
  session.pty = spawned.spawned->session;
  std::optional<TerminalSession> displaced;
  auto seq = registry.insert(std::move(session), displaced);
  return {std::move(*spawned.spawned), seq};
}

bool exited(pty::PtySession& session) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!pty::pty_exited(session) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return pty::pty_exited(session);
}

// A stop (closing a pane: take; closing the window: take_all) marks its
// terminals before it signals them, so every exit it causes is a stop,
// whatever code the program ends with. A program that had already ended by
// itself, its exit not reported yet when the stop took its terminal, was not
// ended by the stop: its exit is its own (a failure stays a failure). A
// replaced terminal says nothing either way.
TEST(TerminalRegistryTest, AStopClaimsTheExitsItCausesAndNoOther) {
  struct Case {
    const char* name;
    const char* script;
    bool ends_first;  // the program ends by itself before the stop takes it
    enum { kill, stop_all, replace } how;
    Exit expected;
  };
  const Case cases[] = {
      {"killed while running", "sleep 30", false, Case::kill, Exit::stopped},
      {"stopped with the rest while running", "sleep 30", false, Case::stop_all, Exit::stopped},
      {"failed before its kill", "exit 3", true, Case::kill, Exit::ended},
      {"failed before the stop-all", "exit 4", true, Case::stop_all, Exit::ended},
      {"replaced while running", "sleep 30", false, Case::replace, Exit::silent},
      {"replaced after it failed", "exit 5", true, Case::replace, Exit::silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRegistry registry;
    auto t = list(registry, "t1", c.script);
    auto& session = *t.parts.session;
    if (c.ends_first) {
      ASSERT_TRUE(exited(session));
    } else {
      EXPECT_FALSE(pty::pty_exited(session));
    }
    std::vector<TerminalSession> taken;
    if (c.how == Case::stop_all) {
      taken = registry.take_all();
    } else if (auto one = registry.take("t1", c.how == Case::replace)) {
      taken.push_back(std::move(*one));
    }
    ASSERT_EQ(taken.size(), 1u);
    pty::pty_kill(session);
    std::string error;
    ASSERT_TRUE(t.parts.child.wait(error).has_value()) << error;
    // The exit watcher's report, after the stop whatever the order of the ends.
    EXPECT_EQ(registry.finish("t1", t.seq), c.expected);
    EXPECT_EQ(registry.count(), 0u);
  }
}

}  // namespace
}  // namespace quorvelle::terminal
