// The decoded request of one MCP tool call that is not a task or messaging
// tool, with the argument readers and their coercion rules.
#pragma once

#include "mcp/net.hpp"
#include "swarm/options.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelle::mcp {

inline constexpr std::size_t kMaxTerminalIdLength = 128;

// The key's value when it is a JSON string, else the empty text.
std::string mcp_text_arg(const json::object& args, std::string_view key);
// The key's string value, else absent (missing, null or another type).
std::optional<std::string> mcp_string_arg(const json::object& args, std::string_view key);
// A JSON number from 1 to 65535, its fraction dropped; else
// "<key> must be a positive number".
std::variant<std::uint16_t, std::string> mcp_number_arg(const json::object& args, std::string_view key);
// `id` by mcp_text_arg: 1 to 128 of A-Z, a-z, 0-9, '.', '_', '-'; else the error text.
std::variant<std::string, std::string> check_terminal_id(const json::object& args);

namespace call {
struct SwarmCreate {
  swarm::CreateSwarmOptions options;
};
struct SwarmSpawnAgent {
  swarm::SpawnAgentOptions options;
};
struct SwarmList {};
struct SwarmStatus {
  std::string swarm_id;
};
struct SwarmStop {
  std::string swarm_id;
};
struct TerminalCreate {
  std::string id;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
};
struct TerminalWrite {
  std::string id;
  std::string data;
};
struct TerminalResize {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct TerminalKill {
  std::string id;
};
struct TerminalList {};
struct WorkspaceList {};
struct WorkspaceGet {
  std::string key;
};
struct FileRead {
  std::string path;
};
struct FileList {
  std::string path;
};
struct SystemInfo {};
// Decoded by the judgement tool's own reader.
struct BrisquelJudge {
  json::object arguments;
};
}  // namespace call

using ToolRequest = std::variant<call::SwarmCreate, call::SwarmSpawnAgent, call::SwarmList, call::SwarmStatus,
                                 call::SwarmStop, call::TerminalCreate, call::TerminalWrite, call::TerminalResize,
                                 call::TerminalKill, call::TerminalList, call::WorkspaceList, call::WorkspaceGet,
                                 call::FileRead, call::FileList, call::SystemInfo, call::BrisquelJudge>;

// The tool's name ("swarm_create", ...).
std::string_view tool_call_name(const ToolRequest& call);

struct DecodedToolCall {
  std::optional<ToolRequest> call;
  std::string error;  // "Tool \"x\" has no handler", "Invalid arguments: ...", a reader's text
};

// Selects the variant by name and reads its arguments in order; the first
// failing read gives the error.
DecodedToolCall decode_tool_call(std::string_view name, const json::object& args);

}  // namespace quorvelle::mcp
