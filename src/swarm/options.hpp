// The option records of swarm creation and agent spawn, decoded from their
// JSON objects. The commands and the MCP tools decode the same records.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace quorvelle::swarm {

struct CreateSwarmOptions {
  std::string name;
  std::string goal;
  std::string working_directory;
  std::optional<double> max_agents;
};

struct SpawnAgentOptions {
  std::string swarm_id;
  std::string label;
  std::string role;
  std::optional<std::string> cli_type;
  std::optional<std::string> command;
  std::optional<std::string> model;
  std::optional<std::string> working_directory;
};

// The record, or the decoder's message ("invalid type: string \"x\", expected
// struct CreateSwarmOptions", "invalid type: integer `5`, expected a string").
// Unknown keys are ignored; null counts as absent for optional keys.
std::variant<CreateSwarmOptions, std::string> decode_create_swarm_options(const boost::json::value& v);
std::variant<SpawnAgentOptions, std::string> decode_spawn_agent_options(const boost::json::value& v);

// The "invalid type: ..., expected <what>" message for a value.
std::string invalid_type_text(const boost::json::value& v, std::string_view expected);

}  // namespace quorvelle::swarm
