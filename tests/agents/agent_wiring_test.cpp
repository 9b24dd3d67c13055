// The per-agent MCP wiring: which command lines are rewritten and how (one
// table, then a real bash expanding the rewritten line), the variables, the
// settings files, the hub records and their names, the hosted entry, and
// every error.
#include "agents/agent_wiring.hpp"
#include "agents/hosted_mcp.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace quorvelle::agents {
namespace {

namespace json = lib::json;
namespace fs = std::filesystem;

constexpr const char* kOperatorToken = "qv_mcp_operator";
// What a codex line starts with when the local server is on port 3847. The option names the
// variable that holds the token, so the token's value stays out of the command line.
const std::string kCodexLocal =
    "codex -c 'mcp_servers.quorvelle.url=http://127.0.0.1:3847/mcp'"
    " -c 'mcp_servers.quorvelle.bearer_token_env_var=QUORVELLE_MCP_TOKEN'";
// The variables are left for the shell that runs the line to expand; the double quotes keep a path
// with spaces in one argument.
const std::string kClaudeHooked =
    R"(claude --mcp-config "$QUORVELLE_AGENT_MCP_CONFIG" --settings "$QUORVELLE_AGENT_SETTINGS")";
// The form without hook settings: for a start with no terminal identity, a command with its own
// --settings, or a start that has only the hosted server.
const std::string kClaudeConfigOnly = R"(claude --mcp-config "$QUORVELLE_AGENT_MCP_CONFIG")";

// Puts nothing but the given URL into the settings, so a test can read back from the file which
// address the wiring passed.
json::value fake_hook_settings(std::string_view url) { return json::object{{"hooks", url}}; }

// Gives each test its own hub, data folder and context, with the local server taken to be
// listening on port 3847. A test takes away or replaces one part of ctx to reach a failure or a
// reduced wiring.
class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_test_keychain();
    // A hosted entry left in the store would add a second server to each wired command, so it is
    // removed before a test as well as after it.
    store.remove(platform::kKeychainMcpHostedConnection);
    // The space and the apostrophe are there on purpose: a path that is quoted wrongly breaks in
    // the shell.
    data = tmp.path() / "it's my data";
    fs::create_directories(data);
    ctx.port = 3847;
    ctx.hub = &hub;
    // Reads the member at the time of the call, so a test can change operator_token after SetUp
    // and the next start sees it.
    ctx.operator_token = [this] { return operator_token; };
    ctx.hosted_store = &store;
    ctx.app_data_dir = data;
    ctx.hook_settings = fake_hook_settings;
  }
  void TearDown() override { store.remove(platform::kKeychainMcpHostedConnection); }

  // Index 0 holds the wiring and index 1 the error text. ADD_FAILURE does not end the test, so an
  // empty wiring is returned and the checks that follow still run. The caller has to keep the
  // result as long as it needs the hub record, because the registration inside it removes the
  // record when dropped.
  AgentWiring wire(const std::optional<std::string>& command, const std::optional<TerminalIdentity>& identity) {
    auto r = agent_mcp_wiring(ctx, command, identity);
    if (r.index() == 1) ADD_FAILURE() << "wiring failed: " << std::get<1>(r);
    return r.index() == 0 ? std::get<0>(std::move(r)) : AgentWiring{};
  }
  // For starts expected to fail. One that succeeds returns "(wired)", which matches no error text
  // and so fails the comparison.
  std::string error(const std::optional<std::string>& command, const std::optional<TerminalIdentity>& identity) {
    auto r = agent_mcp_wiring(ctx, command, identity);
    return r.index() == 1 ? std::get<1>(r) : "(wired)";
  }
  // Returns a copy made under the hub's lock, so a test can look at it after the records have
  // changed.
  std::vector<messaging::HubTerminal> records() {
    std::lock_guard lock(hub.terminals()->mutex);
    return hub.terminals()->records;
  }

  // The hosted entry's changes take their lock in the program's data folder
  // under HOME, not in ctx.app_data_dir.
  testing::OwnHome home;
  testing::TempDir tmp;
  fs::path data;
  messaging::MessagingHub hub;
  platform::SessionStore store;
  mcp::TokenResult operator_token{kOperatorToken, ""};
  // Points at hub and store and captures the fixture, so it is declared after them and destroyed
  // first.
  WiringContext ctx;
};

// Without a label the record needs another name, and without a workspace it belongs to none; both
// cases are used below.
TerminalIdentity ident(std::string id, std::optional<std::string> label = std::nullopt,
                       std::optional<std::string> ws = std::nullopt) {
  return {std::move(id), std::move(label), std::move(ws)};
}

// A null command marks a generated case: expected then holds the command itself, which must come
// back unchanged.
struct RewriteCase {
  const char* command;
  bool identity;
  std::string expected;  // empty: unchanged, with no variables
};

// The program's name ends at the first whitespace character, a tab or a no-break space included.
// That character becomes one space after the added options and the rest is kept as typed, so a tab
// gives one space, two spaces stay two, and a bare "claude" ends in a space.
TEST_F(Wiring, RewritesOnlyClaudeAndCodexOutsideTheirMaintenanceCommands) {
  // The name must match exactly: a leading space, capitals, a path or a suffix leaves the line
  // alone. A user's own --settings, with a space or an equals sign, drops the hook settings for
  // claude only, while --settingsfile is a different option and changes nothing. Extra spaces
  // before --version do not hide it.
  std::vector<RewriteCase> cases = {
      {"claude", true, kClaudeHooked + " "},
      {"claude -p 'hi there'", true, kClaudeHooked + " -p 'hi there'"},
      {"claude  --model  opus", true, kClaudeHooked + "  --model  opus"},
      {"claude\t-c", true, kClaudeHooked + " -c"},
      {"claude\xC2\xA0-c", true, kClaudeHooked + " -c"},
      {"claude", false, kClaudeConfigOnly + " "},
      {"claude --settings mine.json", true, kClaudeConfigOnly + " --settings mine.json"},
      {"claude -p x --settings=mine.json", true, kClaudeConfigOnly + " -p x --settings=mine.json"},
      {"claude --settingsfile", true, kClaudeHooked + " --settingsfile"},
      {"codex", true, kCodexLocal + " "},
      {"codex exec 'fix it'", false, kCodexLocal + " exec 'fix it'"},
      {"codex --settings x", true, kCodexLocal + " --settings x"},
      {"claude  --version", true, ""},
      {" claude", true, ""},
      {"Claude", true, ""},
      {"CODEX", true, ""},
      {"claude.exe", true, ""},
      {"/usr/local/bin/claude", true, ""},
      {"claude-code", true, ""},
      {"gemini", true, ""},
      {"opencode", true, ""},
      {"cursor-agent", true, ""},
      {"droid", true, ""},
      {"copilot", true, ""},
      {"bash", true, ""},
  };
  // Each of the 12 words is tried with both programs, bare and with an identity for claude,
  // followed by another argument and without an identity for codex, which adds 24 cases.
  for (const char* sub : {"mcp", "auth", "help", "login", "logout", "plugin", "--help", "update", "doctor", "features",
                          "--version", "completion"}) {
    cases.push_back({nullptr, true, std::string("claude ") + sub});
    cases.push_back({nullptr, false, std::string("codex ") + sub + " --x"});
  }
  for (const auto& c : cases) {
    std::string command = c.command ? c.command : c.expected;
    std::string expected = c.command ? c.expected : "";
    SCOPED_TRACE(command);
    auto w = wire(command, c.identity ? std::optional(ident("t1")) : std::nullopt);
    if (expected.empty()) {
      EXPECT_EQ(w.command, command);
      EXPECT_TRUE(w.environment.empty());
      EXPECT_TRUE(w.registration.inert());
    } else {
      EXPECT_EQ(w.command, expected);
    }
  }
  // A terminal without a command has nothing to rewrite, and gets no record even though it has an
  // identity.
  auto none = wire(std::nullopt, ident("t1"));
  EXPECT_FALSE(none.command);
  EXPECT_TRUE(none.environment.empty());
  EXPECT_TRUE(none.registration.inert());
  // Each w above took its registration along when its pass ended, so a record found here would be
  // one that outlived its wiring.
  EXPECT_TRUE(records().empty());
}

// The argv a real bash builds from `line` with `env` set and `bin` first on PATH.
std::vector<std::string> bash_argv(const std::string& line, const WiringEnv& env, const fs::path& bin) {
  // With bin first on PATH the bare name in the line finds the link placed there, not an agent
  // installed on the machine.
  std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin"};
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.insert(argv.end(), {"/bin/bash", "-c", line});
  int status = 0;
  // Error output is captured too, so a complaint from bash shows up in the failure message below.
  std::string out = testing::run_capture(argv, status, /*with_stderr=*/true);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> args;
  // Each argument ends in a NUL byte, which cannot occur inside one, so spaces, quotes and line
  // breaks do not split it: "-p", NUL, "a b", NUL gives two entries. Text after the last NUL is
  // ignored.
  for (std::size_t start = 0; start < out.size();) {
    auto end = out.find('\0', start);
    if (end == std::string::npos) break;
    args.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

TEST_F(Wiring, BashExpandsTheRewrittenLineToTheIntendedArguments) {
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // One tool that prints its arguments serves under both names, so no agent runs. The expected
  // lists start after the program's name.
  fs::create_symlink(testing::tool_path("qv-print-argv"), bin / "claude");
  fs::create_symlink(testing::tool_path("qv-print-argv"), bin / "codex");

  // Bash sees 'it'\''s "$HOME"', where the middle part closes the quotes, adds an apostrophe and
  // opens them again. Everything else is in single quotes, so $HOME must arrive as typed, which
  // shows that the rewriting did not add a round of expansion.
  auto claude = wire("claude -p 'it'\\''s \"$HOME\"' --model opus", ident("t1"));
  const auto& env = claude.environment;
  std::vector<std::string> expected = {"--mcp-config", env.at("QUORVELLE_AGENT_MCP_CONFIG"),
                                       "--settings",   env.at("QUORVELLE_AGENT_SETTINGS"),
                                       "-p",           "it's \"$HOME\"",
                                       "--model",      "opus"};
  EXPECT_EQ(bash_argv(*claude.command, env, bin), expected);
  // The paths hold a space and a quote and reach the CLI whole.
  EXPECT_NE(env.at("QUORVELLE_AGENT_MCP_CONFIG").find("it's my data/agent-bridge/"), std::string::npos);

  auto codex = wire("codex exec 'a b'", std::nullopt);
  expected = {"-c",   "mcp_servers.quorvelle.url=http://127.0.0.1:3847/mcp",
              "-c",   "mcp_servers.quorvelle.bearer_token_env_var=QUORVELLE_MCP_TOKEN",
              "exec", "a b"};
  EXPECT_EQ(bash_argv(*codex.command, codex.environment, bin), expected);
}

// Works out the expected file name with the sha256sum tool instead of the program's own hashing.
// The tool prints 64 hex digits before the path, and those with .json are the name. The process id
// in the temporary name keeps test processes that run at the same time apart.
std::string sha256_name(const std::string& bytes) {
  int status = 0;
  fs::path f = fs::temp_directory_path() / ("qv-sha-" + std::to_string(::getpid()));
  testing::write_file(f, bytes);
  std::string out = testing::run_capture({"sha256sum", f.string()}, status);
  fs::remove(f);
  return out.substr(0, 64) + ".json";
}

TEST_F(Wiring, UserTerminalGetsItsRecordTokenVariablesAndPrivateFiles) {
  auto w = wire("claude", ident("term-1", "Builder", "ws-a"));
  // Stops the test here when there is no registration, since everything after it depends on the
  // record.
  ASSERT_FALSE(w.registration.inert());
  const auto& env = w.environment;
  EXPECT_EQ(env.at("QUORVELLE_TERMINAL_ID"), "term-1");
  EXPECT_EQ(env.at("QUORVELLE_TERMINAL_NAME"), "Builder");
  // Refers to the string in w.environment, so it stays usable after w.registration is replaced at
  // the end.
  const std::string& token = env.at("QUORVELLE_MCP_TOKEN");
  EXPECT_EQ(token, w.registration.token());
  EXPECT_TRUE(token.starts_with("qv_term_"));
  // The prefix has 8 characters and 64 follow it.
  EXPECT_EQ(token.size(), 72u);
  // The terminal's id and name, the token, and the paths of the two files.
  EXPECT_EQ(env.size(), 5u);

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "Builder");
  EXPECT_EQ(recs[0].cli, "claude");
  EXPECT_EQ(recs[0].workspace_id, "ws-a");
  EXPECT_TRUE(recs[0].hooked);
  EXPECT_EQ(hub.terminal_for_token(token), "term-1");

  fs::path config = env.at("QUORVELLE_AGENT_MCP_CONFIG");
  const std::string content = testing::read_file(config);
  // The file holds a reference to the token variable for the CLI to fill in. That keeps the token
  // out of the file, as checked below, and lets terminals with different tokens use the same one.
  EXPECT_EQ(content, R"({"mcpServers":{"quorvelle":{"type":"http","url":"http://127.0.0.1:3847/mcp",)"
                     R"("headers":{"Authorization":"Bearer ${QUORVELLE_MCP_TOKEN}"}}}})");
  // The name is the hash of the content, so a changed address gives another file and leaves the
  // one that a running agent uses as it is.
  EXPECT_EQ(config.filename(), sha256_name(content));
  EXPECT_EQ(config.parent_path(), data / "agent-bridge");
  fs::path settings = env.at("QUORVELLE_AGENT_SETTINGS");
  EXPECT_EQ(testing::read_file(settings), R"({"hooks":"http://127.0.0.1:3847/hooks/claude"})");
  EXPECT_EQ(content.find(token), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((data / "agent-bridge").c_str(), &st), 0);
  // Only the owner can enter the folder, and below only the owner can read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Dropping the registration removes the record and its token.
  w.registration = messaging::HubRegistration();
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(hub.terminal_for_token(token));
}

// A start without an identity has no terminal to address, so it uses the operator's token and the
// hub learns nothing of it. Hooks are left out as well.
TEST_F(Wiring, SwarmAgentGetsTheOperatorTokenAndNoRecordOrHooks) {
  auto w = wire("claude -p go", std::nullopt);
  EXPECT_TRUE(w.registration.inert());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(w.environment.at("QUORVELLE_MCP_TOKEN"), kOperatorToken);
  EXPECT_FALSE(w.environment.contains("QUORVELLE_TERMINAL_ID"));
  EXPECT_FALSE(w.environment.contains("QUORVELLE_TERMINAL_NAME"));
  EXPECT_FALSE(w.environment.contains("QUORVELLE_AGENT_SETTINGS"));

  // When the token cannot be had the start fails with the provider's own text, not with one from
  // the wiring.
  operator_token = {std::nullopt, "Error: the store is locked"};
  EXPECT_EQ(error("codex", std::nullopt), "Error: the store is locked");
}

TEST_F(Wiring, CodexAndSettingsArgumentMakeUnhookedRecords) {
  // Both results are kept in variables because a dropped one would take its record away before
  // records() looks.
  auto codex = wire("codex", ident("c1"));
  auto own = wire("claude --settings=mine.json", ident("c2"));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].cli, "codex");
  EXPECT_FALSE(recs[0].hooked);
  // The user's own settings file takes the place of the hook settings, so the hub must not count
  // on hooks from this terminal.
  EXPECT_FALSE(recs[1].hooked);
  EXPECT_FALSE(codex.environment.contains("QUORVELLE_AGENT_MCP_CONFIG"));
  EXPECT_FALSE(own.environment.contains("QUORVELLE_AGENT_SETTINGS"));
}

// All the wirings stay alive to the end, since dropping one would free its name for the next.
TEST_F(Wiring, NamesAreUniquePerWorkspaceIgnoringCase) {
  auto a = wire("claude", ident("a", "Builder", "ws"));
  auto b = wire("claude", ident("b", "BUILDER", "ws"));
  auto c = wire("claude", ident("c", "builder", "ws"));
  auto d = wire("claude", ident("d", "Builder", "other"));
  auto e = wire("claude", ident("e", "Builder"));
  auto f = wire("claude", ident("f", "ÉCOLE", "ws"));
  auto g = wire("claude", ident("g", "école", "ws"));
  // The number is added to the label as this terminal wrote it: "BUILDER" meets "Builder" and
  // becomes "BUILDER (2)", and "builder" then becomes "builder (3)".
  EXPECT_EQ(b.registration.name(), "BUILDER (2)");
  EXPECT_EQ(c.registration.name(), "builder (3)");
  EXPECT_EQ(d.registration.name(), "Builder");
  // No workspace counts as a group of its own, so the name is still free there.
  EXPECT_EQ(e.registration.name(), "Builder");
  // Case is ignored beyond ASCII too: É and é count as the same letter.
  EXPECT_EQ(g.registration.name(), "école (2)");
  EXPECT_EQ(b.environment.at("QUORVELLE_TERMINAL_NAME"), "BUILDER (2)");

  // The label holds control characters only, among them U+0085 in its two-byte UTF-8 form. Nothing
  // is left of it, so the id is used, cleaned in the same way.
  auto ctl = wire("claude", ident("id-\x01x", "\x01\x1f\xC2\x85"));
  EXPECT_EQ(ctl.registration.name(), "id-x");
  auto lng = wire("claude", ident("l", std::string(100, 'n')));
  // 100 letters are cut to 64.
  EXPECT_EQ(lng.registration.name(), std::string(64, 'n'));
}

// Two registrations with one id are alive together here, as when a terminal is restarted before
// the old one has ended.
TEST_F(Wiring, ReRegisteringAnIdReplacesItsRecordAndKeepsTheNewOne) {
  auto first = wire("claude", ident("same", "One"));
  auto second = wire("claude", ident("same", "One"));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].token, second.registration.token());
  // The record being replaced does not count as a clash, so the name stays "One" and does not
  // become "One (2)".
  EXPECT_EQ(second.registration.name(), "One");
  first.registration = messaging::HubRegistration();  // the old terminal ends later
  // Ending the old registration must not remove the record by id alone, because that id now
  // belongs to the new terminal.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(hub.terminal_for_token(second.registration.token()), "same");
}

TEST_F(Wiring, ServerStoppedAndNothingHostedLeavesTheCommandAlone) {
  ctx.port.reset();
  auto w = wire("claude -p x", ident("t"));
  EXPECT_EQ(w.command, "claude -p x");
  EXPECT_TRUE(w.environment.empty());
  EXPECT_TRUE(records().empty());
  // With no server to name in it no file is needed, and the folder is not created either.
  EXPECT_FALSE(fs::exists(data / "agent-bridge"));
}

// Before, a claude or codex start without the local server said nothing:
// the agent ran without the task board and messages and nobody knew why.
TEST_F(Wiring, AStartTheLocalServerCannotWireCarriesItsReason) {
  ctx.unreachable_reason = "Could not listen on 127.0.0.1:3847: Address already in use";
  // What follows the program's name in the notice, with the reason from ctx in the middle.
  const std::string tail =
      " runs without the local MCP server (no task board, messages or file claims): Could not listen on "
      "127.0.0.1:3847: Address already in use. See Settings \u2192 MCP Servers.";
  struct Case {
    const char* command;
    bool port;
    std::optional<std::string> notice;
  } cases[] = {
      {"claude -p x", false, "[Quorvelle] claude" + tail},
      {"codex", false, "[Quorvelle] codex" + tail},
      {"claude -p x", true, std::nullopt},
      {"claude --version", false, std::nullopt},
      {"gemini", false, std::nullopt},
      {"bash", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The reason stays set in ctx throughout, so the third case shows that a listening port alone
    // is enough to keep the notice away.
    if (c.port) ctx.port = 3847;
    else ctx.port.reset();
    EXPECT_EQ(wire(c.command, ident("t")).notice, c.notice);
  }
  // With a hosted connection the local server is still missing, and said so.
  ASSERT_EQ(save_hosted_connection(store, "https://hosted.example/mcp", "h-tok", true).index(), 0u);
  ctx.port.reset();
  EXPECT_EQ(wire("claude", std::nullopt).notice, "[Quorvelle] claude" + tail);
}

TEST_F(Wiring, HostedConnectionAddsItsEntryAndItsToken) {
  // The address is given with capitals in its host, and the expected lines below have it in lower
  // case.
  ASSERT_EQ(save_hosted_connection(store, "https://Hosted.Example/mcp", "h-tok", true).index(), 0u);
  auto both = wire("codex", std::nullopt);
  // The local server's entry comes first and the hosted one second, each with its own token
  // variable, so one agent can use both.
  EXPECT_EQ(both.command, kCodexLocal +
                              " -c 'mcp_servers.quorvelle_hosted.url=https://hosted.example/mcp'"
                              " -c 'mcp_servers.quorvelle_hosted.bearer_token_env_var=QUORVELLE_HOSTED_MCP_TOKEN' ");
  EXPECT_EQ(both.environment.at("QUORVELLE_HOSTED_MCP_TOKEN"), "h-tok");

  ctx.port.reset();
  auto hosted = wire("claude", ident("t"));
  // An identity is given, yet there are no hook settings and no hub record: both belong to the
  // local server, which is not running.
  EXPECT_EQ(hosted.command, kClaudeConfigOnly + " ");
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(testing::read_file(hosted.environment.at("QUORVELLE_AGENT_MCP_CONFIG")),
            R"({"mcpServers":{"quorvelle_hosted":{"type":"http","url":"https://hosted.example/mcp",)"
            R"("headers":{"Authorization":"Bearer ${QUORVELLE_HOSTED_MCP_TOKEN}"}}}})");
  // The path of the config file and the hosted token.
  EXPECT_EQ(hosted.environment.size(), 2u);
}

TEST_F(Wiring, BadHostedRecordsFailWiredStartsAndDropTheirRegistration) {
  struct Bad {
    const char* stored;
    const char* error;
  };
  // The table keeps plain pointers, so this string has to live as long as the table does.
  const std::string parts(kMcpUrlPartsText);
  const Bad bad[] = {
      {R"({"url":"http://h.example/","token":"t"})", parts.c_str()},
      {R"({"token":"t"})", "Missing remote MCP URL"},
      {R"("https://h.example/")", "Missing remote MCP URL"},
      {R"({"url":"https://h.example/","token":5})", "Missing remote MCP token"},
      {"{not json", "Cannot read remote MCP configuration"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.stored);
    // Written straight to the store, not through save_hosted_connection, so that malformed records
    // get in.
    ASSERT_TRUE(store.set(platform::kKeychainMcpHostedConnection, b.stored).ok());
    EXPECT_EQ(error("claude", ident("t", "T")), b.error);
    EXPECT_EQ(error("codex", std::nullopt), b.error);
    // The first start had an identity; its failure must leave no record of a terminal that never
    // ran.
    EXPECT_TRUE(records().empty());
    // Programs that are not wired still start, whatever the hosted record holds.
    EXPECT_EQ(wire("gemini", ident("t")).command, "gemini");
  }
  ASSERT_TRUE(store.set(platform::kKeychainMcpHostedConnection, R"({"url":"https://h.example","token":""})").ok());
  EXPECT_EQ(wire("codex", std::nullopt).environment.at("QUORVELLE_HOSTED_MCP_TOKEN"), "");
}

// A store that fails every read with `error`.
struct FailingStore : platform::SessionStore {
  explicit FailingStore(std::string e) : error(std::move(e)) {}
  platform::KeychainResult<std::optional<std::string>> get(std::string_view) override { return {std::nullopt, error}; }
  std::string error;
};

// The error text separates two situations: a store that cannot be reached, where the start goes on
// without the hosted entry, and one that was reached but failed, where the start is refused.
TEST_F(Wiring, UnreachableStoreMeansNoHostedConnectionButOtherStoreErrorsStopTheStart) {
  // No Secret Service, a refused or locked collection: the user stored
  // nothing, so agents start with the local server alone.
  for (const char* unreachable :
       {"Error: Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any "
        ".service files",
        "Error: Couldn't access platform secure storage: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"}) {
    SCOPED_TRACE(unreachable);
    FailingStore failing(unreachable);
    ctx.hosted_store = &failing;
    auto w = wire("claude", ident("t", "T"));
    EXPECT_EQ(w.command, kClaudeHooked + " ");
    EXPECT_EQ(w.environment.at("QUORVELLE_MCP_TOKEN").substr(0, 8), "qv_term_");
    EXPECT_FALSE(w.environment.contains("QUORVELLE_HOSTED_MCP_TOKEN"));
    EXPECT_EQ(wire("codex", std::nullopt).command, kCodexLocal + " ");
    // Without the local server nothing is left to wire, so the command comes back as it was. The
    // port is restored for the next pass.
    ctx.port.reset();
    EXPECT_EQ(wire("claude", ident("t2")).command, "claude");
    ctx.port = 3847;
  }
  // A store that answers with a failure may hold a connection: that stays an error.
  FailingStore broken("Error: Platform secure storage failure: cannot decrypt");
  ctx.hosted_store = &broken;
  EXPECT_EQ(error("codex", std::nullopt), "Error: Platform secure storage failure: cannot decrypt");
  // broken ends with this test body while ctx lives on in the fixture, so the pointer goes back to
  // the fixture's store.
  ctx.hosted_store = &store;
}

// The line of a start that leaves out the hosted connection.
std::string left_out_line(const std::string& program, bool known, const std::string& why, const std::string& advice) {
  // known tells whether the keyring confirmed that an entry exists. When it did not, the line adds
  // "if one is saved", so it does not claim a connection the user may never have stored.
  return "[Quorvelle] " + program + " runs without the hosted MCP connection" + (known ? "" : ", if one is saved") +
         " (Settings \u2192 Remote): " + why + ", so the connection could not be read. " + advice;
}
// The reasons and advice for three situations follow in pairs: locked, prompt on screen, no
// answer. Each advice ends in starting the agent again, because the connection is read at the
// start.
const std::string kLockedWhy = "the keyring is locked";
const std::string kLockedAdvice = "Unlock the keyring, then start the agent again.";
const std::string kPromptWhy = "the keyring is showing its password prompt";
const std::string kPromptAdvice = "Answer the keyring's password prompt, then start the agent again.";
const std::string kSilentWhy = "the keyring has not answered";
const std::string kSilentAdvice =
    "If it shows a password prompt, answer it; if it shows none, restart the keyring. Then start the agent again.";

// Before, a keyring that was locked, showed its prompt or did not answer was
// taken for no credential store at all: the agent started without the hosted
// entry, its pane said nothing, and the log said "No credential store is
// available".
TEST_F(Wiring, AStartThatLeavesOutTheHostedConnectionSaysWhyOnItsPaneAndInTheLog) {
  using platform::KeychainState;
  const std::string no_store(
      "Error: Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any "
      ".service files");
  struct Case {
    const char* name;
    std::string error;  // the read's, as the keychain answers it
    platform::KeychainStatus status;
    std::optional<bool> exists;  // the entry, as the keyring's search finds it
    std::optional<std::string> notice;
    const char* logged;  // in the log line, or nullptr for none of ours
    int asked;           // whether the entry's existence was asked
  };
  // The first two cases have the same read error and the same state; this flag alone decides
  // between "showing its password prompt" and "has not answered".
  platform::KeychainStatus prompt{KeychainState::Waiting};
  prompt.prompt = true;
  platform::KeychainStatus locked{KeychainState::Locked};
  locked.dismissed = true;
  // The entry's existence shapes the notice in three ways: found gives the plain line, unknown
  // adds "if one is saved", and not found gives no line at all, since nothing was left out.
  const Case cases[] = {
      {"prompt up", std::string(platform::kKeychainWaitingError), prompt, true,
       left_out_line("claude", true, kPromptWhy, kPromptAdvice), "the keyring is showing its password prompt", 1},
      {"not answering",
       std::string(platform::kKeychainWaitingError),
       {KeychainState::Waiting},
       std::nullopt,
       left_out_line("claude", false, kSilentWhy, kSilentAdvice),
       "the keyring has not answered",
       0},
      {"prompt closed", std::string(platform::kKeychainDismissedError), locked, true,
       left_out_line("claude", true, kLockedWhy, kLockedAdvice), "the keyring is locked", 1},
      {"locked, no prompter", std::string(platform::kKeychainNoPrompterError), locked, true,
       left_out_line("claude", true, kLockedWhy, kLockedAdvice), "the keyring is locked", 1},
      {"locked, asked without a prompt",
       std::string(platform::kKeychainLockedError),
       {KeychainState::Locked},
       std::nullopt,
       left_out_line("claude", false, kLockedWhy, kLockedAdvice),
       "the keyring is locked",
       1},
      // Nothing stored: nothing left out, nothing said.
      {"locked, nothing stored",
       std::string(platform::kKeychainLockedError),
       {KeychainState::Locked},
       false,
       std::nullopt,
       nullptr,
       1},
      // No store at all: nobody stored one (said once per run in the log).
      {"no store", no_store, {KeychainState::Unreachable}, std::nullopt, std::nullopt, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingStore failing(c.error);
    ctx.hosted_store = &failing;
    ctx.store_status = [&c] { return c.status; };
    int asked = 0;
    ctx.entry_exists = [&c, &asked](std::string_view user) {
      EXPECT_EQ(user, platform::kKeychainMcpHostedConnection);
      // Counts the questions, because for a silent keyring or a missing store even asking is
      // wrong.
      ++asked;
      return c.exists;
    };
    // Opened anew in each pass, so a line logged for one case cannot satisfy the next.
    testing::LogCapture capture;
    auto w = wire("claude", ident("t", "T"));
    const std::string log = capture.text();
    // Whatever the keyring's state, the agent still starts with the local server and its hooks.
    EXPECT_EQ(w.command, kClaudeHooked + " ");
    EXPECT_FALSE(w.environment.contains("QUORVELLE_HOSTED_MCP_TOKEN"));
    EXPECT_EQ(w.notice, c.notice);
    // A keyring that does not answer is not asked whether the entry exists.
    EXPECT_EQ(asked, c.asked);
    if (c.logged) {
      EXPECT_NE(log.find("leaves out the hosted MCP connection"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_EQ(log.find("No credential store is available"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("leaves out the hosted MCP connection"), std::string::npos) << log;
    }
  }
  // Without the local server either: both lines, the local server's first.
  FailingStore stopped{std::string(platform::kKeychainWaitingError)};
  ctx.hosted_store = &stopped;
  ctx.store_status = [] { return platform::KeychainStatus{platform::KeychainState::Waiting}; };
  ctx.port.reset();
  ctx.unreachable_reason = "the local MCP server is stopped";
  auto w = wire("codex", std::nullopt);
  EXPECT_EQ(w.command, "codex");
  // The two lines are joined by a carriage return and a line feed, since they are shown on a
  // terminal pane, where a bare line feed may leave the cursor in its column.
  EXPECT_EQ(w.notice,
            "[Quorvelle] codex runs without the local MCP server (no task board, messages or file claims): the local "
            "MCP server is stopped. See Settings \u2192 MCP Servers.\r\n" +
                left_out_line("codex", false, kSilentWhy, kSilentAdvice));
  ctx.hosted_store = &store;
}

// The same against a real gnome-keyring (the keyring-daemon test layer): a
// stored connection, a keyring locked by the desktop (no display: no prompt
// can be shown), then a keyring whose daemon is stopped.
TEST(SecretsDaemon, AgentsStartedWhileTheKeyringIsLockedOrStoppedSayTheHostedConnectionWasLeftOut) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  // The shorter limit lets a start against the stopped daemon give up after 800 ms. It applies
  // beyond this test, so the last line puts the usual limits back.
  platform::keychain_set_wait_limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  testing::OwnHome home;
  testing::TempDir tmp;
  messaging::MessagingHub hub;
  platform::SessionStore store;
  WiringContext ctx;
  ctx.port = 3847;
  ctx.hub = &hub;
  ctx.operator_token = [] { return mcp::TokenResult{kOperatorToken, ""}; };
  ctx.hosted_store = &store;
  ctx.app_data_dir = tmp.path();
  // Uses codex without an identity, which writes no file and makes no record, so repeated calls
  // leave nothing behind but their log lines.
  auto wire = [&ctx] {
    auto r = agent_mcp_wiring(ctx, std::string("codex"), std::nullopt);
    EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
    return r.index() == 0 ? std::get<0>(std::move(r)) : AgentWiring{};
  };
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainMcpHostedConnection,
                                     R"({"url":"https://hosted.example/mcp","token":"h-tok"})")
                  .ok());
  // First shows that the stored connection can be read, so its absence later comes from the lock
  // or the stop.
  auto readable = wire();
  EXPECT_EQ(readable.environment.at("QUORVELLE_HOSTED_MCP_TOKEN"), "h-tok");
  EXPECT_EQ(readable.notice, std::nullopt);

  // Opened before the keyring is locked, so the one log holds the lines of both the locked and the
  // stopped stage.
  testing::LogCapture capture;
  ASSERT_TRUE(testing::lock_keyring());
  // A change asks for the keyring's password, which this session cannot show
  // (no display): refused, and the keyring stays locked.
  auto refused = platform::keychain_set("secret:apikey-wiring", "v", {platform::KeychainWait::Prompt});
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(platform::keychain_dismissed(refused.error)) << refused.error;
  auto locked = wire();
  EXPECT_EQ(locked.command, kCodexLocal + " ");
  EXPECT_FALSE(locked.environment.contains("QUORVELLE_HOSTED_MCP_TOKEN"));
  // A locked keyring still finds the entry by search without giving its secret, so the line says
  // plainly that a connection was left out.
  EXPECT_EQ(locked.notice, left_out_line("codex", true, kLockedWhy, kLockedAdvice));
  // Unlocked by the desktop: given again.
  ASSERT_TRUE(testing::unlock_keyring(testing::kDaemonKeyringPassword));
  // Tried again for up to 60 seconds, as the first reads after unlocking may still come back
  // without the entry.
  EXPECT_TRUE(testing::eventually([&wire] { return wire().environment.contains("QUORVELLE_HOSTED_MCP_TOKEN"); },
                                  std::chrono::seconds(60)));
  {
    // Lives in a block of its own, so the daemon runs again when the block ends and the checks
    // after it can use the keyring.
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    auto silent = wire();
    EXPECT_EQ(silent.command, kCodexLocal + " ");
    EXPECT_FALSE(silent.environment.contains("QUORVELLE_HOSTED_MCP_TOKEN"));
    // A stopped daemon cannot say whether the entry exists, so this line has to carry "if one is
    // saved".
    EXPECT_EQ(silent.notice, left_out_line("codex", false, kSilentWhy, kSilentAdvice));
  }
  const std::string log = capture.text();
  EXPECT_NE(log.find("A codex start leaves out the hosted MCP connection: the keyring is locked"), std::string::npos)
      << log;
  EXPECT_NE(log.find("A codex start leaves out the hosted MCP connection (if one is saved): the keyring has not "
                     "answered"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("No credential store is available"), std::string::npos) << log;
  // Continued: read again, the connection is given again.
  testing::eventually([&wire] { return wire().environment.contains("QUORVELLE_HOSTED_MCP_TOKEN"); },
                      std::chrono::seconds(60));
  // Comes after the wait above, because a keyring that is not answering yet could not delete the
  // entry.
  EXPECT_TRUE(platform::keychain_delete(platform::kKeychainMcpHostedConnection).ok());
  platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
}

// File names come from the content, and the content depends on the port and not on the terminal,
// so two terminals end up with the same two files.
TEST_F(Wiring, AgentsOnOnePortShareTheirFiles) {
  auto a = wire("claude", ident("a"));
  auto b = wire("claude -p x", ident("b"));
  EXPECT_EQ(a.environment.at("QUORVELLE_AGENT_MCP_CONFIG"), b.environment.at("QUORVELLE_AGENT_MCP_CONFIG"));
  EXPECT_EQ(a.environment.at("QUORVELLE_AGENT_SETTINGS"), b.environment.at("QUORVELLE_AGENT_SETTINGS"));
  // Counts the folder's entries: one config file and one settings file, with no temporary file
  // left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "agent-bridge"), fs::directory_iterator()), 2);
}

// The settings file of a content already written is not written again; one
// whose content differs from its name is.
TEST_F(Wiring, ASettingsFileIsWrittenAgainOnlyWhenItDoesNotHoldItsContent) {
  // Without an identity only the config file is written, so there is a single file to follow.
  auto first = wire("claude", std::nullopt);
  fs::path file = first.environment.at("QUORVELLE_AGENT_MCP_CONFIG");
  std::string content = testing::read_file(file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  wire("claude", std::nullopt);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A newly created file moved into place would have another inode number, so the same number
  // means the first file is still there.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // Has the right length and the wrong bytes, so a check of the size alone would miss it.
  std::string same_size_other(content.size(), 'x');
  const Case cases[] = {
      {"other bytes of the same size", [&] { testing::write_file(file, same_size_other); }},
      {"cut short", [&] { testing::write_file(file, content.substr(0, content.size() / 2)); }},
      {"readable by others", [&] { ::chmod(file.c_str(), 0644); }},
      {"a link to a copy",
       [&] {
         // The copy holds the right bytes, so reading through the link finds nothing wrong; the
         // link itself has to be noticed.
         testing::write_file(tmp.path() / "copy", content);
         fs::remove(file);
         fs::create_symlink(tmp.path() / "copy", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    struct stat spoiled {};
    // lstat looks at the link and not at its target. With stat the last case would compare the
    // wrong file.
    ASSERT_EQ(::lstat(file.c_str(), &spoiled), 0);
    wire("claude", std::nullopt);
    struct stat written {};
    ASSERT_EQ(::lstat(file.c_str(), &written), 0);
    EXPECT_NE(written.st_ino, spoiled.st_ino);  // replaced
    // The link must be gone, not followed: what stands there now is a regular file with the
    // content itself.
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(testing::read_file(file), content);
    ::chmod(file.c_str(), 0600);
  }
}

TEST_F(Wiring, StorageFailuresFailTheStartAndDropTheRecord) {
  ctx.app_data_dir.reset();
  EXPECT_EQ(error("claude", ident("t")), "App storage unavailable");
  EXPECT_TRUE(records().empty());
  // Kept to the end of the test, so its record is the one counted in the last check.
  auto codex = wire("codex", ident("t"));
  EXPECT_EQ(codex.command, kCodexLocal + " ");  // codex writes no file

  ctx.app_data_dir = data;
  // A plain file under the folder's name makes creating the folder fail.
  testing::write_file(data / "agent-bridge", "a file in the way");
  EXPECT_EQ(error("claude", ident("t2")), "Could not create agent connection settings");
  // The failed start of t2 had an identity too, so a second record here would mean it was not
  // dropped.
  EXPECT_EQ(records().size(), 1u);  // only the codex terminal
}

}  // namespace
}  // namespace quorvelle::agents
