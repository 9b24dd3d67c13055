#include "mcp/json_rpc.hpp"

#include "lib/json.hpp"
#include "mcp/tool_table.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvelle::mcp {
namespace {

constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26", "2024-11-05"};

std::string envelope_result(const json::value& id, json::value result) {
  json::object o;
  o.reserve(3);
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return lib::write_json(o);
}

std::string envelope_error(const json::value& id, int code, std::string_view message) {
  json::object err;
  err["code"] = code;
  err["message"] = message;
  json::object o;
  o.reserve(3);
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = std::move(err);
  return lib::write_json(o);
}

RpcPlan answer(http::status status, std::string body) {
  RpcPlan p;
  p.answer = RpcResponse{status, std::move(body)};
  return p;
}

RpcPlan ok(const json::value& id, json::value result) {
  return answer(http::status::ok, envelope_result(id, std::move(result)));
}

RpcPlan fail(const json::value& id, int code, std::string_view message) {
  return answer(http::status::ok, envelope_error(id, code, message));
}

json::value initialize_result(const json::value& params) {
  json::object o;
  o["protocolVersion"] = negotiate_protocol_version(params);
  o["capabilities"] = json::object{{"tools", json::object{}}};
  o["serverInfo"] = json::object{{"name", kServerName}, {"version", QV_VERSION}};
  return o;
}

// The answer around a result text kept as a JSON string literal; the same
// bytes as envelope_result of the result object with that text.
std::string literal_envelope(const json::value& id, const std::string& literal) {
  std::string id_text = lib::write_json(id);
  std::string out;
  out.reserve(literal.size() + id_text.size() + 80);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id_text;
  out += R"(,"result":{"content":[{"type":"text","text":)";
  out += literal;
  out += "}]}}";
  return out;
}

RpcPlan plan_tool_call(McpBackend& backend, const json::value& id, const json::value& params) {
  const json::object* p = params.if_object();
  const json::value* name = p ? p->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) return fail(id, -32602, "Missing required param: name");
  std::string tool_name(name->get_string());
  const ToolDef* tool = find_tool(tool_name);
  if (tool == nullptr) return fail(id, -32601, fmt::format("Unknown tool: {}", tool_name));

  json::object arguments;
  if (const json::value* a = p->if_contains("arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return fail(id, -32602, "arguments must be an object");
    arguments = a->get_object();
  }

  if (const json::value* req = tool->input_schema.if_contains("required"); req && req->is_array()) {
    for (const auto& key : req->get_array()) {
      if (!key.is_string()) continue;
      const json::value* v = arguments.if_contains(key.get_string());
      if (v == nullptr || v->is_null())
        return fail(id, -32602, fmt::format("Missing required argument: {}", std::string_view(key.get_string())));
    }
  }

  // A tool that anyone may call and that answers at once is answered here;
  // every other call goes to the dispatcher.
  if (tool->run == ToolRun::Inline && tool->caller == CallerRule::Anyone && tool->has_handler()) {
    ToolCall call{backend, backend.app(), Caller{}, CallerScope{}, std::move(tool_name), std::move(arguments)};
    RpcPlan plan;
    plan.answer = tool_call_response(id, tool->handler(call));
    return plan;
  }
  RpcPlan plan;
  plan.id = id;
  plan.tool = std::move(tool_name);
  plan.arguments = std::move(arguments);
  return plan;
}

}  // namespace

std::string_view negotiate_protocol_version(const json::value& params) {
  if (const json::object* p = params.if_object()) {
    if (const json::value* v = p->if_contains("protocolVersion"); v && v->is_string()) {
      for (auto known : kProtocolVersions)
        if (v->get_string() == known) return known;
    }
  }
  return kDefaultProtocolVersion;
}

json::object tool_call_result(const ToolOutcome& outcome) {
  json::object item;
  item["type"] = "text";
  if (outcome.text_literal) {
    item["text"] = json::parse(*outcome.text_literal).as_string();
  } else if (outcome.error) {
    item["text"] = "Error: " + *outcome.error;
  } else if (outcome.value.is_string()) {
    item["text"] = outcome.value.get_string();
  } else {
    item["text"] = lib::write_json(outcome.value, lib::JsonStyle::Indented);
  }
  json::object result;
  result["content"] = json::array{std::move(item)};
  if (outcome.error) result["isError"] = true;
  return result;
}

RpcResponse tool_call_response(const json::value& id, const ToolOutcome& outcome) {
  if (outcome.text_literal && !outcome.error)
    return RpcResponse{http::status::ok, literal_envelope(id, *outcome.text_literal)};
  return RpcResponse{http::status::ok, envelope_result(id, tool_call_result(outcome))};
}

RpcPlan plan_json_rpc(McpBackend& backend, std::string_view body) {
  boost::system::error_code ec;
  json::value msg = json::parse(body, ec);
  if (ec) return answer(http::status::bad_request, envelope_error(nullptr, -32700, "Parse error: invalid JSON"));

  json::value id;  // null unless the request carries one
  bool has_id = false;
  const json::value* method = nullptr;
  bool version_ok = false;
  const json::value* params = nullptr;
  if (const json::object* o = msg.if_object()) {
    if (const json::value* v = o->if_contains("id")) {
      id = *v;
      has_id = true;
    }
    if (const json::value* m = o->if_contains("method"); m && m->is_string()) method = m;
    if (const json::value* j = o->if_contains("jsonrpc"); j && j->is_string() && j->get_string() == "2.0")
      version_ok = true;
    params = o->if_contains("params");
  }
  if (method == nullptr || !version_ok) return fail(id, -32600, "Invalid JSON-RPC 2.0 request");
  if (!has_id) return answer(http::status::accepted, {});

  static const json::value null_params;
  const json::value& p = params ? *params : null_params;
  std::string_view name = method->get_string();
  if (name == "ping") return ok(id, json::object{});
  if (name == "initialize") return ok(id, initialize_result(p));
  if (name == "tools/list") return ok(id, tool_list_result());
  if (name == "tools/call") return plan_tool_call(backend, id, p);
  return fail(id, -32601, fmt::format("Method not found: {}", name));
}

asio::awaitable<RpcResponse> handle_json_rpc(std::shared_ptr<McpBackend> backend, Caller caller, std::string body) {
  RpcPlan plan = plan_json_rpc(*backend, body);
  if (plan.answer) co_return std::move(*plan.answer);
  ToolOutcome outcome =
      co_await mcp_tool_dispatch(backend, std::move(caller), std::move(plan.tool), std::move(plan.arguments));
  co_return tool_call_response(plan.id, outcome);
}

}  // namespace quorvelle::mcp
