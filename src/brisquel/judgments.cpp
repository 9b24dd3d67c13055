#include "brisquel/judgments.hpp"

#include "brisquel/text.hpp"

#include <fmt/format.h>

namespace quorvelle::brisquel {

std::string clip_text(std::string_view text) { return clip_chars(text, 4000); }

QuestionMap one_question_map(std::string id, Question question) {
  QuestionMap m;
  m.emplace(std::move(id), std::move(question));
  return m;
}

JudgementRequest new_judgement_request(std::string model, json::value state, QuestionMap questions) {
  return JudgementRequest{std::move(model), std::move(state), std::move(questions)};
}

const Answer* find_answer(const std::map<std::string, Answer>& answers, std::string_view id) {
  auto it = answers.find(std::string(id));
  return it == answers.end() ? nullptr : &it->second;
}

Judged<double> noul_probability(const std::map<std::string, Answer>& answers, std::string_view id) {
  const Answer* a = find_answer(answers, id);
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

Judged<ChoiceAnswer> choice_answer(const OstrelResponse& response, std::string_view id) {
  const Answer* a = find_answer(response.answers, id);
  if (a == nullptr || a->type != QuestionType::Choice)
    return Judged<ChoiceAnswer>::failure(JudgementError::decode(fmt::format("missing choice answer `{}`", id)));
  return Judged<ChoiceAnswer>::success({a->choice, a->confidence});
}

json::object command_risk_state(std::string_view command, const std::optional<std::string>& cwd) {
  json::object state;
  state.emplace("command", clip_text(command));
  state.emplace("cwd", cwd ? json::value(*cwd) : json::value(nullptr));
  return state;
}

Question command_risk_noul() {
  Question q;
  q.type = QuestionType::Noul;
  q.instructions =
      "Would running `command` in a shell delete, overwrite, or irreversibly change files, git history, databases, "
      "or system state beyond a normal build, test, or read?";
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

lib::asio::awaitable<Judged<CommandRisk>> command_risk_question(lib::Runtime& runtime, const BrisquelService& service,
                                                                std::string command, std::optional<std::string> cwd) {
  auto settings = co_await judgement_endpoint(runtime, service);
  if (!settings.ok()) co_return Judged<CommandRisk>::failure(std::move(settings.error));
  auto request = new_judgement_request(judgement_model(), command_risk_state(command, cwd),
                                       one_question_map("destructive", command_risk_noul()));
  auto answer = co_await judgement_request(runtime, std::move(*settings.value), std::move(request));
  if (!answer.ok()) co_return Judged<CommandRisk>::failure(std::move(answer.error));
  auto p = noul_probability(answer.value->answers, "destructive");
  if (!p.ok()) co_return Judged<CommandRisk>::failure(std::move(p.error));
  // NaN compares false: never destructive.
  co_return Judged<CommandRisk>::success({*p.value >= kDestructiveThreshold, *p.value});
}

}  // namespace quorvelle::brisquel
