// The script injected at document start into every page of the application:
// it defines the frozen `window.__QUORVELLE_IPC__` with
//   invoke(cmd, args) -> Promise of the reply (rejects with the error text)
//   listen(event, handler) -> Promise of a function that removes the listener;
//     the handler receives each event's JSON payload
// over the "quorvelle" script message handler, and the delivery entry the
// shell calls with a batch of [event, payload] pairs.
#pragma once

#include <string_view>

namespace quorvelle::shell {

extern const std::string_view kIpcScript;

// The name of the script message handler.
inline constexpr const char* kIpcHandlerName = "quorvelle";

}  // namespace quorvelle::shell
