// Messages without terminals: limits and cleaning, recipients and delivery
// reasons, the inbox, terminals_list's view per caller, the turn-end
// hand-over, and the message log with its rotation.
#include "messaging/messages.hpp"
#include "messaging/hooks.hpp"
#include "messaging/hub.hpp"
#include "messaging/message_log.hpp"
#include "messaging/text.hpp"
#include "messaging/tool_call.hpp"
#include "settings/config_store.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace quorvelle::testing {
namespace {

namespace json = lib::json;
using messaging::HubRegistration;
using messaging::TurnState;

// Drives the messaging tools through a whole test app. Requests go through call and send as an
// agent's would, while with_record and inbox_bodies look straight into the hub's records, so a
// test can compare what a caller was told with what was really stored.
class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() {
    // alice and bob (hooked claude) and carol (codex) share "ws"; dave is elsewhere.
    regs_.push_back(hub().register_terminal({"alice", "Alice", "claude", "tok-a", "ws", true}));
    regs_.push_back(hub().register_terminal({"bob", "Bob", "claude", "tok-b", "ws", true}));
    // carol is the one terminal registered with false as the last value, which is why her messages
    // answer inbox_only and her receivesAutomatically is false.
    regs_.push_back(hub().register_terminal({"carol", "Carol", "codex", "tok-c", "ws", false}));
    regs_.push_back(hub().register_terminal({"dave", "Dave", "claude", "tok-d", "other", true}));
  }
  messaging::MessagingHub& hub() { return t_.app().state().get<messaging::MessagingHub>(); }

  // A caller of nullopt stands for a request without an identity: message_send refuses it, but
  // terminals_list answers it with every terminal.
  messaging::ToolCallResult call(const std::string& tool, std::optional<std::string> caller, json::object args = {}) {
    return messaging::messaging_tool_call(t_.app(), tool, caller, args);
  }
  // Folds a refusal into a plain string starting with "error: ", so the table tests can hold both
  // outcomes in one column. On success the result is an object with delivered, reason and
  // messageId.
  json::value send(const std::string& to, const std::string& body, const std::string& from = "alice") {
    auto r = call("message_send", from, {{"to", to}, {"body", body}});
    return r.error ? json::value(json::string("error: " + *r.error)) : r.value;
  }
  template <typename F>
  void with_record(const std::string& id, F f) {
    // f runs with the terminals lock held, so it should touch just the record and not call back
    // into the hub. For an unknown id f is not run at all, and inbox_bodies then looks the same as
    // for an empty inbox.
    std::lock_guard lock(hub().terminals()->mutex);
    for (auto& r : hub().terminals()->records)
      if (r.id == id) f(r);
  }
  std::vector<std::string> inbox_bodies(const std::string& id) {
    std::vector<std::string> out;
    with_record(id, [&](messaging::HubTerminal& r) {
      for (const auto& m : r.inbox) out.push_back(m.body);
    });
    return out;
  }

  TestApp t_;
  // Declared after t_ so that it is destroyed first: the handles remove their records from a hub
  // that lives in t_'s app.
  std::vector<HubRegistration> regs_;
};

TEST_F(MessagesTest, BodyLimitAndCleaning) {
  struct Row {
    std::string body;
    std::string outcome;  // the stored body, or "error: ..."
  };
  const std::string four_thousand(4000, 'a');
  // With é the body is 4001 bytes but 4000 characters, so it passes; with \x01 it would clean down
  // to 4000 but is refused at 4001. Cleaning drops carriage returns and the control characters,
  // including the two-byte ones U+0085 and U+009F, and keeps tabs and newlines. A body with
  // nothing but whitespace left is refused, yet the outer spaces of any other body are kept.
  const Row rows[] = {
      {four_thousand, four_thousand},
      {four_thousand + "b", "error: Message is too long (4001 characters; the limit is 4000)"},
      // Characters count, not bytes; the count is taken before cleaning.
      {std::string(3999, 'a') + "\xC3\xA9", std::string(3999, 'a') + "\xC3\xA9"},
      {std::string(4000, 'a') + "\x01", "error: Message is too long (4001 characters; the limit is 4000)"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "ab"},
      {"tab\there\x7f\xC2\x85\xC2\x9F!", "tab\there!"},
      {" \x01\x02\r\n \t", "error: Message body is empty"},
      {"  padded  ", "  padded  "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 40));
    // Every row starts with empty inboxes, so the exact comparison below sees one message at most.
    // The lock is given back before send, which has to store into the same records.
    hub().terminals()->mutex.lock();
    for (auto& r : hub().terminals()->records) r.inbox.clear();
    hub().terminals()->mutex.unlock();
    auto r = send("bob", row.body);
    if (row.outcome.starts_with("error: ")) {
      EXPECT_EQ(r, json::value(json::string(row.outcome)));
      EXPECT_TRUE(inbox_bodies("bob").empty());
    } else {
      EXPECT_EQ(inbox_bodies("bob"), std::vector<std::string>{row.outcome});
    }
  }
}

TEST_F(MessagesTest, RecipientsAndRefusals) {
  struct Row {
    std::string from, to;
    std::string outcome;  // recipient id or "error: ..."
  };
  // dave exists but in another workspace, and gets the same answer as a name nobody has, so a
  // sender cannot tell the two apart. "gone" was never registered and fails as a sender, before
  // the recipient matters.
  const Row rows[] = {
      {"alice", "bob", "bob"},
      {"alice", "  BOB ", "bob"},  // trimmed, names compared lower-cased
      {"alice", "Carol", "carol"},
      {"alice", "alice", "error: You cannot send a message to yourself"},
      {"alice", "ALICE", "error: You cannot send a message to yourself"},
      {"alice", "dave", "error: No terminal named \"dave\"; call terminals_list to see who you can message"},
      {"alice", "nobody", "error: No terminal named \"nobody\"; call terminals_list to see who you can message"},
      {"gone", "bob", "error: " + std::string(messaging::kIdentityGoneText)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from + " -> " + row.to);
    auto r = send(row.to, "hi", row.from);
    if (row.outcome.starts_with("error: ")) {
      EXPECT_EQ(r, json::value(json::string(row.outcome)));
    } else {
      EXPECT_EQ(inbox_bodies(row.outcome).back(), "hi");
    }
  }
  // An id match wins over a name match.
  auto named = hub().register_terminal({"zed", "bob", "claude", "tok-z", "ws", true});
  // Both records answer to the name bob, since the older one's name Bob is compared lower-cased;
  // the id alone decides between them.
  send("bob", "to the id");
  EXPECT_EQ(inbox_bodies("bob").back(), "to the id");
  EXPECT_TRUE(inbox_bodies("zed").empty());

  EXPECT_EQ(*call("message_send", "alice", {{"to", 5}, {"body", "x"}}).error, "to must be a string");
  // A missing argument gets the same text as one of the wrong type.
  EXPECT_EQ(*call("message_send", "alice", {{"to", "bob"}}).error, "body must be a string");
  EXPECT_EQ(*call("message_send", std::nullopt, {{"to", "bob"}, {"body", "x"}}).error, messaging::kNoIdentityText);
}

TEST_F(MessagesTest, DeliveryReasons) {
  // bob: hooked but never bound to a session, so never idle.
  EXPECT_EQ(send("bob", "x").at("reason"), "recipient_busy");
  EXPECT_EQ(send("carol", "x").at("reason"), "inbox_only");
  // The setting: only JSON false turns delivery off.
  EXPECT_TRUE(t_.invoke("config_set", {{"key", "messaging.autoDeliver"}, {"value", "false"}}).ok);
  // The string "false" was saved without complaint but leaves delivery on, so the reason is
  // unchanged.
  EXPECT_EQ(send("carol", "x").at("reason"), "inbox_only");
  EXPECT_TRUE(t_.invoke("config_set", {{"key", "messaging.autoDeliver"}, {"value", false}}).ok);
  // bob is still busy here, so this also shows that the setting is looked at before the
  // recipient's state.
  auto off = send("bob", "x");
  EXPECT_EQ(off.at("reason"), "auto_delivery_disabled");
  EXPECT_EQ(lib::write_json(off.at("delivered")), "false");
  EXPECT_TRUE(std::regex_match(std::string(off.at("messageId").as_string()),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST_F(MessagesTest, InboxKeepsAHundredAndConsumesOnRequest) {
  // Sends m0 to m100, one more than the inbox holds. The oldest, m0, is pushed out and m1 becomes
  // the front.
  for (int i = 0; i < 101; ++i) send("bob", "m" + std::to_string(i));
  auto bodies = inbox_bodies("bob");
  ASSERT_EQ(bodies.size(), 100u);
  EXPECT_EQ(bodies.front(), "m1");

  auto peek = call("message_inbox", "bob", {{"consume", false}});
  auto again = call("message_inbox", "bob", {{"consume", false}});
  EXPECT_EQ(peek.value, again.value);
  const auto& first = peek.value.at("messages").as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  // Compares the keys as a list, so their order is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from", "fromName", "to", "toName", "body", "sentAt"}));
  EXPECT_EQ(first.at("fromName"), "Alice");
  EXPECT_TRUE(std::regex_match(std::string(first.at("sentAt").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  EXPECT_EQ(*call("message_inbox", "bob", {{"consume", "yes"}}).error, "consume must be a boolean");
  // A null consume acts like an absent one: this call returns all 100 and empties the inbox, which
  // is why the next finds nothing. The refused "yes" above took no messages.
  EXPECT_EQ(call("message_inbox", "bob", {{"consume", nullptr}}).value.at("messages").as_array().size(), 100u);
  EXPECT_TRUE(call("message_inbox", "bob").value.at("messages").as_array().empty());
}

TEST_F(MessagesTest, TerminalsListShowsTheCallersWorkspaceOrEverything) {
  send("bob", "one");
  auto agent = call("terminals_list", "bob").value;
  // The unread count stands on the caller's own row, and dave is left out because he is in another
  // workspace. Comparing the written text also pins the order of rows and keys.
  EXPECT_EQ(lib::write_json(agent),
            R"([{"id":"alice","name":"Alice","cli":"claude","isSelf":false,"receivesAutomatically":true},)"
            R"({"id":"bob","name":"Bob","cli":"claude","isSelf":true,"receivesAutomatically":true,"unread":1},)"
            R"({"id":"carol","name":"Carol","cli":"codex","isSelf":false,"receivesAutomatically":false}])");
  // Without a caller all four terminals come back in the order they were registered, so dave is at
  // index 3, and his row also names the workspace.
  auto op = call("terminals_list", std::nullopt).value;
  ASSERT_EQ(op.as_array().size(), 4u);
  EXPECT_EQ(
      lib::write_json(op.as_array().at(3)),
      R"({"id":"dave","name":"Dave","cli":"claude","isSelf":false,"receivesAutomatically":true,"workspaceId":"other"})");
  // An id that is not registered is refused, not treated like a request without a caller.
  EXPECT_EQ(*call("terminals_list", "gone").error, messaging::kIdentityGoneText);
}

TEST_F(MessagesTest, TurnEndHandsOverFiveAndTellsHowManyWait) {
  for (int i = 1; i <= 7; ++i) send("Bob", "note " + std::to_string(i));
  // The Stop event takes the five oldest of the seven messages out of the inbox and returns them
  // as the reason to go on, leaving 7 - 5 = 2 behind.
  auto reply = messaging::handle_hook_event(t_.app(), "bob", json::object{{"hook_event_name", "Stop"}});
  std::string expected = "Messages from other agents in Quorvelle arrived:\n\n";
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) expected += "\n\n";
    expected += "[Quorvelle message from Alice (alice)]\nnote " + std::to_string(i) +
                "\n[Reply with the quorvelle MCP tool message_send to=\"Alice\"]";
  }
  expected += "\n\n[2 more waiting: read them with the quorvelle MCP tool message_inbox]";
  EXPECT_EQ(reply, (json::object{{"decision", "block"}, {"reason", expected}}));
  EXPECT_EQ(inbox_bodies("bob"), (std::vector<std::string>{"note 6", "note 7"}));
  // The blocked stop means bob carries on working with the messages, so his turn counts as busy,
  // not idle.
  with_record("bob", [](messaging::HubTerminal& r) { EXPECT_EQ(r.turn, TurnState::Busy); });
}

TEST_F(MessagesTest, ATurnEndOverTheWakeLimitGoesIdleWithTheMessagesWaiting) {
  send("bob", "waiting");
  auto now = std::chrono::steady_clock::now();
  with_record("bob", [&](messaging::HubTerminal& r) {
    // Six wakes stamped with the present moment use up the limit, so the turn end may not hand
    // over the message.
    for (int i = 0; i < 6; ++i) r.wake_times.push_back(now);
  });
  auto reply = messaging::handle_hook_event(t_.app(), "bob", json::object{{"hook_event_name", "Stop"}});
  // An empty reply holds no block decision, so the turn is allowed to end.
  EXPECT_EQ(reply, json::object{});
  with_record("bob", [](messaging::HubTerminal& r) { EXPECT_EQ(r.turn, TurnState::Idle); });
  EXPECT_EQ(inbox_bodies("bob"), std::vector<std::string>{"waiting"});
}

std::vector<json::value> log_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<json::value> out;
  for (std::string line; std::getline(in, line);) {
    bool ok = false;
    auto v = lib::parse_json(line, ok);
    if (ok) out.push_back(std::move(v));  // a reader skips a bad line
  }
  return out;
}

TEST_F(MessagesTest, EveryMessageIsLoggedInOrder) {
  send("carol", "first");
  // The line break in the body must be escaped in the log; written raw it would split the entry,
  // and neither half would parse.
  send("bob", "second\nline");
  auto file = t_.data_dir() / "messaging" / "messages.jsonl";
  auto lines = log_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  const auto& e = lines[1].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "messageId", "from", "fromName", "to", "toName", "workspaceId",
                                            "delivered", "reason", "body"}));
  EXPECT_EQ(e.at("body"), "second\nline");
  EXPECT_EQ(e.at("workspaceId"), "ws");
  EXPECT_EQ(e.at("reason"), "recipient_busy");
  EXPECT_EQ(lines[0].at("reason"), "inbox_only");
  // Works because no name or body in these two messages contains a colon followed by a space.
  EXPECT_EQ(read_file(file).find(": "), std::string::npos);  // compact
}

TEST(MessageLog, RotatesAtFiveMebibytesAndLosesNothing) {
  TempDir dir;
  auto folder = dir.path() / "messaging";
  std::filesystem::create_directories(folder);
  messaging::MessageLogEntry entry{
      "2026-01-05T09:30:12.345Z", "id", "a", "A", "b", "B", std::nullopt, false, std::nullopt, "x"};
  // Fill the current file to exactly 5,242,880 bytes of whole lines.
  std::string line = messaging::message_log_line(entry);
  std::string filler;
  while (filler.size() + line.size() <= messaging::kMessageLogRotateBytes) filler += line;
  // The pad line has 8 bytes before the p's and 3 after them, newline included, hence the 11. It
  // needs a gap of at least 11 bytes left by the loop.
  std::string pad = "{\"pad\":\"" + std::string(messaging::kMessageLogRotateBytes - filler.size() - 11, 'p') + "\"}\n";
  filler += pad;
  ASSERT_EQ(filler.size(), messaging::kMessageLogRotateBytes);
  write_file(folder / "messages.jsonl", filler);
  write_file(folder / "messages.1.jsonl", "older generation\n");

  entry.body = "after rotation";
  // A false result means no error. The size is checked before writing, and a file exactly at the
  // limit already rotates.
  EXPECT_FALSE(messaging::append_message_log(dir.path(), entry));
  // The full file takes the place of the older generation, whose text is gone: one rotated file is
  // kept.
  EXPECT_EQ(read_file(folder / "messages.1.jsonl"), filler);
  EXPECT_EQ(read_file(folder / "messages.jsonl"), messaging::message_log_line(entry));

  // One byte under the limit: no rotation.
  std::string below = filler.substr(0, filler.size() - 1);
  // Without its last newline the file is 5,242,879 bytes. Had it rotated, messages.1.jsonl would
  // now hold this shorter text instead of filler.
  write_file(folder / "messages.jsonl", below);
  EXPECT_FALSE(messaging::append_message_log(dir.path(), entry));
  EXPECT_EQ(read_file(folder / "messages.1.jsonl"), filler);
}

TEST(MessageLog, ALineCutShortByACrashDoesNotSwallowTheNext) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "messaging");
  auto file = dir.path() / "messaging" / "messages.jsonl";
  // The second line has no newline at its end, so the next entry must begin on a line of its own.
  // Otherwise both would run together into one unreadable line.
  write_file(file, "{\"ts\":\"whole\"}\n{\"ts\":\"cut sh");
  messaging::MessageLogEntry entry{"t", "id", "a", "A", "b", "B", std::string("w"), true, std::nullopt, "next"};
  EXPECT_FALSE(messaging::append_message_log(dir.path(), entry));
  auto lines = log_lines(file);
  // The whole line and the new entry; log_lines skips the cut piece between them.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("body"), "next");
}

TEST_F(MessagesTest, AnUnwritableLogFolderLeavesResultsUnchanged) {
  std::filesystem::create_directories(t_.data_dir());
  // A plain file under the folder's name makes it impossible to create the folder or open the log
  // inside it.
  write_file(t_.data_dir() / "messaging", "a file where the folder should be");
  auto r = send("carol", "still sent");
  EXPECT_EQ(r.at("reason"), "inbox_only");
  EXPECT_EQ(inbox_bodies("carol"), std::vector<std::string>{"still sent"});
}

TEST(MessageText, DisplayNamesAndTimes) {
  // The literal is split because A, c and e are hex digits and would otherwise be read as part of
  // the escapes before them.
  EXPECT_EQ(messaging::clean_display_name("  \x01"
                                          "Ali\x7f"
                                          "ce  "),
            "Alice");
  // 68 characters go in and 63 come out: the tail is cut and no space is left hanging at the end.
  EXPECT_EQ(messaging::clean_display_name(std::string(63, 'n') + " tail"), std::string(63, 'n'));
  using namespace std::chrono;
  system_clock::time_point t{milliseconds(1767605412345)};
  EXPECT_EQ(messaging::rfc3339_millis(t), "2026-01-05T09:30:12.345Z");
  // The 345 milliseconds are dropped, not rounded.
  EXPECT_EQ(messaging::rfc3339_seconds(t), "2026-01-05T09:30:12Z");
  EXPECT_EQ(messaging::unicode_lower("ÄBC"), "äbc");
}

}  // namespace
}  // namespace quorvelle::testing
