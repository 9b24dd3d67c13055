#include "messaging/tool_call.hpp"

#include "settings/config_store.hpp"
#include "messaging/hub.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvelle::messaging {
namespace {

struct ToolInfo {
  std::string_view name;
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

bool is_messaging_tool(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name) return true;
  return false;
}

ToolCallResult messaging_tool_call(lib::AppContext& app, std::string_view tool, const std::optional<std::string>& caller,
                                   const json::object& /*arguments*/) {
  auto* hub = app.state().try_get<MessagingHub>();
  if (hub == nullptr) return ToolCallResult::failure("Messaging is not initialised");
  const ToolInfo* info = nullptr;
  for (const auto& t : kTools)
    if (t.name == tool) info = &t;
  if (info == nullptr) return ToolCallResult::failure(fmt::format("Tool \"{}\" has no handler", tool));
  if (info->needs_identity) {
    if (!caller) return ToolCallResult::failure(std::string(kNoIdentityText));
    if (!hub->find(*caller)) return ToolCallResult::failure(std::string(kIdentityGoneText));
  }
  // Inboxes, delivery and claims arrive with the message and claim tools.
  return ToolCallResult::failure(fmt::format("Tool \"{}\" is not available yet", tool));
}

}  // namespace quorvelle::messaging
