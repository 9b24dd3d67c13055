// File claims: which agent is editing which file. Claims are advisory for
// the tools and enforced by the edit hook; they lapse after 600 seconds
// without activity and end with the holder's turn, session or terminal.
//
// Every operation here takes the terminal list lock and then the claim lock
// and holds both to its end.
#pragma once

#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"
#include "security/path_rules.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvelle::messaging {

inline constexpr std::size_t kMaxClaimPaths = 50;
inline constexpr std::size_t kMaxClaimsPerHolder = 200;
inline constexpr auto kClaimLapse = std::chrono::seconds(600);

struct HeldEntry {
  std::string path;               // the requested display path
  std::optional<std::string> by;  // absent for a holder of another workspace
  std::optional<WallTime> since;
};

struct ClaimResult {
  std::vector<std::string> claimed;
  std::vector<HeldEntry> held;
};

// {"claimed": [...], "held": [{"path","by"?,"since"?}, ...]}
json::object claim_result_json(const ClaimResult& result);

// The `paths` argument as (key, display path) pairs, or the error text.
std::variant<std::vector<security::PathKey>, std::string> parse_claim_paths(const json::object& args);

// The claim core: marker check, identity, limits, pruning, then claims in
// request order. The error text, or the result.
std::variant<ClaimResult, std::string> claim_files(MessagingHub& hub, std::string_view caller,
                                                   const std::vector<security::PathKey>& paths, Instant now,
                                                   WallTime wall);

// Removes claims whose last activity is 600 seconds old or more.
void prune_expired_claims(ClaimTable& table, Instant now);

// Releases every claim of a terminal whose prompt-marker count moved since
// the last check. The caller holds both locks.
void release_claims_on_marker_change(TerminalList& list, ClaimTable& table);

ToolCallResult file_claim(MessagingHub& hub, const std::string& caller, const json::object& args);
ToolCallResult file_release(MessagingHub& hub, const std::string& caller, const json::object& args);
ToolCallResult file_claims(MessagingHub& hub, const std::optional<std::string>& caller);

}  // namespace quorvelle::messaging
