// The close request and the stop-all routine without a window.
#include "app/lifecycle.hpp"
#include "app/ending_signals.hpp"
#include "localdata/keyring_report.hpp"
#include "localdata/secrets.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvelle::app {
namespace {

using namespace quorvelle::lib;

TEST(WindowLifecycle, WindowCloseSendsTheCloseRequestEvenWithNothingRunning) {
  testing::TestApp t;
  EXPECT_EQ(count_running(t.app()), 0u);
  auto r = t.invoke("window_close");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  auto events = t.events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "");  // every window
  EXPECT_EQ(events[0].name, "app:close-request");
  EXPECT_EQ(events[0].payload, (json::value{{"runningCount", 0}}));
}

TEST(WindowLifecycle, StopAllWithNothingRunningSendsNothing) {
  testing::TestApp t;
  stop_all_agents(t.app());
  EXPECT_TRUE(t.events().events().empty());
  EXPECT_EQ(count_running(t.app()), 0u);
  // Without a window the confirmation still answers null.
  auto r = t.invoke("window_confirm_close");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
}

template <typename Pred>
bool wait_until(Pred p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(WindowLifecycle, RunningTerminalsAreCountedAndStopAllEndsThem) {
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  testing::TestApp t;
  t.app().state().get<terminal::TerminalRegistry>().set_notifier([](const std::string&, const std::string&) {});
  for (const char* id : {"slot-1", "slot-2"}) {
    auto r = t.invoke("terminal_create", {{"id", id}, {"command", "sleep 600"}});
    ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << r.text << " " << json::serialize(r.value);
  }
  EXPECT_EQ(count_running(t.app()), 2u);
  ASSERT_TRUE(t.invoke("window_close").ok);
  auto close_requests = [&] {
    std::vector<json::value> out;
    for (const auto& e : t.events().events()) {
      if (e.name == "app:close-request") out.push_back(e.payload);
    }
    return out;
  };
  ASSERT_EQ(close_requests().size(), 1u);
  EXPECT_EQ(close_requests()[0], (json::value{{"runningCount", 2}}));
  // A terminal an MCP client created is counted, and said to be one: no view shows it.
  terminal::TerminalCreateRequest by_agent{"mcp-1", std::nullopt, std::nullopt, std::string("agent-1")};
  ASSERT_TRUE(terminal::terminal_create_impl(t.app(), by_agent, std::nullopt, std::string("sleep 600")).ok());
  ASSERT_TRUE(t.invoke("window_close").ok);
  ASSERT_EQ(close_requests().size(), 2u);
  EXPECT_EQ(close_requests()[1], (json::value{{"runningCount", 3}, {"mcpTerminalCount", 1}}));

  stop_all_agents(t.app());
  EXPECT_EQ(count_running(t.app()), 0u);
  // The exits are still reported to the page.
  EXPECT_TRUE(wait_until([&] {
    std::size_t exits = 0;
    for (const auto& e : t.events().events()) exits += e.name == "terminal:exit";
    return exits == 3;
  }));
  EXPECT_TRUE(wait_until([] { return pty::live_pty_count() == 0; }));
}

// The processes of the sessions led by `leaders` that have not ended (zombies aside).
std::vector<pid_t> still_running(const std::vector<pid_t>& leaders) {
  std::vector<pid_t> out;
  for (const auto& p : pty::read_all_proc_stats()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    for (pid_t leader : leaders) {
      if (p.pid == leader || p.session == leader || p.pgrp == leader) out.push_back(p.pid);
    }
  }
  return out;
}

TEST(WindowLifecycle, ConfirmCloseAnswersAtOnceAndStopsDeafShellsOffTheCallingThread) {
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  testing::TestApp t;
  t.app().state().get<terminal::TerminalRegistry>().set_notifier([](const std::string&, const std::string&) {});
  std::vector<pid_t> leaders;
  for (int i = 0; i < 6; ++i) {
    auto r = t.invoke("terminal_create",
                      {{"id", "deaf-" + std::to_string(i)}, {"command", "trap '' HUP TERM; sleep 600 &"}});
    ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << r.text << " " << json::serialize(r.value);
    leaders.push_back(static_cast<pid_t>(r.value.at("pid").to_number<std::int64_t>()));
  }
  // Each shell has started its job and turned interactive.
  ASSERT_TRUE(wait_until([&] { return still_running(leaders).size() >= 2 * leaders.size(); }));

  auto r = t.invoke("window_confirm_close");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  // Answered while the shells, which ignore the hangup, still wait out their
  // grace: the stopping did not run on the calling thread. They no longer
  // count as running.
  EXPECT_GE(still_running(leaders).size(), leaders.size());
  EXPECT_EQ(count_running(t.app()), 0u);
  // Afterwards nothing of any session is left.
  EXPECT_TRUE(wait_until([&] { return still_running(leaders).empty(); })) << still_running(leaders).size();
  EXPECT_TRUE(wait_until([&] {
    std::size_t exits = 0;
    for (const auto& e : t.events().events()) exits += e.name == "terminal:exit";
    return exits == leaders.size();
  }));
  wait_for_stop_all();
  EXPECT_TRUE(wait_until([] { return pty::live_pty_count() == 0; }));
}

// Changes still waiting for the keyring when the window is closed: the close
// question names them and says how long the close waits; a confirmed close
// waits for them (and says so), and ends as soon as the keyring answers; what
// is still unanswered when the program ends is reported by the next start, by
// the names the user gave the keys.
TEST(SecretsDaemon, ACloseWaitsForKeyringChangesAndTheNextStartReportsThoseLeft) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  platform::keychain_set_wait_limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  testing::TestApp t;
  auto record = [](const std::string& name) {
    return json::serialize(
        json::object{{"name", name}, {"provider", "openai"}, {"key", "sk-" + name}, {"createdAt", 1}});
  };
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-c"}, {"value", record("Key C v0")}}).value.at("success"), true);
  const std::vector<std::string> labels = {"API key \u201cKey H\u201d", "API key \u201cKey C\u201d"};
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-h"}, {"value", record("Key H")}}).value.at("pending"), true);
    EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-c"}, {"value", record("Key C")}}).value.at("pending"), true);
    // The close question: no terminal runs, two changes wait.
    ASSERT_TRUE(t.invoke("window_close").ok);
    auto events = t.events().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "app:close-request");
    EXPECT_EQ(events.back().payload, (json::value{{"runningCount", 0},
                                                  {"keyringChanges", json::array{labels[0], labels[1]}},
                                                  {"keyringEntries", json::array{"secret:apikey-h", "secret:apikey-c"}},
                                                  {"keyringWaitSeconds", kCloseKeyringWait.count()}}));
    // A confirmed close waits, and says so; the keyring answers a few seconds in.
    auto waited = std::async(std::launch::async, [&t] { wait_for_keyring_changes(t.app()); });
    ASSERT_TRUE(wait_until([&t] {
      for (const auto& e : t.events().events())
        if (e.name == "app:close-waiting") return true;
      return false;
    }));
    EXPECT_NE(waited.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  }
  const auto resumed = std::chrono::steady_clock::now();
  // Ends once the keyring has answered, long before the close's own limit.
  testing::eventually([] { return platform::keyring_changes_waiting().empty(); }, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, kCloseKeyringWait);
  EXPECT_TRUE(platform::keyring_changes_waiting().empty());
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-d"}, {"value", record("Key D")}}).value.at("pending"), true);
    // A program whose data folder cannot take the record (a file in its
    // place) says so at its end, naming the change, since no start can.
    testing::TestApp broken;
    std::filesystem::remove_all(broken.data_dir());
    std::filesystem::create_directories(broken.data_dir().parent_path());
    testing::write_file(broken.data_dir(), "not a folder");
    std::vector<std::string> told;
    record_keyring_changes_left(broken.app(), [&told](const std::string& title, const std::string& body) {
      told = {title, body};
    });
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "Keyring changes may not have been made");
    EXPECT_NE(told[1].find("could not note them for its next start"), std::string::npos) << told[1];
    EXPECT_NE(told[1].find("API key \u201cKey D\u201d"), std::string::npos) << told[1];
    // The program ends with the change unanswered.
    told.clear();
    record_keyring_changes_left(t.app(), [&told](const std::string& title, const std::string&) { told = {title}; });
    EXPECT_TRUE(told.empty()) << "recorded, yet said it could not be";
  }
  testing::eventually([] { return platform::keyring_changes_waiting().empty(); }, std::chrono::seconds(60));
  // The keyring answered it after the end (it continued, and took the save):
  // it holds exactly what was asked, so the next start reports nothing.
  ASSERT_TRUE(std::filesystem::exists(t.data_dir() / localdata::kKeyringUnfinishedFile));
  EXPECT_EQ(platform::keychain_get("secret:apikey-d").value, std::optional<std::string>(record("Key D")));
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  auto unfinished = next.invoke("secrets_status").value.at("unfinished").as_array();
  EXPECT_TRUE(unfinished.empty()) << json::serialize(unfinished);
  EXPECT_FALSE(std::filesystem::exists(next.data_dir() / localdata::kKeyringUnfinishedFile));
  platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
  for (const char* k : {"apikey-c", "apikey-h", "apikey-d"}) next.invoke("secrets_delete", {{"key", k}});
}

// A change an earlier run left unanswered, as the close records it (a salted
// digest of the value asked, never the value).
platform::KeyringWaiting left_unanswered(std::string user, std::string label, std::optional<std::string> value,
                                         std::int64_t at) {
  platform::KeyringWaiting w{std::move(user),
                             std::move(label),
                             value ? platform::KeyringAction::Save : platform::KeyringAction::Delete,
                             at,
                             true,
                             ""};
  if (value) w.value_digest = platform::keyring_value_digest(*value);
  return w;
}

// The next start looks at the keyring, without a prompt, and reports only the
// changes it does not hold as asked, each by its entry; a locked keyring is
// looked at once it is unlocked; the report lasts, start after start, until
// the user dismisses it or changes the entry again.
TEST(SecretsDaemon, TheNextStartReportsOnlyWhatTheKeyringDoesNotHoldAsAskedUntilDismissed) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  testing::TestApp t;
  const auto file = t.data_dir() / localdata::kKeyringUnfinishedFile;
  // What the keyring holds when the program ends.
  ASSERT_TRUE(platform::keychain_set("secret:apikey-a", "value A0").ok());
  ASSERT_TRUE(platform::keychain_set("secret:apikey-b", "value B").ok());
  ASSERT_TRUE(platform::keychain_delete("mcp:hosted-connection").ok());
  ASSERT_TRUE(platform::keychain_set("mcp:token", "token of the next start").ok());
  ASSERT_TRUE(platform::keychain_set("brisquel:api-key", "judgement key").ok());
  std::filesystem::create_directories(t.data_dir());
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(
                t.data_dir(), {left_unanswered("secret:apikey-a", "API key \u201cA\u201d", "value A1", 1),
                               left_unanswered("secret:apikey-b", "API key \u201cB\u201d", "value B", 2),
                               left_unanswered("mcp:hosted-connection", "the Remote MCP connection", std::nullopt, 3),
                               left_unanswered("mcp:token", "the MCP token", "token of Regenerate", 4),
                               left_unanswered("brisquel:api-key", "the judgement service key", std::nullopt, 5)}),
            std::nullopt);
  // Never a value in the file.
  const std::string recorded = testing::read_file(file);
  for (const char* v : {"value A1", "value B", "token of Regenerate"}) EXPECT_EQ(recorded.find(v), std::string::npos);

  // Started with the keyring locked: nothing can be checked, nothing is dropped, and no prompt is asked for.
  ASSERT_TRUE(testing::lock_keyring());
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  auto report = next.invoke("secrets_status").value;
  EXPECT_EQ(report.at("credentialStore").at("state"), "locked") << json::serialize(report);
  auto lines = report.at("unfinished").as_array();
  ASSERT_EQ(lines.size(), 5u) << json::serialize(lines);
  for (const auto& l : lines) EXPECT_EQ(l.at("checked"), false) << json::serialize(l);
  EXPECT_EQ(next.invoke("mcp_status").value.at("tokenNotKept"),
            (json::value{{"action", "save"}, {"at", 4}, {"checked", false}, {"accepted", nullptr}}));

  // Unlocked (by the desktop, no prompt of ours): the next look tells.
  ASSERT_TRUE(testing::unlock_keyring(testing::kDaemonKeyringPassword));
  lines = next.invoke("secrets_status").value.at("unfinished").as_array();
  std::vector<std::string> entries;
  for (const auto& l : lines) {
    entries.emplace_back(l.at("entry").as_string());
    EXPECT_EQ(l.at("checked"), true) << json::serialize(l);
  }
  // B holds the value asked and the connection is gone: made. A holds another
  // value, the token is another one, the judgement key is still there: not made.
  EXPECT_EQ(entries, (std::vector<std::string>{"secret:apikey-a", "mcp:token", "brisquel:api-key"}));
  EXPECT_EQ(next.invoke("mcp_status").value.at("tokenNotKept"),
            (json::value{{"action", "save"}, {"at", 4}, {"checked", true}, {"accepted", nullptr}}));

  // It lasts: a start that nobody looked at does not take it away.
  testing::TestApp third(t.home());
  localdata::adopt_unfinished_keyring_changes(third.data_dir());
  EXPECT_EQ(third.invoke("secrets_status").value.at("unfinished").as_array().size(), 3u);
  // Changing the entry again takes its line away; dismissing takes the others.
  ASSERT_EQ(third.invoke("secrets_save", {{"key", "apikey-a"}, {"value", "value A2"}}).value.at("success"), true);
  EXPECT_EQ(third.invoke("secrets_status").value.at("unfinished").as_array().size(), 2u);
  ASSERT_EQ(
      third.invoke("secrets_dismiss_unfinished", {{"entries", json::array{"mcp:token", "brisquel:api-key"}}}).value,
      (json::value{{"success", true}}));
  EXPECT_TRUE(third.invoke("secrets_status").value.at("unfinished").as_array().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  testing::TestApp fourth(t.home());
  localdata::adopt_unfinished_keyring_changes(fourth.data_dir());
  EXPECT_TRUE(fourth.invoke("secrets_status").value.at("unfinished").as_array().empty());
  for (const char* u : {"secret:apikey-a", "secret:apikey-b", "mcp:token", "brisquel:api-key"})
    platform::keychain_delete(u);
}

// A large report (600 changes left by earlier closes) looked at while the
// keyring stops answering at the first of its reads: the status answers at
// once all the same (with the lines not checked yet), and so does every status
// asked meanwhile; once the keyring continues, the lines are checked, each
// said as soon as it is known. "At once": within the time the status takes
// with nothing to look at, measured first, and the two waits the status has
// for a keyring that does not answer (its look at the store, a short call,
// and at the report) twice over; it took 28 s when it looked at every line.
TEST(SecretsDaemon, TheStatusAnswersWhileTheKeyringStopsDuringTheLookAtALargeReport) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  constexpr std::chrono::milliseconds kShortWait{800};
  platform::keychain_set_wait_limits(kShortWait, platform::kKeychainPromptLimit);
  testing::TestApp t;
  const auto reference = testing::slowest_of(3, [&t] { return t.invoke("secrets_status"); });
  const auto bound = reference + 2 * (kShortWait + localdata::kStatusCheckWait);
  std::filesystem::create_directories(t.data_dir());
  std::vector<platform::KeyringWaiting> left;
  for (int i = 0; i < 600; ++i) {
    auto n = std::to_string(i);
    left.push_back(
        left_unanswered("secret:apikey-large-" + n, "API key \u201cLarge " + n + "\u201d", "v" + n, 1000 + i));
  }
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(t.data_dir(), left), std::nullopt);
  // The start finds the keyring locked: nothing is looked at yet.
  ASSERT_TRUE(testing::lock_keyring());
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  ASSERT_TRUE(testing::unlock_keyring(testing::kDaemonKeyringPassword));
  auto unchecked = [](const json::value& status) {
    const auto& lines = status.at("unfinished").as_array();
    return std::count_if(lines.begin(), lines.end(), [](const json::value& l) { return l.at("checked") == false; });
  };
  {
    testing::KeyringStopAt stop("SearchItems", testing::KeyringStopAt::When::Sent);
    for (int ask = 0; ask < 3; ++ask) {
      SCOPED_TRACE("status " + std::to_string(ask));
      auto reply = testing::timed_answer([&next] { return next.invoke("secrets_status"); }, [&stop] { stop.resume(); });
      ASSERT_TRUE(reply) << "no answer while the keyring's read of the report waits";
      EXPECT_LT(reply->took, bound) << "answered after " << testing::in_ms(reply->took)
                                    << " ms; with nothing to look at " << testing::in_ms(reference) << " ms";
      EXPECT_GT(unchecked(reply->reply.value), 500) << "lines said checked while the keyring does not answer";
    }
    EXPECT_TRUE(stop.wait_stopped(std::chrono::seconds(30))) << "the report was not looked at";
  }
  // The keyring continues: every line is checked (none held as asked).
  json::value status;
  EXPECT_TRUE(testing::eventually(
      [&] {
        status = next.invoke("secrets_status").value;
        return unchecked(status) == 0;
      },
      std::chrono::seconds(180)));
  EXPECT_EQ(status.at("unfinished").as_array().size(), 600u);
  platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
  localdata::dismiss_unfinished_keyring_changes({});
}

// Another instance holds the list's lock when this one ends: the changes go to
// a file of this instance's own, which the next start takes into the list.
TEST(KeyringReport, ChangesLeftWhileTheListIsLockedAreRecordedInAFileOfTheirOwn) {
  testing::use_test_keychain();
  testing::TestApp t;
  std::filesystem::create_directories(t.data_dir());
  {
    testing::HeldLock held(t.data_dir() / localdata::kKeyringUnfinishedLockFile);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(localdata::record_unfinished_keyring_changes(
                  t.data_dir(), {left_unanswered("secret:apikey-x", "API key \u201cX\u201d", "value X", 7)}),
              std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / localdata::kKeyringUnfinishedFile));
  int own = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.data_dir()))
    own += e.path().filename().string().starts_with(localdata::kKeyringUnfinishedOwnPrefix) ? 1 : 0;
  EXPECT_EQ(own, 1);
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  // The file store holds no value for the key: not made.
  auto lines = next.invoke("secrets_status").value.at("unfinished").as_array();
  ASSERT_EQ(lines.size(), 1u) << json::serialize(lines);
  EXPECT_EQ(lines[0].at("entry"), "secret:apikey-x");
  EXPECT_EQ(lines[0].at("checked"), true);
  // Taken into the list, the instance's own file gone.
  EXPECT_TRUE(std::filesystem::exists(next.data_dir() / localdata::kKeyringUnfinishedFile));
  for (const auto& e : std::filesystem::directory_iterator(next.data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(localdata::kKeyringUnfinishedOwnPrefix)) << e.path();
  localdata::dismiss_unfinished_keyring_changes({});
}

// A dismissal takes only the lines the user was shown where they dismissed
// them: the API Keys card's lines leave the MCP token's and the Remote
// connection's (which their own tabs show), and a later change of the same
// entry that another instance recorded since is reported at the next start.
TEST(KeyringReport, ADismissalTakesOnlyTheLinesTheUserWasShown) {
  testing::use_test_keychain();
  testing::TestApp t;
  std::filesystem::create_directories(t.data_dir());
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(
                t.data_dir(), {left_unanswered("secret:apikey-a", "API key \u201cA\u201d", "value A", 1),
                               left_unanswered("secret:apikey-b", "API key \u201cB\u201d", "value B", 2),
                               left_unanswered("mcp:token", "the MCP token", "token of Regenerate", 3),
                               left_unanswered("mcp:hosted-connection", "the Remote MCP connection", "connection", 4)}),
            std::nullopt);
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  auto entries = [](testing::TestApp& app) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    const auto status = app.invoke("secrets_status").value;
    for (const auto& l : status.at("unfinished").as_array())
      out.emplace_back(l.at("entry").as_string(), l.at("at").as_int64());
    return out;
  };
  using Lines = std::vector<std::pair<std::string, std::int64_t>>;
  ASSERT_EQ(entries(next),
            (Lines{{"secret:apikey-a", 1}, {"secret:apikey-b", 2}, {"mcp:token", 3}, {"mcp:hosted-connection", 4}}));
  // Meanwhile another instance on the folder ends with a newer save of key A unanswered.
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(
                t.data_dir(), {left_unanswered("secret:apikey-a", "API key \u201cA\u201d", "value A2", 9)}),
            std::nullopt);

  // The API Keys card's Dismiss: its two lines, as shown.
  auto r = next.invoke("secrets_dismiss_unfinished",
                       {{"entries", json::array{json::object{{"entry", "secret:apikey-a"}, {"at", 1}},
                                                json::object{{"entry", "secret:apikey-b"}, {"at", 2}}}}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, (json::value{{"success", true}}));
  EXPECT_EQ(entries(next), (Lines{{"mcp:token", 3}, {"mcp:hosted-connection", 4}}));
  // The MCP tab and the Remote tab still have their notes.
  EXPECT_EQ(next.invoke("mcp_status").value.at("tokenNotKept").at("at"), 3);
  auto remote = next.invoke("mcp_remote_status");
  ASSERT_TRUE(remote.ok) << remote.text;
  EXPECT_EQ(remote.value.at("unfinished").at("at"), 4) << json::serialize(remote.value);

  // The next start reports the newer save of A, which nobody was shown, and the two notes not dismissed.
  testing::TestApp third(t.home());
  localdata::adopt_unfinished_keyring_changes(third.data_dir());
  EXPECT_EQ(entries(third), (Lines{{"mcp:token", 3}, {"mcp:hosted-connection", 4}, {"secret:apikey-a", 9}}));
  // A line no longer in the report (another start's) is nothing to dismiss.
  ASSERT_TRUE(third
                  .invoke("secrets_dismiss_unfinished",
                          {{"entries", json::array{json::object{{"entry", "secret:apikey-a"}, {"at", 1}}}}})
                  .ok);
  EXPECT_EQ(entries(third).size(), 3u);
  // An entry's name alone dismisses every line of it, as before.
  ASSERT_TRUE(third.invoke("secrets_dismiss_unfinished", {{"entries", json::array{"mcp:token"}}}).ok);
  EXPECT_EQ(entries(third), (Lines{{"mcp:hosted-connection", 4}, {"secret:apikey-a", 9}}));
  // A line of another form is refused, and nothing is dismissed.
  for (const json::value& bad : {json::value(json::object{{"entry", "secret:apikey-a"}}), json::value(9),
                                 json::value(json::object{{"entry", 1}, {"at", 9}})}) {
    auto refused = third.invoke("secrets_dismiss_unfinished", {{"entries", json::array{bad}}});
    EXPECT_FALSE(refused.ok) << json::serialize(bad);
    EXPECT_NE(refused.text.find("invalid args `entries`"), std::string::npos) << refused.text;
  }
  EXPECT_EQ(entries(third).size(), 2u);
  localdata::dismiss_unfinished_keyring_changes({});
}

// What secrets_status reports of an earlier run's changes: the lines, and
// the number of those its record could not list.
std::pair<std::size_t, std::int64_t> reported(testing::TestApp& app) {
  auto status = app.invoke("secrets_status").value;
  std::int64_t more = 0;
  if (const auto* m = status.as_object().if_contains("unfinishedMore")) more = m->to_number<std::int64_t>();
  return {status.at("unfinished").as_array().size(), more};
}

// More changes left unanswered than the record can hold: 1,200 saves a close
// leaves (each line carries a digest), and 5,000 instances' own files a start
// takes in. The record stays within its bound, and start after start every
// change is reported, listed or counted among those the record could not
// list, until the user dismisses them.
TEST(KeyringReport, ChangesBeyondWhatTheRecordHoldsAreCountedNeverDropped) {
  testing::use_test_keychain();
  struct Case {
    const char* name;
    int changes;
    bool own_files;
  };
  const Case cases[] = {{"1,200 saves left at a close", 1200, false}, {"5,000 instances' own files", 5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp t;
    const auto file = t.data_dir() / localdata::kKeyringUnfinishedFile;
    std::filesystem::create_directories(t.data_dir());
    std::vector<platform::KeyringWaiting> left;
    for (int i = 0; i < c.changes; ++i) {
      auto n = std::to_string(i);
      left.push_back(
          left_unanswered("secret:apikey-many-" + n, "API key \u201cMany " + n + "\u201d", "value " + n, 1000 + i));
    }
    if (c.own_files) {
      for (int i = 0; i < c.changes; ++i) {
        const auto& w = left[static_cast<std::size_t>(i)];
        json::array line{json::object{
            {"user", w.user}, {"label", w.label}, {"action", "save"}, {"at", w.since_ms}, {"digest", w.value_digest}}};
        testing::write_file(t.data_dir() / (std::string(localdata::kKeyringUnfinishedOwnPrefix) +
                                            fmt::format("00000000-0000-4000-8000-{:012d}.json", i)),
                            json::serialize(line));
      }
    } else {
      ASSERT_EQ(localdata::record_unfinished_keyring_changes(t.data_dir(), left), std::nullopt);
      std::cout << c.name << ": record of " << std::filesystem::file_size(file) << " bytes\n";
    }
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      testing::TestApp next(t.home());
      localdata::adopt_unfinished_keyring_changes(next.data_dir());
      auto [lines, more] = reported(next);
      std::cout << c.name << ", start " << start << ": " << lines << " listed, " << more << " more\n";
      EXPECT_GT(lines, 0u);
      EXPECT_EQ(static_cast<std::int64_t>(lines) + more, c.changes);
      ASSERT_TRUE(std::filesystem::exists(file));
      EXPECT_LE(std::filesystem::file_size(file), localdata::kKeyringUnfinishedMaxBytes);
    }
    // Dismissed, with the number shown beside the lines: nothing is left.
    testing::TestApp last(t.home());
    localdata::adopt_unfinished_keyring_changes(last.data_dir());
    // The number alone dismissed takes no line with it.
    const auto listed = reported(last).first;
    ASSERT_EQ(last.invoke("secrets_dismiss_unfinished", {{"entries", json::array{}}, {"more", true}}).value,
              (json::value{{"success", true}}));
    EXPECT_EQ(reported(last), (std::pair<std::size_t, std::int64_t>{listed, 0}));
    json::array entries;
    const auto status = last.invoke("secrets_status").value;
    for (const auto& l : status.at("unfinished").as_array()) entries.push_back(l.at("entry"));
    ASSERT_EQ(last.invoke("secrets_dismiss_unfinished", {{"entries", entries}, {"more", true}}).value,
              (json::value{{"success", true}}));
    EXPECT_EQ(reported(last), (std::pair<std::size_t, std::int64_t>{0, 0}));
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// A record an earlier version wrote with no bound, one line per change with
// its digest and no "more": 1,200 saves left at a close (the record, or an
// instance's own file). The next start lists the changes that fit and counts
// the others, nothing set aside; the record is written again within its
// bound, and the start after reports the same. A file over the bound that is
// no such list is still set aside.
TEST(KeyringReport, AnEarlierVersionsRecordOverTheBoundIsListedAndCountedNotSetAside) {
  testing::use_test_keychain();
  // The lines as the earlier version wrote them; `bad`: the line that is no change.
  auto old_record = [](int changes, int bad = -1) {
    json::array a;
    for (int i = 0; i < changes; ++i) {
      auto n = std::to_string(i);
      a.push_back(json::object{{"user", "secret:apikey-old-" + n},
                               {"label", "API key \u201cOld " + n + "\u201d"},
                               {"action", i == bad ? "move" : "save"},
                               {"at", 1000 + i},
                               {"digest", platform::keyring_value_digest("value " + n)}});
    }
    return a;
  };
  auto set_aside = [](const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().find(".corrupt-") != std::string::npos ? 1 : 0;
    return n;
  };
  const std::string own =
      std::string(localdata::kKeyringUnfinishedOwnPrefix) + "00000000-0000-4000-8000-000000000001.json";
  struct Case {
    const char* name;
    std::string file;
    std::int64_t more;  // what the file's last line says
  };
  const Case cases[] = {{"the record", std::string(localdata::kKeyringUnfinishedFile), 0},
                        {"an instance's own file", own, 0},
                        {"the record, its last line saying 5 more", std::string(localdata::kKeyringUnfinishedFile), 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp t;
    const auto record = t.data_dir() / localdata::kKeyringUnfinishedFile;
    std::filesystem::create_directories(t.data_dir());
    auto lines = old_record(1200);
    if (c.more > 0) lines.back().as_object()["more"] = c.more;
    testing::write_file(t.data_dir() / c.file, write_json(lines, JsonStyle::Indented));
    const auto size = std::filesystem::file_size(t.data_dir() / c.file);
    std::cout << c.name << ": " << size << " bytes written as an earlier version did\n";
    ASSERT_GT(size, localdata::kKeyringUnfinishedMaxBytes);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      testing::TestApp next(t.home());
      localdata::adopt_unfinished_keyring_changes(next.data_dir());
      auto [listed, more] = reported(next);
      std::cout << c.name << ", start " << start << ": " << listed << " listed, " << more << " more\n";
      EXPECT_GT(listed, 1000u);
      EXPECT_EQ(static_cast<std::int64_t>(listed) + more, 1200 + c.more);
      // The newest are listed, as a record written within its bound keeps them.
      const auto status = next.invoke("secrets_status").value;
      bool newest = false;
      for (const auto& line : status.at("unfinished").as_array())
        newest = newest || line.at("entry").as_string() == "secret:apikey-old-1199";
      EXPECT_TRUE(newest);
      EXPECT_EQ(set_aside(t.data_dir()), 0);
      ASSERT_TRUE(std::filesystem::exists(record));
      EXPECT_LE(std::filesystem::file_size(record), localdata::kKeyringUnfinishedMaxBytes);
      EXPECT_FALSE(std::filesystem::exists(t.data_dir() / own));
    }
    localdata::dismiss_unfinished_keyring_changes({});
  }

  // Larger than a start looks through: the lines it saw are listed or
  // counted, the file written again within its bound, nothing set aside.
  {
    testing::TestApp t;
    const auto record = t.data_dir() / localdata::kKeyringUnfinishedFile;
    std::filesystem::create_directories(t.data_dir());
    std::string text = "[";
    std::int64_t seen = 0;  // the lines that end within what is looked through
    const int changes = 200;
    for (int i = 0; i < changes; ++i) {
      auto n = std::to_string(i);
      if (i > 0) text += ',';
      text += write_json(json::object{{"user", "secret:apikey-long-" + n},
                                      {"label", "API key \u201c" + std::string(100 * 1024, 'L') + n + "\u201d"},
                                      {"action", "save"},
                                      {"at", 1000 + i},
                                      {"digest", platform::keyring_value_digest("value " + n)}});
      if (text.size() <= localdata::kKeyringUnfinishedMaxScanBytes) ++seen;
    }
    text += ']';
    ASSERT_GT(text.size(), localdata::kKeyringUnfinishedMaxScanBytes);
    ASSERT_LT(seen, changes);
    testing::write_file(record, text);
    testing::TestApp next(t.home());
    localdata::adopt_unfinished_keyring_changes(next.data_dir());
    auto [listed, more] = reported(next);
    std::cout << "a record of " << text.size() << " bytes: " << listed << " listed, " << more << " more\n";
    EXPECT_GT(listed, 0u);
    EXPECT_EQ(static_cast<std::int64_t>(listed) + more, seen);
    EXPECT_EQ(set_aside(t.data_dir()), 0);
    EXPECT_LE(std::filesystem::file_size(record), localdata::kKeyringUnfinishedMaxBytes);
    localdata::dismiss_unfinished_keyring_changes({});
  }

  // Over the bound and no list of changes: set aside, nothing reported.
  auto cut_short = write_json(old_record(1200), JsonStyle::Indented);
  cut_short.resize(cut_short.size() - 100);
  const std::pair<const char*, std::string> damaged[] = {
      {"a line past the bound that is no change", write_json(old_record(1200, 1150), JsonStyle::Indented)},
      {"a list cut short", cut_short},
      {"no JSON", std::string(300 * 1024, 'x')},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    testing::TestApp t;
    const auto record = t.data_dir() / localdata::kKeyringUnfinishedFile;
    std::filesystem::create_directories(t.data_dir());
    testing::write_file(record, text);
    ASSERT_GT(std::filesystem::file_size(record), localdata::kKeyringUnfinishedMaxBytes);
    testing::TestApp next(t.home());
    localdata::adopt_unfinished_keyring_changes(next.data_dir());
    EXPECT_EQ(reported(next), (std::pair<std::size_t, std::int64_t>{0, 0}));
    EXPECT_EQ(set_aside(t.data_dir()), 1);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

// The names in `dir` that hold `part` (".corrupt-": the files set aside), or
// with no `part`, the instances' own files still to be taken in.
int names_with(const std::filesystem::path& dir, std::string_view part = {}) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (part.empty()) n += name.starts_with(localdata::kKeyringUnfinishedOwnPrefix) && name.ends_with(".json") ? 1 : 0;
    else n += name.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

std::string own_file_name(int i) {
  return std::string(localdata::kKeyringUnfinishedOwnPrefix) + fmt::format("00000000-0000-4000-8000-{:012d}.json", i);
}

// One line of a record as written, its "more" given as JSON text ("" for none).
std::string record_line(const std::string& user, std::int64_t at, const std::string& more = "") {
  // A save the keyring does not hold: the start keeps it in the report.
  auto line = write_json(json::object{{"user", user},
                                      {"label", "the entry " + user},
                                      {"action", "save"},
                                      {"at", at},
                                      {"digest", platform::keyring_value_digest("a value not kept")}});
  if (!more.empty()) line.insert(line.size() - 1, ",\"more\":" + more);
  return line;
}

// Counts of changes not listed, as records and instances' own files say them.
// A count no run writes (past what the page shows exactly, negative, no whole
// number) makes its file damaged: set aside, not reported. Counts that add up
// past that bound stop at it. Either way the report says a number that is
// true of what was read, and no count overflows.
TEST(KeyringReport, CountsOfChangesNotListedAreBoundedWhateverTheFilesSay) {
  testing::use_test_keychain();
  const std::string max_int64 = "9223372036854775807";
  const std::string bound = std::to_string(localdata::kKeyringUnfinishedMaxMore);
  const std::string past_bound = std::to_string(localdata::kKeyringUnfinishedMaxMore + 1);
  auto two_lines = [](const std::string& more_a, const std::string& more_b) {
    return "[" + record_line("secret:apikey-c1", 1, more_a) + "," + record_line("secret:apikey-c2", 2, more_b) + "]";
  };
  // An earlier version's record over the bound: 1,200 lines, the last saying `more`.
  auto long_record = [](const std::string& more) {
    std::string text = "[";
    for (int i = 0; i < 1200; ++i) {
      if (i > 0) text += ",\n  ";
      text += record_line("secret:apikey-long-" + std::to_string(i) + std::string(200, 'l'), 1000 + i,
                          i == 1199 ? more : "");
    }
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string record;  // "" for none
    std::string own;     // an instance's own file; "" for none
    std::int64_t listed;
    std::int64_t more;
    int set_aside;
  };
  const std::int64_t max_more = localdata::kKeyringUnfinishedMaxMore;
  const Case cases[] = {
      {"two lines each saying the largest 64-bit number", two_lines(max_int64, max_int64), "", 0, 0, 1},
      {"the record and an own file each saying it", two_lines("", max_int64), two_lines(max_int64, ""), 0, 0, 2},
      {"the form with no line saying it", "{\"changes\": [], \"more\": " + max_int64 + "}", "", 0, 0, 1},
      {"past the largest 64-bit number", two_lines("18446744073709551615", ""), "", 0, 0, 1},
      {"one past the bound", two_lines(past_bound, ""), "", 0, 0, 1},
      {"negative", two_lines("3", "-5"), "", 0, 0, 1},
      {"no whole number", two_lines("2.5", ""), "", 0, 0, 1},
      {"a text", two_lines("\"7\"", ""), "", 0, 0, 1},
      {"null", two_lines("null", ""), "", 0, 0, 1},
      {"the bound itself", two_lines("", bound), "", 2, max_more, 0},
      {"two lines adding up past the bound", two_lines(bound, bound), "", 2, max_more, 0},
      {"the record and an own file adding up past it", two_lines(bound, ""),
       "[" + record_line("secret:apikey-c3", 3, bound) + "]", 3, max_more, 0},
      {"an earlier version's record over its bound, saying the bound", long_record(bound), "", -1, max_more, 0},
      {"an earlier version's record over its bound, saying the largest 64-bit number", long_record(max_int64), "", 0, 0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp t;
    std::filesystem::create_directories(t.data_dir());
    if (!c.record.empty()) testing::write_file(t.data_dir() / localdata::kKeyringUnfinishedFile, c.record);
    if (!c.own.empty()) testing::write_file(t.data_dir() / own_file_name(1), c.own);
    // The count the start reports is written again as it is: the next start reports the same.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      testing::TestApp next(t.home());
      localdata::adopt_unfinished_keyring_changes(next.data_dir());
      auto [listed, more] = reported(next);
      EXPECT_EQ(more, c.more);
      EXPECT_EQ(localdata::unfinished_keyring_more(), c.more);
      if (c.listed >= 0) EXPECT_EQ(static_cast<std::int64_t>(listed), c.listed);
      else EXPECT_GT(listed, 0u);
      EXPECT_EQ(names_with(t.data_dir(), ".corrupt-"), c.set_aside);
      EXPECT_EQ(names_with(t.data_dir()), 0);
    }
    localdata::dismiss_unfinished_keyring_changes({});
  }
}

// One file under several names (hard links named as instances' own files,
// or as the record and an own file) is read once and its changes counted
// once; every name of it is taken in.
TEST(KeyringReport, AFileUnderSeveralNamesIsReadAndCountedOnce) {
  testing::use_test_keychain();
  const std::string text = "[" + record_line("secret:apikey-l1", 1) + "," + record_line("secret:apikey-l2", 2) + "," +
                           record_line("secret:apikey-l3", 3, "10") + "]";
  struct Case {
    const char* name;
    bool record_too;  // the record is one more name of it
    int own_names;
  };
  const Case cases[] = {{"200 names of instances' own files", false, 200}, {"the record and an own file", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp t;
    std::filesystem::create_directories(t.data_dir());
    const auto first = t.data_dir() / own_file_name(0);
    testing::write_file(first, text);
    for (int i = 1; i < c.own_names; ++i) std::filesystem::create_hard_link(first, t.data_dir() / own_file_name(i));
    if (c.record_too) std::filesystem::create_hard_link(first, t.data_dir() / localdata::kKeyringUnfinishedFile);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      testing::TestApp next(t.home());
      localdata::adopt_unfinished_keyring_changes(next.data_dir());
      EXPECT_EQ(reported(next), (std::pair<std::size_t, std::int64_t>{3, 10}));
      EXPECT_EQ(names_with(t.data_dir()), 0);
      EXPECT_EQ(names_with(t.data_dir(), ".corrupt-"), 0);
    }
    localdata::dismiss_unfinished_keyring_changes({});
  }
}

// Many instances' own files, more than a start reads: each start takes in
// those within its bounds (bytes and files, all files together) and leaves
// the others as they are; start after start every change is reported, listed
// or counted, and none twice. What a start read is what it took in (the
// files it removed).
TEST(KeyringReport, AStartReadsItsFilesWithinOneBoundForThemAll) {
  testing::use_test_keychain();
  struct Case {
    const char* name;
    int files;
    int lines_per_file;
    std::size_t label_bytes;  // each line's label, to make the files large
  };
  const Case cases[] = {
      // Each over a record's bound, as an earlier version wrote them: read in pieces.
      {"24 files of 1.5 MiB", 24, 1400, 1000},
      {"more files than a start reads", static_cast<int>(localdata::kKeyringUnfinishedStartFiles) + 300, 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp t;
    std::filesystem::create_directories(t.data_dir());
    std::uintmax_t all_bytes = 0;
    const auto digest = platform::keyring_value_digest("a value not kept");
    for (int f = 0; f < c.files; ++f) {
      std::string text = "[";
      for (int i = 0; i < c.lines_per_file; ++i) {
        if (i > 0) text += ",\n  ";
        auto user = fmt::format("secret:apikey-f{}-{}", f, i);
        text += write_json(json::object{{"user", user},
                                        {"label", std::string(c.label_bytes, 'b')},
                                        {"action", "save"},
                                        {"at", 1000 + f * c.lines_per_file + i},
                                        {"digest", digest}});
      }
      text += "]";
      testing::write_file(t.data_dir() / own_file_name(f), text);
      all_bytes += text.size();
    }
    auto own_bytes = [&t] {
      std::uintmax_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(t.data_dir()))
        if (e.path().filename().string().starts_with(localdata::kKeyringUnfinishedOwnPrefix))
          n += std::filesystem::file_size(e.path());
      return n;
    };
    const auto record = t.data_dir() / localdata::kKeyringUnfinishedFile;
    int starts = 0;
    std::pair<std::size_t, std::int64_t> last{};
    while (names_with(t.data_dir()) > 0) {
      ASSERT_LT(++starts, 20) << "own files are never all taken in";
      SCOPED_TRACE("start " + std::to_string(starts));
      const auto files_before = names_with(t.data_dir());
      const auto bytes_before = own_bytes();
      const bool had_record = std::filesystem::exists(record);
      const auto record_bytes = had_record ? std::filesystem::file_size(record) : 0;
      testing::TestApp next(t.home());
      localdata::adopt_unfinished_keyring_changes(next.data_dir());
      const auto files_taken = files_before - names_with(t.data_dir());
      const auto bytes_taken = bytes_before - own_bytes();
      std::cout << c.name << ", start " << starts << ": " << files_taken << " files of " << bytes_taken
                << " bytes taken in\n";
      EXPECT_GT(files_taken, 0);
      EXPECT_LE(static_cast<std::size_t>(files_taken) + (had_record ? 1 : 0), localdata::kKeyringUnfinishedStartFiles);
      EXPECT_LE(bytes_taken + record_bytes, localdata::kKeyringUnfinishedStartBytes);
      last = reported(next);
      EXPECT_GT(last.first, 0u);
    }
    EXPECT_GT(starts, 1) << "all files were read at one start";
    EXPECT_EQ(static_cast<std::int64_t>(last.first) + last.second,
              static_cast<std::int64_t>(c.files) * c.lines_per_file);
    std::cout << c.name << ": " << all_bytes << " bytes in " << starts << " starts\n";
    localdata::dismiss_unfinished_keyring_changes({});
  }
}

// The record may hold digests of values: it is the user's own (0600) however
// it is written (a close, an instance's own file, a start taking them in),
// whatever mode an earlier file had.
TEST(KeyringReport, TheRecordIsTheUsersOwnWhateverModeAnEarlierOneHad) {
  testing::use_test_keychain();
  testing::TestApp t;
  const auto dir = t.data_dir();
  const auto file = dir / localdata::kKeyringUnfinishedFile;
  std::filesystem::create_directories(dir);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto line = [](int i) {
    return left_unanswered("secret:apikey-m" + std::to_string(i), "API key \u201cM\u201d", "value", 10 + i);
  };
  // An earlier record left 0644: a close rewrites it 0600.
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(dir, {line(1)}), std::nullopt);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(localdata::record_unfinished_keyring_changes(dir, {line(2)}), std::nullopt);
  EXPECT_EQ(mode(file), 0600u);
  // An instance's own file, and the record a start takes it into (left 0644 again).
  {
    testing::HeldLock held(dir / localdata::kKeyringUnfinishedLockFile);
    ASSERT_TRUE(held.held());
    ASSERT_EQ(localdata::record_unfinished_keyring_changes(dir, {line(3)}), std::nullopt);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(localdata::kKeyringUnfinishedOwnPrefix)) {
      EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  EXPECT_EQ(reported(next).first, 3u);
  EXPECT_EQ(mode(file), 0600u);
  localdata::dismiss_unfinished_keyring_changes({});
}

// The first run of SecretsDaemon.ACloseLeavesNoNameWithoutItsValue, in a
// process of its own: API keys deleted while the keyring is stopped; the
// keyring continues and makes the deletes while another process holds the key
// list's lock, so the names wait for the list; then the program closes.
TEST(SecretsDaemonCloseChild, DeletesWhoseNamesWaitForTheListAtTheClose) {
  const char* home = std::getenv("QV_CLOSE_CHILD_HOME");
  if (home == nullptr) GTEST_SKIP() << "started by SecretsDaemon.ACloseLeavesNoNameWithoutItsValue";
  const int count = std::atoi(std::getenv("QV_CLOSE_CHILD_KEYS"));
  platform::keychain_set_wait_limits(std::chrono::milliseconds(200), platform::kKeychainPromptLimit);
  testing::TestApp t{std::filesystem::path(home)};
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("apikey-closed-" + std::to_string(i));
  for (const auto& key : keys) {
    ASSERT_EQ(t.invoke("secrets_save", {{"key", key}, {"value", "v0"}}).value.at("success"), true) << key;
  }
  std::optional<testing::StoppedKeyring> stopped;
  stopped.emplace();
  ASSERT_TRUE(stopped->stopped());
  for (const auto& key : keys) {
    ASSERT_EQ(t.invoke("secrets_delete", {{"key", key}}).value.at("pending"), true) << key;
  }
  testing::HeldLock list_lock(t.data_dir() / std::string(localdata::kSecretsIndexLockFile));
  ASSERT_TRUE(list_lock.held());
  stopped.reset();
  ASSERT_TRUE(
      testing::eventually([] { return platform::keyring_changes_waiting().empty(); }, std::chrono::seconds(120)));
  for (const auto& key : keys) {
    auto got = platform::keychain_get("secret:" + key);
    EXPECT_TRUE(got.ok() && !got.value->has_value()) << key << " is still in the keyring";
  }
  // The names wait for the list's lock.
  EXPECT_EQ(t.invoke("secrets_list").value.as_array().size(), keys.size());
  const auto closing = std::chrono::steady_clock::now();
  wait_for_keyring_changes(t.app());
  std::vector<std::string> told;
  record_keyring_changes_left(t.app(), [&told](const std::string& title, const std::string&) { told = {title}; });
  std::cout << "closing took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count()
            << " ms\n";
  EXPECT_TRUE(told.empty()) << "the close could not record what it left";
  // The program ends here, the list's lock still held by the other process:
  // nothing of this run (its list follower) may touch the list after its close.
  std::cout << (::testing::Test::HasFailure() ? "first run failed" : "first run closed") << std::endl;
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A close while the key list's changes still wait for its lock (another
// process holds it) after the keyring made the deletes the user asked for:
// the next start makes the list follow the keyring, so no name is left listed
// without its value, and reports nothing the user has to do.
TEST(SecretsDaemon, ACloseLeavesNoNameWithoutItsValue) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const char* wanted = std::getenv("QV_CLOSE_KEYS");
  const int count = wanted != nullptr ? std::atoi(wanted) : 12;
  testing::TestApp first;
  int status = -1;
  std::string out;
  {
    testing::ScopedEnv home("QV_CLOSE_CHILD_HOME", first.home().string());
    testing::ScopedEnv keys("QV_CLOSE_CHILD_KEYS", std::to_string(count));
    out = testing::run_capture({std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=SecretsDaemonCloseChild.DeletesWhoseNamesWaitForTheListAtTheClose"},
                               status, /*with_stderr=*/true);
  }
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("first run closed"), std::string::npos) << out;
  for (std::istringstream lines(out); !lines.eof();) {
    std::string l;
    std::getline(lines, l);
    if (l.starts_with("closing took")) std::cout << "first run: " << l << "\n";
  }
  testing::TestApp next(first.home());
  const auto started = std::chrono::steady_clock::now();
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  EXPECT_TRUE(testing::eventually([&next] { return next.invoke("secrets_list").value.as_array().empty(); },
                                  std::chrono::seconds(60)))
      << json::serialize(next.invoke("secrets_list").value) << " still listed";
  std::cout << "next start: " << next.invoke("secrets_list").value.as_array().size() << " of " << count
            << " names listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  EXPECT_TRUE(next.invoke("secrets_status").value.at("unfinished").as_array().empty());
  // The record of the list's changes goes once they are made.
  EXPECT_TRUE(testing::eventually(
      [&next] { return !std::filesystem::exists(next.data_dir() / localdata::kKeyringUnfinishedFile); },
      std::chrono::seconds(30)));
}

// ---- Changes counted from the moment they are asked, and statuses that answer whatever the pool holds.

// Every thread of the runtime's blocking pool (its 64) kept busy until let go,
// at the end of the scope at the latest: as a page reading many keys from a
// keyring that does not answer keeps them (each read holds its thread for
// seconds).
class KeptPool {
 public:
  explicit KeptPool(lib::AppContext& app) {
    std::shared_future<void> released = released_;
    for (int i = 0; i < 64; ++i) {
      asio::post(app.runtime().blocking(), [this, released] {
        ++kept_;
        released.wait();
      });
    }
  }
  ~KeptPool() { let_go(); }
  KeptPool(const KeptPool&) = delete;
  KeptPool& operator=(const KeptPool&) = delete;
  bool all_kept() {
    return testing::eventually([this] { return kept_ == 64; });
  }
  void let_go() {
    if (!std::exchange(gone_, true)) promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_ = promise_.get_future().share();
  std::atomic<int> kept_{0};
  bool gone_ = false;
};

// The statuses the settings tabs follow answer while the pool is taken up:
// the keyring store's (with an earlier run's report) and the Remote
// connection's, as soon as with the pool free (measured first, in the same
// run), give or take the status's own wait for a look at the report.
TEST(KeyringClose, TheStatusesAnswerWhileThePoolIsTakenUp) {
  testing::use_test_keychain();
  testing::TestApp t;
  const char* commands[] = {"secrets_status", "mcp_remote_status"};
  std::map<std::string, std::chrono::steady_clock::duration> reference;
  for (const char* command : commands) {
    reference[command] = testing::slowest_of(3, [&t, command] { return t.invoke(command); });
  }
  KeptPool pool(t.app());
  ASSERT_TRUE(pool.all_kept());
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto reply = testing::timed_answer([&t, command] { return t.invoke(command); }, [&pool] { pool.let_go(); });
    ASSERT_TRUE(reply) << "no answer while the pool is taken up";
    EXPECT_TRUE(reply->reply.ok) << reply->reply.text;
    EXPECT_LT(reply->took, reference[command] + 2 * localdata::kStatusCheckWait)
        << "answered after " << testing::in_ms(reply->took) << " ms; with the pool free "
        << testing::in_ms(reference[command]) << " ms";
  }
}

// The blocking pool taken up by other work, as a page reading many keys from a
// keyring that does not answer takes it (each read keeps its thread for
// seconds): every kind of keyring change asked for meanwhile is counted at
// once, and the close question names each (a close now would record them);
// arguments refused at once count nothing. Once the pool gets to them, each is
// made as asked and nothing is left waiting.
TEST(KeyringClose, ChangesAskedWhileThePoolIsTakenUpAreCountedAtOnce) {
  testing::use_test_keychain();
  testing::TestApp t;
  auto record = [](const std::string& name) {
    return json::serialize(
        json::object{{"name", name}, {"provider", "openai"}, {"key", "sk-" + name}, {"createdAt", 1}});
  };
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-pool-gone"}, {"value", record("Pool gone")}}).value.at("success"),
            true);
  KeptPool pool(t.app());
  ASSERT_TRUE(pool.all_kept());

  t.send("secrets_save", {{"key", "apikey-pool-new"}, {"value", record("Pool new")}});
  t.send("secrets_delete", {{"key", "apikey-pool-gone"}});
  t.send("mcp_remote_save", {{"url", "https://mcp.pool.example/mcp"}, {"token", "pool-token"}, {"enabled", true}});
  t.send("brisquel_set_api_key", {{"apiKey", "pool-judgement-key"}});
  t.send("mcp_rotate_token", {});
  t.send("secrets_save", {{"key", "../not-a-key"}, {"value", record("Refused")}});
  std::vector<std::string> expected = {"API key \u201cPool new\u201d", "API key \u201cPool gone\u201d",
                                       "the Remote MCP connection", "the judgement service key", "the MCP token"};
  std::sort(expected.begin(), expected.end());
  auto labels = [] {
    std::vector<std::string> out;
    for (const auto& w : platform::keyring_changes_waiting()) out.push_back(w.label);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(testing::eventually([&] { return labels() == expected; }, std::chrono::seconds(20)))
      << "counted: " << fmt::format("{}", fmt::join(labels(), ", "));
  emit_close_request(t.app(), 0);
  std::vector<std::string> asked;
  const auto events = t.events().events();
  if (const auto* named = events.back().payload.as_object().if_contains("keyringChanges")) {
    for (const auto& l : named->as_array()) asked.emplace_back(l.as_string());
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, expected);

  pool.let_go();
  EXPECT_TRUE(testing::eventually([&t] { return t.answered() == 6 && platform::keyring_changes_waiting().empty(); },
                                  std::chrono::seconds(60)));
  auto held = [](const char* user) {
    auto got = platform::keychain_get(user);
    EXPECT_TRUE(got.ok()) << got.error;
    return got.ok() ? *got.value : std::optional<std::string>("(not read)");
  };
  EXPECT_EQ(held("secret:apikey-pool-new"), record("Pool new"));
  EXPECT_EQ(held("secret:apikey-pool-gone"), std::nullopt);
  EXPECT_EQ(held("brisquel:api-key"), "pool-judgement-key");
  EXPECT_EQ(t.invoke("mcp_remote_status").value.at("url"), "https://mcp.pool.example/mcp");
  for (const char* user : {"secret:apikey-pool-new", "brisquel:api-key", "mcp:hosted-connection", "mcp:token"})
    platform::keychain_delete(user);
}

// ---- A close at any point of a burst of saves the keyring leaves unanswered.

std::string burst_key(const std::string& run, int i) { return "apikey-burst-" + run + "-" + std::to_string(i); }

// The page's record of the key: what the user calls it is its "name".
std::string burst_value(const std::string& run, int i) {
  return json::serialize(json::object{{"name", "Burst " + run + " key " + std::to_string(i)},
                                      {"provider", "openai"},
                                      {"key", "sk-burst-" + run + "-" + std::to_string(i)},
                                      {"createdAt", 1}});
}

// What a child case of a burst reads: the home it runs on, the burst's name
// and its number of saves.
struct BurstChildEnv {
  BurstChildEnv(const std::filesystem::path& home, const std::string& run, int count)
      : home_("QV_BURST_HOME", home.string()),
        run_("QV_BURST_RUN", run),
        keys_("QV_BURST_KEYS", std::to_string(count)) {}
  testing::ScopedEnv home_, run_, keys_;
};

// Once the keyring answers again: each of the `count` saves of the burst `run`
// that a program on `home` asked for before it ended is held by the keyring as
// asked or reported by the next start, by the name the user gave it; none is
// lost.
void expect_each_made_or_reported(const std::filesystem::path& home, const std::string& run, int count) {
  ASSERT_TRUE(
      testing::eventually([] { return platform::keychain_check_status().state == platform::KeychainState::Available; },
                          std::chrono::seconds(60)));
  // The next start looks at the keyring for each change the record holds.
  testing::TestApp next(home);
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  json::array unfinished;
  EXPECT_TRUE(testing::eventually(
      [&] {
        unfinished = next.invoke("secrets_status").value.at("unfinished").as_array();
        return std::all_of(unfinished.begin(), unfinished.end(),
                           [](const json::value& u) { return u.at("checked") == true; });
      },
      std::chrono::seconds(120)))
      << json::serialize(unfinished);
  const auto listed = next.invoke("secrets_list").value.as_array();
  int made = 0;
  int reported = 0;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = burst_key(run, i);
    auto held = platform::keychain_get("secret:" + key);
    ASSERT_TRUE(held.ok()) << held.error;
    const bool as_asked = *held.value == std::optional<std::string>(burst_value(run, i));
    const auto line = std::find_if(unfinished.begin(), unfinished.end(), [&key](const json::value& u) {
      return u.at("entry") == json::value("secret:" + key);
    });
    if (as_asked) {
      ++made;
      // A name the keyring holds is listed.
      EXPECT_NE(std::find(listed.begin(), listed.end(), json::value(key)), listed.end()) << key;
      EXPECT_EQ(line, unfinished.end()) << key << " is held as asked, yet reported";
      continue;
    }
    if (line == unfinished.end()) {
      if (lost++ < 3) ADD_FAILURE() << key << " is neither in the keyring nor reported: the save was lost";
      continue;
    }
    ++reported;
    EXPECT_EQ(line->at("action"), "save") << key;
    EXPECT_EQ(line->at("label"), json::value("API key \u201cBurst " + run + " key " + std::to_string(i) + "\u201d"))
        << key;
  }
  std::cout << run << ": " << made << " made, " << reported << " reported as not made, " << lost << " lost\n";
  EXPECT_EQ(lost, 0);
}

// The program of SecretsDaemon.ACloseAtAnyPointOfABurstOfSavesLosesNone, in a
// process of its own on the keyring the parent stopped: the page sends its
// saves all at once (as its IPC sends a burst), and the program ends at one
// point of the burst (QV_BURST_CLOSE_AFTER replies; 0: as soon as the
// commands have taken every save), as a close ends it, saying first how many
// changes the close question names.
TEST(SecretsDaemonBurstChild, SavesThenTheEndAtOnePointOfTheBurst) {
  const char* home = std::getenv("QV_BURST_HOME");
  if (home == nullptr) GTEST_SKIP() << "started by SecretsDaemon.ACloseAtAnyPointOfABurstOfSavesLosesNone";
  const std::string run = std::getenv("QV_BURST_RUN");
  const int count = std::atoi(std::getenv("QV_BURST_KEYS"));
  const int after = std::atoi(std::getenv("QV_BURST_CLOSE_AFTER"));
  platform::keychain_set_wait_limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  testing::TestApp t{std::filesystem::path(home)};
  for (int i = 0; i < count; ++i) t.send("secrets_save", {{"key", burst_key(run, i)}, {"value", burst_value(run, i)}});
  if (after == 0) {
    testing::eventually([count] { return platform::keyring_changes_waiting().size() >= std::size_t(count); },
                        std::chrono::seconds(60));
  } else {
    testing::eventually([&t, after] { return t.answered() >= after; }, std::chrono::seconds(300));
  }
  emit_close_request(t.app(), 0);
  std::size_t asked = 0;
  for (const auto& e : t.events().events()) {
    if (e.name != "app:close-request") continue;
    const auto* changes = e.payload.as_object().if_contains("keyringChanges");
    asked = changes != nullptr ? changes->as_array().size() : 0;
  }
  std::cout << "answered " << t.answered() << "\nclose question " << asked << std::endl;
  end_process(t.app(), 0);
}

// Saves asked all at once while the keyring is stopped (a page sends many at
// once, and the blocking pool takes them a few at a time as each waits for
// the keyring), and the program closed at one point of the burst or another:
// right away, at the first reply, a quarter or half of the way, or once every
// save was answered as not answered yet. At every point the close question
// counts every save asked, and once the keyring continues, each save is
// either held by the keyring as asked or reported by the next start as not
// made: none is lost, whether its turn on the pool had come or not.
TEST(SecretsDaemon, ACloseAtAnyPointOfABurstOfSavesLosesNone) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const char* wanted = std::getenv("QV_BURST_KEYS");
  const int count = wanted != nullptr ? std::atoi(wanted) : 120;
  struct Point {
    const char* name;
    int after;  // replies before the close; 0: as soon as every save was taken
  };
  const Point points[] = {
      {"right-away", 0},      {"at-first-reply", 1},   {"a-quarter-in", count / 4},
      {"halfway", count / 2}, {"all-answered", count},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    const std::string run = point.name;
    testing::TestApp first;
    int status = -1;
    std::string out;
    {
      testing::StoppedKeyring stopped;
      ASSERT_TRUE(stopped.stopped());
      BurstChildEnv burst(first.home(), run, count);
      testing::ScopedEnv close_after("QV_BURST_CLOSE_AFTER", std::to_string(point.after));
      out = testing::run_capture({std::filesystem::read_symlink("/proc/self/exe").string(),
                                  "--gtest_filter=SecretsDaemonBurstChild.SavesThenTheEndAtOnePointOfTheBurst"},
                                 status, /*with_stderr=*/true);
    }
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("close question " + std::to_string(count) + "\n"), std::string::npos)
        << "the close question does not count every save asked:\n"
        << out.substr(std::min(out.find("answered "), out.size()));
    expect_each_made_or_reported(first.home(), run, count);
  }
}

// This test program running one case in a process of its own, its standard
// output and error read as they come; killed at the end of the scope if it
// still runs.
class CaseChild {
 public:
  explicit CaseChild(const std::string& filter) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> words = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=" + filter};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The ending signals as a program started from the desktop has them,
    // whatever this one inherited (a script's background job ignores SIGINT).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, sig);
    posix_spawnattr_setsigdefault(&attr, &ending);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~CaseChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  CaseChild(const CaseChild&) = delete;
  CaseChild& operator=(const CaseChild&) = delete;

  // Reads until its output holds `text` (true), it ends or `limit` passes.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void signal(int signo) {
    if (pid_ > 0) ::kill(pid_, signo);
  }
  // Reads its output to its end and waits for it: its wait status.
  int wait() {
    while (read_some(-1)) {
    }
    int ws = 0;
    if (pid_ > 0 && ::waitpid(pid_, &ws, 0) == pid_) pid_ = -1;
    return ws;
  }
  const std::string& output() const { return output_; }

 private:
  // False at the end of its output or when nothing came within `ms`.
  bool read_some(int ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// The program of SecretsDaemon.ASignalWithSavesWaitingEndsTheProgramAsACloseDoes,
// in a process of its own on the keyring the parent stopped: the signals'
// handling as the program installs it, the page's saves sent all at once, and
// "ready" once the commands have taken every one; then it waits for the
// parent's signal.
TEST(SecretsDaemonSignalChild, SavesThenWaitsForTheSignal) {
  const char* home = std::getenv("QV_BURST_HOME");
  if (home == nullptr) GTEST_SKIP() << "started by SecretsDaemon.ASignalWithSavesWaitingEndsTheProgramAsACloseDoes";
  const std::string run = std::getenv("QV_BURST_RUN");
  const int count = std::atoi(std::getenv("QV_BURST_KEYS"));
  testing::TestApp t{std::filesystem::path(home)};
  end_on_signals(t.app());
  for (int i = 0; i < count; ++i) t.send("secrets_save", {{"key", burst_key(run, i)}, {"value", burst_value(run, i)}});
  testing::eventually([count] { return platform::keyring_changes_waiting().size() >= std::size_t(count); },
                      std::chrono::seconds(120));
  std::cout << "ready " << platform::keyring_changes_waiting().size() << std::endl;
  for (;;) ::pause();
}

// A logout (SIGTERM, or SIGHUP), a plain kill or Ctrl+C (SIGINT) with saves
// waiting for a stopped keyring ends the program as a close does, without
// its question: every save is held by the keyring as asked or reported by
// the next start by the name the user gave it. A second signal during the
// ending, while another instance holds the shared record's lock, ends it at
// once with the saves recorded all the same.
TEST(SecretsDaemon, ASignalWithSavesWaitingEndsTheProgramAsACloseDoes) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const char* wanted = std::getenv("QV_BURST_KEYS");
  const int count = wanted != nullptr ? std::atoi(wanted) : 200;
  struct Case {
    const char* name;
    int signo;
    bool twice;  // a second signal right after the first, the record's lock held elsewhere
  };
  const Case cases[] = {
      {"sigterm", SIGTERM, false},
      {"sighup", SIGHUP, false},
      {"sigint", SIGINT, false},
      {"sigterm-twice", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = c.name;
    testing::TestApp first;
    std::optional<testing::HeldLock> record_lock;
    if (c.twice) {
      std::filesystem::create_directories(first.data_dir());
      record_lock.emplace(first.data_dir() / localdata::kKeyringUnfinishedLockFile);
      ASSERT_TRUE(record_lock->held());
    }
    int status = -1;
    std::string out;
    {
      testing::StoppedKeyring stopped;
      ASSERT_TRUE(stopped.stopped());
      BurstChildEnv burst(first.home(), run, count);
      CaseChild child("SecretsDaemonSignalChild.SavesThenWaitsForTheSignal");
      ASSERT_TRUE(child.wait_for_output("ready " + std::to_string(count) + "\n", std::chrono::seconds(300)))
          << child.output();
      child.signal(c.signo);
      if (c.twice) child.signal(c.signo);
      status = child.wait();
      out = child.output();
    }
    record_lock.reset();
    // Ended by the program itself, not by the signal's default action.
    const std::string ended = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                  : "exit status " + std::to_string(WEXITSTATUS(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signo)
        << ended << "\n"
        << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    expect_each_made_or_reported(first.home(), run, count);
  }
}

}  // namespace
}  // namespace quorvelle::app
