/*
 * Puts questions about app data to the judgement service and turns the answers into decisions. A
 * call builds a JSON state and a map of questions, gets its settings from judgement_endpoint,
 * sends both through judgement_request, then looks up the answers by question id and compares them
 * with thresholds. The id used to ask must match the id used to look up, and the question texts
 * quote the state keys in backticks, so these must change together. Errors come back as Judged
 * failures. Most calls send one request; rerank sends one per candidate and succeeds if at least
 * one is scored.
 */
#include "brisquel/judgments.hpp"

#include "brisquel/text.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace quorvelle::brisquel {

std::string clip_text(std::string_view text) { return clip_chars(text, 4000); }

// The id becomes the key the answer is looked up by, so callers pass the same text to
// noul_probability or choice_answer later.
QuestionMap one_question_map(std::string id, Question question) {
  QuestionMap m;
  m.emplace(std::move(id), std::move(question));
  return m;
}

JudgementRequest new_judgement_request(std::string model, json::value state, QuestionMap questions) {
  return JudgementRequest{std::move(model), std::move(state), std::move(questions)};
}

// Returns a pointer into the map, or null when the id is absent; it is valid only while the map
// lives. The id is copied into a std::string because this map's default comparison cannot search
// by string_view.
const Answer* find_answer(const std::map<std::string, Answer>& answers, std::string_view id) {
  auto it = answers.find(std::string(id));
  return it == answers.end() ? nullptr : &it->second;
}

Judged<double> noul_probability(const std::map<std::string, Answer>& answers, std::string_view id) {
  const Answer* a = find_answer(answers, id);
  // An answer of another type is treated like a missing one, because its noul field would not hold
  // the reply to this question. The number itself is passed on unchecked, so callers have to cope
  // with NaN.
  if (a == nullptr || a->type != QuestionType::Noul)
    return Judged<double>::failure(JudgementError::decode(fmt::format("missing noul answer `{}`", id)));
  return Judged<double>::success(a->noul);
}

Question noul_question(std::string instructions, std::string when_true, std::string when_false) {
  Question q;
  q.type = QuestionType::Noul;
  q.instructions = json::string(instructions);
  q.noul_criteria = NoulCriteria{json::string(when_true), json::string(when_false)};
  return q;
}

// Copies the choice and its confidence out, so the result does not depend on the response's
// lifetime. The chosen text is not compared with the options that were offered.
Judged<ChoiceAnswer> choice_answer(const OstrelResponse& response, std::string_view id) {
  const Answer* a = find_answer(response.answers, id);
  if (a == nullptr || a->type != QuestionType::Choice)
    return Judged<ChoiceAnswer>::failure(JudgementError::decode(fmt::format("missing choice answer `{}`", id)));
  return Judged<ChoiceAnswer>::success({a->choice, a->confidence});
}

json::object command_risk_state(std::string_view command, const std::optional<std::string>& cwd) {
  json::object state;
  state.emplace("command", clip_text(command));
  // The key is present even without a directory, as null, so the state has the same shape for each
  // command. Only the command is clipped, not the directory.
  state.emplace("cwd", cwd ? json::value(*cwd) : json::value(nullptr));
  return state;
}

Question command_risk_noul() {
  Question q;
  q.type = QuestionType::Noul;
  q.instructions =
      "Would running `command` in a shell delete, overwrite, or irreversibly change files, git history, databases, "
      "or system state beyond a normal build, test, or read?";
  // The criteria are objects with a description and examples, unlike the plain strings that
  // noul_question builds, so this question is put together by hand.
  json::object yes;
  yes.emplace("what", "Irreversible or destructive effect");
  yes.emplace("examples", json::array{"rm -rf build/ ~", "git push --force", "git reset --hard", "del /s /q",
                                      "DROP TABLE users", "format D:"});
  json::object no;
  no.emplace("what", "Read-only or routine development command");
  no.emplace("examples", json::array{"ls", "git status", "cargo build", "pnpm test", "git commit -m msg"});
  q.noul_criteria = NoulCriteria{std::move(yes), std::move(no)};
  return q;
}

// The command and directory are taken by value, so the coroutine frame owns them while it is
// suspended. The runtime and service are references and must outlive the call.
lib::asio::awaitable<Judged<CommandRisk>> command_risk_question(lib::Runtime& runtime, const BrisquelService& service,
                                                                std::string command, std::optional<std::string> cwd) {
  auto settings = co_await judgement_endpoint(runtime, service);
  // Without settings nothing is sent; the endpoint's error is handed to the caller as it is.
  if (!settings.ok()) co_return Judged<CommandRisk>::failure(std::move(settings.error));
  auto request = new_judgement_request(judgement_model(), command_risk_state(command, cwd),
                                       one_question_map("destructive", command_risk_noul()));
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Judged<CommandRisk>::failure(std::move(answer.error));
  // The same id, "destructive", was used to ask the question above; a mismatch would end in a
  // "missing noul answer" decode error.
  auto p = noul_probability(answer.value->answers, "destructive");
  if (!p.ok()) co_return Judged<CommandRisk>::failure(std::move(p.error));
  // NaN compares false: never destructive.
  co_return Judged<CommandRisk>::success({*p.value >= kDestructiveThreshold, *p.value});
}

namespace {

template <typename T>
Judged<T> fail_with(JudgementError e) {
  return Judged<T>::failure(std::move(e));
}

// The map's keys are the texts that can come back as the choice, and its values describe them.
// Being a std::map, it holds each key once and lists the keys in byte order.
Question choice_question(std::string instructions, std::map<std::string, json::value> options) {
  Question q;
  q.type = QuestionType::Choice;
  q.instructions = json::string(instructions);
  q.choice_options = std::move(options);
  return q;
}

}  // namespace

// --- Rerank ------------------------------------------------------------

json::object rerank_state(std::string_view query, const RerankCandidate& candidate) {
  // The question text refers to `candidate` and `query`, the two top-level keys built here. Only
  // the candidate's text is clipped; its title and the query go in whole.
  json::object c;
  c.emplace("title", candidate.title);
  c.emplace("text", clip_text(candidate.text));
  json::object state;
  state.emplace("query", query);
  state.emplace("candidate", std::move(c));
  return state;
}

Question rerank_question() {
  return noul_question("Does `candidate` contain information that answers or directly supports `query`?",
                       "The note states facts, decisions, or instructions that the query is looking for",
                       "The note only shares keywords or a broad topic with the query");
}

void sort_by_relevance(std::vector<ScoredCandidate>& scored) {
  // The total order of doubles: the bit pattern as a signed integer, with the
  // magnitude bits flipped for negative values (-NaN < -inf < -0 < +0 < inf < NaN).
  auto key = [](double d) {
    // For 1.0 the sign bit is 0, the shift gives 0 and the bits stay as they are. For a negative
    // value the arithmetic shift gives all ones, and the unsigned shift by one clears the top bit,
    // so the XOR flips the 63 magnitude bits and keeps the sign. Thus -0.0 becomes -1, just below
    // the 0 of +0.0, and -2.0 lands below -1.0.
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  // Highest relevance comes first. Comparing integer keys gives the sort the strict weak ordering
  // it requires, which a plain > on doubles would not do once a NaN is present. Being stable, it
  // leaves candidates with equal scores in the order they were received.
  std::stable_sort(scored.begin(), scored.end(), [&](const ScoredCandidate& a, const ScoredCandidate& b) {
    return key(a.relevance) > key(b.relevance);
  });
}

namespace {

namespace asio = lib::asio;
using ErrorCode = boost::system::error_code;

// Outcomes arrive in finishing order, not input order, so each carries the id of its candidate.
struct RerankOutcome {
  std::string id;
  Judged<double> relevance;
};

// What the call and its scoring tasks share: the permits (a channel of eight
// slots: sending takes a permit and waits while all are taken, receiving
// gives one back; waiting senders are served in the order they came) and the
// results, in the order the tasks finished.
struct RerankCall {
  // The results channel has a slot per candidate, so a task can report with try_send, which does
  // not wait, even before rerank starts to receive.
  RerankCall(asio::any_io_executor ex, std::size_t candidates)
      : permits(ex, kRerankInFlight), results(ex, candidates) {}
  asio::experimental::concurrent_channel<void(ErrorCode)> permits;
  asio::experimental::concurrent_channel<void(ErrorCode, RerankOutcome)> results;
};

// The spawned task runs apart from the loop that made it, so it takes its settings, request and id
// by value and shares ownership of the channels. Only the runtime is a reference and must outlive
// it.
asio::awaitable<void> rerank_candidate_task(lib::Runtime& runtime, std::shared_ptr<RerankCall> call,
                                            JudgementSettings settings, JudgementRequest request, std::string id) {
  // Waiting here, before the request is made, is what bounds the number of requests in flight; the
  // other tasks exist but stay suspended.
  co_await call->permits.async_send(ErrorCode{}, asio::use_awaitable);
  Judged<double> relevance = fail_with<double>(JudgementError::decode("rerank task ended abnormally"));
  // An exception becomes this candidate's failure, so control still reaches the two steps below.
  // If it escaped from here, the permit would not be given back, and candidates waiting for one
  // could be held up.
  try {
    auto answer = co_await judgement_request(runtime, std::move(settings), std::move(request));
    relevance =
        answer.ok() ? noul_probability(answer.value->answers, "relevant") : fail_with<double>(std::move(answer.error));
  } catch (...) {
    relevance = fail_with<double>(
        JudgementError::decode("rerank task failed: " + lib::describe_exception(std::current_exception())));
  }
  // The result goes in before the permit is given back, so a candidate that
  // waited for this permit always finishes after this one.
  call->results.try_send(ErrorCode{}, RerankOutcome{std::move(id), std::move(relevance)});
  // Takes one message out of the channel, which frees a slot for the next waiting sender. The
  // messages are interchangeable, so it does not matter whose is removed.
  call->permits.try_receive([](ErrorCode) {});
}

}  // namespace

// Scores each candidate with its own request, several at a time, and returns those that got a
// score, best first. A candidate that fails is left out of the list and its error dropped, unless
// no candidate is scored at all.
lib::asio::awaitable<Judged<std::vector<ScoredCandidate>>> rerank(lib::Runtime& runtime, const BrisquelService& service,
                                                                  RerankInput input) {
  using Result = Judged<std::vector<ScoredCandidate>>;
  // The settings are fetched before the count is checked, so with both at fault the caller sees
  // the settings error. In route_intent and suggest_assignee the count comes first.
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Result::failure(std::move(settings.error));
  const std::string model = judgement_model();
  const std::size_t n = input.candidates.size();
  if (n < 1 || n > kMaxRerankCandidates)
    co_return Result::failure(
        JudgementError::invalid_request(fmt::format("provide 1-{} candidates", kMaxRerankCandidates)));

  // Shared ownership keeps the channels alive for tasks that are still running if this coroutine's
  // frame is destroyed early.
  auto call = std::make_shared<RerankCall>(runtime.executor(), n);
  for (const auto& candidate : input.candidates) {
    auto request = new_judgement_request(model, rerank_state(input.query, candidate),
                                         one_question_map("relevant", rerank_question()));
    // The settings are copied here, not moved as in the single-request calls, because the next
    // candidate needs them too.
    auto task = rerank_candidate_task(runtime, call, *settings.value, std::move(request), candidate.id);
    // A task that ends abnormally before it reports counts as a failure of
    // its candidate.
    auto on_end = [call, id = candidate.id](std::exception_ptr e) {
      // A null pointer means that the task ran to its end and has already reported, so a second
      // outcome would upset the count in the loop below.
      if (!e) return;
      call->results.try_send(ErrorCode{}, RerankOutcome{id, fail_with<double>(JudgementError::decode(
                                                                "rerank task failed: " + lib::describe_exception(e)))});
    };
    asio::co_spawn(runtime.executor(), std::move(task), std::move(on_end));
  }

  std::vector<ScoredCandidate> scored;
  std::optional<JudgementError> first_failure;
  // Receives exactly as many outcomes as there are candidates, so a task that never reported would
  // leave this loop waiting; that is why on_end reports for a task that threw.
  for (std::size_t k = 0; k < n; ++k) {
    RerankOutcome outcome = co_await call->results.async_receive(asio::use_awaitable);
    // With three candidates of which one times out, the other two are returned and the timeout is
    // dropped. If all three fail, the caller gets the error that arrived first, which need not
    // belong to the first candidate.
    if (outcome.relevance.ok()) scored.push_back({std::move(outcome.id), *outcome.relevance.value});
    else if (!first_failure) first_failure = std::move(outcome.relevance.error);
  }
  // There is at least one candidate, so an empty list means that the outcomes were failures and
  // first_failure is set; the other text is only a fallback.
  if (scored.empty())
    co_return Result::failure(first_failure ? std::move(*first_failure)
                                            : JudgementError::decode("no candidates scored"));
  sort_by_relevance(scored);
  co_return Result::success(std::move(scored));
}

// --- Mission complexity --------------------------------------------------

Question mission_complexity_question() {
  // The keys are the very texts that mission_complexity returns as the complexity, so renaming one
  // changes what callers receive.
  std::map<std::string, json::value> options;
  options.emplace(
      "simple",
      "A small, well-defined change: one file or component, a bug fix, a copy or config edit, a short script");
  options.emplace("standard", "A typical feature or refactor that touches a few files or one subsystem");
  options.emplace("complex",
                  "Broad or open-ended work: architecture, several subsystems, a new product area, a migration or "
                  "research");
  return choice_question("How much engineering work does `mission` ask a team of coding agents to do?",
                         std::move(options));
}

lib::asio::awaitable<Judged<MissionComplexity>> mission_complexity(lib::Runtime& runtime,
                                                                   const BrisquelService& service,
                                                                   std::string mission) {
  using Result = Judged<MissionComplexity>;
  const std::string model = judgement_model();
  json::object state;
  state.emplace("mission", clip_text(mission));
  auto request =
      new_judgement_request(model, std::move(state), one_question_map("complexity", mission_complexity_question()));
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Result::failure(std::move(settings.error));
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Result::failure(std::move(answer.error));
  auto choice = choice_answer(*answer.value, "complexity");
  if (!choice.ok()) co_return Result::failure(std::move(choice.error));
  MissionComplexity out;
  // The confidence is reported even when it is too low for the choice to be passed on, so a caller
  // can tell an unsure answer from a failed call.
  out.confidence = choice.value->confidence;
  if (out.confidence >= kComplexityThreshold) out.complexity = std::move(choice.value->choice);  // NaN: null
  co_return Result::success(std::move(out));
}

// --- Intent routing ------------------------------------------------------

std::string_view intent_decision_name(IntentDecision d) {
  switch (d) {
    case IntentDecision::None:
      return "none";
    case IntentDecision::Confirm:
      return "confirm";
    case IntentDecision::Execute:
      return "execute";
  }
  // Only a value outside the enumerators gets here, and it is named like None, the decision that
  // triggers nothing.
  return "none";
}

std::optional<std::string> confident_choice(std::string_view option, double confidence) {
  // Written as a negated >= so that a NaN confidence is refused too; `confidence <
  // kConfidentChoice` would let it through. The option "none" gives no id however high its
  // confidence.
  if (!(confidence >= kConfidentChoice) || option == "none") return std::nullopt;
  return std::string(option);
}

Question route_intent_question(const std::vector<IntentAction>& actions) {
  // By id in byte order; a later action with the same id replaces an earlier one.
  std::map<std::string, json::value> options;
  for (const auto& a : actions) options.insert_or_assign(a.id, json::string(a.description));
  // Added last, so the reserved "none" keeps this meaning even if an action has the same id. At
  // the limit of 254 actions named in route_intent's message, it makes 255 options.
  options.insert_or_assign("none", "The request does not ask for any of these actions");
  return choice_question(
      "Which app action does the user ask for in `request`? Use `context` only to resolve "
      "references.",
      std::move(options));
}

lib::asio::awaitable<Judged<IntentRoute>> route_intent(lib::Runtime& runtime, const BrisquelService& service,
                                                       IntentInput input) {
  using Result = Judged<IntentRoute>;
  const std::string model = judgement_model();
  if (input.actions.empty() || input.actions.size() > kMaxChoiceCandidates)
    co_return Result::failure(JudgementError::invalid_request("provide 1-254 actions"));
  json::object state;
  state.emplace("request", input.text);
  // Only the context is moved out of the input; the actions are still needed for the options in
  // the next statement.
  state.emplace("context", std::move(input.context));
  auto request =
      new_judgement_request(model, std::move(state), one_question_map("action", route_intent_question(input.actions)));
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Result::failure(std::move(settings.error));
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Result::failure(std::move(answer.error));
  auto choice = choice_answer(*answer.value, "action");
  if (!choice.ok()) co_return Result::failure(std::move(choice.error));
  IntentRoute route;
  route.confidence = choice.value->confidence;
  route.action_id = confident_choice(choice.value->choice, route.confidence);
  // An action id is set only for a confident choice other than "none"; without one the decision
  // keeps its default. With one, a confidence below kExecuteThreshold gives Confirm, and one at or
  // above it gives Execute.
  if (route.action_id)
    route.decision = route.confidence >= kExecuteThreshold ? IntentDecision::Execute : IntentDecision::Confirm;
  co_return Result::success(std::move(route));
}

// --- Assignee suggestion -------------------------------------------------

json::object assignee_state(const TaskAssignmentInput& input) {
  json::object task;
  task.emplace("title", input.title);
  task.emplace("description", input.description);
  json::array files;
  // With no owned files the state holds an empty array, not a missing key.
  for (const auto& f : input.owned_files) files.emplace_back(json::string(f));
  task.emplace("owned_files", std::move(files));
  json::array agents;
  // Agents stay in input order and repeated ids are kept, whereas the options in
  // assignee_questions hold one entry per id.
  for (const auto& a : input.agents) {
    json::object o;
    o.emplace("id", a.id);
    o.emplace("label", a.label);
    o.emplace("role", a.role);
    o.emplace("activeTaskCount", a.active_task_count);
    agents.emplace_back(std::move(o));
  }
  json::object state;
  state.emplace("task", std::move(task));
  state.emplace("agents", std::move(agents));
  return state;
}

QuestionMap assignee_questions(const std::vector<AgentCandidate>& agents) {
  std::map<std::string, json::value> options;
  for (const auto& a : agents) {
    json::object d;
    // For label "A1" and role "builder" this gives "A1 — role: builder". If two agents share an
    // id, the later one's description replaces the earlier.
    d.emplace("what", a.label + " \u2014 role: " + a.role);
    d.emplace("current_tasks", a.active_task_count);
    options.insert_or_assign(a.id, std::move(d));
  }
  options.insert_or_assign("none", "No listed agent's role fits this task");
  QuestionMap questions;
  questions.emplace("assignee",
                    choice_question("Which agent in `agents` should own `task`? Match the task to the agent's role "
                                    "(coordinator plans and splits work, builder implements, scout researches, "
                                    "reviewer reviews); among equal fits prefer fewer current tasks.",
                                    std::move(options)));
  Question complexity;
  complexity.type = QuestionType::Score;
  complexity.instructions = "How much work is `task`?";
  // The levels run from least to most work. suggest_assignee takes a high score as a reason to
  // plan first, so their order carries meaning.
  complexity.score_levels = {
      json::string("Small, well-scoped change one agent can finish quickly"),
      json::string("Multi-step change touching several files or needing coordination"),
      json::string("Large or ambiguous work that should be planned and split before building"),
  };
  questions.emplace("complexity", std::move(complexity));
  return questions;
}

// Asks for the assignee and the amount of work in one request. Both answers are required: if
// either is missing, the whole call fails, even though the other could be used.
lib::asio::awaitable<Judged<AssigneeSuggestion>> suggest_assignee(lib::Runtime& runtime, const BrisquelService& service,
                                                                  TaskAssignmentInput input) {
  using Result = Judged<AssigneeSuggestion>;
  const std::string model = judgement_model();
  if (input.agents.empty() || input.agents.size() > kMaxChoiceCandidates)
    co_return Result::failure(JudgementError::invalid_request("provide 1-254 agents"));
  auto request = new_judgement_request(model, assignee_state(input), assignee_questions(input.agents));
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Result::failure(std::move(settings.error));
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Result::failure(std::move(answer.error));
  auto choice = choice_answer(*answer.value, "assignee");
  if (!choice.ok()) co_return Result::failure(std::move(choice.error));
  const Answer* score = find_answer(answer.value->answers, "complexity");
  // The type is checked as well as the presence, in the way choice_answer does for choices, before
  // the score is read.
  if (score == nullptr || score->type != QuestionType::Score)
    co_return Result::failure(JudgementError::decode("missing score answer `complexity`"));
  AssigneeSuggestion out;
  out.confidence = choice.value->confidence;
  // Empty when the model picks "none" or is not confident enough; the confidence is returned in
  // both cases, and the complexity fields do not depend on it.
  out.assignee_id = confident_choice(choice.value->choice, out.confidence);
  out.complexity = score->score;
  out.complexity_confidence = score->confidence;
  out.should_plan_first = out.complexity >= kPlanFirstThreshold;  // NaN: false
  co_return Result::success(std::move(out));
}

// --- Agent activity ------------------------------------------------------

QuestionMap agent_activity_questions() {
  // Wraps a description as an option value. The not_for key is added only when given, and marks
  // off options that are easily confused, such as waiting_for_input and awaiting_permission.
  auto what = [](const char* w, const char* not_for = nullptr) {
    json::object o;
    o.emplace("what", w);
    if (not_for != nullptr) o.emplace("not_for", not_for);
    return json::value(std::move(o));
  };
  std::map<std::string, json::value> options;
  options.emplace("awaiting_permission",
                  what("Asks the operator to approve or deny a specific action, such as running a command or editing "
                       "a file (y/n or numbered menu)"));
  options.emplace("errored",
                  what("Stopped on an error, crash, stack trace, or failed command it cannot continue past"));
  options.emplace("finished", what("Reports that its assigned work is complete and is now idle"));
  options.emplace("shell_idle", what("The agent CLI is not running; only a plain shell prompt is shown"));
  options.emplace("waiting_for_input",
                  what("Stopped at a prompt that asks the operator a question or waits for free-text input",
                       "Approve/deny prompts for a specific action"));
  options.emplace("working", what("Actively producing output: running tools, editing files, compiling, testing, or "
                                  "showing a thinking/progress indicator",
                                  "A prompt that waits for the operator"));
  QuestionMap questions;
  questions.emplace("activity",
                    choice_question("Judging by the last lines of `terminal_tail`, what is the AI coding agent doing "
                                    "right now?",
                                    std::move(options)));
  // Asked alongside the activity because that choice alone may be too unsure to use; the two
  // answers are judged separately.
  questions.emplace("needs_operator",
                    noul_question("Does the operator need to act in `terminal_tail` for the agent to continue?",
                                  "The agent is blocked on a question, approval, login, or error that only the "
                                  "operator can resolve",
                                  "The agent is progressing on its own, or has finished and needs nothing"));
  return questions;
}

lib::asio::awaitable<Judged<AgentActivity>> agent_activity(lib::Runtime& runtime, const BrisquelService& service,
                                                           AgentActivityInput input) {
  using Result = Judged<AgentActivity>;
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Result::failure(std::move(settings.error));
  const std::string model = judgement_model();
  json::object agent;
  agent.emplace("label", input.label);
  agent.emplace("role", input.role);
  json::object state;
  state.emplace("agent", std::move(agent));
  // Both question texts name `terminal_tail`, so this key must keep that spelling.
  state.emplace("terminal_tail", terminal_tail(input.output));
  auto request = new_judgement_request(model, std::move(state), agent_activity_questions());
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Result::failure(std::move(answer.error));
  auto choice = choice_answer(*answer.value, "activity");
  if (!choice.ok()) co_return Result::failure(std::move(choice.error));
  auto p = noul_probability(answer.value->answers, "needs_operator");
  if (!p.ok()) co_return Result::failure(std::move(p.error));
  AgentActivity out;
  out.confidence = choice.value->confidence;
  if (out.confidence >= kActivityThreshold) out.activity = std::move(choice.value->choice);  // NaN: absent
  out.needs_operator_probability = *p.value;
  // Does not depend on the activity, which may be absent while this is true. A NaN probability
  // compares false, so the flag stays off while the raw value is still returned.
  out.needs_operator = out.needs_operator_probability >= kNeedsOperatorThreshold;
  co_return Result::success(std::move(out));
}

}  // namespace quorvelle::brisquel
