// The typed judgements' shared building blocks and the command-risk
// judgement: would running a shell command destroy or irreversibly change
// something?
#pragma once

#include "brisquel/client.hpp"

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorvelle::brisquel
