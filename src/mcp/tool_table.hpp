// The fixed table of the 26 tools the local MCP server offers: name,
// description and JSON input schema, in the order agents see them.
#pragma once

#include "mcp/net.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::mcp {

struct ToolDef {
  std::string name;
  std::string description;
  json::object input_schema;
};

// The table, built once on first use and read-only afterwards.
const std::vector<ToolDef>& mcp_tool_table();

// The entry named exactly `name`, or null.
const ToolDef* find_tool(std::string_view name);

// {"name", "description", "inputSchema"} for one entry.
json::object tool_json(const ToolDef& tool);

// {"tools": [...]} as tools/list answers it (built once).
const json::value& tool_list_result();

// {"type":"object","properties":{}}
json::object empty_object_schema();

// ["open","assigned","planning","building","review","done"]
json::array task_status_values();

}  // namespace quorvelle::mcp
