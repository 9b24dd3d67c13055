// Without any credential store (a session bus on which nobody provides the
// Secret Service, or no session bus at all) the local MCP server still starts,
// on an operator token kept in memory for the run, and claude terminals and
// swarm agents start wired to it; a store that goes away while the server runs
// leaves it on the token it holds. Each setting runs in a child process of this
// executable: libsecret chooses its backend once per process, and this process
// uses the file backend for the other tests.
#include "agents/agent_wiring.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <thread>

namespace quorvelle::mcp {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

constexpr const char* kChildVar = "QV_NO_STORE_CHILD";

// True when some file below `root` holds `needle`.
bool written_below(const fs::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The child's part: everything a user does in the first minutes, with the
// store out of reach.
TEST(NoCredentialStoreChild, ServerRunsOnAMemoryTokenAndAgentsAreWired) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by NoCredentialStore.* in its own process";
  auto probe = platform::keychain_get(kTokenEntry);
  ASSERT_FALSE(probe.ok()) << "a credential store answered";
  ASSERT_TRUE(platform::keychain_unreachable(probe.error)) << probe.error;

  testing::LogCapture log;
  TestApp app;
  TempDir bin;
  // A claude that shows what it was started with.
  testing::write_file(bin.path() / "claude",
                      "#!/bin/sh\nprintf 'QV-WIRED %s %s\\n' \"$QUORVELLE_MCP_TOKEN\" \"$*\"\nsleep 30\n");
  fs::permissions(bin.path() / "claude", fs::perms(0755), fs::perm_options::replace);
  const char* path = std::getenv("PATH");
  ScopedEnv path_env("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  ScopedEnv shell_env("SHELL", "/bin/sh");

  unsigned short port = testing::free_port();
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  auto started = app.invoke("mcp_start");
  ASSERT_EQ(lib::write_json(started.value), R"({"success":true})");
  auto status = app.invoke("mcp_status").value;
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("tokenInMemory"), true);

  auto info = app.invoke("mcp_connection_info").value;
  ASSERT_EQ(info.at("success"), true) << lib::write_json(info);
  std::string token(info.at("token").as_string());
  ASSERT_EQ(token.size(), 71u);
  EXPECT_EQ(testing::post_mcp(port, token, testing::rpc(1, "ping")).status, 200);

  // A user terminal running claude is registered with the hub and wired.
  auto created =
      app.invoke("terminal_create", {{"id", "t1"}, {"label", "One"}, {"workspaceId", "ws"}, {"command", "claude"}});
  ASSERT_EQ(created.value.at("success"), true) << lib::write_json(created.value);
  std::string out;
  EXPECT_TRUE(testing::eventually(
      [&] {
        out.clear();
        for (const auto& e : app.events().events())
          if (e.name == "terminal:data" && e.payload.at("id").as_string() == "t1")
            out += e.payload.at("data").as_string();
        return out.find("QV-WIRED") != std::string::npos && out.find('\n', out.find("QV-WIRED")) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << out;
  EXPECT_NE(out.find("QV-WIRED qv_term_"), std::string::npos) << out;
  EXPECT_NE(out.find("--mcp-config"), std::string::npos) << out;

  // A swarm agent (no terminal identity) gets the operator token of this run.
  agents::AgentMcpWiring wiring;
  auto agent = wiring.wire(app.app(), std::string("codex exec go"), std::nullopt);
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  EXPECT_EQ(agent->env.at("QUORVELLE_MCP_TOKEN"), token);

  app.invoke("terminal_kill", {{"id", "t1"}});
  // A new start makes a new token; the old one stops working.
  app.invoke("mcp_stop");
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  std::string second(app.invoke("mcp_connection_info").value.at("token").as_string());
  EXPECT_NE(second, token);
  EXPECT_EQ(testing::post_mcp(port, token, testing::rpc(2, "ping")).status, 401);
  app.invoke("mcp_stop");

  std::string logged = log.text();
  EXPECT_NE(logged.find("MCP token is kept in memory"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << "the token was logged";
  EXPECT_EQ(logged.find(second), std::string::npos) << "the token was logged";
  EXPECT_FALSE(written_below(app.home(), token)) << "the token was written to disk";
  EXPECT_FALSE(written_below(app.home(), second)) << "the token was written to disk";
}

using testing::bus_name_pid;

// The Secret Service's process on the session bus, or 0.
long secret_service_pid() { return bus_name_pid("org.freedesktop.secrets"); }

// The child's part for a store that goes away: the server starts on the token
// stored in a real keyring, then the keyring daemon ends while it runs.
TEST(StoreLostChild, RunningServerKeepsItsTokenAndSaysItIsNoLongerStored) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by NoCredentialStore.* in its own process";
  auto probe = platform::keychain_get(kTokenEntry);
  ASSERT_TRUE(probe.ok()) << "no keyring answered: " << probe.error;

  testing::LogCapture log;
  // The capture holds this test's own output too: a failure shows it.
  testing::ShowOnFailure shown{log};
  TestApp app;
  unsigned short port = testing::free_port();
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(app.invoke("mcp_status").value.at("tokenInMemory"), false);
  auto stored = platform::keychain_get(kTokenEntry);
  ASSERT_TRUE(stored.ok() && *stored.value) << stored.error;
  const std::string token = **stored.value;

  // The keyring goes away (nothing on this bus starts it again).
  long pid = secret_service_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(testing::eventually([] {
    auto r = platform::keychain_get(kTokenEntry);
    return !r.ok() && platform::keychain_unreachable(r.error);
  }));

  // The page is told the token now lives in memory only.
  auto status = app.invoke("mcp_status").value;
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("tokenInMemory"), true) << lib::write_json(status);
  // The server goes on accepting the token it was started with, the
  // connection details still give it, and a swarm agent started now gets it.
  EXPECT_EQ(testing::post_mcp(port, token, testing::rpc(1, "ping")).status, 200);
  auto info = app.invoke("mcp_connection_info").value;
  EXPECT_EQ(info.at("success"), true) << lib::write_json(info);
  if (auto* given = info.as_object().if_contains("token")) {
    EXPECT_EQ(std::string(given->as_string()), token);
  }
  agents::AgentMcpWiring wiring;
  auto agent = wiring.wire(app.app(), std::string("codex exec go"), std::nullopt);
  EXPECT_TRUE(agent.ok()) << agent.error().message;
  if (agent.ok()) {
    EXPECT_EQ(agent->env.at("QUORVELLE_MCP_TOKEN"), token);
  }

  // A restart takes the in-memory path, as a start without a store does.
  app.invoke("mcp_stop");
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(app.invoke("mcp_status").value.at("tokenInMemory"), true);
  std::string second(app.invoke("mcp_connection_info").value.at("token").as_string());
  EXPECT_NE(second, token);
  EXPECT_EQ(testing::post_mcp(port, second, testing::rpc(2, "ping")).status, 200);
  EXPECT_EQ(testing::post_mcp(port, token, testing::rpc(3, "ping")).status, 401);
  app.invoke("mcp_stop");

  const std::string& logged = shown.take();
  EXPECT_NE(logged.find("credential store went out of reach"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << "the token was logged";
  EXPECT_EQ(logged.find(second), std::string::npos) << "the token was logged";
}

// The child's part for a keyring that waits for the user: the daemon runs
// without a login keyring, so the start's write shows its "choose a password"
// prompt (on an X display of the test's own) and answers only when the prompt
// is answered.
TEST(PromptingKeyringChild, NothingWaitsForThePromptAndTheTabsAreTold) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by NoCredentialStore.* in its own process";
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  TestApp app;
  unsigned short port = testing::free_port();
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);

  // The start answers and the server runs, on a token kept in memory.
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  ASSERT_TRUE(testing::keys_into_prompt({})) << "the keyring showed no prompt";
  const lib::json::value at_prompt = {{"state", "waiting"}, {"text", platform::kKeychainPromptText}, {"prompt", true}};
  auto status = app.invoke("mcp_status").value;
  EXPECT_EQ(status.at("running"), true) << lib::write_json(status);
  EXPECT_EQ(status.at("tokenInMemory"), true);
  EXPECT_EQ(status.at("tokenStorage"), "awaitingKeyring");
  EXPECT_EQ(status.at("credentialStore"), at_prompt) << lib::write_json(status);
  std::string token(app.invoke("mcp_connection_info").value.at("token").as_string());
  EXPECT_EQ(testing::post_mcp(port, token, testing::rpc(1, "ping")).status, 200);

  // The API Keys page hears the same (a save can still be made: its prompt is
  // up), and the status commands answer again and again while it stays open.
  for (int i = 0; i < 3; ++i) {
    auto secrets = app.invoke("secrets_status").value;
    EXPECT_EQ(secrets.at("available"), true) << lib::write_json(secrets);
    EXPECT_EQ(secrets.at("credentialStore"), at_prompt) << lib::write_json(secrets);
    EXPECT_EQ(app.invoke("mcp_status").value.at("credentialStore"), at_prompt);
  }

  // The user closes the prompt without an answer: the keyring was not
  // created, so the token is not kept (and the tabs say so, not that there is
  // no store); the server goes on with its token and nothing puts the prompt
  // up again.
  ASSERT_TRUE(testing::keys_into_prompt({"Escape"}));
  ASSERT_TRUE(testing::eventually([&] { return app.invoke("mcp_status").value.at("tokenStorage") == "notKept"; },
                                  std::chrono::seconds(60)))
      << lib::write_json(app.invoke("mcp_status").value);
  const lib::json::value not_created = {
      {"state", "locked"}, {"text", platform::kKeychainNotCreatedText}, {"prompt", false}};
  EXPECT_EQ(app.invoke("mcp_status").value.at("credentialStore"), not_created);
  EXPECT_EQ(app.invoke("secrets_status").value.at("credentialStore"), not_created);
  EXPECT_EQ(testing::post_mcp(port, token, testing::rpc(2, "ping")).status, 200);
  EXPECT_EQ(app.invoke("mcp_status").value.at("tokenInMemory"), true);
  EXPECT_EQ(testing::wait_for_prompt(std::chrono::seconds(3)), "") << "the prompt came back";
  app.invoke("mcp_stop");

  const std::string& logged = shown.take();
  EXPECT_NE(logged.find("The keyring has not answered (it may show its password prompt)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << "the token was logged";
}

// The status commands' view of the store, both alike.
lib::json::value store_status(TestApp& app) {
  auto secrets = app.invoke("secrets_status").value.at("credentialStore");
  auto mcp = app.invoke("mcp_status").value.at("credentialStore");
  EXPECT_EQ(secrets, mcp);
  return secrets;
}

// The child's part for a prompt the user answers or closes: the daemon runs
// without a login keyring, so an API key's save shows its "choose password"
// prompt, and waits for it: the keyring created, the save is kept; the prompt
// closed, it is refused. Either way the reply, the key list and the keyring
// agree, and the statuses say what is true.
TEST(PromptAnswerChild, ASaveWaitsForThePromptThatCreatesTheKeyring) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by NoCredentialStore.* in its own process";
  const char* answer = std::getenv("QV_PROMPT_ANSWER");
  ASSERT_NE(answer, nullptr);
  const bool create = std::string_view(answer) == "create";
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  TestApp app;
  auto saved = std::async(std::launch::async, [&app] {
    return app.invoke("secrets_save", {{"key", "apikey-first"}, {"value", "sk-first"}}).value;
  });
  // Typed once the prompt is up and takes keys, however long it takes to
  // come, and after the program's short wait has passed.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  if (create) {
    ASSERT_TRUE(testing::keys_into_prompt({"text:pw", "Tab", "text:pw", "Return"})) << "the keyring showed no prompt";
  } else {
    ASSERT_TRUE(testing::keys_into_prompt({"Escape"})) << "the keyring showed no prompt";
  }
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  int found = -1;
  std::string held = testing::run_capture(
      {"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:apikey-first"}, found);
  if (create) {
    EXPECT_EQ(lib::write_json(saved.get()), R"({"success":true})");
    EXPECT_EQ(store_status(app), (lib::json::value{{"state", "available"}, {"text", nullptr}, {"prompt", false}}));
    EXPECT_EQ(app.invoke("secrets_list").value, (lib::json::array{"apikey-first"}));
    EXPECT_EQ(held, "sk-first");
  } else {
    EXPECT_EQ(saved.get(), (lib::json::value{{"success", false}, {"error", platform::kKeychainNotCreatedText}}));
    const lib::json::value not_created = {
        {"state", "locked"}, {"text", platform::kKeychainNotCreatedText}, {"prompt", false}};
    // Asked again and again: still no keyring, and saving stays possible.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(store_status(app), not_created);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(app.invoke("secrets_status").value.at("available"), true);
    EXPECT_EQ(app.invoke("secrets_list").value, lib::json::array());
    EXPECT_EQ(held, "");
  }
}

class NoCredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_dir());
    fs::permissions(run_dir(), fs::perms(0700), fs::perm_options::replace);
    // A dbus-launch that leaves a mark: no bus may be autolaunched.
    testing::write_file(bin_.path() / "dbus-launch", "#!/bin/sh\ntouch '" + marker().string() + "'\nexit 1\n");
    fs::permissions(bin_.path() / "dbus-launch", fs::perms(0755), fs::perm_options::replace);
  }
  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path marker() const { return dir_.path() / "autolaunched"; }

  // Runs the child case with the store's test settings removed, an X display
  // named (so GIO would autolaunch a bus if asked) and `wrapper` in front.
  std::string run_child(const std::vector<std::string>& wrapper, int& status,
                        const std::string& filter = "NoCredentialStoreChild.*") {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = testing::command_without_test_store(300);
    argv.insert(argv.end(), {"DISPLAY=:97", "XDG_RUNTIME_DIR=" + run_dir().string(),
                             "PATH=" + bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"),
                             std::string(kChildVar) + "=1"});
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=" + filter);
    return testing::run_capture(argv, status, true);
  }

  // `command` on an X display of its own.
  static std::vector<std::string> on_own_display(std::vector<std::string> command) {
    std::vector<std::string> words = testing::own_display_command();
    words.insert(words.end(), command.begin(), command.end());
    return words;
  }

  // A private bus that can activate nothing, so no keyring daemon appears
  // unless a test starts one; with `prompter` it can start the desktop's
  // services, such as the keyring's password prompt.
  fs::path bus_config(bool prompter = false) {
    fs::path config = dir_.path() / "session.conf";
    testing::write_file(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            dir_.path().string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy>" +
                            std::string(prompter ? "<standard_session_servicedirs/>" : "") + "</busconfig>\n");
    return config;
  }

  TempDir dir_, bin_;
};

TEST_F(NoCredentialStore, StoreGoesAwayWhileTheServerRuns) {
  // A real keyring daemon on a private bus, with an unlocked login keyring
  // in a home of its own.
  fs::path keyring_home = dir_.path() / "keyring-home";
  fs::create_directories(keyring_home);
  const std::string start_keyring =
      "printf qv-test-password | HOME='" + keyring_home.string() +
      "' gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null && exec \"$@\"";
  int status = -1;
  std::string out =
      run_child({"dbus-run-session", "--config-file=" + bus_config().string(), "--", "sh", "-c", start_keyring, "sh"},
                status, "StoreLostChild.*");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(NoCredentialStore, KeyringWaitingForItsPasswordPrompt) {
  // A real keyring daemon on a private bus with no login keyring yet (never
  // unlocked with a password), and an X display for its prompt.
  fs::path keyring_home = dir_.path() / "keyring-home";
  fs::create_directories(keyring_home);
  const std::string start_keyring = "HOME='" + keyring_home.string() +
                                    "' gnome-keyring-daemon --daemonize --components=secrets >/dev/null && exec \"$@\"";
  int status = -1;
  std::string out = run_child(on_own_display({"dbus-run-session", "--config-file=" + bus_config(true).string(), "--",
                                              "sh", "-c", start_keyring, "sh"}),
                              status, "PromptingKeyringChild.*");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(NoCredentialStore, ASaveAnsweredOrClosedAtThePromptThatCreatesTheKeyring) {
  for (const char* answer : {"create", "dismiss"}) {
    SCOPED_TRACE(answer);
    fs::path keyring_home = dir_.path() / (std::string("keyring-home-") + answer);
    fs::create_directories(keyring_home);
    const std::string start_keyring =
        "HOME='" + keyring_home.string() +
        "' gnome-keyring-daemon --daemonize --components=secrets >/dev/null && exec \"$@\"";
    int status = -1;
    std::vector<std::string> wrapper{"env", std::string("QV_PROMPT_ANSWER=") + answer};
    for (auto& word : on_own_display(
             {"dbus-run-session", "--config-file=" + bus_config(true).string(), "--", "sh", "-c", start_keyring, "sh"}))
      wrapper.push_back(std::move(word));
    std::string out = run_child(wrapper, status, "PromptAnswerChild.*");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

TEST_F(NoCredentialStore, SessionBusWithoutASecretService) {
  int status = -1;
  std::string out = run_child({"dbus-run-session", "--config-file=" + bus_config().string(), "--"}, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(NoCredentialStore, NoSessionBusAtAll) {
  int status = -1;
  std::string out = run_child({}, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(marker())) << "a session bus was autolaunched";
}

}  // namespace
}  // namespace quorvelle::mcp
