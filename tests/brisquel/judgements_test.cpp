// The typed judgements through the command table against a local fake of
// the service: the exact request bodies, the thresholds at and just below
// their values, which checks come before the endpoint is resolved, the
// argument records, and rerank's bounded fan-out.
#include "fake_judgement_service.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvelle::testing {
namespace {

using namespace std::chrono_literals;

// The tests compare replies as whole JSON text, so the order of the fields counts as well as their
// values. This is the reply once `key_` is reset, because SetUp has already removed the keychain
// entry.
const std::string kNotConfigured =
    R"({"success":false,"code":"NOT_CONFIGURED","error":"Brisquel API key is not configured"})";

// `detail` is pasted into the JSON without escaping, so it must not contain double quotes or
// backslashes. The backticks used in the service's messages are fine.
std::string invalid_request(const std::string& detail) {
  return R"({"success":false,"code":"INVALID_REQUEST","error":"invalid Brisquel request: )" + detail + R"("})";
}

std::string decode_error(const std::string& detail) {
  return R"({"success":false,"code":"DECODE","error":"unexpected Brisquel response: )" + detail + R"("})";
}

// A service answer with the given answers, each a JSON object text.
std::string answers_body(const std::vector<std::pair<std::string, std::string>>& answers) {
  std::string body = R"({"model":"umbo-test","answers":{)";
  // The inner parentheses make a std::string first. Without them the separator and the quote would
  // be two character pointers, which cannot be added.
  for (std::size_t i = 0; i < answers.size(); ++i)
    body += (i ? "," : "") + ("\"" + answers[i].first + "\":" + answers[i].second);
  // Closes `answers` and then the outer object. With no answers given the body is still well
  // formed and has an empty `answers` object.
  return body + "}}";
}

// The confidence is passed as text and goes into the body unquoted, so a test controls the digits
// that the client parses, for example 0.69999 just below a threshold of 0.7.
std::string choice(const std::string& option, const std::string& confidence) {
  return R"({"type":"choice","choice":")" + option + R"(","confidence":)" + confidence + R"(,"probabilities":{}})";
}

std::string noul(const std::string& p) { return R"({"type":"noul","noul":)" + p + "}"; }

std::string score(const std::string& s, const std::string& confidence) {
  return R"({"type":"score","score":)" + s + R"(,"confidence":)" + confidence + R"(,"probabilities":{}})";
}

// The members are built in the order they are declared and destroyed in reverse. `fake_` has to
// stand before `url_`, which asks it for its port, and `app_` comes last so that it is built after
// the environment is set and goes away while the fake still listens.
class Judgements : public ::testing::Test {
 protected:
  // Runs after all the members have been constructed, `app_` included. The key is deleted so that
  // `key_` is the only source of one; a leftover entry would break the tests that reset `key_` and
  // expect NOT_CONFIGURED.
  void SetUp() override {
    use_test_keychain();
    platform::keychain_delete(platform::kKeychainBrisquelApiKey);
  }
  // A responder may hold references to locals of the test body, such as a Sequencer, while `fake_`
  // lives on until the fixture is destroyed. Dropping the responder here keeps a late request from
  // calling into those locals.
  void TearDown() override { fake_.respond_with(nullptr); }

  // Separates two kinds of failure. Arguments that the command table refuses come back as
  // "rejected: " and plain text, while a failure inside the command is an ordinary reply with
  // "success":false and has no prefix.
  std::string call(const std::string& name, lib::json::object args) {
    auto r = app_.invoke(name, std::move(args));
    return r.ok ? lib::write_json(r.value) : "rejected: " + r.text;
  }

  // Needs at least one recorded request, since back() on an empty vector is undefined. "Last"
  // means last to arrive, so it is of use only after calls that send a single request.
  std::string last_body() const { return fake_.requests().back().body; }

  ScopedEnv model_{"BRISQUEL_MODEL", std::nullopt};
  FakeJudgementService fake_;
  ScopedEnv url_{"BRISQUEL_API_URL", fake_.url()};
  // Optional so that a test can take the key away halfway with reset() and bring it back with
  // emplace(), while the rest of the fixture stays as it is.
  std::optional<ScopedEnv> key_{std::in_place, "BRISQUEL_API_KEY", "sk-judgements-01"};
  TestApp app_;
};

// --- Rerank -----------------------------------------------------------------

lib::json::object candidate(const std::string& id, const std::string& text) { return {{"id", id}, {"text", text}}; }

// Passing {} as the candidates gives an empty array, which the count checks below rely on.
lib::json::object rerank_args(lib::json::array candidates, const std::string& query = "where is the cache?") {
  return {{"input", {{"query", query}, {"candidates", std::move(candidates)}}}};
}

// The candidate's text, as sent in the request's state.
std::string sent_text(const RecordedRequest& r) {
  // The text is copied into a std::string because the parsed document is a temporary that ends
  // with this statement. at() throws if a part of the path is missing, so this suits rerank
  // requests only.
  return std::string(boost::json::parse(r.body).at("state").at("candidate").at("text").as_string());
}

// Pins the whole request body, wording and key order included, then the clipping of long fields,
// and last whether the count or the key is checked first.
TEST_F(Judgements, RerankRequestBodyAndCheckOrder) {
  fake_.push({200, answers_body({{"relevant", noul("0.9")}})});
  EXPECT_EQ(call("brisquel_rerank", rerank_args({candidate("n1", "The cache lives in ~/.cache")})),
            R"({"ranked":[{"id":"n1","relevance":0.9}],"success":true})");
  EXPECT_EQ(last_body(),
            R"({"state":{"query":"where is the cache?","candidate":{"title":"","text":"The cache lives in ~/.cache"}},)"
            R"("model":"umbo-latest","questions":{"relevant":{"type":"noul","instructions":"Does `candidate` contain )"
            R"(information that answers or directly supports `query`?","criteria":{"true":"The note states facts, )"
            R"(decisions, or instructions that the query is looking for","false":"The note only shares keywords or a )"
            R"(broad topic with the query"}}}})");

  // The text is clipped; the query and the title are sent whole.
  std::string long_query(5000, 'q');
  // All three fields are 5000 characters long, so one request shows which of them is clipped: the
  // text comes out as 4000 characters and an ellipsis, and the title and the query keep all 5000.
  lib::json::object with_title{{"id", "n2"}, {"title", std::string(5000, 't')}, {"text", std::string(5000, 'x')}};
  fake_.push({200, answers_body({{"relevant", noul("0.1")}})});
  call("brisquel_rerank", rerank_args({with_title}, long_query));
  // Compares only what stands before the model, that is the state. The questions do not depend on
  // the candidate and were compared in full above.
  EXPECT_EQ(last_body().substr(0, last_body().find(R"(,"model":)")),
            R"({"state":{"query":")" + long_query + R"(","candidate":{"title":")" + std::string(5000, 't') +
                R"(","text":")" + std::string(4000, 'x') + "\u2026\"}}");

  // The count is checked after the endpoint: without a key even an empty
  // list is NOT_CONFIGURED.
  lib::json::array fifty_one;
  // 51 is one more than the limit, so together with the empty list it covers both ends of the
  // range 1-50.
  for (int i = 0; i < 51; ++i) fifty_one.push_back(candidate("n" + std::to_string(i), "t"));
  EXPECT_EQ(call("brisquel_rerank", rerank_args({})), invalid_request("provide 1-50 candidates"));
  EXPECT_EQ(call("brisquel_rerank", rerank_args(fifty_one)), invalid_request("provide 1-50 candidates"));
  key_.reset();
  EXPECT_EQ(call("brisquel_rerank", rerank_args({})), kNotConfigured);
  EXPECT_EQ(call("brisquel_rerank", rerank_args(fifty_one)), kNotConfigured);
  // Only the two scripted calls reached the service. The four calls refused for their count or for
  // the missing key sent nothing.
  EXPECT_EQ(fake_.request_count(), 2u);
}

// A candidate that fails is left out as long as another one succeeds. The last call has a state of
// 100050 bytes: the query's 100000, 47 for the JSON around the values and 3 for the text. Both
// texts have three letters, so the message is the same whichever candidate fails first.
TEST_F(Judgements, RerankLeavesOutFailedCandidatesAndKeepsDuplicateIds) {
  // A queue would hand out answers by order of arrival, which is not fixed when several requests
  // run at once. Choosing by the candidate's text ties each answer to its candidate.
  fake_.respond_with([](const RecordedRequest& r) -> ScriptedAnswer {
    std::string text = sent_text(r);
    if (text == "broken") return {400, "bad note"};
    if (text == "unanswered") return {200, answers_body({{"other", noul("0.99")}})};
    return {200, answers_body({{"relevant", noul(text == "low" ? "0.2" : text == "high" ? "0.8" : "0.5")}})};
  });
  // "b" fails with HTTP 400 and "d" gets an answer under another id, so both drop out. The rest
  // are sorted by falling relevance, 0.8, 0.5, 0.2, and the two candidates named "c" both stay.
  lib::json::array candidates{candidate("a", "low"), candidate("b", "broken"), candidate("c", "high"),
                              candidate("c", "mid"), candidate("d", "unanswered")};
  EXPECT_EQ(call("brisquel_rerank", rerank_args(candidates)),
            R"({"ranked":[{"id":"c","relevance":0.8},{"id":"c","relevance":0.5},{"id":"a","relevance":0.2}],)"
            R"("success":true})");
  // With no candidate left to rank, the reply is the candidate's own error and not an empty list.
  EXPECT_EQ(call("brisquel_rerank", rerank_args({candidate("d", "unanswered")})),
            decode_error("missing noul answer `relevant`"));
  // A query too long for the state limit fails every candidate alike.
  EXPECT_EQ(
      call("brisquel_rerank", rerank_args({candidate("a", "low"), candidate("c", "mid")}, std::string(100000, 'q'))),
      invalid_request("state is 100050 bytes; the limit is 98304"));
}

// Holds the rerank requests back and answers them one at a time, always
// once every request that can be in flight has arrived (eight, or all that
// are left), choosing the waiting note with the highest number. A request
// that arrives after an answer shows that the answered candidate's task has
// finished: it gave its permit back only after handing in its result. So the
// answers' order is the order in which the tasks finished, except among the
// last eight, which have nothing left to wait for them.
class Sequencer {
 public:
  using AnswerFor = std::function<ScriptedAnswer(std::size_t order, int note)>;
  // `total` must be the number of requests that will really arrive. If it is too high, the last
  // waiting requests are held for an arrival that never comes and end in the 60 second timeout.
  Sequencer(std::size_t total, AnswerFor answer) : total_(total), answer_(std::move(answer)) {}

  // Runs on the connection thread of each request and blocks there until pick() names this
  // request's note. `go_` lets one note through at a time, so `order_` records the answers in the
  // order they were released.
  ScriptedAnswer respond(const RecordedRequest& r) {
    // Skips the five characters of "note " and reads the number, which is also the candidate's
    // index in the input.
    int note = std::stoi(sent_text(r).substr(5));  // "note 17"
    std::unique_lock lock(mutex_);
    waiting_.push_back(note);
    // True only for the arrival that completes the first batch, so the pause happens once. With 9
    // requests in total that is the eighth arrival.
    if (order_.empty() && waiting_.size() == std::min<std::size_t>(8, total_)) {
      // Before the first answer, give a client that sends too many at once
      // the time to show it (the fake counts them); a correct one sends no more.
      lock.unlock();
      // The mutex is free during the pause so that a surplus request can get in. No answer slips
      // out meanwhile: the earlier arrivals ran pick() when too few were waiting, and only a
      // further arrival would run it again.
      std::this_thread::sleep_for(200ms);
      lock.lock();
    }
    // Each arrival may be the one that completes the batch, so each tries to release a note, which
    // can be its own or that of another waiting thread.
    pick();
    // Bounded only so that a broken client cannot hang the test.
    if (!cv_.wait_for(lock, 60s, [&] { return go_ == note; })) return {500, "the sequencer gave up"};
    // `go_` has to be cleared and the note removed before the second pick(). With `go_` still set,
    // pick() would return at once; with the note still listed, it could be chosen again although
    // its thread has moved on, and the others would wait for nothing.
    go_ = -1;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), note));
    order_.push_back(note);
    // The zero-based place of this answer in the finishing order, which the callback uses to
    // choose what to reply.
    std::size_t k = order_.size() - 1;
    // Matters at the end of the run. With 50 requests, after the 43rd answer 7 are left and all 7
    // are waiting, so no arrival will trigger the next release and it has to happen here. Earlier
    // on, 7 are waiting where 8 are needed, and this call does nothing.
    pick();
    // Called with the mutex held, so the callback must not call order(), which would lock the same
    // mutex again.
    return answer_(k, note);
  }

  std::vector<int> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  // The caller must hold `mutex_`. Does nothing while a released note has not yet been taken up,
  // so two notes are never released together.
  void pick() {
    if (go_ != -1 || waiting_.empty()) return;
    // Asks for eight waiting requests, or as many as are still unanswered. After 10 of 50 answers
    // 8 must be waiting; after 45 of 50 it is 5.
    if (waiting_.size() < std::min<std::size_t>(8, total_ - order_.size())) return;
    // Taking the highest number makes the finishing order differ from the input order, so a test
    // can tell the two apart.
    go_ = *std::max_element(waiting_.begin(), waiting_.end());
    // All the waiting threads share one condition variable but each looks for its own note. Waking
    // just one could wake the wrong thread and leave the chosen one asleep.
    cv_.notify_all();
  }

  const std::size_t total_;
  AnswerFor answer_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> waiting_;
  std::vector<int> order_;
  // -1 means that no note is released. It cannot clash with a real note, since those count from 0.
  int go_ = -1;
};

// The text carries the number that Sequencer::respond reads back, and the id carries the same
// number so that a ranked entry can be matched with `order_`.
lib::json::array notes(int n) {
  lib::json::array out;
  for (int i = 0; i < n; ++i) out.push_back(candidate("n" + std::to_string(i), "note " + std::to_string(i)));
  return out;
}

// Checks two things in one run: that no more than eight requests are open at once, and that
// candidates of equal relevance are ranked in the order in which they finished.
TEST_F(Judgements, RerankKeepsEightInFlightAndSortsTiesByCompletion) {
  // The first 42 to finish tie at 0.5; the last eight, whose finishing
  // order the sequencer cannot pin down, get falling lower relevances.
  auto relevance = [](std::size_t k) { return k < 42 ? 0.5 : 0.4 - 0.01 * static_cast<double>(k - 42); };
  // Relevance depends on the finishing place and not on the note. Places 0 to 41 get 0.5, place 42
  // gets 0.4 and place 49 gets 0.33. The number is written as JSON text precise enough to compare
  // equal as a double below.
  Sequencer seq(50, [&](std::size_t k, int) -> ScriptedAnswer {
    return {200, answers_body({{"relevant", noul(lib::write_json(relevance(k)))}})};
  });
  fake_.respond_with([&](const RecordedRequest& r) { return seq.respond(r); });
  auto reply = app_.invoke("brisquel_rerank", rerank_args(notes(50)));
  ASSERT_TRUE(reply.ok) << reply.text;
  // Equality tests both sides: a client that sends more than eight at once fails, and so does one
  // that never reaches eight.
  EXPECT_EQ(fake_.max_in_flight(), 8u);
  EXPECT_EQ(fake_.request_count(), 50u);

  const auto& ranked = reply.value.at("ranked").as_array();
  auto order = seq.order();
  ASSERT_EQ(ranked.size(), 50u);
  ASSERT_EQ(order.size(), 50u);
  std::vector<int> input_order(50);
  for (int i = 0; i < 50; ++i) input_order[i] = i;
  EXPECT_NE(order, input_order);  // so the ties below are not merely in input order
  // Up to place 41 the relevances are equal, so the ids match only if ties keep the finishing
  // order. From place 42 on the falling relevance alone decides, whichever task finished first.
  for (std::size_t k = 0; k < 50; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ranked[k].at("id").as_string(), "n" + std::to_string(order[k]));
    EXPECT_EQ(ranked[k].at("relevance").as_double(), relevance(k));
  }
  EXPECT_EQ(reply.value.at("success"), true);
}

// Nine is the smallest total that pins down the first failure. The ninth request can arrive only
// when the first answered candidate has finished, and until then no second answer is released.
TEST_F(Judgements, RerankWhereEveryCandidateFailsRepliesTheFirstFailureToArrive) {
  Sequencer seq(9, [](std::size_t k, int) -> ScriptedAnswer {
    return {400, k == 0 ? "first to finish" : "finished later " + std::to_string(k)};
  });
  fake_.respond_with([&](const RecordedRequest& r) { return seq.respond(r); });
  EXPECT_EQ(call("brisquel_rerank", rerank_args(notes(9))),
            R"({"success":false,"code":"UPSTREAM","error":"Brisquel returned HTTP 400: first to finish"})");
  // The first note released is the highest of eight different ones, so it is at least 7. A client
  // that reported the first input candidate's failure would give a different message.
  EXPECT_NE(seq.order().at(0), 0);  // not the first candidate of the input
}

TEST_F(Judgements, RerankArguments) {
  const std::string prefix = "rejected: invalid args `input` for command `brisquel_rerank`: ";
  struct Row {
    lib::json::value input;
    std::string reply;
  };
  // A title may be missing, as in the tests above, but a null title is refused. The positional
  // candidate has two elements, id and text, and is refused because that form needs all three.
  const Row rows[] = {
      {lib::json::object{{"query", "q"}, {"candidates", {{{"id", "a"}, {"title", nullptr}, {"text", "t"}}}}},
       prefix + "invalid type: null, expected a string"},
      {lib::json::object{{"query", "q"}, {"candidates", {{{"id", "a"}}}}}, prefix + "missing field `text`"},
      {lib::json::object{{"query", "q"}, {"candidates", {{{"text", "t"}}}}}, prefix + "missing field `id`"},
      {lib::json::object{{"candidates", lib::json::array{}}}, prefix + "missing field `query`"},
      {lib::json::object{{"query", "q"}, {"candidates", "a"}},
       prefix + R"(invalid type: string "a", expected a sequence)"},
      {lib::json::array{"q", lib::json::array{lib::json::array{"a", "t"}}},
       prefix + "invalid length 2, expected struct RerankCandidate with 3 elements"},
      {"q", prefix + R"(invalid type: string "q", expected struct RerankInput)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(lib::write_json(row.input));
    EXPECT_EQ(call("brisquel_rerank", {{"input", row.input}}), row.reply);
  }
  // Compares only the start of the message, so the wording for a wholly missing argument is left
  // open.
  EXPECT_EQ(call("brisquel_rerank", {}).rfind("rejected: invalid args `input`", 0), 0u);
  // All the refusals above come from reading the arguments, before anything is sent.
  EXPECT_EQ(fake_.request_count(), 0u);

  // Positional forms, and unknown keys ignored.
  fake_.push({200, answers_body({{"relevant", noul("0.5")}})});
  // The inner list has three elements, so it is taken as an array. Lists of exactly two elements
  // that start with a string would be turned into an object's keys and values.
  EXPECT_EQ(call("brisquel_rerank", {{"input", lib::json::array{"q", {{"a", "T", "t"}}}}}),
            R"({"ranked":[{"id":"a","relevance":0.5}],"success":true})");
  // Shows the positional order id, title, text: "T" has landed in the title and "t" in the text.
  EXPECT_TRUE(last_body().starts_with(R"({"state":{"query":"q","candidate":{"title":"T","text":"t"}},)"));
}

// --- Mission complexity -----------------------------------------------------

TEST_F(Judgements, MissionComplexityBodyAndThreshold) {
  // 0.7 is the threshold and still counts: at 0.7 the option is returned, while at 0.69999 below
  // it becomes null and the confidence is reported all the same.
  fake_.push({200, answers_body({{"complexity", choice("simple", "0.7")}})});
  EXPECT_EQ(call("brisquel_mission_complexity", {{"mission", "Fix the typo in the README"}}),
            R"({"complexity":"simple","confidence":0.7,"success":true})");
  EXPECT_EQ(last_body(),
            R"({"state":{"mission":"Fix the typo in the README"},"model":"umbo-latest","questions":{"complexity":)"
            R"({"type":"choice","instructions":"How much engineering work does `mission` ask a team of coding )"
            R"(agents to do?","criteria":{"complex":"Broad or open-ended work: architecture, several subsystems, a )"
            R"(new product area, a migration or research","simple":"A small, well-defined change: one file or )"
            R"(component, a bug fix, a copy or config edit, a short script","standard":"A typical feature or )"
            R"(refactor that touches a few files or one subsystem"}}}})");

  fake_.push({200, answers_body({{"complexity", choice("simple", "0.69999")}})});
  // An empty mission is not refused. It is sent like any other, which the request count at the end
  // confirms.
  EXPECT_EQ(call("brisquel_mission_complexity", {{"mission", ""}}),
            R"({"complexity":null,"confidence":0.69999,"success":true})");
  // The option is passed through as the service named it.
  fake_.push({200, answers_body({{"complexity", choice("gigantic", "1")}})});
  // 4001 characters is one over the limit, so the clipped text has 4000 and an ellipsis. The
  // service's confidence of 1 comes back as 1.0 because it is written as a floating point number.
  EXPECT_EQ(call("brisquel_mission_complexity", {{"mission", std::string(4001, 'm')}}),
            R"({"complexity":"gigantic","confidence":1.0,"success":true})");
  EXPECT_TRUE(last_body().starts_with(R"({"state":{"mission":")" + std::string(4000, 'm') + "\u2026\"},"));
  // The id is right but the answer is a score and not a choice. An answer of the wrong type is
  // reported as missing.
  fake_.push({200, answers_body({{"complexity", score("1", "0.9")}})});
  EXPECT_EQ(call("brisquel_mission_complexity", {{"mission", "x"}}),
            decode_error("missing choice answer `complexity`"));

  key_.reset();
  EXPECT_EQ(call("brisquel_mission_complexity", {{"mission", "x"}}), kNotConfigured);
  EXPECT_EQ(fake_.request_count(), 4u);
  // The key is still gone here, so this also shows that a wrong argument type is refused before
  // the key is looked for.
  EXPECT_EQ(call("brisquel_mission_complexity", {{"mission", 3}}).rfind("rejected: invalid args `mission`", 0), 0u);
}

// --- Intent routing ---------------------------------------------------------

lib::json::object action(const std::string& id, const std::string& description) {
  return {{"id", id}, {"description", description}};
}

// The scripted confidence of 0.85 is the lowest that gives "execute". The actions passed in
// include a duplicate id and one named "none", to show what becomes of each in the criteria.
TEST_F(Judgements, RouteIntentBodyOptionsAndDecisions) {
  fake_.push({200, answers_body({{"action", choice("new_terminal", "0.85")}})});
  // The criteria hold one entry per id, sorted by id. For the repeated "new_terminal" the later
  // description wins, and the caller's "none" gives way to the command's own text for it.
  lib::json::array actions{action("open_settings", "Open the settings"), action("none", "an action named none"),
                           action("new_terminal", "first"), action("new_terminal", "Open a new terminal")};
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "open a terminal"}, {"actions", actions}}}}),
            R"({"actionId":"new_terminal","confidence":0.85,"decision":"execute","success":true})");
  EXPECT_EQ(last_body(),
            R"({"state":{"request":"open a terminal","context":null},"model":"umbo-latest","questions":{"action":)"
            R"({"type":"choice","instructions":"Which app action does the user ask for in `request`? Use `context` )"
            R"(only to resolve references.","criteria":{"new_terminal":"Open a new terminal","none":"The request )"
            R"(does not ask for any of these actions","open_settings":"Open the settings"}}}})");

  struct Row {
    std::string chosen, confidence, reply;
  };
  // Walks down the steps: 0.84999 only asks for confirmation, 0.5 still does, and 0.49999 gives no
  // action. Choosing "none" gives a null id even at 0.99.
  const Row rows[] = {
      {"new_terminal", "0.84999",
       R"({"actionId":"new_terminal","confidence":0.84999,"decision":"confirm","success":true})"},
      {"new_terminal", "0.5", R"({"actionId":"new_terminal","confidence":0.5,"decision":"confirm","success":true})"},
      {"new_terminal", "0.49999", R"({"actionId":null,"confidence":0.49999,"decision":"none","success":true})"},
      {"none", "0.99", R"({"actionId":null,"confidence":0.99,"decision":"none","success":true})"},
  };
  lib::json::object context{{"page", "home"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chosen + " " + row.confidence);
    fake_.push({200, answers_body({{"action", choice(row.chosen, row.confidence)}})});
    EXPECT_EQ(call("brisquel_route_intent",
                   {{"input", {{"text", "t"}, {"actions", {action("new_terminal", "d")}}, {"context", context}}}}),
              row.reply);
  }
  // Looks at the request of the last row. A context is sent as it was given, where the first call,
  // without one, sent null.
  EXPECT_TRUE(last_body().starts_with(R"({"state":{"request":"t","context":{"page":"home"}},)"));
  fake_.push({200, answers_body({{"action", noul("0.9")}})});
  // The arrays are spelled out because the list {{"a", "d"}} would become the object {"a":"d"}.
  // The input has two elements, so the context may be left off in the positional form.
  EXPECT_EQ(
      call("brisquel_route_intent", {{"input", lib::json::array{"t", lib::json::array{lib::json::array{"a", "d"}}}}}),
      decode_error("missing choice answer `action`"));
}

TEST_F(Judgements, RouteIntentCountsActionsBeforeTheEndpoint) {
  lib::json::array many;
  // Numbering from 1000 gives all the ids the same length. 255 actions are one too many, and
  // `most` below drops the last to reach the limit of 254.
  for (int i = 0; i < 255; ++i) many.push_back(action("a" + std::to_string(1000 + i), "d"));
  lib::json::array most(many.begin(), many.end() - 1);

  fake_.push({200, answers_body({{"action", choice("a1000", "0.9")}})});
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "t"}, {"actions", most}}}}),
            R"({"actionId":"a1000","confidence":0.9,"decision":"execute","success":true})");
  // The 254 actions and the added "none" make 255 criteria.
  EXPECT_EQ(boost::json::parse(last_body()).at("questions").at("action").at("criteria").as_object().size(), 255u);
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "t"}, {"actions", many}}}}),
            invalid_request("provide 1-254 actions"));

  // Unlike rerank, this command counts first: without a key a wrong count is still
  // INVALID_REQUEST, and only a valid count gets as far as NOT_CONFIGURED.
  key_.reset();
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "t"}, {"actions", lib::json::array{}}}}}),
            invalid_request("provide 1-254 actions"));
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "t"}, {"actions", many}}}}),
            invalid_request("provide 1-254 actions"));
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "t"}, {"actions", {action("a", "d")}}}}}),
            kNotConfigured);
  EXPECT_EQ(fake_.request_count(), 1u);

  const std::string prefix = "rejected: invalid args `input` for command `brisquel_route_intent`: ";
  EXPECT_EQ(call("brisquel_route_intent", {{"input", {{"text", "t"}, {"actions", {{{"id", "a"}}}}}}}),
            prefix + "missing field `description`");
  EXPECT_EQ(call("brisquel_route_intent", {{"input", lib::json::array{"t"}}}),
            prefix + "invalid length 1, expected struct IntentInput with 3 elements");
}

// --- Assignee suggestion ----------------------------------------------------

lib::json::object agent(const std::string& id, const std::string& label, const std::string& role) {
  return {{"id", id}, {"label", label}, {"role", role}};
}

lib::json::object task_args(lib::json::array agents) {
  return {{"input", {{"title", "Add login"}, {"description", "Form and API"}, {"agents", std::move(agents)}}}};
}

// A confidence of 0.5 is just enough to name an assignee, and a complexity of 1.5 just enough for
// shouldPlanFirst. The next call uses 0.49999 and 1.49999 and gets null and false.
TEST_F(Judgements, SuggestAssigneeBodyAndThresholds) {
  auto bea = agent("b2", "Bea", "builder");
  bea["activeTaskCount"] = 2;
  auto ben = agent("b2", "Ben", "reviewer");
  ben["activeTaskCount"] = 1;
  fake_.push({200, answers_body({{"assignee", choice("b2", "0.5")}, {"complexity", score("1.5", "0.6")}})});
  // Two agents share the id "b2". The state lists all three agents in input order, while the
  // criteria have one entry per id and keep the later one, Ben. Al has no task count and is sent
  // with 0.
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args({bea, agent("a1", "Al", "scout"), ben})),
            R"({"assigneeId":"b2","confidence":0.5,"complexity":1.5,"complexityConfidence":0.6,)"
            R"("shouldPlanFirst":true,"success":true})");
  EXPECT_EQ(last_body(),
            R"({"state":{"task":{"title":"Add login","description":"Form and API","owned_files":[]},"agents":[)"
            R"({"id":"b2","label":"Bea","role":"builder","activeTaskCount":2},)"
            R"({"id":"a1","label":"Al","role":"scout","activeTaskCount":0},)"
            R"({"id":"b2","label":"Ben","role":"reviewer","activeTaskCount":1}]},"model":"umbo-latest",)"
            R"("questions":{"assignee":{"type":"choice","instructions":"Which agent in `agents` should own `task`? )"
            R"(Match the task to the agent's role (coordinator plans and splits work, builder implements, scout )"
            R"(researches, reviewer reviews); among equal fits prefer fewer current tasks.","criteria":{"a1":)"
            R"({"what":"Al — role: scout","current_tasks":0},"b2":{"what":"Ben — role: reviewer","current_tasks":1},)"
            R"("none":"No listed agent's role fits this task"}},"complexity":{"type":"score","instructions":"How )"
            R"(much work is `task`?","criteria":["Small, well-scoped change one agent can finish quickly",)"
            R"("Multi-step change touching several files or needing coordination","Large or ambiguous work that )"
            R"(should be planned and split before building"]}}})");

  fake_.push({200, answers_body({{"assignee", choice("a1", "0.49999")}, {"complexity", score("1.49999", "0.7")}})});
  // One agent has the id "none", which is also the option for no fit. The check on the criteria
  // shows that the fixed text replaces that agent's entry.
  lib::json::object with_files{{"title", "t"},
                               {"description", "d"},
                               {"ownedFiles", {"src/a.cpp", "src/b.cpp"}},
                               {"agents", {agent("a1", "Al", "scout"), agent("none", "Nobody", "builder")}}};
  EXPECT_EQ(call("brisquel_suggest_assignee", {{"input", with_files}}),
            R"({"assigneeId":null,"confidence":0.49999,"complexity":1.49999,"complexityConfidence":0.7,)"
            R"("shouldPlanFirst":false,"success":true})");
  auto sent = boost::json::parse(last_body());
  EXPECT_EQ(lib::write_json(sent.at("state").at("task").at("owned_files")), R"(["src/a.cpp","src/b.cpp"])");
  EXPECT_EQ(lib::write_json(sent.at("questions").at("assignee").at("criteria").at("none")),
            R"("No listed agent's role fits this task")");

  fake_.push({200, answers_body({{"assignee", choice("none", "0.99")}, {"complexity", score("2", "0.8")}})});
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args({agent("a1", "Al", "scout")})),
            R"({"assigneeId":null,"confidence":0.99,"complexity":2.0,"complexityConfidence":0.8,)"
            R"("shouldPlanFirst":true,"success":true})");

  // The assignee answer is looked at first.
  fake_.push({200, answers_body({{"assignee", score("1", "1")}})});
  // This answer has a score where the choice should be and no complexity at all, so the message
  // shows which of the two faults is reported.
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args({agent("a1", "Al", "scout")})),
            decode_error("missing choice answer `assignee`"));
  fake_.push({200, answers_body({{"assignee", choice("a1", "0.9")}, {"complexity", choice("x", "1")}})});
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args({agent("a1", "Al", "scout")})),
            decode_error("missing score answer `complexity`"));
}

TEST_F(Judgements, SuggestAssigneeCountsAgentsBeforeTheEndpointAndReadsCounts) {
  lib::json::array many;
  for (int i = 0; i < 255; ++i) many.push_back(agent("a" + std::to_string(1000 + i), "L", "builder"));
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args(many)), invalid_request("provide 1-254 agents"));
  key_.reset();
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args({})), invalid_request("provide 1-254 agents"));
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args(many)), invalid_request("provide 1-254 agents"));
  // One agent passes the count check, so the missing key is what stops this call.
  EXPECT_EQ(call("brisquel_suggest_assignee", task_args({agent("a", "A", "scout")})), kNotConfigured);
  EXPECT_EQ(fake_.request_count(), 0u);

  const std::string prefix = "rejected: invalid args `input` for command `brisquel_suggest_assignee`: ";
  struct Row {
    lib::json::value count;
    std::string reply;
  };
  // The key is absent here, so NOT_CONFIGURED marks a count that was accepted. That is 4294967295,
  // the largest 32-bit value; one more is refused. 1e2 is refused although it is a whole number,
  // and null is not treated as a missing count.
  const Row rows[] = {
      {nullptr, prefix + "invalid type: null, expected u32"},
      {-1, prefix + "invalid value: integer `-1`, expected u32"},
      {1.5, prefix + "invalid type: floating point `1.5`, expected u32"},
      {1e2, prefix + "invalid type: floating point `100`, expected u32"},
      {std::int64_t{4294967296}, prefix + "invalid value: integer `4294967296`, expected u32"},
      {std::uint64_t{4294967295}, kNotConfigured},
      {"3", prefix + R"(invalid type: string "3", expected u32)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(lib::write_json(row.count));
    auto a = agent("a", "A", "scout");
    a["activeTaskCount"] = row.count;
    EXPECT_EQ(call("brisquel_suggest_assignee", task_args({a})), row.reply);
  }
  // The agents list is empty too, yet the reply is about the null files: the arguments are read in
  // full before the agents are counted.
  lib::json::object null_files{
      {"title", "t"}, {"description", "d"}, {"ownedFiles", nullptr}, {"agents", lib::json::array{}}};
  EXPECT_EQ(call("brisquel_suggest_assignee", {{"input", null_files}}),
            prefix + "invalid type: null, expected a sequence");
  EXPECT_EQ(call("brisquel_suggest_assignee", {{"input", lib::json::array{"t", "d", lib::json::array{}}}}),
            prefix + "invalid length 3, expected struct TaskAssignmentInput with 4 elements");

  // Positional agents, with and without the count.
  key_.emplace("BRISQUEL_API_KEY", "sk-judgements-01");
  // The key was put back just above because this call has to reach the service.
  fake_.push({200, answers_body({{"assignee", choice("b", "0.9")}, {"complexity", score("0", "0.9")}})});
  EXPECT_EQ(call("brisquel_suggest_assignee",
                 {{"input",
                   lib::json::array{"t", "d", lib::json::array{}, {{"a", "A", "scout"}, {"b", "B", "builder", 4}}}}}),
            R"({"assigneeId":"b","confidence":0.9,"complexity":0.0,"complexityConfidence":0.9,)"
            R"("shouldPlanFirst":false,"success":true})");
  // The optional fourth element is the task count. The first agent leaves it off and is accepted
  // all the same.
  EXPECT_NE(last_body().find(R"({"id":"b","label":"B","role":"builder","activeTaskCount":4})"), std::string::npos);
}

// --- Agent activity ---------------------------------------------------------

lib::json::object activity_args(const std::string& output) {
  return {{"input", {{"label", "builder-1"}, {"role", "builder"}, {"output", output}}}};
}

// Covers the cleaning of the terminal output as well as two thresholds, 0.5 for the activity and
// 0.8 for needsOperator. Both values count as reached.
TEST_F(Judgements, AgentActivityBodyAndThresholds) {
  fake_.push({200, answers_body({{"activity", choice("working", "0.5")}, {"needs_operator", noul("0.8")}})});
  // The colour codes go, the carriage return and newline end a line, and the blank line is
  // dropped. The single carriage return starts the progress line again, so only "  Building 75%"
  // remains of it, with its leading spaces. The result is "ok\n  Building 75%".
  EXPECT_EQ(call("brisquel_agent_activity", activity_args("\x1b[32mok\x1b[0m\r\n\n  Building 50%\r  Building 75%\n")),
            R"({"activity":"working","confidence":0.5,"needsOperator":true,"needsOperatorProbability":0.8,)"
            R"("success":true})");
  // Two pieces use the delimiter x because their text has a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(last_body(),
            R"({"state":{"agent":{"label":"builder-1","role":"builder"},"terminal_tail":"ok\n  Building 75%"},)"
            R"("model":"umbo-latest","questions":{"activity":{"type":"choice","instructions":"Judging by the last )"
            R"(lines of `terminal_tail`, what is the AI coding agent doing right now?","criteria":)"
            R"({"awaiting_permission":{"what":"Asks the operator to approve or deny a specific action, such as )"
            R"x(running a command or editing a file (y/n or numbered menu)"},"errored":{"what":"Stopped on an )x"
            R"(error, crash, stack trace, or failed command it cannot continue past"},"finished":{"what":"Reports )"
            R"(that its assigned work is complete and is now idle"},"shell_idle":{"what":"The agent CLI is not )"
            R"(running; only a plain shell prompt is shown"},"waiting_for_input":{"what":"Stopped at a prompt that )"
            R"(asks the operator a question or waits for free-text input","not_for":"Approve/deny prompts for a )"
            R"(specific action"},"working":{"what":"Actively producing output: running tools, editing files, )"
            R"(compiling, testing, or showing a thinking/progress indicator","not_for":"A prompt that waits for )"
            R"(the operator"}}},"needs_operator":{"type":"noul","instructions":"Does the operator need to act in )"
            R"(`terminal_tail` for the agent to continue?","criteria":{"true":"The agent is blocked on a question, )"
            R"(approval, login, or error that only the operator can resolve","false":"The agent is progressing on )"
            R"(its own, or has finished and needs nothing"}}}})");

  fake_.push({200, answers_body({{"activity", choice("errored", "0.49999")}, {"needs_operator", noul("0.79999")}})});
  // A screen clear and blank lines leave nothing after cleaning. The empty tail is still sent and
  // judged.
  EXPECT_EQ(call("brisquel_agent_activity", activity_args("\x1b[2J\r\n   \n")),
            R"({"activity":null,"confidence":0.49999,"needsOperator":false,"needsOperatorProbability":0.79999,)"
            R"("success":true})");
  EXPECT_TRUE(
      last_body().starts_with(R"({"state":{"agent":{"label":"builder-1","role":"builder"},"terminal_tail":""},)"));
  // needsOperator does not depend on the activity.
  fake_.push({200, answers_body({{"activity", choice("finished", "0.1")}, {"needs_operator", noul("0.95")}})});
  EXPECT_EQ(
      call("brisquel_agent_activity", {{"input", lib::json::array{"l", "r", "o"}}}),
      R"({"activity":null,"confidence":0.1,"needsOperator":true,"needsOperatorProbability":0.95,"success":true})");

  // A missing activity is reported even when needs_operator is missing too.
  fake_.push({200, answers_body({{"other", noul("1")}})});
  EXPECT_EQ(call("brisquel_agent_activity", activity_args("x")), decode_error("missing choice answer `activity`"));
  fake_.push({200, answers_body({{"activity", choice("working", "0.9")}, {"needs_operator", choice("yes", "1")}})});
  // The activity is valid in this answer, so the check moves on to needs_operator, where a choice
  // does not count as the noul answer it needs.
  EXPECT_EQ(call("brisquel_agent_activity", activity_args("x")), decode_error("missing noul answer `needs_operator`"));

  key_.reset();
  // Even with 200000 characters of output, the missing key is what gets reported.
  EXPECT_EQ(call("brisquel_agent_activity", activity_args(std::string(200000, 'x'))), kNotConfigured);
  // One request for each of the five scripted answers; the call without a key added none.
  EXPECT_EQ(fake_.request_count(), 5u);
  EXPECT_EQ(call("brisquel_agent_activity", {{"input", {{"label", "l"}, {"role", "r"}}}}),
            "rejected: invalid args `input` for command `brisquel_agent_activity`: missing field `output`");
}

}  // namespace
}  // namespace quorvelle::testing
