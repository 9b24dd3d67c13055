// Whether each agent CLI is installed, its version, its install recipe and
// whether it can list its models; the newest versions npm publishes; the
// model lists the CLIs print.
#pragma once

#include "agents/cli_lookup.hpp"
#include "agents/cli_runner.hpp"
#include "lib/json.hpp"
#include "swarm/agent_cli.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::agents {

inline constexpr std::uint64_t kVersionLimitSeconds = 10;
inline constexpr std::uint64_t kModelListLimitSeconds = 15;
inline constexpr std::uint64_t kNpmViewLimitSeconds = 20;

struct AgentCliStatus {
  AgentCliInstallRecipe install;
  std::optional<std::string> version;
  std::string key;
  std::string program;
  bool installed = false;
  bool can_list_models = false;
  // The user's shell did not answer in time, so the lookup could not use its
  // PATH (only this program's own and the usual CLI folders).
  bool shell_did_not_answer = false;
};

// Looks the CLI's program up and, when found, runs it once with "--version"
// (10 s). A CLI that cannot report its version stays installed.
AgentCliStatus agent_cli_status(const swarm::AgentCliDescriptor& cli);

// The status of a row built without running anything: not installed.
AgentCliStatus fallback_agent_cli_status(const swarm::AgentCliDescriptor& cli);

// The seven statuses in catalogue order, checked on seven threads at once;
// a thread that fails gives its row's fallback status. The user's shell is
// asked for its PATH again first (pty::relearn_shell_path), and the lookups,
// the version runs and later agent launches use its answer; when it did not
// answer in time every status says so.
std::vector<AgentCliStatus> status_all_agent_clis();

// {"key","program","installed","version"?,"canListModels","install",
// "shellDidNotAnswer"?}: "version" left out when absent, "install" null or
// {"kind","target"}, "shellDidNotAnswer" true or left out.
lib::json::object agent_cli_descriptor_json(const AgentCliStatus& status);

struct AgentCliVersionCheck {
  std::string key;
  std::optional<std::string> latest;
  std::optional<std::string> error;
};

// "npm view <package> version" (20 s): its standard output or the run error.
CliRunOutcome npm_latest_version(std::string_view package);

// The error of every version check once the package registry was found out
// of reach.
inline constexpr std::string_view kRegistryUnreachableText = "The package registry cannot be reached";

// Whether a failed npm query says the registry cannot be reached: no answer
// in time, or a network error code (name lookup, refused or reset
// connection, no route).
bool npm_says_registry_unreachable(const CliRunOutcome& run);

// Whether this machine has a network beyond loopback: an interface that is
// up, not loopback, with an IPv4 or IPv6 address.
bool has_outside_network();

// What the version checks have learnt of the registry: at most one npm query
// runs at a time, and after an answer that says the registry cannot be
// reached no query runs for a pause (the network may come up later), or until
// the user refreshes the agents list (`forget`).
class RegistryReach {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultPause = std::chrono::minutes(3);

  explicit RegistryReach(Clock::duration pause = kDefaultPause) : pause_(pause) {}

  // True from a mark until the pause has passed or the mark is forgotten.
  bool unreachable() const {
    std::lock_guard lock(mark_mutex_);
    return marked_at_ && Clock::now() - *marked_at_ < pause_;
  }
  void mark_unreachable() {
    std::lock_guard lock(mark_mutex_);
    marked_at_ = Clock::now();
  }
  void forget() {
    std::lock_guard lock(mark_mutex_);
    marked_at_.reset();
  }
  std::mutex& query_mutex() { return query_mutex_; }

 private:
  Clock::duration pause_;
  mutable std::mutex mark_mutex_;
  std::optional<Clock::time_point> marked_at_;
  std::mutex query_mutex_;
};

// The one of this process.
RegistryReach& process_registry_reach();

// One entry per npm-installable CLI, in install-table order, asked one after
// another. Without a network beyond loopback (and no registry set in
// npm_config_registry), or while `reach` holds an answer that said the
// registry cannot be reached, the rest are not asked and carry
// kRegistryUnreachableText.
std::vector<AgentCliVersionCheck> latest_cli_versions(RegistryReach& reach = process_registry_reach());

// {"key","latest"} or {"key","error"}.
lib::json::object agent_cli_version_check_json(const AgentCliVersionCheck& check);

// The model ids in a list-models output of `list_format` (0 JSON, 1 lines
// with "/", 2 "id - description"), each passing `validate_model_id`, first
// occurrence kept, in output order.
std::vector<std::string> parse_model_list(int list_format, std::string_view output);

struct ModelListOutcome {
  std::optional<std::vector<std::string>> models;
  std::string error;
  bool ok() const { return models.has_value(); }
};

// Runs the CLI's list-models arguments (15 s) and parses the answer.
// Errors: "Unknown agent CLI <key>", "<key> cannot list its models; enter
// them by hand", "<key> listed no models", or the run's error.
ModelListOutcome list_cli_models(std::string_view key);

}  // namespace quorvelle::agents
