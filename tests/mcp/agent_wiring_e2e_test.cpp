// End to end with the real server and real terminals: fake `claude` and
// `codex` programs (tests/node/fake-agent-cli.mjs, an MCP SDK client) first
// on PATH are started in user terminals, find the server from what the
// wiring gave them, list the tools, see themselves in terminals_list, send
// and read a message, post a Stop hook; once a terminal has ended its token
// is refused.
#include "mcp_test_support.hpp"

#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace quorvelle::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using boost::asio::ip::tcp;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class WiredTerminals : public ::testing::Test {
 protected:
  void SetUp() override {
    node_dir_ = fs::path(QV_SOURCE_DIR) / "tests" / "node";
    // The fake CLIs are MCP SDK clients: without the SDK nothing here is checked.
    ASSERT_TRUE(fs::exists(node_dir_ / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "tests/node has no node_modules (run scripts/install-deps)";
    testing::use_test_keychain();
    platform::keychain_delete(platform::kKeychainMcpHostedConnection);
    port_ = testing::free_port();
    ASSERT_TRUE(app_.invoke("config_set", {{"key", "mcp.port"}, {"value", port_}}).ok);
    auto started = app_.invoke("mcp_start");
    ASSERT_TRUE(started.ok && started.value.as_object().contains("success")) << started.text;
    for (const char* cli : {"claude", "codex"}) {
      testing::write_file(
          bin_ / cli, "#!/bin/sh\nexec node " + (node_dir_ / "fake-agent-cli.mjs").string() + " " + cli + " \"$@\"\n");
      fs::permissions(bin_ / cli, fs::perms(0755), fs::perm_options::replace);
    }
    const char* path = std::getenv("PATH");
    path_ = std::make_unique<ScopedEnv>("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    shell_ = std::make_unique<ScopedEnv>("SHELL", "/bin/bash");
  }
  void TearDown() override { app_.invoke("mcp_stop"); }

  std::string output(const std::string& id) {
    std::string out;
    for (const auto& e : app_.events().events())
      if (e.name == "terminal:data" && e.payload.at("id").as_string() == id) out += e.payload.at("data").as_string();
    return out;
  }
  bool exited(const std::string& id) {
    for (const auto& e : app_.events().events())
      if (e.name == "terminal:exit" && e.payload.at("id").as_string() == id) return true;
    return false;
  }
  // The fake CLI's result line, once it printed one.
  json::value result(const std::string& id) {
    json::value found;
    EXPECT_TRUE(wait_for([&] {
      auto out = output(id);
      auto at = out.find("QV-RESULT ");
      if (at == std::string::npos) return false;
      auto end = out.find('\n', at);
      if (end == std::string::npos) return false;
      bool ok = false;
      found = lib::parse_json(out.substr(at + 10, end - at - 10), ok);
      if (!ok || !found.is_object()) found = json::object{{"unparsed", out}};
      return true;
    })) << output(id);
    return found;
  }
  void create(const std::string& id, const std::string& label, const std::string& command) {
    auto r =
        app_.invoke("terminal_create", {{"id", id}, {"label", label}, {"workspaceId", "ws"}, {"command", command}});
    ASSERT_TRUE(r.value.at("success").as_bool()) << json::serialize(r.value);
  }
  std::string token_of(const std::string& id) {
    auto& hub = app_.app().state().get<messaging::MessagingHub>();
    std::lock_guard lock(hub.terminals()->mutex);
    for (const auto& r : hub.terminals()->records)
      if (r.id == id) return r.token;
    return {};
  }

  TestApp app_;
  TempDir bin_;
  fs::path node_dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ScopedEnv> path_, shell_;
};

TEST_F(WiredTerminals, ClaudeAndCodexFindTheServerTalkAndLoseTheirTokenAtExit) {
  // The receiver first, so the sender finds it by name.
  create("t-bravo", "Bravo", "codex exec receive && exit");
  ASSERT_TRUE(wait_for([&] { return !token_of("t-bravo").empty(); }));
  create("t-alpha", "Alpha", "claude -p send:Bravo && exit");
  std::string alpha_token = token_of("t-alpha");
  ASSERT_FALSE(alpha_token.empty());

  json::value alpha = result("t-alpha");
  ASSERT_FALSE(alpha.as_object().contains("error")) << json::serialize(alpha);
  EXPECT_EQ(alpha.at("tools"), 26) << json::serialize(alpha);
  EXPECT_EQ(alpha.at("self"), "Alpha");
  EXPECT_EQ(alpha.at("selfId"), "t-alpha");
  EXPECT_EQ(alpha.at("sent"), true);
  EXPECT_EQ(alpha.at("hookStatus"), 200);

  json::value bravo = result("t-bravo");
  ASSERT_FALSE(bravo.as_object().contains("error")) << json::serialize(bravo);
  EXPECT_EQ(bravo.at("cli"), "codex");
  EXPECT_EQ(bravo.at("tools"), 26) << json::serialize(bravo);
  EXPECT_EQ(bravo.at("self"), "Bravo");
  EXPECT_EQ(bravo.at("received"), "hello from Alpha");

  // "&& exit" ends each terminal's shell; its exit drops the registration.
  ASSERT_TRUE(wait_for([&] { return exited("t-alpha") && exited("t-bravo"); }));
  ASSERT_TRUE(wait_for([&] { return token_of("t-alpha").empty(); }));
  EXPECT_EQ(testing::post_mcp(port_, alpha_token, testing::rpc(1, "ping")).status, 401);
}

}  // namespace
}  // namespace quorvelle::mcp
