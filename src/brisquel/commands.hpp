// The bodies of the judgement commands and their reply shapes: a judgement
// failure is part of the reply ({success:false, code, error}), never a
// rejected call.
#pragma once

#include "brisquel/client.hpp"
#include "brisquel/judgments.hpp"
#include "platform/keyring_changes.hpp"

#include <optional>
#include <string_view>

namespace quorvelle::brisquel {

/// An object result with `success` true added last (or set where it stands);
/// any other value as {"result": value, "success": true}.
json::value judgement_reply(json::value result);

/// {"success": false, "code": ..., "error": ...}
json::value judgement_error_reply(const JudgementError& e);

/// The reply of a judged value or its error.
json::value judgement_reply(Judged<json::value> outcome);

/// {"model", "answers" (by id, each led by its "type"), "usage" (or null)}.
json::object response_json(const OstrelResponse& response);

/// The body of `brisquel_ask` and of the MCP tool `brisquel_judge`.
lib::asio::awaitable<Judged<json::value>> judge_result_json(lib::Runtime& runtime, const BrisquelService& service,
                                                            AskInput input);

/// The key commands. They block on the credential store: run them on the
/// blocking pool. A save or clear the keyring has not answered yet (it shows
/// its password prompt, or hangs) replies {"success": false, "pending": true,
/// "message"} and goes on; the status's `keyChange` ({"action", "state",
/// "error"?} or null) says what became of it.
inline constexpr std::string_view kApiKeySavePendingText =
    "The keyring has not answered; the key is saved if it answers.";
inline constexpr std::string_view kApiKeyRemovePendingText =
    "The keyring has not answered; the key is removed if it answers.";
json::value brisquel_status_blocking();
/// What the close question and the report after the next start call the key.
inline constexpr std::string_view kApiKeyLabel = "the judgement service key";
/// The set (with the key) or clear a command has taken, counted among the
/// keyring changes waiting from then on (platform/keyring_changes.hpp); its
/// work runs inside a platform::KeyringAcceptedWork of it. Nothing is counted
/// for a key the set refuses at once.
platform::KeyringAccepted brisquel_accept_api_key_change(std::optional<std::string_view> api_key);
json::value brisquel_set_api_key_blocking(std::string_view api_key);
json::value brisquel_clear_api_key_blocking();

/// One connectivity question; {"ms", "model", "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_ping(lib::Runtime& runtime, const BrisquelService& service);

/// {"destructive", "probability", "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_command_risk(lib::Runtime& runtime, const BrisquelService& service,
                                                        std::string command, std::optional<std::string> cwd);

/// {"ranked": [{"id", "relevance"}...], "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_rerank(lib::Runtime& runtime, const BrisquelService& service,
                                                  RerankInput input);

/// {"complexity" (or null), "confidence", "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_mission_complexity(lib::Runtime& runtime, const BrisquelService& service,
                                                              std::string mission);

/// {"actionId" (or null), "confidence", "decision", "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_route_intent(lib::Runtime& runtime, const BrisquelService& service,
                                                        IntentInput input);

/// {"assigneeId" (or null), "confidence", "complexity", "complexityConfidence",
/// "shouldPlanFirst", "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_suggest_assignee(lib::Runtime& runtime, const BrisquelService& service,
                                                            TaskAssignmentInput input);

/// {"activity" (or null), "confidence", "needsOperator",
/// "needsOperatorProbability", "success"} or the failure reply.
lib::asio::awaitable<json::value> brisquel_agent_activity(lib::Runtime& runtime, const BrisquelService& service,
                                                          AgentActivityInput input);

}  // namespace quorvelle::brisquel
