// Swarm creation and stopping through the commands, with real folders in a
// temporary project, plus the pure rules creation is built from.
#include "swarm/lifecycle.hpp"

#include "security/allowed_dirs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>

namespace quorvelle::swarm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::TempDir;
using testing::TestApp;

// A positive finite request is rounded up and capped at 50: 12.5 gives 13, and 49.01 gives 50
// where rounding to nearest would give 49. Zero, negatives, NaN and an absent value all fall back
// to 10. The infinite and 1e300 rows matter because converting a double outside the range of
// uint32_t is undefined, so the bounds have to apply before the conversion.
TEST(SwarmRules, MaxAgentsRoundingAndCaps) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::optional<double> requested;
    std::uint32_t expected;
  } rows[] = {
      {0.2, 1}, {12.5, 13}, {80, 50},           {50, 50},           {49.01, 50}, {1, 1},     {10, 10},
      {-3, 10}, {0, 10},    {std::nan(""), 10}, {std::nullopt, 10}, {inf, 50},   {-inf, 10}, {1e300, 50},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(max_agents_from(row.requested), row.expected)
        << (row.requested ? std::to_string(*row.requested) : "none");
  }
}

TEST(SwarmRules, IdsInTheSameMillisecondDifferInTheSuffix) {
  // The millisecond is an argument, so all 64 ids share one prefix and only the eight hex digits
  // can keep them apart. The set drops duplicates, so a single collision would leave it with fewer
  // than 64 entries.
  std::set<std::string> ids;
  std::regex shape("swarm-1700000000123-[0-9a-f]{8}");
  for (int i = 0; i < 64; ++i) {
    auto id = new_swarm_id(1700000000123);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(swarm_dir_path("/p/q", "swarm-1-00000000"), fs::path("/p/q/.quorvelle/swarms/swarm-1-00000000"));
}

TEST(SwarmRules, LinkIntoAProtectedLocationIsRefusedBeforeAnyFolderIsMade) {
  TempDir root;
  fs::create_directories(root / "system");
  fs::create_directories(root / "home");
  // home/proj is a link to system, so the text of the requested path lies outside the protected
  // list while its real location lies inside.
  fs::create_directory_symlink(root / "system", root / "home" / "proj");
  std::vector<fs::path> protected_list{root / "system"};
  // The last component, new, does not exist yet. The check therefore has to follow links in the
  // part of the path that does exist; comparing only the normalised text would let this through.
  auto r = check_working_directory((root / "home" / "proj" / "new").string(), protected_list);
  // The result is a variant: index 0 is the accepted path, index 1 the refusal text. Stopping here
  // on the wrong alternative keeps the std::get below from throwing.
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<std::string>(r), "workingDirectory is a protected system location");
  // A folder that does not exist is no reason for refusal, and without links the path comes back
  // unchanged.
  auto ok = check_working_directory((root / "home" / "other").string(), protected_list);
  EXPECT_EQ(std::get<fs::path>(ok), root / "home" / "other");
}

// The root and protected checks apply to the normalised path: "/a/.." becomes "/" and
// "/home/../etc" becomes "/etc", and both are refused. Doubled slashes count as a network share
// only at the start, so "/work//p" merely collapses to "/work/p". Protected locations match by
// whole components, which is why "/usrx/app" passes with "/usr" on the list.
TEST(SwarmRules, WorkingDirectoryChecks) {
  std::vector<fs::path> protected_list{"/usr", "/etc"};
  struct Row {
    std::string requested;
    std::string result;  // the normalised path, or the refusal text
  } rows[] = {
      {"relative/dir", "workingDirectory must be an absolute path"},
      {"./p", "workingDirectory must be an absolute path"},
      {"~/p", "workingDirectory must be an absolute path"},
      {"/", "workingDirectory must not be a filesystem root"},
      {"/a/..", "workingDirectory must not be a filesystem root"},
      {"/..", "workingDirectory must not be a filesystem root"},
      {"//host/share", "workingDirectory must be a local path, not a network share"},
      {"/usr/src/app", "workingDirectory is a protected system location"},
      {"/home/../etc", "workingDirectory is a protected system location"},
      {"/usrx/app", "/usrx/app"},  // a sibling whose name starts like a protected one
      {"/work/./a/b/../c/", "/work/a/c"},
      {"///work//p", "workingDirectory must be a local path, not a network share"},
      {"/work//p", "/work/p"},
  };
  for (const auto& row : rows) {
    auto r = check_working_directory(row.requested, protected_list);
    // One column serves both outcomes, because no refusal text in the table could be mistaken for
    // a path. A wrong outcome shows up as a text mismatch.
    if (auto* p = std::get_if<fs::path>(&r)) EXPECT_EQ(p->string(), row.result) << row.requested;
    else EXPECT_EQ(std::get<std::string>(r), row.result) << row.requested;
  }
}

json::object create_args(const std::string& name, const std::string& goal, const std::string& wd,
                         std::optional<json::value> max_agents = std::nullopt) {
  json::object o{{"name", name}, {"goal", goal}, {"workingDirectory", wd}};
  // Without a value the key is left out altogether rather than sent as null.
  if (max_agents) o["maxAgents"] = *max_agents;
  return json::object{{"options", o}};
}

TEST(SwarmCreate, MakesTheFolderLayoutAndListsTheSwarm) {
  TestApp t;
  TempDir project;
  auto reply =
      t.invoke("swarm_create", create_args("  ", "ship it", (project.path() / "a" / ".." / ".").string(), 12.5));
  // Two levels of outcome are checked: ok says that the command accepted its arguments and
  // answered, while success inside the answer says whether the swarm was made.
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto& o = reply.value.as_object();
  ASSERT_TRUE(o.at("success").as_bool()) << json::serialize(o);
  EXPECT_FALSE(o.contains("error"));
  std::string id(o.at("swarmId").as_string());

  fs::path dir = project.path() / ".quorvelle" / "swarms" / id;
  for (const char* sub : {"bin", "inbox", "nudges", "status", "knowledge"})
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  // The request went through "a/..", a folder that never existed. Making folders along the path as
  // written could leave an "a" behind, so this shows it was normalised first.
  EXPECT_FALSE(fs::exists(project.path() / "a"));

  auto list = t.invoke("swarm_list");
  ASSERT_TRUE(list.ok);
  const auto& swarms = list.value.as_object().at("swarms").as_array();
  ASSERT_EQ(swarms.size(), 1u);
  const auto& s = swarms[0].as_object();
  // Boost.JSON objects iterate in insertion order, so comparing the keys as a vector fixes their
  // order as well as the exact set of fields.
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "state", "activeAgents", "totalAgents", "createdAt", "goal"}));
  EXPECT_EQ(s.at("name"), "  ");  // a name of spaces is kept as given
  EXPECT_EQ(s.at("state"), "creating");
  EXPECT_EQ(s.at("activeAgents"), 0);
  EXPECT_EQ(s.at("totalAgents"), 13);
  EXPECT_EQ(s.at("goal"), "ship it");

  auto status = t.invoke("swarm_status", {{"swarmId", id}});
  ASSERT_TRUE(status.ok);
  // Both commands must describe a swarm with the same fields and values, so the list entry serves
  // as the expected status.
  EXPECT_EQ(status.value.as_object().at("status"), swarms[0]);

  // The working folder is granted for this run only: files inside it pass
  // the gate, and nothing is remembered in allowed-dirs.json.
  auto access = security::file_access_context(t.app());
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->resolve((project.path() / "src" / "main.rs").string(), false));
  EXPECT_FALSE(fs::exists(t.data_dir() / "allowed-dirs.json"));
}

TEST(SwarmCreate, RefusalsAndTheirTexts) {
  TestApp t;
  TempDir project;
  std::string p = project.path().string();
  struct Row {
    json::object args;
    std::string error;
  } rows[] = {
      {create_args("", "g", p), "Missing required fields: name, goal, workingDirectory"},
      {create_args("n", "", p), "Missing required fields: name, goal, workingDirectory"},
      {create_args("n", "g", ""), "Missing required fields: name, goal, workingDirectory"},
      {json::object{{"options", json::object{}}}, "Missing required fields: name, goal, workingDirectory"},
      {create_args("n", "g", "rel"), "workingDirectory must be an absolute path"},
      {create_args("n", "g", "/"), "workingDirectory must not be a filesystem root"},
      {create_args("n", "g", "//srv/share/p"), "workingDirectory must be a local path, not a network share"},
      {create_args("n", "g", "/usr/local/src/p"), "workingDirectory is a protected system location"},
  };
  // A refusal is an ordinary answer: the call itself is ok and the reason sits beside
  // success:false. Comparing serialised text also fixes the key order and rules out extra fields.
  for (const auto& row : rows) {
    auto reply = t.invoke("swarm_create", row.args);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(json::serialize(reply.value), json::serialize(json::object{{"success", false}, {"error", row.error}}));
  }
  // The rows with an empty name or goal name a usable project folder, so they would leave a
  // .quorvelle there if anything were made before the fields are checked.
  EXPECT_TRUE(t.invoke("swarm_list").value.as_object().at("swarms").as_array().empty());
  EXPECT_FALSE(fs::exists(project.path() / ".quorvelle"));
}

// A missing options key or a value of the wrong type fails the call itself, with the reason in
// reply.text. Absent strings do not: the last row lacks goal and workingDirectory, yet the
// complaint is about maxAgents. Empty options likewise get past decoding and end in the "Missing
// required fields" answer of the test above.
TEST(SwarmCreate, DecodingErrorsRejectTheCall) {
  TestApp t;
  struct Row {
    json::object args;
    std::string text;
  } rows[] = {
      {{}, "invalid args `options` for command `swarm_create`: command swarm_create missing required key options"},
      {{{"options", "x"}},
       "invalid args `options` for command `swarm_create`: invalid type: string \"x\", expected struct "
       "CreateSwarmOptions"},
      {{{"options", json::object{{"name", 5}}}},
       "invalid args `options` for command `swarm_create`: invalid type: integer `5`, expected a string"},
      {{{"options", json::object{{"name", "n"}, {"maxAgents", "3"}}}},
       "invalid args `options` for command `swarm_create`: invalid type: string \"3\", expected f64"},
  };
  for (const auto& row : rows) {
    auto reply = t.invoke("swarm_create", row.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, row.text);
  }
}

TEST(SwarmCreate, FolderFailureKeepsTheFoldersMadeBeforeIt) {
  // A file where `nudges` goes (folder modes would not stop root).
  TempDir project;
  fs::path swarms = project.path() / ".quorvelle" / "swarms";
  fs::create_directories(swarms);
  fs::path dir = swarms / "swarm-1-00000000";
  // With bin already in place, the failure must come from nudges and not from a folder that
  // exists.
  fs::create_directories(dir / "bin");
  testing::write_file(dir / "nudges", "not a folder");
  auto error = make_swarm_folders(dir);
  ASSERT_TRUE(error);
  EXPECT_TRUE(fs::is_directory(dir / "bin"));
  // inbox was not there before the call, so it was made ahead of the failure and is not rolled
  // back; status comes after nudges and is never reached.
  EXPECT_TRUE(fs::is_directory(dir / "inbox"));
  EXPECT_FALSE(fs::exists(dir / "status"));
  // A plain mkdir on a name taken by a file reports EEXIST. The expected text is that of ENOTDIR,
  // 20 on Linux, followed by the path that failed.
  EXPECT_EQ(*error, "Not a directory (os error 20) (" + (dir / "nudges").string() + ")");
}

// What `git status` lists as untracked in a repository (paths from TempDir: no quoting needed).
std::string untracked(const fs::path& repo, const fs::path& out) {
  // Listing every file, rather than just the folder holding it, makes a leftover show up by its
  // own name.
  std::string command = "git -C " + repo.native() + " status --porcelain --untracked-files=all > " + out.native();
  // ASSERT macros need a function returning void, so this helper uses EXPECT and still returns
  // what was read.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return testing::read_file(out);
}

TEST(SwarmCreate, ItsFolderStaysOutOfTheProjectsGitStatus) {
  TestApp t;
  TempDir project;
  // The shell creates the redirect target before git runs, so inside the repository it would
  // itself be listed as untracked.
  TempDir scratch;
  const fs::path& repo = project.path();
  // The identity is given on the command line so that the commit works on a machine without a git
  // configuration.
  std::string init = "git -C " + repo.native() + " init -q . && git -C " + repo.native() +
                     " add .gitignore && git -C " + repo.native() +
                     " -c user.name=t -c user.email=t@example.com commit -q -m init";
  testing::write_file(repo / ".gitignore", "build/\n");
  ASSERT_EQ(std::system(init.c_str()), 0);

  // The second creation finds the .quorvelle folder made by the first and must treat it the same
  // way: the ignore file stays a single "*" line.
  for (int i = 0; i < 2; ++i) {
    auto reply = t.invoke("swarm_create", create_args("n", "g", repo.string()));
    ASSERT_TRUE(reply.value.as_object().at("success").as_bool()) << json::serialize(reply.value);
  }
  // The pattern "*" also matches the .gitignore that holds it, so not even that file is listed.
  EXPECT_EQ(untracked(repo, scratch.path() / "status"), "");
  EXPECT_EQ(testing::read_file(repo / ".quorvelle" / ".gitignore"), "*\n");
  EXPECT_FALSE(fs::exists(repo / ".quorvelle" / "swarms" / ".gitignore"));
  EXPECT_EQ(testing::read_file(repo / ".gitignore"), "build/\n");

  // A .quorvelle folder of the user (say with its swarm.json) keeps its own
  // files as they are; the swarms folder made in it ignores itself instead.
  TempDir other;
  fs::create_directories(other.path() / ".quorvelle");
  testing::write_file(other.path() / ".quorvelle" / "swarm.json", "{}");
  auto reply = t.invoke("swarm_create", create_args("n", "g", other.path().string()));
  ASSERT_TRUE(reply.value.as_object().at("success").as_bool());
  EXPECT_FALSE(fs::exists(other.path() / ".quorvelle" / ".gitignore"));
  EXPECT_EQ(testing::read_file(other.path() / ".quorvelle" / "swarms" / ".gitignore"), "*\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(other.path() / ".quorvelle"))
    names.push_back(e.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"swarm.json", "swarms"}));
}

TEST(SwarmCreate, SeventeenthActiveSwarmIsRefusedUntilOneStops) {
  TestApp t;
  TempDir project;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto reply = t.invoke("swarm_create", create_args("n", "g", project.path().string()));
    ASSERT_TRUE(reply.value.as_object().at("success").as_bool());
    ids.emplace_back(reply.value.as_object().at("swarmId").as_string());
  }
  // All sixteen are still active, though they share one project folder, so the limit does not
  // depend on using different folders.
  auto refused = t.invoke("swarm_create", create_args("n", "g", project.path().string()));
  EXPECT_EQ(refused.value.as_object().at("error"), "Too many active swarms (limit 16); stop one first");

  auto stopped = t.invoke("swarm_stop", {{"swarmId", ids[4]}});
  EXPECT_EQ(json::serialize(stopped.value), R"({"success":true})");
  // A stopped swarm stays known and can still be queried; it only stops counting towards the
  // sixteen, as the next creation shows.
  auto status = t.invoke("swarm_status", {{"swarmId", ids[4]}});
  EXPECT_EQ(status.value.as_object().at("status").as_object().at("state"), "stopped");
  auto again = t.invoke("swarm_create", create_args("n", "g", project.path().string()));
  EXPECT_TRUE(again.value.as_object().at("success").as_bool());
}

TEST(SwarmCommands, StopAndStatusErrors) {
  TestApp t;
  struct Row {
    const char* command;
    json::object args;
    std::string reply;
  } rows[] = {
      {"swarm_stop", {{"swarmId", ""}}, R"({"success":false,"error":"swarmId is required"})"},
      {"swarm_stop", {{"swarmId", "swarm-1"}}, R"({"success":false,"error":"Swarm swarm-1 not found"})"},
      {"swarm_status", {{"swarmId", ""}}, R"({"success":false,"error":"swarmId is required"})"},
      {"swarm_status", {{"swarmId", "swarm-1"}}, R"({"success":false,"error":"Swarm swarm-1 not found"})"},
      {"swarm_list", {}, R"({"success":true,"swarms":[]})"},
  };
  for (const auto& row : rows) {
    auto reply = t.invoke(row.command, row.args);
    ASSERT_TRUE(reply.ok) << row.command << ": " << reply.text;
    EXPECT_EQ(json::serialize(reply.value), row.reply) << row.command;
  }
  // An empty swarmId is answered with success:false, but an absent one fails decoding, so ok is
  // false.
  auto missing = t.invoke("swarm_stop", {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `swarmId` for command `swarm_stop`: command swarm_stop missing required key swarmId");
}

}  // namespace
}  // namespace quorvelle::swarm
