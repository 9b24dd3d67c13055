// The turn events that hooked claude agents post to /hooks/claude: turn
// tracking, the hand-over of waiting messages at a turn's end, the idle
// reminder wake, claim releases, and the claim taken by every edit.
#pragma once

#include "lib/app.hpp"
#include "lib/json.hpp"

#include <string>
#include <string_view>

namespace quorvelle::messaging {

namespace json = boost::json;

inline constexpr std::string_view kHookPath = "/hooks/claude";

// The hook settings given to a claude agent: six events, each posting to
// `url` with the agent's own token taken from its environment.
json::value claude_hook_settings(std::string_view url);

// The reply to one hook event of terminal `caller`. Never fails: problems are
// logged and answered with {}. Blocking (claims, a wake's thread start).
json::value handle_hook_event(lib::AppContext& app, const std::string& caller, const json::value& event);

}  // namespace quorvelle::messaging
