// Every window command that changes the keyring, besides API keys and the MCP
// token (tested with them): the Remote MCP connection and the judgement
// service key. Against a real gnome-keyring: one that stops answering, whose
// changes are reported as not answered yet and then followed to their end;
// and one that shows its password prompt, at which a change waits for the
// user. A reply that says a change failed means it did not happen.
#include "agents/hosted_mcp.hpp"
#include "brisquel/commands.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace quorvelle::bridge {
namespace {

using lib::json::object;
using lib::json::value;
using testing::TestApp;
using Clock = std::chrono::steady_clock;

std::string in_keyring(std::string_view user) {
  int status = 0;
  return testing::run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", std::string(user)},
                              status);
}

struct WaitLimits {
  WaitLimits(std::chrono::milliseconds short_limit, std::chrono::milliseconds prompt_limit) {
    platform::keychain_set_wait_limits(short_limit, prompt_limit);
  }
  ~WaitLimits() { platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit); }
};

// One writer: the command that changes its entry (a save or a removal), the
// reply that says it was made, the one that says the keyring has not
// answered, and where its status says what became of a pending change.
struct Writer {
  const char* name;
  std::string_view user;
  std::string command;
  object args;
  value made;
  value not_yet;
  std::string status_command;
  std::string change_field;
  std::string held;  // what the keyring holds once the change is made ("" when removed)
};

std::vector<Writer> writers() {
  const std::string record = R"({"url":"https://h.example/mcp","token":"remote-token"})";
  return {
      {"Remote connection saved", platform::kKeychainMcpHostedConnection, "mcp_remote_save",
       object{{"url", "https://h.example/mcp"}, {"token", "remote-token"}, {"enabled", true}},
       object{{"configured", true}, {"url", "https://h.example/mcp"}},
       object{{"pending", true}, {"message", agents::kHostedSavePendingText}}, "mcp_remote_status", "change", record},
      {"Remote connection turned off", platform::kKeychainMcpHostedConnection, "mcp_remote_save",
       object{{"url", ""}, {"token", ""}, {"enabled", false}}, object{{"configured", false}, {"url", ""}},
       object{{"pending", true}, {"message", agents::kHostedRemovePendingText}}, "mcp_remote_status", "change", ""},
      {"judgement key saved", platform::kKeychainBrisquelApiKey, "brisquel_set_api_key",
       object{{"apiKey", "sk-judgement-1"}}, object{{"success", true}},
       object{{"success", false}, {"pending", true}, {"message", brisquel::kApiKeySavePendingText}}, "brisquel_status",
       "keyChange", "sk-judgement-1"},
      {"judgement key cleared", platform::kKeychainBrisquelApiKey, "brisquel_clear_api_key", object{},
       object{{"success", true}},
       object{{"success", false}, {"pending", true}, {"message", brisquel::kApiKeyRemovePendingText}},
       "brisquel_status", "keyChange", ""},
  };
}

// The entry as it was before the writer's change: the opposite of what the
// change leaves.
void prepare(const Writer& w) {
  // The Remote connection's entry is read as its status's record, so it holds one.
  const std::string before = w.user == platform::kKeychainMcpHostedConnection
                                 ? R"({"url":"https://before.example/mcp","token":"before-token"})"
                                 : "before";
  if (w.held.empty()) ASSERT_TRUE(platform::keychain_set(w.user, before).ok());
  else ASSERT_TRUE(platform::keychain_delete(w.user).ok());
}

// What the writer's status says became of its last change left unanswered:
// "" when it names none, "unread" when the status could not be had (the
// Remote connection's status reads the entry, which a stopped keyring does
// not answer).
std::string change_state(TestApp& t, const Writer& w) {
  auto reply = t.invoke(w.status_command);
  if (!reply.ok) return "unread: " + reply.text;
  const value* change = reply.value.as_object().if_contains(w.change_field);
  if (change == nullptr || !change->is_object()) return "";
  return std::string(change->at("state").as_string());
}

// With the keyring stopped, each writer's change is reported as not answered
// yet (never as failed) and goes on; its status follows it, and once the
// keyring continues the change is made, as the user asked.
TEST(SecretsDaemon, EveryWritersChangeLeftUnansweredIsReportedAsSuchAndMade) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    prepare(w);
    value reply;
    {
      testing::StoppedKeyring stopped;
      ASSERT_TRUE(stopped.stopped());
      reply = t.invoke(w.command, w.args).value;
      EXPECT_EQ(reply, w.not_yet) << lib::write_json(reply);
      const std::string meanwhile = change_state(t, w);
      EXPECT_TRUE(meanwhile == "pending" || meanwhile.starts_with("unread")) << meanwhile;
      auto waiting = platform::keyring_changes_waiting();
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_TRUE(waiting[0].pending);
    }
    // The status's own read of the entry can wait behind the change in the
    // keyring that continues ("unread" then): it is asked again.
    std::string after;
    testing::eventually(
        [&] {
          after = change_state(t, w);
          return after != "pending" && !after.starts_with("unread");
        },
        std::chrono::seconds(60));
    EXPECT_EQ(after, "done");
    EXPECT_EQ(in_keyring(w.user), w.held);
  }
  platform::keychain_delete(platform::kKeychainMcpHostedConnection);
  platform::keychain_delete(platform::kKeychainBrisquelApiKey);
}

// In a session whose keyring shows its password prompt: each writer's change
// waits while the prompt is up and is made when the user answers it 6 s
// later; closed at the prompt, it is refused and nothing changes.
TEST(KeyringWritersAtThePromptChild, EachWriterWaitsForTheUser) {
  if (std::getenv("QV_WRITERS_PROMPT_CHILD") == nullptr) GTEST_SKIP() << "started by KeyringWritersAtThePrompt.*";
  TestApp t;
  for (bool answers : {true, false}) {
    for (const auto& w : writers()) {
      SCOPED_TRACE(std::string(w.name) + (answers ? ", answered at 6 s" : ", prompt closed"));
      testing::with_prompts_answered([&w] {
        prepare(w);
        return true;
      });
      const std::string before = in_keyring(w.user);
      ASSERT_TRUE(testing::lock_keyring());
      auto asked = std::async(std::launch::async, [&] { return t.invoke(w.command, w.args); });
      std::string prompt = testing::wait_for_prompt(std::chrono::seconds(60));
      ASSERT_FALSE(prompt.empty()) << "the keyring showed no prompt";
      std::this_thread::sleep_for(std::chrono::seconds(answers ? 6 : 1));
      ASSERT_TRUE(answers ? testing::answer_prompt(prompt) : testing::close_prompt(prompt));
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(90)), std::future_status::ready);
      auto answered = asked.get();
      value reply = answered.value;
      if (answers) {
        EXPECT_EQ(reply, w.made) << lib::write_json(reply);
        EXPECT_EQ(in_keyring(w.user), w.held);
      } else {
        EXPECT_NE(reply, w.made);
        EXPECT_NE(reply, w.not_yet);
        // The refusal speaks of the entry, not of API keys, and a sentence of
        // the program's own is not called a keychain failure.
        const std::string said = answered.ok ? lib::write_json(reply) : answered.text;
        EXPECT_EQ(said.find("a key"), std::string::npos) << said;
        EXPECT_EQ(said.find("could not access the OS keychain"), std::string::npos) << said;
        EXPECT_NE(
            said.find(w.user == platform::kKeychainMcpHostedConnection ? "the connection" : "judgement service key"),
            std::string::npos)
            << said;
        EXPECT_EQ(testing::wait_for_prompt(std::chrono::seconds(3)), "") << "a prompt came up on its own";
        // The note at the top of the API Keys and MCP tabs says what the
        // refusal said, not what a key's would.
        for (const char* status : {"secrets_status", "mcp_status"}) {
          SCOPED_TRACE(status);
          value store = t.invoke(status).value.at("credentialStore");
          ASSERT_TRUE(store.at("text").is_string()) << lib::write_json(store);
          const std::string note(store.at("text").as_string());
          EXPECT_EQ(store.at("state"), "locked");
          EXPECT_EQ(note.find("a key"), std::string::npos) << note;
          EXPECT_NE(said.find(note), std::string::npos) << note << "\nrefusal: " << said;
        }
        // Unlocked by the desktop (no prompt): the entry is as it was.
        ASSERT_TRUE(testing::unlock_keyring(testing::kPromptKeyringPassword));
        EXPECT_EQ(in_keyring(w.user), before);
      }
      EXPECT_EQ(change_state(t, w), "");
    }
  }
}

TEST(KeyringWritersAtThePrompt, EachWriterWaitsForTheUser) {
  testing::TempDir dir;
  int status = -1;
  std::string out = testing::run_in_prompting_keyring(
      dir.path(), "KeyringWritersAtThePromptChild.EachWriterWaitsForTheUser", "QV_WRITERS_PROMPT_CHILD", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

}  // namespace
}  // namespace quorvelle::bridge
