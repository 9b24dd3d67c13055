// Message delivery into real pseudo-terminals: the recipient is a terminal
// whose child records every byte it receives (raw mode, no echo), so the
// tests see exactly what a wake types.
#include "messaging/hooks.hpp"
#include "messaging/hub.hpp"
#include "messaging/messages.hpp"
#include "messaging/tool_call.hpp"
#include "pty/pty.hpp"
#include "pty/shell.hpp"
#include "settings/config_store.hpp"
#include "support/hub_wiring.hpp"
#include "support/test_support.hpp"
#include "terminal/terminal_input.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace quorvelle::testing {
namespace {

using namespace std::chrono_literals;
namespace json = lib::json;

const std::string kPaste =
    "\x1b[200~Quorvelle: new messages for you. Read them with the quorvelle MCP tool "
    "message_inbox.\x1b[201~";

bool wait_until(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : shell_("SHELL", "/bin/sh") {
    wiring_ = std::make_shared<HubWiring>(hub());
    t_.app().state().get<terminal::TerminalRegistry>().set_mcp_wiring(wiring_);
    // The sender needs no terminal of its own.
    alice_ = hub().register_terminal({"alice", "Alice", "claude", messaging::new_terminal_token(), "ws", true});
  }
  ~DeliveryTest() override {
    terminal::kill_all_terminals(t_.app());
    wait_until([] { return pty::live_pty_count() == 0; });
  }

  messaging::MessagingHub& hub() { return t_.app().state().get<messaging::MessagingHub>(); }

  // A recipient terminal "bob" that records its input in <dir>/in, idle at its prompt.
  void start_recipient() {
    std::string in = (dir_ / "in").string(), ready = (dir_ / "ready").string();
    std::string command = "stty raw -echo; : > " + pty::posix_quote(ready) + "; exec cat > " + pty::posix_quote(in);
    terminal::TerminalCreateRequest request{"bob", "Bob", "ws", std::nullopt};
    auto created = terminal::terminal_create_impl(t_.app(), request, dir_.path().string(), command);
    ASSERT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }));
    stop_hook();
  }
  json::value stop_hook() {
    return messaging::handle_hook_event(t_.app(), "bob", json::object{{"hook_event_name", "Stop"}});
  }
  std::string received() { return read_file(dir_ / "in"); }

  json::value send(const std::string& body) {
    auto r = messaging::messaging_tool_call(t_.app(), "message_send", std::string("alice"),
                                            json::object{{"to", "Bob"}, {"body", body}});
    EXPECT_FALSE(r.error) << r.error.value_or("");
    return r.value;
  }
  void set_pause(std::function<void()> during) {
    messaging::HubClock clock;
    clock.sleep = [during = std::move(during)](std::chrono::milliseconds) { during(); };
    hub().set_clock(std::move(clock));
  }

  TestApp t_;
  ScopedEnv shell_;
  TempDir dir_;
  std::shared_ptr<HubWiring> wiring_;
  messaging::HubRegistration alice_;
};

TEST_F(DeliveryTest, AWakeTypesTheNoticeAsABracketedPasteThenEnter) {
  start_recipient();
  auto r = send("please review parser.cpp");
  EXPECT_EQ(lib::write_json(r.at("delivered")), "true");
  EXPECT_FALSE(r.as_object().contains("reason"));
  ASSERT_TRUE(wait_until([&] { return received() == kPaste + "\r"; })) << received();

  // The recipient is busy until its next turn ends: a second message waits.
  auto second = send("and the lexer");
  EXPECT_EQ(second.at("reason"), "recipient_busy");
  // The turn end hands both over in its reply instead of typing anything.
  auto reply = stop_hook();
  EXPECT_EQ(reply.at("decision"), "block");
  std::string reason(reply.at("reason").as_string());
  EXPECT_NE(reason.find("please review parser.cpp"), std::string::npos);
  EXPECT_NE(reason.find("and the lexer"), std::string::npos);
  EXPECT_EQ(received(), kPaste + "\r");

  // The message log and the window's event.
  auto log = read_file(t_.data_dir() / "messaging" / "messages.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  int events = 0;
  for (const auto& e : t_.events().events())
    if (e.name == "terminal:message") {
      ++events;
      EXPECT_EQ(e.window, "main");
      EXPECT_EQ(e.payload.at("from"), "alice");
      EXPECT_EQ(e.payload.at("to"), "bob");
    }
  EXPECT_EQ(events, 2);
}

TEST_F(DeliveryTest, TypingDuringThePauseKeepsTheNoticeUnsubmitted) {
  start_recipient();
  // Someone types a letter while the wake waits.
  set_pause([&] { EXPECT_FALSE(terminal::send_terminal_text(t_.app(), "bob", "x")); });
  auto r = send("hello");
  EXPECT_EQ(lib::write_json(r.at("delivered")), "true");
  // Give a late Enter every chance to show up behind the letter.
  EXPECT_FALSE(terminal::send_terminal_text(t_.app(), "bob", "END"));
  ASSERT_TRUE(wait_until([&] { return received().ends_with("END"); }));
  EXPECT_EQ(received(), kPaste + "x" + "END");
}

TEST_F(DeliveryTest, ReportsTheEmulatorSendsDuringThePauseAreNotTyping) {
  start_recipient();
  // Focus in and a cursor position report arrive while the wake waits.
  set_pause([&] { EXPECT_FALSE(terminal::send_terminal_text(t_.app(), "bob", "\x1b[I\x1b[12;40R")); });
  send("hello");
  ASSERT_TRUE(wait_until([&] { return received() == kPaste + "\x1b[I\x1b[12;40R\r"; })) << received();
}

TEST_F(DeliveryTest, TheWindowsKeysMarkTheAgentAsTypedInto) {
  start_recipient();
  auto typed = [&] {
    std::uint64_t n = 0;
    std::lock_guard lock(hub().terminals()->mutex);
    for (auto& r : hub().terminals()->records)
      if (r.id == "bob") n = r.typed_count;
    return n;
  };
  EXPECT_TRUE(t_.invoke("terminal_write", {{"id", "bob"}, {"data", "\x1b[O"}}).ok);
  EXPECT_EQ(typed(), 0u);
  EXPECT_TRUE(t_.invoke("terminal_write", {{"id", "bob"}, {"data", "ls"}}).ok);
  EXPECT_EQ(typed(), 1u);
  // Typed into since its turn ended: a message waits instead of waking it.
  EXPECT_EQ(send("hi").at("reason"), "recipient_busy");
  ASSERT_TRUE(wait_until([&] { return received() == "\x1b[Ols"; })) << received();
}

TEST_F(DeliveryTest, AnIdleReminderWakesARecipientWithMessagesWaiting) {
  start_recipient();
  set_pause([] {});
  EXPECT_TRUE(t_.invoke("config_set", {{"key", "messaging.autoDeliver"}, {"value", false}}).ok);
  EXPECT_EQ(send("while you were away").at("reason"), "auto_delivery_disabled");
  EXPECT_TRUE(t_.invoke("config_set", {{"key", "messaging.autoDeliver"}, {"value", true}}).ok);
  auto reply = messaging::handle_hook_event(
      t_.app(), "bob", json::object{{"hook_event_name", "Notification"}, {"notification_type", "idle_prompt"}});
  EXPECT_EQ(reply, json::object{});
  // The wake runs on a thread of its own.
  ASSERT_TRUE(wait_until([&] { return received() == kPaste + "\r"; })) << received();
}

TEST_F(DeliveryTest, SixWakesAMinuteThenTheMessageOnlyWaits) {
  start_recipient();
  set_pause([] {});
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto r = send("round " + std::to_string(i));
    EXPECT_EQ(lib::write_json(r.at("delivered")), "true");
    expected += kPaste + "\r";
    auto inbox = messaging::messaging_tool_call(t_.app(), "message_inbox", std::string("bob"), {});
    EXPECT_EQ(inbox.value.at("messages").as_array().size(), 1u);
    stop_hook();  // back at the prompt, idle
  }
  auto seventh = send("round 6");
  EXPECT_EQ(lib::write_json(seventh.at("delivered")), "false");
  EXPECT_EQ(seventh.at("reason"), "rate_limited");
  auto inbox = messaging::messaging_tool_call(t_.app(), "message_inbox", std::string("bob"), {});
  EXPECT_EQ(inbox.value.at("messages").as_array().at(0).at("body"), "round 6");
  EXPECT_FALSE(terminal::send_terminal_text(t_.app(), "bob", "END"));
  ASSERT_TRUE(wait_until([&] { return received().ends_with("END"); }));
  EXPECT_EQ(received(), expected + "END");
}

TEST_F(DeliveryTest, AWakeIntoAClosedTerminalFailsAndTheMessageWaits) {
  start_recipient();
  // The session the record was bound to is gone; a newer one under the same id is not woken.
  std::uint64_t session = 0;
  {
    std::lock_guard lock(hub().terminals()->mutex);
    for (auto& r : hub().terminals()->records)
      if (r.id == "bob") session = *r.session;
  }
  EXPECT_EQ(messaging::wake_recipient(t_.app(), "bob", session + 1), "Terminal not found");
  {
    std::lock_guard lock(hub().terminals()->mutex);
    for (auto& r : hub().terminals()->records)
      if (r.id == "bob") r.session = session + 1;
  }
  auto r = send("are you there");
  EXPECT_EQ(r.at("reason"), "delivery_failed");
  std::lock_guard lock(hub().terminals()->mutex);
  for (auto& rec : hub().terminals()->records)
    if (rec.id == "bob") {
      EXPECT_EQ(rec.turn, messaging::TurnState::Untracked);
      EXPECT_EQ(rec.inbox.size(), 1u);
    }
}

}  // namespace
}  // namespace quorvelle::testing
