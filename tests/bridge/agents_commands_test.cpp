// The agent CLI and MCP sync commands as the page calls them: argument
// decoding, refusals before any file is touched, and the reply shapes.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::bridge {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the agent CLI commands by name through a TestApp whose PATH holds a single temporary
// folder, so no program installed on the test machine can answer for an agent. The folder starts
// empty, which is why the expected replies say not installed; the registry test puts its own npm
// script there.
class AgentsCommands : public ::testing::Test {
 protected:
  AgentsCommands() : path_("PATH", (bin_.path()).string()) {}

  testing::Reply sync(json::value servers) {
    json::object args;
    args["servers"] = std::move(servers);
    return app_.invoke("mcp_sync_agent_clis", std::move(args));
  }

  // Members are built in this order: path_ reads bin_.path(), so bin_ must come first, and app_
  // comes last so that it already starts under the replaced PATH.
  TempDir bin_;
  ScopedEnv path_;
  testing::TestApp app_;
};

TEST_F(AgentsCommands, SyncRepliesWithSevenReportsInTargetOrder) {
  auto r = sync(json::parse(R"([{"name":"docs","url":"https://docs.example.com/mcp","bearerTokenEnvVar":"DOCS_TOKEN"},
                                {"name":"plain","url":"http://localhost:9/mcp","bearerTokenEnvVar":null}])"));
  ASSERT_TRUE(r.ok) << r.text;
  const auto& list = r.value.as_array();
  ASSERT_EQ(list.size(), 7u);
  std::string keys;
  for (const auto& e : list) keys += std::string(e.as_object().at("key").as_string()) + " ";
  EXPECT_EQ(keys, "claude codex gemini opencode cursor droid copilot ");
  // Nothing is installed and no file exists: every target is skipped.
  EXPECT_EQ(lib::write_json(list[6]),
            R"({"key":"copilot","installed":false,"status":"skipped","message":"Not installed","configPath":")" +
                (app_.home() / ".copilot" / "mcp-config.json").string() + "\"}");
}

TEST_F(AgentsCommands, SyncRefusesABadListBeforeTouchingAnyFile) {
  testing::write_file(app_.home() / ".claude.json", "{}");
  json::array many;
  // 65 is one over the limit of 64. Each entry also has a bad name and url, yet the row expects
  // the count message, so the count must be checked before the entries.
  for (int i = 0; i < 65; ++i) many.push_back(json::parse(R"({"name":"BAD NAME","url":"x"})"));
  // The first three rows fail while the arguments are decoded and carry the invalid args prefix;
  // the last three decode well and are refused by the checks on the list itself.
  struct Row {
    json::value servers;
    std::string error;
  } rows[] = {
      {json::parse(R"([{"name":"a","url":"https://a.example","enabled":true}])"),
       "invalid args `servers` for command `mcp_sync_agent_clis`: element 0: unknown field `enabled`, expected one of "
       "`name`, `url`, `bearerTokenEnvVar`"},
      {json::parse(R"([{"url":"https://a.example"}])"),
       "invalid args `servers` for command `mcp_sync_agent_clis`: element 0: missing field `name`"},
      {json::parse(R"({"name":"a"})"), "invalid args `servers` for command `mcp_sync_agent_clis`: expected an array"},
      {many, "At most 64 servers can be synced"},
      {json::parse(R"([{"name":"ok","url":"https://a.example"},{"name":"ok","url":"https://b.example"}])"),
       "Duplicate server name \"ok\""},
      {json::parse(R"([{"name":"a","url":"http://example.com"}])"),
       "a: Plain http is only allowed for localhost; use https"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    auto r = sync(row.servers);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, row.error);
  }
  auto missing = app_.invoke("mcp_sync_agent_clis", {});
  EXPECT_FALSE(missing.ok);
  // Read once after the rows and the call without servers, so a write by any of those refusals
  // would show here.
  EXPECT_EQ(testing::read_file(app_.home() / ".claude.json"), "{}");
  EXPECT_FALSE(fs::exists(app_.data_dir() / "mcp-sync-manifest.json"));
}

// A refusal to list models is a successful call with success false and a reason. claude is not
// installed here either, but its reply must say that it cannot list; Codex with a capital is
// unknown, so keys are case-sensitive.
TEST_F(AgentsCommands, ListModelsRepliesInItsShape) {
  struct Row {
    const char* cli;
    std::string reply;
  } rows[] = {
      {"claude", R"({"success":false,"models":[],"error":"claude cannot list its models; enter them by hand"})"},
      {"Codex", R"({"success":false,"models":[],"error":"Unknown agent CLI Codex"})"},
      {"opencode", R"({"success":false,"models":[],"error":"opencode is not installed or not on PATH"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cli);
    json::object args;
    args["cli"] = row.cli;
    auto r = app_.invoke("agent_cli_list_models", std::move(args));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(lib::write_json(r.value), row.reply);
  }
}

TEST_F(AgentsCommands, StatusAllAnswersSevenEntries) {
  auto r = app_.invoke("agent_cli_status_all");
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value.as_array().size(), 7u);
  // Element 4 is cursor, whose key differs from its program, cursor-agent. canListModels stays
  // true while the program is not installed.
  EXPECT_EQ(lib::write_json(r.value.as_array()[4]),
            R"({"key":"cursor","program":"cursor-agent","installed":false,"canListModels":true,"install":{"kind":"guide","target":"https://cursor.com/docs/cli/installation"}})");
}

// A program started before the network came up: the first check finds the
// registry out of reach, and refreshing the list is what asks it again.
TEST_F(AgentsCommands, RefreshingTheListAsksTheRegistryAgain) {
  ScopedEnv registry("npm_config_registry", "http://127.0.0.1:9/");
  // The script fails with ENOTFOUND until a file named after itself plus .up exists, then prints
  // 1.2.3. PATH holds only bin_, so it must get by with shell builtins.
  testing::write_file(bin_ / "npm",
                      "#!/bin/sh\n"
                      "[ -e \"$0.up\" ] && { echo 1.2.3; exit 0; }\n"
                      "echo 'npm error code ENOTFOUND' >&2; exit 1\n");
  ::chmod((bin_ / "npm").c_str(), 0755);
  // EXPECT is used inside because an ASSERT returns void and cannot stand in a lambda that returns
  // text.
  auto latest = [&] {
    auto r = app_.invoke("agent_cli_latest_versions");
    EXPECT_TRUE(r.ok) << r.text;
    return lib::write_json(r.value.as_array().at(1));  // codex
  };
  ASSERT_TRUE(app_.invoke("agent_cli_status_all").ok);
  EXPECT_EQ(latest(), R"({"key":"codex","error":"The package registry cannot be reached"})");
  testing::write_file(bin_ / "npm.up", "");
  // npm would now answer, but the error of the first check is kept until the status command runs
  // again.
  EXPECT_EQ(latest(), R"({"key":"codex","error":"The package registry cannot be reached"})");
  ASSERT_TRUE(app_.invoke("agent_cli_status_all").ok);
  EXPECT_EQ(latest(), R"({"key":"codex","latest":"1.2.3"})");
}

}  // namespace
}  // namespace quorvelle::bridge
