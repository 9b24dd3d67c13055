// The JSON-RPC layer of POST /mcp: envelopes, error codes and HTTP statuses,
// notifications, version negotiation, tools/call argument checks and how a
// tool's outcome is wrapped.
#include "mcp/json_rpc.hpp"
#include "mcp_test_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorvelle::testing {
namespace {

// Feeds request bodies straight to the planner, with no HTTP server in between, and compares what
// comes back, in many places byte for byte. A plan takes one of two forms: it holds a finished
// answer, or it leaves the answer empty and carries the tool name and raw request id for a later
// dispatch. Planning is not free of side effects, since task_create has already run by the time
// its plan returns. Tests therefore check the backend's task count next to the reply. GoogleTest
// builds a new fixture for each test, so these counts do not carry over. The tests of outcome
// wrapping call the response builders directly and need no request.
class JsonRpcTest : public ::testing::Test {
 protected:
  mcp::RpcPlan plan(const std::string& body) { return mcp::plan_json_rpc(backend_, body); }

  // The answer a body gets at once (fails the test when it would dispatch).
  mcp::RpcResponse answer(const std::string& body) {
    // The check must be non-fatal because GoogleTest's ASSERT macros cannot be used in a function
    // that returns a value. On a plan without an answer, value_or hands back a default response,
    // so the test goes on to fail on its comparisons and does not read an empty optional.
    auto p = plan(body);
    EXPECT_TRUE(p.answer) << body;
    return p.answer.value_or(mcp::RpcResponse{});
  }

  // Must be declared before backend_, which is constructed from it; members are built in
  // declaration order and destroyed in reverse.
  TestApp app_;
  mcp::McpBackend backend_{app_.app()};
};

TEST_F(JsonRpcTest, EnvelopeErrorsAndTheirStatuses) {
  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string expected;
  };
  // Only text that does not parse gives 400; the other errors travel in the body of a 200. An
  // invalid envelope still echoes its id if it has one ("a" in the row without a version), while a
  // batch or a bare number has no top-level id and gets null. A batch is refused whole, with one
  // error and not one per element.
  const Row rows[] = {
      {"not json", "{", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid JSON"}})"},
      {"old version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})"},
      {"no version", R"({"id":"a","method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})"},
      {"numeric version", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})"},
      {"numeric method", R"({"jsonrpc":"2.0","id":1,"method":5})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})"},
      {"bare number", "42", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {"method case matters", R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"null id is a request", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"object id echoed", R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = answer(row.body);
    EXPECT_EQ(static_cast<int>(a.status), row.status);
    EXPECT_EQ(a.body, row.expected);
  }
}

TEST_F(JsonRpcTest, NotificationsGet202AndRunNothing) {
  // Leaving the id out is what makes this a notification; an id that is present but null still
  // gets a reply, as the envelope rows show.
  auto initialized = answer(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(initialized.status, http::status::accepted);
  EXPECT_EQ(initialized.body, "");

  // The arguments are complete, so the empty task list below shows that the missing id stopped the
  // call, not a failed argument check.
  auto call = answer(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"task_create",)"
                     R"("arguments":{"title":"t","description":"d"}}})");
  EXPECT_EQ(call.status, http::status::accepted);
  EXPECT_EQ(backend_.tasks().size(), 0u);  // no task was created
}

TEST_F(JsonRpcTest, InitializeNegotiatesTheVersion) {
  struct Row {
    const char* name;
    json::value params;
    const char* version;
  };
  // A version the server knows is echoed back; for anything else it offers 2025-06-18. The number
  // 20250326 has the digits of a known date but is not a string, so it falls back too.
  const Row rows[] = {
      {"older known", json::object{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {"oldest known", json::object{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {"unknown date", json::object{{"protocolVersion", "2099-01-01"}}, "2025-06-18"},
      {"not text", json::object{{"protocolVersion", 20250326}}, "2025-06-18"},
      {"no params", nullptr, "2025-06-18"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = answer(rpc(1, "initialize", row.params));
    // Compared as whole text, so key order, capabilities and the server's name and version are
    // fixed here as well; a change to any of them has to be made in this string too.
    EXPECT_EQ(a.body, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + row.version +
                          R"(","capabilities":{"tools":{}},"serverInfo":{"name":"quorvelle-mcp","version":"1.7.1"}}})");
  }
}

TEST_F(JsonRpcTest, ToolsCallChecksNameArgumentsAndRequiredKeys) {
  struct Row {
    const char* name;
    json::value params;
    int code;
    std::string message;
  };
  // The rows pin the order of the checks: a text name, then a known tool, then arguments of the
  // right type, then required keys. Unknown names give -32601 and the rest -32602. Null arguments
  // are not a type error: they pass as if empty and fail only at the first required key, title.
  const Row rows[] = {
      {"no params", nullptr, -32602, "Missing required param: name"},
      {"numeric name", json::object{{"name", 3}}, -32602, "Missing required param: name"},
      {"unknown tool beats bad arguments", json::object{{"name", "nope"}, {"arguments", json::array{}}}, -32601,
       "Unknown tool: nope"},
      {"tool name case matters", json::object{{"name", "Task_list"}}, -32601, "Unknown tool: Task_list"},
      {"array arguments", json::object{{"name", "task_list"}, {"arguments", json::array{}}}, -32602,
       "arguments must be an object"},
      {"text arguments", json::object{{"name", "task_list"}, {"arguments", "x"}}, -32602,
       "arguments must be an object"},
      {"null arguments, required keys", json::object{{"name", "task_create"}, {"arguments", nullptr}}, -32602,
       "Missing required argument: title"},
      {"first missing in listed order",
       json::object{{"name", "terminal_resize"}, {"arguments", json::object{{"id", "t"}, {"rows", 24}}}}, -32602,
       "Missing required argument: cols"},
      {"null counts as missing", json::object{{"name", "task_update"}, {"arguments", json::object{{"taskId", nullptr}}}},
       -32602, "Missing required argument: taskId"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = answer(rpc(5, "tools/call", row.params));
    EXPECT_EQ(a.status, http::status::ok);
    bool ok = false;
    auto v = lib::parse_json(a.body, ok);
    // Has to be fatal: the lookups below throw if the body did not parse into an object with these
    // keys.
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.at("id"), 5);
    EXPECT_EQ(v.at("error").at("code"), row.code);
    EXPECT_EQ(v.at("error").at("message"), json::value(row.message));
  }
  // An empty text is present; a task tool with no required keys takes no arguments.
  auto created = answer(tool_call(1, "task_create", {{"title", ""}, {"description", ""}}));
  bool parsed = false;
  EXPECT_FALSE(tool_text(lib::parse_json(created.body, parsed)).is_error);
  // Exactly one task also proves that the refused task_create row above, with null arguments, left
  // nothing behind.
  EXPECT_EQ(backend_.tasks().size(), 1u);
  auto listing = plan(rpc(2, "tools/call", json::object{{"name", "task_list"}}));
  EXPECT_FALSE(listing.answer);  // rendered later, off the runtime's workers
  EXPECT_EQ(listing.tool, "task_list");
}

TEST_F(JsonRpcTest, ToolOutcomesAreWrappedAsTextContent) {
  // Text goes out as it is, while other values are first printed with two-space indentation and
  // then escaped as a JSON string, hence the \n and \" in the expected bodies. The isError key
  // appears only on failure; success leaves it out.
  EXPECT_EQ(lib::write_json(mcp::tool_call_result(mcp::ToolOutcome::ok("plain text"))),
            R"({"content":[{"type":"text","text":"plain text"}]})");
  EXPECT_EQ(lib::write_json(mcp::tool_call_result(mcp::ToolOutcome::ok(json::object{{"a", 1}, {"b", json::array{true}}}))),
            R"({"content":[{"type":"text","text":"{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}"}]})");
  EXPECT_EQ(lib::write_json(mcp::tool_call_result(mcp::ToolOutcome::failure("it broke"))),
            R"({"content":[{"type":"text","text":"Error: it broke"}],"isError":true})");
  // A refusal inside a normal value is not a tool error.
  EXPECT_EQ(lib::write_json(mcp::tool_call_result(mcp::ToolOutcome::ok(json::object{{"success", false}}))),
            R"({"content":[{"type":"text","text":"{\n  \"success\": false\n}"}]})");
}

TEST_F(JsonRpcTest, ToolAnswerIsTheEnvelopeOfTheWrappedOutcome) {
  // Chosen to need escaping: text is escaped once, but a string inside a value twice, first in the
  // value's own text and again in the envelope. The dash after \x01 ends the hex escape; without
  // it the compiler would read the following b as part of the number.
  const mcp::ToolOutcome outcomes[] = {
      mcp::ToolOutcome::ok("plain \"text\"\n"),
      mcp::ToolOutcome::ok(json::object{{"success", true}, {"content", "a\x01-b\\c\td"}}),
      mcp::ToolOutcome::ok(json::array{}),
      mcp::ToolOutcome::failure("it \"broke\"\n"),
  };
  for (const auto& outcome : outcomes) {
    // The id is passed as raw JSON text and placed in the envelope unchanged, so a caller must
    // hand over valid JSON, with the quotes included for a string id.
    auto r = mcp::tool_call_response(R"({"k":[1]})", outcome);
    EXPECT_EQ(r.status, http::status::ok);
    EXPECT_EQ(r.body,
              R"({"jsonrpc":"2.0","id":{"k":[1]},"result":)" + lib::write_json(mcp::tool_call_result(outcome)) + "}");
  }
}

TEST_F(JsonRpcTest, ToolAnswerOverTheLimitIsRefusedBeforeItIsBuilt) {
  // Each control byte takes six bytes in the value's text and seven in the
  // answer, so a value of a seventh of the limit already answers too much.
  std::string content(mcp::kMaxToolAnswerBytes / 7 + 16, '\x01');
  // The division drops at most 6 bytes and the 16 extra characters add 7 * 16 = 112, so the answer
  // passes the limit by at least 106 bytes before its envelope is counted. The value's own text is
  // only about six sevenths of the limit, so a check on that size alone would let it through.
  auto r = mcp::tool_call_response("1", mcp::ToolOutcome::ok(json::object{{"success", true}, {"content", content}}));
  bool ok = false;
  auto text = tool_text(lib::parse_json(r.body, ok));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(text.is_error);
  EXPECT_TRUE(text.text.starts_with("Error: The tool result is too large to send (")) << text.text;
  // The refusal must stay small, so it cannot carry any large part of the content.
  EXPECT_LT(r.body.size(), 1024u);
  // Plain text that fits is answered whole.
  std::string fits(mcp::kMaxToolAnswerBytes - 1024, 'a');
  // The letter a needs no escaping, so the 1024 bytes held back only have to cover the envelope.
  auto whole = mcp::tool_call_response("2", mcp::ToolOutcome::ok(json::string(fits)));
  EXPECT_EQ(tool_text(lib::parse_json(whole.body, ok)).text, fits);
}

// The whole tools/list answer against a golden file typed from the tool
// definitions (tests/mcp/golden/tools_list.json, written readably). The
// answer must be that document in compact form: same keys in the same order,
// integers as integers, every text byte for byte with no \u escapes.
TEST_F(JsonRpcTest, ToolsListAnswerMatchesTheGolden) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/mcp/golden/tools_list.json", std::ios::binary);
  ASSERT_TRUE(in) << "golden file missing";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool ok = false;
  json::value expected = lib::parse_json(golden, ok);
  ASSERT_TRUE(ok);
  // The cursor has no effect: the full list comes back in one answer.
  std::string got = answer(rpc(1, "tools/list", json::object{{"cursor", "x"}})).body;
  EXPECT_EQ(got, lib::write_json(expected));
  // Needed besides the comparison, because both sides pass through a JSON writer and could contain
  // the same escapes.
  EXPECT_EQ(got.find("\\u"), std::string::npos);
  // Guards against a tool being dropped from the definitions and the golden file together; adding
  // or removing one means changing this number.
  EXPECT_EQ(expected.at("result").at("tools").as_array().size(), 26u);
}

TEST_F(JsonRpcTest, DispatcherToolsAreLeftForTheDispatcher) {
  auto p = plan(tool_call("id-1", "swarm_list"));
  ASSERT_FALSE(p.answer);
  EXPECT_EQ(p.tool, "swarm_list");
  // The id keeps its quotes because it is raw JSON text, ready to be put into the later answer.
  EXPECT_EQ(p.id, "\"id-1\"");
}

TEST_F(JsonRpcTest, IdsAreEchoedByteForByte) {
  // Numbers that do not fit an integer or a double, and texts in odd forms,
  // come back exactly as they were sent.
  const std::string ids[] = {"1e400",
                             "-9223372036854775809",
                             "18446744073709551616",
                             "123456789012345678901234567890",
                             "1.50",
                             "-0",
                             "1E+2",
                             "0.1e-2",
                             R"("\u0041\/b")",
                             R"([ 1 , {"k" : -0.0} ])"};
  // Each id goes through four paths: a result, an invalid envelope, an unknown method and a call
  // left for dispatch.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})").body,
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    // Spaces around the id are dropped, but those inside it, as in the array id, are kept.
    EXPECT_EQ(answer(R"({"id" :  )" + id + R"(  , "jsonrpc":"1.0","method":"ping"})").body,
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"}})");
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"nope"})").body,
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"Method not found: nope"}})");
    EXPECT_EQ(plan(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"swarm_list"}})").id,
              id);
  }
  // The top-level id only; an escaped key is the same key; the last one wins as in the parser.
  EXPECT_EQ(answer(R"({"params":{"id":5,"x":"\"id\":6"},"jsonrpc":"2.0","method":"ping","id":7})").body,
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"ping","\u0069d":1e400})").body,
            R"({"jsonrpc":"2.0","id":1e400,"result":{}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping","id":2.50})").body,
            R"({"jsonrpc":"2.0","id":2.50,"result":{}})");
  // With no id in a top-level object the function returns the text null, which can go straight
  // into an envelope; ids inside nested values do not count.
  EXPECT_EQ(mcp::raw_request_id("[1]"), "null");
  EXPECT_EQ(mcp::raw_request_id(R"({"a":[{"id":1}]})"), "null");
}

TEST_F(JsonRpcTest, DeepNestingIsValidJson) {
  // Gives balanced empty arrays: nested(2) is [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Depth counts the envelope and params: 500 levels of params in all.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(498) + "}").body,
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Tool arguments nested 500 deep reach the tool.
  std::string deep_args = R"({"title":"t","description":"d","extra":)" + nested(494) + "}";
  auto created = answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task_create","arguments":)" +
                        deep_args + "}}");
  bool ok = false;
  // Success here also shows that the additional key extra does not get the call refused.
  EXPECT_EQ(tool_json(lib::parse_json(created.body, ok)).at("success"), true) << created.body.substr(0, 200);
  // Beyond the limit it is refused as a parse error, not a crash.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(5000) + "}").status,
            http::status::bad_request);
}

}  // namespace
}  // namespace quorvelle::testing
