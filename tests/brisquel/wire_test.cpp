// The judgement wire format: the exact bytes of a request body, the reader
// of caller JSON with its error texts, and the reader of the service's answer.
#include "brisquel/judgments.hpp"
#include "brisquel/wire.hpp"
#include "lib/json.hpp"

#include <gtest/gtest.h>

namespace quorvelle::brisquel {
namespace {

// A bad literal is recorded with its text but does not stop the test; the caller goes on with
// whatever value the parser gave back. A typo in a test's JSON thus shows up as its own failure.
json::value parse(std::string_view text) {
  bool ok = false;
  auto v = lib::parse_json(text, ok);
  EXPECT_TRUE(ok) << text;
  return v;
}

// Falls back to an empty map when the reader refuses the text, so the optional is not dereferenced
// without a value. The refusal is already recorded with its error by then, and the caller's
// comparison then fails instead of crashing.
QuestionMap questions(std::string_view text) {
  auto r = deserialize_question(parse(text));
  EXPECT_TRUE(r.ok()) << r.error;
  return r.value ? *r.value : QuestionMap{};
}

// Takes caller JSON the whole way: parse, question reader, request, writer. An expected string in
// these tests therefore fixes the result of all four steps, not of the writer alone.
std::string body(std::string_view state, std::string_view qs) {
  return write_request_body(new_judgement_request("umbo-latest", parse(state), questions(qs)));
}

// Whole strings are compared, so a body that means the same JSON but has another member order or
// one extra space fails. Inputs are deliberately out of order: the first gives criteria,
// instructions, type and must leave as type, instructions, criteria.
TEST(RequestBody, IsCompactWithItsMembersInTheFixedOrder) {
  // noul with criteria, noul without (null criteria is absent), a choice with
  // its options in byte order, a score with levels of any JSON kind.
  EXPECT_EQ(body(R"("s")", R"({"q":{"criteria":{"false":"no","true":"yes"},"instructions":"Is it?","type":"noul"}})"),
            R"({"state":"s","model":"umbo-latest","questions":{"q":{"type":"noul","instructions":"Is it?",)"
            R"("criteria":{"true":"yes","false":"no"}}}})");
  // Neither the state nor the instructions need to be strings. Both objects here must come out as
  // nested JSON, not as quoted text.
  EXPECT_EQ(body(R"({"a":[1,2]})", R"({"q":{"type":"noul","instructions":{"x":"y"},"criteria":null}})"),
            R"({"state":{"a":[1,2]},"model":"umbo-latest","questions":{"q":{"type":"noul","instructions":{"x":"y"}}}})");
  EXPECT_EQ(body(R"("s")", R"({"c":{"type":"choice","instructions":"Pick","criteria":{"b":{"x":1},"a":"first"}}})"),
            R"({"state":"s","model":"umbo-latest","questions":{"c":{"type":"choice","instructions":"Pick",)"
            R"("criteria":{"a":"first","b":{"x":1}}}}})");
  // Score levels keep the order of the array, unlike choice options, which are sorted: low, the
  // object, high leave exactly as they came.
  EXPECT_EQ(body(R"("s")", R"({"r":{"type":"score","instructions":"Rate","criteria":["low",{"k":2},"high"]}})"),
            R"({"state":"s","model":"umbo-latest","questions":{"r":{"type":"score","instructions":"Rate",)"
            R"("criteria":["low",{"k":2},"high"]}}})");
  // Ids in byte order, not numeric order.
  EXPECT_EQ(body(R"(1)", R"({"q2":["noul","b"],"q10":["noul","a"]})"),
            R"({"state":1,"model":"umbo-latest","questions":{"q10":{"type":"noul","instructions":"a"},)"
            R"("q2":{"type":"noul","instructions":"b"}}})");
}

TEST(RequestBody, CommandRiskQuestionIsSentExactly) {
  // Without a working folder the state still carries `cwd`, as null. Leaving the member out would
  // change the bytes compared below.
  auto request = new_judgement_request("umbo-latest", command_risk_state("rm -rf ~", std::nullopt),
                                       one_question_map("destructive", command_risk_noul()));
  EXPECT_EQ(write_request_body(request),
            R"({"state":{"command":"rm -rf ~","cwd":null},"model":"umbo-latest","questions":{"destructive":)"
            R"({"type":"noul","instructions":"Would running `command` in a shell delete, overwrite, or irreversibly )"
            R"(change files, git history, databases, or system state beyond a normal build, test, or read?",)"
            R"("criteria":{"true":{"what":"Irreversible or destructive effect","examples":["rm -rf build/ ~",)"
            R"("git push --force","git reset --hard","del /s /q","DROP TABLE users","format D:"]},"false":)"
            R"({"what":"Read-only or routine development command","examples":["ls","git status","cargo build",)"
            R"("pnpm test","git commit -m msg"]}}}}})");
  // The length is checked apart from the text, so a space lost where the raw literals above are
  // joined cannot slip into both places unnoticed.
  EXPECT_EQ(command_risk_noul().instructions.as_string().size(), 161u);
  // With a folder given, the same `cwd` member holds a string and still comes after `command`.
  EXPECT_EQ(lib::write_json(command_risk_state("ls", std::string("/w"))), R"({"command":"ls","cwd":"/w"})");
}

TEST(QuestionReader, ReportsTheFirstProblemWithItsTemplate) {
  struct Row {
    const char* input;
    const char* error;
  };
  // Some rows break two rules and so fix the order of the checks: `{"type":3}` also lacks
  // instructions, but the tag is reported first. An empty array gives "missing field `type`"
  // because a question may be written as an array starting with its tag, while the bare string
  // "noul" is not a question at all.
  const Row rows[] = {
      {R"("x")", R"(invalid type: string "x", expected a map)"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"a":5})", "invalid type: integer `5`, expected internally tagged enum Question"},
      {R"({"a":"noul"})", R"(invalid type: string "noul", expected internally tagged enum Question)"},
      {R"({"a":{"instructions":"i"}})", "missing field `type`"},
      {R"({"a":[]})", "missing field `type`"},
      {R"({"a":{"type":"maybe","instructions":"i"}})", "unknown variant `maybe`, expected one of `noul`, `choice`, `score`"},
      {R"({"a":{"type":3}})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"a":{"type":null}})", "invalid type: null, expected variant identifier"},
      {R"({"a":{"type":"noul"}})", "missing field `instructions`"},
      {R"({"a":{"type":"choice","instructions":"i"}})", "missing field `criteria`"},
      {R"({"a":{"type":"score","instructions":"i"}})", "missing field `criteria`"},
      {R"({"a":{"type":"choice","instructions":"i","criteria":["x"]}})", "invalid type: sequence, expected a map"},
      {R"({"a":{"type":"score","instructions":"i","criteria":{}}})", "invalid type: map, expected a sequence"},
      {R"({"a":{"type":"score","instructions":"i","criteria":true}})", "invalid type: boolean `true`, expected a sequence"},
      {R"({"a":{"type":"noul","instructions":"i","criteria":{"true":1}}})", "missing field `false`"},
      {R"({"a":{"type":"noul","instructions":"i","criteria":{"false":1}}})", "missing field `true`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto r = deserialize_question(parse(row.input));
    EXPECT_FALSE(r.ok());
    // The whole text must match. It does not mention the question's id: every row that has a
    // question calls it `a`, and no expected error says so.
    EXPECT_EQ(r.error, row.error);
  }
}

TEST(QuestionReader, TakesTheTagAnywhereArraysAndSkipsUnknownMembers) {
  // Question `a` has its type last, so the reader cannot rely on knowing the kind when it meets
  // the criteria. `b` and `c` use the array form, read by position: type, instructions, criteria.
  auto qs = questions(
      R"({"a":{"instructions":"i","legend":"ignored","criteria":{"true":1,"false":2,"maybe":3},"type":"noul"},)"
      R"("b":["choice","pick",{}],"c":["score","rate",[{"level":0},1]],"d":{"type":"noul","instructions":"x"}})");
  // Fatal on purpose: the checks below read fields of all four questions and mean nothing if one
  // was dropped.
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs["a"].noul_criteria->when_false, 2);
  EXPECT_EQ(qs["b"].type, QuestionType::Choice);  // no options: refused later, by the client's limits
  EXPECT_TRUE(qs["b"].choice_options.empty());
  EXPECT_EQ(qs["c"].score_levels.size(), 2u);
  // A noul question without criteria leaves the optional empty; only `choice` and `score` insist
  // on the member.
  EXPECT_FALSE(qs["d"].noul_criteria);
}

TEST(AskInputReader, NeedsStateAndQuestionsAndRefusesDuplicates) {
  struct Row {
    const char* input;
    const char* error;
  };
  // A null state counts as present: `{"state":null}` is faulted for its missing questions, not for
  // the state. Duplicates are refused at the top level and inside a question, and these rows start
  // from text, where the repeated member can still be seen.
  const Row rows[] = {
      {R"({"questions":{}})", "missing field `state`"},
      {R"({"state":null})", "missing field `questions`"},
      {R"({"state":1,"questions":[]})", "invalid type: sequence, expected a map"},
      {R"({"state":1,"questions":{},"model":7})", "invalid type: integer `7`, expected a string"},
      {R"({"state":1,"state":2,"questions":{}})", "duplicate field `state`"},
      {R"({"state":1,"questions":{"a":{"type":"noul","type":"noul","instructions":"i"}}})", "duplicate field `type`"},
      {R"("text")", R"(invalid type: string "text", expected struct AskInput)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto r = read_ask_input_text(row.input);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, row.error);
  }
  // Null means two things here: for `model` it equals leaving the member out, for `state` it is an
  // ordinary value to be judged. The unknown `extra` is skipped.
  auto ok = read_ask_input_text(R"({"extra":1,"model":null,"questions":{"a":["noul","i"]},"state":null})");
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_FALSE(ok.value->model);
  EXPECT_TRUE(ok.value->state.is_null());
  // The array form is read by position as state, questions, model, this time from a value that is
  // already parsed.
  auto seq = read_ask_input(parse(R"(["s",{"a":["noul","i"]},"m"])"));
  ASSERT_TRUE(seq.ok()) << seq.error;
  EXPECT_EQ(*seq.value->model, "m");
}

TEST(AnswerReader, ReadsEveryVariantAndRefusesWhatIsNotAnAnswer) {
  // The integer 1 must be read as the probability 1.0, `t` is an answer in array form, and a null
  // `usage` is the same as none.
  auto r = read_ostrel_response(
      R"({"extra":true,"answers":{"n":{"noul":1,"type":"noul","x":0},"c":{"type":"choice","choice":"a",)"
      R"("confidence":0.7,"probabilities":{"b":0.3,"a":0.7}},"s":{"type":"score","score":2,"confidence":0.9,)"
      R"("probabilities":{}},"t":["noul",0.25]},"model":"umbo-1","usage":null})");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value->model, "umbo-1");
  EXPECT_EQ(r.value->answers.at("n").noul, 1.0);
  EXPECT_EQ(r.value->answers.at("c").choice, "a");
  // Answer `s` came without a legend, which is read as JSON null instead of refusing the response.
  EXPECT_TRUE(r.value->answers.at("s").legend.is_null());
  EXPECT_EQ(r.value->answers.at("t").noul, 0.25);
  EXPECT_FALSE(r.value->usage);

  // Both levels use arrays: model, answers, usage outside, and inside usage the second number, 4,
  // is the output count.
  auto arrays = read_ostrel_response(R"(["m",{},[3,4]])");
  ASSERT_TRUE(arrays.ok()) << arrays.error;
  EXPECT_EQ(arrays.value->usage->output_tokens, 4u);

  // Only the refusal is checked, not its text. The array rows bound the length from both sides:
  // `["m"]` lacks the answers, four elements are one too many, and so are three numbers in usage.
  // Text that is no JSON must come back as a failed result too.
  for (const char* bad : {
           R"({"answers":{}})",                                            // no model
           R"({"model":"m","model":"n","answers":{}})",                    // a member twice
           R"({"model":"m","answers":{"a":{"type":"noul"}}})",             // no probability
           R"({"model":"m","answers":{"a":{"type":"choice","choice":"x","confidence":1}}})",
           R"({"model":"m","answers":{},"usage":{"input_tokens":1}})",
           R"({"model":"m","answers":{},"usage":[1,2,3]})",
           R"(["m"])", R"(["m",{},null,1])", "not json", R"({"model":"m","answers":{"a":{"type":"other"}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_ostrel_response(bad).ok());
  }
}

TEST(SharedHelpers, ClipFindAndNoulProbability) {
  std::string exact(4000, 'x');
  EXPECT_EQ(clip_text(exact), exact);
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\xC3\xA9";  // é: two bytes, one character
  // The limit is 4000 characters, not bytes: 4001 times é is 8002 bytes, and the cut keeps 8000 of
  // them. The ellipsis comes on top of the 4000.
  EXPECT_EQ(clip_text(wide), wide.substr(0, 8000) + "\u2026");
  EXPECT_EQ(clip_text(exact + "y"), exact + "\u2026");

  // One answer of each kind, so that each helper below can be asked for the right kind and for the
  // wrong one.
  auto r = read_ostrel_response(R"({"model":"m","answers":{"destructive":{"type":"choice","choice":"a",)"
                                R"("confidence":1,"probabilities":{}},"ok":{"type":"noul","noul":0.5}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*noul_probability(r.value->answers, "ok").value, 0.5);
  // An answer that exists but is of another kind is reported as missing, with the code DECODE.
  auto wrong = noul_probability(r.value->answers, "destructive");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(brisquel_error_code(wrong.error), "DECODE");
  EXPECT_EQ(brisquel_error_text(wrong.error), "unexpected Brisquel response: missing noul answer `destructive`");
  // An unknown name gives a null pointer here, not an error, so callers have to check it.
  EXPECT_EQ(find_answer(r.value->answers, "none"), nullptr);
  EXPECT_EQ(choice_answer(*r.value, "destructive").value->choice, "a");
  EXPECT_EQ(brisquel_error_text(choice_answer(*r.value, "ok").error),
            "unexpected Brisquel response: missing choice answer `ok`");
}

}  // namespace
}  // namespace quorvelle::brisquel
