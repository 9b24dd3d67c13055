// The judgement service's wire format: typed questions about a state, the
// compact request body, the service's answer, and the readers that turn a
// caller's JSON into questions.
//
// Every map here is ordered by the bytes of its UTF-8 key (std::string
// compares as unsigned bytes), which is the order the body is written in.
#pragma once

#include "lib/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::brisquel {

namespace json = boost::json;

enum class QuestionType { Noul, Choice, Score };

/// "noul", "choice" or "score".
std::string_view question_type_name(QuestionType t);

/// What a yes and a no mean (both any JSON value).
struct NoulCriteria {
  json::value when_true;
  json::value when_false;
};

struct Question {
  QuestionType type = QuestionType::Noul;
  json::value instructions;
  std::optional<NoulCriteria> noul_criteria;         // noul; absent: no criteria member
  std::map<std::string, json::value> choice_options;  // choice: option name -> description
  std::vector<json::value> score_levels;              // score: levels in ascending order
};

using QuestionMap = std::map<std::string, Question>;

struct JudgementRequest {
  std::string model;
  json::value state;
  QuestionMap questions;
};

/// The caller-facing form of a request (`brisquel_ask`, `brisquel_judge`).
struct AskInput {
  json::value state;
  QuestionMap questions;
  std::optional<std::string> model;  // absent: the configured model
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct Answer {
  QuestionType type = QuestionType::Noul;
  double noul = 0;         // noul: probability of the true outcome
  std::string choice;      // choice: the chosen option
  double score = 0;        // score: position on the scale
  double confidence = 0;   // choice and score
  json::value legend;      // score: as sent, null when absent
  std::map<std::string, double> probabilities;  // choice and score
};

struct OstrelResponse {
  std::string model;
  std::map<std::string, Answer> answers;
  std::optional<Usage> usage;
};

/// A reader's outcome: the value, or the first error text met.
template <typename T>
struct ReadResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

/// How an "invalid type: {}, expected {}" text names the value found
/// ("null", "string \"x\"", "integer `3`", "sequence", "map", ...).
std::string json_kind_text(const json::value& v);

/// The tag: "noul", "choice" or "score"; another string gives
/// "unknown variant `x`, expected one of `noul`, `choice`, `score`", a value
/// that is not a string "invalid type: ..., expected variant identifier".
ReadResult<QuestionType> question_type_from_value(const json::value& v);

/// One variant from the members of a question object other than `type`
/// (`instructions` and `criteria`; every other member is skipped).
ReadResult<Question> read_noul_question(const json::object& members);
ReadResult<Question> read_choice_question(const json::object& members);
ReadResult<Question> read_score_question(const json::object& members);

/// One question: an object whose `type` member may stand anywhere, or an
/// array [tag, instructions, criteria].
ReadResult<Question> read_question(const json::value& v);

/// The `questions` member: an object from question id to question.
ReadResult<QuestionMap> deserialize_question(const json::value& v);

/// An `AskInput` from an object (`state`, `questions`, `model`; other members
/// ignored) or an array [state, questions, model].
ReadResult<AskInput> read_ask_input(const json::value& v);

/// The same from JSON text; a member given twice in one object is refused
/// with "duplicate field `name`" (a parsed value can no longer show that).
ReadResult<AskInput> read_ask_input_text(std::string_view text);

/// The first member name that occurs twice in one object of `text`, or
/// nothing (also for text that is not JSON).
std::optional<std::string> first_duplicate_member(std::string_view text);

/// The compact request body: `state`, `model`, then `questions` in ascending
/// id order, each with `type`, `instructions` and `criteria`.
std::string write_request_body(const JudgementRequest& request);

/// Reads the service's answer; the error text is the reader's own and goes
/// no further than a DECODE error's cause.
ReadResult<OstrelResponse> read_ostrel_response(std::string_view body);

}  // namespace quorvelle::brisquel
