/*
 * Turns a tool's name and its JSON arguments into a typed ToolRequest, or into an error text for
 * the caller. decode_tool_call compares the name with the ones it knows, reads the arguments
 * through the small readers before it or the swarm decoders, and wraps the outcome with decoded or
 * failed. Nothing here runs a tool or keeps state between calls.
 */
#include "mcp/tool_request.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorvelle::mcp {
namespace {

// Spelled-out ranges keep the test to ASCII whatever the locale; a byte of 128 or more, as in
// UTF-8 text, fails.
bool id_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
}

// Success is told by `call` being set, failure by its absence; the error text stays empty here.
DecodedToolCall decoded(ToolRequest call) { return {std::move(call), {}}; }
DecodedToolCall failed(std::string text) { return {std::nullopt, std::move(text)}; }

}  // namespace

std::string mcp_text_arg(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Unlike mcp_text_arg, this keeps an empty string apart from a missing key: {"cwd": ""} gives a
// present, empty text and {} gives nothing.
std::optional<std::string> mcp_string_arg(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::variant<std::uint16_t, std::string> mcp_number_arg(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (v && v->is_number()) {
    double d = v->to_number<double>();
    // The range is tested before the fraction is dropped, so 80.7 becomes 80 while 0.9 and 65535.5
    // are refused. It also keeps the cast within 16 bits.
    if (d >= 1 && d <= 65535) return static_cast<std::uint16_t>(std::trunc(d));
  }
  return fmt::format("{} must be a positive number", key);
}

// Both alternatives are strings, so only the index tells them apart: 0 is the id, 1 the error.
// Callers must test index(), and the results are built with in_place_index.
std::variant<std::string, std::string> check_terminal_id(const json::object& args) {
  std::string id = mcp_text_arg(args, "id");
  bool ok = !id.empty() && id.size() <= kMaxTerminalIdLength;
  for (unsigned char c : id) ok = ok && id_char(c);
  if (!ok)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>,
        fmt::format("id must be 1-{} characters of A-Z, a-z, 0-9, '.', '_' or '-'", kMaxTerminalIdLength));
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(id));
}

std::string_view tool_call_name(const ToolRequest& call) {
  static constexpr std::string_view kNames[] = {
      "swarm_create",   "swarm_spawn_agent", "swarm_list",    "swarm_status",   "swarm_stop",     "terminal_create",
      "terminal_write", "terminal_resize",   "terminal_kill", "terminal_list",  "workspace_list", "workspace_get",
      "file_read",      "file_list",         "system_info",   "brisquel_judge",
  };
  // This compares counts only. The names must also stand in the order of ToolRequest's
  // alternatives, since index() picks them: TerminalResize is alternative 7 and so gives
  // "terminal_resize".
  static_assert(std::size(kNames) == std::variant_size_v<ToolRequest>);
  return kNames[call.index()];
}

DecodedToolCall decode_tool_call(std::string_view name, const json::object& args) {
  if (name == "swarm_create") {
    auto r = swarm::decode_create_swarm_options(args);
    if (auto* e = std::get_if<std::string>(&r)) return failed("Invalid arguments: " + *e);
    return decoded(call::SwarmCreate{std::get<0>(std::move(r))});
  }
  if (name == "swarm_spawn_agent") {
    auto r = swarm::decode_spawn_agent_options(args);
    if (auto* e = std::get_if<std::string>(&r)) return failed("Invalid arguments: " + *e);
    return decoded(call::SwarmSpawnAgent{std::get<0>(std::move(r))});
  }
  if (name == "swarm_list") return decoded(call::SwarmList{});
  if (name == "swarm_status") return decoded(call::SwarmStatus{mcp_text_arg(args, "swarmId")});
  if (name == "swarm_stop") return decoded(call::SwarmStop{mcp_text_arg(args, "swarmId")});
  if (name == "terminal_create") {
    // Only this branch checks the form of the id; write, resize and kill pass on the text they
    // were given, empty when it is missing.
    auto id = check_terminal_id(args);
    if (id.index() == 1) return failed(std::get<1>(std::move(id)));
    return decoded(
        call::TerminalCreate{std::get<0>(std::move(id)), mcp_string_arg(args, "cwd"), mcp_string_arg(args, "command")});
  }
  if (name == "terminal_write")
    return decoded(call::TerminalWrite{mcp_text_arg(args, "id"), mcp_text_arg(args, "data")});
  if (name == "terminal_resize") {
    std::string id = mcp_text_arg(args, "id");
    // With both sizes wrong, the caller is told about cols only.
    auto cols = mcp_number_arg(args, "cols");
    if (auto* e = std::get_if<std::string>(&cols)) return failed(std::move(*e));
    auto rows = mcp_number_arg(args, "rows");
    if (auto* e = std::get_if<std::string>(&rows)) return failed(std::move(*e));
    return decoded(call::TerminalResize{std::move(id), std::get<0>(cols), std::get<0>(rows)});
  }
  if (name == "terminal_kill") return decoded(call::TerminalKill{mcp_text_arg(args, "id")});
  if (name == "terminal_list") return decoded(call::TerminalList{});
  if (name == "workspace_list") return decoded(call::WorkspaceList{});
  if (name == "workspace_get") return decoded(call::WorkspaceGet{mcp_text_arg(args, "key")});
  if (name == "file_read") return decoded(call::FileRead{mcp_text_arg(args, "path")});
  if (name == "file_list") return decoded(call::FileList{mcp_text_arg(args, "path")});
  if (name == "system_info") return decoded(call::SystemInfo{});
  // The whole argument object is copied, unread.
  if (name == "brisquel_judge") return decoded(call::BrisquelJudge{args});
  return failed(fmt::format("Tool \"{}\" has no handler", name));
}

}  // namespace quorvelle::mcp
