// User terminals through the command table, with real shells in real
// pseudo-terminals: what runs, what the page receives and in which order,
// replacement under the same id, the limits, and the neighbours' hooks.
#include "pty/pty.hpp"
#include "settings/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quorvelle::terminal {
namespace {

using namespace std::chrono_literals;
namespace json = lib::json;
namespace fs = std::filesystem;

struct Notification {
  std::string title;
  std::string body;
};

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() : shell_("SHELL", "/bin/sh"), ps1_("PS1", "$ ") {
    // A recording notifier: no desktop notifications from tests.
    registry().set_notifier([this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mutex_);
      notes_.push_back({title, body});
    });
  }
  ~TerminalTest() override {
    kill_all_terminals(t_.app());
    wait_until([] { return pty::live_pty_count() == 0; });
  }

  TerminalRegistry& registry() { return t_.app().state().get<TerminalRegistry>(); }

  testing::Reply call(const std::string& name, json::object args = {}) { return t_.invoke(name, std::move(args)); }

  static bool wait_until(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // All terminal:data text of `id` so far.
  std::string output(const std::string& id) {
    std::string out;
    for (const auto& e : t_.events().events()) {
      if (e.name == "terminal:data" && e.payload.at("id").as_string() == id) out += e.payload.at("data").as_string();
    }
    return out;
  }
  bool wait_output(const std::string& id, const std::string& needle) {
    return wait_until([&] { return output(id).find(needle) != std::string::npos; });
  }
  std::vector<json::value> exits(const std::string& id) {
    std::vector<json::value> out;
    for (const auto& e : t_.events().events()) {
      if (e.name == "terminal:exit" && e.payload.at("id").as_string() == id) out.push_back(e.payload);
    }
    return out;
  }
  bool wait_exit(const std::string& id) {
    return wait_until([&] { return !exits(id).empty(); });
  }
  std::vector<Notification> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  std::mutex mutex_;  // guards notes_; both outlive the application
  std::vector<Notification> notes_;
  testing::TestApp t_;
  testing::ScopedEnv shell_;
  testing::ScopedEnv ps1_;
};

TEST_F(TerminalTest, CommandRunsThenTheShellStaysInteractiveAndKillIsReported) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "a b");
  auto r = call("terminal_create",
                {{"id", "t1"}, {"command", "  echo hello-$((6*7)); pwd  "}, {"cwd", (dir / "a b").string()}});
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.value.at("success").as_bool()) << json::serialize(r.value);
  EXPECT_GT(r.value.at("pid").to_number<std::int64_t>(), 0);
  ASSERT_TRUE(wait_output("t1", "hello-42\r\n" + (dir / "a b").string() + "\r\n"));

  EXPECT_EQ(call("terminal_write", {{"id", "t1"}, {"data", "echo again-$((1+1))\n"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_output("t1", "again-2\r\n"));
  EXPECT_EQ(call("terminal_list").value, json::array({"t1"}));

  EXPECT_EQ(call("terminal_kill", {{"id", "t1"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_exit("t1"));
  EXPECT_EQ(exits("t1")[0], (json::object{{"id", "t1"}, {"exitCode", 129}, {"stopped", true}}));
  EXPECT_EQ(t_.events().events().back().name, "terminal:exit");  // nothing after the exit
  EXPECT_EQ(call("terminal_list").value, json::array());
}

TEST_F(TerminalTest, ACommandThatDoesNotParseIsReportedAndTheShellFollows) {
  struct Case {
    const char* id;
    const char* command;
    const char* shown;  // what the shell prints for it
  };
  const Case cases[] = {
      {"quote", "echo 'unterminated", "Unterminated quoted string"},
      {"backslash", "echo x \\", "x \\"},
      {"keyword", "fi", "Syntax error"},
      {"job then more", "sleep 0 & echo started-$((2+3))", "started-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = call("terminal_create", {{"id", c.id}, {"command", c.command}});
    ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << json::serialize(r.value);
    ASSERT_TRUE(wait_output(c.id, c.shown)) << output(c.id);
    // The interactive shell took over: it answers and has not exited.
    EXPECT_EQ(call("terminal_write", {{"id", c.id}, {"data", "echo alive-$((6*7))\n"}}).value, lib::ok_reply());
    ASSERT_TRUE(wait_output(c.id, "alive-42\r\n")) << output(c.id);
    EXPECT_TRUE(exits(c.id).empty());
  }
}

// A pane whose command is a shell (the default shell of a new pane) runs that
// shell as its only one: it is the terminal's process, and `exit` ends the
// terminal instead of dropping into another shell.
TEST_F(TerminalTest, AShellAsTheCommandIsTheTerminalsOnlyShell) {
  const char* commands[] = {"/bin/bash", "bash", " /bin/sh ", "/bin/sh"};
  int n = 0;
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const std::string id = "shell-" + std::to_string(n++);
    auto r = call("terminal_create", {{"id", id}, {"command", command}});
    ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << json::serialize(r.value);
    auto pid = r.value.at("pid").to_number<std::int64_t>();
    EXPECT_EQ(call("terminal_write", {{"id", id}, {"data", "echo pid=$$=\n"}}).value, lib::ok_reply());
    ASSERT_TRUE(wait_output(id, "pid=" + std::to_string(pid) + "=\r\n")) << output(id);
    EXPECT_EQ(call("terminal_write", {{"id", id}, {"data", "exit 3\n"}}).value, lib::ok_reply());
    ASSERT_TRUE(wait_exit(id)) << output(id);
    EXPECT_EQ(exits(id)[0].at("exitCode"), 3);
  }
  // A command line that starts a shell is still a command: the interactive shell follows it.
  auto r = call("terminal_create", {{"id", "line"}, {"command", "bash -c 'echo inner-$((2*3))'"}});
  ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << json::serialize(r.value);
  ASSERT_TRUE(wait_output("line", "inner-6\r\n"));
  EXPECT_EQ(call("terminal_write", {{"id", "line"}, {"data", "echo alive-$((6*7))\n"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_output("line", "alive-42\r\n")) << output("line");
  EXPECT_TRUE(exits("line").empty());
}

TEST_F(TerminalTest, KeysSentOneCallEachArriveInTheOrderTheyWereSent) {
  auto r = call("terminal_create", {{"id", "keys"}});
  ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << json::serialize(r.value);
  ASSERT_TRUE(wait_output("keys", "$ "));
  // A page sends every key as its own call and does not wait for the answers.
  std::string token;
  for (int i = 0; i < 300; ++i) token += static_cast<char>('a' + (i * 7) % 26);
  std::string keys = "echo " + token + "-done\n";
  for (char c : keys) t_.send("terminal_write", {{"id", "keys"}, {"data", std::string(1, c)}});
  ASSERT_TRUE(wait_until([&] { return t_.answered() == static_cast<int>(keys.size()); }));
  EXPECT_TRUE(wait_output("keys", "\r\n" + token + "-done\r\n")) << output("keys");
}

// The emulator answers a program's queries a round trip after the program
// wrote them. A program that asks and exits at once leaves the answers to the
// shell's line editor, which would run them with the next Enter; a program
// still in front waiting for its answer must get it.
TEST_F(TerminalTest, AnAnswerGoesInOnlyWhileTheProgramThatAskedIsInFront) {
  auto r = call("terminal_create", {{"id", "q"}, {"command", "/bin/bash"}});
  ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << json::serialize(r.value);
  auto answer = [&](const std::string& data) {
    EXPECT_EQ(call("terminal_write", {{"id", "q"}, {"data", data}, {"answer", true}}).value, lib::ok_reply());
  };
  auto type = [&](const std::string& data) {
    EXPECT_EQ(call("terminal_write", {{"id", "q"}, {"data", data}}).value, lib::ok_reply());
  };
  type("echo ready-$((1+1))\n");
  ASSERT_TRUE(wait_output("q", "ready-2\r\n")) << output("q");

  // Asked by a job of its own that has ended (and been reaped) before the answers come; the query
  // may be read before or after the shell has the terminal back.
  type(R"(sh -c 'printf "\033[c\033]11;?\007"'; echo asked-$((2+3)))"
       "\n");
  ASSERT_TRUE(wait_output("q", "\x1b[c\x1b]11;?\x07")) << output("q");
  // The shell is back at its line editor.
  ASSERT_TRUE(wait_output("q", "asked-5\r\n\x1b[?2004h")) << output("q");
  answer("\x1b[?1;2c");
  answer("\x1b]11;rgb:0000/0000/0000\x1b\\");
  type("echo clean-$((6*7)); echo end-$((3*3))\n");
  ASSERT_TRUE(wait_output("q", "end-9\r\n")) << output("q");
  std::string after = output("q").substr(output("q").find("asked-5\r\n"));
  EXPECT_NE(after.find("clean-42\r\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("1;2c"), std::string::npos) << after;
  EXPECT_EQ(after.find("rgb:"), std::string::npos) << after;

  // A program that waits for its answer gets it, whatever came before.
  type(R"(sh -c 'stty raw -echo; printf "q2\033[c"; head -c 7 | od -An -tx1; stty sane'; echo done-$((4+4)))"
       "\n");
  ASSERT_TRUE(wait_output("q", "q2\x1b[c")) << output("q");
  answer("\x1b[?1;2c");
  ASSERT_TRUE(wait_output("q", "1b 5b 3f 31 3b 32 63")) << output("q");
  ASSERT_TRUE(wait_output("q", "done-8\r\n")) << output("q");
}

TEST_F(TerminalTest, ExitByItselfReportsTheCodeAfterAllOutput) {
  auto r = call("terminal_create", {{"id", "e1"}, {"command", "seq 1 20000; exit 5"}});
  ASSERT_TRUE(r.value.at("success").as_bool());
  ASSERT_TRUE(wait_exit("e1"));
  EXPECT_EQ(exits("e1")[0].at("exitCode"), 5);
  EXPECT_NE(output("e1").find("\r\n19999\r\n20000\r\n"), std::string::npos);
  const auto events = t_.events().events();
  EXPECT_EQ(events.back().name, "terminal:exit");
  EXPECT_EQ(call("terminal_list").value, json::array());
}

TEST_F(TerminalTest, NotificationOnlyForPlainIdsAndWhenEnabledIsTrue) {
  // Enabled by default.
  ASSERT_TRUE(call("terminal_create", {{"id", "n2"}, {"command", "exit 3"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_exit("n2"));
  ASSERT_TRUE(wait_until([&] { return notes().size() == 1; }));
  EXPECT_EQ(notes()[0].body, "Terminal process finished (exit code 3).");

  // An account terminal never notifies; neither does a setting that is the
  // text "true" rather than true. (The setting is not changed again, so a
  // late watcher cannot read another value.)
  ASSERT_TRUE(call("terminal_create", {{"id", "account-1234"}, {"command", "exit 0"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_exit("account-1234"));
  ASSERT_TRUE(call("config_set", {{"key", "notifications.enabled"}, {"value", "true"}}).value.at("success").as_bool());
  ASSERT_TRUE(call("terminal_create", {{"id", "n1"}, {"command", "exit 0"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_exit("n1"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notes().size(), 1u);
}

// A shell the user ends (closing its pane, or the stop-all at window close)
// dies of SIGHUP with code 129: that is a stop, not a failure, so the page is
// told so and no "finished" notification shows. A shell that ends by itself
// with the same code still notifies.
TEST_F(TerminalTest, TerminalsEndedByTheUserAreStopsWithoutNotification) {
  ASSERT_TRUE(call("terminal_create", {{"id", "k1"}}).value.at("success").as_bool());
  ASSERT_TRUE(call("terminal_create", {{"id", "k2"}}).value.at("success").as_bool());
  ASSERT_TRUE(call("terminal_create", {{"id", "k3"}}).value.at("success").as_bool());
  for (const char* id : {"k1", "k2", "k3"}) {
    EXPECT_EQ(call("terminal_write", {{"id", id}, {"data", "echo ready-$((1+1))\n"}}).value, lib::ok_reply());
    ASSERT_TRUE(wait_output(id, "ready-2"));
  }
  EXPECT_EQ(call("terminal_kill", {{"id", "k1"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_exit("k1"));
  kill_all_terminals(t_.app());
  ASSERT_TRUE(wait_exit("k2") && wait_exit("k3"));
  for (const char* id : {"k1", "k2", "k3"}) {
    auto exit = exits(id).at(0).as_object();
    EXPECT_EQ(exit.at("exitCode"), 129) << id;
    ASSERT_TRUE(exit.contains("stopped")) << id;
    EXPECT_EQ(exit.at("stopped"), true) << id;
  }

  ASSERT_TRUE(call("terminal_create", {{"id", "k4"}, {"command", "exit 129"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_exit("k4"));
  EXPECT_FALSE(exits("k4").at(0).as_object().contains("stopped"));
  ASSERT_TRUE(wait_until([&] { return !notes().empty(); }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].title, "Quorvelle");
  EXPECT_EQ(notes()[0].body, "Terminal process finished (exit code 129).");
}

TEST_F(TerminalTest, ReplacingAnIdKillsTheOldOneSilently) {
  ASSERT_TRUE(call("terminal_create", {{"id", "t1"}, {"command", "echo first"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_output("t1", "first"));
  auto old_pid = registry().list().at(0).pid;
  EXPECT_EQ(registry().list().at(0).seq, 1u);
  ASSERT_TRUE(call("terminal_create", {{"id", "t1"}, {"command", "echo second"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_output("t1", "second"));
  EXPECT_EQ(call("terminal_list").value, json::array({"t1"}));
  EXPECT_NE(registry().list().at(0).pid, old_pid);
  EXPECT_EQ(registry().list().at(0).seq, 2u);
  // The old process is gone and said nothing.
  ASSERT_TRUE(wait_until([&] { return ::kill(static_cast<pid_t>(*old_pid), 0) != 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(exits("t1").empty());
  EXPECT_EQ(call("terminal_list").value, json::array({"t1"}));
  // The new one still works.
  EXPECT_EQ(call("terminal_write", {{"id", "t1"}, {"data", "echo still-$((2+2))\n"}}).value, lib::ok_reply());
  EXPECT_TRUE(wait_output("t1", "still-4"));
}

TEST_F(TerminalTest, ErrorsAndRejections) {
  const auto not_found = lib::error_reply("Terminal not found");
  EXPECT_EQ(call("terminal_kill", {{"id", "nope"}}).value, not_found);
  EXPECT_EQ(call("terminal_write", {{"id", "nope"}, {"data", "x"}}).value, not_found);
  EXPECT_EQ(call("terminal_resize", {{"id", "nope"}, {"cols", 80}, {"rows", 24}}).value, not_found);

  for (const json::value& bad : {json::value(70000), json::value(-1), json::value(1.5), json::value("80")}) {
    auto r = call("terminal_resize", {{"id", "nope"}, {"cols", bad}, {"rows", 24}});
    EXPECT_FALSE(r.ok) << json::serialize(bad);
    EXPECT_TRUE(r.text.starts_with("invalid args `cols` for command `terminal_resize`: ")) << r.text;
  }
  EXPECT_FALSE(call("terminal_create", {{"command", "true"}}).ok);
  EXPECT_FALSE(call("terminal_write", {{"id", "x"}}).ok);

  // A launch command that is not recognised fails the creation and lists nothing.
  auto r = call("terminal_create", {{"id", "acc"}, {"command", "quorvelle-subscription:nope"}});
  EXPECT_EQ(r.value, (json::object{{"success", false}, {"error", "Unknown subscription account action"}}));
  EXPECT_EQ(call("terminal_list").value, json::array());
}

// A shell offered by name that is not on PATH is refused with a clear text
// instead of a login shell that prints "command not found"; one that is there
// starts, and so do commands that merely begin with a shell's name.
TEST_F(TerminalTest, AShellThatIsNotInstalledIsRefusedByName) {
  testing::TempDir bin;
  testing::ScopedEnv path("PATH", bin.path().string());
  struct Row {
    const char* command;
    const char* error;  // nullptr: started
  };
  const Row rows[] = {
      {"fish", "Fish is not installed"},
      {"  zsh ", "Zsh is not installed"},
      {"bash", "Bash is not installed"},
      {"fish -c true", nullptr},
      {"fishy", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto r = call("terminal_create", {{"id", "shell"}, {"command", row.command}});
    ASSERT_TRUE(r.ok) << r.text;
    if (row.error) {
      EXPECT_EQ(r.value, (json::object{{"success", false}, {"error", row.error}}));
    } else {
      EXPECT_TRUE(r.value.at("success").as_bool()) << json::serialize(r.value);
    }
  }
  EXPECT_EQ(call("terminal_list").value, json::array({"shell"}));
  // The page's shell menu learns the same before it offers them.
  auto shells = [&](bool bash, bool zsh, bool fish) {
    return json::value(json::array{json::object{{"command", "bash"}, {"installed", bash}},
                                   json::object{{"command", "zsh"}, {"installed", zsh}},
                                   json::object{{"command", "fish"}, {"installed", fish}}});
  };
  EXPECT_EQ(call("terminal_shells").value, shells(false, false, false));

  // Once the program is on PATH, the same request starts it; a folder or a file that cannot run is no shell.
  testing::write_file(bin / "fish", "#!/bin/sh\nexec /bin/sh\n");
  fs::permissions(bin / "fish", fs::perms::owner_all);
  fs::create_directories(bin / "zsh");
  testing::write_file(bin / "bash", "not a program\n");
  fs::permissions(bin / "bash", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(call("terminal_shells").value, shells(false, false, true));
  auto r = call("terminal_create", {{"id", "fish"}, {"command", "fish"}});
  EXPECT_TRUE(r.value.at("success").as_bool()) << json::serialize(r.value);
  EXPECT_EQ(call("terminal_create", {{"id", "zsh"}, {"command", "zsh"}}).value,
            (json::object{{"success", false}, {"error", "Zsh is not installed"}}));
}

TEST_F(TerminalTest, ResizeAndWriteAfterExit) {
  ASSERT_TRUE(call("terminal_create", {{"id", "r1"}, {"command", "stty size"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_output("r1", "24 80\r\n"));
  EXPECT_EQ(call("terminal_resize", {{"id", "r1"}, {"cols", 100}, {"rows", 31}}).value, lib::ok_reply());
  EXPECT_EQ(call("terminal_write", {{"id", "r1"}, {"data", "stty size\n"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_output("r1", "31 100\r\n"));
  EXPECT_EQ(call("terminal_resize", {{"id", "r1"}, {"cols", 0}, {"rows", 0}}).value, lib::ok_reply());

  // Once the process has ended but before its watcher removed it, the
  // session refuses input; afterwards the id is unknown.
  EXPECT_EQ(call("terminal_write", {{"id", "r1"}, {"data", "exit\n"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_exit("r1"));
  EXPECT_EQ(call("terminal_write", {{"id", "r1"}, {"data", "x"}}).value, lib::error_reply("Terminal not found"));
}

// A view gives the grid it shows: the program's first screen is drawn at
// that size, never at a default it is told to leave a moment later.
TEST_F(TerminalTest, TheProgramStartsAtTheGridTheViewGives) {
  ASSERT_TRUE(call("terminal_create", {{"id", "g1"}, {"command", "stty size"}, {"cols", 57}, {"rows", 13}})
                  .value.at("success")
                  .as_bool());
  EXPECT_TRUE(wait_output("g1", "13 57\r\n"));

  struct Bad {
    json::object grid;
    const char* key;
  };
  const Bad bad[] = {
      {{{"cols", 57}}, "rows"},
      {{{"rows", 13}}, "cols"},
      {{{"cols", 0}, {"rows", 13}}, "cols"},
      {{{"cols", 57}, {"rows", 0}}, "rows"},
      {{{"cols", 70000}, {"rows", 13}}, "cols"},
      {{{"cols", 57}, {"rows", "13"}}, "rows"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(json::serialize(b.grid));
    json::object args = b.grid;
    args["id"] = "g2";
    auto r = call("terminal_create", args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with(std::string("invalid args `") + b.key + "` for command `terminal_create`: "))
        << r.text;
  }
  EXPECT_EQ(call("terminal_list").value, json::array({"g1"}));
}

TEST_F(TerminalTest, ChildEnvironmentIsScrubbedAndCarriesTheLaunchVariables) {
  testing::ScopedEnv inherited("CLAUDECODE", "1");
  testing::ScopedEnv session("CLAUDE_CODE_SESSION_ID", "s");
  testing::ScopedEnv key("XAI_API_KEY", "secret-from-user-env");
  // Runs "kilo auth list" (not installed: not even a kilo on this machine's
  // PATH is found), then the interactive shell.
  testing::ScopedEnv no_kilo("PATH", testing::tools_path());
  auto r = call("terminal_create", {{"id", "env1"}, {"command", "quorvelle-subscription:grok:status"}});
  ASSERT_TRUE(r.value.at("success").as_bool());
  ASSERT_TRUE(wait_output("env1", "kilo"));
  EXPECT_EQ(call("terminal_write", {{"id", "env1"}, {"data", "env | sort; echo END-$((1+1))\n"}}).value,
            lib::ok_reply());
  ASSERT_TRUE(wait_output("env1", "END-2\r\n"));
  std::string out = "\n" + output("env1");
  EXPECT_EQ(out.find("\nCLAUDECODE="), std::string::npos);
  EXPECT_EQ(out.find("\nCLAUDE_CODE_SESSION_ID="), std::string::npos);
  EXPECT_NE(out.find("\nXAI_API_KEY=\r"), std::string::npos);
  EXPECT_NE(out.find("\nKILO_AUTH_CONTENT=\r"), std::string::npos);
  EXPECT_EQ(out.find("secret-from-user-env"), std::string::npos);
  EXPECT_NE(out.find("\nTERM="), std::string::npos);
}

// An unreadable agent library costs the default profiles' variables, not the
// terminal: it starts with the CLIs' own folders and one warning names the
// file. Only a profile's own account action, which needs the library, fails.
TEST_F(TerminalTest, AnUnreadableAgentLibraryDoesNotBlockTerminals) {
  fs::path library = t_.data_dir() / "agent-library" / "library.json";
  fs::create_directories(library.parent_path());
  const std::string id = "11111111-1111-4111-8111-111111111111";
  // A hand edit that lost the extensions: it still names a codex default.
  testing::write_file(library,
                      R"({"profiles":[[")" + id + R"(","codex","Work"]],"defaults":{"codex":")" + id + R"("}})");
  const std::string unreadable = "The agent library could not be read: repair or remove " + library.string();

  testing::LogCapture log;
  auto r = call("terminal_create", {{"id", "plain"}});
  std::string logged = log.text();
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(r.value.at("success").as_bool()) << json::serialize(r.value);
  std::string warning = unreadable + "; starting without the default agent profiles";
  std::size_t at = logged.find(warning);
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(warning, at + 1), std::string::npos) << logged;  // one warning
  EXPECT_EQ(call("terminal_write", {{"id", "plain"}, {"data", "echo home=[$CODEX_HOME]-$((1+1))\n"}}).value,
            lib::ok_reply());
  ASSERT_TRUE(wait_output("plain", "home=[]-2"));

  auto action = call("terminal_create", {{"id", "acct"}, {"command", "quorvelle-profile:codex:" + id + ":status"}});
  ASSERT_TRUE(action.ok) << action.text;
  EXPECT_EQ(action.value, (json::object{{"success", false}, {"error", unreadable}}));
  EXPECT_EQ(testing::read_file(library).find("extensions"), std::string::npos);  // left as it was
}

// MCP wiring that rewrites the command, adds a variable and registers the
// terminal with a prompt-marker counter.
class FakeRegistration : public HubRegistration {
 public:
  std::shared_ptr<pty::PromptMarkerCount> markers = std::make_shared<pty::PromptMarkerCount>();
  std::atomic<std::uint64_t> seq{0};
  std::atomic<int> unregistered{0};
  std::shared_ptr<pty::PromptMarkerCount> prompt_markers() const override { return markers; }
  void set_session_seq(std::uint64_t s) override { seq = s; }
  void unregister() override { ++unregistered; }
};

class FakeWiring : public McpWiring {
 public:
  std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
  std::vector<std::string> released;
  bool fail = false;
  lib::Result<WiringResult> wire(lib::AppContext&, const std::optional<std::string>& command,
                                 const std::optional<HubRegistrationRequest>& request) override {
    if (fail) return lib::Result<WiringResult>::failure("Could not create agent connection settings");
    WiringResult r;
    r.command = command ? "export QV_WIRED=1; " + *command : command;
    r.registration = registration;
    r.env = {{"QUORVELLE_TERMINAL_ID", request->terminal_id}};
    return lib::Result<WiringResult>::success(std::move(r));
  }
  void release_terminal(lib::AppContext&, const std::string& id) override { released.push_back(id); }
};

TEST_F(TerminalTest, McpWiringRewritesCommandRegistersAndIsReleased) {
  auto wiring = std::make_shared<FakeWiring>();
  registry().set_mcp_wiring(wiring);
  auto r = call(
      "terminal_create",
      {{"id", "w1"}, {"command", "printf 'id=%s wired=%s \\033[?2004l\\n' \"$QUORVELLE_TERMINAL_ID\" \"$QV_WIRED\""}});
  ASSERT_TRUE(r.value.at("success").as_bool());
  ASSERT_TRUE(wait_output("w1", "id=w1 wired=1"));
  EXPECT_EQ(wiring->registration->seq.load(), 1u);
  EXPECT_TRUE(wait_until([&] { return wiring->registration->markers->count() >= 1; }));
  EXPECT_EQ(call("terminal_kill", {{"id", "w1"}}).value, lib::ok_reply());
  EXPECT_EQ(wiring->released, std::vector<std::string>{"w1"});
  ASSERT_TRUE(wait_exit("w1"));
  EXPECT_TRUE(wait_until([&] { return wiring->registration->unregistered.load() == 1; }));

  wiring->fail = true;
  r = call("terminal_create", {{"id", "w2"}, {"command", "claude"}});
  EXPECT_EQ(r.value, (json::object{{"success", false}, {"error", "Could not create agent connection settings"}}));
}

TEST_F(TerminalTest, SixtyFourTerminalsAtMost) {
  for (int i = 0; i < 64; ++i) {
    auto r = call("terminal_create", {{"id", "t" + std::to_string(i)}});
    ASSERT_TRUE(r.value.at("success").as_bool()) << i << " " << json::serialize(r.value);
  }
  auto over = call("terminal_create", {{"id", "t64"}});
  EXPECT_EQ(over.value,
            (json::object{{"success", false}, {"error", "Too many terminals are open (limit 64); close one first"}}));
  // Re-creating a listed id takes the old one out first.
  EXPECT_TRUE(call("terminal_create", {{"id", "t7"}}).value.at("success").as_bool());
  EXPECT_EQ(registry().count(), 64u);
}

TEST_F(TerminalTest, AgentsKeepRoomForTheUser) {
  // One agent asks for far more terminals than the agents' share.
  std::size_t created = 0;
  std::string refusal;
  for (int i = 0; i < 60; ++i) {
    TerminalCreateRequest request{"a" + std::to_string(i), std::nullopt, std::nullopt, std::string("agent-1")};
    auto r = terminal_create_impl(t_.app(), request, std::nullopt, std::nullopt);
    if (r.ok()) {
      ++created;
    } else {
      refusal = r.error().message;
    }
  }
  EXPECT_EQ(created, kAgentTerminalLimit);
  EXPECT_EQ(refusal, "Too many agent terminals are open (limit 48); close one first");
  // The agent may still replace one of its own terminals.
  TerminalCreateRequest again{"a3", std::nullopt, std::nullopt, std::string("agent-1")};
  EXPECT_TRUE(terminal_create_impl(t_.app(), again, std::nullopt, std::nullopt).ok());
  // The user opens terminals up to the overall limit.
  for (std::size_t i = created; i < kTerminalLimit; ++i) {
    auto r = call("terminal_create", {{"id", "u" + std::to_string(i)}});
    ASSERT_TRUE(r.value.at("success").as_bool()) << i << " " << json::serialize(r.value);
  }
  EXPECT_EQ(registry().count(), kTerminalLimit);
}

// A reloaded page ends the terminals of its earlier views, and only those:
// the list of views leaves out what MCP clients created, with or without a
// calling agent.
TEST_F(TerminalTest, TheListOfViewsLeavesOutWhatMcpClientsCreated) {
  ASSERT_TRUE(call("terminal_create", {{"id", "view-1"}}).value.at("success").as_bool());
  TerminalCreateRequest by_agent{"mcp-agent", std::nullopt, std::nullopt, std::string("agent-1")};
  ASSERT_TRUE(terminal_create_impl(t_.app(), by_agent, std::nullopt, std::nullopt).ok());
  TerminalCreateRequest by_client{"mcp-client", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(terminal_create_impl(t_.app(), by_client, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(call("terminal_create", {{"id", "view-2"}}).value.at("success").as_bool());

  EXPECT_EQ(call("terminal_list", {{"views", true}}).value, json::array({"view-1", "view-2"}));
  EXPECT_EQ(call("terminal_list").value, json::array({"view-1", "mcp-agent", "mcp-client", "view-2"}));
  EXPECT_EQ(call("terminal_list", {{"views", false}}).value, call("terminal_list").value);
  // An MCP client taking over a view's id makes it a terminal without a view.
  TerminalCreateRequest over{"view-2", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(terminal_create_impl(t_.app(), over, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(call("terminal_list", {{"views", true}}).value, json::array({"view-1"}));
}

TEST_F(TerminalTest, KillEndsBackgroundJobsOfTheTerminal) {
  // bash with job control moves the job into a process group of its own.
  testing::ScopedEnv bash("SHELL", "/bin/bash");
  testing::ScopedEnv home("HOME", "/nonexistent");
  ASSERT_TRUE(
      call("terminal_create", {{"id", "bg"}, {"command", "sleep 1000 & echo job=$!="}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_output("bg", "job="));
  std::string out = output("bg");
  auto at = out.find("job=") + 4;
  pid_t job = std::stoi(out.substr(at, out.find('=', at) - at));
  ASSERT_EQ(::kill(job, 0), 0);
  EXPECT_NE(::getpgid(job), static_cast<pid_t>(*registry().list().at(0).pid));
  EXPECT_EQ(call("terminal_kill", {{"id", "bg"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_exit("bg"));
  EXPECT_TRUE(wait_until([&] {
    std::string stat = testing::read_file("/proc/" + std::to_string(job) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

// A job whose main thread ended while another works on reads "Z" in /proc,
// as if it had ended; a job that forks every 2 ms, each parent ending,
// changes its id faster than /proc can be listed. Both ignore the hangup, so
// only the kill ends them: before, both outlived terminal_kill.
TEST_F(TerminalTest, KillEndsJobsHardToSeeOrToCatch) {
  testing::ScopedEnv bash("SHELL", "/bin/bash");
  testing::ScopedEnv home("HOME", "/nonexistent");
  const std::string tool = std::string(QV_BINARY_DIR) + "/tests/qv-process-shapes";
  testing::TempDir dir;
  const auto lone = dir / "lone", chain = dir / "chain";
  ASSERT_TRUE(call("terminal_create",
                   {{"id", "jobs"},
                    {"command", "nohup '" + tool + "' lone-thread '" + lone.string() + "' >/dev/null 2>&1 & nohup '" +
                                    tool + "' fork-chain '" + chain.string() + "' >/dev/null 2>&1 &"}})
                  .value.at("success")
                  .as_bool());
  ASSERT_TRUE(
      wait_until([&] { return testing::written_process(lone).pid != 0 && testing::written_process(chain).pid != 0; }));
  EXPECT_EQ(call("terminal_kill", {{"id", "jobs"}}).value, lib::ok_reply());
  ASSERT_TRUE(wait_exit("jobs"));
  EXPECT_TRUE(testing::written_process_ends(lone));
  EXPECT_TRUE(testing::chain_ends(chain));
  testing::kill_left_over(lone);
  testing::kill_left_over(chain);
}

TEST_F(TerminalTest, ReaderStopsWhileThePageIsBehind) {
  auto sink = std::make_shared<testing::BackloggedSink>("terminal:data");
  t_.app().set_event_sink(sink);
  auto r = call("terminal_create",
                {{"id", "p1"}, {"command", "head -c 2000000 /dev/zero | tr '\\000' x; echo done-$((1+1))"}});
  ASSERT_TRUE(r.value.at("success").as_bool());
  std::this_thread::sleep_for(500ms);
  // Nothing reached the page, so the child is blocked on a full terminal.
  EXPECT_EQ(sink->data().size(), 0u);
  sink->backlogged = false;
  ASSERT_TRUE(wait_until([&] { return sink->data().find("done-2") != std::string::npos; }));
  std::string out = sink->data();
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), 'x')), 2000000u);
}

// The page holds one terminal's stream (it is behind with that terminal's
// output): that terminal's program blocks on its full terminal, while another
// terminal's output keeps coming; let go, the held one's output arrives whole
// and in order. Before, only the page's whole backlog held a reader, so a
// held stream went on flooding.
TEST_F(TerminalTest, AHeldStreamHoldsOnlyItsOwnTerminal) {
  auto sink = std::make_shared<testing::HeldStreamsSink>("terminal:data");
  t_.app().set_event_sink(sink);
  sink->hold(terminal_stream("flood"), true);
  ASSERT_TRUE(call("terminal_create", {{"id", "flood"}, {"command", "seq 1 400000; echo flood-$((1+1))"}})
                  .value.at("success")
                  .as_bool());
  ASSERT_TRUE(call("terminal_create", {{"id", "quiet"}, {"command", "cat"}}).value.at("success").as_bool());
  for (int i = 0; i < 5; ++i) {
    std::string word = "typed-" + std::to_string(i);
    EXPECT_TRUE(call("terminal_write", {{"id", "quiet"}, {"data", word + "\n"}}).value.at("success").as_bool());
    EXPECT_TRUE(wait_until([&] { return sink->data("quiet").find(word) != std::string::npos; })) << word;
    std::this_thread::sleep_for(100ms);
  }
  // The flood's program is blocked on its terminal: at most what the kernel
  // and one chunk hold came out of it, and nothing after its first lines.
  EXPECT_EQ(sink->data("flood").size(), 0u);
  sink->hold(terminal_stream("flood"), false);
  ASSERT_TRUE(wait_until([&] { return sink->data("flood").find("flood-2") != std::string::npos; }));
  std::string out = sink->data("flood");
  std::string want;
  for (int i = 1; i <= 400000; ++i) want += std::to_string(i) + "\r\n";
  auto from = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(out.substr(from, want.size()), want);
}

// A reloaded page creates its views' terminals again under the same ids.
// Output a replaced session still held (its reader waits while the old page
// is behind, then drains the terminal once the session ends) must not reach
// the view that now shows its successor; before, it arrived under the shared id.
TEST_F(TerminalTest, AReplacedSessionWritesNothingUnderItsIdAfterTheReplacement) {
  auto sink = std::make_shared<testing::BackloggedSink>("terminal:data");
  t_.app().set_event_sink(sink);
  ASSERT_TRUE(call("terminal_create", {{"id", "p1"}, {"command", "yes OLD"}}).value.at("success").as_bool());
  auto old_pid = registry().list().at(0).pid;
  std::this_thread::sleep_for(300ms);  // the old session's output waits in its terminal
  ASSERT_TRUE(call("terminal_create", {{"id", "p1"}, {"command", "echo NEW"}}).value.at("success").as_bool());
  ASSERT_TRUE(wait_until([&] { return ::kill(static_cast<pid_t>(*old_pid), 0) != 0; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink->data().find("OLD"), std::string::npos);
  sink->backlogged = false;
  ASSERT_TRUE(wait_until([&] { return sink->data().find("NEW") != std::string::npos; }));
  EXPECT_EQ(sink->data().find("OLD"), std::string::npos);
}

}  // namespace
}  // namespace quorvelle::terminal
