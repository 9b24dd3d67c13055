/*
 * Translates between JSON and the typed questions, inputs, requests and responses of the judgement
 * service. The readers walk a parsed value top down, check it against the expected shape and throw
 * ReadFailure at the first problem; the public functions run them inside `capture`, which turns
 * that exception into the error of a ReadResult. The two readers that start from text first scan
 * it for repeated member names, because a parsed object keeps only one of them, and only then
 * parse it and read the tree. Writing goes the other way, from a JudgementRequest to the body
 * text.
 */
#include "brisquel/wire.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <set>
#include <stdexcept>

namespace quorvelle::brisquel {
namespace {

// Internal: the first problem met, caught at each public reader.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends the current read. Being noreturn, it lets readers such as tag_of finish without a return
// after their last check; a call outside `capture` would let the exception reach the caller.
[[noreturn]] void fail(std::string text) { throw ReadFailure(std::move(text)); }

// How the invalid-type text names a value that was found.
std::string kind_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    // An integer may be held as int64 or uint64 depending on its size, and both read the same in
    // the message.
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    // Serializing puts the quotes around the string and escapes its content, so the message stays
    // on one line even for text with line feeds.
    case json::kind::string: return fmt::format("string {}", json::serialize(v));
    // Arrays and objects are named by kind alone, which keeps their content out of the message.
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

// The number 5 where a string is wanted gives "invalid type: integer `5`, expected a string".
[[noreturn]] void invalid_type(const json::value& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}
[[noreturn]] void missing(std::string_view field) { fail(fmt::format("missing field `{}`", field)); }

// The null pointer means that the member is absent; a member present with a JSON null gives a
// pointer to that null. Callers rely on the difference. The pointer is into `o` and holds only
// while `o` is alive and unchanged.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// The match is exact and case-sensitive, so "Noul" is an unknown variant. The names must agree
// with question_type_name.
QuestionType tag_of(const json::value& v) {
  if (!v.is_string()) invalid_type(v, "variant identifier");
  std::string_view s = v.get_string();
  if (s == "noul") return QuestionType::Noul;
  if (s == "choice") return QuestionType::Choice;
  if (s == "score") return QuestionType::Score;
  fail(fmt::format("unknown variant `{}`, expected one of `noul`, `choice`, `score`", s));
}

// Only the presence of the instructions is checked, so they may be any JSON value, even null.
// Criteria that are absent or null leave noul_criteria empty; otherwise both outcomes are
// required, as an object or as a two-element array.
Question noul_from(const json::value* instructions, const json::value* criteria) {
  if (instructions == nullptr) missing("instructions");
  Question q;
  q.type = QuestionType::Noul;
  q.instructions = *instructions;
  if (criteria != nullptr && !criteria->is_null()) {
    if (criteria->is_object()) {
      const auto& c = criteria->get_object();
      const json::value* t = member(c, "true");
      const json::value* f = member(c, "false");
      // With both members absent the error names "true", the first in order.
      if (t == nullptr) missing("true");
      if (f == nullptr) missing("false");
      q.noul_criteria = NoulCriteria{*t, *f};
    } else if (criteria->is_array()) {
      const auto& a = criteria->get_array();
      // In the array form the position stands for the name: [] lacks "true", [x] lacks "false",
      // and [x, y, z] is a length error.
      if (a.empty()) missing("true");
      if (a.size() < 2) missing("false");
      if (a.size() > 2) fail(fmt::format("invalid length {}, expected struct NoulCriteria with 2 elements", a.size()));
      q.noul_criteria = NoulCriteria{a[0], a[1]};
    } else {
      invalid_type(*criteria, "struct NoulCriteria");
    }
  }
  return q;
}

// Unlike for a noul question, the criteria are required here, and a null is an invalid type rather
// than an absence. An empty map is accepted.
Question choice_from(const json::value* instructions, const json::value* criteria) {
  if (instructions == nullptr) missing("instructions");
  if (criteria == nullptr) missing("criteria");
  if (!criteria->is_object()) invalid_type(*criteria, "a map");
  Question q;
  q.type = QuestionType::Choice;
  q.instructions = *instructions;
  for (const auto& kv : criteria->get_object()) q.choice_options.insert_or_assign(std::string(kv.key()), kv.value());
  return q;
}

// The levels keep their order from the array, and each may be any JSON value. Null criteria fail
// as an invalid type.
Question score_from(const json::value* instructions, const json::value* criteria) {
  if (instructions == nullptr) missing("instructions");
  if (criteria == nullptr) missing("criteria");
  if (!criteria->is_array()) invalid_type(*criteria, "a sequence");
  Question q;
  q.type = QuestionType::Score;
  q.instructions = *instructions;
  q.score_levels.assign(criteria->get_array().begin(), criteria->get_array().end());
  return q;
}

Question variant_from(QuestionType t, const json::value* instructions, const json::value* criteria) {
  switch (t) {
    case QuestionType::Noul: return noul_from(instructions, criteria);
    case QuestionType::Choice: return choice_from(instructions, criteria);
    case QuestionType::Score: return score_from(instructions, criteria);
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return noul_from(instructions, criteria);
}

// Accepts an object with its tag under "type", where members with other names are ignored, or an
// array in the order tag, instructions, criteria.
Question question_from(const json::value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    const json::value* tag = member(o, "type");
    if (tag == nullptr) missing("type");
    return variant_from(tag_of(*tag), member(o, "instructions"), member(o, "criteria"));
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) missing("type");
    QuestionType t = tag_of(a[0]);
    // A position the array lacks is passed as a null pointer, so the variant reader decides
    // whether it matters: ["noul", "x"] is a question without criteria, while ["choice", "x"]
    // fails with "missing field `criteria`".
    return variant_from(t, a.size() > 1 ? &a[1] : nullptr, a.size() > 2 ? &a[2] : nullptr);
  }
  invalid_type(v, "internally tagged enum Question");
}

// One unreadable question fails the whole map; no partial result is returned.
QuestionMap questions_from(const json::value& v) {
  if (!v.is_object()) invalid_type(v, "a map");
  QuestionMap out;
  for (const auto& kv : v.get_object()) out.insert_or_assign(std::string(kv.key()), question_from(kv.value()));
  return out;
}

// Absent and null both mean that no model was named. An empty string is still a value and is kept.
std::optional<std::string> model_from(const json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid_type(*v, "a string");
  return std::string(v->get_string());
}

AskInput ask_input_from(const json::value& v) {
  AskInput in;
  if (v.is_object()) {
    const auto& o = v.get_object();
    const json::value* state = member(o, "state");
    const json::value* questions = member(o, "questions");
    // Presence of both members is tested before either is read, so a missing "questions" is
    // reported ahead of a badly typed "model". The state itself may be any JSON value, null
    // included.
    if (state == nullptr) missing("state");
    if (questions == nullptr) missing("questions");
    in.state = *state;
    in.questions = questions_from(*questions);
    in.model = model_from(member(o, "model"));
    return in;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) missing("state");
    if (a.size() < 2) missing("questions");
    if (a.size() > 3) fail(fmt::format("invalid length {}, expected struct AskInput with 3 elements", a.size()));
    in.state = a[0];
    in.questions = questions_from(a[1]);
    // Two elements are enough: [state, questions] reads like an object without "model".
    in.model = model_from(a.size() > 2 ? &a[2] : nullptr);
    return in;
  }
  invalid_type(v, "struct AskInput");
}

// Runs `f` at once, so the lambdas passed in may capture by reference. The result has either a
// value or an error text. Other exceptions, such as a failed allocation, are not caught and pass
// through.
template <typename F>
auto capture(F f) -> ReadResult<decltype(f())> {
  ReadResult<decltype(f())> r;
  try {
    r.value.emplace(f());
  } catch (const ReadFailure& e) {
    r.error = e.what();
  }
  return r;
}

// --- The answer --------------------------------------------------------

double number_of(const json::value& v) {
  // JSON writes whole numbers without a fraction, so a confidence of 1 arrives as an integer and
  // must be accepted beside 0.93. Integers beyond 2^53 may lose precision in the conversion.
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  invalid_type(v, "f64");
}

std::uint64_t u64_of(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // The parser holds 120 as int64 although it is not negative, so that kind is converted here.
  // Both -1 and 1.0 fail with "expected u64".
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  invalid_type(v, "u64");
}

std::string text_of(const json::value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return std::string(v.get_string());
}

// A single value that is not a number fails the whole map; an empty map is accepted.
std::map<std::string, double> probabilities_of(const json::value& v) {
  if (!v.is_object()) invalid_type(v, "a map");
  std::map<std::string, double> out;
  for (const auto& kv : v.get_object()) out.insert_or_assign(std::string(kv.key()), number_of(kv.value()));
  return out;
}

// Turns an absent member into a failure, so the reference returned is valid as long as the JSON
// tree is. A JSON null passes and is left to the type check after it: "noul": null gives "invalid
// type: null, expected f64".
const json::value& need(const json::value* v, std::string_view name) {
  if (v == nullptr) missing(name);
  return *v;
}

Answer answer_from(const json::value& v) {
  // An answer is an object with its tag anywhere, or an array led by its tag
  // with the variant's members in declaration order.
  QuestionType t;
  // Both shapes are reduced to this one list of pointers into `v`, so the switch below needs to
  // know only one layout. A null entry marks an absent member.
  std::vector<const json::value*> fields;  // in declaration order of the variant
  static const std::vector<std::string_view> kNoul{"noul"};
  static const std::vector<std::string_view> kChoice{"choice", "confidence", "probabilities"};
  // The order is both the array layout and the index used in the switch below; a name added or
  // moved here needs the same change there.
  static const std::vector<std::string_view> kScore{"score", "confidence", "legend", "probabilities"};
  auto names_of = [](QuestionType type) -> const std::vector<std::string_view>& {
    return type == QuestionType::Noul ? kNoul : type == QuestionType::Choice ? kChoice : kScore;
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    t = tag_of(need(member(o, "type"), "type"));
    // Absent members are pushed as null rather than skipped, so each name keeps its index and the
    // list is as long as the names.
    for (auto name : names_of(t)) fields.push_back(member(o, name));
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) missing("type");
    t = tag_of(a[0]);
    const auto& names = names_of(t);
    // The tag takes one element: ["choice", "a", 0.9, {}] has three left for three names and
    // passes, and a fifth element fails.
    if (a.size() - 1 > names.size()) fail("invalid length, too many elements");
    // Element 0 is the tag, so member i sits at i + 1. For ["noul"] the single entry is null and
    // is reported as missing below.
    for (std::size_t i = 0; i < names.size(); ++i) fields.push_back(i + 1 < a.size() ? &a[i + 1] : nullptr);
  } else {
    invalid_type(v, "internally tagged enum Answer");
  }
  Answer ans;
  ans.type = t;
  switch (t) {
    case QuestionType::Noul: ans.noul = number_of(need(fields[0], "noul")); break;
    case QuestionType::Choice:
      ans.choice = text_of(need(fields[0], "choice"));
      ans.confidence = number_of(need(fields[1], "confidence"));
      ans.probabilities = probabilities_of(need(fields[2], "probabilities"));
      break;
    case QuestionType::Score:
      ans.score = number_of(need(fields[0], "score"));
      ans.confidence = number_of(need(fields[1], "confidence"));
      // The legend is the one optional member; absent, it is stored as a JSON null.
      ans.legend = fields[2] != nullptr ? *fields[2] : json::value(nullptr);
      ans.probabilities = probabilities_of(need(fields[3], "probabilities"));
      break;
  }
  return ans;
}

// Usage as a whole is optional, but once given it must hold both counts.
std::optional<Usage> usage_from(const json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  Usage u;
  if (v->is_object()) {
    u.input_tokens = u64_of(need(member(v->get_object(), "input_tokens"), "input_tokens"));
    u.output_tokens = u64_of(need(member(v->get_object(), "output_tokens"), "output_tokens"));
  } else if (v->is_array()) {
    const auto& a = v->get_array();
    if (a.size() != 2) fail(fmt::format("invalid length {}, expected struct Usage with 2 elements", a.size()));
    u.input_tokens = u64_of(a[0]);
    u.output_tokens = u64_of(a[1]);
  } else {
    invalid_type(*v, "struct Usage");
  }
  return u;
}

OstrelResponse response_from(const json::value& v) {
  const json::value* model = nullptr;
  const json::value* answers = nullptr;
  const json::value* usage = nullptr;
  if (v.is_object()) {
    const auto& o = v.get_object();
    model = member(o, "model");
    answers = member(o, "answers");
    usage = member(o, "usage");
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    // Two elements are a response without usage. The text names the full length of 3 for short and
    // long arrays alike.
    if (a.size() < 2 || a.size() > 3)
      fail(fmt::format("invalid length {}, expected struct OstrelResponse with 3 elements", a.size()));
    model = &a[0];
    answers = &a[1];
    usage = a.size() > 2 ? &a[2] : nullptr;
  } else {
    invalid_type(v, "struct OstrelResponse");
  }
  OstrelResponse r;
  r.model = text_of(need(model, "model"));
  const json::value& ans = need(answers, "answers");
  if (!ans.is_object()) invalid_type(ans, "a map");
  // One unreadable answer fails the whole response, even when the others are sound.
  for (const auto& kv : ans.get_object()) r.answers.insert_or_assign(std::string(kv.key()), answer_from(kv.value()));
  r.usage = usage_from(usage);
  return r;
}

// --- Duplicate members -------------------------------------------------

// A push parser handler that keeps one set of names per open object and
// stops at the first name seen twice.
struct DuplicateFinder {
  // The parser requires these limits from its handler; the largest size_t switches each of them
  // off.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The last set belongs to the innermost open object. Arrays add none, and {"a": {"a": 1}} has no
  // duplicate because the two names fall into different sets.
  std::vector<std::set<std::string>> open;
  // The name being assembled; it must be empty whenever a new one starts.
  std::string key;
  std::optional<std::string> found;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s.data(), s.size());
    if (!open.back().insert(key).second) {
      found = key;
      // A handler that returns false must also set the error code. For {"a": 1, "b": 2, "a": 3}
      // the scan ends at the second "a" with `found` set to it.
      ec = json::error::syntax;  // stop here
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

// Replaces the whole content of `out`; members it held before are lost.
void write_question(json::object& out, const Question& q) {
  json::object o;
  o.emplace("type", question_type_name(q.type));
  o.emplace("instructions", q.instructions);
  switch (q.type) {
    case QuestionType::Noul:
      // Without criteria the member is left out, which noul_from reads back as no criteria.
      if (q.noul_criteria) o.emplace("criteria", json::object{{"true", q.noul_criteria->when_true},
                                                             {"false", q.noul_criteria->when_false}});
      break;
    case QuestionType::Choice: {
      json::object c;
      for (const auto& [name, description] : q.choice_options) c.emplace(name, description);
      // Written even when there are no options, because choice_from requires the member.
      o.emplace("criteria", std::move(c));
      break;
    }
    case QuestionType::Score:
      o.emplace("criteria", json::array(q.score_levels.begin(), q.score_levels.end()));
      break;
  }
  (void)out;
  out = std::move(o);
}

}  // namespace

std::string json_kind_text(const json::value& v) { return kind_of(v); }

// Gives the names that tag_of accepts. The two must change together, or a written question could
// not be read back.
std::string_view question_type_name(QuestionType t) {
  switch (t) {
    case QuestionType::Noul: return "noul";
    case QuestionType::Choice: return "choice";
    case QuestionType::Score: return "score";
  }
  return "noul";
}

ReadResult<QuestionType> question_type_from_value(const json::value& v) {
  return capture([&] { return tag_of(v); });
}

// This reader and the next two take the variant as already decided: a "type" among the members is
// not looked at.
ReadResult<Question> read_noul_question(const json::object& members) {
  return capture([&] { return noul_from(member(members, "instructions"), member(members, "criteria")); });
}
ReadResult<Question> read_choice_question(const json::object& members) {
  return capture([&] { return choice_from(member(members, "instructions"), member(members, "criteria")); });
}
ReadResult<Question> read_score_question(const json::object& members) {
  return capture([&] { return score_from(member(members, "instructions"), member(members, "criteria")); });
}
ReadResult<Question> read_question(const json::value& v) {
  return capture([&] { return question_from(v); });
}
// Reads a whole map from id to question, although the name is singular.
ReadResult<QuestionMap> deserialize_question(const json::value& v) {
  return capture([&] { return questions_from(v); });
}
// Repeated names cannot be noticed here, since the value is already parsed; read_ask_input_text
// checks for them first.
ReadResult<AskInput> read_ask_input(const json::value& v) {
  return capture([&] { return ask_input_from(v); });
}

// Finds the first name that occurs twice within one object, at whatever depth. The error code is
// dropped on purpose: an empty result does not mean valid JSON, and the callers parse the text
// afterwards to learn that.
std::optional<std::string> first_duplicate_member(std::string_view text) {
  json::basic_parser<DuplicateFinder> p(json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more input follows, so the text is taken as complete.
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().found;
}

ReadResult<AskInput> read_ask_input_text(std::string_view text) {
  // Runs before the parse, so in {"a": 1, "a": the repeated name is reported and not the broken
  // syntax after it.
  if (auto dup = first_duplicate_member(text)) return {std::nullopt, fmt::format("duplicate field `{}`", *dup)};
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok) return {std::nullopt, "expected value"};
  return read_ask_input(v);
}

// The request is left unchanged; its state and questions are copied into the body, each question
// under its id.
std::string write_request_body(const JudgementRequest& request) {
  json::object questions;
  for (const auto& [id, q] : request.questions) {
    json::object o;
    write_question(o, q);
    questions.emplace(id, std::move(o));
  }
  json::object body;
  body.emplace("state", request.state);
  body.emplace("model", request.model);
  body.emplace("questions", std::move(questions));
  return lib::write_json(body);
}

ReadResult<OstrelResponse> read_ostrel_response(std::string_view body) {
  // Two answers under the same id reject the body here instead of one silently replacing the
  // other.
  if (auto dup = first_duplicate_member(body)) return {std::nullopt, fmt::format("duplicate field `{}`", *dup)};
  bool ok = false;
  json::value v = lib::parse_json(body, ok);
  if (!ok) return {std::nullopt, "expected value"};
  // The tree is local to this function, so the response must own everything it returns;
  // response_from copies the strings and the legend out of it.
  return capture([&] { return response_from(v); });
}

}  // namespace quorvelle::brisquel
