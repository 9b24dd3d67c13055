/*
 * Reads JSON arguments into the input structs of the judgement calls. Each public reader hands a
 * private *_from function to capture, which returns either the finished struct or the text of the
 * first error. Inside, a Record finds fields in object or array form, while text_of, u32_of and
 * sequence_of check the JSON kind and throw ReadFailure on a mismatch. How many candidates,
 * actions or agents are allowed is checked by the judgement calls, not here.
 */
#include "brisquel/inputs.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace quorvelle::brisquel {
namespace {

// Lets nested readers stop at the first error without passing results up by hand; capture catches
// it, so it does not leave the public readers.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text) { throw ReadFailure(text); }

[[noreturn]] void invalid_type(const json::value& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", json_kind_text(v), expected));
}

// One record's fields, found by key in an object or by position in an array.
class Record {
 public:
  // `fields` in declaration order; `required` of them must be present in an
  // array (the rest may be left off at its end).
  Record(const json::value& v, std::string_view name, std::initializer_list<std::string_view> fields,
         std::size_t required)
      : name_(name), fields_(fields) {
    if (v.is_object()) {
      object_ = &v.get_object();
    } else if (v.is_array()) {
      array_ = &v.get_array();
      // With IntentInput's three fields, two of them required, arrays of 2 or 3 elements pass
      // while 1 or 4 fail. Only trailing fields can be missing, so optional ones that may be left
      // off must come last in the list.
      if (array_->size() < required || array_->size() > fields_.size())
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", array_->size(), name_,
                         fields_.size()));
    } else {
      invalid_type(v, fmt::format("struct {}", name_));
    }
  }

  // The field's value, or nothing when it is absent.
  const json::value* find(std::string_view field) const {
    if (object_ != nullptr) {
      auto it = object_->find(field);
      return it == object_->end() ? nullptr : &it->value();
    }
    // A name's position in fields_ is its array index: in a two-element IntentInput array
    // `context` has index 2, which is past the end, so it counts as absent.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == field) return i < array_->size() ? &(*array_)[i] : nullptr;
    return nullptr;
  }

  const json::value& need(std::string_view field) const {
    const json::value* v = find(field);
    if (v == nullptr) fail(fmt::format("missing field `{}`", field));
    return *v;
  }

 private:
  std::string_view name_;
  // A copy of the names, because the array behind the initializer_list ends with the constructor
  // call.
  std::vector<std::string_view> fields_;
  // Points into the caller's JSON value, which must outlive the Record. Either this or array_ is
  // set, never both.
  const json::object* object_ = nullptr;
  const json::array* array_ = nullptr;
};

std::string text_of(const json::value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return std::string(v.get_string());
}

const json::array& sequence_of(const json::value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  return v.get_array();
}

// An unsigned 32-bit integer: no fraction, no exponent (those read as
// floating point), nothing negative or beyond 4294967295.
std::uint32_t u32_of(const json::value& v) {
  if (v.is_int64()) {
    auto n = v.get_int64();
    // The comparison is done in 64 bits, so -1 and 4294967296 are refused before the cast could
    // wrap them.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
      fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_uint64()) {
    auto n = v.get_uint64();
    if (n > std::numeric_limits<std::uint32_t>::max())
      fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  invalid_type(v, "u32");
}

template <typename T, typename F>
std::vector<T> list_of(const json::value& v, F read_one) {
  std::vector<T> out;
  // Keeps order and duplicates; an empty array gives an empty vector, and the first bad item ends
  // the whole read.
  for (const auto& item : sequence_of(v)) out.push_back(read_one(item));
  return out;
}

RerankCandidate rerank_candidate_from(const json::value& v) {
  // An array must hold all three fields, so title can be left out only in the object form.
  Record r(v, "RerankCandidate", {"id", "title", "text"}, 3);
  RerankCandidate c;
  c.id = text_of(r.need("id"));
  if (const json::value* title = r.find("title")) c.title = text_of(*title);  // null is an error
  c.text = text_of(r.need("text"));
  return c;
}

RerankInput rerank_input_from(const json::value& v) {
  Record r(v, "RerankInput", {"query", "candidates"}, 2);
  RerankInput in;
  in.query = text_of(r.need("query"));
  in.candidates = list_of<RerankCandidate>(r.need("candidates"), rerank_candidate_from);
  return in;
}

IntentAction intent_action_from(const json::value& v) {
  Record r(v, "IntentAction", {"id", "description"}, 2);
  // Braced initializers are evaluated left to right, so a bad id is reported before a bad
  // description.
  return {text_of(r.need("id")), text_of(r.need("description"))};
}

IntentInput intent_input_from(const json::value& v) {
  Record r(v, "IntentInput", {"text", "actions", "context"}, 2);
  IntentInput in;
  in.text = text_of(r.need("text"));
  in.actions = list_of<IntentAction>(r.need("actions"), intent_action_from);
  const json::value* context = r.find("context");
  // A missing context and an explicit null give the same result.
  in.context = context != nullptr ? *context : json::value(nullptr);
  return in;
}

AgentCandidate agent_candidate_from(const json::value& v) {
  Record r(v, "AgentCandidate", {"id", "label", "role", "activeTaskCount"}, 3);
  AgentCandidate a;
  a.id = text_of(r.need("id"));
  a.label = text_of(r.need("label"));
  a.role = text_of(r.need("role"));
  if (const json::value* count = r.find("activeTaskCount")) a.active_task_count = u32_of(*count);
  return a;
}

TaskAssignmentInput task_assignment_input_from(const json::value& v) {
  Record r(v, "TaskAssignmentInput", {"title", "description", "ownedFiles", "agents"}, 4);
  TaskAssignmentInput in;
  in.title = text_of(r.need("title"));
  in.description = text_of(r.need("description"));
  if (const json::value* files = r.find("ownedFiles")) in.owned_files = list_of<std::string>(*files, text_of);
  in.agents = list_of<AgentCandidate>(r.need("agents"), agent_candidate_from);
  return in;
}

AgentActivityInput agent_activity_input_from(const json::value& v) {
  Record r(v, "AgentActivityInput", {"label", "role", "output"}, 3);
  return {text_of(r.need("label")), text_of(r.need("role")), text_of(r.need("output"))};
}

// Stores f's struct in value, or leaves value empty and puts the ReadFailure text in error. Other
// exceptions, such as std::bad_alloc, pass through to the caller.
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

}  // namespace

ReadResult<RerankInput> read_rerank_input(const json::value& v) {
  return capture([&] { return rerank_input_from(v); });
}

ReadResult<IntentInput> read_intent_input(const json::value& v) {
  return capture([&] { return intent_input_from(v); });
}

ReadResult<TaskAssignmentInput> read_task_assignment_input(const json::value& v) {
  return capture([&] { return task_assignment_input_from(v); });
}

ReadResult<AgentActivityInput> read_agent_activity_input(const json::value& v) {
  return capture([&] { return agent_activity_input_from(v); });
}

}  // namespace quorvelle::brisquel
