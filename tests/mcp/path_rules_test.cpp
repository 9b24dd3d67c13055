// The agents' path rules through the dispatcher: working folders must lie in
// a granted folder; reads must lie inside a swarm's working directory, judged
// on where the path really leads, and outside the application's own folders.
#include "mcp/backend.hpp"
#include "mcp/path_checks.hpp"
#include "mcp_test_support.hpp"
#include "pty/pty.hpp"
#include "security/allowed_dirs.hpp"
#include "support/test_support.hpp"
#include "swarm/lifecycle.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvelle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PathRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<mcp::McpBackend>(app_.app());
    grant(granted_.path());
    // Layout: <granted>/sw is the swarm folder; <outside> is not granted.
    fs::create_directories(granted_.path() / "sw" / "sub");
    fs::create_directories(granted_.path() / "sw-extra");
    fs::create_directories(outside_.path() / "dir");
    write_file(granted_.path() / "sw" / "ok.txt", "inside");
    write_file(granted_.path() / "sw-extra" / "x.txt", "sibling");
    write_file(outside_.path() / "secret.txt", "outside");
    write_file(outside_.path() / "dir" / "deeper.txt", "outside");
    fs::create_symlink(outside_.path() / "secret.txt", granted_.path() / "sw" / "link.txt");
    fs::create_symlink(outside_.path() / "dir", granted_.path() / "sw" / "dirlink");
  }
  void TearDown() override {
    terminal::kill_all_terminals(app_.app());
    eventually([] { return pty::live_pty_count() == 0; }, 60s);
  }
  void grant(const fs::path& folder) {
    auto& dirs = app_.app().state().get<security::AllowedDirs>();
    auto g = security::validate_folder_grant(folder.string(), dirs.protected_locations());
    ASSERT_TRUE(g);
    dirs.insert(*g.grant);
  }
  std::string run(const std::string& tool, json::object args) {
    auto call = mcp::mcp_tool_dispatch(backend_, mcp::Caller{}, tool, std::move(args));
    auto o = boost::asio::co_spawn(app_.app().runtime().executor(), std::move(call), boost::asio::use_future).get();
    return o.error ? "error: " + *o.error : lib::write_json(o.value);
  }
  std::string swarm_in(const fs::path& folder) {
    bool ok = false;
    auto v =
        lib::parse_json(run("swarm_create", {{"name", "n"}, {"goal", "g"}, {"workingDirectory", folder.string()}}), ok);
    EXPECT_TRUE(ok && v.at("success").as_bool()) << lib::write_json(v);
    return ok && v.as_object().contains("swarmId") ? std::string(v.at("swarmId").as_string()) : std::string();
  }
  static std::string refusal(std::string_view text) {
    return R"({"success":false,"error":")" + std::string(text) + "\"}";
  }

  TestApp app_;
  TempDir granted_, outside_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::shared_ptr<mcp::McpBackend> backend_;
};

TEST_F(PathRulesTest, WithNoSwarmNothingIsReadable) {
  EXPECT_EQ(run("file_read", {{"path", (granted_.path() / "sw" / "ok.txt").string()}}),
            refusal(mcp::kOutsideSwarmsText));
}

TEST_F(PathRulesTest, RefusalsTable) {
  std::string swarm = swarm_in(granted_.path() / "sw");
  const fs::path sw = granted_.path() / "sw";
  const fs::path data = app_.data_dir();
  fs::create_directories(data / "logs");
  write_file(data / "logs" / "quorvelle.log", "log");
  fs::create_directories(app_.home() / ".config" / "dev.quorvelle.app");
  write_file(app_.home() / ".config" / "dev.quorvelle.app" / "x.json", "{}");
  const std::string outside_text = refusal(mcp::kOutsideSwarmsText);
  const std::string not_granted = refusal(mcp::kNotGrantedText);
  struct Row {
    std::string name;
    std::string tool;
    json::object args;
    std::string outcome;  // the whole result, or a prefix ending in "*"
  };
  const Row rows[] = {
      {"a file in the swarm folder",
       "file_read",
       {{"path", (sw / "ok.txt").string()}},
       R"({"success":true,"content":"inside"})"},
      {"a link from inside the swarm folder to outside",
       "file_read",
       {{"path", (sw / "link.txt").string()}},
       outside_text},
      {"a folder link to outside", "file_list", {{"path", (sw / "dirlink").string()}}, outside_text},
      {"a file through a folder link", "file_read", {{"path", (sw / "dirlink" / "deeper.txt").string()}}, outside_text},
      {"\"..\" after a link", "file_read", {{"path", sw.string() + "/dirlink/../ok.txt"}}, outside_text},
      {"\"..\" leaving the swarm folder",
       "file_read",
       {{"path", sw.string() + "/sub/../../sw-extra/x.txt"}},
       outside_text},
      {"\"..\" staying inside, no link",
       "file_read",
       {{"path", sw.string() + "/sub/../ok.txt"}},
       R"({"success":true,"content":"inside"})"},
      {"a sibling whose name starts like the swarm folder",
       "file_read",
       {{"path", (granted_.path() / "sw-extra" / "x.txt").string()}},
       outside_text},
      {"another letter case", "file_read", {{"path", granted_.path().string() + "/SW/ok.txt"}}, outside_text},
      {"a network path", "file_read", {{"path", "//host/share/ok.txt"}}, outside_text},
      {"a relative path", "file_read", {{"path", "sw/ok.txt"}}, outside_text},
      {"a folder not granted", "terminal_create", {{"id", "t1"}, {"cwd", outside_.path().string()}}, not_granted},
      {"a missing folder",
       "terminal_create",
       {{"id", "t2"}, {"cwd", (sw / "missing").string()}},
       refusal(mcp::kNotAFolderText)},
      {"a granted folder through a link to outside",
       "terminal_create",
       {{"id", "t3"}, {"cwd", (sw / "dirlink").string()}},
       not_granted},
      {"a swarm folder that does not exist yet",
       "swarm_create",
       {{"name", "n"}, {"goal", "g"}, {"workingDirectory", (granted_.path() / "new").string()}},
       R"({"success":true,*)"},
      {"a swarm folder outside the grants",
       "swarm_create",
       {{"name", "n"}, {"goal", "g"}, {"workingDirectory", outside_.path().string()}},
       not_granted},
      {"an agent folder that is a file",
       "swarm_spawn_agent",
       {{"swarmId", swarm}, {"label", "a"}, {"role", "r"}, {"workingDirectory", (sw / "ok.txt").string()}},
       refusal(mcp::kNotAFolderText)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = run(row.tool, row.args);
    if (row.outcome.ends_with("*")) EXPECT_TRUE(got.starts_with(row.outcome.substr(0, row.outcome.size() - 1))) << got;
    else EXPECT_EQ(got, row.outcome);
  }
}

TEST_F(PathRulesTest, ClimbsAreJudgedNameByNameAndLongPathsByTheirLength) {
  swarm_in(granted_.path() / "sw");
  const std::string sw = (granted_.path() / "sw").string();
  const std::string inside = R"({"success":true,"content":"inside"})";
  const std::string outside = refusal(mcp::kOutsideSwarmsText);
  const std::string too_long = refusal(mcp::kPathTooLongText);
  // `start`, then `step` again and again, then empty names up to `size`
  // bytes with "/ok.txt" last.
  auto padded = [](std::string start, const std::string& step, std::size_t size) {
    while (start.size() + step.size() + 7 <= size) start += step;
    while (start.size() + 7 < size) start += '/';
    return start + "/ok.txt";
  };
  struct Row {
    std::string name;
    std::string tool;
    json::object args;
    std::string outcome;
  };
  const Row rows[] = {
      {"climbs out of a folder, to the system's limit", "file_read", {{"path", padded(sw, "/sub/..", 4096)}}, inside},
      {"climbs out of missing names", "file_read", {{"path", padded(sw, "/x/y/../..", 4096)}}, inside},
      {"a climb out of a file", "file_read", {{"path", sw + "/ok.txt/../ok.txt"}}, inside},
      {"a climb below a file", "file_read", {{"path", sw + "/ok.txt/x/../../ok.txt"}}, outside},
      {"a climb out of a link after many climbs",
       "file_read",
       {{"path", padded(sw, "/sub/..", 3000) + "/../dirlink/../ok.txt"}},
       outside},
      {"a climb out of a name below a link", "file_read", {{"path", sw + "/dirlink/dir/../../ok.txt"}}, outside},
      {"one byte over the system's limit", "file_read", {{"path", padded(sw, "/sub/..", 4097)}}, too_long},
      {"30 KB of climbs", "file_read", {{"path", padded(sw, "/x/..", 30000)}}, too_long},
      {"a listing", "file_list", {{"path", padded(sw, "/x/..", 5000)}}, too_long},
      {"a terminal's folder", "terminal_create", {{"id", "t1"}, {"cwd", padded(sw, "/x/..", 5000)}}, too_long},
      {"a swarm's folder",
       "swarm_create",
       {{"name", "n"}, {"goal", "g"}, {"workingDirectory", padded(sw, "/x/..", 5000)}},
       too_long},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.tool, row.args), row.outcome);
  }
}

TEST_F(PathRulesTest, ASwarmFolderReplacedByALinkOpensNothing) {
  // An agent makes a swarm on <granted>/x, then in its own terminal runs
  // rm -rf x && ln -s <outside> x. Neither the swarm nor the grant it came
  // from may now reach the link's target.
  const fs::path x = granted_.path() / "x";
  fs::create_directories(x);
  swarm_in(x);
  auto& dirs = app_.app().state().get<security::AllowedDirs>();
  for (const auto& g : dirs.granted_normalized()) EXPECT_NE(g, x) << "an MCP client added a grant";

  fs::remove_all(x);
  fs::create_directory_symlink(outside_.path(), x);
  const std::string outside_text = refusal(mcp::kOutsideSwarmsText);
  const std::string not_granted = refusal(mcp::kNotGrantedText);
  struct Row {
    std::string name;
    std::string tool;
    json::object args;
    std::string outcome;
  };
  const Row rows[] = {
      {"read through the link", "file_read", {{"path", (x / "secret.txt").string()}}, outside_text},
      {"read the target directly", "file_read", {{"path", (outside_.path() / "secret.txt").string()}}, outside_text},
      {"list the target", "file_list", {{"path", outside_.path().string()}}, outside_text},
      {"a terminal there", "terminal_create", {{"id", "t1"}, {"cwd", outside_.path().string()}}, not_granted},
      {"a terminal through the link", "terminal_create", {{"id", "t2"}, {"cwd", x.string()}}, not_granted},
      {"a swarm there",
       "swarm_create",
       {{"name", "n"}, {"goal", "g"}, {"workingDirectory", (outside_.path() / "dir").string()}},
       not_granted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.tool, row.args), row.outcome);
  }
  EXPECT_FALSE(fs::exists(outside_.path() / "dir" / ".quorvelle"));
}

TEST_F(PathRulesTest, TheApplicationsOwnFoldersStayClosedInsideASwarm) {
  // The whole home is granted and is a swarm's folder: the application's
  // data, its logs, its web view storage and its configuration lie inside.
  grant(app_.home());
  swarm_in(app_.home());
  const fs::path data = app_.data_dir();
  fs::create_directories(data / "logs");
  fs::create_directories(data / "webview");
  write_file(data / "config.json", "{}");
  write_file(data / "logs" / "q.log", "log");
  write_file(data / "webview" / "state", "x");
  fs::create_directories(app_.home() / ".config" / "dev.quorvelle.app");
  write_file(app_.home() / ".config" / "dev.quorvelle.app" / "x.json", "{}");
  write_file(app_.home() / "notes.txt", "mine");
  const std::string own = refusal(mcp::kOwnDataText);
  for (const fs::path& p : {data / "config.json", data / "logs" / "q.log", data / "webview" / "state", data,
                            app_.home() / ".config" / "dev.quorvelle.app" / "x.json"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(run("file_read", {{"path", p.string()}}), own);
    EXPECT_EQ(run("file_list", {{"path", p.parent_path().string() + "/" + p.filename().string()}}), own);
  }
  EXPECT_EQ(run("file_read", {{"path", (app_.home() / "notes.txt").string()}}), R"({"success":true,"content":"mine"})");
}

TEST_F(PathRulesTest, AStoppedSwarmStaysReadableAndListingsGiveFullPaths) {
  std::string swarm = swarm_in(granted_.path() / "sw");
  EXPECT_EQ(run("swarm_stop", {{"swarmId", swarm}}), R"({"success":true})");
  bool ok = false;
  auto listing = lib::parse_json(run("file_list", {{"path", (granted_.path() / "sw" / "sub").string() + "/.."}}), ok);
  ASSERT_TRUE(ok && listing.at("success").as_bool()) << lib::write_json(listing);
  bool seen = false;
  for (const auto& e : listing.at("entries").as_array())
    if (e.at("name") == "ok.txt") {
      seen = true;
      EXPECT_EQ(e.at("path").as_string(), (granted_.path() / "sw" / "ok.txt").string());
      EXPECT_EQ(e.at("isFile"), true);
    }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quorvelle::testing
