// The real commands, run through the command table, answer in the shapes
// described in contracts/replies.json. The page's fake shell refuses canned
// replies that do not fit the same file, so a fake cannot drift from what the
// back end answers (a fake that answered a string for the folder picker once
// hid a dead "Add workspace" button).
#include "localdata/keyring_report.hpp"
#include "platform/folder_picker.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "pty/pty.hpp"
#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"
#include "swarm/lifecycle.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_sessions.hpp"
#include "voice/voice_service.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace quorvelle::bridge {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;
using namespace std::chrono_literals;

// Why `v` does not fit `shape`, or nothing when it fits (the rules are those
// of the comment at the top of contracts/replies.json).
std::optional<std::string> mismatch(const json::value& v, const json::value& shape, const std::string& at) {
  // A shape written as a string names one plain type. "any" accepts whatever comes, null included.
  // A name that is none of those listed matches no case, so the value is refused and a mistyped
  // shape shows up as a failure.
  if (shape.is_string()) {
    const auto& s = shape.as_string();
    if (s == "any") return std::nullopt;
    bool ok = (s == "string" && v.is_string()) || (s == "number" && v.is_number()) || (s == "boolean" && v.is_bool()) ||
              (s == "null" && v.is_null());
    return ok ? std::nullopt : std::optional<std::string>(at + " is not a " + std::string(s));
  }
  // From here a shape is an object, and the first of const, oneOf, array, map and object found in
  // it decides how the value is judged. A shape carrying const next to another of these keys is
  // judged by const alone.
  const auto& o = shape.as_object();
  if (auto* c = o.if_contains("const")) {
    return v == *c ? std::nullopt : std::optional<std::string>(at + " is not " + json::serialize(*c));
  }
  if (auto* alternatives = o.if_contains("oneOf")) {
    // Alternatives are tried in order and the first fit ends the search. When none fits, the
    // reasons are joined with "; or ", so the message tells how each alternative failed. With an
    // empty list the result is an empty text, which still counts as a mismatch because the
    // optional holds a value.
    std::string why;
    for (const auto& alt : alternatives->as_array()) {
      auto m = mismatch(v, alt, at);
      if (!m) return std::nullopt;
      why += (why.empty() ? "" : "; or ") + *m;
    }
    return why;
  }
  if (auto* element = o.if_contains("array")) {
    if (!v.is_array()) return at + " is not an array";
    // The index goes into the path, so a number in place of the first path is reported as
    // reply.filePaths[0]. An empty array fits whatever the element shape is.
    for (std::size_t i = 0; i < v.as_array().size(); ++i) {
      if (auto m = mismatch(v.as_array()[i], *element, at + "[" + std::to_string(i) + "]")) return m;
    }
    return std::nullopt;
  }
  // This check stands before both remaining kinds, map and object, because both read the value's
  // fields.
  if (!v.is_object()) return at + " is not an object";
  // A map leaves the names of its fields open and holds each value to one shape. An empty object
  // therefore fits.
  if (auto* member = o.if_contains("map")) {
    for (const auto& [k, field] : v.as_object()) {
      if (auto m = mismatch(field, *member, at + "." + std::string(k))) return m;
    }
    return std::nullopt;
  }
  const auto& required = o.at("object").as_object();
  // Both arms of the choice below are existing const objects, so the reference binds without
  // copying, and a shape with no optional part behaves as one whose optional part is empty.
  static const json::object kNone;
  const auto& optional = o.contains("optional") ? o.at("optional").as_object() : kNone;
  // A required field that is present but null is not missing: the null goes to the field's own
  // shape, which has to allow it.
  for (const auto& [k, field] : required) {
    auto* got = v.as_object().if_contains(k);
    if (!got) return at + "." + std::string(k) + " is missing";
    if (auto m = mismatch(*got, field, at + "." + std::string(k))) return m;
  }
  // The second pass goes over the value's own fields to catch those the shape does not name.
  // {"canceled":false,"filePaths":[],"extra":1} gets through the pass above and is refused here
  // with "reply.extra is not a field of this reply". An optional field may be absent, but once
  // present it must fit its shape.
  for (const auto& [k, field] : v.as_object()) {
    if (required.contains(k)) continue;
    if (!optional.contains(k)) return at + "." + std::string(k) + " is not a field of this reply";
    if (auto m = mismatch(field, optional.at(k), at + "." + std::string(k))) return m;
  }
  return std::nullopt;
}

// Reads the shapes from the source tree at run time, so that tree has to be there when the test
// runs. The result is returned by value because the parsed document it comes from is gone once the
// function returns.
json::object described_replies() {
  auto text = testing::read_file(fs::path(QV_SOURCE_DIR) / "contracts" / "replies.json");
  return json::parse(text).as_object().at("replies").as_object();
}

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port() {
  // The address is left at port 0, for which bind picks a free port; getsockname then tells which
  // one it picked. Closing the socket gives the port up again so that a server can bind it. If a
  // step fails, the result is 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // The port comes back in network byte order. Port 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without this conversion.
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Answers the chooser at once with a fixed folder, or with nothing (cancel).
class FixedPicker : public platform::FolderPicker {
 public:
  explicit FixedPicker(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
  // The answer is given before pick_folder returns, on the caller's own thread, so a row needs
  // neither a window nor an event loop to get its reply.
  void pick_folder(std::string, Answer done) override { done(answer_); }
  // A warning is dropped, so the row whose folder is refused does not wait for someone to close a
  // dialog.
  void show_warning(std::string, std::string) override {}

 private:
  // An empty optional stands for a cancelled chooser.
  std::optional<fs::path> answer_;
};

// Checks the checker itself. The tests below pass when mismatch returns nothing, so a mismatch
// that had stopped refusing would let them pass on wrong replies. EXPECT_FALSE here means that the
// reply fits.
TEST(ReplyShapesCheck, RefusesRepliesThatDoNotFit) {
  auto shapes = described_replies();
  const auto& picker = shapes.at("dialog_open_directory");
  EXPECT_FALSE(mismatch(json::parse(R"({"canceled":false,"filePaths":["/a"]})"), picker, "reply"));
  EXPECT_TRUE(mismatch(json::string("/a"), picker, "reply"));
  EXPECT_TRUE(mismatch(json::parse(R"({"canceled":false,"filePaths":[1]})"), picker, "reply"));
  EXPECT_TRUE(mismatch(json::parse(R"({"canceled":false,"filePaths":[],"extra":1})"), picker, "reply"));
  // The fields are plausible one by one; it is their combination, a success that also carries an
  // error, that has to be refused.
  EXPECT_TRUE(mismatch(json::parse(R"({"success":true,"error":"x"})"), shapes.at("terminal_write"), "reply"));
}

// Runs a table of commands against one app and holds each reply to its described shape, then
// checks the other way round that the described commands were run. The rows share the app, its
// files and its keychain, so many of them rely on what earlier rows left: adding, moving or
// removing one can change what later rows meet.
TEST(ReplyShapes, EveryDescribedCommandAnswersInItsDescribedShape) {
  testing::use_test_keychain();
  testing::TestApp t;
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  // fs::canonical needs a path that exists, so the home folder is resolved first and "proj" is
  // added once it has been made. The rows then pass a path without symbolic links.
  fs::path project = fs::canonical(t.home());
  fs::create_directories(project / "proj");
  project /= "proj";
  // The CLIs the lookup finds are this test's own: one installed claude with
  // a version (the installed shape) and, for the install row, an npm that
  // installs nothing; none of the machine's is found or started.
  const fs::path tools = fs::canonical(t.home()) / "tools";
  fs::create_directories(tools);
  // Writes a shell script and sets its owner permissions, since without the execute bit it could
  // not be started. The scripts ignore their arguments: claude prints the same version line
  // however it is called.
  const auto tool = [&tools](const std::string& name, const std::string& body) {
    testing::write_file(tools / name, "#!/bin/sh\n" + body);
    fs::permissions(tools / name, fs::perms::owner_all);
  };
  tool("claude", "echo '1.0.30 (Claude Code)'\n");
  // The tools folder comes first, so a search along PATH meets this test's claude before the
  // folders that follow.
  testing::ScopedEnv path("PATH", tools.string() + ":" + testing::tools_path());

  // One command to run with its arguments. The step in before runs just ahead of it to set up the
  // state the row is about; an empty one is skipped.
  struct Row {
    std::string name;
    std::string command;
    json::object args;
    std::function<void()> before;
  };
  // The npm script is written only when the "install ran" row comes up, so the rows before it,
  // among them the refused install, run without it.
  auto fake_npm = [&] { tool("npm", "exit 0\n"); };
  const json::object new_profile{{"vendor", "claude"}, {"name", "Work"}, {"defaultId", nullptr}};
  // The returned step keeps its own copy of the answer, because the argument is gone by the time
  // the row runs.
  auto pick = [](std::optional<fs::path> answer) {
    return [answer] { platform::set_folder_picker(std::make_shared<FixedPicker>(answer)); };
  };
  // A port another program listens on, and one free a moment ago.
  boost::asio::io_context io;
  // Listening is enough to occupy the port, so the io_context is never run. The acceptor has to
  // live until the row that starts the server on this port.
  boost::asio::ip::tcp::acceptor held_port(io, {boost::asio::ip::address_v4::loopback(), 0});
  // The acceptor closes when the lambda returns, which frees the port. Rows call this in their
  // before step, so that little time passes between finding the port and using it.
  const auto free_port = [] {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  };
  // Declared out here so that the lock outlives the step that takes it. It is held from that row
  // until the reset after the loop, so a row that needs the list of secrets belongs before it.
  std::optional<testing::HeldLock> held_list;
  // The order carries state from row to row: shape-1 is started, written to, resized and listed
  // before it is killed, and a.txt is written, read, renamed to b.txt and then deleted under its
  // new name.
  const std::vector<Row> rows = {
      {"version", "app_get_version", {}, nullptr},
      {"settings", "config_get_all", {}, nullptr},
      {"folder chosen", "dialog_open_directory", {}, pick(project)},
      {"chooser cancelled", "dialog_open_directory", {}, pick(std::nullopt)},
      {"folder refused", "dialog_open_directory", {}, pick(fs::path("/"))},
      {"folder registered", "dialog_register_directory", {{"dirPath", project.string()}}, nullptr},
      {"no folder to register", "dialog_register_directory", {}, nullptr},
      {"terminal started", "terminal_create", {{"id", "shape-1"}, {"cwd", project.string()}}, nullptr},
      {"keys written", "terminal_write", {{"id", "shape-1"}, {"data", "true\r"}}, nullptr},
      {"keys to no terminal", "terminal_write", {{"id", "none"}, {"data", "x"}}, nullptr},
      {"resized", "terminal_resize", {{"id", "shape-1"}, {"cols", 100}, {"rows", 30}}, nullptr},
      {"resize of no terminal", "terminal_resize", {{"id", "none"}, {"cols", 100}, {"rows", 30}}, nullptr},
      {"terminals listed", "terminal_list", {}, nullptr},
      {"shells offered by name", "terminal_shells", {}, nullptr},
      {"terminal killed", "terminal_kill", {{"id", "shape-1"}}, nullptr},
      {"kill of no terminal", "terminal_kill", {{"id", "none"}}, nullptr},
      {"update check in a build without a key", "update_check", {}, nullptr},
      {"update download in a build without a key", "update_download", {}, nullptr},
      {"install with nothing downloaded", "update_install", {}, nullptr},
      {"folder listed", "file_list", {{"dirPath", project.string()}}, nullptr},
      {"listing refused", "file_list", {{"dirPath", "/"}}, nullptr},
      {"file written", "file_write", {{"filePath", (project / "a.txt").string()}, {"content", "x"}}, nullptr},
      {"write refused", "file_write", {{"filePath", "/a.txt"}, {"content", "x"}}, nullptr},
      {"file read", "file_read", {{"filePath", (project / "a.txt").string()}}, nullptr},
      {"read of no file", "file_read", {{"filePath", (project / "none.txt").string()}}, nullptr},
      {"file stat", "file_stat", {{"filePath", (project / "a.txt").string()}}, nullptr},
      {"stat of no file", "file_stat", {{"filePath", (project / "none.txt").string()}}, nullptr},
      {"folder made", "file_mkdir", {{"dirPath", (project / "sub").string()}}, nullptr},
      {"mkdir refused", "file_mkdir", {{"dirPath", "/qv-none"}}, nullptr},
      {"file renamed",
       "file_rename",
       {{"oldPath", (project / "a.txt").string()}, {"newPath", (project / "b.txt").string()}},
       nullptr},
      {"rename of no file",
       "file_rename",
       {{"oldPath", (project / "none").string()}, {"newPath", (project / "c").string()}},
       nullptr},
      {"file deleted", "file_delete", {{"filePath", (project / "b.txt").string()}}, nullptr},
      {"delete of no file", "file_delete", {{"filePath", (project / "none").string()}}, nullptr},
      {"document saved", "storage_save", {{"key", "shape-doc"}, {"data", json::array{1, 2}}}, nullptr},
      {"bad key", "storage_save", {{"key", "../x"}, {"data", 1}}, nullptr},
      {"document loaded", "storage_load", {{"key", "shape-doc"}}, nullptr},
      {"chat refused",
       "chat_send",
       {{"request", json::object{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                 {"provider", "claude"},
                                 {"folder", project.string()},
                                 {"prompt", " "},
                                 {"mode", "plan"}}}},
       nullptr},
      {"cancel of no chat", "chat_cancel", {{"id", "none"}}, nullptr},
      {"setting written", "config_set", {{"key", "terminal.defaultShell"}, {"value", "bash"}}, nullptr},
      {"setting refused", "config_set", {{"key", ""}, {"value", 1}}, nullptr},
      {"platform", "system_get_info", {}, nullptr},
      {"secret saved", "secrets_save", {{"key", "apikey-shape"}, {"value", "{\"key\":\"k\"}"}}, nullptr},
      {"secret refused", "secrets_save", {{"key", "apikey-shape"}, {"value", ""}}, nullptr},
      {"secrets listed", "secrets_list", {}, nullptr},
      {"damaged list of secrets rebuilt",
       "secrets_list",
       {},
       [&t] { testing::write_file(t.data_dir() / "secrets-index.json", "[\"apikey-shape\", "); }},
      {"secret store checked", "secrets_status", {}, nullptr},
      {"report of unanswered changes dismissed",
       "secrets_dismiss_unfinished",
       {{"entries", json::array{"secret:apikey-shape"}}},
       nullptr},
      {"report line dismissed as shown",
       "secrets_dismiss_unfinished",
       {{"entries", json::array{json::object{{"entry", "secret:apikey-shape"}, {"at", 1}}}}},
       nullptr},
      {"secret loaded", "secrets_load", {{"key", "apikey-shape"}}, nullptr},
      {"secret deleted", "secrets_delete", {{"key", "apikey-shape"}}, nullptr},
      {"absent secret loaded", "secrets_load", {{"key", "apikey-shape"}}, nullptr},
      {"absent secret deleted", "secrets_delete", {{"key", "apikey-shape"}}, nullptr},
      {"delete of a bad key", "secrets_delete", {{"key", "../shape"}}, nullptr},
      {"listed secret the store does not hold",
       "secrets_load",
       {{"key", "apikey-shape"}},
       [&t] {
         // The save goes through the command and the delete straight to the keychain, so the list
         // of secrets still names a key the store no longer has. A failed ASSERT in such a step
         // leaves only the lambda; the row's command runs all the same.
         ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-shape"}, {"value", "v"}}).value.at("success"), true);
         ASSERT_TRUE(platform::keychain_delete("secret:apikey-shape").ok());
       }},
      {"no account to load", "account_load", {}, nullptr},
      {"account saved",
       "account_save",
       {{"account", json::object{{"email", "ann@example.com"}, {"name", "Ann"}}}},
       nullptr},
      {"account refused", "account_save", {{"account", json::object{{"email", ""}, {"name", "Ann"}}}}, nullptr},
      {"account loaded", "account_load", {}, nullptr},
      {"sign-in state of a build without an account service", "auth_get_status", {}, nullptr},
      {"the local account", "auth_get_user", {}, nullptr},
      {"password sign-in in a build without an account service",
       "auth_login_with_password",
       {{"email", "ann@example.com"}, {"password", "pw"}},
       nullptr},
      {"token sign-in in a build without an auth server",
       "auth_login_with_token",
       {{"token", "tok-123456789"}},
       nullptr},
      {"API-key sign-in in a build without an auth server",
       "auth_login_with_api_key",
       {{"apiKey", "key-123456789"}},
       nullptr},
      {"sign-out", "auth_logout", {}, nullptr},
      {"local server stopped", "mcp_status", {}, nullptr},
      {"local server running",
       "mcp_status",
       {},
       [&t] {
         ASSERT_TRUE(t.invoke("config_set", {{"key", "mcp.port"}, {"value", free_loopback_port()}}).ok);
         ASSERT_EQ(t.invoke("mcp_start").value.at("success"), true);
       }},
      {"local server running, a Regenerate of an earlier run not answered",
       "mcp_status",
       {},
       [&t] {
         // Stands for a save that an earlier run left unanswered. What is kept of the token is a
         // digest, not its text.
         platform::KeyringWaiting left{std::string(platform::kKeychainMcpToken),
                                       "the MCP token",
                                       platform::KeyringAction::Save,
                                       4,
                                       true,
                                       platform::keyring_value_digest("qv_mcp_shown_before_the_close")};
         // The order matters: adopting is given only the data folder, so the record has to be
         // written there first. The server started by the row before is still running, which makes
         // this a different state from the one after mcp_stop.
         ASSERT_EQ(localdata::record_unfinished_keyring_changes(t.data_dir(), {left}), std::nullopt);
         localdata::adopt_unfinished_keyring_changes(t.data_dir());
       }},
      {"local server stopped again", "mcp_status", {}, [&t] { t.invoke("mcp_stop"); }},
      {"local server stopped, the earlier run's Regenerate dismissed",
       "mcp_status",
       {},
       [] { localdata::dismiss_unfinished_keyring_changes({std::string(platform::kKeychainMcpToken)}); }},
      {"voice settings", "voice_get_settings", {}, nullptr},
      {"voice settings saved",
       "voice_set_settings",
       {{"settings", json::object{{"enabled", false},
                                  {"provider", "openai"},
                                  {"model", "whisper-1"},
                                  {"language", "de"},
                                  {"shortcut", "F8"},
                                  {"outputTarget", "clipboard"}}}},
       nullptr},
      {"voice status", "voice_get_status", {}, nullptr},
      {"dictation started",
       "voice_start",
       {},
       [&t] {
         // The settings row above sent enabled as false, so dictation is turned on here, directly
         // in the service. Changing a copy of the current settings leaves the other fields as they
         // were.
         auto& voice = t.app().state().get<voice::VoiceService>();
         auto s = voice.settings();
         s.enabled = true;
         voice.replace_settings(s);
       }},
      {"dictation stopped", "voice_stop", {}, nullptr},
      {"dictation cancelled", "voice_cancel", {}, nullptr},
  };
  // Answered with a window shell and the hosted account service only; the
  // voice tests and the window shell's tests check their answers.
  const std::set<std::string> exercised_elsewhere = {"voice_show_widget", "voice_get_balance", "clipboard_read_text"};

  // The agent CLI, agent library and hosted connection commands.
  std::vector<Row> all_rows = rows;
  // These rows are added after the first ones and run in the same app. By then the local server
  // has been stopped again, which the row asking for the connection of a stopped server relies on.
  all_rows.insert(
      all_rows.end(),
      {
          {"CLIs checked", "agent_cli_status_all", {}, nullptr},
          {"install refused", "agent_cli_install", {{"cli", "Claude"}}, nullptr},
          {"install ran", "agent_cli_install", {{"cli", "copilot"}}, fake_npm},
          {"library listed", "extensions_list", {}, nullptr},
          {"profile added", "agent_profile_save", new_profile, nullptr},
          {"hosted connection read", "mcp_remote_status", {}, nullptr},
          {"hosted connection off", "mcp_remote_save", {{"url", ""}, {"token", ""}, {"enabled", false}}, nullptr},
          {"hosted connection saved",
           "mcp_remote_save",
           {{"url", "https://h.example/mcp"}, {"token", "shape-token"}, {"enabled", true}},
           nullptr},
          {"hosted connection after a save", "mcp_remote_status", {}, nullptr},
          {"judgement key not set", "brisquel_status", {}, nullptr},
          {"judgement key saved", "brisquel_set_api_key", {{"apiKey", "sk-shape-123"}}, nullptr},
          {"judgement key refused", "brisquel_set_api_key", {{"apiKey", "short"}}, nullptr},
          {"judgement key set", "brisquel_status", {}, nullptr},
          {"judgement key cleared", "brisquel_clear_api_key", {}, nullptr},
          {"connection of a stopped server", "mcp_connection_info", {}, nullptr},
          {"local server started",
           "mcp_start",
           {},
           [&t, &free_port] {
             ASSERT_TRUE(t.invoke("config_set", {{"key", "mcp.port"}, {"value", free_port()}}).ok);
           }},
          {"connection of the running server", "mcp_connection_info", {}, nullptr},
          {"token rotated", "mcp_rotate_token", {}, nullptr},
          {"local server started again", "mcp_start", {}, [&t] { t.invoke("mcp_stop"); }},
          {"start on a port in use",
           "mcp_start",
           {},
           [&t, &held_port] {
             // The server left running by the row before is stopped first, so that mcp_start has
             // to take the newly set port, on which held_port is already listening.
             t.invoke("mcp_stop");
             ASSERT_TRUE(
                 t.invoke("config_set", {{"key", "mcp.port"}, {"value", held_port.local_endpoint().port()}}).ok);
           }},
          {"secret save refused by another program's list lock",
           "secrets_save",
           {{"key", "apikey-shape"}, {"value", "v"}},
           [&t, &held_list] { held_list.emplace(t.data_dir() / "secrets-index.json.lock"); }},
          {"no swarms listed", "swarm_list", {}, nullptr},
          {"swarms listed",
           "swarm_list",
           {},
           [&t, &project] {
             // The swarm is made by a direct call, after the row before has seen the list with
             // none in it.
             auto made = swarm::swarm_create_impl(t.app(), {"Shape", "ship it", project.string(), std::nullopt});
             ASSERT_TRUE(made.ok());
           }},
          {"no output kept for an unknown agent",
           "swarm_agent_output",
           {{"swarmId", "swarm-1-aaaaaaaa"}, {"agentId", "swarm-1-aaaaaaaa--A"}},
           nullptr},
          {"an agent's output kept",
           "swarm_agent_output",
           {{"swarmId", "shape-swarm"}, {"agentId", "shape-swarm--A"}},
           [&t] {
             // The swarm and its agents are entered in the registry by hand, so there is output to
             // read back without starting an agent program.
             swarm::Swarm s;
             s.id = "shape-swarm";
             ASSERT_EQ(swarm::swarm_registry(t.app())->insert(std::move(s)), std::nullopt);
             auto added =
                 swarm::swarm_registry(t.app())->insert_agent("shape-swarm", {"shape-swarm--A", "A", "r", nullptr});
             ASSERT_TRUE(added.output);
             added.output->append("hello\r\n");
           }},
          {"an ended agent's output kept",
           "swarm_agent_output",
           {{"swarmId", "shape-swarm"}, {"agentId", "shape-swarm--B"}},
           [&t] {
             auto* registry = swarm::swarm_registry(t.app());
             auto added = registry->insert_agent("shape-swarm", {"shape-swarm--B", "B", "r", nullptr});
             ASSERT_TRUE(added.output);
             added.output->append("bye\r\n");
             // The test lets go of its own handle on the output before it reports the exit, so the
             // reply has to come from what the registry kept. The seq from insert_agent is handed
             // back with the exit.
             added.output.reset();
             registry->agent_exited("shape-swarm", "shape-swarm--B", added.seq, 0);
           }},
          {"the output kept of an agent a stop ended",
           "swarm_agent_output",
           {{"swarmId", "shape-swarm"}, {"agentId", "shape-swarm--A"}},
           [&t] {
             auto* registry = swarm::swarm_registry(t.app());
             auto taken = registry->stop("shape-swarm");
             // Exactly one agent is expected because B's exit was reported in the row before,
             // which leaves only A for the stop to take. This row therefore has to follow B's.
             ASSERT_TRUE(taken && taken->size() == 1);
             registry->agent_exited("shape-swarm", "shape-swarm--A", taken->front().seq, 129);
           }},
      });

  auto shapes = described_replies();
  std::set<std::string> exercised;
  for (const auto& row : all_rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    auto reply = t.invoke(row.command, row.args);
    // Takes the row's picker away again, so that no later row is answered by a folder chosen for
    // this one.
    platform::set_folder_picker(nullptr);
    // This holds for the refused rows too: a refusal is expected as a described reply, not as a
    // failed call. A failed call ends the test here, while a wrong shape below is noted and the
    // remaining rows still run.
    ASSERT_TRUE(reply.ok) << reply.text;
    ASSERT_TRUE(shapes.contains(row.command)) << row.command << " has no described reply";
    auto m = mismatch(reply.value, shapes.at(row.command), row.command);
    // The message is built only when the check fails, and m holds a reason then, so reading it is
    // valid.
    EXPECT_FALSE(m) << *m << " in " << json::serialize(reply.value);
    exercised.insert(row.command);
  }
  t.invoke("mcp_stop");
  held_list.reset();
  // The other direction of the check: a shape added to the contract without a row here, or a name
  // in exercised_elsewhere, fails the test.
  for (const auto& [name, shape] : shapes) {
    EXPECT_TRUE(exercised.contains(std::string(name)) || exercised_elsewhere.contains(std::string(name)))
        << name << " is described but never run here";
  }

  terminal::kill_all_terminals(t.app());
  // Killed terminals may take a moment to go, so the count is polled every 20 ms for up to 60 s.
  // Running out of time does not fail by itself; the check of the count below does.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (pty::live_pty_count() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pty::live_pty_count(), 0u);
}

// The replies of changes the keyring has not answered yet, and the statuses
// that follow them until it answers, against a real gnome-keyring stopped
// mid-change: the shapes the page's fakes are checked against.
TEST(SecretsDaemon, RepliesOfChangesNotAnsweredYetAndTheirStatusesFitTheirShapes) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  // The shorter limit makes a command against the stopped keyring come back after about 800 ms
  // with its pending reply. The limit for prompts stays at its usual value.
  platform::keychain_set_wait_limits(800ms, platform::kKeychainPromptLimit);
  testing::TestApp t;
  auto shapes = described_replies();
  struct Row {
    const char* name;
    std::string command;
    json::object args;
  };
  // Each save is followed by the removal of the same entry, and the loop waits for one change to
  // finish before the next, so a removal finds the entry that the save put there.
  const std::vector<Row> changes = {
      {"secret saved", "secrets_save", {{"key", "apikey-pending"}, {"value", "v1"}}},
      {"secret removed", "secrets_delete", {{"key", "apikey-pending"}}},
      {"hosted connection saved",
       "mcp_remote_save",
       {{"url", "https://h.example/mcp"}, {"token", "pending-token"}, {"enabled", true}}},
      {"hosted connection turned off", "mcp_remote_save", {{"url", ""}, {"token", ""}, {"enabled", false}}},
      {"judgement key saved", "brisquel_set_api_key", {{"apiKey", "sk-pending-123"}}},
      {"judgement key cleared", "brisquel_clear_api_key", {}},
  };
  const std::vector<Row> statuses = {{"secrets", "secrets_status", {}},
                                     {"hosted connection", "mcp_remote_status", {}},
                                     {"judgement key", "brisquel_status", {}},
                                     {"secrets listed", "secrets_list", {}}};
  const auto fits = [&](const std::string& command, const json::value& reply) {
    auto m = mismatch(reply, shapes.at(command), command);
    EXPECT_FALSE(m) << *m << " in " << json::serialize(reply);
  };
  // Asks the statuses one after another. With must_answer false a failed call is passed over, but
  // a reply that does come is still held to its shape.
  const auto statuses_fit = [&](bool must_answer) {
    for (const auto& status : statuses) {
      SCOPED_TRACE(status.name);
      auto reply = t.invoke(status.command, status.args);
      // A status that reads the entry may go unanswered while the keyring is stopped.
      if (!reply.ok && !must_answer) continue;
      ASSERT_TRUE(reply.ok) << reply.text;
      fits(status.command, reply.value);
    }
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    {
      // The keyring stays stopped until the end of this block, so the change and the first round
      // of statuses both meet a keyring that does not answer.
      testing::StoppedKeyring stopped;
      ASSERT_TRUE(stopped.stopped());
      auto reply = t.invoke(change.command, change.args);
      ASSERT_TRUE(reply.ok) << reply.text;
      // The shape alone would not show that the change was left waiting, since the reply of a
      // finished change has to fit it too. The presence of the field tells them apart.
      EXPECT_NE(reply.value.as_object().if_contains("pending"), nullptr) << json::serialize(reply.value);
      fits(change.command, reply.value);
      statuses_fit(false);
    }
    // The block above has ended and the keyring runs again. Waiting for the list to empty keeps
    // this change from running into the next one, and lets the second round insist on an answer
    // from each status.
    EXPECT_TRUE(testing::eventually([] { return platform::keyring_changes_waiting().empty(); }, 60s));
    statuses_fit(true);
  }
  // The limits are set through a free function, not on this test's app, so they are put back for
  // the tests that run later in the same process.
  platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
}

}  // namespace
}  // namespace quorvelle::bridge
