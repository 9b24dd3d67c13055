// Creating and stopping swarms, their folder in the project, and the
// summaries the page and the MCP tools read.
#pragma once

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "swarm/options.hpp"
#include "swarm/swarm_registry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::swarm {

inline constexpr std::string_view kLogTarget = "quorvelle_lib::bridge::swarm";
inline constexpr std::string_view kNoRegistryText = "Swarm registry is not initialised";
inline constexpr std::uint32_t kDefaultMaxAgents = 10;
inline constexpr std::uint32_t kMaxAgentsCap = 50;

// The application's folder in a project, and the .gitignore written into it
// when a swarm makes it (the convention of tool caches: the folder ignores
// itself, so it never shows in the project's git status).
inline constexpr std::string_view kToolFolder = ".quorvelle";
inline constexpr std::string_view kToolGitignore = "*\n";

// The five folders made in every swarm folder, in creation order.
inline constexpr std::string_view kSwarmFolders[] = {"bin", "inbox", "nudges", "status", "knowledge"};

// The registry, or nullptr when it is not registered.
SwarmRegistry* swarm_registry(lib::AppContext& app);

// Milliseconds since the Unix epoch; 0 for a clock before 1970.
std::uint64_t now_millis();

// maxAgents from the option: absent, NaN, zero or negative give 10; otherwise
// rounded up and capped at 50 (positive infinity gives 50).
std::uint32_t max_agents_from(std::optional<double> requested);

// "swarm-<createdAt>-<8 lowercase hex digits of 32 random bits>".
std::string new_swarm_id(std::uint64_t created_at);

// <working directory>/.quorvelle/swarms/<id>
std::filesystem::path swarm_dir_path(const std::filesystem::path& working_directory, std::string_view swarm_id);

// The checks on a requested working directory that need no registry: the
// absolute, normalised path, or the refusal text.
std::variant<std::filesystem::path, std::string> check_working_directory(
    std::string_view requested, const std::vector<std::filesystem::path>& protected_locations);

// Makes <working directory>/.quorvelle and its swarms folder when missing.
// The first of the two that this call makes gets the .gitignore above; a
// folder that already existed, and any .gitignore of the user, is left as it is.
void make_tool_folder(const std::filesystem::path& working_directory);

// Makes the five swarm folders; nothing, or "<system error> (<folder>)" for
// the first that failed (the ones made before it stay).
std::optional<std::string> make_swarm_folders(const std::filesystem::path& swarm_dir);

// Admits `folder` to the granted folders for this run (not saved).
bool allow_swarm_dir(lib::AppContext& app, const std::filesystem::path& folder);

// Who asks for a swarm. The user's folder becomes a granted folder for this
// run (allow_swarm_dir). An MCP client cannot grant access: its folder must
// already lie inside a granted folder, is never added to the grants, and the
// swarm folders are made through that granted folder without following links.
enum class SwarmRequester { User, McpClient };

// Creates a swarm: its id, or the refusal text. Blocking (folder creation).
lib::Result<std::string> swarm_create_impl(lib::AppContext& app, const CreateSwarmOptions& options,
                                           SwarmRequester requester = SwarmRequester::User);

// Stops a swarm: its agents are taken out and killed (their exits are
// reported). Nothing on success, else the error text.
std::optional<std::string> swarm_stop_impl(lib::AppContext& app, std::string_view swarm_id);

// The swarm part of the stop-all routine (window closed, sign-out, update):
// marks every swarm stopped and kills every agent, all at once. Never fails.
void stop_all(lib::AppContext& app);

// Marks every swarm stopped and hands back every agent's session for the
// caller to kill (with pty::pty_kill_sessions); their exits stay reported.
std::vector<std::shared_ptr<pty::PtySession>> stop_all_sessions(lib::AppContext& app);

// {"id","name","state","activeAgents","totalAgents","createdAt","goal"}
boost::json::object swarm_summary_json(const SwarmSummary& summary);

// {"id","running"} and, for an agent whose end was reported, "exitCode" and
// ("stopped": true) when a stop ended it.
boost::json::object agent_run_state_json(const AgentRunState& state);

// The system's error text for `ec` with its number: "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

}  // namespace quorvelle::swarm
