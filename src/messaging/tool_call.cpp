/*
 * Routes a tool call by name to its handler once the hub, the tool's name and the caller's
 * identity have been checked, in that order; the first check that fails gives the error text. A
 * tool needs both an entry in kTools and a branch in the dispatch.
 */
#include "messaging/tool_call.hpp"

#include "messaging/claims.hpp"
#include "messaging/hub.hpp"
#include "messaging/messages.hpp"
#include "settings/config_store.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvelle::messaging {
namespace {

struct ToolInfo {
  std::string_view name;
  // When false, the handler may receive an empty caller.
  bool needs_identity;
};

constexpr std::array<ToolInfo, 6> kTools{{
    {"terminals_list", false},
    {"message_send", true},
    {"message_inbox", true},
    {"file_claim", true},
    {"file_release", true},
    {"file_claims", false},
}};

}  // namespace

ToolCallResult messaging_tool_call(lib::AppContext& app, std::string_view tool,
                                   const std::optional<std::string>& caller, const json::object& arguments) {
  auto* hub = app.state().try_get<MessagingHub>();
  if (hub == nullptr) return ToolCallResult::failure("Messaging is not initialised");
  const ToolInfo* info = nullptr;
  for (const auto& t : kTools)
    if (t.name == tool) info = &t;
  if (info == nullptr) return ToolCallResult::failure(fmt::format("Tool \"{}\" has no handler", tool));
  // JSON false turns delivery off; absent, null, true and anything else keep it on.
  json::value deliver_setting = settings::config_get_value(app, "messaging.autoDeliver");
  bool auto_deliver = !(deliver_setting.is_bool() && !deliver_setting.get_bool());
  if (info->needs_identity && !caller) return ToolCallResult::failure(std::string(kNoIdentityText));

  if (tool == "terminals_list") return terminals_list(*hub, caller);
  if (tool == "file_claims") return file_claims(*hub, caller);
  // Valid only because the tools that get this far have needs_identity set, so an absent caller
  // was refused above.
  const std::string& self = *caller;
  if (tool == "message_send") return message_send(app, *hub, self, arguments, auto_deliver);
  if (tool == "message_inbox") return message_inbox(*hub, self, arguments);
  if (tool == "file_claim") return file_claim(*hub, self, arguments);
  // Takes whatever name is left: a new kTools entry without its own branch would run as
  // file_release.
  return file_release(*hub, self, arguments);
}

}  // namespace quorvelle::messaging
