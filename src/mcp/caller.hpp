// The identity of one MCP request and the outcome of one tool call.
#pragma once

#include "mcp/net.hpp"

#include <optional>
#include <string>

namespace quorvelle::mcp {

// Absent terminal id: the request bore the operator token. Present: it bore
// the token of that registered agent terminal.
struct Caller {
  std::optional<std::string> terminal_id;
};

// A tool's JSON value (written as the text of a normal result) or an error
// text (written as a tool error, "Error: " + text with isError true).
struct ToolOutcome {
  json::value value;
  std::optional<std::string> error;

  static ToolOutcome ok(json::value v) { return {std::move(v), std::nullopt}; }
  static ToolOutcome failure(std::string text) { return {nullptr, std::move(text)}; }
};

}  // namespace quorvelle::mcp
