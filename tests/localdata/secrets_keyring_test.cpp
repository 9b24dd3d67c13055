// Saves and deletes of API keys against a real gnome-keyring that shows its
// password prompt or stops answering: what the reply says, what the key list
// holds and what the keyring holds (as secret-tool reads it) agree once the
// keyring has answered, and a reply that said the keyring had not answered is
// followed by what the user asked for. Nothing the user asked for is reversed
// by the program.
#include "localdata/secrets.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

#include "localdata/damaged_lists.hpp"
#include "localdata/replies.hpp"
#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

// A namespace of its own: the folder's tests are compiled together.
namespace quorvelle::localdata::secrets_keyring {
namespace {

namespace fs = std::filesystem;
using lib::json::array;
using lib::json::object;
using lib::json::value;
using test::fail;
using test::ok;
using testing::run_capture;
using testing::TestApp;
using Clock = std::chrono::steady_clock;

value loaded(std::string_view v) { return object{{"success", true}, {"value", v}}; }
value missing() { return object{{"success", false}, {"value", nullptr}, {"missing", true}}; }
value deleted(bool d) { return object{{"success", d}}; }
value pending(std::string_view message) { return object{{"success", false}, {"pending", true}, {"message", message}}; }

// What secret-tool finds in the keyring for `key` ("" when nothing).
std::string in_keyring(const std::string& key) {
  int status = 0;
  return run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:" + key}, status);
}

// The keyring's value of `key` as the program loads it, agreeing with secret-tool.
value load_agrees(TestApp& t, const std::string& key) {
  value got = t.invoke("secrets_load", {{"key", key}}).value;
  std::string held = in_keyring(key);
  EXPECT_EQ(got, held.empty() ? missing() : loaded(held)) << key;
  return got;
}

bool listed(TestApp& t, const std::string& key) {
  value names = t.invoke("secrets_list").value;
  for (const auto& k : names.as_array())
    if (k == lib::json::string(key)) return true;
  return false;
}

// What became of a write whose reply was pending: its state in secrets_status.
std::string write_state(TestApp& t, const std::string& key) {
  value status = t.invoke("secrets_status").value;
  for (const auto& w : status.at("writes").as_array()) {
    if (w.at("key") == lib::json::string(key)) return std::string(w.at("state").as_string());
  }
  return "";
}

// Once the write of `key` left "pending" (bounded).
std::string settled(TestApp& t, const std::string& key, std::chrono::seconds limit = std::chrono::seconds(120)) {
  testing::eventually([&] { return write_state(t, key) != "pending"; }, limit);
  return write_state(t, key);
}

value credential_store(TestApp& t) { return t.invoke("secrets_status").value.at("credentialStore"); }

struct WaitLimits {
  WaitLimits(std::chrono::milliseconds short_limit, std::chrono::milliseconds prompt_limit) {
    platform::keychain_set_wait_limits(short_limit, prompt_limit);
  }
  ~WaitLimits() { platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit); }
};

// ---- At the keyring's password prompt.

// The login keyring is locked (as when the screen locks) and a save, an
// overwrite or a delete asked for in the window puts up its unlock prompt.
// The user answers it 1, 5 or 20 seconds later, or closes it; or answers or
// closes it only after the window's wait ended. Runs in a session with a real
// keyring and its prompts (SecretsAtThePrompt below).
TEST(SecretsAtThePromptChild, EveryAnswerLeavesReplyListAndKeyringAlike) {
  if (std::getenv("QV_SECRETS_PROMPT_CHILD") == nullptr) GTEST_SKIP() << "started by SecretsAtThePrompt.*";
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  enum class Op { Save, Overwrite, Delete };
  enum class User { Answers, Closes };
  struct Case {
    const char* name;
    Op op;
    User user;
    int after_s;       // the user acts this long after the window asked
    bool gives_up;     // the window's wait ends first (its limit shortened below)
    value reply;       // what the window is told
    std::string late;  // then what became of it ("" when the reply was final)
    bool listed;
    std::string held;  // what the keyring holds in the end
  };
  const value dismissed = fail(platform::kKeychainDismissedText);
  const value dismissed_delete = fail(platform::kKeychainDismissedDeleteText);
  const std::string key_new = "apikey-new", key_old = "apikey-old";
  const Case cases[] = {
      {"save answered at 1 s", Op::Save, User::Answers, 1, false, ok(), "", true, "v1"},
      {"save answered at 5 s", Op::Save, User::Answers, 5, false, ok(), "", true, "v1"},
      {"save answered at 20 s", Op::Save, User::Answers, 20, false, ok(), "", true, "v1"},
      {"overwrite answered at 5 s", Op::Overwrite, User::Answers, 5, false, ok(), "", true, "v1"},
      {"delete answered at 5 s", Op::Delete, User::Answers, 5, false, deleted(true), "", false, ""},
      {"save, prompt closed", Op::Save, User::Closes, 1, false, dismissed, "", false, ""},
      {"overwrite, prompt closed", Op::Overwrite, User::Closes, 1, false, dismissed, "", true, "v0"},
      {"delete, prompt closed", Op::Delete, User::Closes, 1, false, dismissed_delete, "", true, "v0"},
      {"save answered after the window's wait", Op::Save, User::Answers, 0, true, pending(kSavePendingText), "done",
       true, "v1"},
      {"save closed after the window's wait", Op::Save, User::Closes, 0, true, pending(kSavePendingText), "refused",
       false, ""},
      {"delete answered after the window's wait", Op::Delete, User::Answers, 0, true, pending(kDeletePendingText),
       "done", false, ""},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // apikey-old holds v0 and apikey-new nothing, with the keyring unlocked
    // (its prompt answered when it is locked); then it is locked.
    auto reset = testing::with_prompts_answered([&t, &key_new, &key_old] {
      return std::make_pair(t.invoke("secrets_save", {{"key", key_old}, {"value", "v0"}}).value,
                            t.invoke("secrets_delete", {{"key", key_new}}).value);
    });
    ASSERT_EQ(reset.first, ok());
    ASSERT_TRUE(testing::lock_keyring());
    // The window's wait: the real one, or one that ends while the prompt is up.
    WaitLimits limits(platform::kKeychainWaitLimit,
                      c.gives_up ? std::chrono::milliseconds(4000) : platform::kKeychainPromptLimit);
    const std::string key = c.op == Op::Save ? key_new : key_old;
    const auto began = Clock::now();
    auto asked = std::async(std::launch::async, [&] {
      if (c.op == Op::Delete) return t.invoke("secrets_delete", {{"key", key}}).value;
      return t.invoke("secrets_save", {{"key", key}, {"value", "v1"}}).value;
    });
    std::string prompt = testing::wait_for_prompt(std::chrono::seconds(60));
    ASSERT_FALSE(prompt.empty()) << "the keyring showed no unlock prompt";
    // While it waits, the window is told the keyring shows its prompt.
    ASSERT_TRUE(testing::eventually([&] { return credential_store(t).at("prompt") == true; }, std::chrono::seconds(30)))
        << lib::write_json(credential_store(t));
    EXPECT_EQ(credential_store(t),
              (value{{"state", "waiting"}, {"text", platform::kKeychainPromptText}, {"prompt", true}}));
    if (c.gives_up) {
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wait did not end";
    }
    while (Clock::now() - began < std::chrono::seconds(c.after_s))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.user == User::Answers ? testing::answer_prompt(prompt) : testing::close_prompt(prompt));
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_EQ(asked.get(), c.reply);
    if (!c.late.empty()) {
      EXPECT_EQ(settled(t, key), c.late);
    } else {
      EXPECT_EQ(write_state(t, key), "");
    }
    EXPECT_EQ(testing::wait_for_prompt(std::chrono::milliseconds(500)), "") << "a prompt came up on its own";
    // The status says what the user's answer left; after a closed prompt, in
    // the words of what was refused (a removal is not a save).
    EXPECT_EQ(credential_store(t).at("state"), c.user == User::Answers ? "available" : "locked");
    if (c.user == User::Closes) {
      EXPECT_EQ(credential_store(t).at("text"),
                lib::json::string(c.op == Op::Delete ? platform::kKeychainDismissedDeleteText
                                                     : platform::kKeychainDismissedText));
    }
    if (c.user == User::Closes) {
      // After the closed prompt the program's reads put up no prompt of their
      // own: the key's value cannot be read until the keyring is unlocked.
      EXPECT_EQ(t.invoke("secrets_load", {{"key", key}}).value, (object{{"success", false}, {"value", nullptr}}));
      EXPECT_EQ(testing::wait_for_prompt(std::chrono::milliseconds(1500)), "") << "a read put up a prompt";
      // Unlocked by the desktop (no prompt).
      ASSERT_TRUE(testing::unlock_keyring(testing::kPromptKeyringPassword));
    }
    EXPECT_EQ(listed(t, key), c.listed);
    EXPECT_EQ(in_keyring(key), c.held);
    load_agrees(t, key);
  }
  EXPECT_EQ(shown.take().find("undone"), std::string::npos);
}

// The key list is damaged while the keyring is locked: its names cannot be
// listed without a prompt, so the list is kept and refused with the reason. A
// save asked for in the window puts up the keyring's unlock prompt; closed,
// nothing changes; answered, the key is saved and the list rebuilt from the
// keyring's names, the earlier key's and this one's.
TEST(SecretsAtThePromptChild, ASaveOnADamagedListUnlocksTheKeyringAndRebuildsTheList) {
  if (std::getenv("QV_SECRETS_PROMPT_CHILD") == nullptr) GTEST_SKIP() << "started by SecretsAtThePrompt.*";
  TestApp t;
  const auto& d = test::damaged_lists()[1];
  const fs::path list = t.data_dir() / "secrets-index.json";
  ASSERT_TRUE(platform::keychain_set("secret:k1", "v1").ok());
  fs::create_directories(t.data_dir());
  testing::write_file(list, d.text);
  ASSERT_TRUE(testing::lock_keyring());
  const std::string unlock_to_rebuild =
      std::string(platform::kKeychainLockedText) + " Unlocking the keyring lets Quorvelle rebuild the list from them.";
  auto refused = t.invoke("secrets_list");
  EXPECT_FALSE(refused.ok) << lib::write_json(refused.value);
  test::expect_damaged_kept(refused.text, t.data_dir(), d, unlock_to_rebuild);
  EXPECT_EQ(testing::wait_for_prompt(std::chrono::milliseconds(500)), "") << "listing put up a prompt";

  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "prompt answered" : "prompt closed");
    auto asked = std::async(std::launch::async, [&t] {
      return t.invoke("secrets_save", {{"key", "k2"}, {"value", "v2"}}).value;
    });
    std::string prompt = testing::wait_for_prompt(std::chrono::seconds(60));
    ASSERT_FALSE(prompt.empty()) << "the keyring showed no unlock prompt";
    ASSERT_TRUE(answered ? testing::answer_prompt(prompt) : testing::close_prompt(prompt));
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    if (!answered) {
      EXPECT_EQ(asked.get(), fail(platform::kKeychainDismissedText));
      EXPECT_EQ(testing::read_file(list), d.text);
      EXPECT_TRUE(test::kept_aside(t.data_dir()).empty());
      continue;
    }
    EXPECT_EQ(asked.get(), ok());
    auto listed = t.invoke("secrets_list");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value.at("keys"), (array{"k1", "k2"}));
    auto aside = test::kept_aside(t.data_dir());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), d.text);
    test::expect_rebuilt_notice(listed.value.at("notice"), t.data_dir(), d, aside[0]);
    EXPECT_EQ(in_keyring("k1"), "v1");
    EXPECT_EQ(in_keyring("k2"), "v2");
  }
}

TEST(SecretsAtThePrompt, ASaveOnADamagedListUnlocksTheKeyringAndRebuildsTheList) {
  testing::TempDir dir;
  int status = -1;
  std::string out = testing::run_in_prompting_keyring(
      dir.path(), "SecretsAtThePromptChild.ASaveOnADamagedListUnlocksTheKeyringAndRebuildsTheList",
      "QV_SECRETS_PROMPT_CHILD", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

TEST(SecretsAtThePrompt, EveryAnswerLeavesReplyListAndKeyringAlike) {
  testing::TempDir dir;
  int status = -1;
  std::string out =
      testing::run_in_prompting_keyring(dir.path(), "SecretsAtThePromptChild.EveryAnswerLeavesReplyListAndKeyringAlike",
                                        "QV_SECRETS_PROMPT_CHILD", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

// A locked keyring that cannot show its password prompt at all (no display
// for its prompter): a save and a delete are refused with words that say so,
// not as a prompt the user closed, and nothing changes.
TEST(SecretsWithoutAPromptChild, ALockedKeyringThatCannotShowItsPromptRefusesAndSaysWhy) {
  if (std::getenv("QV_SECRETS_NO_PROMPT_CHILD") == nullptr) GTEST_SKIP() << "started by SecretsWithoutAPrompt.*";
  TestApp t;
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-old"}, {"value", "v0"}}).value, ok());
  ASSERT_TRUE(testing::lock_keyring());
  EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-new"}, {"value", "v1"}}).value,
            fail(platform::kKeychainNoPromptText));
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "apikey-old"}}).value, fail(platform::kKeychainNoPromptText));
  EXPECT_EQ(credential_store(t).at("text"), lib::json::string(platform::kKeychainNoPromptText));
  EXPECT_TRUE(listed(t, "apikey-old"));
  EXPECT_FALSE(listed(t, "apikey-new"));
}

TEST(SecretsWithoutAPrompt, ALockedKeyringThatCannotShowItsPromptRefusesAndSaysWhy) {
  testing::TempDir dir;
  int status = -1;
  std::string out = testing::run_in_prompting_keyring(
      dir.path(), "SecretsWithoutAPromptChild.ALockedKeyringThatCannotShowItsPromptRefusesAndSaysWhy",
      "QV_SECRETS_NO_PROMPT_CHILD", status, /*with_display=*/false);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

// ---- A keyring that stops answering (its daemon stopped with SIGSTOP).

// A delete whose keyring stops between two of its calls for longer than the
// session bus waits for an answer (25 s), then continues: just after answering
// the delete's item search, or as the found item's properties are asked for.
// Whatever error the library words the stall in, it is a call not answered
// (never a refusal, never a missing store): the reply says so, the delete is
// made once the keyring continues, and the list and the keyring agree. Each
// case runs in a session and keyring of its own (ADeleteLeftUnansweredBetween
// ItsCalls below starts them all at once).
struct DeleteStall {
  const char* name;
  const char* child_var;
  const char* method;
  testing::KeyringStopAt::When when;
  int seconds;
};
const DeleteStall kDeleteStalls[] = {
    {"stopped just after answering the search, 30 s", "QV_DELETE_STALL_SEARCH_30", "SearchItems",
     testing::KeyringStopAt::When::Answered, 30},
    {"stopped just after answering the search, 60 s", "QV_DELETE_STALL_SEARCH_60", "SearchItems",
     testing::KeyringStopAt::When::Answered, 60},
    {"stopped at the item's properties, 30 s", "QV_DELETE_STALL_ITEM_30", "GetAll", testing::KeyringStopAt::When::Sent,
     30},
    {"stopped at the item's properties, 60 s", "QV_DELETE_STALL_ITEM_60", "GetAll", testing::KeyringStopAt::When::Sent,
     60},
};

TEST(SecretsDaemonStallChild, ADeleteLeftUnansweredBetweenItsCallsIsMadeOnceTheKeyringContinues) {
  const DeleteStall* c = nullptr;
  for (const auto& s : kDeleteStalls)
    if (std::getenv(s.child_var) != nullptr) c = &s;
  if (c == nullptr) GTEST_SKIP() << "started by SecretsDaemon.ADeleteLeftUnansweredBetweenItsCalls...";
  SCOPED_TRACE(c->name);
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  const std::string key = "apikey-old";
  ASSERT_EQ(t.invoke("secrets_save", {{"key", key}, {"value", "v0"}}).value, ok());
  testing::KeyringStopAt stop(c->method, c->when);
  auto asked = std::async(std::launch::async, [&t, &key] { return t.invoke("secrets_delete", {{"key", key}}).value; });
  ASSERT_TRUE(stop.wait_stopped(std::chrono::seconds(60))) << "the delete never reached " << c->method;
  const auto stop_began = Clock::now();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the window's wait lasted";
  EXPECT_EQ(asked.get(), pending(kDeletePendingText));
  while (Clock::now() - stop_began < std::chrono::seconds(c->seconds))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.resume();
  EXPECT_EQ(settled(t, key), "done");
  EXPECT_FALSE(listed(t, key));
  EXPECT_EQ(in_keyring(key), "");
  load_agrees(t, key);
  // What the library said of the stalled call, for the record.
  std::istringstream lines(shown.take());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("the keyring's call failed") != std::string::npos) std::cout << "library: " << line << "\n";
  }
}

TEST(SecretsDaemon, ADeleteLeftUnansweredBetweenItsCallsIsMadeOnceTheKeyringContinues) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  std::vector<std::future<std::pair<int, std::string>>> runs;
  for (const auto& c : kDeleteStalls) {
    dirs.push_back(std::make_unique<testing::TempDir>());
    runs.push_back(std::async(std::launch::async, [dir = dirs.back()->path(), &c] {
      int status = -1;
      std::string out = testing::run_in_prompting_keyring(
          dir, "SecretsDaemonStallChild.ADeleteLeftUnansweredBetweenItsCallsIsMadeOnceTheKeyringContinues", c.child_var,
          status, /*with_display=*/false);
      return std::make_pair(status, std::move(out));
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kDeleteStalls[i].name);
    auto [status, out] = runs[i].get();
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(testing::child_passed(out)) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("library: ")) std::cout << kDeleteStalls[i].name << ": " << line << "\n";
    }
  }
}

// A save whose keyring stops, and continues while the save is still under
// way (here its last call's reply is lost, so that the save stays under way
// until the session bus gives up on it): the keyring answers again, but no
// password prompt is up, and the status, asked as the page asks it, never
// says there is one. The save is then made as asked.
TEST(SecretsDaemon, AKeyringThatContinuesWhileACallIsUnderWayShowsNoPrompt) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), std::chrono::milliseconds(3000));
  TestApp t;
  const std::string key = "apikey-continued";
  t.invoke("secrets_delete", {{"key", key}});
  testing::KeyringReplyLost lost("CreateItem");
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    EXPECT_EQ(t.invoke("secrets_save", {{"key", key}, {"value", "v1"}}).value, pending(kSavePendingText));
  }
  ASSERT_TRUE(testing::eventually([&] { return lost.lost(); }, std::chrono::seconds(30)))
      << "the save's item was never created";
  // Until the save ends, every status the page reads.
  std::vector<value> seen;
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (write_state(t, key) == "pending" && Clock::now() < end) {
    seen.push_back(credential_store(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const value waiting = object{{"state", "waiting"}, {"text", platform::kKeychainWaitingText}, {"prompt", false}};
  EXPECT_NE(std::count(seen.begin(), seen.end(), waiting), 0) << "the save was never seen under way";
  for (const auto& s : seen) EXPECT_EQ(s.at("prompt"), false) << lib::write_json(s);
  EXPECT_EQ(settled(t, key), "done");
  EXPECT_TRUE(listed(t, key));
  EXPECT_EQ(in_keyring(key), "v1");
  load_agrees(t, key);
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", key}}).value, deleted(true));
}

struct KeyOp {
  const char* name;
  std::string key;
  bool save;                // else a delete
  bool had_value;           // apikey held v0 before
  std::string asked_value;  // what the keyring holds once the user's ask is done
};
const KeyOp kOps[] = {
    {"save", "apikey-new", true, false, "v1"},
    {"overwrite", "apikey-old", true, true, "v1"},
    {"delete", "apikey-old", false, true, ""},
};

void prepare(TestApp& t, const KeyOp& op) {
  if (op.had_value) ASSERT_EQ(t.invoke("secrets_save", {{"key", op.key}, {"value", "v0"}}).value, ok());
  else t.invoke("secrets_delete", {{"key", op.key}});
  ASSERT_EQ(in_keyring(op.key), op.had_value ? "v0" : "");
}

value ask(TestApp& t, const KeyOp& op) {
  if (op.save) return t.invoke("secrets_save", {{"key", op.key}, {"value", "v1"}}).value;
  return t.invoke("secrets_delete", {{"key", op.key}}).value;
}

// The reply said the change was made, or that the keyring had not answered
// (then it is followed until it is done). Never that it failed.
void ends_as_asked(TestApp& t, const KeyOp& op, const value& reply) {
  const value made = op.save ? ok() : deleted(true);
  const value not_yet = pending(op.save ? kSavePendingText : kDeletePendingText);
  EXPECT_TRUE(reply == made || reply == not_yet) << lib::write_json(reply);
  if (reply == not_yet) {
    EXPECT_EQ(settled(t, op.key), "done");
  }
  EXPECT_EQ(listed(t, op.key), op.save);
  EXPECT_EQ(in_keyring(op.key), op.asked_value);
  load_agrees(t, op.key);
}

// Each save, overwrite and delete, with the keyring stopped at each of the
// calls it sends to the keyring in turn (as the session bus's monitor shows
// them), for five seconds (QV_KEYRING_STALL_SECONDS sets another length: at
// 60 s the session bus gives up on the call before the keyring answers).
TEST(SecretsDaemon, ChangesWhoseKeyringStopsAtAnyCallEndAsAsked) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  const char* stall_setting = std::getenv("QV_KEYRING_STALL_SECONDS");
  const std::chrono::seconds stall(stall_setting != nullptr ? std::max(1, std::atoi(stall_setting)) : 5);
  // The window's wait ends soon after a keyring stops answering.
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  testing::SecretServiceCalls calls;
  ASSERT_TRUE(calls.ready()) << "the bus's monitor does not show this process's calls";
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.name);
    prepare(t, op);
    calls.mark();
    ASSERT_EQ(ask(t, op), op.save ? ok() : deleted(true));
    const auto sent = calls.since_mark();
    ASSERT_FALSE(sent.empty());
    for (std::size_t at = 0; at < sent.size(); ++at) {
      SCOPED_TRACE("stopped at call " + std::to_string(at) + " (" + sent[at] + ")");
      prepare(t, op);
      calls.mark();
      std::optional<testing::StoppedKeyring> stopped;
      if (at == 0) stopped.emplace();
      auto asked = std::async(std::launch::async, [&] { return ask(t, op); });
      if (at > 0) {
        calls.wait_for(at + 1, std::chrono::seconds(10));
        stopped.emplace();
      }
      ASSERT_TRUE(stopped->stopped());
      const auto stop_began = Clock::now();
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the window's wait lasted";
      while (Clock::now() - stop_began < stall) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stopped.reset();
      ends_as_asked(t, op, asked.get());
    }
  }
}

// A save, an overwrite and a delete asked one after the other while the
// keyring is stopped, for a minute: longer than the session bus waits for an
// answer (25 s), so the program never hears one for the first two; they are
// made again once the keyring can keep values, and the third is answered.
TEST(SecretsDaemon, ChangesLeftUnansweredForAMinuteEndAsAsked) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  const KeyOp ops[] = {
      {"save", "apikey-new", true, false, "v1"},
      {"overwrite", "apikey-old", true, true, "v1"},
      {"delete", "apikey-gone", false, true, ""},
  };
  for (const auto& op : ops) prepare(t, op);
  std::optional<testing::StoppedKeyring> stopped;
  stopped.emplace();
  ASSERT_TRUE(stopped->stopped());
  const auto stop_began = Clock::now();
  std::vector<value> replies;
  for (const auto& op : ops) {
    replies.push_back(ask(t, op));
    EXPECT_EQ(replies.back(), pending(op.save ? kSavePendingText : kDeletePendingText)) << op.name;
    // Meanwhile the names of the asked saves are listed, and the deleted key's stays.
    EXPECT_TRUE(listed(t, op.key)) << op.name;
  }
  while (Clock::now() - stop_began < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopped.reset();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    ends_as_asked(t, ops[i], replies[i]);
  }
}

// How much memory the program holds now (its resident set), in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The write of `key` as secrets_status gives it (null when none).
value write_of(TestApp& t, const std::string& key) {
  value status = t.invoke("secrets_status").value;
  for (const auto& w : status.at("writes").as_array()) {
    if (w.at("key") == lib::json::string(key)) return w;
  }
  return nullptr;
}

// Saves the keyring leaves unanswered for longer than the session bus waits
// (it is stopped for 60 s: the store's calls go one at a time, so the second
// is sent when the bus gives up on the first, 25 s in), whose change marks beside their entries' locks
// are swapped meanwhile for a link to /dev/zero and for a FIFO. Once the
// keyring continues, neither save is made again over a mark that cannot be
// read (it cannot tell whether a newer change began): each ends at once as
// "unknown" with the reason, the program does not grow by reading the link,
// nothing waits on the FIFO, nothing is left waiting for the close, and a
// later change of the key is refused with the same reason.
TEST(SecretsDaemon, AChangeMarkThatIsNoPlainFileEndsAStalledChangeWithoutHoldingTheClose) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  struct Case {
    const char* name;
    std::string key;
    std::function<void(const fs::path& mark)> make;
    std::string kind;
  };
  const Case cases[] = {
      {"a link to /dev/zero", "apikey-zero", [](const fs::path& mark) { fs::create_symlink("/dev/zero", mark); },
       "a symbolic link"},
      {"a FIFO", "apikey-fifo", [](const fs::path& mark) { ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0); }, "a FIFO"},
  };
  auto mark_of = [&t](const std::string& key) {
    auto lock = platform::keyring_lock_file(platform::keychain_secret_user(key));
    EXPECT_EQ(lock->parent_path(), t.data_dir() / "keyring-locks");
    return lock->parent_path() / (lock->stem().string() + ".last");
  };
  for (const auto& c : cases) ASSERT_EQ(t.invoke("secrets_save", {{"key", c.key}, {"value", "v0"}}).value, ok());
  std::optional<testing::StoppedKeyring> stopped;
  stopped.emplace();
  ASSERT_TRUE(stopped->stopped());
  const auto stop_began = Clock::now();
  for (const auto& c : cases) {
    EXPECT_EQ(t.invoke("secrets_save", {{"key", c.key}, {"value", "v1"}}).value, pending(kSavePendingText)) << c.name;
    fs::remove(mark_of(c.key));
    c.make(mark_of(c.key));
  }
  while (Clock::now() - stop_began < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = resident_kib();
  long most = before;
  constexpr long kGrowthLimitKib = 256 * 1024;
  stopped.reset();
  // Until both saves are settled, bounded, and never past the growth limit.
  const auto end = Clock::now() + std::chrono::seconds(120);
  auto all_settled = [&] {
    return std::all_of(std::begin(cases), std::end(cases),
                       [&](const Case& c) { return write_state(t, c.key) != "pending"; });
  };
  while (Clock::now() < end && most - before <= kGrowthLimitKib && !all_settled()) {
    most = std::max(most, resident_kib());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  most = std::max(most, resident_kib());
  EXPECT_LE(most - before, kGrowthLimitKib) << "the program grew from " << before << " KiB to " << most << " KiB";
  ASSERT_TRUE(all_settled()) << "a save is still pending";
  EXPECT_TRUE(platform::keyring_changes_waiting().empty()) << "the close would wait for a change";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mark = mark_of(c.key);
    const std::string refusal = "The change mark of this keyring entry, " + mark.string() + ", is " + c.kind +
                                "; nothing is changed in the keyring until it is moved away.";
    EXPECT_EQ(write_of(t, c.key),
              (object{{"key", c.key}, {"action", "save"}, {"state", "unknown"}, {"error", refusal}}));
    EXPECT_TRUE(listed(t, c.key));
    auto again = testing::answered_within(
        [&] {
          return t.invoke("secrets_save", {{"key", c.key}, {"value", "v2"}});
        },
        [&mark] {
          int reader = ::open(mark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (reader >= 0) ::close(reader);
        });
    ASSERT_TRUE(again) << "the later save did not answer";
    EXPECT_EQ(again->value, fail(refusal));
    EXPECT_NE(fs::symlink_status(mark).type(), fs::file_type::regular) << "the mark's occupant was replaced";
    fs::remove(mark);
    EXPECT_EQ(t.invoke("secrets_save", {{"key", c.key}, {"value", "v2"}}).value, ok());
    EXPECT_EQ(in_keyring(c.key), "v2");
    EXPECT_EQ(t.invoke("secrets_delete", {{"key", c.key}}).value, deleted(true));
  }
}

// A program that asked for a change while the keyring was stopped, and ended
// (killed) before the keyring answered: the next start tells the truth. The
// key list holds every name the keyring may hold, and a listed key whose value
// the keyring does not hold loads as missing, and can be removed.
TEST(SecretsDaemon, AProgramEndedDuringAStallLeavesTheTruthForItsNextStart) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  TestApp t;  // the home the programs share
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.name);
    prepare(t, op);
    std::string args = op.save ? R"({"key":")" + op.key + R"(","value":"v1"})" : R"({"key":")" + op.key + R"("})";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string tool = testing::tool_path("qv-invoke");
    std::string command = op.save ? "secrets_save" : "secrets_delete";
    std::vector<char*> argv = {tool.data(), command.data(), args.data(), nullptr};
    pid_t child = 0;
    std::optional<testing::StoppedKeyring> stopped;
    stopped.emplace();
    ASSERT_TRUE(stopped->stopped());
    ASSERT_EQ(posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The program says the keyring has not answered; then it is killed.
    std::string out;
    char buf[4096];
    auto end = Clock::now() + std::chrono::seconds(60);
    while (out.find("\"pending\":true") == std::string::npos && Clock::now() < end) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    EXPECT_NE(out.find("\"pending\":true"), std::string::npos) << out;
    ::kill(child, SIGKILL);
    int ws = 0;
    waitpid(child, &ws, 0);
    stopped.reset();
    ASSERT_TRUE(testing::eventually(
        [] { return platform::keychain_check_status().state == platform::KeychainState::Available; },
        std::chrono::seconds(60)));
    // The next start: the name is listed (a save lists it first, a delete
    // takes it out only once the keyring deleted the value), and what a load
    // says agrees with the keyring.
    TestApp next(t.home());
    EXPECT_TRUE(listed(next, op.key));
    value got = load_agrees(next, op.key);
    if (got == missing()) {
      // Shown as such, and removed at the user's ask.
      EXPECT_EQ(next.invoke("secrets_delete", {{"key", op.key}}).value, deleted(false));
      EXPECT_FALSE(listed(next, op.key));
    }
  }
}

// Another instance of the program on the same home and keyring: a process
// that asks for one command, prints its reply, and stays (as a running
// instance does) until the keyring has answered every change it asked for.
class OtherInstance {
 public:
  OtherInstance(const std::string& command, const std::string& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string tool = testing::tool_path("qv-invoke");
    std::vector<std::string> words = {tool, command, args};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::ScopedEnv settle("QV_INVOKE_SETTLE", "240");
    EXPECT_EQ(posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~OtherInstance() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      waitpid(pid_, &ws, 0);
    }
  }
  OtherInstance(const OtherInstance&) = delete;
  OtherInstance& operator=(const OtherInstance&) = delete;

  // Whether it logs a line holding `text` within `limit` (the lines before
  // it are passed over).
  bool logs(const std::string& text, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      std::string l = raw_line(left);
      if (l.find(text) != std::string::npos) return true;
      if (l.empty() && ended_) return false;
    }
  }

  // Every line it printed so far, for a failure's message.
  const std::string& transcript() const { return transcript_; }

  // Its next line that is not a log line: a reply, or what became of its
  // changes; waited for at most `limit` ("" when none came).
  std::string line(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
      std::string l = raw_line(std::max(left, std::chrono::seconds(0)));
      if (l.empty() || l[0] == '{' || l == "settled" || l == "unsettled") return l;
    }
  }

 private:
  std::string raw_line(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        transcript_ += l + "\n";
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return "";
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string transcript_;
  bool ended_ = false;
};

// Two instances of the program on one home and one keyring. Instance A
// changes key k while the keyring is stopped and is told the keyring has not
// answered; instance B (this process) changes k during the stall: B is
// refused, with words that say why, while A's change is open, and changes
// nothing. Once the keyring continues and A's change is settled, B's change
// goes through and is what the key holds; the list and the keyring agree.
TEST(SecretsDaemon, ALateChangeNeverLandsOverAnotherInstancesNewerOne) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  struct Case {
    const char* name;
    bool had_value;  // k held v0 before
    bool a_saves;    // A saves vA, else deletes
    bool b_saves;    // B saves vB, else deletes
  };
  const Case cases[] = {
      {"save, then another instance's save", false, true, true},
      {"overwrite, then another instance's save", true, true, true},
      {"delete, then another instance's save", true, false, true},
      {"overwrite, then another instance's delete", true, true, false},
  };
  const std::string key = "apikey-shared";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(t, KeyOp{c.name, key, true, c.had_value, ""});
    auto b_asks = [&] {
      if (c.b_saves) return t.invoke("secrets_save", {{"key", key}, {"value", "vB"}}).value;
      return t.invoke("secrets_delete", {{"key", key}}).value;
    };
    std::optional<testing::StoppedKeyring> stopped;
    stopped.emplace();
    ASSERT_TRUE(stopped->stopped());
    std::string a_args = c.a_saves ? R"({"key":")" + key + R"(","value":"vA"})" : R"({"key":")" + key + R"("})";
    OtherInstance a(c.a_saves ? "secrets_save" : "secrets_delete", a_args);
    std::string reply = a.line(std::chrono::seconds(60));
    ASSERT_NE(reply.find("\"pending\":true"), std::string::npos) << reply;
    // B, during the stall: refused while A's change is open.
    const auto b_began = Clock::now();
    value refused = b_asks();
    EXPECT_LT(Clock::now() - b_began, std::chrono::seconds(30));
    EXPECT_EQ(refused, fail(platform::kKeyringEntryBusyText));
    stopped.reset();
    EXPECT_EQ(a.line(std::chrono::seconds(120)), "settled");
    EXPECT_EQ(in_keyring(key), c.a_saves ? "vA" : "");
    EXPECT_EQ(listed(t, key), c.a_saves);
    // Then B's change goes through, and holds.
    value made = b_asks();
    EXPECT_EQ(made, c.b_saves ? ok() : deleted(c.a_saves));
    EXPECT_EQ(in_keyring(key), c.b_saves ? "vB" : "");
    EXPECT_EQ(listed(t, key), c.b_saves);
    load_agrees(t, key);
  }
}

// A save by another instance (A) that the session bus gave up on while the
// keyring was stopped is made again once the keyring can keep values. When the
// keyring continues locked, A's redo waits for it to be unlocked without
// holding the entry: this instance's newer save of the key goes through at
// once (it shows the keyring's prompt, which the user answers), and A's redo
// gives way to it. The key holds this instance's value, listed.
TEST(SecretsAtThePromptChild, ANewerChangeSupersedesARedoThatWaitsForTheLockedKeyring) {
  if (std::getenv("QV_SECRETS_REDO_CHILD") == nullptr) GTEST_SKIP() << "started by SecretsAtThePrompt.*";
  TestApp t;
  const std::string key = "apikey-shared";
  ASSERT_EQ(t.invoke("secrets_save", {{"key", key}, {"value", "v0"}}).value, ok());
  std::optional<testing::StoppedKeyring> stopped;
  stopped.emplace();
  ASSERT_TRUE(stopped->stopped());
  const auto stop_began = Clock::now();
  OtherInstance a("secrets_save", R"({"key":")" + key + R"(","value":"vA"})");
  std::string reply = a.line(std::chrono::seconds(60));
  ASSERT_NE(reply.find("\"pending\":true"), std::string::npos) << reply;
  ASSERT_TRUE(a.logs("it is made again once the keyring answers", std::chrono::seconds(90)))
      << "the bus never gave up on A's save";
  // The keyring continues locked: the lock, sent while it is stopped, comes
  // right after the calls it already holds, before A's next look at it.
  ASSERT_TRUE(testing::send_lock_keyring());
  while (Clock::now() - stop_began < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopped.reset();
  ASSERT_TRUE(
      testing::eventually([] { return platform::keychain_check_status().state == platform::KeychainState::Locked; },
                          std::chrono::seconds(60)));
  EXPECT_TRUE(a.logs("waits for it without its entry's lock", std::chrono::seconds(60))) << a.transcript();
  auto b = testing::with_prompts_answered([&t, &key] {
    return t.invoke("secrets_save", {{"key", key}, {"value", "vB"}}).value;
  });
  EXPECT_EQ(b, ok());
  EXPECT_EQ(a.line(std::chrono::seconds(120)), "settled") << a.transcript();
  EXPECT_EQ(in_keyring(key), "vB");
  EXPECT_TRUE(listed(t, key));
  load_agrees(t, key);
}

TEST(SecretsAtThePrompt, ANewerChangeSupersedesARedoThatWaitsForTheLockedKeyring) {
  testing::TempDir dir;
  int status = -1;
  std::string out = testing::run_in_prompting_keyring(
      dir.path(), "SecretsAtThePromptChild.ANewerChangeSupersedesARedoThatWaitsForTheLockedKeyring",
      "QV_SECRETS_REDO_CHILD", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(testing::child_passed(out)) << out;
}

// Ten deletes the keyring answers late, while another instance holds the key
// list's lock, followed by a late change of another entry (the judgement
// service's key). No outcome waits for the list's lock: each is delivered
// while the lock is still held, the judgement key's too. The deleted names
// stay listed only as long as the list cannot be changed, and leave it once
// the lock is let go: no name is left without its value.
TEST(SecretsDaemon, LateDeletesNeitherHoldUpOtherOutcomesNorLeaveTheirNamesBehind) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  WaitLimits limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  TestApp t;
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("apikey-late-" + std::to_string(i));
  for (const auto& key : keys) ASSERT_EQ(t.invoke("secrets_save", {{"key", key}, {"value", "v0"}}).value, ok());
  std::optional<testing::StoppedKeyring> stopped;
  stopped.emplace();
  ASSERT_TRUE(stopped->stopped());
  for (const auto& key : keys) {
    EXPECT_EQ(t.invoke("secrets_delete", {{"key", key}}).value, pending(kDeletePendingText)) << key;
  }
  auto other = std::make_shared<std::promise<platform::KeyringOutcome>>();
  platform::KeyringChange judgement{std::string(platform::kKeychainBrisquelApiKey),
                                    "vJ",
                                    "the judgement key",
                                    platform::KeychainWait::Short,
                                    false,
                                    [other](const platform::KeyringOutcome& o) { other->set_value(o); }};
  EXPECT_TRUE(platform::keyring_change(std::move(judgement)).pending);
  // Another instance takes the list's lock; then the keyring continues.
  testing::HeldLock list_lock(t.data_dir() / std::string(kSecretsIndexLockFile));
  ASSERT_TRUE(list_lock.held());
  const auto resumed = Clock::now();
  stopped.reset();
  auto judged = other->get_future();
  ASSERT_EQ(judged.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  std::cout << "the judgement key's outcome came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed).count()
            << " ms after the keyring continued\n";
  EXPECT_EQ(judged.get().state, platform::KeyringOutcome::State::Done);
  EXPECT_EQ(platform::keychain_get(platform::kKeychainBrisquelApiKey).value, std::optional<std::string>("vJ"));
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(settled(t, key), "done");
    EXPECT_EQ(in_keyring(key), "");
    // The list cannot change while another instance holds its lock.
    EXPECT_TRUE(listed(t, key));
  }
  list_lock.release();
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(testing::eventually([&] { return !listed(t, key); }, std::chrono::seconds(120)));
    load_agrees(t, key);
  }
  EXPECT_TRUE(platform::keychain_delete(platform::kKeychainBrisquelApiKey).ok());
}

// ---- A damaged key list.

// Removes every secret the keyring holds (the layer's cases share it).
void empty_keyring() {
  auto held = platform::keychain_list_users("secret:");
  ASSERT_TRUE(held.ok()) << held.error;
  for (const auto& user : *held.value) ASSERT_TRUE(platform::keychain_delete(user).ok()) << user;
}

// Whether the calls since the mark asked the keyring to unlock (a prompt).
bool asked_to_unlock(testing::SecretServiceCalls& calls) {
  auto sent = calls.since_mark();
  return std::find(sent.begin(), sent.end(), "Unlock") != sent.end() ||
         std::find(sent.begin(), sent.end(), "Prompt") != sent.end();
}

// The keyring holds k1, and an entry of another program under the same user
// name; the key list is damaged. Unlocked, the keyring's names rebuild the
// list, and a save of k2 lists both. Locked, its names cannot be listed
// without a prompt: the damaged list is kept as it is and refused with the
// reason, a save is refused by the keyring (no prompt can be shown in this
// session), and once the keyring is unlocked the list is rebuilt with the
// name it holds. No listing puts up a prompt.
TEST(SecretsDaemon, ADamagedListLosesNoNameTheKeyringHolds) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  int status = -1;
  run_capture({"sh", "-c", "printf v9 | secret-tool store --label=other service other.example username secret:k9"},
              status);
  ASSERT_EQ(status, 0);
  const std::string unlock_to_rebuild =
      std::string(platform::kKeychainLockedText) + " Unlocking the keyring lets Quorvelle rebuild the list from them.";
  testing::SecretServiceCalls calls;
  ASSERT_TRUE(calls.ready()) << "the bus's monitor does not show this process's calls";
  for (const auto& d : test::damaged_lists()) {
    for (bool locked : {false, true}) {
      SCOPED_TRACE(std::string(d.name) + (locked ? ", keyring locked" : ", keyring unlocked"));
      TestApp t;
      empty_keyring();
      ASSERT_TRUE(platform::keychain_set("secret:k1", "v1").ok());
      const fs::path list = t.data_dir() / "secrets-index.json";
      fs::create_directories(t.data_dir());
      testing::write_file(list, d.text);
      array listed_at_end{"k1", "k2"};
      if (locked) {
        ASSERT_TRUE(testing::lock_keyring());
        calls.mark();
        auto refused = t.invoke("secrets_list");
        EXPECT_FALSE(refused.ok) << lib::write_json(refused.value);
        test::expect_damaged_kept(refused.text, t.data_dir(), d, unlock_to_rebuild);
        EXPECT_FALSE(asked_to_unlock(calls));
        auto saved = t.invoke("secrets_save", {{"key", "k2"}, {"value", "v2"}}).value;
        EXPECT_EQ(saved.at("success"), false) << lib::write_json(saved);
        EXPECT_EQ(testing::read_file(list), d.text);
        EXPECT_TRUE(test::kept_aside(t.data_dir()).empty());
        ASSERT_TRUE(testing::unlock_keyring(testing::kDaemonKeyringPassword));
        listed_at_end = array{"k1"};
      } else {
        ASSERT_EQ(t.invoke("secrets_save", {{"key", "k2"}, {"value", "v2"}}).value, ok());
      }
      calls.mark();
      auto listed = t.invoke("secrets_list");
      ASSERT_TRUE(listed.ok) << listed.text;
      EXPECT_FALSE(asked_to_unlock(calls));
      EXPECT_EQ(listed.value.at("keys"), listed_at_end);
      auto aside = test::kept_aside(t.data_dir());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(testing::read_file(aside[0]), d.text);
      test::expect_rebuilt_notice(listed.value.at("notice"), t.data_dir(), d, aside[0]);
      EXPECT_EQ(in_keyring("k1"), "v1");
      EXPECT_EQ(in_keyring("k2"), locked ? "" : "v2");
    }
  }
  empty_keyring();
  run_capture({"secret-tool", "clear", "service", "other.example", "username", "secret:k9"}, status);
}

}  // namespace
}  // namespace quorvelle::localdata::secrets_keyring
