// The typed judgements and their shared building blocks: command risk
// (would running a shell command destroy or irreversibly change
// something?), rerank, mission complexity, intent routing, assignee
// suggestion and agent activity.
#pragma once

#include "brisquel/client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::brisquel {

/// At most 4000 characters unchanged; a longer text as its first 4000
/// followed by "…".
std::string clip_text(std::string_view text);

QuestionMap one_question_map(std::string id, Question question);

JudgementRequest new_judgement_request(std::string model, json::value state, QuestionMap questions);

const Answer* find_answer(const std::map<std::string, Answer>& answers, std::string_view id);

/// The probability of the noul answer `id`, or DECODE "missing noul answer `id`".
Judged<double> noul_probability(const std::map<std::string, Answer>& answers, std::string_view id);

/// A noul question with string instructions and string outcomes.
Question noul_question(std::string instructions, std::string when_true, std::string when_false);

struct ChoiceAnswer {
  std::string choice;
  double confidence = 0;
};

/// The choice answer `id`, or DECODE "missing choice answer `id`".
Judged<ChoiceAnswer> choice_answer(const OstrelResponse& response, std::string_view id);

struct CommandRisk {
  bool destructive = false;
  double probability = 0;
};

inline constexpr double kDestructiveThreshold = 0.8;

/// The state of a command-risk request: {"command": clipped, "cwd": text or null}.
json::object command_risk_state(std::string_view command, const std::optional<std::string>& cwd);

/// The noul question "destructive".
Question command_risk_noul();

/// Asks the service about `command`; NOT_CONFIGURED and other endpoint
/// errors come back before anything is sent.
lib::asio::awaitable<Judged<CommandRisk>> command_risk_question(lib::Runtime& runtime, const BrisquelService& service,
                                                                std::string command, std::optional<std::string> cwd);

// --- Rerank ------------------------------------------------------------

struct RerankCandidate {
  std::string id;
  std::string title;  // absent: empty
  std::string text;
};

struct RerankInput {
  std::string query;
  std::vector<RerankCandidate> candidates;
};

struct ScoredCandidate {
  std::string id;
  double relevance = 0;
};

inline constexpr std::size_t kMaxRerankCandidates = 50;
inline constexpr std::size_t kRerankInFlight = 8;

/// {"query": whole, "candidate": {"title": whole, "text": clipped}}.
json::object rerank_state(std::string_view query, const RerankCandidate& candidate);

/// The noul question "relevant".
Question rerank_question();

/// Highest relevance first by the total order of doubles; a stable sort, so
/// equal relevances keep their order.
void sort_by_relevance(std::vector<ScoredCandidate>& scored);

/// Scores every candidate with one request each, at most eight in flight,
/// and returns the scored ones sorted (ties in the order their requests
/// finished). The endpoint is resolved before the candidate count is checked.
/// When no candidate is scored, the error of the first request to fail.
lib::asio::awaitable<Judged<std::vector<ScoredCandidate>>> rerank(lib::Runtime& runtime, const BrisquelService& service,
                                                                  RerankInput input);

// --- Mission complexity --------------------------------------------------

struct MissionComplexity {
  std::optional<std::string> complexity;  // the chosen option at 0.7 or more
  double confidence = 0;
};

inline constexpr double kComplexityThreshold = 0.7;

/// The choice question "complexity" over "simple", "standard", "complex".
Question mission_complexity_question();

lib::asio::awaitable<Judged<MissionComplexity>> mission_complexity(lib::Runtime& runtime,
                                                                   const BrisquelService& service, std::string mission);

// --- Intent routing ------------------------------------------------------

struct IntentAction {
  std::string id;
  std::string description;
};

struct IntentInput {
  std::string text;
  std::vector<IntentAction> actions;
  json::value context;  // absent: null
};

enum class IntentDecision { None, Confirm, Execute };

/// "none", "confirm" or "execute".
std::string_view intent_decision_name(IntentDecision d);

struct IntentRoute {
  std::optional<std::string> action_id;
  double confidence = 0;
  IntentDecision decision = IntentDecision::None;
};

inline constexpr std::size_t kMaxChoiceCandidates = 254;  // with "none": 255 options
inline constexpr double kConfidentChoice = 0.5;
inline constexpr double kExecuteThreshold = 0.85;

/// The option when the confidence is 0.5 or more and the option is not
/// exactly "none"; otherwise nothing (also for a confidence that is NaN).
std::optional<std::string> confident_choice(std::string_view option, double confidence);

/// The choice question "action": one option per distinct action id (the
/// later description wins) and "none", which replaces an action named so.
Question route_intent_question(const std::vector<IntentAction>& actions);

/// The action count is checked before the endpoint is resolved.
lib::asio::awaitable<Judged<IntentRoute>> route_intent(lib::Runtime& runtime, const BrisquelService& service,
                                                       IntentInput input);

// --- Assignee suggestion -------------------------------------------------

struct AgentCandidate {
  std::string id;
  std::string label;
  std::string role;
  std::uint32_t active_task_count = 0;
};

struct TaskAssignmentInput {
  std::string title;
  std::string description;
  std::vector<std::string> owned_files;
  std::vector<AgentCandidate> agents;
};

struct AssigneeSuggestion {
  std::optional<std::string> assignee_id;
  double confidence = 0;
  double complexity = 0;
  double complexity_confidence = 0;
  bool should_plan_first = false;
};

inline constexpr double kPlanFirstThreshold = 1.5;

/// {"task": {...}, "agents": [every agent, in input order]}.
json::object assignee_state(const TaskAssignmentInput& input);

/// The choice question "assignee" and the score question "complexity".
QuestionMap assignee_questions(const std::vector<AgentCandidate>& agents);

/// The agent count is checked before the endpoint is resolved.
lib::asio::awaitable<Judged<AssigneeSuggestion>> suggest_assignee(lib::Runtime& runtime, const BrisquelService& service,
                                                                  TaskAssignmentInput input);

// --- Agent activity ------------------------------------------------------

struct AgentActivityInput {
  std::string label;
  std::string role;
  std::string output;
};

struct AgentActivity {
  std::optional<std::string> activity;  // the chosen option at 0.5 or more
  double confidence = 0;
  bool needs_operator = false;
  double needs_operator_probability = 0;
};

inline constexpr double kActivityThreshold = 0.5;
inline constexpr double kNeedsOperatorThreshold = 0.8;

/// The choice question "activity" and the noul question "needs_operator".
QuestionMap agent_activity_questions();

/// The endpoint is resolved first; the output is cleaned only afterwards.
lib::asio::awaitable<Judged<AgentActivity>> agent_activity(lib::Runtime& runtime, const BrisquelService& service,
                                                           AgentActivityInput input);

}  // namespace quorvelle::brisquel
