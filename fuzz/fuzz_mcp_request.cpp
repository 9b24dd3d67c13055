// A client's bytes through the MCP request path as the server takes them:
// the head parse (with the server's header limits), the guard (Host, Origin,
// every Authorization line), the 1 MiB body limit, then the JSON-RPC decode
// and the task tools (task_list through its registry handler, as the
// dispatcher runs it on the blocking pool).
//
// Checked on every input: the guard refuses only with 400, 401 or 403 and
// admits only a caller whose token it knows; every answer is JSON with
// "jsonrpc" "2.0", and its "id" is the request's id as the parser reads it.
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "mcp/backend.hpp"
#include "mcp/http_server.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/tool_table.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

using namespace quorvelle;
namespace http = mcp::http;
namespace json = mcp::json;

constexpr std::string_view kOperatorToken = "qv_mcp_fuzz-operator";
constexpr std::string_view kAgentToken = "qv_term_fuzz-agent";

class FixedLookup : public mcp::TerminalTokenLookup {
 public:
  std::optional<std::string> terminal_for_token(std::string_view token) override {
    if (token == kAgentToken) return std::string("agent-1");
    return std::nullopt;
  }
};

struct World {
  // No runtime: the task tools never reach it, and its threads would only slow the run.
  lib::AppContext app{nullptr, nullptr, std::nullopt};
  mcp::McpHttpState state;

  World() {
    state.token = std::string(kOperatorToken);
    state.allowed_hosts[0] = "127.0.0.1:3847";
    state.allowed_hosts[1] = "localhost:3847";
    state.backend = nullptr;
    state.permits = std::make_shared<mcp::Permits>(8);
    state.token_lookup = std::make_shared<FixedLookup>();
  }
};

World& world() {
  static World* w = new World;  // lives for the whole run
  return *w;
}

void check(bool ok) {
  if (!ok) std::abort();
}

json::value parse_deep(std::string_view text, bool& ok) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 2 * mcp::kMaxJsonDepth;
  json::value v = json::parse(text, ec, {}, options);
  ok = !ec;
  return v;
}

// The answer is a JSON-RPC envelope whose id is the request's.
void check_answer(std::string_view request, std::string_view answer) {
  bool ok = false;
  json::value a = parse_deep(answer, ok);
  check(ok && a.is_object());
  check(a.at("jsonrpc") == "2.0");
  const json::value* id = a.as_object().if_contains("id");
  check(id != nullptr);
  json::value r = parse_deep(request, ok);
  const json::value* sent = ok && r.is_object() ? r.as_object().if_contains("id") : nullptr;
  // Compared as written back: the parser reads some numbers (0e400) as NaN,
  // which equals nothing.
  if (sent != nullptr) check(lib::write_json(*sent) == lib::write_json(*id));
  else check(id->is_null());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // A board of its own for every input, with a few tasks to list, so that
  // each run frees what it takes (the leak check stays meaningful).
  mcp::McpBackend backend(w.app);
  for (const char* status : {"open", "review", "done"}) {
    auto created = backend.tasks().create(json::object{{"title", "t \"q\" \xE2\x86\x92"}, {"description", "d"}});
    mcp::TaskUpdate update;
    update.status = status;
    backend.tasks().update(std::string(created.at("task").at("id").as_string()), update);
  }
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The head, with the parser's defaults as the server uses them.
  http::request_parser<http::empty_body> head;
  head.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = head.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !head.is_header_done()) return 0;  // malformed, or the client has more to send

  auto identity = mcp::guard_identity(w.state, head.get());
  if (auto* refusal = std::get_if<mcp::GuardRefusal>(&identity)) {
    check(refusal->status == http::status::bad_request || refusal->status == http::status::forbidden ||
          refusal->status == http::status::unauthorized);
    return 0;
  }
  const mcp::Caller& caller = std::get<mcp::Caller>(identity);
  check(!caller.terminal_id || *caller.terminal_id == "agent-1");

  // The body, under the 1 MiB limit.
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(mcp::kBodyLimit);
  if (parser.content_length().value_or(0) > mcp::kBodyLimit) return 0;  // 413
  while (!parser.is_done()) {
    std::string_view rest = input.substr(used);
    std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    used += n;
    if (ec == http::error::need_more || (!ec && n == 0)) return 0;  // the client has more to send
    if (ec) return 0;  // 413 or a malformed body
  }
  const auto& req = parser.get();
  check(req.body().size() <= mcp::kBodyLimit);
  std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/mcp" || req.method() != http::verb::post) return 0;

  // JSON-RPC, and the task tools.
  const std::string& body = req.body();
  mcp::RpcPlan plan = mcp::plan_json_rpc(backend, body);
  if (plan.answer) {
    if (plan.answer->status == http::status::accepted) {
      check(plan.answer->body.empty());
      return 0;
    }
    check_answer(plan.answer->status == http::status::bad_request ? std::string_view("null") : std::string_view(body),
                 plan.answer->body);
    return 0;
  }
  const mcp::ToolDef* tool = mcp::find_tool(plan.tool);
  check(tool != nullptr);
  if (plan.tool != "task_list") return 0;  // the other tools need the rest of the program
  mcp::ToolCall call{backend, w.app, caller, mcp::CallerScope{}, plan.tool, plan.arguments};
  check_answer(body, mcp::tool_call_response(plan.id, tool->handler(call)).body);
  return 0;
}
