// The agents' processes: spawn into a swarm, the output and exit threads,
// typing, resizing, closing and killing.
//
// Each agent runs in a pseudo-terminal of its own: an interactive /bin/bash
// (or /bin/sh) reads the user's start-up files and then runs
// "exec <agent command line>" from its -c script, so the agent CLI replaces
// the shell and its exit is the terminal's exit. Output goes to the window "main" as `swarm:agent-data`,
// the end as `swarm:agent-exit` (unless the agent was closed or replaced).
// The recent output is kept too, for a page that loads again.
#pragma once

#include "lib/app.hpp"
#include "swarm/options.hpp"
#include "swarm/output_tail.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelle::pty {
class PtySession;
}

namespace quorvelle::swarm {

inline constexpr std::uint16_t kAgentCols = 120;
inline constexpr std::uint16_t kAgentRows = 40;
// The lines an agent's card keeps above its screen: the cursor answers given
// for an agent's terminal follow a terminal of that many.
inline constexpr std::uint32_t kAgentScrollback = 5000;

// The shell an agent's terminal runs: /bin/bash when it is executable, else /bin/sh.
std::string agent_shell();

// Arguments for `shell`: bash runs without line editing, so its readline
// prints no bracketed-paste switches before the agent CLI takes over.
std::vector<std::string> agent_shell_args(const std::string& shell);

// The agent's shell started interactive (it reads the user's start-up files)
// to run `script` (agent_shell_script): the arguments above, then
// "-i", "-c", the script.
std::vector<std::string> agent_shell_args(const std::string& shell, std::string script);

// Starts an agent: its id, or the refusal text. Blocking (lists folders,
// starts a process): run it on the blocking pool.
lib::Result<std::string> swarm_spawn_agent_impl(lib::AppContext& app, const SpawnAgentOptions& options);

// Types `data` into the agent's terminal. Nothing, or the error text.
// Blocks while the agent does not read its input.
std::optional<std::string> swarm_write_agent_impl(lib::AppContext& app, std::string_view swarm_id,
                                                  std::string_view agent_id, std::string_view data);

// The same as a task: the write runs on the agent's own input lane on the
// blocking pool, so writes to one agent keep their order and a write that
// waits holds up only that agent. Only a listed agent has a lane; it goes
// with the agent. A failure to run the job answers "Error: ...". With
// `answer`, `data` is the emulator's answer to the agent's queries, which
// goes in only while the program that asked is in front (pty_write_answers).
lib::asio::awaitable<std::optional<std::string>> swarm_write_agent_input(lib::AppContext& app, std::string swarm_id,
                                                                         std::string agent_id, std::string data,
                                                                         bool answer = false);

// Resizes the agent's terminal (sizes are capped at 65535, fractions dropped)
// on the agent's own resize lane on the blocking pool: sizes for one agent
// are set in the order they were asked for, and never wait for another
// agent. Nothing, or the error text.
lib::asio::awaitable<std::optional<std::string>> swarm_resize_agent_impl(lib::AppContext& app, std::string swarm_id,
                                                                         std::string agent_id, double cols,
                                                                         double rows);

// Ends the agent and removes it from its swarm; its exit is not reported.
std::optional<std::string> swarm_close_agent_impl(lib::AppContext& app, std::string_view swarm_id,
                                                  std::string_view agent_id);

// The agent's recent output and the offset it ends at (`swarm:agent-data`
// carries the offset each chunk ends at), kept until the agent is closed and
// while the output budget has room, or the error text.
std::variant<OutputTailCopy, std::string> swarm_agent_output_impl(lib::AppContext& app, std::string_view swarm_id,
                                                                  std::string_view agent_id);

// Ends an agent's process (its whole session) and closes its terminal.
// A null session or one that already ended is ignored.
void kill_agent_process(const std::shared_ptr<pty::PtySession>& session);

}  // namespace quorvelle::swarm
