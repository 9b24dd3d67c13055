// Chat requests against fake agent CLIs on PATH: the command line and
// environment each provider gets, the answers and failures read from their
// output, the caps, and that cancel and the deadline leave nothing running.
#include "chat/chat_request.hpp"
#include "platform/process_tree.hpp"
#include "security/allowed_dirs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace quorvelle::chat {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The id that request() gives by default. Tests that run several turns at once must set ids of
// their own, as the registry refuses a request whose id is in use.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// One text for a bad id, prompt, mode, provider or model. Folder problems have a text of their
// own.
constexpr const char* kInvalid = "Invalid chat request. Grok requires an xai/grok model from kilo models xai.";
// Shared by the deadline and by too much error output, so this text alone does not tell which
// limit was hit.
constexpr const char* kLimit = "The request exceeded the response or time limit. Try a smaller question.";

// A file that is not there reads as an empty string, so a CLI that never ran shows up as a failed
// comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line feed that ends the text adds no empty entry: "a\nb\n" gives two lines. That fits the
// recording script, which ends each argument with a line feed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits (without a time assertion) until `p` exists; gives up after a long while.
bool wait_for_file(const fs::path& p) {
  // 2000 rounds of 10 ms, at least 20 seconds, so a slow machine does not fail the test.
  for (int i = 0; i < 2000; ++i) {
    // Existence is not enough: the shell creates the file when it opens the redirection, before
    // the command has written to it.
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads numbers until the first thing that is not one. A missing file gives an empty list.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Polls, because a killed process can take a moment to disappear. The wait of about 30 seconds is
// shorter than the 60-second sleeps in kStubborn, so those are not expected to run out by
// themselves. With no pids it returns true at once, which is why the deadline test also checks how
// many were recorded.
bool all_gone(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 3000; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || platform::process_alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// PATH is replaced, not extended: it holds only bin_ and the tools path. The app therefore finds
// the scripts a test writes, and a provider without a script cannot be started, which the test of
// turn failures uses for gemini.
class Chat : public ::testing::Test {
 protected:
  // The subscriptions' sign-in files: no Gemini administrator settings, a Kilo xAI OAuth sign-in.
  Chat()
      : path_("PATH", (bin_.path()).string() + ":" + testing::tools_path()),
        admin_("GEMINI_CLI_SYSTEM_SETTINGS_PATH", (data_ / "none.json").string()) {
    auto kilo = app_.home() / ".local/share/kilo";  // the test app's XDG_DATA_HOME
    fs::create_directories(kilo);
    // The type `oauth` is what lets Grok turns start; with `api` in its place they are refused
    // before the CLI runs.
    testing::write_file(kilo / "auth.json", R"({"xai":{"type":"oauth","refresh":"r"}})");
    // The folder has to exist before the grant is validated below.
    fs::create_directories(work());
    // Taken by reference, so that the grant goes into the app's own set, the one chat requests are
    // checked against.
    auto& dirs = app_.app().state().get<security::AllowedDirs>();
    auto v = security::validate_folder_grant(work().string(), dirs.protected_locations());
    EXPECT_TRUE(v);
    // A constructor cannot use ASSERT, so a refused grant is recorded above and then guarded here,
    // before the grant is dereferenced.
    if (v) security::allowed_dirs_insert(dirs, *v.grant);
  }

  // The granted folder is a subfolder of folder_. The CLIs run in it, so what the scripts write
  // under $PWD is looked up here.
  fs::path work() const { return folder_.path() / "project"; }

  // Writing the same name again replaces the script, so one test can change how a CLI behaves
  // between two turns.
  void script(const std::string& name, const std::string& body) {
    testing::write_file(bin_.path() / name, "#!/bin/sh\n" + body);
    ::chmod((bin_.path() / name).c_str(), 0755);
  }

  // A CLI that records its arguments, environment, folder and input, then
  // prints `output` (a printf format).
  void recording(const std::string& name, const std::string& output) {
    // `output` lands inside single quotes as a printf format, so it must hold no single quote and
    // no stray percent sign; a `\n` in it becomes a line feed. The script writes `argv` first, so
    // a missing `argv` shows that the CLI never ran. `cat` reads until the end of input, so the
    // answer comes only after the app has closed the CLI's standard input.
    script(name, "printf '%s\\n' \"$@\" > \"$PWD/argv\"\nenv > \"$PWD/env\"\ncat > \"$PWD/stdin\"\nprintf '" + output +
                     "'\n");
  }

  // Valid as it stands for every provider but Grok, which needs a model set on the result.
  ChatRequest request(std::string provider, std::string mode = "plan", std::string prompt = "What is here?") {
    return {kUuid, std::move(provider), work().string(), std::move(prompt), std::move(mode), std::nullopt};
  }

  // The JSON form for calls through the command. `model` is left out when there is none, and no
  // key may be added, as the command rejects unknown ones.
  json::object args(const ChatRequest& r) {
    json::object o{
        {"id", r.id}, {"provider", r.provider}, {"folder", r.folder}, {"prompt", r.prompt}, {"mode", r.mode}};
    if (r.model) o["model"] = *r.model;
    return o;
  }

  // Calls the request function directly, past the JSON command, which lets a test pass shorter
  // limits.
  ChatResult send(const ChatRequest& r, const ChatLimits& limits = {}) {
    return run_chat_request(app_.app(), r, limits);
  }

  // The order of these members matters. The folders come first because path_ and admin_ are built
  // from their paths, and app_ comes last so that it starts under the changed environment.
  // Destruction runs the other way: the app goes before the environment is restored and the
  // folders are removed.
  TempDir bin_, folder_, data_;
  ScopedEnv path_, admin_;
  testing::TestApp app_;
};

TEST_F(Chat, EachProviderAndModeGetsItsCommandLineAndACleanEnvironment) {
  // These are set in the test's own process, from which a child inherits by default. `QV_KEEP_ME`
  // is the counter-check: it must get through, so an environment that was simply emptied would
  // fail.
  ScopedEnv k1("ANTHROPIC_API_KEY", "secret"), k2("OPENAI_API_KEY", "secret"), k3("XAI_API_KEY", "secret"),
      k4("GOOGLE_GENAI_USE_VERTEXAI", "1"), k5("KILO_AUTH_CONTENT", "x"), keep("QV_KEEP_ME", "kept");
  recording("claude", R"({"result":"claude says hi"})");
  recording("codex", R"({"type":"item.completed","item":{"type":"agent_message","text":"codex says hi"}}\n)");
  recording("gemini", R"({"response":"gemini says hi"})");
  recording("kilo", R"({"type":"text","part":{"text":"grok says hi"}}\n)");

  struct Row {
    std::string provider, mode;
    std::optional<std::string> model;
    std::vector<std::string> argv;
    std::string answer;
  } rows[] = {
      {"claude", "plan", {}, {"--print", "--output-format", "json", "--permission-mode", "plan"}, "claude says hi"},
      {"claude",
       "build",
       {},
       {"--print", "--output-format", "json", "--permission-mode", "acceptEdits"},
       "claude says hi"},
      {"codex",
       "plan",
       {},
       {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only", "-"},
       "codex says hi"},
      {"codex",
       "build",
       {},
       {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "workspace-write", "-"},
       "codex says hi"},
      {"gemini", "plan", {}, {"--output-format", "json", "--approval-mode", "plan"}, "gemini says hi"},
      {"gemini", "build", {}, {"--output-format", "json", "--approval-mode", "auto_edit"}, "gemini says hi"},
      {"grok",
       "plan",
       "xai/grok-4",
       {"run", "--format", "json", "--agent", "plan", "--model", "xai/grok-4"},
       "grok says hi"},
      {"grok",
       "build",
       "xai/grok-4",
       {"run", "--format", "json", "--agent", "build", "--model", "xai/grok-4"},
       "grok says hi"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider + " " + row.mode);
    // Without this, a turn that did not start its CLI could pass on the arguments left by the row
    // before.
    fs::remove(work() / "argv");
    // Line feeds and outer spaces are in the prompt so that any trimming or joining on its way to
    // standard input shows up.
    auto r = request(row.provider, row.mode, "line one\n  spaced  \n");
    r.model = row.model;
    auto reply = app_.invoke("chat_send", {{"request", args(r)}});
    ASSERT_TRUE(reply.ok) << reply.text;
    // Comparing the serialized text also fixes the order of the members, and that `error` is
    // present as null on success.
    EXPECT_EQ(json::serialize(reply.value),
              json::serialize(
                  json::value{{"success", true}, {"text", row.answer}, {"error", nullptr}, {"cancelled", false}}));
    EXPECT_EQ(lines(read_all(work() / "argv")), row.argv);
    EXPECT_EQ(read_all(work() / "stdin"), "line one\n  spaced  \n");  // untrimmed, nothing appended
    auto env = read_all(work() / "env");
    for (auto name : kChatRemovedEnv) EXPECT_EQ(env.find(std::string(name) + "="), std::string::npos) << name;
    EXPECT_NE(env.find("QV_KEEP_ME=kept"), std::string::npos);
    // Comparing two truth values checks both directions: the variable must be there for gemini and
    // must be absent for the other providers.
    EXPECT_EQ(env.find("GOOGLE_GENAI_USE_GCA=true") != std::string::npos, row.provider == "gemini");
    EXPECT_EQ(env.find("KILO_DISABLE_PROJECT_CONFIG=1") != std::string::npos, row.provider == "grok");
  }
  // Each finished turn has to leave the registry; after all the rows nothing may remain.
  EXPECT_EQ(app_.app().state().get<ChatRegistry>().running(), 0u);
}

TEST_F(Chat, GrokWithoutAnXaiOauthSignInStartsNothing) {
  recording("kilo", R"({"type":"text","part":{"text":"never"}}\n)");
  TempDir data;
  // Hides the fixture's sign-in for this test. The app already exists at this point, so the
  // sign-in has to be looked up when the turn is sent, not when the app starts.
  ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  fs::create_directories(data.path() / "kilo");
  testing::write_file(data.path() / "kilo/auth.json", R"({"xai":{"type":"api","key":"k"}})");
  auto r = request("grok");
  r.model = "xai/grok-4";
  auto result = send(r);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error,
            "Connect xAI in Kilo using subscription OAuth. API-key accounts are not used by this connection.");
  // The check comes before the launch: the fake CLI would have left its arguments here.
  EXPECT_FALSE(fs::exists(work() / "argv"));
}

// For Claude only a boolean true in `is_error` is a failure; the string "true" is ignored. For
// Gemini an `error` of any value but null fails, even false. Text is returned untrimmed, yet text
// of white space alone counts as none.
TEST(ChatParse, EachProviderFormat) {
  // Codex and Grok print one JSON object a line and differ in what they forgive. Codex output may
  // hold plain lines, and an empty message still counts: "a", "", "b" joined by blank lines give
  // "a\n\n\n\nb". For Grok a line that is not JSON fails the turn, while blank lines and blank
  // pieces are dropped: "x ", " ", "y" give "x \n\ny".
  struct Row {
    const char* provider;
    std::string output;
    // No value means that the parse must fail, and only then is the error text compared.
    std::optional<std::string> answer;
    std::string error;
  } rows[] = {
      {"claude", R"({"result":"  hi  "})", "  hi  ", ""},
      {"claude", "not json", {}, "Claude returned an unreadable response."},
      {"claude",
       R"({"is_error":true,"result":"text anyway"})",
       {},
       "Claude could not complete this request. Check its login, usage limits and permissions in Agents settings."},
      {"claude", R"({"is_error":"true","result":"ok"})", "ok", ""},
      {"claude", R"({"result":"   "})", {}, "Claude returned no text."},
      {"claude", R"([1,2])", {}, "Claude returned no text."},
      {"gemini", R"({"response":"g"})", "g", ""},
      {"gemini",
       R"({"error":false,"response":"g"})",
       {},
       "Gemini could not complete this request. Check Google sign-in, limits and permissions in Agents settings."},
      {"gemini", R"({"error":null,"response":"g"})", "g", ""},
      {"gemini", "{", {}, "Gemini returned an unreadable response."},
      {"gemini", R"({"response":7})", {}, "Gemini returned no text."},
      {"codex",
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\r\n"
       "plain text line\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"no\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"b\"}}",
       "a\n\n\n\nb", ""},
      {"codex",
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n{\"type\":\"turn.failed\"}",
       {},
       "Codex could not complete this request. Check its login, usage limits and permissions in Agents settings."},
      {"codex",
       "{\"type\":\"error\"}",
       {},
       "Codex could not complete this request. Check its login, usage limits and permissions in Agents settings."},
      {"codex", "nothing\n", {}, "Codex returned no text. Check that your CLI is up to date."},
      {"grok",
       "{\"type\":\"text\",\"part\":{\"text\":\"x \"}}\n\n  \n{\"type\":\"text\",\"part\":{\"text\":\" "
       "\"}}\n{\"type\":\"text\",\"part\":{\"text\":\"y\"}}",
       "x \n\ny", ""},
      {"grok", "{\"type\":\"text\",\"part\":{\"text\":\"x\"}}\nnot json", {}, "Kilo returned an unreadable response."},
      {"grok",
       "{\"type\":\"error\"}",
       {},
       "Grok could not complete this request. Check the Kilo xAI subscription connection, model and permissions."},
      {"grok", "{\"type\":\"step\"}", {}, "Grok returned no text."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.provider) + ": " + row.output);
    auto p = parse_chat_response(row.provider, row.output);
    EXPECT_EQ(p.answer, row.answer);
    if (!row.answer) {
      EXPECT_EQ(p.error, row.error);
    }
  }
}

TEST(ChatArgs, ModeIsCheckedBeforeProvider) {
  // Both arguments are wrong here, so the text shows which check comes first. std::get throws if
  // the call returned arguments instead of an error, which fails the test as well.
  EXPECT_EQ(std::get<std::string>(chat_cli_args("nobody", "Plan")), "Invalid chat mode.");
  EXPECT_EQ(std::get<std::string>(chat_cli_args("nobody", "plan")), "Choose Claude Code, Codex, Gemini or Grok.");
  // Provider names are matched with their case: "Claude" is refused.
  EXPECT_EQ(std::get<std::string>(chat_cli_args("Claude", "build")), "Choose Claude Code, Codex, Gemini or Grok.");
}

TEST_F(Chat, EveryValidationFailureHasItsText) {
  // The accepted rows run a whole turn, so both CLIs must be there and answer.
  recording("claude", R"({"result":"ok"})");
  recording("kilo", R"({"type":"text","part":{"text":"ok"}}\n)");
  // Starts from a valid request each time and changes only what the row is about, so a failure can
  // come from that change alone.
  auto with = [&](auto change) {
    auto r = request("claude");
    change(r);
    return send(r);
  };
  // Lengths are counted in bytes, and the rows sit on both sides of the prompt limit: "q" and
  // 99999 spaces make 100000 and pass, one more space is refused. The spaces count although the
  // prompt is otherwise blank.
  struct Row {
    const char* what;
    std::function<void(ChatRequest&)> change;
    std::optional<std::string> error;  // nothing: accepted
  } rows[] = {
      {"plain uuid", [](ChatRequest& r) { r.id = "0f8fad5bd9cb469fa16570867728950e"; }, {}},
      {"braced uuid", [](ChatRequest& r) { r.id = "{0f8fad5b-d9cb-469f-a165-70867728950e}"; }, {}},
      {"urn uuid", [](ChatRequest& r) { r.id = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }, {}},
      {"bad uuid", [](ChatRequest& r) { r.id = "0f8fad5b-d9cb-469f-a165-70867728950"; }, kInvalid},
      {"blank prompt", [](ChatRequest& r) { r.prompt = " \n\t\u3000\n"; }, kInvalid},
      {"100000 bytes", [](ChatRequest& r) { r.prompt = "q" + std::string(99999, ' '); }, {}},
      {"100001 bytes", [](ChatRequest& r) { r.prompt = "q" + std::string(100000, ' '); }, kInvalid},
      {"capital mode", [](ChatRequest& r) { r.mode = "Plan"; }, kInvalid},
      {"unknown provider", [](ChatRequest& r) { r.provider = "copilot"; }, kInvalid},
      {"claude with a model", [](ChatRequest& r) { r.model = "xai/grok-4"; }, kInvalid},
      {"grok 10 bytes",
       [](ChatRequest& r) {
         r.provider = "grok";
         r.model = "xai/grok-4";
       },
       {}},
      {"grok without model", [](ChatRequest& r) { r.provider = "grok"; }, kInvalid},
      {"grok prefix only",
       [](ChatRequest& r) {
         r.provider = "grok";
         // The prefix alone is 9 bytes; at least one character must follow, as in the accepted
         // 10-byte name above.
         r.model = "xai/grok-";
       },
       kInvalid},
      {"grok with a space",
       [](ChatRequest& r) {
         r.provider = "grok";
         r.model = "xai/grok-4 fast";
       },
       kInvalid},
      {"grok 121 bytes",
       [](ChatRequest& r) {
         r.provider = "grok";
         // 9 bytes of prefix and 112 letters make 121, a length that is refused.
         r.model = "xai/grok-" + std::string(112, 'a');
       },
       kInvalid},
      {"folder not granted", [](ChatRequest& r) { r.folder = "/tmp"; }, "Choose an accessible working folder first."},
      {"protected folder", [](ChatRequest& r) { r.folder = "/usr"; }, "Choose an accessible working folder first."},
      {"missing folder", [&](ChatRequest& r) { r.folder = (work() / "nope").string(); },
       "Choose an accessible working folder first."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto result = with(row.change);
    if (row.error) {
      // Compares the whole result, so a refusal must also carry no answer and must not be marked
      // as cancelled.
      EXPECT_EQ(result, ChatResult::failure(*row.error));
    } else {
      EXPECT_TRUE(result.success) << result.error.value_or("");
    }
  }
}

TEST_F(Chat, ARequestObjectWithAnExtraKeyIsRejected) {
  auto o = args(request("claude"));
  o["extra"] = 1;
  auto reply = app_.invoke("chat_send", {{"request", o}});
  // The command itself fails here, unlike the refusals above, which come back as a result with
  // `success` false.
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.text.find("extra"), std::string::npos) << reply.text;
}

TEST_F(Chat, TurnFailuresHaveTheirTexts) {
  // The script prints nothing and exits with 3; the text comes from the exit status.
  script("claude", "exit 3\n");
  EXPECT_EQ(send(request("claude")),
            ChatResult::failure("The CLI exited before completing the request. Check its login, installation and "
                                "usage limits in Agents settings."));
  EXPECT_EQ(
      send(request("gemini")),
      ChatResult::failure("Could not start the CLI. Install and sign in to the selected provider in Agents settings."));
  // A clean exit whose output pipe a left-behind process keeps open.
  script("codex", "cat >/dev/null\n(echo $$ > \"$PWD/bg\"; exec sleep 30) &\necho started\n");
  // The left-behind process would hold the pipe for 30 seconds. With 200 ms the turn gives up on
  // the end of the output long before that.
  ChatLimits short_hand_over;
  short_hand_over.hand_over = 200ms;
  EXPECT_EQ(send(request("codex"), short_hand_over), ChatResult::failure("The CLI response could not be read."));
  EXPECT_TRUE(all_gone(pids_in(work() / "bg")));
}

TEST_F(Chat, OutputCaps) {
  // Exactly 2,000,000 bytes of JSON is read; one more byte is not.
  auto padded = [](std::size_t total) {
    // The head is 11 bytes and the tail 2, so the filler is the total less 13: 1999987 letters for
    // a total of 2000000. The same 13 is taken off again when the length of the answer is checked.
    const std::string head = R"({"result":")", tail = R"("})";
    return "printf '" + head + "'\nhead -c " + std::to_string(total - head.size() - tail.size()) +
           " /dev/zero | tr '\\0' a\nprintf '" + tail + "'\n";
  };
  script("claude", "cat >/dev/null\n" + padded(2000000));
  auto ok = send(request("claude"));
  EXPECT_TRUE(ok.success) << ok.error.value_or("");
  EXPECT_EQ(ok.text.size(), 2000000u - 13u);

  script("claude", "cat >/dev/null\n" + padded(2000001));
  auto over = send(request("claude"));
  EXPECT_FALSE(over.success);
  // One byte too many must be refused, but the test leaves open which of the two texts reports it.
  EXPECT_TRUE(over.error == kLimit || over.error == "The response exceeded the size limit. Try a smaller question.")
      << over.error.value_or("");

  // Error output over its cap stops the turn even with a small answer, and
  // the CLI that would otherwise wait is killed.
  script("gemini", "cat >/dev/null\necho $$ > \"$PWD/pid\"\nhead -c 65537 /dev/zero >&2\nsleep 30\n");
  EXPECT_EQ(send(request("gemini")), ChatResult::failure(kLimit));
  EXPECT_TRUE(all_gone(pids_in(work() / "pid")));
}

// A CLI that ignores SIGTERM, starts a child in a session of its own, and
// waits: what a cancel or the deadline must end completely.
constexpr const char* kStubborn =
    "trap '' TERM\n"
    "setsid sh -c 'echo $$ >> \"$PWD/pids\"; exec sleep 60' &\n"
    "echo $$ >> \"$PWD/pids\"\n"
    "sleep 60\n";

TEST_F(Chat, CancelStopsTheTurnAndEndsEveryProcess) {
  script("claude", kStubborn);
  // send() blocks until the turn ends, so it needs a thread of its own. Without the explicit async
  // policy the call could be deferred until get(), and the wait below would never see a CLI.
  auto pending = std::async(std::launch::async, [&] { return send(request("claude")); });
  // The file appears with the first pid; the loop after it waits for the second. Cancelling
  // earlier could end the CLI before its child exists and prove nothing about the child.
  ASSERT_TRUE(wait_for_file(work() / "pids"));
  while (pids_in(work() / "pids").size() < 2) std::this_thread::sleep_for(10ms);
  auto cancelled = app_.invoke("chat_cancel", {{"id", kUuid}});
  ASSERT_TRUE(cancelled.ok);
  // True means that a running request with this id was found.
  EXPECT_EQ(cancelled.value, json::value(true));
  // get() waits for the turn to return. The second argument marks the result as cancelled, which
  // sets it apart from a failure.
  EXPECT_EQ(pending.get(), ChatResult::failure("Stopped.", true));
  // The child has left the CLI's process group through setsid, so a signal to that group alone
  // would miss it, and SIGTERM is ignored. Both pids must go all the same.
  EXPECT_TRUE(all_gone(pids_in(work() / "pids")));
  EXPECT_EQ(app_.app().state().get<ChatRegistry>().running(), 0u);
  // Finished: a later cancel finds nothing.
  EXPECT_EQ(app_.invoke("chat_cancel", {{"id", kUuid}}).value, json::value(false));
}

TEST_F(Chat, TheDeadlineStopsTheTurnAndEndsEveryProcess) {
  script("claude", kStubborn);
  // The CLI has started both of its processes before the deadline: on a
  // loaded machine that can take longer than the first deadline, which then
  // doubles.
  std::vector<pid_t> started;
  // The deadline goes 300 ms, 600 ms, 1200 ms and so on up to 76.8 s, the last value within two
  // minutes: nine tries at most. The loop ends as soon as a try has recorded both processes.
  for (ChatLimits limits{.deadline = 300ms}; started.size() < 2 && limits.deadline <= 2min; limits.deadline *= 2) {
    SCOPED_TRACE("a deadline of " + std::to_string(limits.deadline.count()) + " ms");
    // The script appends to this file, so pids of an earlier try would otherwise be counted as
    // started in this one.
    fs::remove(work() / "pids");
    // Every try has to end with the limit text and leave nothing running, also those cut off
    // before the child was started.
    EXPECT_EQ(send(request("claude"), limits), ChatResult::failure(kLimit));
    started = pids_in(work() / "pids");
    EXPECT_TRUE(all_gone(started));
  }
  EXPECT_EQ(started.size(), 2u) << "the CLI never started its child before the deadline";
}

TEST_F(Chat, ACancelBeforeTheStartStartsNothing) {
  recording("claude", R"({"result":"ok"})");
  // The handle is what a cancel and the runner share: the cancel is noted in it before any process
  // exists, and the runner has to find it there.
  auto handle = std::make_shared<RunningCli>();
  cancel_running_cli(*handle);
  ChatTurn turn{"claude", "plan", "q", std::nullopt, work(), folder_.path()};
  // Calling the runner directly, past the registry and the validation, is what makes the order
  // certain; through send() the cancel would race with the start.
  EXPECT_EQ(chat_runner(turn, handle), ChatResult::failure("Stopped.", true));
  EXPECT_FALSE(fs::exists(work() / "argv"));
}

TEST_F(Chat, FourRequestsRunAtOnceAndOneGrokTurn) {
  // These turns do not answer; they last until cancelled or until the sleep runs out. `exec` puts
  // the sleep in the place of the shell, so there is one process for each CLI.
  script("claude", "cat >/dev/null\nexec sleep 60\n");
  script("kilo", "cat >/dev/null\necho $$ > \"$PWD/kilo\"\nexec sleep 60\n");
  const char* ids[] = {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002",
                       "00000000-0000-0000-0000-000000000003", "00000000-0000-0000-0000-000000000004"};
  std::vector<std::future<ChatResult>> running;
  auto grok = request("grok");
  grok.model = "xai/grok-4";
  grok.id = ids[0];
  running.push_back(std::async(std::launch::async, [&, grok] { return send(grok); }));
  // The file is written after the prompt has been read, so from here on the Grok turn is certainly
  // running.
  ASSERT_TRUE(wait_for_file(work() / "kilo"));
  // A second Grok turn fails at once, starting nothing.
  auto grok2 = grok;
  grok2.id = kUuid;
  // Only one turn is running at this point, so the refusal comes from the rule for Grok and not
  // from the limit of four.
  EXPECT_EQ(send(grok2),
            ChatResult::failure("Another Grok request is running. Wait for it to finish or stop it first."));
  for (int i = 1; i < 4; ++i) {
    auto r = request("claude");
    r.id = ids[i];
    // `r` is captured by copy because it ends with this round of the loop, while the thread may
    // still be reading it.
    running.push_back(std::async(std::launch::async, [&, r] { return send(r); }));
  }
  // The threads register in their own time; the loop below waits until all four are counted, since
  // before that a further request could still be accepted.
  auto& registry = app_.app().state().get<ChatRegistry>();
  while (registry.running() < 4) std::this_thread::sleep_for(10ms);
  const auto busy = ChatResult::failure("Another request is still running. Wait or stop it first.");
  EXPECT_EQ(send(request("claude")), busy);  // a fifth
  auto same = request("claude");
  same.id = ids[2];
  EXPECT_EQ(send(same), busy);
  // Refused requests must not take a place or push out a running one: the count is still four.
  EXPECT_EQ(registry.running(), 4u);

  // Ends all four without naming their ids. It also lets the test finish soon: a future from
  // std::async waits for its thread when destroyed, here for sleeps of 60 seconds.
  cancel_all_chats(app_.app());
  for (auto& f : running) EXPECT_EQ(f.get(), ChatResult::failure("Stopped.", true));
  EXPECT_EQ(registry.running(), 0u);
}

}  // namespace
}  // namespace quorvelle::chat
