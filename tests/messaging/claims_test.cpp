// File claims with a clock the test moves: the limits, the ten-minute lapse,
// release by the prompt marker and by the turn's end, and conflicts between
// agents of one workspace and of another.
#include "messaging/claims.hpp"
#include "messaging/hooks.hpp"
#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvelle::testing {
namespace {

namespace json = lib::json;
using namespace std::chrono_literals;

// Registers Ann and Ben in workspace "ws" and Xia in "other", and gives the hub a clock that
// stands still until a test adds to now_. Calls go through the same entry point as the agents'
// tools, and results are compared as JSON text. regs_ is declared after t_, so the registrations
// are destroyed while the app that holds the hub still exists.
class ClaimsTest : public ::testing::Test {
 protected:
  ClaimsTest() {
    messaging::HubClock clock;
    // Reads now_ on every call, so adding to it in a test ages the claims at once without
    // sleeping.
    clock.monotonic = [this] { return now_; };
    // Fixed at 1767605412 seconds, which is 2026-01-05T09:30:12Z, the "since" value in the
    // expected texts. Moving now_ does not change it.
    clock.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767605412)); };
    hub().set_clock(std::move(clock));
    // The returned registrations must be kept, because destroying one ends that terminal. Xia's
    // goes in last, which the unregistration test relies on when it pops the back.
    regs_.push_back(hub().register_terminal({"a", "Ann", "claude", "tok-a", "ws", true}));
    regs_.push_back(hub().register_terminal({"b", "Ben", "claude", "tok-b", "ws", true}));
    regs_.push_back(hub().register_terminal({"x", "Xia", "claude", "tok-x", "other", true}));
  }
  messaging::MessagingHub& hub() { return t_.app().state().get<messaging::MessagingHub>(); }

  // Folds both outcomes into one string: an error becomes "error: " plus its text, a success its
  // JSON. A caller of nullopt stands for the operator, who has no terminal.
  std::string call(const std::string& tool, std::optional<std::string> caller, json::object args = {}) {
    auto r = messaging::messaging_tool_call(t_.app(), tool, caller, args);
    return r.error ? "error: " + *r.error : lib::write_json(r.value);
  }
  std::string claim(const std::string& who, std::vector<std::string> paths) {
    json::array a;
    for (auto& p : paths) a.emplace_back(json::string(p));
    return call("file_claim", who, {{"paths", std::move(a)}});
  }
  // Copies the shared pointer out while holding the lock, so a test can feed the counter after the
  // lock is released. An unknown id gives null.
  std::shared_ptr<pty::PromptMarkerCount> markers(const std::string& id) {
    std::lock_guard lock(hub().terminals()->mutex);
    for (auto& r : hub().terminals()->records)
      if (r.id == id) return r.marker_counter;
    return nullptr;
  }

  TestApp t_;
  std::vector<messaging::HubRegistration> regs_;
  messaging::Instant now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
};

TEST_F(ClaimsTest, ClaimConflictsAndListings) {
  // Paths are normalized before they are compared: "/p/./A.txt" becomes "/p/A.txt" and is dropped
  // as a duplicate, and "/p/q/../b.txt" becomes "/p/b.txt".
  EXPECT_EQ(claim("a", {"/p/A.txt", "/p/./A.txt", "/p/q/../b.txt"}),
            R"({"claimed":["/p/A.txt","/p/b.txt"],"held":[]})");
  // Names are compared exactly: another letter case is another file.
  EXPECT_EQ(claim("b", {"/p/a.txt", "/p/A.txt"}),
            R"({"claimed":["/p/a.txt"],"held":[{"path":"/p/A.txt","by":"Ann","since":"2026-01-05T09:30:12Z"}]})");
  // Another workspace sees only that the file is held.
  EXPECT_EQ(claim("x", {"/p/A.txt"}), R"({"claimed":[],"held":[{"path":"/p/A.txt"}]})");

  // Sorted by path in byte order, not by time of claim: "A" comes before "a", so Ben's later claim
  // stands between Ann's two.
  EXPECT_EQ(call("file_claims", "b"),
            R"({"claims":[{"path":"/p/A.txt","by":"Ann","isSelf":false,"since":"2026-01-05T09:30:12Z"},)"
            R"({"path":"/p/a.txt","by":"Ben","isSelf":true,"since":"2026-01-05T09:30:12Z"},)"
            R"({"path":"/p/b.txt","by":"Ann","isSelf":false,"since":"2026-01-05T09:30:12Z"}]})");
  // Xia's refused claim left her holding nothing, and an agent's list leaves out the claims of
  // other workspaces.
  EXPECT_EQ(call("file_claims", "x"), R"({"claims":[]})");
  // The operator sees every workspace, with isSelf false.
  EXPECT_EQ(call("file_claims", std::nullopt),
            R"({"claims":[{"path":"/p/A.txt","by":"Ann","isSelf":false,"since":"2026-01-05T09:30:12Z"},)"
            R"({"path":"/p/a.txt","by":"Ben","isSelf":false,"since":"2026-01-05T09:30:12Z"},)"
            R"({"path":"/p/b.txt","by":"Ann","isSelf":false,"since":"2026-01-05T09:30:12Z"}]})");

  // Releasing a file someone else holds does nothing; without paths, all of one's own.
  EXPECT_EQ(call("file_release", "b", {{"paths", json::array{"/p/A.txt"}}}), R"({"released":[]})");
  // Both of Ann's files come back, which also shows that Ben's attempt just before left her claim
  // in place.
  EXPECT_EQ(call("file_release", "a"), R"({"released":["/p/A.txt","/p/b.txt"]})");
  // A null paths counts as no paths at all, so it releases everything the caller holds.
  EXPECT_EQ(call("file_release", "b", {{"paths", nullptr}}), R"({"released":["/p/a.txt"]})");
}

TEST_F(ClaimsTest, ArgumentErrors) {
  struct Row {
    json::value paths;
    std::string error;
  };
  // One more than the 50 files a single call may name.
  json::array fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.emplace_back(json::string(fmt::format("/p/{}", i)));
  // Each row breaks one rule. The last path is a slash plus 4096 letters, 4097 characters, so it
  // is one over the limit.
  const Row rows[] = {
      {nullptr, "paths must be an array of absolute file paths"},
      {"/p/a", "paths must be an array of absolute file paths"},
      {json::array{}, "paths must name 1 to 50 files"},
      {fifty_one, "paths must name 1 to 50 files"},
      {json::array{"/p/a", 5}, "paths must be an array of absolute file paths"},
      {json::array{"  "}, "A path is empty"},
      {json::array{"rel/x"}, "\"rel/x\" is not a valid absolute path"},
      {json::array{"/" + std::string(4096, 'a')}, "A path is longer than 4096 characters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(lib::write_json(row.paths).substr(0, 40));
    json::object args;
    // The null row leaves the key out, so it tests a call without paths rather than one with a
    // null value.
    if (!row.paths.is_null()) args["paths"] = row.paths;
    EXPECT_EQ(call("file_claim", "a", args), "error: " + row.error);
  }
  // Two different refusals: a caller with no identity, and an id that has no registered terminal.
  EXPECT_EQ(call("file_claim", std::nullopt, {{"paths", json::array{"/p/a"}}}),
            "error: " + std::string(messaging::kNoIdentityText));
  EXPECT_EQ(call("file_claim", "gone", {{"paths", json::array{"/p/a"}}}),
            "error: " + std::string(messaging::kIdentityGoneText));
  // None of the refused calls left a claim behind, not even for "/p/a", the good path listed
  // before the number 5.
  EXPECT_EQ(call("file_claims", std::nullopt), R"({"claims":[]})");
}

TEST_F(ClaimsTest, TwoHundredPerHolderCountingOnlyNewFiles) {
  // Takes four calls because one call may name at most 50 files: three of 50 and one of 49 make
  // 199, f0 to f198.
  for (int batch = 0; batch < 4; ++batch) {
    json::array paths;
    for (int i = 0; i < 50; ++i) paths.emplace_back(json::string(fmt::format("/p/f{}", batch * 50 + i)));
    if (batch == 3) paths.pop_back();  // 199 in all
    ASSERT_EQ(call("file_claim", "a", {{"paths", paths}}).find("error"), std::string::npos);
  }
  // f0 is already held and does not count again, but the two new files would make 201. The whole
  // call is refused instead of claiming as many as fit.
  EXPECT_EQ(claim("a", {"/p/f0", "/p/new1", "/p/new2"}),
            "error: You would hold more than 200 files; release some with file_release first");
  EXPECT_EQ(claim("b", {"/p/new1"}), R"({"claimed":["/p/new1"],"held":[]})");  // nothing was claimed by a
  // One held file and one new: 200 exactly.
  EXPECT_EQ(claim("a", {"/p/f0", "/p/new2"}), R"({"claimed":["/p/f0","/p/new2"],"held":[]})");
}

// On the test's time line both files are claimed at 0 s and /p/two is refreshed at 300 s. /p/one
// lapses at 600 s and /p/two at 900 s, each on reaching 600 s, not after it.
TEST_F(ClaimsTest, ClaimsLapseTenMinutesAfterTheLastActivity) {
  claim("a", {"/p/one", "/p/two"});
  now_ += 300s;
  claim("a", {"/p/two"});  // refreshed; its start time stays
  now_ += 300s;            // /p/one: exactly 600 s without activity
  EXPECT_EQ(call("file_claims", "b"),
            R"({"claims":[{"path":"/p/two","by":"Ann","isSelf":false,"since":"2026-01-05T09:30:12Z"}]})");
  // 899 s, which is 599 s after the refresh, so Ann still holds the file.
  now_ += 299s;
  // Position 1 is right after the opening brace, so this means the claimed list is empty.
  EXPECT_EQ(claim("b", {"/p/two"}).find("\"claimed\":[]"), 1u);
  // 900 s. The file is free now, so neither Ben's refused attempt nor his earlier listing extended
  // Ann's claim.
  now_ += 1s;
  EXPECT_EQ(claim("b", {"/p/two"}), R"({"claimed":["/p/two"],"held":[]})");
}

TEST_F(ClaimsTest, APromptMarkerEndsTheTerminalsClaims) {
  claim("a", {"/p/one"});
  claim("b", {"/p/two"});
  // The marker without its final letter. It must not end the claims yet, but the counter has to
  // remember it for the next read.
  markers("a")->feed("\x1b[?2004");
  EXPECT_EQ(call("file_claims", std::nullopt).find("/p/one") != std::string::npos, true);
  markers("a")->feed("l");  // the marker, split across two reads
  EXPECT_EQ(call("file_claims", std::nullopt),
            R"({"claims":[{"path":"/p/two","by":"Ben","isSelf":false,"since":"2026-01-05T09:30:12Z"}]})");
  // The next claim after another marker finds nothing of a's left either.
  claim("a", {"/p/three"});
  // The clock has not moved in this test, so the marker alone frees the path. This time a rival's
  // claim has to notice it, without a listing in between.
  markers("a")->feed("\x1b[?2004l");
  EXPECT_EQ(claim("b", {"/p/three"}), R"({"claimed":["/p/three"],"held":[]})");
}

TEST_F(ClaimsTest, TurnEndSessionEndAndUnregistrationRelease) {
  // Returns the hook's reply. An empty object means there is nothing to hand to the agent, as
  // expected here where no messages are waiting.
  auto hook = [&](const std::string& who, const std::string& name) {
    return messaging::handle_hook_event(t_.app(), who, json::object{{"hook_event_name", name}});
  };
  claim("a", {"/p/one"});
  // The start of a turn releases nothing; Ann's claim has to last until the turn ends.
  EXPECT_EQ(hook("a", "UserPromptSubmit"), json::object{});
  EXPECT_EQ(call("file_claims", "a").find("/p/one") != std::string::npos, true);
  EXPECT_EQ(hook("a", "stop"), json::object{});  // names are exact: ignored
  EXPECT_EQ(call("file_claims", "a").find("/p/one") != std::string::npos, true);
  EXPECT_EQ(hook("a", "Stop"), json::object{});
  EXPECT_EQ(call("file_claims", "a"), R"({"claims":[]})");

  claim("b", {"/p/two"});
  hook("b", "SessionEnd");
  EXPECT_EQ(call("file_claims", std::nullopt), R"({"claims":[]})");

  claim("x", {"/p/three"});
  regs_.pop_back();  // x's terminal ended
  // Asked as the operator, because an agent in "ws" would not see a claim from Xia's workspace
  // even if it were still there.
  EXPECT_EQ(call("file_claims", std::nullopt), R"({"claims":[]})");
}

}  // namespace
}  // namespace quorvelle::testing
