// The hosted MCP connection: the URL rule, the token rule, the record's size
// limit, and the two commands over the real credential store (file backend).
#include "agents/hosted_mcp.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::agents {
namespace {

namespace json = lib::json;

// Tests the rules for a hosted connection from the bottom up: first the URL and token checks
// alone, then saving, status and the size limit against a credential store, then the same through
// the command table, and last a cache that must notice writes. Results come back as a variant,
// with the value at index 0 and the refusal text at index 1. The store tests share one fixed
// entry, so the fixture clears it before and after each of them.
struct UrlCase {
  const char* input;
  const char* expected;  // the normalised URL, or the refusal text
};

TEST(CheckMcpUrl, NormalisesOrRefusesWithItsThreeTexts) {
  // The table below holds only pointers into these strings, so they must outlive the loop that
  // reads it.
  const std::string parts(kMcpUrlPartsText), encoded(kMcpUrlEncodedText), invalid(kInvalidMcpUrlText);
  const UrlCase cases[] = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp"},
      {"  https://mcp.example.com/mcp \t", "https://mcp.example.com/mcp"},
      {"HTTPS://MCP.Example.COM:443/Mcp", "https://mcp.example.com/Mcp"},
      {"https://mcp.example.com", "https://mcp.example.com/"},
      {"https://mcp.example.com:8443/a/../b", "https://mcp.example.com:8443/b"},
      {"https://Bücher.example/mcp", "https://xn--bcher-kva.example/mcp"},
      {"https://0x7f.1/mcp", "https://127.0.0.1/mcp"},
      {"https://2130706433/mcp", "https://127.0.0.1/mcp"},
      {"https://[0:0::1]:8443/mcp", "https://[::1]:8443/mcp"},
      {"https://a.example/x_y-z~.v", "https://a.example/x_y-z~.v"},
      {"https://user@a.example/mcp", parts.c_str()},
      {"https://:pw@a.example/mcp", parts.c_str()},
      {"https://a.example/mcp?", parts.c_str()},
      {"https://a.example/mcp?x=1", parts.c_str()},
      {"https://a.example/mcp#", parts.c_str()},
      {"https://a.example/mcp#top", parts.c_str()},
      {"http://a.example/mcp", parts.c_str()},
      {"wss://a.example/mcp", parts.c_str()},
      {"https://a.example/a+b", parts.c_str()},
      {"https://a.example/a;b", parts.c_str()},
      {"https://a.example/a b", encoded.c_str()},
      {"https://a.example/straße", encoded.c_str()},
      {"https://a.example/a%2Fb", encoded.c_str()},
      {"", invalid.c_str()},
      {"a.example/mcp", invalid.c_str()},
      {"mailto:x@a.example", invalid.c_str()},
      {"https://", invalid.c_str()},
      {"https://exa mple.com/", invalid.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = check_mcp_url(c.input);
    // Both outcomes become one string, so a URL that is wrongly refused shows its refusal text in
    // the failure message.
    std::string got = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    EXPECT_EQ(got, c.expected);
  }
}

// An empty optional means the token is accepted; otherwise it holds the refusal text. Lengths from
// 1 to 1024 bytes pass.
TEST(CheckHostedToken, LengthInBytesAndNoSpaceOrControl) {
  EXPECT_FALSE(check_hosted_token(std::string(1024, 'a')));
  EXPECT_FALSE(check_hosted_token("t"));
  EXPECT_FALSE(check_hosted_token("tök€n-𝄞"));
  // The literals are split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one. The last case has 1022 + 3 = 1025 bytes but only 1023 characters, so it is
  // refused only if bytes are counted.
  for (std::string bad : {std::string(1025, 'a'), std::string(), std::string("a b"), std::string("a\tb"),
                          std::string("a\xC2\xA0"
                                      "b"),
                          std::string("a\xE3\x80\x80"
                                      "b"),
                          std::string("a\x7f"), std::string("a\xC2\x85"), std::string(1022, 'x') + "\xE2\x82\xAC"}) {
    SCOPED_TRACE(bad);
    // Should a bad token be accepted, value_or gives an empty string to compare, so an empty
    // optional is never dereferenced.
    EXPECT_EQ(check_hosted_token(bad).value_or(""), kHostedTokenText);
  }
}

class HostedConnection : public ::testing::Test {
 protected:
  // A change of the entry takes its lock in the program's data folder.
  testing::OwnHome home;

  // The keychain is chosen before the remove, so that the remove already acts on the one the test
  // will use.
  void SetUp() override {
    testing::use_test_keychain();
    store.remove(platform::kKeychainMcpHostedConnection);
  }
  void TearDown() override { store.remove(platform::kKeychainMcpHostedConnection); }

  // The outer dereference relies on the read itself having worked. The optional it yields is empty
  // when there is no entry.
  std::optional<std::string> stored() { return *store.get(platform::kKeychainMcpHostedConnection).value; }

  platform::SessionStore store;
};

// Replies are compared whole, so an extra member, such as the token, would fail the test.
json::value reply(bool configured, const char* url) { return json::object{{"configured", configured}, {"url", url}}; }
// The status: the reply, and no change of this run waiting for the keyring.
json::value status(bool configured, const char* url) {
  return json::object{{"configured", configured}, {"url", url}, {"change", nullptr}};
}

// The command's reply: the status, and no change of an earlier run to report.
json::value command_status(bool configured, const char* url) {
  auto s = status(configured, url);
  s.as_object()["unfinished"] = nullptr;
  return s;
}

TEST_F(HostedConnection, SaveStoresTheNormalisedRecordAndStatusReportsItsUrl) {
  // The URL is acceptable here, so the refusal can come only from the space in the token.
  auto saved = save_hosted_connection(store, " HTTPS://Hosted.Example ", "tok en", true);
  // If the save had succeeded, std::get<1> would throw and the test would fail here.
  EXPECT_EQ(std::get<1>(saved), kHostedTokenText);
  EXPECT_FALSE(stored());

  saved = save_hosted_connection(store, " HTTPS://Hosted.Example ", "s3cret", true);
  ASSERT_EQ(saved.index(), 0u);
  EXPECT_EQ(std::get<0>(saved), reply(true, "https://hosted.example/"));
  // The text is compared exactly, which fixes the member order and the lack of spaces. The
  // arithmetic of the size limit test depends on both.
  EXPECT_EQ(stored(), R"({"url":"https://hosted.example/","token":"s3cret"})");
  EXPECT_EQ(std::get<0>(hosted_connection_status(store)), status(true, "https://hosted.example/"));

  // A refused URL keeps the earlier record.
  saved = save_hosted_connection(store, "https://a.example/?q", "other", true);
  EXPECT_EQ(std::get<1>(saved), kMcpUrlPartsText);
  EXPECT_EQ(stored(), R"({"url":"https://hosted.example/","token":"s3cret"})");
}

TEST_F(HostedConnection, DisablingDeletesTheEntryAndRepeatsWithoutError) {
  ASSERT_EQ(save_hosted_connection(store, "https://h.example/mcp", "t", true).index(), 0u);
  // The first round deletes a real entry; the second finds none and must give the same reply.
  for (int i = 0; i < 2; ++i) {
    // With enabled false, the empty URL and token are not checked; with true, either would be
    // refused.
    auto off = save_hosted_connection(store, "", "", false);
    ASSERT_EQ(off.index(), 0u);
    EXPECT_EQ(std::get<0>(off), reply(false, ""));
    EXPECT_FALSE(stored());
  }
  EXPECT_EQ(std::get<0>(hosted_connection_status(store)), status(false, ""));
}

TEST_F(HostedConnection, RecordOverTheStoreLimitIsRefusedAndTheEarlierOneStays) {
  ASSERT_EQ(save_hosted_connection(store, "https://h.example/mcp", "first", true).index(), 0u);
  std::string long_url = "https://h.example/" + std::string(300, 'p');
  // 1024 bytes is the longest token the token rule accepts, so the refusal below can come only
  // from the size of the whole record.
  std::string token(1024, 't');
  // {"url":"<318>","token":"<1024>"} is 1,363 units; 21 of them are the frame.
  auto saved = save_hosted_connection(store, long_url, token, true);
  EXPECT_EQ(std::get<1>(saved), kHostedTooLargeText);
  EXPECT_EQ(stored(), R"({"url":"https://h.example/mcp","token":"first"})");
  // Exactly at the limit: 1,280 units.
  std::string fits = "https://h.example/" + std::string(1280 - 1024 - 21 - 18, 'p');
  // The padding is 1280 - 1024 - 21 - 18 = 217 characters, which makes the URL 18 + 217 = 235 long
  // and the record 21 + 235 + 1024 = 1280.
  saved = save_hosted_connection(store, fits, token, true);
  // The streamed std::get<1> is evaluated only when the assertion fails, so it does not throw
  // after a successful save.
  ASSERT_EQ(saved.index(), 0u) << std::get<1>(saved);
  EXPECT_EQ(utf16_units(*stored()), 1280u);
}

TEST_F(HostedConnection, StatusOfOddStoredValues) {
  ASSERT_TRUE(store.set(platform::kKeychainMcpHostedConnection, "[1,2]").ok());
  // Valid JSON of the wrong shape still counts as configured, with an empty URL; only text that
  // does not parse is an error.
  EXPECT_EQ(std::get<0>(hosted_connection_status(store)), status(true, ""));
  ASSERT_TRUE(store.set(platform::kKeychainMcpHostedConnection, R"({"url":7})").ok());
  EXPECT_EQ(std::get<0>(hosted_connection_status(store)), status(true, ""));
  ASSERT_TRUE(store.set(platform::kKeychainMcpHostedConnection, "not json").ok());
  EXPECT_EQ(std::get<1>(hosted_connection_status(store)), kHostedUnreadableText);
}

TEST_F(HostedConnection, CommandsReplyAndRejectThroughTheCommandTable) {
  testing::TestApp t;
  auto saved = t.invoke("mcp_remote_save", {{"url", "https://H.example/mcp"}, {"token", "abc"}, {"enabled", true}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.value, reply(true, "https://h.example/mcp"));
  EXPECT_EQ(t.invoke("mcp_remote_status").value, command_status(true, "https://h.example/mcp"));

  auto refused = t.invoke("mcp_remote_save", {{"url", "https://h.example/#x"}, {"token", "abc"}, {"enabled", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kMcpUrlPartsText);
  EXPECT_FALSE(t.invoke("mcp_remote_save", {{"url", ""}, {"token", ""}}).ok);  // enabled is required

  auto off = t.invoke("mcp_remote_save", {{"url", ""}, {"token", ""}, {"enabled", false}});
  EXPECT_EQ(off.value, reply(false, ""));
  EXPECT_EQ(t.invoke("mcp_remote_status").value, command_status(false, ""));
}

// The kept answer follows every write to the store this program makes,
// through the settings or directly.
TEST_F(HostedConnection, KeptConnectionIsReadAgainAfterEveryWrite) {
  // One cache lives through the whole test and is never told of a write, so each new answer shows
  // that it noticed the change by itself.
  HostedConnectionCache cache;
  // Folds the three outcomes of a read, an error, no entry or a record, into one string that can
  // be compared.
  auto token = [&]() -> std::string {
    auto read = cache.read();
    if (read.index() == 1) return "error: " + std::get<1>(read);
    auto& value = std::get<0>(read);
    if (!value) return "none";
    return std::string(value->at("token").as_string());
  };
  EXPECT_EQ(token(), "none");
  // Reading twice with no write between checks that a repeated read gives the same answer, here
  // for a missing entry and later for a stored one.
  EXPECT_EQ(token(), "none");
  ASSERT_EQ(save_hosted_connection(store, "https://h.example/mcp", "first", true).index(), 0u);
  EXPECT_EQ(token(), "first");
  EXPECT_EQ(token(), "first");
  ASSERT_EQ(save_hosted_connection(store, "https://h.example/mcp", "second", true).index(), 0u);
  EXPECT_EQ(token(), "second");
  // A refused save writes nothing and changes nothing.
  EXPECT_EQ(save_hosted_connection(store, "http://h.example/mcp", "third", true).index(), 1u);
  EXPECT_EQ(token(), "second");
  ASSERT_EQ(save_hosted_connection(store, "", "", false).index(), 0u);
  EXPECT_EQ(token(), "none");
  // This write bypasses the save function, and the record has no url member; the cache must still
  // return its token.
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainMcpHostedConnection, R"({"token":"direct"})").ok());
  EXPECT_EQ(token(), "direct");
  ASSERT_TRUE(platform::keychain_delete(platform::kKeychainMcpHostedConnection).ok());
  EXPECT_EQ(token(), "none");
  // Text that is not JSON is an error, and not kept.
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainMcpHostedConnection, "not json").ok());
  EXPECT_EQ(token(), "error: " + std::string(kHostedUnreadableText));
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainMcpHostedConnection, R"({"token":"mended"})").ok());
  // Had the error been kept, or the earlier answer, this read would not see the new token.
  EXPECT_EQ(token(), "mended");
}

// The units are 1 + 1 + 2 = 4, which differs from both the 3 characters and the 1 + 3 + 4 = 8
// UTF-8 bytes.
TEST(Utf16Units, AstralCharactersCountTwo) { EXPECT_EQ(utf16_units("a€𝄞"), 4u); }

}  // namespace
}  // namespace quorvelle::agents
