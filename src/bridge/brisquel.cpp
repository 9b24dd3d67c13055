/*
 * Exposes the Brisquel commands, which fall into two groups. Status and the key commands work on
 * the credential store through on_blocking_pool and need no service object. The others first fetch
 * the shared service, then check their arguments, and await the brisquel call on the runtime.
 * Missing or unreadable arguments throw a Rejection, while a failed blocking run becomes an
 * ordinary error reply.
 */
#include "bridge/brisquel.hpp"

#include "brisquel/commands.hpp"
#include "brisquel/inputs.hpp"
#include "brisquel/service.hpp"
#include "lib/app.hpp"
#include "localdata/keyring_report.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

// The shared client, or the command frame's rejection when it is missing.
brisquel::BrisquelService& service_arg(lib::Invocation& inv) {
  // try_get yields null when no service was registered, which is what lets the command be rejected
  // with a text here. The reference returned belongs to the application state, so handlers may use
  // it but not keep or free it.
  auto* s = inv.app().state().try_get<brisquel::BrisquelService>();
  if (s == nullptr) throw lib::Rejection(inv.missing_text("service"));
  return *s;
}

// The key commands touch the credential store, which may wait on a locked
// keyring: they run on the blocking pool, never on the window's thread.
template <typename F>
awaitable<value> on_blocking_pool(lib::Invocation& inv, F f) {
  // f is taken by value and moved on, so move-only captures such as the accepted key change can
  // travel with it. inv is a reference into the calling handler's frame, which stays alive because
  // the handler awaits this coroutine directly.
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(f));
  // A run that fails has no reply of its own, so its message is wrapped as a keychain error, in
  // the reply form of the other Brisquel judgement errors.
  if (!r.ok()) co_return brisquel::judgement_error_reply(brisquel::JudgementError::keychain(r.error().message));
  co_return std::move(*r);
}

awaitable<value> brisquel_status(lib::Invocation inv) {
  auto work = [] { return brisquel::brisquel_status_blocking(); };
  co_return co_await on_blocking_pool(inv, std::move(work));
}

// The key changed again (or the change is on its way): what an earlier run
// said of it is over.
void forget_if_changed(const value& reply) {
  const auto* o = reply.if_object();
  if (o == nullptr) return;
  const auto* success = o->if_contains("success");
  const auto* pending = o->if_contains("pending");
  // Either flag is enough: success false with pending true forgets the report, since the change is
  // under way. With both false, absent or not boolean, the earlier report still stands and is
  // kept.
  if ((success && success->is_bool() && success->get_bool()) || (pending && pending->is_bool() && pending->get_bool()))
    localdata::forget_unfinished_keyring_change(std::string(platform::kKeychainBrisquelApiKey));
}

// A set or clear is counted among the keyring changes waiting from the moment
// the command takes it (a close counts it, and records it if it never began).
awaitable<value> brisquel_set_api_key(lib::Invocation inv) {
  // A missing apiKey rejects the command here, before any change is counted.
  auto key = inv.required<std::string>("apiKey");
  // Must come before the lambda below, which moves key away. Accepting here rather than in the
  // work means the change already counts while it waits for a pool thread.
  auto accepted = brisquel::brisquel_accept_api_key_change(key);
  auto work = [key = std::move(key), accepted = std::move(accepted)]() mutable {
    // Lives until the lambda returns, so it spans both the key write and the forgetting. Moving
    // accepted out of the capture is why the lambda is mutable.
    platform::KeyringAcceptedWork taken(std::move(accepted));
    auto reply = brisquel::brisquel_set_api_key_blocking(key);
    forget_if_changed(reply);
    return reply;
  };
  co_return co_await on_blocking_pool(inv, std::move(work));
}

awaitable<value> brisquel_clear_api_key(lib::Invocation inv) {
  // nullopt marks the accepted change as a clear rather than a new key. It is evaluated as the
  // lambda is built, so here too the change counts before the work is queued.
  auto work = [accepted = brisquel::brisquel_accept_api_key_change(std::nullopt)]() mutable {
    platform::KeyringAcceptedWork taken(std::move(accepted));
    auto reply = brisquel::brisquel_clear_api_key_blocking();
    forget_if_changed(reply);
    return reply;
  };
  co_return co_await on_blocking_pool(inv, std::move(work));
}

awaitable<value> brisquel_ping(lib::Invocation inv) {
  auto& service = service_arg(inv);
  co_return co_await brisquel::brisquel_ping(inv.app().runtime(), service);
}

awaitable<value> brisquel_ask(lib::Invocation inv) {
  auto& service = service_arg(inv);
  auto raw = inv.raw("request");
  // The same checks as record_arg, under the argument name "request": absent first, then
  // unreadable with the reader's own error text.
  if (!raw) throw lib::Rejection(inv.missing_text("request"));
  auto input = brisquel::read_ask_input(*raw);
  if (!input.ok()) throw lib::Rejection(inv.invalid_text("request", input.error));
  // Unlike the handlers that return the brisquel call's value directly, this one gets an outcome
  // and has judgement_reply turn it into the reply.
  auto outcome = co_await brisquel::judge_result_json(inv.app().runtime(), service, std::move(*input.value));
  co_return brisquel::judgement_reply(std::move(outcome));
}

awaitable<value> brisquel_command_risk(lib::Invocation inv) {
  auto& service = service_arg(inv);
  auto command = inv.required<std::string>("command");
  // cwd may be left out and is passed on as an empty optional; command is required.
  auto cwd = inv.optional<std::string>("cwd");
  co_return co_await brisquel::brisquel_command_risk(inv.app().runtime(), service, std::move(command), std::move(cwd));
}

// A record argument read by `read`; missing (or null) and unreadable values
// reject the call.
template <typename Reader>
auto record_arg(const lib::Invocation& inv, std::string_view key, Reader read) {
  auto raw = inv.raw(key);
  if (!raw) throw lib::Rejection(inv.missing_text(key));
  auto input = read(*raw);
  if (!input.ok()) throw lib::Rejection(inv.invalid_text(key, input.error));
  return std::move(*input.value);
}

awaitable<value> brisquel_rerank(lib::Invocation inv) {
  auto& service = service_arg(inv);
  // The service is looked up before the input is read, so when both are missing the rejection
  // names the service. The handlers below keep the same order.
  auto input = record_arg(inv, "input", brisquel::read_rerank_input);
  co_return co_await brisquel::brisquel_rerank(inv.app().runtime(), service, std::move(input));
}

awaitable<value> brisquel_mission_complexity(lib::Invocation inv) {
  auto& service = service_arg(inv);
  auto mission = inv.required<std::string>("mission");
  co_return co_await brisquel::brisquel_mission_complexity(inv.app().runtime(), service, std::move(mission));
}

awaitable<value> brisquel_route_intent(lib::Invocation inv) {
  auto& service = service_arg(inv);
  auto input = record_arg(inv, "input", brisquel::read_intent_input);
  co_return co_await brisquel::brisquel_route_intent(inv.app().runtime(), service, std::move(input));
}

awaitable<value> brisquel_suggest_assignee(lib::Invocation inv) {
  auto& service = service_arg(inv);
  auto input = record_arg(inv, "input", brisquel::read_task_assignment_input);
  co_return co_await brisquel::brisquel_suggest_assignee(inv.app().runtime(), service, std::move(input));
}

awaitable<value> brisquel_agent_activity(lib::Invocation inv) {
  auto& service = service_arg(inv);
  auto input = record_arg(inv, "input", brisquel::read_agent_activity_input);
  co_return co_await brisquel::brisquel_agent_activity(inv.app().runtime(), service, std::move(input));
}

}  // namespace

lib::CommandList brisquel_commands() {
  return {
      lib::async_command("brisquel_status", brisquel_status),
      lib::async_command("brisquel_set_api_key", brisquel_set_api_key),
      lib::async_command("brisquel_clear_api_key", brisquel_clear_api_key),
      lib::async_command("brisquel_ping", brisquel_ping),
      lib::async_command("brisquel_ask", brisquel_ask),
      lib::async_command("brisquel_command_risk", brisquel_command_risk),
      lib::async_command("brisquel_rerank", brisquel_rerank),
      lib::async_command("brisquel_mission_complexity", brisquel_mission_complexity),
      lib::async_command("brisquel_route_intent", brisquel_route_intent),
      lib::async_command("brisquel_suggest_assignee", brisquel_suggest_assignee),
      lib::async_command("brisquel_agent_activity", brisquel_agent_activity),
  };
}

}  // namespace quorvelle::bridge
