// The hub's agent identities: registration replaces by id, unregistration
// matches by token, the token lookup, and clearing on rotation.
#include "messaging/hub.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorvelle::messaging {
namespace {

// Name and cli are fixed, so the tests differ only in id, token and workspace; whatever follows
// workspace is left out and takes its default.
NewHubTerminal terminal(std::string id, std::string token, std::optional<std::string> workspace = std::nullopt) {
  return NewHubTerminal{std::move(id), "name", "claude", std::move(token), std::move(workspace)};
}

FileClaim claim(std::string path, std::string holder) {
  FileClaim c;
  c.path = std::move(path);
  c.holder_id = std::move(holder);
  return c;
}

TEST(MessagingHub, ReRegisteringAnIdReplacesTheRecordAndItsClaims) {
  MessagingHub hub;
  // The handle has to be kept in a variable: when a registration goes away, its record goes with
  // it.
  auto first = hub.register_terminal(terminal("t1", "tok-a"));
  {
    std::lock_guard lock(hub.claims()->mutex);
    hub.claims()->claims["/p/a"] = claim("/p/a", "t1");
    hub.claims()->claims["/p/b"] = claim("/p/b", "other");
  }
  // Registers t1 again while the first handle is still alive, so two handles now name one id and
  // differ only in token.
  auto second = hub.register_terminal(terminal("t1", "tok-b"));
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_EQ(hub.terminal_for_token("tok-a"), std::nullopt);
  EXPECT_EQ(hub.terminal_for_token("tok-b"), "t1");
  // Claims go by holder, not by path: /p/a was held by t1 and is dropped, /p/b has another holder
  // and stays.
  EXPECT_EQ(hub.claims()->claims.count("/p/a"), 0u);
  EXPECT_EQ(hub.claims()->claims.count("/p/b"), 1u);

  // Dropping the old handle leaves the newer record: it matches by token.
  first = HubRegistration();
  EXPECT_EQ(hub.terminal_for_token("tok-b"), "t1");
  second = HubRegistration();
  EXPECT_EQ(hub.size(), 0u);
}

TEST(MessagingHub, UnregisteringReleasesTheHoldersClaims) {
  MessagingHub hub;
  auto reg = hub.register_terminal(terminal("t1", "tok"));
  auto moved = std::move(reg);  // the moved-from handle is inert
  {
    std::lock_guard lock(hub.claims()->mutex);
    hub.claims()->claims["/x"] = claim("/x", "t1");
  }
  // reg gave up its registration in the move, so overwriting it must not remove t1; overwriting
  // moved does.
  reg = HubRegistration();
  EXPECT_EQ(hub.size(), 1u);
  moved = HubRegistration();
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_TRUE(hub.claims()->claims.empty());
}

TEST(MessagingHub, TokenLookupMatchesWholeTokensOnly) {
  MessagingHub hub;
  std::string token = new_terminal_token();
  // Two version 4 UUIDs without dashes: each is 12 + 1 + 3 + 1 + 15 = 32 hex digits, so 64 follow
  // the prefix.
  EXPECT_TRUE(std::regex_match(token, std::regex("qv_term_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
                                                 "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  auto reg = hub.register_terminal(terminal("t1", token));
  std::string last_differs = token;
  // Swaps the last character for one that surely differs (a becomes b, anything else becomes a)
  // and keeps the length, so a comparison that stops early would be caught.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(hub.terminal_for_token(token), "t1");
  EXPECT_EQ(hub.terminal_for_token(last_differs), std::nullopt);
  EXPECT_EQ(hub.terminal_for_token(token.substr(0, token.size() - 1)), std::nullopt);
  EXPECT_EQ(hub.terminal_for_token(token + "0"), std::nullopt);
  EXPECT_EQ(hub.terminal_for_token(""), std::nullopt);
}

TEST(MessagingHub, SessionBindingAndIdentityCopies) {
  MessagingHub hub;
  auto reg = hub.register_terminal(terminal("t1", "tok", "ws-1"));
  hub.bind_session(reg, 42);
  {
    std::lock_guard lock(hub.terminals()->mutex);
    EXPECT_EQ(hub.terminals()->records.at(0).session, 42u);
    // Binding a session does not by itself start a turn.
    EXPECT_EQ(hub.terminals()->records.at(0).turn, TurnState::Untracked);
  }
  auto id = hub.find("t1");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->workspace_id, "ws-1");
  EXPECT_FALSE(hub.find("t2"));
}

TEST(MessagingHub, ClearRemovesEveryRecordAndClaim) {
  MessagingHub hub;
  auto a = hub.register_terminal(terminal("t1", "tok-1"));
  auto b = hub.register_terminal(terminal("t2", "tok-2"));
  {
    std::lock_guard lock(hub.claims()->mutex);
    hub.claims()->claims["/x"] = claim("/x", "t1");
  }
  // Removes the records while both handles are still held, leaving each with a token that matches
  // nothing.
  hub.clear();
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_TRUE(hub.claims()->claims.empty());
  EXPECT_EQ(hub.terminal_for_token("tok-1"), std::nullopt);
  a = HubRegistration();  // dropping a handle after the clear is harmless
  EXPECT_EQ(hub.size(), 0u);
}

TEST(MessagingHub, WorkspaceEquality) {
  EXPECT_TRUE(same_workspace(std::nullopt, std::nullopt));
  EXPECT_TRUE(same_workspace(std::string("a"), std::string("a")));
  EXPECT_FALSE(same_workspace(std::string("a"), std::string("A")));
  // Having no workspace and having an empty one are different values.
  EXPECT_FALSE(same_workspace(std::string(""), std::nullopt));
}

}  // namespace
}  // namespace quorvelle::messaging
