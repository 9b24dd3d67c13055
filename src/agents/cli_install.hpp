// Installing an agent CLI with npm on the user's request.
#pragma once

#include "agents/cli_status.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace quorvelle::agents {

inline constexpr std::uint64_t kNpmInstallLimitSeconds = 300;

// The key in double quotes with '"', '\\' and control characters escaped.
std::string quoted_key(std::string_view key);

// The CLI's fresh status after "npm install -g <package>@latest" (300 s), or
// the error text: "Unknown agent CLI <quoted>", "No install recipe for
// <quoted>", "<program> has no scripted install; follow the guide at <url>"
// or the run's error. npm gets an argument vector, never a shell or sudo,
// and its whole process tree is ended at the deadline. Blocking.
std::variant<AgentCliStatus, std::string> install_agent_cli(std::string_view cli,
                                                            std::uint64_t limit_seconds = kNpmInstallLimitSeconds);

}  // namespace quorvelle::agents
