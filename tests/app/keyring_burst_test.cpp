// A burst of key saves to a keyring that does not answer, beside the rest of
// the program: each save waits for the keyring's own thread, not for a thread
// the program's other commands need, so those commands answer as they do
// without the burst, and a close ends within the time its question names.
#include "app/lifecycle.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::app {
namespace {

namespace json = lib::json;
using Clock = std::chrono::steady_clock;

std::string record(const std::string& name) {
  return json::serialize(json::object{{"name", name}, {"provider", "openai"}, {"key", "sk-" + name}, {"createdAt", 1}});
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Commands of the settings pages that have nothing to do with the keyring.
struct Asked {
  const char* command;
  json::object args;
};
const std::vector<Asked>& other_commands() {
  static const std::vector<Asked> asked = {
      {"config_get", {{"key", "mcp.port"}}},
      {"config_set", {{"key", "ui.burstProbe"}, {"value", 1}}},
      {"storage_load", {{"key", "layout"}}},
      {"agent_cli_status_all", {}},
  };
  return asked;
}

// For its scope: a keyring stopped with `count` saves sent to it at once, as a
// page sends a burst, each taken by its command. The saves' callers wait for
// the keyring far longer than the scope lasts, so none of them is answered
// while the keyring is stopped: whatever else answers meanwhile answered
// beside all of them.
class StoppedBurst {
 public:
  StoppedBurst(testing::TestApp& t, int count) : count_(count) {
    // The keyring answers before it is stopped (its daemon is on the bus).
    if (!t.invoke("secrets_save", {{"key", "apikey-before"}, {"value", record("Before")}})
             .value.at("success")
             .as_bool())
      return;
    platform::keychain_set_wait_limits(std::chrono::minutes(30), std::chrono::minutes(30));
    if (!stopped_.emplace().stopped()) return;
    for (int i = 0; i < count; ++i) {
      t.send("secrets_save",
             {{"key", "apikey-burst-" + std::to_string(i)}, {"value", record("Burst " + std::to_string(i))}});
    }
    taken_ = testing::eventually([count] { return platform::keyring_changes_waiting().size() >= std::size_t(count); },
                                 std::chrono::seconds(120));
  }
  ~StoppedBurst() {
    resume();
    platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
  }
  StoppedBurst(const StoppedBurst&) = delete;
  StoppedBurst& operator=(const StoppedBurst&) = delete;

  // Every save is taken and waits for the stopped keyring.
  bool ready() const { return stopped_ && stopped_->stopped() && taken_; }
  // The keyring is still stopped, and every save still waits for it (a save
  // whose reply said it has not been answered still does).
  bool all_waiting() const { return !resumed_ && platform::keyring_changes_waiting().size() >= std::size_t(count_); }
  void resume() {
    resumed_ = true;
    if (stopped_) stopped_->resume();
  }

 private:
  std::optional<testing::StoppedKeyring> stopped_;
  int count_;
  bool taken_ = false;
  std::atomic<bool> resumed_{false};
};

int burst_size() {
  const char* wanted = std::getenv("QV_BURST_KEYS");
  return wanted != nullptr ? std::atoi(wanted) : 200;
}

// With 200 saves waiting for a stopped keyring, the settings pages' other
// commands answer while every save still waits; the time each took beside the
// burst is printed against the same command's without it.
TEST(SecretsDaemon, OtherCommandsAnswerBesideABurstOfSavesToAStoppedKeyring) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const int count = burst_size();
  // The agent CLIs' lookup finds none of the machine's.
  testing::ScopedEnv path("PATH", testing::tools_path());
  testing::TestApp t;
  std::vector<double> alone;
  for (const auto& a : other_commands()) {
    auto began = Clock::now();
    ASSERT_TRUE(t.invoke(a.command, a.args).ok) << a.command;
    alone.push_back(ms_since(began));
  }
  StoppedBurst burst(t, count);
  ASSERT_TRUE(burst.ready());
  for (std::size_t i = 0; i < other_commands().size(); ++i) {
    const auto& a = other_commands()[i];
    SCOPED_TRACE(a.command);
    auto began = Clock::now();
    bool beside = false;
    // Answered while every save waits; a command that waits for the saves is
    // let go by the keyring going on (the limit only ends such a wait), so
    // that the test fails instead of waiting for good.
    auto reply = testing::answered_within(
        [&t, &a, &burst, &beside] {
          auto r = t.invoke(a.command, a.args);
          beside = burst.all_waiting();
          return r;
        },
        [&burst] { burst.resume(); });
    ASSERT_TRUE(reply) << "no answer while " << count << " saves waited for the keyring";
    EXPECT_TRUE(reply->ok) << reply->text;
    EXPECT_TRUE(beside) << "answered only once the keyring went on";
    std::cout << a.command << ": " << alone[i] << " ms alone, " << ms_since(began) << " ms beside " << count
              << " saves waiting" << std::endl;
  }
}

// A confirmed close with 200 saves waiting for a stopped keyring: the
// processes are stopped and the close's wait for the keyring begins at once,
// and the window goes once that wait's time is over, while every save still
// waits (the next start reports them).
TEST(SecretsDaemon, ACloseBesideABurstOfSavesEndsWithinItsWait) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const int count = burst_size();
  testing::TestApp t;
  StoppedBurst burst(t, count);
  ASSERT_TRUE(burst.ready());
  const auto confirmed = Clock::now();
  std::promise<bool> closed;
  stop_all_then_close(t.app(), [&closed, &burst] { closed.set_value(burst.all_waiting()); });
  auto close = closed.get_future();
  // The limit only ends the wait of a close that waits for the saves: the
  // keyring goes on, and the close comes after they were answered.
  if (close.wait_for(kCloseKeyringWait * 4) != std::future_status::ready) burst.resume();
  ASSERT_TRUE(close.get()) << "the close waited for the saves";
  const double took = ms_since(confirmed);
  std::cout << "close with " << count << " saves waiting: " << took << " ms (its question says "
            << kCloseKeyringWait.count() << " s)" << std::endl;
  // It said how long it waits, counted from the confirmation.
  bool said = false;
  for (const auto& e : t.events().events()) {
    if (e.name != "app:close-waiting") continue;
    said = true;
    EXPECT_EQ(e.payload.at("keyringChanges").as_array().size(), std::size_t(count));
    EXPECT_LE(e.payload.at("keyringWaitSeconds").to_number<std::int64_t>(), kCloseKeyringWait.count());
  }
  EXPECT_TRUE(said) << "the page was not told the close waits for the keyring";
}

}  // namespace
}  // namespace quorvelle::app
