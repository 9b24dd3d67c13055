#include "platform/keychain.hpp"

#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelle::platform {
namespace {

using testing::run_capture;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

const std::string kAstral = "\xF0\x9F\x94\x91";  // U+1F511, two UTF-16 units

// Items of the store carrying service and `user`, whatever wrote them.
int items_for(const std::string& user) {
  static const SecretSchema any = {"org.example.Other",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* err = nullptr;
  GList* items = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &err, "service", "dev.quorvelle.app",
                                             "username", user.c_str(), nullptr);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_keychain(); }
};

TEST_F(Keychain, MissingEntryIsNothingNotAnError) {
  auto got = keychain_get("secret:never-written");
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_FALSE(got.value->has_value());
  auto del = keychain_delete("secret:never-written");
  ASSERT_TRUE(del.ok()) << del.error;
  EXPECT_FALSE(*del.value);
  EXPECT_EQ(keychain_entry_exists("secret:never-written"), std::optional<bool>(false));
  ASSERT_TRUE(keychain_set("secret:never-written", "v").ok());
  EXPECT_EQ(keychain_entry_exists("secret:never-written"), std::optional<bool>(true));
  ASSERT_TRUE(*keychain_delete("secret:never-written").value);
  EXPECT_EQ(keychain_entry_exists("secret:never-written"), std::optional<bool>(false));
}

TEST_F(Keychain, StoredTextsComeBackUnchanged) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "sk-test-123"},
      {"astral", "key " + kAstral + " \xC3\xA9"},
      {"embedded NUL", std::string("a\0b", 3)},
      {"empty", ""},
      {"json", R"({"sub":"u1","token":"r-1"})"},
      {"1280 units", repeat("x", 1280)},
      {"640 astral", repeat(kAstral, 640)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = keychain_set(kKeychainAuthRefreshToken, c.text);
    ASSERT_TRUE(set.ok()) << set.error;
    auto got = keychain_get(kKeychainAuthRefreshToken);
    ASSERT_TRUE(got.ok()) << got.error;
    ASSERT_TRUE(got.value->has_value());
    EXPECT_EQ(**got.value, c.text);
  }
  // Each write replaced the one entry.
  EXPECT_EQ(items_for("auth:refresh-token"), 1);
  auto del = keychain_delete(kKeychainAuthRefreshToken);
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(*del.value);
  EXPECT_FALSE(keychain_get(kKeychainAuthRefreshToken).value->has_value());
  EXPECT_EQ(items_for("auth:refresh-token"), 0);
}

TEST_F(Keychain, LimitsAreCheckedBeforeTheStoreAndKeepTheOldValue) {
  const std::string value_too_long =
      "Error: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  ASSERT_TRUE(keychain_set(kKeychainMcpToken, "old").ok());
  struct Case {
    const char* name;
    std::string user;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"1281 units", "mcp:token", repeat("x", 1281), value_too_long},
      {"641 astral", "mcp:token", repeat(kAstral, 641), value_too_long},
      {"1279 units and one astral", "mcp:token", repeat("x", 1279) + kAstral, value_too_long},
      {"user of 514 bytes", "secret:" + repeat("k", 507), "v",
       "Error: Attribute 'user' is longer than platform limit of 513 chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = keychain_set(c.user, c.text);
    EXPECT_FALSE(set.ok());
    EXPECT_EQ(set.error, c.error);
  }
  EXPECT_EQ(*keychain_get(kKeychainMcpToken).value, std::optional<std::string>("old"));

  // 513 bytes is still a valid user name for every operation.
  std::string longest = "secret:" + repeat("k", 506);
  ASSERT_EQ(longest.size(), 513u);
  ASSERT_TRUE(keychain_set(longest, "v").ok());
  EXPECT_EQ(*keychain_get(longest).value, std::optional<std::string>("v"));
  EXPECT_TRUE(*keychain_delete(longest).value);
  auto bad_get = keychain_get(longest + "k");
  EXPECT_EQ(bad_get.error, "Error: Attribute 'user' is longer than platform limit of 513 chars");
  auto bad_del = keychain_delete(longest + "k");
  EXPECT_EQ(bad_del.error, "Error: Attribute 'user' is longer than platform limit of 513 chars");
}

TEST_F(Keychain, EntryWrittenByAnotherProgramIsFoundAndCheckedForEncoding) {
  // Another program writes the same attributes under its own schema name.
  static const SecretSchema other = {"org.example.Other",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  auto store = [](const char* user, std::string_view bytes) {
    SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(&other, nullptr, "other", v, nullptr, &err, "service",
                                                    "dev.quorvelle.app", "username", user, nullptr);
    secret_value_unref(v);
    if (err) g_error_free(err);
    return ok;
  };
  ASSERT_TRUE(store("mcp:hosted-connection", R"({"url":"https://h","token":"t","enabled":true})"));
  auto good = keychain_get(kKeychainMcpHostedConnection);
  ASSERT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(**good.value, R"({"url":"https://h","token":"t","enabled":true})");

  ASSERT_TRUE(store("auth:api-key", "\xFF\xFE\x00\x41"));
  auto bad = keychain_get(kKeychainAuthApiKey);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "Error: Data is not UTF-8 encoded");
  // It can still be deleted.
  EXPECT_TRUE(*keychain_delete(kKeychainAuthApiKey).value);
}

TEST_F(Keychain, SecretToolReadsWhatWasWritten) {
  ASSERT_TRUE(keychain_set(keychain_secret_user("apikey-tool"), "value-for-secret-tool").ok());
  int status = 0;
  // secret-tool opens the same keyring file through the same environment.
  std::string out =
      run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:apikey-tool"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "value-for-secret-tool");
}

TEST_F(Keychain, AsyncFormsNeedNoThreadOfTheBlockingPool) {
  // A runtime whose blocking pool has one thread, held by a job of the test
  // until the async forms are done: they wait for the store's own thread, not
  // for the pool.
  lib::Runtime rt(1, 1);
  std::promise<void> release;
  std::promise<void> held_up;
  lib::asio::post(rt.blocking(), [&, held = release.get_future()]() mutable {
    held_up.set_value();
    held.wait();
  });
  held_up.get_future().wait();
  auto fut = lib::asio::co_spawn(
      rt.executor(),
      []() -> lib::asio::awaitable<std::string> {
        auto set = co_await keychain_set_async("brisquel:api-key", "bk-1");
        if (!set.ok()) co_return set.error;
        auto got = co_await keychain_get_async("brisquel:api-key");
        if (!got.ok() || !got.value->has_value()) co_return "get failed: " + got.error;
        auto del = co_await keychain_delete_async("brisquel:api-key");
        if (!del.ok() || !*del.value) co_return "delete failed: " + del.error;
        auto gone = co_await keychain_get_async("brisquel:api-key");
        if (!gone.ok() || gone.value->has_value()) co_return "still held after the delete";
        co_return **got.value;
      },
      lib::asio::use_future);
  // Done while the pool is held (the limit only ends a test that would wait
  // for good on the old road).
  const bool done_while_held = fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(done_while_held) << "the async forms waited for a thread of the blocking pool";
  EXPECT_EQ(fut.get(), "bk-1");
  rt.shutdown();
}

TEST(KeychainUnreachable, NoSessionBusIsAStoreThatCannotBeAccessed) {
  // Run in a child so this process's backend choice is not disturbed: the
  // Secret Service backend with a bus address that leads nowhere.
  // The tools are built beside the test executables.
  const std::string tool = testing::tool_path("qv-keychain");
  int status = 0;
  std::string out =
      run_capture({"env", "-u", "SECRET_BACKEND", "-u", "DISPLAY",
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qv-bus", tool, "set", "mcp:token", "v"},
                  status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.rfind("Error: Couldn't access platform secure storage: ", 0), 0u) << out;
  out = run_capture(
      {"env", "-u", "SECRET_BACKEND", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS", tool, "get", "mcp:token"},
      status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.rfind("Error: Couldn't access platform secure storage: ", 0), 0u) << out;
}

// Against a real gnome-keyring daemon on a private session bus. The test layer
// scripts/test-layers/keyring-daemon starts the daemon and runs this case with
// QV_KEYRING_DAEMON=1; under plain ctest it is skipped.
TEST(KeychainDaemon, SecretServiceRoundTripWithSecretTool) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  ASSERT_EQ(std::getenv("SECRET_BACKEND"), nullptr);
  const std::string user = "secret:apikey-daemon";
  ASSERT_TRUE(keychain_set(user, "first").ok());
  auto set = keychain_set(user, "v-" + kAstral);
  ASSERT_TRUE(set.ok()) << set.error;
  EXPECT_EQ(items_for(user), 1);
  int status = 0;
  EXPECT_EQ(run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", user}, status),
            "v-" + kAstral);
  EXPECT_EQ(status, 0);

  // A value stored by secret-tool (its own schema) is the same entry.
  ASSERT_TRUE(keychain_delete(user).value.value_or(false));
  int rc = std::system(
      "printf 'from-tool' | secret-tool store --label=t service dev.quorvelle.app username "
      "mcp:token");
  ASSERT_EQ(rc, 0);
  auto got = keychain_get(kKeychainMcpToken);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(*got.value, std::optional<std::string>("from-tool"));
  // Writing over it leaves one entry holding the new value.
  ASSERT_TRUE(keychain_set(kKeychainMcpToken, "from-app").ok());
  EXPECT_EQ(items_for("mcp:token"), 1);
  EXPECT_EQ(*keychain_get(kKeychainMcpToken).value, std::optional<std::string>("from-app"));
  EXPECT_EQ(run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "mcp:token"}, status),
            "from-app");
  EXPECT_TRUE(*keychain_delete(kKeychainMcpToken).value);
  EXPECT_FALSE(*keychain_delete(kKeychainMcpToken).value);
  EXPECT_FALSE(keychain_get(kKeychainMcpToken).value->has_value());
}

// The wait limits for one test, put back after it.
struct WaitLimits {
  WaitLimits(std::chrono::milliseconds short_limit, std::chrono::milliseconds prompt_limit) {
    keychain_set_wait_limits(short_limit, prompt_limit);
  }
  ~WaitLimits() { keychain_set_wait_limits(kKeychainWaitLimit, kKeychainPromptLimit); }
};

// What secret-tool finds in the keyring for `user` ("" when nothing).
std::string in_keyring(const std::string& user) {
  int status = 0;
  return run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", user}, status);
}

// Once the keyring answers again and every call still under way has ended.
void wait_for_answers() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keychain_check_status().state != KeychainState::Available && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(keychain_state_name(keychain_check_status().state), "available");
}

// The late answers a test's writes got, in the order they came.
struct LateAnswers {
  std::mutex mutex;
  std::condition_variable came;
  std::vector<std::pair<std::string, KeychainLateAnswer>> answers;

  KeychainCall call(const std::string& name, KeychainWait wait = KeychainWait::Short) {
    KeychainCall c;
    c.wait = wait;
    c.on_late_answer = [this, name](const KeychainLateAnswer& a) {
      std::lock_guard lock(mutex);
      answers.emplace_back(name, a);
      came.notify_all();
    };
    return c;
  }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return came.wait_for(lock, limit, [&] { return answers.size() >= n; });
  }
};

// A keyring that hangs (its daemon stopped): the writes asked of it meanwhile
// are told they are not answered yet, never that they failed; none is dropped
// or undone, and once the keyring continues each takes effect, in the order
// they were asked, and reports its late answer. A read whose caller has gone
// is dropped.
TEST(KeychainDaemon, WritesLeftUnansweredGoOnInOrderOnceAStoppedKeyringContinues) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), std::chrono::milliseconds(800));
  ASSERT_TRUE(keychain_set("secret:fk", "v0").ok());
  ASSERT_TRUE(keychain_delete("secret:fk2").ok());
  ASSERT_TRUE(keychain_set("secret:fk3", "kept").ok());
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  LateAnswers late;
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    struct Call {
      const char* name;
      std::function<KeychainResult<bool>()> run;
    };
    const std::vector<Call> calls = {
        {"replace", [&] { return keychain_set("secret:fk", "v1", late.call("replace")); }},
        {"create", [&] { return keychain_set("secret:fk2", "other", late.call("create")); }},
        {"delete", [&] { return keychain_delete("secret:fk3", late.call("delete")); }},
        {"replace again", [&] { return keychain_set("secret:fk", "v2", late.call("replace again")); }},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      auto r = c.run();
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(r.pending);
      EXPECT_EQ(r.error, kKeychainWaitingError);
    }
    auto read = keychain_get("secret:fk");
    EXPECT_TRUE(read.pending);
    EXPECT_EQ(keychain_status().state, KeychainState::Waiting);
  }
  ASSERT_TRUE(late.wait_for(4, std::chrono::seconds(90))) << "the writes never answered";
  wait_for_answers();
  {
    std::lock_guard lock(late.mutex);
    std::vector<std::string> order;
    for (const auto& [name, a] : late.answers) {
      order.push_back(name);
      EXPECT_TRUE(a.ok) << name << ": " << a.error;
      EXPECT_FALSE(a.unknown) << name;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"replace", "create", "delete", "replace again"}));
  }
  EXPECT_EQ(*keychain_get("secret:fk").value, std::optional<std::string>("v2"));
  EXPECT_EQ(in_keyring("secret:fk"), "v2");
  EXPECT_EQ(in_keyring("secret:fk2"), "other");
  EXPECT_EQ(in_keyring("secret:fk3"), "");
  EXPECT_EQ(shown.take().find("undone"), std::string::npos) << shown.take();
  keychain_delete("secret:fk");
  keychain_delete("secret:fk2");
}

// Every status asked while a call hangs says the store does not answer, the
// first one too, long before the caller's own wait ends; once it answers,
// available.
TEST(KeychainDaemon, StatusSaysWaitingWhileACallIsUnanswered) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(60000), std::chrono::milliseconds(60000));
  ASSERT_TRUE(keychain_get("secret:probe").ok());
  ASSERT_EQ(keychain_check_status().state, KeychainState::Available);
  testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped.stopped());
  auto pending = std::async(std::launch::async, [] { return keychain_get("secret:probe"); });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto status = keychain_check_status();
    EXPECT_EQ(keychain_state_name(status.state), "waiting");
    EXPECT_EQ(keychain_status_json(status),
              (lib::json::value{{"state", "waiting"}, {"text", kKeychainWaitingText}, {"prompt", false}}));
  }
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the keyring answered";
  stopped.resume();
  EXPECT_TRUE(pending.get().ok());
  wait_for_answers();
}

// Whether an entry exists, asked without unlocking anything: an entry
// another program stored counts. A keyring that hangs leaves it unknown: the
// search is not queued behind the call the keyring left unanswered.
TEST(KeychainDaemon, WhetherAnEntryExistsIsAskedBesideTheStoreThread) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const std::string user = "secret:exists-daemon";
  ASSERT_TRUE(keychain_delete(user).ok());
  EXPECT_EQ(keychain_entry_exists(user), std::optional<bool>(false));
  ASSERT_EQ(std::system("printf x | secret-tool store --label=t service dev.quorvelle.app username "
                        "secret:exists-daemon"),
            0);
  EXPECT_EQ(keychain_entry_exists(user), std::optional<bool>(true));
  {
    WaitLimits limits(std::chrono::milliseconds(60000), std::chrono::milliseconds(60000));
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    auto pending = std::async(std::launch::async, [&user] { return keychain_get(user); });
    EXPECT_EQ(keychain_entry_exists(user), std::nullopt);
    stopped.resume();
    EXPECT_TRUE(pending.get().ok());
  }
  wait_for_answers();
  EXPECT_TRUE(*keychain_delete(user).value);
}

// A keyring that hangs past the session bus's own timeout (25 s): the call
// ends unanswered, and its caller hears that it is not answered yet (it may
// still be acted on); the store reads as waiting, never as a store that
// cannot be reached.
TEST(KeychainDaemon, ACallTimedOutByTheBusIsNotAnsweredYet) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(120000), std::chrono::milliseconds(120000));
  ASSERT_TRUE(keychain_get("secret:probe").ok());
  testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped.stopped());
  auto got = keychain_get("secret:probe");
  EXPECT_TRUE(got.pending);
  EXPECT_EQ(got.error, kKeychainWaitingError);
  auto status = keychain_status();
  EXPECT_EQ(keychain_state_name(status.state), "waiting");
  EXPECT_EQ(keychain_status_json(status).at("text"), lib::json::string(kKeychainWaitingText));
  stopped.resume();
  wait_for_answers();
}

// Once no call is under way any more (the state left "waiting").
bool call_ended() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (keychain_status().state == KeychainState::Waiting && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return keychain_status().state != KeychainState::Waiting;
}

// A call that waits while the keyring shows its prompt.
KeychainCall at_prompt() { return KeychainCall{KeychainWait::Prompt, false, {}}; }

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// The login keyring holds secret:fk = v0 and is locked (as when the screen
// locks); a write or delete of the entry puts up the unlock prompt, and the
// user answers it (after the short wait has long passed) or closes it. What
// the user answers decides: a change waited for at the prompt is made, a
// closed prompt keeps v0 and leaves the status "locked" with the closed
// prompt's sentence; a caller that stopped waiting is told the change is not
// answered yet, and it is made when the user answers (nothing is undone); a
// call that must not show a prompt is refused at once. Runs in a session with
// a real keyring and its prompts (KeychainAtThePrompt below).
TEST(KeychainAtThePromptChild, WhatTheUserAnswersDecides) {
  if (std::getenv("QV_KEYCHAIN_PROMPT_CHILD") == nullptr) GTEST_SKIP() << "started by KeychainAtThePrompt.*";
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  const lib::json::value closed = {{"state", "locked"}, {"text", kKeychainDismissedText}, {"prompt", false}};
  const lib::json::value closed_removal = {
      {"state", "locked"}, {"text", kKeychainDismissedDeleteText}, {"prompt", false}};
  const lib::json::value locked = {{"state", "locked"}, {"text", kKeychainLockedText}, {"prompt", false}};
  const lib::json::value available = {{"state", "available"}, {"text", nullptr}, {"prompt", false}};
  enum class User { Answers, Closes, NoPrompt };
  struct Case {
    const char* name;
    bool write;         // a set to v1, else a delete
    KeychainWait wait;  // Short: the caller stops waiting before the user answers
    bool no_prompt;
    User user;
    bool ok;                          // the caller is told the change was made
    bool pending;                     // the caller is told it is not answered yet
    std::optional<std::string> left;  // what the keyring holds at the end
    lib::json::value state;
  };
  const std::string v0 = "v0", v1 = "v1";
  const Case cases[] = {
      {"write answered at the prompt after 5 s", true, KeychainWait::Prompt, false, User::Answers, true, false, v1,
       available},
      {"delete answered at the prompt after 5 s", false, KeychainWait::Prompt, false, User::Answers, true, false,
       std::nullopt, available},
      {"write, prompt closed", true, KeychainWait::Prompt, false, User::Closes, false, false, v0, closed},
      {"delete, prompt closed", false, KeychainWait::Prompt, false, User::Closes, false, false, v0, closed_removal},
      {"write whose caller stopped waiting, answered later", true, KeychainWait::Short, false, User::Answers, false,
       true, v1, available},
      {"write that must not prompt", true, KeychainWait::Short, true, User::NoPrompt, false, false, v0, locked},
      {"delete that must not prompt", false, KeychainWait::Short, true, User::NoPrompt, false, false, v0, locked},
  };
  // The short wait ends long before anyone answers; the prompt's wait lasts.
  WaitLimits limits(std::chrono::milliseconds(1000), std::chrono::seconds(120));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unlocked keyring takes v0 at once; then it is locked.
    auto reset = testing::with_prompts_answered([] { return keychain_set("secret:fk", "v0", at_prompt()); });
    ASSERT_TRUE(reset.ok()) << reset.error;
    ASSERT_TRUE(testing::lock_keyring());
    LateAnswers late;
    KeychainCall call = late.call(c.name, c.wait);
    call.no_prompt = c.no_prompt;
    const auto began = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
      return c.write ? keychain_set("secret:fk", "v1", call) : keychain_delete("secret:fk", call);
    });
    if (c.user == User::NoPrompt) {
      ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(testing::wait_for_prompt(std::chrono::seconds(2)), "") << "a prompt came up";
    } else {
      std::string prompt = testing::wait_for_prompt(std::chrono::seconds(60));
      ASSERT_FALSE(prompt.empty()) << "the keyring showed no unlock prompt";
      ASSERT_TRUE(testing::store_reads_waiting());
      if (c.wait == KeychainWait::Short) {
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the short wait lasted";
      }
      // The status says the keyring shows its prompt.
      EXPECT_EQ(keychain_status_json(keychain_check_status()),
                (lib::json::value{{"state", "waiting"}, {"text", kKeychainPromptText}, {"prompt", true}}));
      if (c.user == User::Answers) {
        while (since(began) < std::chrono::seconds(5)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(testing::answer_prompt(prompt));
      } else {
        ASSERT_TRUE(testing::close_prompt(prompt));
      }
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto r = pending.get();
    EXPECT_EQ(r.ok(), c.ok) << r.error;
    EXPECT_EQ(r.pending, c.pending) << r.error;
    if (c.user == User::Closes) {
      EXPECT_EQ(r.error, kKeychainDismissedError);
    }
    if (c.user == User::NoPrompt) {
      EXPECT_EQ(r.error, kKeychainLockedError);
    }
    if (c.pending) {
      ASSERT_TRUE(late.wait_for(1, std::chrono::seconds(90)));
      std::lock_guard lock(late.mutex);
      EXPECT_TRUE(late.answers.front().second.ok) << late.answers.front().second.error;
    }
    ASSERT_TRUE(call_ended());
    EXPECT_EQ(keychain_status_json(keychain_check_status()), c.state);
    EXPECT_EQ(testing::wait_for_prompt(std::chrono::milliseconds(500)), "") << "a prompt came up on its own";
    // What the keyring holds, once the desktop unlocks it (after a closed prompt a read puts up none).
    ASSERT_TRUE(testing::unlock_keyring(testing::kPromptKeyringPassword));
    auto got = keychain_get("secret:fk", at_prompt());
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(*got.value, c.left);
    EXPECT_EQ(in_keyring("secret:fk"), c.left.value_or(""));
  }
  EXPECT_EQ(shown.take().find("undone"), std::string::npos);
}

TEST(KeychainAtThePrompt, WhatTheUserAnswersDecides) {
  testing::TempDir dir;
  int status = -1;
  std::string out = testing::run_in_prompting_keyring(dir.path(), "KeychainAtThePromptChild.WhatTheUserAnswersDecides",
                                                      "QV_KEYCHAIN_PROMPT_CHILD", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

}  // namespace
}  // namespace quorvelle::platform
