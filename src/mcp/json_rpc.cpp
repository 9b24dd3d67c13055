/*
 * Answers a JSON-RPC body in two stages. plan_json_rpc parses it and either fills RpcPlan::answer
 * or leaves an id, a tool name and arguments, which run_tool_call then hands to the dispatcher and
 * wraps. The id travels as raw JSON text cut from the body, never as a parsed value, so it goes
 * back byte for byte. A malformed call becomes an `error` member, while a tool that fails gives an
 * ordinary `result` marked isError.
 */
#include "mcp/json_rpc.hpp"

#include "lib/json.hpp"
#include "lib/json_append.hpp"
#include "mcp/tool_table.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvelle::mcp {
namespace {

constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26", "2024-11-05"};
// Answers up to this size are put together where the request is handled.
constexpr std::size_t kInlineAnswerBytes = 256 * 1024;

// The envelope around `id` (JSON text, written unchanged) and `member`
// ("result" or "error") holding `value` (JSON text).
std::string envelope(std::string_view id, std::string_view member, std::string_view value) {
  std::string out;
  out.reserve(id.size() + value.size() + 32);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += ",\"";
  out += member;
  out += "\":";
  out += value;
  out += '}';
  return out;
}

std::string envelope_result(std::string_view id, const json::value& result) {
  return envelope(id, "result", lib::write_json(result));
}

std::string envelope_error(std::string_view id, int code, std::string_view message) {
  json::object err;
  err["code"] = code;
  err["message"] = message;
  return envelope(id, "error", lib::write_json(err));
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_json_space(s[i])) ++i;
  return i;
}

// Past the end of the string literal that starts at s[i] ('"').
std::size_t skip_string(std::string_view s, std::size_t i) {
  // A backslash also skips the character after it, so an escaped quote does not end the literal:
  // for `"a\"b"` starting at 0 the loop stops at index 5 and 6 is returned.
  for (++i; i < s.size() && s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  // Clamped because an unterminated literal, or one ending in a backslash, leaves i at or past the
  // end.
  return std::min(i + 1, s.size());
}

// Past the end of the value that starts at s[i]. No recursion: nesting is
// counted, strings are skipped whole.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share one counter, which is enough because the body has already been
    // parsed and so nests properly.
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Brackets inside strings must not be counted: in `[{"a":"]"}],2` the quoted `]` is jumped
        // over, depth goes 1, 2, 1, 0, and the result is 11, the index of the comma.
        i = skip_string(s, i);
        continue;
      }
      // Advanced before the depth test, so the break leaves i just past the closing bracket.
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
    return i;
  }
  while (i < s.size() && !is_json_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// True when the string literal `literal` (quotes included) decodes to "id".
bool is_id_key(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) return literal == "\"id\"";
  boost::system::error_code ec;
  json::value key = json::parse(literal, ec);
  return !ec && key.is_string() && key.get_string() == "id";
}

}  // namespace

std::string raw_request_id(std::string_view body) {
  std::size_t i = skip_space(body, 0);
  if (i >= body.size() || body[i] != '{') return "null";
  // Stays a view into body until the final copy, so members that are not the id cost no
  // allocation.
  std::string_view found = "null";
  i = skip_space(body, i + 1);
  while (i < body.size() && body[i] == '"') {
    std::size_t key_end = skip_string(body, i);
    bool id = is_id_key(body.substr(i, key_end - i));
    // For `{"id": 7 ,"method":"ping"}` the key ends at 5, the colon is passed to 6, the value
    // starts at 7 and ends at 8, so found is `7` without the blanks around it.
    std::size_t value_start = skip_space(body, skip_space(body, key_end) + 1);  // past the colon
    // Nested values are skipped whole, so an "id" inside params is never taken for the request's
    // own.
    std::size_t value_end = skip_value(body, value_start);
    if (id) found = body.substr(value_start, value_end - value_start);  // the last one wins, as in the parser
    i = skip_space(body, value_end);
    if (i < body.size() && body[i] == ',') i = skip_space(body, i + 1);
  }
  return std::string(found);
}

namespace {

RpcPlan answer(http::status status, std::string body) {
  RpcPlan p;
  p.answer = RpcResponse{status, std::move(body)};
  return p;
}

RpcPlan ok(std::string_view id, const json::value& result) {
  return answer(http::status::ok, envelope_result(id, result));
}

// Goes out with HTTP 200, since the error is in the body. Only a body that does not parse gets a
// 400.
RpcPlan fail(std::string_view id, int code, std::string_view message) {
  return answer(http::status::ok, envelope_error(id, code, message));
}

json::value initialize_result(const json::value& params) {
  json::object o;
  o["protocolVersion"] = negotiate_protocol_version(params);
  // The empty `tools` object is what announces tool support; no optional feature of it is claimed.
  o["capabilities"] = json::object{{"tools", json::object{}}};
  o["serverInfo"] = json::object{{"name", kServerName}, {"version", QV_VERSION}};
  return o;
}

// The answer around a result text kept as a JSON string literal; the same
// bytes as envelope_result of the result object with that text.
std::string literal_envelope(std::string_view id, const std::string& literal) {
  std::string out;
  // The fixed parts take 70 bytes (22 + 44 + 4), so the 80 spare ones avoid a second allocation.
  out.reserve(literal.size() + id.size() + 80);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += R"(,"result":{"content":[{"type":"text","text":)";
  // Copied unescaped, so it must already be a complete JSON string literal with its quotes.
  out += literal;
  out += "}]}}";
  return out;
}

RpcPlan plan_tool_call(McpBackend& backend, std::string_view id, const json::value& params) {
  const json::object* p = params.if_object();
  const json::value* name = p ? p->if_contains("name") : nullptr;
  // Params that are absent or not an object also end here, because name is then null. Past this
  // check p is known to be non-null.
  if (name == nullptr || !name->is_string()) return fail(id, -32602, "Missing required param: name");
  std::string tool_name(name->get_string());
  const ToolDef* tool = find_tool(tool_name);
  if (tool == nullptr) return fail(id, -32601, fmt::format("Unknown tool: {}", tool_name));

  json::object arguments;
  // Absent and null arguments both mean an empty object, so a tool without required arguments can
  // be called either way.
  if (const json::value* a = p->if_contains("arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return fail(id, -32602, "arguments must be an object");
    arguments = a->get_object();
  }

  // Checks presence only: a null value counts as missing, and a value of the wrong type passes
  // through to the tool.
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
    // The caller and scope are default values because plan_json_rpc is not told who is asking.
    // This is why only tools with CallerRule::Anyone may take this branch.
    ToolCall call{backend, backend.app(), Caller{}, CallerScope{}, std::move(tool_name), std::move(arguments)};
    RpcPlan plan;
    plan.answer = tool_call_response(id, tool->handler(call));
    return plan;
  }
  // With answer left empty, handle_json_rpc knows that the call still has to be dispatched. The id
  // is copied because the plan must not depend on the body staying alive.
  RpcPlan plan;
  plan.id = std::string(id);
  plan.tool = std::move(tool_name);
  plan.arguments = std::move(arguments);
  return plan;
}

}  // namespace

std::string_view negotiate_protocol_version(const json::value& params) {
  if (const json::object* p = params.if_object()) {
    if (const json::value* v = p->if_contains("protocolVersion"); v && v->is_string()) {
      // Returns the table's own view rather than one into params, which the caller may destroy
      // first. "2025-03-26" is echoed, while an unlisted version gets the default.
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
    // The literal is decoded because the object built here is escaped again when it is written.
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
  // Set for a kept literal as well, whose text is then used in place of the error message.
  if (outcome.error) result["isError"] = true;
  return result;
}

RpcResponse tool_call_response(std::string_view id, const ToolOutcome& outcome) {
  // The literal is already escaped, so it is copied straight into the envelope. With an error set
  // it needs isError, which literal_envelope does not write, and takes the slower route through
  // the result object.
  if (outcome.text_literal && !outcome.error)
    return RpcResponse{http::status::ok, literal_envelope(id, *outcome.text_literal)};
  if (outcome.text_literal) return RpcResponse{http::status::ok, envelope_result(id, tool_call_result(outcome))};

  // The text of the one content item, measured before anything is written:
  // a value's text is escaped twice (once in it, once in the envelope), so
  // an answer can be several times the size of what the tool produced.
  std::string error_text;
  // Declared outside the branch because text is a view into it until the answer has been written.
  if (outcome.error) error_text = "Error: " + *outcome.error;
  const bool plain_text = outcome.error || outcome.value.is_string();
  std::string_view text = outcome.error ? std::string_view(error_text)
                          : plain_text  ? std::string_view(outcome.value.get_string())
                                        : std::string_view();
  // These pieces must spell the same members in the same order as tool_call_result, since other
  // outcomes are answered through that object.
  constexpr std::string_view head = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view content = R"(,"result":{"content":[{"type":"text","text":)";
  constexpr std::string_view error_tail = R"(}],"isError":true}})";
  constexpr std::string_view tail = "}]}}";
  std::size_t literal_size =
      plain_text ? lib::json_string_size(text) : lib::json_text_literal_size(outcome.value, lib::JsonStyle::Indented);
  // For id `7` and the text `ok` this is 22 + 1 + 44 + 4 + 4 = 75 bytes, the quotes around the
  // text included.
  std::size_t size =
      head.size() + id.size() + content.size() + literal_size + (outcome.error ? error_tail.size() : tail.size());
  if (size > kMaxToolAnswerBytes) {
    // The replacement text is short, so the nested call fits and the recursion ends after one
    // step, provided the id itself is far below the limit.
    return tool_call_response(
        id, ToolOutcome::failure(fmt::format("The tool result is too large to send ({} bytes; the limit is {} bytes)",
                                             size, kMaxToolAnswerBytes)));
  }
  std::string out;
  out.reserve(size);
  out += head;
  out += id;
  out += content;
  if (plain_text) {
    lib::append_json_string(out, text);
  } else {
    // Must use the same style as the measurement above, or size would describe a different text.
    lib::append_json_text_literal(out, outcome.value, lib::JsonStyle::Indented);
  }
  out += outcome.error ? error_tail : tail;
  return RpcResponse{http::status::ok, std::move(out)};
}

RpcPlan plan_json_rpc(McpBackend& backend, std::string_view body) {
  boost::system::error_code ec;
  json::parse_options options;
  // Deeper nesting makes the parser set ec, so it is answered as a parse error.
  options.max_depth = kMaxJsonDepth;
  json::value msg = json::parse(body, ec, {}, options);
  if (ec) return answer(http::status::bad_request, envelope_error("null", -32700, "Parse error: invalid JSON"));

  std::string id = "null";  // the id's JSON text as sent, or null when there is none
  bool has_id = false;
  const json::value* method = nullptr;
  bool version_ok = false;
  const json::value* params = nullptr;
  if (const json::object* o = msg.if_object()) {
    if (o->contains("id")) {
      // Safe to scan only now: raw_request_id relies on the body having parsed as valid JSON.
      id = raw_request_id(body);
      has_id = true;
    }
    if (const json::value* m = o->if_contains("method"); m && m->is_string()) method = m;
    if (const json::value* j = o->if_contains("jsonrpc"); j && j->is_string() && j->get_string() == "2.0")
      version_ok = true;
    params = o->if_contains("params");
  }
  // Tested before has_id, so an invalid message without an id gets an error with a null id instead
  // of a 202. A body that is not an object, such as a batch array, also ends here.
  if (method == nullptr || !version_ok) return fail(id, -32600, "Invalid JSON-RPC 2.0 request");
  // A message without an id is a notification, so even a tools/call runs nothing. An explicit
  // `"id":null` does count as an id and is answered.
  if (!has_id) return answer(http::status::accepted, {});

  // Stands in for absent params, so the handlers below always get a value to inspect.
  static const json::value null_params;
  const json::value& p = params ? *params : null_params;
  std::string_view name = method->get_string();
  if (name == "ping") return ok(id, json::object{});
  if (name == "initialize") return ok(id, initialize_result(p));
  if (name == "tools/list") return ok(id, tool_list_result());
  if (name == "tools/call") return plan_tool_call(backend, id, p);
  return fail(id, -32601, fmt::format("Method not found: {}", name));
}

asio::awaitable<RpcResponse> run_tool_call(std::shared_ptr<McpBackend> backend, Caller caller, RpcPlan plan) {
  ToolOutcome outcome;
  try {
    // Only the tool and arguments are moved out of the plan; plan.id is still needed for the
    // answer.
    outcome = co_await mcp_tool_dispatch(backend, std::move(caller), std::move(plan.tool), std::move(plan.arguments));
  } catch (const boost::system::system_error& e) {
    // system_error derives from std::exception, so this handler has to come first or a
    // cancellation would be turned into a tool failure.
    if (e.code() == asio::error::operation_aborted) throw;  // abandoned: nothing is answered
    outcome = ToolOutcome::failure(lib::describe_exception(std::current_exception()));
  } catch (const std::exception&) {
    outcome = ToolOutcome::failure(lib::describe_exception(std::current_exception()));
  }
  // A large kept text (a full board's listing runs to tens of megabytes) is
  // copied into its answer on the blocking pool too, not on a worker.
  if (outcome.text_literal && outcome.text_literal->size() > kInlineAnswerBytes) {
    // The outcome is moved in to avoid copying the large text, but the id is copied because the
    // failure answer below still uses it. Both ways out of this block return, so the moved outcome
    // is not read again.
    auto wrap = [id = plan.id, outcome = std::move(outcome)] { return tool_call_response(id, outcome); };
    auto r = co_await lib::run_blocking(backend->app().runtime(), std::move(wrap));
    if (r.ok()) co_return std::move(*r);
    co_return tool_call_response(plan.id, ToolOutcome::failure(r.error().message));
  }
  co_return tool_call_response(plan.id, outcome);
}

asio::awaitable<RpcResponse> handle_json_rpc(std::shared_ptr<McpBackend> backend, Caller caller, std::string body) {
  // Nothing suspends while planning, so an inline tool runs to its end right here.
  RpcPlan plan = plan_json_rpc(*backend, body);
  if (plan.answer) co_return std::move(*plan.answer);
  co_return co_await run_tool_call(std::move(backend), std::move(caller), std::move(plan));
}

}  // namespace quorvelle::mcp
