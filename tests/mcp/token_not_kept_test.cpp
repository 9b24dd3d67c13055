// A Regenerate an earlier run ended before the keyring answered, then a start
// while the keyring still does not answer: the server runs on a new token in
// memory, and the status says that the token shown before the close is not
// the one in use (agents given it are refused), against a real gnome-keyring
// (the keyring-daemon test layer).
#include "localdata/keyring_report.hpp"
#include "mcp/token_record.hpp"
#include "mcp_test_support.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace quorvelle::mcp::token_not_kept {
namespace {

using testing::TestApp;

int ping(unsigned short port, const std::string& token) {
  static int id = 0;
  return testing::post_mcp(port, token, testing::rpc(++id, "ping")).status;
}

// Before, the status said only that whether the keyring kept the token was
// not known yet: the page told the user that agents given it might still
// work, while the server refused it. And it said the keyring held no earlier
// run's token (`earlierTokenStored` false, so the page said the token in use
// would be kept) while the keyring could not be read and held the token of
// that Regenerate, which it then kept in place of the token in use.
TEST(SecretsDaemon, AStartWhileTheKeyringHangsSaysTheTokenShownBeforeTheCloseIsNotTheOneInUse) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  platform::keychain_set_wait_limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  const std::string shown = "qv_mcp_shown_before_the_close";
  const unsigned short port = testing::free_port();
  TestApp earlier;
  ASSERT_TRUE(earlier.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  // The earlier run's Regenerate, which replaced the token before it and
  // awaited its own: the keyring made it after that run ended.
  ASSERT_FALSE(TokenRecord(earlier.data_dir()).rotate({"qv_mcp_before_the_regenerate"}, shown));
  ASSERT_TRUE(platform::keychain_set(std::string(platform::kKeychainMcpToken), shown).ok());
  platform::KeyringWaiting left{
      std::string(platform::kKeychainMcpToken), "the MCP token", platform::KeyringAction::Save, 4, true,
      platform::keyring_value_digest(shown)};
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(earlier.data_dir(), {left}), std::nullopt);

  TestApp next(earlier.home());
  std::string in_use;
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    localdata::adopt_unfinished_keyring_changes(next.data_dir());
    ASSERT_EQ(next.invoke("mcp_start").value.at("success"), true);
    auto status = next.invoke("mcp_status").value;
    EXPECT_EQ(status.at("tokenStorage"), "awaitingKeyring") << lib::write_json(status);
    // The keyring cannot be read: whether it keeps the token in use or the Regenerate's is not known.
    EXPECT_EQ(status.at("earlierTokenStored"), nullptr) << lib::write_json(status);
    // Not known yet whether the keyring kept it; known that the server does not take it.
    EXPECT_EQ(status.at("tokenNotKept"),
              (json::value{{"action", "save"}, {"at", 4}, {"checked", false}, {"accepted", false}}));
    in_use = std::string(next.invoke("mcp_connection_info").value.at("token").as_string());
    EXPECT_NE(in_use, shown);
    EXPECT_EQ(ping(port, shown), 401);
    EXPECT_EQ(ping(port, in_use), 200);
  }
  // The keyring continues, holding the token shown before the close: the
  // server takes it again, and the line goes.
  EXPECT_TRUE(testing::eventually([&] { return ping(port, shown) == 200; }, std::chrono::seconds(60)));
  // What the keyring keeps is what the server hands out from now on; agents given the token in use keep it until
  // the server stops.
  EXPECT_TRUE(
      testing::eventually([&] { return next.invoke("mcp_connection_info").value.at("token") == json::value(shown); },
                          std::chrono::seconds(60)));
  auto settled = next.invoke("mcp_status").value;
  EXPECT_EQ(settled.at("tokenStorage"), "keyring") << lib::write_json(settled);
  EXPECT_EQ(settled.at("earlierTokenAccepted"), true) << lib::write_json(settled);
  EXPECT_EQ(ping(port, in_use), 200);
  auto held = platform::keychain_get(std::string(platform::kKeychainMcpToken));
  EXPECT_TRUE(held.ok() && held.value && *held.value == std::optional<std::string>(shown)) << held.error;
  EXPECT_TRUE(testing::eventually([&] { return next.invoke("mcp_status").value.at("tokenNotKept").is_null(); },
                                  std::chrono::seconds(60)))
      << lib::write_json(next.invoke("mcp_status").value);
  next.invoke("mcp_stop");
  // Stopped: nothing is in use.
  platform::KeyringWaiting again = left;
  again.value_digest = platform::keyring_value_digest("qv_mcp_another");
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(next.data_dir(), {again}), std::nullopt);
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  EXPECT_EQ(next.invoke("mcp_status").value.at("tokenNotKept").at("accepted"), nullptr);
  localdata::dismiss_unfinished_keyring_changes({std::string(platform::kKeychainMcpToken)});
  platform::keychain_delete(std::string(platform::kKeychainMcpToken));
  platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
}

}  // namespace
}  // namespace quorvelle::mcp::token_not_kept
