// The tool table as agents receive it: order, key order, schema shapes and
// the exact bytes of the descriptions that are easy to get wrong.
#include "lib/json.hpp"
#include "mcp/tool_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvelle::mcp {
namespace {

// Copies the names out in the order the object iterates them, so the vector comparisons below
// check key order as well as which keys are there.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST(ToolTable, HasTheTwentySixToolsInOrderWithNameDescriptionSchema) {
  // Bound as a reference on purpose: the address comparison further down shows that a second call
  // returns the same object, which a copy here would defeat.
  const auto& table = mcp_tool_table();
  const std::vector<std::string> expected = {
      "swarm_create",  "swarm_list",     "swarm_status",   "swarm_stop",    "swarm_spawn_agent", "terminal_create",
      "terminal_write", "terminal_resize", "terminal_kill", "terminal_list", "task_create",       "task_update",
      "task_list",     "task_get",       "workspace_list", "workspace_get", "file_read",         "file_list",
      "system_info",   "brisquel_judge", "terminals_list", "message_send",  "message_inbox",     "file_claim",
      "file_release",  "file_claims"};
  std::vector<std::string> names;
  for (const auto& t : table) names.push_back(t.name);
  // Compares whole vectors, so a tool that is added, dropped or moved fails here. A new tool has
  // to go into the expected list at its place in the table.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(&mcp_tool_table(), &table);  // built once
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    // Exactly these three keys in this order; an extra field in the listing sent to agents fails
    // too.
    EXPECT_EQ(keys(tool_json(t)), (std::vector<std::string>{"name", "description", "inputSchema"}));
    auto schema_keys = keys(t.input_schema);
    // Fatal, because the next two lines index the first two keys. It ends the whole test, so tools
    // later in the table go unchecked after such a failure.
    ASSERT_GE(schema_keys.size(), 2u);
    EXPECT_EQ(schema_keys[0], "type");
    EXPECT_EQ(schema_keys[1], "properties");
    EXPECT_EQ(t.input_schema.at("type"), "object");
    // Every property starts with type (where it has one) then description.
    for (const auto& p : t.input_schema.at("properties").as_object()) {
      auto pk = keys(p.value().as_object());
      // The one property without a type. In JSON Schema a missing type allows a value of any kind,
      // so adding one here would narrow what callers may pass.
      if (t.name == "brisquel_judge" && p.key() == "state") {
        EXPECT_EQ(pk, std::vector<std::string>{"description"});
      } else {
        ASSERT_GE(pk.size(), 2u) << p.key();
        EXPECT_EQ(pk[0], "type");
        EXPECT_EQ(pk[1], "description");
      }
    }
    // Required names are properties of the tool.
    if (auto* req = t.input_schema.if_contains("required")) {
      // Catches a required name that has no matching property, which no caller could learn about
      // from the schema. Tools without the key skip this; which tools may leave it out is checked
      // in the next test.
      for (const auto& r : req->as_array()) {
        EXPECT_TRUE(t.input_schema.at("properties").as_object().contains(r.as_string()));
      }
    }
  }
}

TEST(ToolTable, SchemaShapesOfTheEdgeTools) {
  // Tools that take no arguments. They are compared byte for byte, so even an empty required list
  // would fail.
  const std::set<std::string> empty_schema = {"swarm_list",  "terminal_list",  "workspace_list",
                                              "system_info", "terminals_list", "file_claims"};
  // Tools that have properties but where each one is optional. Their schema must leave out the
  // required key altogether, and a tool in neither set must have it: task_get counts 0 here, so
  // the key is expected.
  const std::set<std::string> no_required = {"task_list", "message_inbox", "file_release"};
  for (const auto& t : mcp_tool_table()) {
    SCOPED_TRACE(t.name);
    if (empty_schema.count(t.name)) {
      EXPECT_EQ(lib::write_json(t.input_schema), R"({"type":"object","properties":{}})");
    } else {
      EXPECT_FALSE(t.input_schema.at("properties").as_object().empty());
      EXPECT_EQ(t.input_schema.contains("required"), no_required.count(t.name) == 0);
    }
  }
  EXPECT_EQ(lib::write_json(find_tool("swarm_create")->input_schema.at("properties").at("maxAgents")),
            R"({"type":"number","description":"Maximum number of agents allowed in this swarm",)"
            R"("minimum":1,"maximum":50,"default":10})");
  // The raw string needs the delimiter j because the text holds a closing parenthesis followed by
  // a quote, after "default true", which would end a plain raw string early.
  EXPECT_EQ(lib::write_json(find_tool("message_inbox")->input_schema),
            R"({"type":"object","properties":{"consume":{"type":"boolean","description":)"
            R"j("Remove the returned messages from the inbox (default true)","default":true}}})j");
  // The bounds of 1 and 50 are the ones file_claim enforces when called, where 0 or 51 paths are
  // refused. Change the schema and that check together.
  EXPECT_EQ(lib::write_json(find_tool("file_claim")->input_schema.at("properties").at("paths")),
            R"({"type":"array","description":"Absolute paths of the files you are about to edit",)"
            R"("items":{"type":"string"},"minItems":1,"maxItems":50})");
  EXPECT_EQ(lib::write_json(find_tool("task_update")->input_schema.at("properties").at("status").at("enum")),
            R"(["open","assigned","planning","building","review","done"])");
  EXPECT_EQ(lib::write_json(find_tool("swarm_spawn_agent")->input_schema.at("required")),
            R"(["swarmId","label","role"])");
}

TEST(ToolTable, DescriptionsKeepTheirExactCharacters) {
  std::string data = std::string(find_tool("terminal_write")->input_schema.at("properties").at("data").at("description").as_string());
  EXPECT_TRUE(data.ends_with("(e.g. a command followed by \\n)"));  // a backslash and n, not a line break
  EXPECT_EQ(data.find('\n'), std::string::npos);

  // Serializes the whole questions property, so arrows in nested descriptions are counted too, and
  // in the form an agent receives them.
  std::string questions = lib::write_json(find_tool("brisquel_judge")->input_schema.at("properties").at("questions"));
  std::size_t arrows = 0;
  // Resuming one byte further on cannot count an arrow twice, since the second and third bytes of
  // the sequence differ from the first.
  for (std::size_t at = questions.find("\xE2\x86\x92"); at != std::string::npos; at = questions.find("\xE2\x86\x92", at + 1))
    ++arrows;
  EXPECT_EQ(arrows, 3u);  // U+2192 written as UTF-8, not escaped
  // Looks for a backslash followed by u anywhere in the text, so an escape of any other character
  // fails as well.
  EXPECT_EQ(questions.find("\\u"), std::string::npos);
}

// A different letter case, a trailing space and an empty name each give a null pointer: nothing is
// trimmed or folded before the comparison.
TEST(ToolTable, LookupIsExact) {
  EXPECT_NE(find_tool("task_get"), nullptr);
  EXPECT_EQ(find_tool("Task_get"), nullptr);
  EXPECT_EQ(find_tool("task_get "), nullptr);
  EXPECT_EQ(find_tool(""), nullptr);
}

// What an entry must hold for the dispatcher to use it: one entry per name, a
// refusal text for operator-only tools, a handler for tools answered at once.
TEST(ToolTable, EveryEntryIsCompleteForTheDispatcher) {
  std::set<std::string> names;
  for (const auto& t : mcp_tool_table()) {
    SCOPED_TRACE(t.name);
    // insert reports false in second when the name is already in the set, so a repeated name is
    // reported at its later entry.
    EXPECT_TRUE(names.insert(t.name).second) << "listed twice";
    EXPECT_FALSE(t.description.empty());
    if (t.caller == CallerRule::OperatorOnly) {
      EXPECT_FALSE(t.agent_refusal.empty());
    }
    if (t.run == ToolRun::Inline) {
      EXPECT_TRUE(t.has_handler());
    }
    // The two handler fields exclude each other by run mode: an Async entry must leave handler
    // empty, and an entry of another mode must leave async_handler empty.
    if (t.run == ToolRun::Async) {
      EXPECT_FALSE(t.handler) << "an asynchronous tool's handler is async_handler";
    } else {
      EXPECT_FALSE(t.async_handler) << "a tool that is not asynchronous has no async_handler";
    }
  }
}

}  // namespace
}  // namespace quorvelle::mcp
