// The running MCP server's handle and the MCP back end (created on the first start).
#pragma once

namespace quorvelle::mcp {

class McpState {
 public:
  bool running() const { return running_; }

 private:
  bool running_ = false;
};

}  // namespace quorvelle::mcp
