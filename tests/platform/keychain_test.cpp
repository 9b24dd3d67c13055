#include "platform/keychain.hpp"

#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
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

TEST_F(Keychain, AsyncFormsRunOnTheBlockingPool) {
  // A runtime whose blocking pool has one thread, held by a job of the test:
  // the store calls cannot run until it lets go, and the runtime thread stays
  // free meanwhile.
  lib::Runtime rt(1, 1);
  std::promise<void> release;
  std::promise<std::thread::id> pool_thread;
  lib::asio::post(rt.blocking(), [&, held = release.get_future()]() mutable {
    pool_thread.set_value(std::this_thread::get_id());
    held.wait();
  });
  auto pool_id = pool_thread.get_future().get();
  auto fut = lib::asio::co_spawn(
      rt.executor(),
      [&rt]() -> lib::asio::awaitable<std::string> {
        auto set = co_await keychain_set_async(rt, "brisquel:api-key", "bk-1");
        if (!set.ok()) co_return set.error;
        auto got = co_await keychain_get_async(rt, "brisquel:api-key");
        if (!got.ok() || !got.value->has_value()) co_return "get failed: " + got.error;
        auto del = co_await keychain_delete_async(rt, "brisquel:api-key");
        if (!del.ok() || !*del.value) co_return "delete failed: " + del.error;
        co_return **got.value;
      },
      lib::asio::use_future);
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the store was called without the blocking pool";
  // The runtime thread answers meanwhile.
  auto ping = lib::asio::co_spawn(
      rt.executor(), []() -> lib::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
      lib::asio::use_future);
  EXPECT_NE(ping.get(), pool_id);
  EXPECT_FALSE(*platform::keychain_get("brisquel:api-key").value) << "stored before the pool was free";
  release.set_value();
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

// The wait limit for one test, put back after it.
struct WaitLimit {
  explicit WaitLimit(std::chrono::milliseconds limit) { keychain_set_wait_limits(limit, limit); }
  ~WaitLimit() { keychain_set_wait_limits(kKeychainWaitLimit, kKeychainWaitLimit); }
};

// What secret-tool finds in the keyring for `user` ("" when nothing).
std::string in_keyring(const std::string& user) {
  int status = 0;
  return run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", user}, status);
}

// Once the keyring answers again and every call still under way has ended.
void wait_for_answers() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (keychain_check_status().state != KeychainState::Available && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(keychain_state_name(keychain_check_status().state), "available");
}

// A keyring that hangs (its daemon stopped) after a value was stored: the
// writes its callers were told had failed never happen, before or after the
// keyring continues, whether they were under way or queued behind.
TEST(KeychainDaemon, WritesReportedAsFailedNeverTakeEffectWhenAStoppedKeyringContinues) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimit limit(std::chrono::milliseconds(800));
  ASSERT_TRUE(keychain_set("secret:fk", "v0").ok());
  ASSERT_TRUE(keychain_delete("secret:fk2").ok());
  ASSERT_TRUE(keychain_set("secret:fk3", "kept").ok());
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  const KeychainStatus before = keychain_status();
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    struct Call {
      const char* name;
      std::function<KeychainResult<bool>()> run;
    };
    const std::vector<Call> calls = {
        {"replace", [] { return keychain_set("secret:fk", "v1"); }},
        {"create", [] { return keychain_set("secret:fk2", "other"); }},
        {"delete", [] { return keychain_delete("secret:fk3"); }},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      auto r = c.run();
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(keychain_waiting(r.error)) << r.error;
    }
    EXPECT_EQ(keychain_status().state, KeychainState::Waiting);
  }
  wait_for_answers();
  // The keyring answered the call under way (its read) once it continued;
  // only the write was left out. That is the store answering, not a prompt
  // closed without access.
  const KeychainStatus after = keychain_status();
  EXPECT_EQ(shown.take().find("waiting for the user: Error"), std::string::npos) << shown.take();
  EXPECT_EQ(*keychain_get("secret:fk").value, std::optional<std::string>("v0"));
  EXPECT_EQ(in_keyring("secret:fk"), "v0");
  EXPECT_FALSE(keychain_get("secret:fk2").value->has_value());
  EXPECT_EQ(in_keyring("secret:fk2"), "");
  EXPECT_EQ(in_keyring("secret:fk3"), "kept");
  // A write that answers in time after all that stays written.
  ASSERT_TRUE(keychain_set("secret:fk", "v2").ok());
  EXPECT_EQ(in_keyring("secret:fk"), "v2");
  keychain_delete("secret:fk");
  keychain_delete("secret:fk3");
}

// Every status asked while a call hangs says the store waits, the first one
// too, long before the caller's own wait ends; once it answers, available.
TEST(KeychainDaemon, StatusSaysWaitingWhileACallIsUnanswered) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimit limit(std::chrono::milliseconds(60000));
  ASSERT_TRUE(keychain_get("secret:probe").ok());
  ASSERT_EQ(keychain_check_status().state, KeychainState::Available);
  testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped.stopped());
  auto pending = std::async(std::launch::async, [] { return keychain_get("secret:probe"); });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto status = keychain_check_status();
    EXPECT_EQ(keychain_state_name(status.state), "waiting");
    EXPECT_EQ(keychain_status_json(status).at("text"), lib::json::string(kKeychainWaitingText));
  }
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the keyring answered";
  stopped.resume();
  EXPECT_TRUE(pending.get().ok());
  wait_for_answers();
}

// A keyring that hangs past the session bus's own timeout (25 s): the call
// fails unanswered, and the store still reads as waiting, never as a store
// that cannot be reached; its caller hears the same.
TEST(KeychainDaemon, ACallTimedOutByTheBusLeavesTheStoreWaiting) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimit limit(std::chrono::milliseconds(120000));
  ASSERT_TRUE(keychain_get("secret:probe").ok());
  testing::StoppedKeyring stopped;
  ASSERT_TRUE(stopped.stopped());
  auto got = keychain_get("secret:probe");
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

// The login keyring holds secret:fk = v0 and is locked (as when the screen
// locks); a write or delete of the entry puts up the unlock prompt, and the
// user closes or answers it, before or after the caller gave up. Whatever
// happens, v0 stays: a write that finds its entry locked is refused before it
// writes, with the error a read gives, and is never undone over the locked
// value. Only a prompt that was really closed reads as closed. Runs in a
// session with a real keyring and its prompts (KeychainLockedEntry below).
TEST(KeychainLockedEntryChild, WritesThatFindTheEntryLockedNeverLoseIt) {
  if (std::getenv("QV_KEYCHAIN_PROMPT_CHILD") == nullptr) GTEST_SKIP() << "started by KeychainLockedEntry.*";
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  const lib::json::value dismissed = {{"state", "unavailable"}, {"text", kKeychainDismissedText}};
  const lib::json::value available = {{"state", "available"}, {"text", nullptr}};
  struct Case {
    const char* name;
    std::function<KeychainResult<bool>()> call;
    bool give_up_first;  // the caller is told "waiting" before the user acts
    bool close;          // the user closes the prompt, else unlocks the keyring
    std::string error;   // what the caller is told
    lib::json::value state;
  };
  auto set = [] { return keychain_set("secret:fk", "v1"); };
  auto del = [] { return keychain_delete("secret:fk"); };
  const std::string waiting(kKeychainWaitingError), closed(kKeychainDismissedError);
  const Case cases[] = {
      {"write, prompt closed in time", set, false, true, closed, dismissed},
      {"delete, prompt closed in time", del, false, true, closed, dismissed},
      {"write, prompt closed after the caller gave up", set, true, true, waiting, dismissed},
      {"delete, prompt closed after the caller gave up", del, true, true, waiting, dismissed},
      {"write, keyring unlocked after the caller gave up", set, true, false, waiting, available},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unlocked keyring takes v0 at once; then it is locked.
    ASSERT_TRUE(keychain_set("secret:fk", "v0").ok());
    ASSERT_TRUE(testing::lock_keyring());
    const KeychainStatus before = keychain_status();
    // The caller gives up at once, or only after the prompt was answered
    // (also on a busy machine).
    WaitLimit limit(c.give_up_first ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000));
    auto pending = std::async(std::launch::async, c.call);
    if (c.give_up_first) {
      ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    std::string prompt = testing::wait_for_prompt(std::chrono::seconds(60));
    ASSERT_FALSE(prompt.empty()) << "the keyring showed no unlock prompt";
    ASSERT_TRUE(testing::store_reads_waiting());
    ASSERT_TRUE(c.close ? testing::close_prompt(prompt) : testing::answer_prompt(prompt));
    // A write that went on would bring up a prompt of its own: the user
    // answers it once the caller was told "waiting", as in the late answer
    // that once undid v0 away.
    std::string second;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && second.empty() &&
           std::chrono::steady_clock::now() < end) {
      second = testing::wait_for_prompt(std::chrono::milliseconds(100), prompt);
    }
    if (!second.empty()) {
      pending.wait_for(std::chrono::seconds(90));
      testing::answer_prompt(second);
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(second.empty()) << "the write went on to a prompt of its own";
    // Once the store has ended the call: the state the user's answer left.
    ASSERT_TRUE(call_ended());
    const KeychainStatus after = keychain_status();
    EXPECT_EQ(keychain_status_json(after), c.state);
    // v0 is there, once the keyring is unlocked.
    WaitLimit reading(std::chrono::milliseconds(120000));
    auto got = testing::with_prompts_answered([] { return keychain_get("secret:fk"); });
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(*got.value, std::optional<std::string>("v0"));
    EXPECT_EQ(in_keyring("secret:fk"), "v0");
  }
}

TEST(KeychainLockedEntry, WritesThatFindTheEntryLockedNeverLoseIt) {
  testing::TempDir dir;
  int status = -1;
  std::string out =
      testing::run_in_prompting_keyring(dir.path(), "KeychainLockedEntryChild.WritesThatFindTheEntryLockedNeverLoseIt",
                                        "QV_KEYCHAIN_PROMPT_CHILD", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

}  // namespace
}  // namespace quorvelle::platform
