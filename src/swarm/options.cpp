/*
 * Turns untyped JSON into the option records, one key at a time, and stops at the first value of
 * the wrong type. The decoders share two field readers that return nothing on success or an error
 * text, which becomes the string side of the result. Only types are checked: a missing name or
 * role comes out as an empty string, not as an error.
 */
#include "swarm/options.hpp"

#include "lib/json.hpp"

#include <fmt/format.h>

namespace quorvelle::swarm {
namespace json = boost::json;

std::string invalid_type_text(const json::value& v, std::string_view expected) {
  std::string what;
  switch (v.kind()) {
    case json::kind::null: what = "null"; break;
    case json::kind::bool_: what = fmt::format("boolean `{}`", v.get_bool() ? "true" : "false"); break;
    case json::kind::int64: what = fmt::format("integer `{}`", v.get_int64()); break;
    // Boost.JSON's parser picks this kind only for integers too large for int64, such as
    // 9223372036854775808.
    case json::kind::uint64: what = fmt::format("integer `{}`", v.get_uint64()); break;
    case json::kind::double_: what = fmt::format("floating point `{}`", lib::write_json(v)); break;
    case json::kind::string: what = fmt::format("string {}", lib::write_json(v)); break;
    case json::kind::array: what = "sequence"; break;
    case json::kind::object: what = "map"; break;
  }
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

namespace {

// Reads one string field; absent leaves `out` as is.
std::optional<std::string> read_string(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // An explicit null fails here, with "invalid type: null, expected a string"; only a missing key
  // is let through.
  if (!it->value().is_string()) return invalid_type_text(it->value(), "a string");
  out.assign(it->value().get_string());
  return std::nullopt;
}

// Reads one optional string field; absent or null leaves it empty.
std::optional<std::string> read_optional_string(const json::object& o, std::string_view key,
                                                std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) return invalid_type_text(it->value(), "a string");
  // A present but empty string still fills the optional, so "" stays distinct from absent.
  out.emplace(it->value().get_string());
  return std::nullopt;
}

}  // namespace

std::variant<CreateSwarmOptions, std::string> decode_create_swarm_options(const json::value& v) {
  if (!v.is_object()) return invalid_type_text(v, "struct CreateSwarmOptions");
  const auto& o = v.get_object();
  CreateSwarmOptions out;
  // The order of the reads decides which error is reported: if name and goal are both numbers,
  // only name's is returned.
  if (auto e = read_string(o, "name", out.name)) return *e;
  if (auto e = read_string(o, "goal", out.goal)) return *e;
  if (auto e = read_string(o, "workingDirectory", out.working_directory)) return *e;
  // Any of the three number kinds is accepted, so 10 is stored as 10.0. The range is not checked:
  // -3 and 2.5 pass unchanged, while "10" in quotes is refused.
  if (auto it = o.find("maxAgents"); it != o.end() && !it->value().is_null()) {
    const auto& m = it->value();
    if (m.is_double()) out.max_agents = m.get_double();
    else if (m.is_int64()) out.max_agents = static_cast<double>(m.get_int64());
    else if (m.is_uint64()) out.max_agents = static_cast<double>(m.get_uint64());
    else return invalid_type_text(m, "f64");
  }
  return out;
}

std::variant<SpawnAgentOptions, std::string> decode_spawn_agent_options(const json::value& v) {
  if (!v.is_object()) return invalid_type_text(v, "struct SpawnAgentOptions");
  const auto& o = v.get_object();
  SpawnAgentOptions out;
  if (auto e = read_string(o, "swarmId", out.swarm_id)) return *e;
  if (auto e = read_string(o, "label", out.label)) return *e;
  if (auto e = read_string(o, "role", out.role)) return *e;
  // From here on null is accepted like a missing key, unlike the three fields above.
  if (auto e = read_optional_string(o, "cliType", out.cli_type)) return *e;
  if (auto e = read_optional_string(o, "command", out.command)) return *e;
  if (auto e = read_optional_string(o, "model", out.model)) return *e;
  if (auto e = read_optional_string(o, "workingDirectory", out.working_directory)) return *e;
  return out;
}

}  // namespace quorvelle::swarm
