// A login keyring that holds the MCP token of an earlier run and is locked:
// the program starts, the keyring puts up its unlock prompt, and the MCP
// server runs on a token in memory. These tests answer (or close) that prompt
// later, as a user does, and check which tokens the server accepts then and
// after a restart: a token a rotation replaced never comes back, and clients
// set up with the stored token work again once the keyring answers.
//
// Each case runs child processes of this executable under a display and a
// private session bus of their own, with a real gnome-keyring and gcr's
// prompter; the prompt is answered by typing into its window (xdotool). A
// restart is a new child process on the same data folder and keyring.
#include "mcp/mcp_state.hpp"
#include "mcp_test_support.hpp"
#include "platform/keychain.hpp"
#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

// A namespace of its own: the folder's tests are compiled together.
namespace quorvelle::mcp::late_keyring {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;

constexpr const char* kChildVar = "QV_LATE_KEYRING_CHILD";
constexpr const char* kPassword = "qv-late-keyring-password";

// Set by the parent for its children.
std::string shared(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
fs::path shared_dir() { return shared("QV_LATE_KEYRING_DIR"); }
std::string old_token() { return shared("QV_LATE_KEYRING_OLD"); }
fs::path app_home() { return shared_dir() / "app-home"; }

int ping(unsigned short port, const std::string& token) {
  static int id = 0;
  return testing::post_mcp(port, token, testing::rpc(++id, "ping")).status;
}

std::string run(const std::vector<std::string>& argv) {
  int status = -1;
  return testing::run_capture(argv, status, true);
}

// The keyring's prompts on the display (the unlock prompt's title names the
// keyring; the one that creates a keyring has none of its own, so the
// prompter's window class finds it): the first visible one other than
// `other_than`, waited for at most `limit`; "" when none came, and `watch`
// then says what the prompter did meanwhile.
std::string next_prompt(testing::PrompterWatch& watch, const std::string& other_than = "",
                        std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::string found =
        run({"xdotool", "search", "--onlyvisible", "--any", "--name", "--class", "--classname", "Keyring|prompter"});
    std::istringstream lines(found);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos && id != other_than) return id;
    }
    watch.look();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return "";
}

// The user at the keyring's prompt window: waits for it, then gives it
// `commands` (xdotool's, each run on its own: chained after a window search
// xdotool sends keys to that window as synthetic events, which the prompt
// ignores). "" once done; else (nothing typed) why not: no prompt came up
// within `seconds` (and what the prompter did meanwhile), or it never took
// the keys.
std::string try_at_prompt(const std::vector<std::vector<std::string>>& commands, int seconds = 120) {
  testing::PrompterWatch watch;
  std::string window = next_prompt(watch, "", std::chrono::seconds(seconds));
  if (window.empty()) return "no prompt window came: " + watch.said();
  // Shown is not yet ready for keys: wait until the prompt holds the keyboard.
  if (!testing::keys_into_prompt({}, seconds)) return "the prompt window " + window + " never took the keyboard";
  std::string said = run({"xdotool", "windowfocus", "--sync", window});
  for (const auto& c : commands) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), c.begin(), c.end());
    said += run(argv);
  }
  if (!said.empty()) std::cout << "at the prompt: " << said << std::endl;
  return "";
}
void at_prompt(const std::vector<std::vector<std::string>>& commands) {
  const std::string failed = try_at_prompt(commands);
  ASSERT_TRUE(failed.empty()) << "no prompt took the user's keys: " << failed;
}
const std::vector<std::vector<std::string>> kAnswer = {{"type", "--delay", "20", kPassword}, {"key", "Return"}};
void answer_prompt() { at_prompt(kAnswer); }

std::string stored_token() {
  auto r = platform::keychain_get(kTokenEntry);
  return r.ok() && *r.value ? **r.value : std::string("(none: " + r.error + ")");
}

// The keyring's token once it answers a read: it answers one call at a time,
// so whatever it was given before has been answered by then.
std::string answered_store_token() {
  std::string got = "(no answer)";
  testing::eventually(
      [&got] {
        auto r = platform::keychain_get(kTokenEntry);
        if (r.pending) return false;
        got = r.ok() && *r.value ? **r.value : std::string("(none: " + r.error + ")");
        return true;
      },
      std::chrono::seconds(60));
  return got;
}

json::value status(TestApp& app) { return app.invoke("mcp_status").value; }

// What the status says of the keyring's entry while the token lives in
// memory, once it says `expected`.
bool earlier_stored_reads(TestApp& app, const json::value& expected) {
  return testing::eventually([&] { return status(app).at("earlierTokenStored") == expected; },
                             std::chrono::seconds(30));
}

std::string given_token(TestApp& app) {
  auto info = app.invoke("mcp_connection_info").value;
  return info.at("success") == true ? std::string(info.at("token").as_string()) : std::string();
}

// Starts the server on the locked keyring: it runs at once on a token kept
// in memory, with the keyring's prompt up.
unsigned short start_on_locked_keyring(TestApp& app) {
  unsigned short port = testing::free_port();
  EXPECT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  EXPECT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  auto s = status(app);
  EXPECT_EQ(s.at("tokenStorage"), "awaitingKeyring") << lib::write_json(s);
  EXPECT_EQ(s.at("credentialStore").at("state"), "waiting") << lib::write_json(s);
  return port;
}

bool settled(TestApp& app, const char* storage) {
  return testing::eventually([&] { return status(app).at("tokenStorage") == json::value(storage); },
                             std::chrono::seconds(60));
}

// The log, printed when the test fails, and checked for tokens.
struct LogCheck {
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  // Checked only while all is well: a failure's message may show a token.
  void holds_none_of(const std::vector<std::string>& tokens) {
    const std::string& text = shown.take();
    if (::testing::Test::HasFailure()) return;
    for (const auto& t : tokens) {
      if (t.empty()) continue;
      EXPECT_EQ(text.find(t), std::string::npos) << "a token was logged";
    }
  }
};

// The user closes the prompt `window` (Escape) as soon as it takes keys.
void close_at_once(const std::string& window) {
  ASSERT_TRUE(testing::keys_into_prompt({})) << "the prompt never took the keyboard";
  ASSERT_TRUE(testing::close_prompt(window));
}

// Rotates the token while the user acts at the prompts that come up
// (`user`, given each new prompt in turn); the rotation's reply.
template <typename User>
json::value rotate_at_prompts(TestApp& app, User user) {
  auto rotated = std::async(std::launch::async, [&app] { return app.invoke("mcp_rotate_token").value; });
  user();
  EXPECT_EQ(rotated.wait_for(std::chrono::seconds(150)), std::future_status::ready);
  return rotated.get();
}

// A rotation asked for while the start's unlock prompt is up waits for it
// (the keyring shows its prompt); the user unlocks the keyring 5 s later:
// the rotation's token is kept, and the token the keyring held before (and
// the one the start made) is refused now and after a restart.
TEST(LateKeyringChild, RotationAnsweredAtThePrompt) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = start_on_locked_keyring(app);
  const std::string first = given_token(app);
  auto reply = rotate_at_prompts(app, [&app] {
    testing::PrompterWatch watch;
    std::string prompt = next_prompt(watch);
    ASSERT_FALSE(prompt.empty()) << "the rotation showed no prompt: " << watch.said();
    ASSERT_TRUE(testing::eventually([&] { return status(app).at("credentialStore").at("prompt") == true; },
                                    std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the user reads the prompt
    answer_prompt();
  });
  EXPECT_EQ(lib::write_json(reply), R"({"success":true})");
  const std::string rotated = given_token(app);
  ASSERT_NE(rotated, first);
  ASSERT_TRUE(settled(app, "keyring")) << lib::write_json(status(app));
  EXPECT_EQ(stored_token(), rotated);
  EXPECT_EQ(status(app).at("tokenInMemory"), false);
  EXPECT_EQ(status(app).at("earlierTokenAccepted"), false);
  EXPECT_EQ(ping(port, old_token()), 401);
  EXPECT_EQ(ping(port, first), 401);
  EXPECT_EQ(ping(port, rotated), 200);

  // The next start serves the rotation's token from the keyring.
  app.invoke("mcp_stop");
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(given_token(app), rotated);
  EXPECT_EQ(ping(port, old_token()), 401);
  app.invoke("mcp_stop");
  check.holds_none_of({old_token(), first, rotated});
}

// The user closes the start's unlock prompt at once (long before the start's
// own wait ends) and then the rotation's: the keyring is there and locked, so
// each token is "not kept" (never "no credential store"), the tab is told why,
// and nothing puts a prompt up by itself. Then the keyring is unlocked by a
// save the user asks for and answers here, or by another program: within seconds the
// rotation's token is kept, and the next start serves it.
void prompts_closed_then_unlocked(bool by_another_program) {
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = testing::free_port();
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  auto start = std::async(std::launch::async, [&app] { return app.invoke("mcp_start").value; });
  testing::PrompterWatch watch;
  std::string prompt = next_prompt(watch);
  ASSERT_FALSE(prompt.empty()) << "the start showed no prompt: " << watch.said();
  close_at_once(prompt);
  EXPECT_EQ(lib::write_json(start.get()), R"({"success":true})");
  ASSERT_TRUE(settled(app, "notKept")) << lib::write_json(status(app));
  EXPECT_EQ(status(app).at("credentialStore"),
            (json::value{{"state", "locked"}, {"text", platform::kKeychainDismissedText}, {"prompt", false}}));
  // The locked keyring holds the earlier run's token, which it would keep
  // in this one's place: said before anything unlocks it.
  EXPECT_TRUE(earlier_stored_reads(app, true)) << lib::write_json(status(app));
  const std::string first = given_token(app);

  auto reply = rotate_at_prompts(app, [&prompt] {
    testing::PrompterWatch watch;
    std::string second = next_prompt(watch, prompt);
    ASSERT_FALSE(second.empty()) << "the rotation showed no prompt: " << watch.said();
    close_at_once(second);
  });
  EXPECT_EQ(lib::write_json(reply), R"({"success":true})");
  const std::string rotated = given_token(app);
  ASSERT_NE(rotated, first);
  ASSERT_TRUE(settled(app, "rotationNotKept")) << lib::write_json(status(app));
  // The rotation refuses the stored token: the keyring is given this one.
  EXPECT_TRUE(earlier_stored_reads(app, false)) << lib::write_json(status(app));
  EXPECT_EQ(ping(port, rotated), 200);
  EXPECT_EQ(ping(port, first), 401);
  EXPECT_EQ(ping(port, old_token()), 401);
  // Nothing brings a prompt back by itself.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(status(app).at("tokenStorage"), "rotationNotKept");
  EXPECT_EQ(
      run({"xdotool", "search", "--onlyvisible", "--any", "--name", "--class", "--classname", "Keyring|prompter"}), "")
      << "a prompt came up by itself";

  // The keyring is unlocked at a read's prompt.
  if (by_another_program) {
    // Now and then the prompter shows the other program's prompt and takes
    // it down again without an answer, and the program waits on: it is asked
    // again, as a user would, up to three times.
    std::string looked_up;
    for (int ask = 1; ask <= 3 && looked_up != "sk-seen"; ++ask) {
      auto lookup = std::async(std::launch::async, [] {
        return run({"timeout", "60", "secret-tool", "lookup", "service", "dev.quorvelle.app", "username",
                    "secret:apikey-seen"});
      });
      if (const std::string failed = try_at_prompt(kAnswer, 50); !failed.empty())
        std::cout << "the other program's prompt took no answer, ask " << ask << ": " << failed << std::endl;
      looked_up = lookup.get();
    }
    EXPECT_EQ(looked_up, "sk-seen");
  } else {
    // After a closed prompt the program's reads put up none: a save the user
    // asks for does, and the user answers it.
    auto save = std::async(std::launch::async, [&app] {
      return app.invoke("secrets_save", {{"key", "apikey-seen"}, {"value", "sk-seen"}}).value;
    });
    // Without the prompt, the program's store says whether its call asks the
    // keyring for one ("prompt": true) while the prompter could not show it.
    const std::string failed = try_at_prompt(kAnswer);
    ASSERT_TRUE(failed.empty()) << "the save's prompt took no answer: " << failed << "; the program's store "
                                << lib::write_json(status(app).at("credentialStore"));
    EXPECT_EQ(lib::write_json(save.get()), R"({"success":true})");
  }
  ASSERT_TRUE(settled(app, "keyring")) << lib::write_json(status(app));
  EXPECT_EQ(stored_token(), rotated);
  EXPECT_EQ(status(app).at("credentialStore").at("state"), "available");
  EXPECT_EQ(app.invoke("secrets_status").value.at("credentialStore").at("state"), "available");
  EXPECT_EQ(ping(port, rotated), 200);
  for (const auto& t : {old_token(), first}) EXPECT_EQ(ping(port, t), 401);
  app.invoke("mcp_stop");
  std::ofstream(shared_dir() / "rotated") << rotated;
  std::ofstream(shared_dir() / "first") << first;
  check.holds_none_of({old_token(), first, rotated});
}

TEST(LateKeyringChild, PromptsClosedThenUnlockedByASave) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  prompts_closed_then_unlocked(false);
}

TEST(LateKeyringChild, PromptsClosedThenUnlockedByAnotherProgram) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  prompts_closed_then_unlocked(true);
}

// No rotation: once the user unlocks the keyring, clients set up with its
// token (from an earlier run) are served again beside the agents of this run,
// until the server stops; the next start serves the stored token.
TEST(LateKeyringChild, UnlockWithoutRotation) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = start_on_locked_keyring(app);
  const std::string first = given_token(app);
  EXPECT_EQ(ping(port, first), 200);
  // Known while the unlock prompt is up: the keyring holds an earlier run's token.
  EXPECT_TRUE(earlier_stored_reads(app, true)) << lib::write_json(status(app));

  answer_prompt();
  ASSERT_TRUE(
      testing::eventually([&] { return status(app).at("earlierTokenAccepted") == true; }, std::chrono::seconds(60)))
      << lib::write_json(status(app));
  auto s = status(app);
  EXPECT_EQ(s.at("tokenStorage"), "keyring");
  EXPECT_EQ(s.at("tokenInMemory"), false);
  EXPECT_EQ(s.at("earlierTokenStored"), nullptr);
  EXPECT_EQ(s.at("credentialStore").at("state"), "available") << lib::write_json(s);
  EXPECT_EQ(ping(port, old_token()), 200);
  EXPECT_EQ(ping(port, first), 200);
  EXPECT_EQ(given_token(app), old_token());
  EXPECT_EQ(stored_token(), old_token());

  app.invoke("mcp_stop");
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(given_token(app), old_token());
  EXPECT_EQ(ping(port, old_token()), 200);
  EXPECT_EQ(ping(port, first), 401);
  app.invoke("mcp_stop");
  check.holds_none_of({old_token(), first});
}

// Starts the server on a keyring that answers at once: it runs on the
// keyring's token.
unsigned short start_on_answering_keyring(TestApp& app) {
  unsigned short port = testing::free_port();
  EXPECT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  EXPECT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(status(app).at("tokenStorage"), "keyring") << lib::write_json(status(app));
  return port;
}

// The keyring hangs (its daemon stopped) while the user regenerates the
// token: the rotation goes on without it (a keyring that answers nothing is
// not waited for as a prompt is), its write is not answered yet, and when the
// daemon continues 10 s later the write is made: the keyring holds the
// server's token, the status says it is kept, and the next start serves it.
TEST(LateKeyringChild, RotationWhileTheKeyringHangs) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = start_on_locked_keyring(app);
  const std::string first = given_token(app);
  answer_prompt();  // unlocked: the earlier run's token is served again
  ASSERT_TRUE(
      testing::eventually([&] { return status(app).at("earlierTokenAccepted") == true; }, std::chrono::seconds(60)))
      << lib::write_json(status(app));

  std::string rotated;
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    const auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(lib::write_json(app.invoke("mcp_rotate_token").value), R"({"success":true})");
    rotated = given_token(app);
    EXPECT_EQ(status(app).at("tokenStorage"), "awaitingKeyring") << lib::write_json(status(app));
    EXPECT_EQ(ping(port, rotated), 200);
    // The user's pause: the daemon continues 10 s after it stopped.
    std::this_thread::sleep_until(since + std::chrono::seconds(10));
  }
  ASSERT_TRUE(settled(app, "keyring")) << lib::write_json(status(app));
  EXPECT_EQ(stored_token(), rotated);
  EXPECT_EQ(status(app).at("tokenInMemory"), false);
  EXPECT_EQ(status(app).at("credentialStore").at("state"), "available");
  for (const auto& t : {old_token(), first}) EXPECT_EQ(ping(port, t), 401);
  EXPECT_EQ(ping(port, rotated), 200);
  app.invoke("mcp_stop");
  std::ofstream(shared_dir() / "rotated") << rotated;
  std::ofstream(shared_dir() / "first") << first;
  check.holds_none_of({old_token(), first, rotated});
}

// The restart after a late keeping: a new process serves the token the
// keyring was given; what the rotation replaced stays refused.
TEST(LateKeyringChild, NextStartServesTheKeptToken) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  const std::string rotated = testing::read_file(shared_dir() / "rotated");
  const std::string first = testing::read_file(shared_dir() / "first");
  TestApp app(app_home());
  unsigned short port = start_on_answering_keyring(app);
  EXPECT_EQ(given_token(app), rotated);
  EXPECT_EQ(ping(port, rotated), 200);
  for (const auto& t : {old_token(), first}) EXPECT_EQ(ping(port, t), 401);
  app.invoke("mcp_stop");
  check.holds_none_of({old_token(), first, rotated});
}

// The record of replaced tokens cannot be written (another process holds
// its lock, or a folder sits in its place) and the keyring hangs (its daemon
// stopped) when the user regenerates the token: the rotation is refused
// before the keyring is given the new token, so nothing is kept when the
// daemon continues: the keyring still holds the earlier run's token, the
// server still serves it, and so does the next start.
TEST(LateKeyringChild, RotationRefusedWithoutTheRecordWhileTheKeyringHangs) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = start_on_answering_keyring(app);
  ASSERT_EQ(given_token(app), old_token());
  const fs::path record = app.data_dir() / kTokenRecordFile;
  for (const bool held_lock : {true, false}) {
    SCOPED_TRACE(held_lock ? "the record's lock held by another process" : "a folder in the record's place");
    std::optional<testing::HeldLock> holder;
    if (held_lock) {
      holder.emplace(app.data_dir() / kTokenRecordLockFile);
      ASSERT_TRUE(holder->held());
    } else {
      ASSERT_TRUE(fs::create_directory(record));
    }
    json::value reply;
    {
      testing::StoppedKeyring stopped;
      ASSERT_TRUE(stopped.stopped());
      reply = app.invoke("mcp_rotate_token").value;
      // The user's pause before the daemon continues.
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ASSERT_EQ(reply.at("success"), false) << lib::write_json(reply);
    EXPECT_NE(std::string(reply.at("error").as_string()).find("nor record the token it would replace"),
              std::string::npos)
        << lib::write_json(reply);
    EXPECT_EQ(answered_store_token(), old_token()) << "the refused rotation's token was kept";
    EXPECT_EQ(given_token(app), old_token());
    EXPECT_EQ(ping(port, old_token()), 200);
    EXPECT_EQ(status(app).at("tokenStorage"), "keyring") << lib::write_json(status(app));
    holder.reset();
    if (!held_lock) fs::remove(record);
  }
  app.invoke("mcp_stop");
  check.holds_none_of({old_token()});
}

// The restart after refused rotations: the earlier run's token is served.
TEST(LateKeyringChild, NextStartServesTheEarlierRunsToken) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = start_on_answering_keyring(app);
  EXPECT_EQ(given_token(app), old_token());
  EXPECT_EQ(ping(port, old_token()), 200);
  app.invoke("mcp_stop");
  check.holds_none_of({old_token()});
}

// No keyring yet: the start's write shows the prompt that creates one. The
// user regenerates the token while it is up, and closes that prompt and the
// rotation's own (Escape); later an API key's save brings the prompt back and
// the user creates the keyring there: the save is kept, and so is the
// server's token.
TEST(LateKeyringChild, RotationPromptClosedThenAnotherSaveCreatesTheKeyring) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "started by LateKeyring.* in its own process";
  LogCheck check;
  TestApp app(app_home());
  unsigned short port = start_on_locked_keyring(app);
  const std::string first = given_token(app);
  // No keyring, so no earlier run's token: this one is kept once one is made.
  EXPECT_TRUE(earlier_stored_reads(app, false)) << lib::write_json(status(app));
  auto reply = rotate_at_prompts(app, [] {
    testing::PrompterWatch watch;
    std::string prompt = next_prompt(watch);
    ASSERT_FALSE(prompt.empty()) << "the rotation showed no prompt: " << watch.said();
    close_at_once(prompt);
    testing::PrompterWatch again;
    std::string second = next_prompt(again, prompt);
    ASSERT_FALSE(second.empty()) << "the rotation showed no second prompt: " << again.said();
    close_at_once(second);
  });
  EXPECT_EQ(lib::write_json(reply), R"({"success":true})");
  const std::string rotated = given_token(app);
  ASSERT_NE(rotated, first);
  ASSERT_TRUE(settled(app, "rotationNotKept")) << lib::write_json(status(app));
  EXPECT_EQ(status(app).at("credentialStore"),
            (json::value{{"state", "locked"}, {"text", platform::kKeychainNotCreatedText}, {"prompt", false}}));
  EXPECT_EQ(ping(port, rotated), 200);
  EXPECT_EQ(ping(port, first), 401);

  // The save brings the prompt back; the user creates the keyring.
  auto save = std::async(std::launch::async, [&app] {
    return app.invoke("secrets_save", {{"key", "apikey-late"}, {"value", "sk-late"}}).value;
  });
  at_prompt(
      {{"type", "--delay", "20", kPassword}, {"key", "Tab"}, {"type", "--delay", "20", kPassword}, {"key", "Return"}});
  EXPECT_EQ(lib::write_json(save.get()), R"({"success":true})");
  // The key the save asked for is listed and in the new keyring.
  EXPECT_EQ(lib::write_json(app.invoke("secrets_list").value), R"(["apikey-late"])");
  EXPECT_EQ(run({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:apikey-late"}),
            "sk-late");
  ASSERT_TRUE(settled(app, "keyring")) << lib::write_json(status(app));
  EXPECT_EQ(stored_token(), rotated);
  EXPECT_EQ(status(app).at("tokenInMemory"), false);
  EXPECT_EQ(status(app).at("credentialStore").at("state"), "available");
  EXPECT_EQ(ping(port, first), 401);
  EXPECT_EQ(ping(port, rotated), 200);
  app.invoke("mcp_stop");
  std::ofstream(shared_dir() / "rotated") << rotated;
  std::ofstream(shared_dir() / "first") << first;
  check.holds_none_of({first, rotated});
}

class LateKeyring : public ::testing::Test {
 protected:
  // The keyring the children find.
  enum class Keyring {
    Locked,    // the login keyring, made with a password, holds a token from an earlier run and is locked
    Unlocked,  // the same, unlocked
    None,      // none yet
  };
  // Runs the child cases `filters` one after the other (each a process of
  // its own) on one display, one private bus and one keyring. Answers their
  // output; `status` is the last one's exit status.
  std::string run_children(const std::vector<std::string>& filters, int& status, Keyring keyring = Keyring::Locked) {
    fs::path keyring_home = dir_.path() / "keyring-home";
    fs::create_directories(keyring_home);
    fs::create_directories(dir_.path() / "app-home");
    fs::path runtime = dir_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0700), fs::perm_options::replace);
    fs::path config = dir_.path() / "session.conf";
    testing::write_file(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            dir_.path().string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy><standard_session_servicedirs/></busconfig>\n");
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string script =
        "set -e\n"
        "printf '" +
        std::string(kPassword) + "' | HOME='" + keyring_home.string() +
        "' gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null\n"
        "printf %s \"$QV_LATE_KEYRING_OLD\" | secret-tool store --label=earlier service dev.quorvelle.app "
        "username mcp:token\n"
        "printf sk-seen | secret-tool store --label=seen service dev.quorvelle.app username secret:apikey-seen\n";
    if (keyring == Keyring::Locked) {
      script +=
          "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
          "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
          ">/dev/null\n";
    }
    // Without a login keyring: the daemon never got a password, so the first
    // write shows the prompt that creates one.
    if (keyring == Keyring::None) {
      script = "set -e\nHOME='" + keyring_home.string() +
               "' gnome-keyring-daemon --daemonize --components=secrets >/dev/null\n";
    }
    for (const auto& f : filters) script += "'" + exe + "' --gtest_filter='" + f + "'\n";
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = testing::command_without_test_store(600);
    argv.insert(
        argv.end(),
        {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
         "QV_LATE_KEYRING_DIR=" + dir_.path().string(), "QV_LATE_KEYRING_OLD=" + old_, std::string(kChildVar) + "=1"});
    auto display = testing::own_display_command();
    argv.insert(argv.end(), display.begin(), display.end());
    argv.insert(argv.end(), {"dbus-run-session", "--config-file=" + config.string(), "--", "sh", "-c", script});
    return testing::run_capture(argv, status, true);
  }
  // Every child case passed.
  void expect_passed(const std::string& out, int status, std::size_t children) {
    EXPECT_EQ(status, 0) << out;
    std::size_t passed = 0;
    for (auto at = out.find("[  PASSED  ] 1 test"); at != std::string::npos;
         at = out.find("[  PASSED  ] 1 test", at + 1))
      ++passed;
    EXPECT_EQ(passed, children) << out;
  }

  TempDir dir_;
  std::string old_ = format_mcp_token();
};

TEST_F(LateKeyring, ARotationAskedAtThePromptIsKeptOnceTheUserAnswers) {
  int status = -1;
  std::string out = run_children({"LateKeyringChild.RotationAnsweredAtThePrompt"}, status);
  expect_passed(out, status, 1);
}

TEST_F(LateKeyring, ATokenNotKeptAtClosedPromptsIsKeptOnceASaveUnlocksTheKeyring) {
  int status = -1;
  std::string out = run_children(
      {"LateKeyringChild.PromptsClosedThenUnlockedByASave", "LateKeyringChild.NextStartServesTheKeptToken"}, status);
  expect_passed(out, status, 2);
}

TEST_F(LateKeyring, ATokenNotKeptAtClosedPromptsIsKeptOnceAnotherProgramUnlocksTheKeyring) {
  int status = -1;
  std::string out = run_children(
      {"LateKeyringChild.PromptsClosedThenUnlockedByAnotherProgram", "LateKeyringChild.NextStartServesTheKeptToken"},
      status);
  expect_passed(out, status, 2);
}

TEST_F(LateKeyring, ARotationsTokenIsKeptOnceAKeyringThatHungAnswersAgain) {
  int status = -1;
  std::string out = run_children(
      {"LateKeyringChild.RotationWhileTheKeyringHangs", "LateKeyringChild.NextStartServesTheKeptToken"}, status);
  expect_passed(out, status, 2);
}

TEST_F(LateKeyring, ARotationsTokenIsKeptOnceAnotherSaveCreatesTheKeyring) {
  int status = -1;
  std::string out = run_children({"LateKeyringChild.RotationPromptClosedThenAnotherSaveCreatesTheKeyring",
                                  "LateKeyringChild.NextStartServesTheKeptToken"},
                                 status, Keyring::None);
  expect_passed(out, status, 2);
}

TEST_F(LateKeyring, ARotationRefusedWithoutTheRecordWhileTheKeyringHangsChangesNothingLater) {
  int status = -1;
  std::string out = run_children({"LateKeyringChild.RotationRefusedWithoutTheRecordWhileTheKeyringHangs",
                                  "LateKeyringChild.NextStartServesTheEarlierRunsToken"},
                                 status, Keyring::Unlocked);
  expect_passed(out, status, 2);
}

TEST_F(LateKeyring, ClientsOfTheStoredTokenAreServedOnceTheKeyringAnswers) {
  int status = -1;
  std::string out = run_children({"LateKeyringChild.UnlockWithoutRotation"}, status);
  expect_passed(out, status, 1);
}

}  // namespace
}  // namespace quorvelle::mcp::late_keyring
