// The ending every command with blocking work shares: run the work on the
// blocking pool, then answer with its reply, or with the error reply when the
// work ended abnormally.
#pragma once

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvelle::lib {

// What a piece of work returns, as a reply: a JSON value as it is; a Status
// (or an optional error text) as {"success":true} or {"success":false,"error":...}.
inline json::value to_reply(json::value value) { return value; }
inline json::value to_reply(const Status& status) { return status_reply(status); }
inline json::value to_reply(const std::optional<std::string>& error) {
  return error ? error_reply(*error) : ok_reply();
}

// The default answer of a piece of work that threw:
// {"success":false,"error":"Error: <what it threw>"}.
struct ErrorReply {};

// Runs `work` on `executor` (the blocking pool, or a strand of it so that
// pieces of work keep their order) and answers to_reply(work()). When the
// work throws, the answer is `fallback()` (a callable without captures, such
// as `[] { return json::value(nullptr); }`), by default the error reply.
//
// GCC 12 mishandles non-trivial temporaries inside a co_await expression:
// pass the work as a local with std::move; a fallback without captures is a
// trivial object and may be written in place.
template <typename Executor, typename F, typename Fallback = ErrorReply>
asio::awaitable<json::value> reply_blocking_on(Executor executor, F work, Fallback fallback = {}) {
  auto r = co_await run_blocking_on(executor, std::move(work));
  if (!r.ok()) {
    if constexpr (std::is_same_v<Fallback, ErrorReply>) co_return error_reply(r.error());
    else co_return json::value(fallback());
  }
  co_return to_reply(std::move(*r));
}

// The reply reply_blocking gives, for work run where the caller already is
// (a blocking command's handler, on the blocking pool): to_reply(work()), or
// the error reply "Error: <description>" when the work throws.
template <typename F>
json::value reply_of(F&& work) {
  try {
    return to_reply(work());
  } catch (...) {
    return error_reply("Error: " + describe_exception(std::current_exception()));
  }
}

// The reply of `body`, a coroutine that answers a command itself and waits
// without holding a thread (for a worker of its own, in turns, on timers), or
// `fallback()` when it throws (by default the error reply "Error:
// <description>"), as reply_blocking answers work that throws.
//
// GCC 12: pass the body as a local with std::move, never as the call itself.
template <typename Fallback = ErrorReply>
asio::awaitable<json::value> reply_awaited(asio::awaitable<json::value> body, Fallback fallback = {}) {
  std::optional<json::value> reply;
  std::string failure;
  try {
    reply = co_await std::move(body);
  } catch (...) {
    failure = describe_exception(std::current_exception());
  }
  if (reply) co_return std::move(*reply);
  if constexpr (std::is_same_v<Fallback, ErrorReply>) co_return error_reply("Error: " + failure);
  else co_return json::value(fallback());
}

// reply_blocking_on the application's blocking pool.
template <typename F, typename Fallback = ErrorReply>
asio::awaitable<json::value> reply_blocking(Invocation& inv, F work, Fallback fallback = {}) {
  return reply_blocking_on(inv.app().runtime().blocking().get_executor(), std::move(work), fallback);
}

}  // namespace quorvelle::lib
