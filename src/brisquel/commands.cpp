/*
 * Wraps the judgement calls and the management of the API key as commands that answer in JSON. The
 * judgement commands share one path: await a typed result, turn an error into a failure reply,
 * otherwise copy the fields into an object and let judgement_reply add `success`. The key commands
 * instead check the key, confirm that the store opens, and hand the change to the keyring, which
 * may finish after the reply has gone out. brisquel_status_blocking later reports how such a
 * change ended, so the two sides are linked through the keyring's list of pending changes.
 */
#include "brisquel/commands.hpp"

#include "brisquel/judgments.hpp"
#include "brisquel/text.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <variant>

namespace quorvelle::brisquel {
namespace {

// JSON has no form for NaN or infinity, so such values are sent as null.
json::value number(double d) { return std::isfinite(d) ? json::value(d) : json::value(nullptr); }

json::value optional_text(const std::optional<std::string>& t) { return t ? json::value(*t) : json::value(nullptr); }

// The map is walked in key order, so the options appear sorted by name and not by probability.
json::object probabilities_json(const std::map<std::string, double>& p) {
  json::object o;
  for (const auto& [k, v] : p) o.emplace(k, number(v));
  return o;
}

}  // namespace

json::value judgement_reply(json::value result) {
  if (result.is_object()) {
    auto& o = result.get_object();
    auto it = o.find("success");
    // An existing `success` is overwritten whatever it held, so a result cannot report its own
    // failure through this path; failures go through judgement_error_reply.
    if (it != o.end()) it->value() = true;
    else o.emplace("success", true);
    return result;
  }
  // Arrays, strings, numbers and null cannot carry a `success` member, so they are wrapped.
  return json::object{{"result", std::move(result)}, {"success", true}};
}

json::value judgement_error_reply(const JudgementError& e) {
  json::object o;
  o.emplace("success", false);
  o.emplace("code", brisquel_error_code(e));
  o.emplace("error", brisquel_error_text(e));
  return o;
}

json::value judgement_reply(Judged<json::value> outcome) {
  if (!outcome.ok()) return judgement_error_reply(outcome.error);
  return judgement_reply(std::move(*outcome.value));
}

// Each answer carries only the fields of its own type; a reader should look at `type` before
// expecting, say, `legend`, which only a score has.
json::object response_json(const OstrelResponse& response) {
  json::object answers;
  for (const auto& [id, a] : response.answers) {
    json::object o;
    o.emplace("type", question_type_name(a.type));
    switch (a.type) {
      case QuestionType::Noul:
        o.emplace("noul", number(a.noul));
        break;
      case QuestionType::Choice:
        o.emplace("choice", a.choice);
        o.emplace("confidence", number(a.confidence));
        o.emplace("probabilities", probabilities_json(a.probabilities));
        break;
      case QuestionType::Score:
        o.emplace("score", number(a.score));
        o.emplace("confidence", number(a.confidence));
        o.emplace("legend", a.legend);
        o.emplace("probabilities", probabilities_json(a.probabilities));
        break;
    }
    answers.emplace(id, std::move(o));
  }
  json::object out;
  out.emplace("model", response.model);
  out.emplace("answers", std::move(answers));
  if (response.usage) {
    out.emplace("usage", json::object{{"input_tokens", response.usage->input_tokens},
                                      {"output_tokens", response.usage->output_tokens}});
  } else {
    // Written as null so that the key is present whether or not the service reported usage.
    out.emplace("usage", nullptr);
  }
  return out;
}

lib::asio::awaitable<Judged<json::value>> judge_result_json(lib::Runtime& runtime, const BrisquelService& service,
                                                            AskInput input) {
  // A model given by the caller wins, even a blank one, which check_request then refuses; the
  // environment and the default are consulted only when none is given.
  std::string model = input.model ? *input.model : judgement_model();
  // Settings are resolved before the request is checked, so a missing key is reported ahead of any
  // fault in the questions.
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Judged<json::value>::failure(std::move(settings.error));
  auto request = new_judgement_request(std::move(model), std::move(input.state), std::move(input.questions));
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Judged<json::value>::failure(std::move(answer.error));
  // The result has no `success` member yet; adding it is left to the judgement_reply overload that
  // takes a Judged value.
  co_return Judged<json::value>::success(response_json(*answer.value));
}

namespace {

// Stores the key (or deletes it): a change asked for by the user, which waits
// while the keyring shows its password prompt. One the keyring has not
// answered by then is `pending` and goes on (brisquel_status's `keyChange`
// says what became of it); a refusal means nothing was changed.
json::value change_api_key(std::optional<std::string> key) {
  // Must be worked out before `key` is moved into the change below: a key present means save, none
  // means delete.
  const auto action = key ? platform::KeyringAction::Save : platform::KeyringAction::Delete;
  platform::KeyringChange change{std::string(platform::kKeychainBrisquelApiKey),
                                 std::move(key),
                                 std::string(kApiKeyLabel),
                                 platform::KeychainWait::Prompt,
                                 false,
                                 {}};
  auto r = platform::keyring_change(std::move(change));
  // Tested before ok() because a pending change is neither done nor refused. Its reply has no
  // `code` or `error`, so a client tells it from a failure by `pending`.
  if (r.pending) {
    return json::object{
        {"success", false},
        {"pending", true},
        {"message", action == platform::KeyringAction::Save ? kApiKeySavePendingText : kApiKeyRemovePendingText}};
  }
  if (!r.ok()) {
    auto text = platform::keyring_refusal_text(r.error, action, platform::KeyringSubject::JudgementKey);
    // Builds the full failure reply first. The override below replaces only `error`, so `code`
    // stays the keychain code in both cases.
    auto reply = judgement_error_reply(JudgementError::keychain(text));
    // A sentence of the program's own (a locked keyring, a closed prompt,
    // another instance's change of the key) is said as it stands: only the
    // store's own failures are "could not access the OS keychain".
    if (!text.starts_with("Error: ")) reply.as_object()["error"] = text;
    return reply;
  }
  return json::object{{"success", true}};
}

// What became of the last change of the key whose reply was pending, or null.
json::value key_change() {
  json::value out = nullptr;
  // Each matching entry overwrites `out`, so the last one in the list is reported, and null
  // remains when there is none.
  for (const auto& w : platform::keyring_pending_changes(platform::kKeychainBrisquelApiKey)) {
    if (w.user != platform::kKeychainBrisquelApiKey) continue;
    json::object o{{"action", w.action == platform::KeyringAction::Save ? "save" : "delete"}, {"state", w.state}};
    // The reason is attached only to a refused change; other states are described by `state`
    // alone.
    if (w.state == "refused")
      o["error"] = platform::keyring_refusal_text(w.error, w.action, platform::KeyringSubject::JudgementKey);
    out = std::move(o);
  }
  return out;
}

}  // namespace

json::value brisquel_status_blocking() {
  // This is the same lookup a judgement uses, so the status names the key a call would pick. The
  // reply gives only its source, never the key. A store that cannot be read shows up as "env" or
  // as not configured, not as an error.
  auto key = resolve_api_key();
  json::object o;
  o.emplace("configured", key.has_value());
  if (key) o.emplace("source", key->source == ApiKeySource::Keychain ? "keychain" : "env");
  else o.emplace("source", nullptr);
  o.emplace("model", judgement_model());
  o.emplace("keyChange", key_change());
  o.emplace("success", true);
  return o;
}

namespace {

// The key as it is kept (trimmed), or why it is refused.
std::variant<std::string_view, JudgementError> checked_api_key(std::string_view api_key) {
  // The key arrives as a JSON string, so it is valid UTF-8.
  std::string_view key = trim_unicode(api_key);
  // Measured after trimming, so seven ASCII characters and a trailing newline are still too short.
  if (key.size() < 8 || key.size() > 512)
    return JudgementError::invalid_request(fmt::format("API key must be {}-{} characters", 8, 512));
  // Decodes UTF-8 by hand, because a byte-wise test would miss white space outside ASCII. The lead
  // byte gives the length and its payload bits, and each following byte adds six more: C2 A0
  // starts as 0x02 and becomes 0xA0, the no-break space. The bound on `k` keeps the read inside
  // the key.
  for (std::size_t i = 0; i < key.size();) {
    auto b = static_cast<unsigned char>(key[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < key.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3F);
    i += len;
    // Outer white space is already trimmed, so a space found here lies within the key. Control
    // characters are refused with the same message.
    if (is_unicode_space(c) || is_control(c))
      return JudgementError::invalid_request("API key must not contain whitespace");
  }
  // The view points into the caller's text, so it must be copied before that text goes away.
  return key;
}

}  // namespace

// No key means a clear, which needs no check. A set runs the same check as
// brisquel_set_api_key_blocking, so both agree on which keys are refused and both pass on the
// trimmed form. For a refused key the empty result carries no message; the set command reports the
// reason.
platform::KeyringAccepted brisquel_accept_api_key_change(std::optional<std::string_view> api_key) {
  const std::string user(platform::kKeychainBrisquelApiKey);
  if (!api_key) return platform::keyring_accept(user, std::string(kApiKeyLabel), std::nullopt);
  auto key = checked_api_key(*api_key);
  if (key.index() == 1) return {};
  return platform::keyring_accept(user, std::string(kApiKeyLabel), std::get<0>(key));
}

// The order is cheapest first: a malformed key is refused without touching the credential store,
// and the store is opened before the change is handed over.
json::value brisquel_set_api_key_blocking(std::string_view api_key) {
  auto key = checked_api_key(api_key);
  if (key.index() == 1) return judgement_error_reply(std::get<1>(key));
  if (auto e = api_key_from_keychain()) return judgement_error_reply(*e);
  // Copied into a string of its own, since the change may still be pending after this call returns
  // and `api_key` is only a view.
  return change_api_key(std::string(std::get<0>(key)));
}

// Succeeds only in removing the stored key: resolve_api_key still falls back to the environment
// variable, so the status can stay configured afterwards.
json::value brisquel_clear_api_key_blocking() {
  if (auto e = api_key_from_keychain()) return judgement_error_reply(*e);
  return change_api_key(std::nullopt);
}

lib::asio::awaitable<json::value> brisquel_ping(lib::Runtime& runtime, const BrisquelService& service) {
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return judgement_error_reply(settings.error);
  auto request = new_judgement_request(
      judgement_model(), json::string("Quorvelle connectivity check."),
      one_question_map("ok", noul_question("Is `state` a connectivity check?", "It is", "It is not")));
  // Started after the settings are resolved, so `ms` leaves out the credential lookup but includes
  // any retries and the waits between them.
  auto start = std::chrono::steady_clock::now();
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Only the arrival of a readable answer counts. What the service replied to the question is not
  // looked at.
  if (!answer.ok()) co_return judgement_error_reply(answer.error);
  json::object o;
  o.emplace("ms", static_cast<std::uint64_t>(ms));
  // Reports the model named in the response, which may differ from the one asked for when that is
  // an alias.
  o.emplace("model", answer.value->model);
  o.emplace("success", true);
  co_return o;
}

lib::asio::awaitable<json::value> brisquel_command_risk(lib::Runtime& runtime, const BrisquelService& service,
                                                        std::string command, std::optional<std::string> cwd) {
  // The strings are taken by value and moved on, so the coroutine does not depend on the caller's
  // copies while it is suspended.
  auto risk = co_await command_risk_question(runtime, service, std::move(command), std::move(cwd));
  if (!risk.ok()) co_return judgement_error_reply(risk.error);
  json::object o;
  o.emplace("destructive", risk.value->destructive);
  o.emplace("probability", number(risk.value->probability));
  co_return judgement_reply(json::value(std::move(o)));
}

lib::asio::awaitable<json::value> brisquel_rerank(lib::Runtime& runtime, const BrisquelService& service,
                                                  RerankInput input) {
  auto scored = co_await rerank(runtime, service, std::move(input));
  if (!scored.ok()) co_return judgement_error_reply(scored.error);
  json::array ranked;
  // Keeps the order in which rerank returned the items; nothing is sorted here. The ids are moved
  // out, so `scored` must not be read after the loop.
  for (auto& s : *scored.value) {
    json::object o;
    o.emplace("id", std::move(s.id));
    o.emplace("relevance", number(s.relevance));
    ranked.emplace_back(std::move(o));
  }
  json::object o;
  o.emplace("ranked", std::move(ranked));
  co_return judgement_reply(json::value(std::move(o)));
}

lib::asio::awaitable<json::value> brisquel_mission_complexity(lib::Runtime& runtime, const BrisquelService& service,
                                                              std::string mission) {
  auto sized = co_await mission_complexity(runtime, service, std::move(mission));
  if (!sized.ok()) co_return judgement_error_reply(sized.error);
  json::object o;
  // A null complexity is still a successful reply: the call worked but gave no size. Clients must
  // handle it apart from `success` being false.
  o.emplace("complexity", optional_text(sized.value->complexity));
  o.emplace("confidence", number(sized.value->confidence));
  co_return judgement_reply(json::value(std::move(o)));
}

lib::asio::awaitable<json::value> brisquel_route_intent(lib::Runtime& runtime, const BrisquelService& service,
                                                        IntentInput input) {
  auto route = co_await route_intent(runtime, service, std::move(input));
  if (!route.ok()) co_return judgement_error_reply(route.error);
  json::object o;
  // `actionId` can be null whatever `decision` says as far as this function goes, so a client
  // should check both before acting.
  o.emplace("actionId", optional_text(route.value->action_id));
  o.emplace("confidence", number(route.value->confidence));
  o.emplace("decision", intent_decision_name(route.value->decision));
  co_return judgement_reply(json::value(std::move(o)));
}

lib::asio::awaitable<json::value> brisquel_suggest_assignee(lib::Runtime& runtime, const BrisquelService& service,
                                                            TaskAssignmentInput input) {
  auto suggestion = co_await suggest_assignee(runtime, service, std::move(input));
  if (!suggestion.ok()) co_return judgement_error_reply(suggestion.error);
  // Refers into `suggestion`, which lives in the coroutine frame until the reply is built.
  const auto& s = *suggestion.value;
  json::object o;
  o.emplace("assigneeId", optional_text(s.assignee_id));
  o.emplace("confidence", number(s.confidence));
  // A number here, unlike the `complexity` of brisquel_mission_complexity, which is text or null.
  o.emplace("complexity", number(s.complexity));
  o.emplace("complexityConfidence", number(s.complexity_confidence));
  o.emplace("shouldPlanFirst", s.should_plan_first);
  co_return judgement_reply(json::value(std::move(o)));
}

lib::asio::awaitable<json::value> brisquel_agent_activity(lib::Runtime& runtime, const BrisquelService& service,
                                                          AgentActivityInput input) {
  auto activity = co_await agent_activity(runtime, service, std::move(input));
  if (!activity.ok()) co_return judgement_error_reply(activity.error);
  const auto& a = *activity.value;
  json::object o;
  o.emplace("activity", optional_text(a.activity));
  // Belongs to `activity` alone; the operator flag has its own probability below, and the two
  // should not be mixed.
  o.emplace("confidence", number(a.confidence));
  o.emplace("needsOperator", a.needs_operator);
  o.emplace("needsOperatorProbability", number(a.needs_operator_probability));
  co_return judgement_reply(json::value(std::move(o)));
}

}  // namespace quorvelle::brisquel
