/*
 * Decodes chat requests strictly, runs them as blocking work and shapes the results as JSON.
 * chat_send turns the request object into a ChatRequest before any work is queued, so a malformed
 * one is rejected without starting a chat. chat_cancel needs only the id that request was sent
 * with.
 */
#include "bridge/chat.hpp"

#include "chat/chat_request.hpp"
#include "lib/app.hpp"
#include "lib/reply.hpp"

#include <fmt/format.h>
#include <set>

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;
namespace json = lib::json;

// Absent and wrongly typed fields get different texts, both reported against the "request"
// argument. An empty string passes.
std::string text_field(const lib::Invocation& inv, const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) throw lib::Rejection(inv.invalid_text("request", fmt::format("missing field `{}`", key)));
  if (!v->is_string()) throw lib::Rejection(inv.invalid_text("request", fmt::format("`{}` is not a string", key)));
  return std::string(v->get_string());
}

// The request object: exactly these keys; `model` may be absent or null.
chat::ChatRequest decode_request(const lib::Invocation& inv) {
  auto o = inv.required<json::object>("request");
  static const std::set<std::string, std::less<>> known = {"id", "provider", "folder", "prompt", "mode", "model"};
  for (const auto& kv : o) {
    // Unknown keys are refused before missing ones are looked for: {"id":"a","foo":1} is rejected
    // for `foo`, not for the absent provider.
    if (known.count(kv.key()) == 0) {
      throw lib::Rejection(inv.invalid_text("request", fmt::format("unknown field `{}`", std::string(kv.key()))));
    }
  }
  chat::ChatRequest r;
  r.id = text_field(inv, o, "id");
  r.provider = text_field(inv, o, "provider");
  r.folder = text_field(inv, o, "folder");
  r.prompt = text_field(inv, o, "prompt");
  r.mode = text_field(inv, o, "mode");
  // A null model counts as absent and leaves r.model at its default, but a number is rejected by
  // text_field.
  if (const auto* m = o.if_contains("model"); m && !m->is_null()) r.model = text_field(inv, o, "model");
  return r;
}

value result_json(const chat::ChatResult& r) {
  json::object o;
  o["success"] = r.success;
  o["text"] = r.text;
  // The error key is written in both cases, as null when there is none, so the reply has the same
  // four keys every time.
  if (r.error) o["error"] = *r.error;
  else o["error"] = nullptr;
  o["cancelled"] = r.cancelled;
  return o;
}

awaitable<value> chat_send(lib::Invocation inv) {
  auto request = decode_request(inv);
  auto& app = inv.app();
  // The request moves into the work, while app is captured by reference and must outlive it.
  auto work = [&app, request = std::move(request)] { return result_json(chat::run_chat_request(app, request)); };
  co_return co_await lib::reply_blocking(inv, std::move(work), [] {
    return result_json(chat::ChatResult::failure("The chat worker stopped unexpectedly."));
  });
}

awaitable<value> chat_cancel(lib::Invocation inv) {
  auto id = inv.required<std::string>("id");
  auto& app = inv.app();
  auto work = [&app, id] { return value(chat::cancel_chat_request(app, id)); };
  // The fallback reply is a plain true, not an error object.
  co_return co_await lib::reply_blocking(inv, std::move(work), [] { return value(true); });
}

}  // namespace

lib::CommandList chat_commands() {
  return {
      lib::async_command("chat_send", chat_send),
      lib::async_command("chat_cancel", chat_cancel),
  };
}

}  // namespace quorvelle::bridge
