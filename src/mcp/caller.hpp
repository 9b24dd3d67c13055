// The identity of one MCP request and the outcome of one tool call.
#pragma once

#include "mcp/net.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvelle::mcp {

// Absent terminal id: the request bore the operator token. Present: it bore
// the token of that registered agent terminal.
struct Caller {
  std::optional<std::string> terminal_id;
};

// The caller's scope: absent fields for the operator.
struct CallerScope {
  std::optional<std::string> caller_id;
  std::optional<std::string> workspace_id;
};

// A tool's JSON value (written as the text of a normal result) or an error
// text (written as a tool error, "Error: " + text with isError true). A
// result text that is kept already written as a JSON string literal (quotes
// and escapes included) comes as `text_literal` and is written as it is.
struct ToolOutcome {
  json::value value;
  std::optional<std::string> error;
  std::shared_ptr<const std::string> text_literal;

  static ToolOutcome ok(json::value v) { return {std::move(v), std::nullopt, nullptr}; }
  static ToolOutcome failure(std::string text) { return {nullptr, std::move(text), nullptr}; }
  static ToolOutcome literal(std::shared_ptr<const std::string> text) { return {nullptr, std::nullopt, std::move(text)}; }
};

}  // namespace quorvelle::mcp
