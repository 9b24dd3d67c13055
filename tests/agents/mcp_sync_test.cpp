// The MCP sync over real files in a temporary home: golden files typed by
// hand for every target, the manifest, backups, and the per-target failures.
#include "agents/mcp_sync.hpp"
#include "agents/sync_url.hpp"
#include "security/atomic_write.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Syncs lists of MCP servers into the configuration files of seven agent CLIs inside a temporary
// home, then compares file contents, reports and the manifest. The fixture builds a SyncContext
// from its own state, mcp_sync_run returns one report per target, and tests look reports up by
// key. The manifest records which entries the sync owns, so successive runs within a test depend
// on one another. Some tests disturb a write, through the before_replace hook or in a forked child
// under a file size limit, and check what is kept or restored. The last tests cover server list
// validation, URL normalisation and the conditional replace on their own.
std::string golden(const std::string& rel) {
  return testing::read_file(fs::path(QV_SOURCE_DIR) / "tests" / "agents" / "golden" / rel);
}

struct Place {
  const char* key;
  fs::path rel;     // below the home folder
  const char* ext;  // of the golden files
  // Decides whether a "before" golden file is put in place. Cursor alone starts without one, so it
  // covers the creation of a file.
  bool exists_before;
};

// The golden test matches these rows to the reports by index, so the order must stay the one in
// which the sync reports its targets.
const Place kPlaces[] = {
    {"claude", ".claude.json", "json", true},
    {"codex", ".codex/config.toml", "toml", true},
    {"gemini", ".gemini/settings.json", "json", true},
    {"opencode", ".config/opencode/opencode.json", "json", true},
    {"cursor", ".cursor/mcp.json", "json", false},
    {"droid", ".factory/mcp.json", "json", true},
    {"copilot", ".copilot/mcp-config.json", "json", true},
};

// Keeps the nanoseconds, since a rewrite within the same second would not show in whole seconds.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Holds the state a context is built from. A test changes dir_vars_ or installed_ between runs and
// the next run sees it, because run() builds a new context for each call.
class McpSync : public ::testing::Test {
 protected:
  // Creates only the home; the data folder is left out so that a test can check that a run with
  // nothing to do does not make it.
  McpSync() { fs::create_directories(home()); }
  SyncContext context() {
    SyncContext c;
    c.home = home();
    c.dir_vars = dir_vars_;
    c.manifest_path = data() / "mcp-sync-manifest.json";
    // Looks the name up in installed_ when the sync asks, not when the context is built, and it
    // captures the fixture, so a context must not outlive the test.
    c.cli_is_installed = [this](std::string_view p) { return installed_.count(std::string(p)) != 0; };
    return c;
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path data() const { return dir_.path() / "data"; }
  std::vector<SyncTargetReport> run(const std::vector<SyncServer>& servers) { return mcp_sync_run(context(), servers); }
  // Returns a reference into the list passed in. With a temporary, as in report(run(servers),
  // "copilot").message, it is valid only to the end of that expression; a test that needs the
  // report longer copies it or keeps the list in a variable. A missing key throws, so the test
  // fails at once instead of checking a wrong report.
  const SyncTargetReport& report(const std::vector<SyncTargetReport>& all, std::string_view key) {
    for (const auto& r : all) {
      if (r.key == key) return r;
    }
    throw std::runtime_error("no report");
  }

  TempDir dir_;
  std::map<std::string, std::string> dir_vars_;
  // These are the names the sync asks about, not the target keys: cursor counts as installed
  // through "cursor-agent".
  std::set<std::string> installed_{"claude", "codex", "gemini", "opencode", "cursor-agent", "droid", "copilot"};
};

TEST_F(McpSync, GoldenFilesForEveryTargetThroughAddUpdateAndRemove) {
  // Targets that start with a file get their "before" content now; the sync has to create cursor's
  // file and its folder.
  for (const auto& p : kPlaces) {
    if (!p.exists_before) continue;
    fs::create_directories((home() / p.rel).parent_path());
    testing::write_file(home() / p.rel, golden(std::string(p.key) + "/before." + p.ext));
  }
  const std::vector<SyncServer> add{{"docs", "https://docs.example.com/mcp", "DOCS_TOKEN"},
                                    {"search", "https://search.example.com/mcp", std::nullopt}};
  // Covers the two kinds of change an owned entry can see: docs loses its token variable, so a key
  // has to go, and search moves to another URL.
  const std::vector<SyncServer> update{{"docs", "https://docs.example.com/mcp", std::nullopt},
                                       {"search", "https://search.example.com/v2/mcp", std::nullopt}};

  // The steps run in this order on one home. The update works on entries the first step made the
  // sync's own, and the empty list of the last step removes them. The names also select the golden
  // files.
  struct Step {
    const char* name;
    std::vector<SyncServer> servers;
  } steps[] = {{"added", add}, {"updated", update}, {"removed", {}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto reports = run(step.servers);
    ASSERT_EQ(reports.size(), 7u);
    // Reports and places are paired by position, which the key check two lines down confirms.
    for (std::size_t i = 0; i < 7; ++i) {
      const auto& p = kPlaces[i];
      SCOPED_TRACE(p.key);
      EXPECT_EQ(reports[i].key, p.key);
      EXPECT_EQ(sync_status_name(reports[i].status), "written") << reports[i].message;
      EXPECT_EQ(reports[i].config_path, (home() / p.rel).string());
      EXPECT_EQ(testing::read_file(home() / p.rel), golden(std::string(p.key) + "/" + step.name + "." + p.ext));
      // The backup holds the file as it was before the first change, and only then.
      fs::path backup = home() / p.rel;
      // += appends to the file name itself; /= would name something inside the config file.
      backup += ".quorvelle-backup";
      if (p.exists_before) {
        // Checked after all three steps, so this also shows that later runs do not overwrite the
        // first backup.
        EXPECT_EQ(testing::read_file(backup), golden(std::string(p.key) + "/before." + p.ext));
      } else if (std::string_view(step.name) == "added") {
        EXPECT_FALSE(fs::exists(backup));  // a file the sync created has no backup
      } else {
        // For cursor the first change to an existing file is the update, so the backup holds the
        // "added" content and still does after the removal.
        EXPECT_EQ(testing::read_file(backup), golden(std::string(p.key) + "/added." + p.ext));
      }
    }
  }
}

TEST_F(McpSync, ReportsMessagesAndTheManifestIsWrittenOnlyWhenOwnershipChanges) {
  fs::path manifest = data() / "mcp-sync-manifest.json";
  // Nothing to add and nothing owned: no file is created, not even the
  // manifest, and a file that is not there is not reported as up to date.
  for (const auto& r : run({})) {
    EXPECT_EQ(r.status, SyncStatus::Skipped) << r.key;
    EXPECT_EQ(r.message, "Not present") << r.key;
    EXPECT_TRUE(r.installed) << r.key;
  }
  // An untouched home and no data folder: a run that changes nothing must leave no trace.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_FALSE(fs::exists(data()));

  // The server needs a token variable, which the copilot target cannot express, so one list covers
  // both the written targets and the one left to the user.
  const std::vector<SyncServer> servers{{"docs", "https://docs.example.com/mcp", "DOCS_TOKEN"}};
  auto first = run(servers);
  EXPECT_EQ(report(first, "claude").message, "Updated " + (home() / ".claude.json").string());
  const auto& copilot = report(first, "copilot");
  EXPECT_EQ(sync_status_name(copilot.status), "skipped");
  EXPECT_EQ(copilot.message,
            "Not present; add by hand (this CLI cannot read the token from an environment variable): docs");
  EXPECT_EQ(copilot.manual_servers, std::vector<std::string>{"docs"});
  // Skipping copilot must not leave an empty config behind.
  EXPECT_FALSE(fs::exists(home() / ".copilot" / "mcp-config.json"));
  // Copilot is missing from "owned" because nothing was written for it. The keys are sorted, not
  // in report order, and the file has no final newline.
  EXPECT_EQ(testing::read_file(manifest),
            "{\n  \"version\": 1,\n  \"owned\": {\n    \"claude\": [\n      \"docs\"\n    ],\n    \"codex\": [\n"
            "      \"docs\"\n    ],\n    \"cursor\": [\n      \"docs\"\n    ],\n    \"droid\": [\n      \"docs\"\n"
            "    ],\n    \"gemini\": [\n      \"docs\"\n    ],\n    \"opencode\": [\n      \"docs\"\n    ]\n  }\n}");

  // Nothing to do: no file and not the manifest is rewritten.
  auto config_time = mtime_of(home() / ".claude.json");
  auto manifest_time = mtime_of(manifest);
  // Moves both files an hour into the past, so that a rewrite in the next run is visible even
  // where the clock used for file times is coarse.
  fs::last_write_time(manifest, fs::last_write_time(manifest) - std::chrono::hours(1));
  fs::last_write_time(home() / ".claude.json", fs::last_write_time(home() / ".claude.json") - std::chrono::hours(1));
  // Read again after the shift; the times taken before it no longer describe the files.
  config_time = mtime_of(home() / ".claude.json");
  manifest_time = mtime_of(manifest);
  auto second = run(servers);
  // Checks for what must not happen because the targets differ here: copilot is skipped, while
  // claude is unchanged.
  for (const auto& r : second) {
    EXPECT_NE(r.status, SyncStatus::Written) << r.key;
    EXPECT_NE(r.status, SyncStatus::Error) << r.key << r.message;
  }
  EXPECT_EQ(report(second, "claude").message, "Already up to date");
  EXPECT_EQ(report(second, "claude").status, SyncStatus::Unchanged);
  // An existing file that holds no server of the list is up to date too.
  fs::create_directories(home() / ".copilot");
  // Now the file exists, so the same situation is reported as up to date instead of not present.
  testing::write_file(home() / ".copilot" / "mcp-config.json", "{}");
  EXPECT_EQ(report(run(servers), "copilot").message,
            "Already up to date; add by hand (this CLI cannot read the token from an environment variable): docs");
  // Two runs have passed since the times were set back, and neither may have touched the files.
  EXPECT_TRUE(same_time(mtime_of(home() / ".claude.json"), config_time));
  EXPECT_TRUE(same_time(mtime_of(manifest), manifest_time));

  // An empty list removes every owned entry; the manifest loses its keys.
  auto third = run({});
  EXPECT_EQ(report(third, "claude").status, SyncStatus::Written);
  // Targets left without an owned name lose their key entirely; an empty array is not kept.
  EXPECT_EQ(testing::read_file(manifest), "{\n  \"version\": 1,\n  \"owned\": {}\n}");
}

TEST_F(McpSync, EntriesMadeByHandAreNeverTouched) {
  fs::create_directories(home() / ".gemini");
  // Four ways a name can be taken: "same" equals the wanted URL once scheme and host are
  // lowercased and port 443 and the final slash are dropped, "other" points elsewhere, "nourl" has
  // no URL to compare, and "scalar" is not even an object.
  testing::write_file(home() / ".claude.json",
                      R"({"mcpServers": {"same": {"type": "http", "url": "HTTPS://Docs.Example.com:443/"},
                          "other": {"url": "https://elsewhere.example"}, "nourl": {"command": "x"}, "scalar": 5}})");
  testing::write_file(home() / ".gemini" / "settings.json", R"({"mcpServers": {"same": {"url": "https://docs.example.com"}}})");
  std::string claude_before = testing::read_file(home() / ".claude.json");
  const std::vector<SyncServer> servers{{"same", "https://docs.example.com", std::nullopt},
                                        {"other", "https://docs.example.com", std::nullopt},
                                        {"nourl", "https://docs.example.com", std::nullopt},
                                        {"scalar", "https://docs.example.com", std::nullopt}};
  auto reports = run(servers);
  // The notes follow the order of the server list and are joined with "; " after the main message.
  EXPECT_EQ(report(reports, "claude").message,
            "Already up to date; same: already configured by hand, left as is; other: a different server with this "
            "name already exists, left unchanged; nourl: a different server with this name already exists, left "
            "unchanged; scalar: a different server with this name already exists, left unchanged");
  EXPECT_EQ(testing::read_file(home() / ".claude.json"), claude_before);
  EXPECT_NE(report(reports, "gemini").message.find("; same: already configured by hand, left as is"), std::string::npos)
      << "a gemini entry with only \"url\" counts for the comparison";
  // None of them became owned: a later empty list removes nothing.
  run({});
  // The empty list removes whatever the manifest calls owned, so unchanged bytes prove that even
  // the matching entry was not taken over.
  EXPECT_EQ(testing::read_file(home() / ".claude.json"), claude_before);
}

TEST_F(McpSync, AnOwnedEntryIsRewrittenWholeInJsonButKeepsOtherKeysInToml) {
  const std::vector<SyncServer> servers{{"docs", "https://docs.example.com/mcp", std::nullopt}};
  // This first run makes the sync the owner of "docs"; without it the edited entries below would
  // count as made by hand.
  run(servers);
  testing::write_file(home() / ".claude.json",
                      "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"http\",\n      \"url\": "
                      "\"https://docs.example.com/mcp\",\n      \"timeout\": 5\n    }\n  }\n}\n");
  std::string codex = testing::read_file(home() / ".codex" / "config.toml");
  // The created file ends with the table for docs, so the appended line becomes one more key of
  // that table.
  testing::write_file(home() / ".codex" / "config.toml", codex + "startup_timeout_sec = 5\n");
  auto reports = run(servers);
  // The extra "timeout" makes the JSON entry differ from the one wanted, so it is written again
  // from scratch and the key disappears.
  EXPECT_EQ(report(reports, "claude").status, SyncStatus::Written);
  EXPECT_EQ(testing::read_file(home() / ".claude.json"),
            "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"http\",\n      \"url\": "
            "\"https://docs.example.com/mcp\"\n    }\n  }\n}\n");
  // In TOML only the sync's own keys count, so the extra one neither causes a write nor gets lost.
  EXPECT_EQ(report(reports, "codex").status, SyncStatus::Unchanged);
}

TEST_F(McpSync, JsonFilesThatCannotBeEditedAreReportedAndLeftAlone) {
  // Line and column count from 1 and point at the start of the faulty token. In the third row that
  // is the t of tru, after two spaces, "b", a colon and a space: column 8. In the fourth it is the
  // closing brace at column 15, where é counts as one character although it is two bytes.
  struct Row {
    const char* text;
    const char* why;
  } rows[] = {
      {"{\"mcpServers\": null}", "\"mcpServers\" is not an object"},
      {"[1]", "the top level is not a JSON object"},
      {"{\n  \"a\": 1,\n  \"b\": tru\n}", "invalid JSON at line 3, column 8"},
      {"{\"a\": \"caf\xc3\xa9\", }", "invalid JSON at line 1, column 15"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    testing::write_file(home() / ".claude.json", row.text);
    auto reports = run({{"docs", "https://docs.example.com", std::nullopt}});
    const auto& r = report(reports, "claude");
    EXPECT_EQ(r.status, SyncStatus::Error);
    EXPECT_EQ(r.message, (home() / ".claude.json").string() + " could not be parsed (" + row.why + "); left unchanged");
    // The bytes must survive as they were, since a rewrite would destroy what the user may still
    // want to correct.
    EXPECT_EQ(testing::read_file(home() / ".claude.json"), row.text);
  }
  // Blank or BOM-only files are empty objects and lose the BOM.
  testing::write_file(home() / ".claude.json", "\xEF\xBB\xBF  \n");
  // The next run starts from a file with a byte order mark and blanks only, and the result must
  // match that of a new file.
  run({{"docs", "https://docs.example.com", std::nullopt}});
  EXPECT_EQ(testing::read_file(home() / ".claude.json"),
            "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"http\",\n      \"url\": "
            "\"https://docs.example.com\"\n    }\n  }\n}\n");
  // A file that is not UTF-8 is not read.
  testing::write_file(home() / ".claude.json", "{\"a\": \"\xff\"}");
  // A lone 0xFF byte is not valid UTF-8. The failure comes at the reading stage, even with nothing
  // to add.
  auto bad = run({});
  EXPECT_EQ(report(bad, "claude").status, SyncStatus::Error);
  // rfind with start 0 can match only at the beginning, which makes it a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(report(bad, "claude").message.rfind("Cannot read ", 0), 0u);
}

TEST_F(McpSync, LocationsFollowTheDirectoryVariables) {
  // With no CLI installed and no file in place, every target is skipped, yet each report still
  // names the path, which is what this test compares.
  installed_ = {};
  // Blanks around a value are trimmed, and a value of blanks only counts as not set, so codex
  // falls back to the home folder in the expected list.
  dir_vars_ = {{"CLAUDE_CONFIG_DIR", "  " + (dir_.path() / "cc").string() + " "},
               {"CODEX_HOME", "   "},
               {"GEMINI_CLI_HOME", (dir_.path() / "gh").string()},
               {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
               {"COPILOT_HOME", (dir_.path() / "cp").string()}};
  auto reports = run({});
  std::vector<std::string> paths;
  for (const auto& r : reports) {
    EXPECT_EQ(r.status, SyncStatus::Skipped);
    EXPECT_EQ(r.message, "Not installed");
    paths.push_back(r.config_path.value_or(""));
  }
  // The variables do not all name the same level: claude's and copilot's files sit directly in
  // their folders, gemini adds ".gemini" and the XDG folder adds "opencode".
  EXPECT_EQ(paths, (std::vector<std::string>{
                       (dir_.path() / "cc" / ".claude.json").string(),
                       (home() / ".codex" / "config.toml").string(),
                       (dir_.path() / "gh" / ".gemini" / "settings.json").string(),
                       (dir_.path() / "xdg" / "opencode" / "opencode.json").string(),
                       (home() / ".cursor" / "mcp.json").string(),
                       (home() / ".factory" / "mcp.json").string(),
                       (dir_.path() / "cp" / "mcp-config.json").string(),
                   }));
  // XDG_CONFIG_HOME is still set, so this shows that the more specific variable wins.
  dir_vars_["OPENCODE_CONFIG_DIR"] = (dir_.path() / "oc").string();
  EXPECT_EQ(report(run({}), "opencode").config_path, (dir_.path() / "oc" / "opencode.json").string());
}

TEST_F(McpSync, OpencodeJsoncIsLeftToTheUser) {
  fs::path folder = home() / ".config" / "opencode";
  fs::create_directories(folder);
  // Only the .jsonc file exists; rewriting it as plain JSON would lose the user's comment.
  testing::write_file(folder / "opencode.jsonc", "{ // mine\n}");
  const std::vector<SyncServer> servers{{"a", "https://a.example", std::nullopt}, {"b", "https://b.example", "B"}};
  // A copy, because the list returned by run() is gone after this statement.
  auto r = report(run(servers), "opencode");
  EXPECT_EQ(r.status, SyncStatus::Manual);
  EXPECT_EQ(r.message, (folder / "opencode.jsonc").string() +
                           " may contain comments, so Quorvelle does not edit it; add the servers by hand");
  // Every server is listed here, not only those with a token, as nothing at all is written for the
  // target.
  EXPECT_EQ(r.manual_servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.config_path);
  // The report has no config path, so its member is left out: key, installed, status, message and
  // the manual servers make five.
  EXPECT_EQ(sync_report_json(r).size(), 5u);
  EXPECT_EQ(testing::read_file(folder / "opencode.jsonc"), "{ // mine\n}");
  EXPECT_FALSE(fs::exists(folder / "opencode.json"));

  // Once a plain opencode.json exists the sync has a file it can edit, and the .jsonc beside it no
  // longer stands in the way.
  testing::write_file(folder / "opencode.json", "{}");
  EXPECT_EQ(report(run(servers), "opencode").status, SyncStatus::Written);
}

TEST_F(McpSync, NotInstalledWithAFileIsStillSynced) {
  installed_ = {};
  // The existing file is what decides: claude gets its server without being installed, while
  // codex, with neither, is skipped.
  testing::write_file(home() / ".claude.json", "{}");
  auto reports = run({{"a", "https://a.example", std::nullopt}});
  EXPECT_EQ(report(reports, "claude").status, SyncStatus::Written);
  EXPECT_FALSE(report(reports, "claude").installed);
  EXPECT_EQ(report(reports, "codex").status, SyncStatus::Skipped);
  // Fixes the member order, and shows that an empty list of manual servers is left out.
  EXPECT_EQ(lib::write_json(sync_report_json(report(reports, "codex"))),
            R"({"key":"codex","installed":false,"status":"skipped","message":"Not installed","configPath":")" +
                (home() / ".codex" / "config.toml").string() + "\"}");
}

TEST_F(McpSync, AFailedSaveKeepsTheOldOwnedNames) {
  // Gives the sync an owned "a" in the files, so the next run has to remove it and add "b".
  run({{"a", "https://a.example", std::nullopt}});
  // Without its owner's write bit the file is not replaced (even by root).
  fs::path claude = home() / ".claude.json";
  std::string before = testing::read_file(claude);
  ::chmod(claude.c_str(), 0444);
  auto reports = run({{"b", "https://b.example", std::nullopt}});
  const auto& r = report(reports, "claude");
  EXPECT_EQ(r.status, SyncStatus::Error);
  EXPECT_EQ(r.message, "Cannot write " + claude.string() + ": Permission denied");
  // A failed write must leave the content complete, not emptied or half changed.
  EXPECT_EQ(testing::read_file(claude), before);

  // A file standing where the folder should be: the path cannot be read through.
  fs::path blocker = dir_.path() / "blocker";
  testing::write_file(blocker, "");
  // The settings path now leads through a regular file. That is an error and must not be taken for
  // a missing file, which the sync would simply create.
  dir_vars_["GEMINI_CLI_HOME"] = blocker.string();
  EXPECT_EQ(report(run({{"b", "https://b.example", std::nullopt}}), "gemini").message.rfind("Cannot read ", 0), 0u);
  // Ownership is recorded per target. Claude's file still holds "a", so its name must stay or a
  // later run would treat the entry as made by hand; codex succeeded and moved on to "b".
  auto manifest = read_sync_manifest(data() / "mcp-sync-manifest.json");
  EXPECT_EQ(manifest["claude"], std::set<std::string>{"a"});
  EXPECT_EQ(manifest["codex"], std::set<std::string>{"b"});
}

TEST_F(McpSync, ALinkedConfigIsEditedAtItsTarget) {
  fs::create_directories(dir_.path() / "dotfiles");
  fs::create_directories(home());
  testing::write_file(dir_.path() / "dotfiles" / "claude.json", "{}");
  fs::create_symlink(dir_.path() / "dotfiles" / "claude.json", home() / ".claude.json");
  run({{"a", "https://a.example", std::nullopt}});
  // Putting a new file under the config's own name would replace the link with a regular file and
  // cut it off from the dotfiles folder.
  EXPECT_TRUE(fs::is_symlink(home() / ".claude.json"));
  EXPECT_NE(testing::read_file(dir_.path() / "dotfiles" / "claude.json").find("https://a.example"), std::string::npos);
  // The backup stands beside the link in the home, not beside the target.
  EXPECT_EQ(testing::read_file(home() / ".claude.json.quorvelle-backup"), "{}");
}

TEST_F(McpSync, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::vector<SyncServer> servers{{"a", "https://a.example", std::nullopt}};
  // The sync owns "old" in claude's file; a refused file must keep it owned.
  run({{"old", "https://old.example", std::nullopt}});
  fs::path claude = home() / ".claude.json";
  // Removes the file but not the manifest, so "old" stays recorded as owned while the rows below
  // put other things under the name.
  fs::remove(claude);
  // The run above may leave no backup for this check to trip over: the loop asserts that a refused
  // file makes none.
  fs::remove(home() / ".claude.json.quorvelle-backup");

  fs::path big = dir_.path() / "big.json";
  testing::write_file(big, "{}");
  // One byte over the limit, the smallest size that must be refused.
  fs::resize_file(big, kMaxSyncFileBytes + 1);  // sparse: costs no disk
  fs::path fifo = dir_.path() / "fifo";
  // Opening a FIFO for reading normally waits for a writer, and there is none, so a sync that
  // simply opened the path would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "folder");

  const std::string not_regular = "Cannot read " + claude.string() + ": not a regular file";
  // The link rows matter because the check has to apply to what the link leads to. /dev/zero has
  // no useful size, so a size check alone would let it through and reading would not end.
  struct Row {
    const char* name;
    fs::path link_to;  // empty: a plain oversized file
    std::string message;
  } rows[] = {
      {"an oversized file", {}, "Cannot read " + claude.string() + ": larger than 64 MB"},
      {"a link to an oversized file", big, "Cannot read " + claude.string() + ": larger than 64 MB"},
      {"a link to a device that never ends", "/dev/zero", not_regular},
      {"a link to a FIFO nobody writes", fifo, not_regular},
      {"a link to a folder", dir_.path() / "folder", not_regular},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.link_to.empty()) {
      testing::write_file(claude, "{}");
      fs::resize_file(claude, kMaxSyncFileBytes + 1);
    } else {
      // The name is free at this point because the end of each round removes it.
      fs::create_symlink(row.link_to, claude);
    }
    auto r = report(run(servers), "claude");
    EXPECT_EQ(r.status, SyncStatus::Error);
    EXPECT_EQ(r.message, row.message);
    // Nothing changed: no backup, the link (or file) as it was, "old" still owned.
    EXPECT_FALSE(fs::exists(home() / ".claude.json.quorvelle-backup"));
    if (row.link_to.empty()) {
      EXPECT_EQ(fs::file_size(claude), kMaxSyncFileBytes + 1);
    } else {
      // The link itself must still be there and lead to the same place, not be replaced by a new
      // file.
      EXPECT_EQ(fs::read_symlink(claude), row.link_to);
    }
    // Dropping "old" after a refused read would leave an entry behind that no later run removes.
    EXPECT_EQ(read_sync_manifest(data() / "mcp-sync-manifest.json")["claude"], std::set<std::string>{"old"});
    // Removes the link, not what it leads to, so the shared oversized file, FIFO and folder serve
    // later rows.
    fs::remove(claude);
  }
  // The FIFO was not replaced or written over through the link.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

  // A manifest that is no regular file counts as missing.
  fs::path manifest = data() / "mcp-sync-manifest.json";
  fs::remove(manifest);
  // Points the manifest at the same FIFO: reading it must give an empty result rather than wait.
  fs::create_symlink(fifo, manifest);
  EXPECT_TRUE(read_sync_manifest(manifest).empty());
}

TEST_F(McpSync, AFileWithHardLinksIsWrittenThrough) {
  fs::path claude = home() / ".claude.json";
  fs::path other = dir_.path() / "dotfiles-claude.json";
  testing::write_file(claude, "{\"theme\": \"dark\", \"history\": [1, 2, 3, 4, 5, 6, 7, 8, 9]}");
  ::chmod(claude.c_str(), 0640);
  // From here two names share one inode. Replacing the file by a rename would give one name a new
  // inode and leave the other with the old content.
  fs::create_hard_link(claude, other);
  struct stat before {};
  ::stat(claude.c_str(), &before);

  auto reports = run({{"a", "https://a.example", std::nullopt}});
  EXPECT_EQ(report(reports, "claude").status, SyncStatus::Written) << report(reports, "claude").message;
  const std::string added =
      "{\n  \"theme\": \"dark\",\n  \"history\": [\n    1,\n    2,\n    3,\n    4,\n    5,\n    6,\n    7,\n"
      "    8,\n    9\n  ],\n  \"mcpServers\": {\n    \"a\": {\n      \"type\": \"http\",\n      \"url\": "
      "\"https://a.example\"\n    }\n  }\n}\n";
  struct stat after {};
  ::stat(claude.c_str(), &after);
  // Same inode and still two links: the new content went into the existing file, and its mode 0640
  // is untouched.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Read through the other name, which sees the change only if the write went through the shared
  // inode.
  EXPECT_EQ(testing::read_file(other), added);
  EXPECT_EQ(testing::read_file(home() / ".claude.json.quorvelle-backup"),
            "{\"theme\": \"dark\", \"history\": [1, 2, 3, 4, 5, 6, 7, 8, 9]}");

  // Shorter content leaves no tail of the longer one behind.
  run({});
  // The entry is removed but the empty "mcpServers" object stays. The text is shorter than before,
  // so the file must also be cut to its new length.
  EXPECT_EQ(testing::read_file(other),
            "{\n  \"theme\": \"dark\",\n  \"history\": [\n    1,\n    2,\n    3,\n    4,\n"
            "    5,\n    6,\n    7,\n    8,\n    9\n  ],\n  \"mcpServers\": {}\n}\n");

  // Another program's write at the last moment is kept, as for a replaced file.
  int writes = 0;
  auto ctx = context();
  // Writes through the second name just before the sync does, with new content each time. The sync
  // notices, tries again, meets the next write and gives up, which is why the file ends with n at
  // 2.
  ctx.before_replace = [&](const fs::path& file) {
    if (file == claude) testing::write_file(other, "{\"n\": " + std::to_string(++writes) + "}");
  };
  reports = mcp_sync_run(ctx, {{"b", "https://b.example", std::nullopt}});
  EXPECT_EQ(report(reports, "claude").status, SyncStatus::Error);
  EXPECT_EQ(testing::read_file(claude), "{\"n\": 2}");

  // Without its owner's write bit the file keeps its content.
  ::chmod(claude.c_str(), 0444);
  reports = run({{"b", "https://b.example", std::nullopt}});
  EXPECT_EQ(report(reports, "claude").message, "Cannot write " + claude.string() + ": Permission denied");
  EXPECT_EQ(testing::read_file(other), "{\"n\": 2}");
  ::stat(claude.c_str(), &after);
  // None of the refused or abandoned writes replaced the inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The writer killed part-way, in a child process: by the file size limit
// (SIGXFSZ), by SIGKILL at the same byte, or with the signal ignored so that
// the write fails. At every point the old or the new content is whole on
// disk (in the file, or in the repair copy kept beside it), the backup is
// whole if it is there at all, and the next run puts the old content back
// through the same inode and then makes its edit. A repair copy that no
// longer fits the file (the user or the CLI wrote it since) or that holds no
// whole record of parsable content is never applied: the next run removes
// it, says so, and the file keeps what it holds. A link, folder or FIFO under
// the copy's name is left where it is, with a warning that says what it is,
// and a write through the file's hard links then fails naming it. No
// temporary file a cut write left stays behind: of a copy, of the file
// replaced whole (a file with one link), of the manifest, or the shortened
// name of a file whose name is long.
TEST_F(McpSync, AWriteThroughHardLinksCutShortIsPutRightByTheNextRun) {
  // Leaves the other targets neither installed nor present, so they are skipped and the byte
  // limits below act on claude's files and the manifest.
  installed_ = {"claude"};
  const std::vector<SyncServer> servers{{"a", "https://a.example", std::nullopt}};
  // What a run makes of a file holding `text`, in a home of its own.
  auto synced = [&](const std::string& text) {
    auto ctx = context();
    ctx.home = dir_.path() / "reference";
    ctx.manifest_path = dir_.path() / "reference-manifest.json";
    fs::remove_all(ctx.home);
    fs::remove(ctx.manifest_path);
    fs::create_directories(ctx.home);
    testing::write_file(ctx.home / ".claude.json", text);
    mcp_sync_run(ctx, servers);
    return testing::read_file(ctx.home / ".claude.json");
  };
  // One line, as a program might write it, so the indented form is longer.
  std::string old_text = "{\"theme\": \"dark\", \"history\": [";
  for (int i = 0; i < 3000; ++i) {
    old_text += (i ? ", " : "") + std::string("{\"display\": \"prompt ") + std::to_string(i) + "\"}";
  }
  old_text += "]}";
  const std::string new_text = synced(old_text);
  const std::string user_text = "{\"theme\": \"light\", \"numStartups\": 4}";
  const std::string user_synced = synced(user_text);
  const auto old_size = static_cast<rlim_t>(old_text.size());
  // The rows that stop 10 bytes past the old end need new content that reaches beyond that point;
  // otherwise the cut would not happen.
  ASSERT_GT(new_text.size(), old_text.size() + 10);

  const fs::path claude = home() / ".claude.json";
  const fs::path other = dir_.path() / "dotfiles-claude.json";
  const fs::path backup = home() / ".claude.json.quorvelle-backup";
  const fs::path copy = home() / (".claude.json" + std::string(kRestoreSuffix));
  const fs::path secret = dir_.path() / "secret.txt";
  // A repair copy whose old content is not JSON, beside a file holding what
  // a cut write from it could leave.
  const std::string not_json(old_text.size(), 'x');
  // The first 100 bytes come from the new text and the rest from the old, as a write in place
  // stopped after 100 bytes would leave the file.
  const std::string mixed = new_text.substr(0, 100) + not_json.substr(100);
  const std::string changed = "was changed since the write was cut short";
  const std::string cut = "left by a write that was cut short";
  // A file with a long name (a link to it is the config): its temporary
  // names carry only the start of its name.
  const fs::path dotfiles = dir_.path() / "dotfiles";
  // The name has 235 bytes, close to the 255 that Linux file systems commonly allow, so a
  // temporary name made of all of it plus a suffix could be too long to create.
  const std::string long_name = std::string(230, 'c') + ".json";
  const std::string copy_name = copy.filename().string();
  // Builds the error expected in the report when something else occupies the repair copy's name.
  auto in_the_way = [&](std::string_view kind) {
    return fmt::format("Cannot write {}: {} is {} where its repair copy goes; remove or rename {}", claude.string(),
                       copy.string(), kind, copy.string());
  };
  // Builds the matching warning expected in the log.
  auto left_alone = [&](std::string_view kind) {
    return fmt::format("left {} alone: it is {}, not a repair copy", copy.string(), kind);
  };
  // Rows are filled by position. The fields from status on have defaults so that ordinary rows can
  // stop after the warning; a new field in the middle would shift the values in every row.
  struct Row {
    const char* name;
    bool backup_before;          // a backup from an earlier run
    // Decides which file meets the limit. Set from the start, half the old size already stops the
    // backup or the repair copy; set just before the write, those are complete and the config
    // itself is cut.
    bool at_write;               // the limit set just before the write through (else from the start)
    rlim_t limit;                // 0: no write is cut
    int signal;                  // SIGXFSZ, SIGKILL at that byte, or 0: ignored, the write fails
    std::function<void()> then;  // what happens to the files before the next run
    std::string expected;        // the file after the next run
    // Only has to occur somewhere in the log; an empty string is found in any text and so demands
    // nothing.
    std::string warning;         // in the next run's log
    SyncStatus status = SyncStatus::Written;
    bool one_link = false;   // the file has no second hard link: it is replaced whole
    bool long_name = false;  // the config is a link to dotfiles/<long_name>
    std::string stays;       // a file of the user's beside the config, left as it is
    std::string error;       // the next run's report (when it fails)
  } rows[] = {
      {"the backup copy cut short", false, false, old_size / 2, SIGXFSZ, {}, new_text, cut},
      {"the backup copy killed", false, false, old_size / 2, SIGKILL, {}, new_text, cut},
      {"the repair copy cut short", true, false, old_size / 2, SIGXFSZ, {}, new_text, cut},
      {"after the first byte (the same as the old one)", true, true, 1, SIGXFSZ, {}, new_text, ""},
      {"half-way through the old content",
       true,
       true,
       old_size / 2,
       SIGKILL,
       {},
       new_text,
       "putting its old content back"},
      {"10 bytes past the old end", true, true, old_size + 10, SIGXFSZ, {}, new_text, "putting its old content back"},
      {"10 bytes past the old end, killed",
       false,
       true,
       old_size + 10,
       SIGKILL,
       {},
       new_text,
       "putting its old content back"},
      {"one byte before the new end",
       true,
       true,
       static_cast<rlim_t>(new_text.size()) - 1,
       SIGKILL,
       {},
       new_text,
       "putting its old content back"},
      {"a write that fails past the old end", true, true, old_size + 10, 0, {}, new_text, ""},
      {"the user writes a whole file in place after the cut", true, true, old_size / 2, SIGXFSZ,
       [&] { testing::write_file(other, user_text); }, user_synced, changed},
      {"the CLI replaces the file after the cut", true, true, old_size / 2, SIGKILL,
       [&] {
         // Removing the second name first leaves one link, and atomic_write then puts a new file
         // in place. It returns an error code, so false means success.
         fs::remove(other);
         ASSERT_FALSE(security::atomic_write(claude, user_text));
       },
       user_synced, changed},
      {"a stale repair copy beside a file with one link", true, false, 0, 0,
       [&] {
         fs::remove(other);
         testing::write_file(claude, user_text);
         // The record itself is whole, but the file holds the user's text, which is no mixture of
         // the record's old and new content. It must be removed and not applied.
         testing::write_file(copy, restore_record(old_text, new_text));
       },
       user_synced, changed},
      {"a repair copy that is a link to another file", true, false, 0, 0,
       [&] {
         testing::write_file(secret, "{\"token\": \"s3cr3t\"}");
         // Reading or writing through this link would reach the secret file; its content is
         // compared at the end of the round.
         fs::create_symlink(secret, copy);
       },
       old_text, left_alone("a symbolic link"), SyncStatus::Error, false, false, copy_name,
       in_the_way("a symbolic link")},
      {"a folder where the repair copy goes", true, false, 0, 0, [&] { fs::create_directory(copy); }, old_text,
       left_alone("a directory"), SyncStatus::Error, false, false, copy_name, in_the_way("a directory")},
      {"a FIFO where the repair copy goes", true, false, 0, 0, [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); },
       old_text, left_alone("a FIFO"), SyncStatus::Error, false, false, copy_name, in_the_way("a FIFO")},
      {"a folder where the repair copy goes, beside a file with one link", true, false, 0, 0,
       [&] { fs::create_directory(copy); }, new_text, left_alone("a directory"), SyncStatus::Written, true, false,
       copy_name},
      {"the replace of a file with one link cut short",
       true,
       false,
       old_size / 2,
       SIGXFSZ,
       {},
       new_text,
       cut,
       SyncStatus::Written,
       true},
      {"the replace of a long-named file with one link, killed",
       true,
       false,
       old_size / 2,
       SIGKILL,
       {},
       new_text,
       cut,
       SyncStatus::Written,
       true,
       true},
      {"the repair copy of a long-named file cut short",
       true,
       false,
       old_size / 2,
       SIGXFSZ,
       {},
       new_text,
       cut,
       SyncStatus::Written,
       false,
       true},
      // The file is written; the manifest naming its entry is lost, so the
      // entry counts as made by hand.
      {"the manifest's replace cut short", true, true, 10, SIGXFSZ, {}, new_text, cut, SyncStatus::Unchanged, true},
      {"a repair copy of text that is not JSON", true, false, 0, 0,
       [&] { testing::write_file(copy, "this is not JSON\n"); }, new_text, "it is not a whole repair copy"},
      {"a whole repair copy of content that is not JSON", true, false, 0, 0,
       [&] {
         // Written through the second name, so the config changes with it.
         testing::write_file(other, mixed);
         // This record is whole and fits the file exactly, which leaves the parse check as the one
         // reason not to apply it. The mixed text stays, is not JSON either, and the run reports
         // an error.
         testing::write_file(copy, restore_record(not_json, new_text));
       },
       mixed, "its content does not parse as the claude configuration", SyncStatus::Error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows leave links, folders and FIFOs behind, so every place they use is cleared before the
    // next one.
    fs::remove_all(home());
    fs::create_directories(home());
    fs::remove(other);
    fs::remove(secret);
    // Drops the manifest too; an entry still owned from the previous row would change what the
    // sync does with it.
    fs::remove_all(data());
    fs::remove_all(dotfiles);
    const fs::path written = row.long_name ? dotfiles / long_name : claude;
    fs::create_directories(written.parent_path());
    testing::write_file(written, old_text);
    if (row.long_name) fs::create_symlink(written, claude);
    // Links the real file, not the claude path, which may be a symbolic link in the long-name
    // rows.
    if (!row.one_link) fs::create_hard_link(written, other);
    if (row.backup_before) testing::write_file(backup, old_text);
    // stat follows a link, so for a long-named file this is the inode of the target.
    struct stat before {};
    ::stat(claude.c_str(), &before);

    if (row.limit != 0) {
      // The size limit and signal handling hold for the whole process, and most cuts end it, so
      // the interrupted run needs a process of its own.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);  // no output file takes the cut
        ::dup2(null_fd, STDERR_FILENO);
        auto ctx = context();
        // By default SIGXFSZ ends the process at the first write beyond the limit. The handler
        // turns that into SIGKILL at the same byte, and with the signal ignored the write call
        // fails, so the sync's own error path runs.
        auto cut = [&] {
          if (row.signal == SIGKILL) {
            ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
          } else if (row.signal == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
          }
          // Soft and hard limit are the same. The limit caps the size of each file written, not
          // the sum over files.
          struct rlimit limit {
            row.limit, row.limit
          };
          ::setrlimit(RLIMIT_FSIZE, &limit);
        };
        // The hook runs when the repair copy is already complete. For a file replaced whole, the
        // new content is ready by then too, so a limit of 10 bytes there hits the manifest that
        // follows.
        if (row.at_write) {
          ctx.before_replace = [&](const fs::path&) { cut(); };
        } else {
          cut();
        }
        mcp_sync_run(ctx, servers);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (row.signal != 0) {
        // A child that ended normally never reached the limit, and the row would then test
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped part-way";
        EXPECT_EQ(WTERMSIG(status), row.signal);
      } else {
        ASSERT_TRUE(WIFEXITED(status));
        // When the write merely fails, the process is still alive and must put the old content
        // back itself, without waiting for another run.
        EXPECT_EQ(testing::read_file(claude), old_text);  // the failed write put the old content back
      }
      const std::string now = testing::read_file(claude);
      // The repair copy ends with the old text followed by the new one, so it alone is enough to
      // restore the file. In the one-byte row the file still equals the old text, since both
      // versions begin with the same brace.
      const bool whole = now == old_text || now == new_text ||
                         (fs::exists(copy) && testing::read_file(copy).ends_with(old_text + new_text));
      EXPECT_TRUE(whole) << "neither the old nor the new content is whole on disk (" << now.size() << " bytes)";
      if (fs::exists(backup)) {
        EXPECT_EQ(testing::read_file(backup), old_text);
      }
    }
    if (row.then) row.then();

    // Starts after the cut and the row's own changes, so the text holds only what the next run
    // logs.
    testing::LogCapture logs;
    auto reports = run(servers);
    EXPECT_EQ(report(reports, "claude").status, row.status) << report(reports, "claude").message;
    if (!row.error.empty()) {
      EXPECT_EQ(report(reports, "claude").message, row.error);
    }
    EXPECT_EQ(testing::read_file(claude), row.expected);
    // The second name is missing where the file was replaced whole, and there the inode is
    // expected to change; otherwise both names must still share the original one.
    if (fs::exists(other)) {
      EXPECT_EQ(testing::read_file(other), row.expected);
      struct stat after {};
      ::stat(claude.c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Holds for rows where the backup was itself cut short as well: the next run must have made it
    // again from the old content.
    EXPECT_EQ(testing::read_file(backup), old_text);
    const std::string logged = logs.text();
    EXPECT_NE(logged.find(row.warning), std::string::npos) << logged;
    // Nothing is left beside the file, its link's target or the manifest:
    // no repair copy, no temporary file.
    auto names_in = [](const fs::path& folder) {
      std::set<std::string> names;
      if (fs::exists(folder)) {
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
      }
      return names;
    };
    // Exact sets rather than a search for known suffixes, so a leftover under an unexpected name
    // fails the test too.
    std::set<std::string> beside{".claude.json", ".claude.json.quorvelle-backup"};
    if (!row.stays.empty()) beside.insert(row.stays);
    EXPECT_EQ(names_in(home()), beside);
    EXPECT_EQ(names_in(dotfiles), row.long_name ? std::set<std::string>{long_name} : std::set<std::string>{});
    // The data folder may be empty or missing; if something is in it, it must be the manifest.
    for (const auto& name : names_in(data())) EXPECT_EQ(name, "mcp-sync-manifest.json");
    if (fs::exists(secret)) {
      EXPECT_EQ(testing::read_file(secret), "{\"token\": \"s3cr3t\"}");
    }
  }
}

// A repair copy is read in the format of the file it is for, and is left
// alone while the write that made it still holds it.
TEST_F(McpSync, ARepairCopyIsUsedOnlyInItsFilesFormatAndNotWhileItsWriteRuns) {
  installed_ = {"codex"};
  const std::vector<SyncServer> servers{{"a", "https://a.example", std::nullopt}};
  const fs::path codex = home() / ".codex" / "config.toml";
  const fs::path other = dir_.path() / "dotfiles-config.toml";
  const fs::path copy = home() / ".codex" / ("config.toml" + std::string(kRestoreSuffix));
  const std::string old_toml = "model = \"o3\"\n";
  // The text an undisturbed run makes of the old TOML, taken from a separate home; the recovered
  // file has to end up equal to it.
  std::string repaired;
  {
    auto ctx = context();
    ctx.home = dir_.path() / "reference";
    ctx.manifest_path = dir_.path() / "reference-manifest.json";
    fs::create_directories(ctx.home / ".codex");
    testing::write_file(ctx.home / ".codex" / "config.toml", old_toml);
    mcp_sync_run(ctx, servers);
    repaired = testing::read_file(ctx.home / ".codex" / "config.toml");
  }
  // The content the simulated write was heading for. It has to begin with the old text, as an
  // added table does.
  const std::string new_toml = old_toml + "\n[mcp_servers.a]\nurl = \"https://a.example\"\n";
  // A write from `old` to new_toml cut 3 bytes past the old end: the file
  // holds the start of the new content.
  auto cut_write = [&](const std::string& old) {
    fs::remove_all(home());
    fs::remove(other);
    fs::remove(data() / "mcp-sync-manifest.json");
    fs::create_directories(codex.parent_path());
    // The old TOML is 13 bytes long, so 16 bytes are kept: the old line, a blank line and "[m".
    // The old JSON has 16 bytes, so 19 are kept, ending in "[mcp_". Either way the file ends in an
    // unfinished table header.
    testing::write_file(codex, new_toml.substr(0, old.size() + 3));
    fs::create_hard_link(codex, other);
    // The record fits the cut file for whichever old content is passed, so the outcome depends on
    // the format check or the lock.
    testing::write_file(copy, restore_record(old, new_toml));
    return new_toml.substr(0, old.size() + 3);
  };

  {
    SCOPED_TRACE("a copy of JSON beside a TOML file");
    // The old content is valid JSON but not TOML. The copy is removed without being applied, and
    // the run then fails on the cut header, leaving the file as it was.
    const std::string left = cut_write("{\"model\": \"o3\"}\n");
    testing::LogCapture logs;
    auto reports = run(servers);
    EXPECT_EQ(report(reports, "codex").status, SyncStatus::Error);
    EXPECT_EQ(testing::read_file(other), left);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(logs.text().find("its content does not parse as the codex configuration"), std::string::npos);
  }
  {
    SCOPED_TRACE("a copy of TOML, first held by its write, then left");
    const std::string left = cut_write(old_toml);
    // flock locks belong to the open file, not to the process, so this lock also holds against the
    // sync running in the same process.
    const int held = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto reports = run(servers);
    // The run must neither wait for the lock nor use the copy: it reports the unfinished file and
    // leaves both in place. Closing the descriptor below releases the lock, and the next run can
    // restore.
    EXPECT_EQ(report(reports, "codex").status, SyncStatus::Error);
    EXPECT_EQ(testing::read_file(other), left);
    EXPECT_TRUE(fs::exists(copy));
    ::close(held);
    testing::LogCapture logs;
    reports = run(servers);
    EXPECT_EQ(report(reports, "codex").status, SyncStatus::Written) << report(reports, "codex").message;
    // Two things in one run: the old content returns through the shared inode, then the server is
    // added to it.
    EXPECT_EQ(testing::read_file(other), repaired);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(logs.text().find("putting its old content back"), std::string::npos);
  }
}

TEST_F(McpSync, AnotherProgramsWriteAtTheSameMomentIsKept) {
  fs::path claude = home() / ".claude.json";
  testing::write_file(claude, "{\"theme\": \"dark\"}");
  // claude rewrites its file once while the sync is about to replace it.
  int writes = 0;
  auto ctx = context();
  ctx.before_replace = [&](const fs::path& file) {
    // Only the first call writes, so the second attempt finds a quiet file and succeeds.
    if (file == claude && writes++ == 0) testing::write_file(claude, "{\"theme\": \"light\", \"numStartups\": 3}");
  };
  auto reports = mcp_sync_run(ctx, {{"a", "https://a.example", std::nullopt}});
  EXPECT_EQ(report(reports, "claude").status, SyncStatus::Written);
  // Theme and numStartups come from the other program's version, so the retry read the file again
  // and did not reuse its first result.
  EXPECT_EQ(testing::read_file(claude),
            "{\n  \"theme\": \"light\",\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"a\": {\n"
            "      \"type\": \"http\",\n      \"url\": \"https://a.example\"\n    }\n  }\n}\n");

  // A file that changes again on the second try keeps the other program's version.
  ctx.before_replace = [&](const fs::path& file) {
    // Goes on counting from the first run and writes different content each time, so no attempt
    // ever finds the file as it was read.
    if (file == claude) testing::write_file(claude, "{\"n\": " + std::to_string(++writes) + "}");
  };
  reports = mcp_sync_run(ctx, {{"b", "https://b.example", std::nullopt}});
  EXPECT_EQ(report(reports, "claude").status, SyncStatus::Error);
  EXPECT_EQ(report(reports, "claude").message,
            claude.string() + " kept changing while it was being updated; left unchanged");
  // Compared through the counter, since its value depends on how often the hook has run in both
  // parts.
  EXPECT_EQ(testing::read_file(claude), "{\"n\": " + std::to_string(writes) + "}");
  // "b" never reached the file, so the manifest must still name "a".
  EXPECT_EQ(read_sync_manifest(data() / "mcp-sync-manifest.json")["claude"], std::set<std::string>{"a"});
}

TEST_F(McpSync, ManifestReading) {
  fs::path m = dir_.path() / "m.json";
  struct Row {
    const char* text;
    // Of two "claude" keys the last one counts, and the unknown target "future" is kept, as is a
    // file with an extra key. One wrong type, a negative version or trailing text makes the whole
    // manifest count as empty.
    SyncManifest expected;
    // Version 7 gives an empty result without a warning, while a missing or negative version is
    // reported as unreadable.
    bool warns;
  } rows[] = {
      {"{}", {}, true},
      {"{\"version\": 1, \"owned\": {\"claude\": [\"b\", \"a\"], \"claude\": [\"c\"], \"future\": [\"x\"]}, \"extra\": 1}",
       {{"claude", {"c"}}, {"future", {"x"}}}, false},
      {"{\"version\": 7, \"owned\": {}}", {}, false},
      {"{\"version\": -1, \"owned\": {}}", {}, true},
      {"{\"version\": 1, \"owned\": {\"claude\": \"a\"}}", {}, true},
      {"{\"version\": 1, \"owned\": {}} x", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    testing::write_file(m, row.text);
    testing::LogCapture logs;
    auto got = read_sync_manifest(m);
    bool warned = logs.text().find("MCP sync manifest unreadable, starting empty: ") != std::string::npos;
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(warned, row.warns);
  }
  // A file that does not exist gives an empty manifest too, as on a first run.
  EXPECT_TRUE(read_sync_manifest(dir_.path() / "missing.json").empty());
}

TEST(McpSyncCheck, ServerListValidation) {
  auto s = [](std::string name, std::string url, std::optional<std::string> var = std::nullopt) {
    return SyncServer{std::move(name), std::move(url), std::move(var)};
  };
  std::vector<SyncServer> many;
  for (int i = 0; i < 64; ++i) many.push_back(s("s" + std::to_string(i), "https://a.example"));
  EXPECT_EQ(validate_sync_servers(many), std::nullopt);
  // The 65th entry also has a bad name and a bad URL, so the message shows that the count is
  // checked first.
  many.push_back(s("BAD NAME", "x"));
  EXPECT_EQ(validate_sync_servers(many), "At most 64 servers can be synced");

  struct Row {
    std::vector<SyncServer> list;
    std::optional<std::string> error;
  } rows[] = {
      {{}, std::nullopt},
      {{s(std::string(64, 'a'), "https://a.example")}, std::nullopt},
      {{s(std::string(65, 'a'), "https://a.example")},
       "Invalid server name \"" + std::string(65, 'a') + "\": use lowercase letters, digits, '-' and '_' (max 64)"},
      {{s("-a", "https://a.example")}, "Invalid server name \"-a\": use lowercase letters, digits, '-' and '_' (max 64)"},
      {{s("_a", "https://a.example")}, "Invalid server name \"_a\": use lowercase letters, digits, '-' and '_' (max 64)"},
      {{s("Ab", "https://a.example")}, "Invalid server name \"Ab\": use lowercase letters, digits, '-' and '_' (max 64)"},
      {{s("a\"b", "x")}, "Invalid server name \"a\\\"b\": use lowercase letters, digits, '-' and '_' (max 64)"},
      {{s("a-", "https://a.example"), s("a_b", "https://a.example"), s("9", "https://a.example")}, std::nullopt},
      {{s("a", "https://a.example"), s("a", "https://b.example")}, "Duplicate server name \"a\""},
      {{s("a", "https://a.example/p?q=1#frag")}, std::nullopt},
      {{s("a", "http://localhost:3000/mcp")}, std::nullopt},
      {{s("a", "http://127.0.0.1/mcp")}, std::nullopt},
      {{s("a", "http://[::1]:8080/")}, std::nullopt},
      {{s("a", "http://example.com/mcp")}, "a: Plain http is only allowed for localhost; use https"},
      {{s("a", " https://a.example")}, "a: URL contains characters that are not allowed"},
      {{s("a", "https://a.example/${HOME}")}, "a: URL contains characters that are not allowed"},
      {{s("a", "https://a.example/\xc2\x85")}, "a: URL contains characters that are not allowed"},
      {{s("a", "https://" + std::string(2049, 'a'))}, "a: URL is too long"},
      {{s("a", "not a url")}, "a: URL contains characters that are not allowed"},
      {{s("a", "relative/path")}, "a: URL is not valid"},
      {{s("a", "https://user:pw@a.example")}, "a: URL must not contain credentials; use a bearer token variable"},
      {{s("a", "ftp://a.example")}, "a: URL must start with https://"},
      // A special scheme's extra slashes are skipped: the host is "path".
      {{s("a", "https:///path")}, std::nullopt},
      {{s("a", "https://")}, "a: URL is not valid"},
      {{s("a", "mcp+ws://a.example/x")}, "a: URL must start with https://"},
      {{s("a", "mailto:ops@a.example")}, "a: URL must start with https://"},
      {{s("a", "wss://a.example/x")}, "a: URL must start with https://"},
      {{s("a", "https://a.example", "A1")}, std::nullopt},
      {{s("a", "https://a.example", "_X")}, std::nullopt},
      {{s("a", "https://a.example", "1A")}, "a: invalid environment variable name (use A-Z, 0-9 and '_')"},
      {{s("a", "https://a.example", "a")}, "a: invalid environment variable name (use A-Z, 0-9 and '_')"},
      {{s("a", "https://a.example", "")}, "a: invalid environment variable name (use A-Z, 0-9 and '_')"},
      {{s("a", "https://a.example", std::string(65, 'A'))}, "a: invalid environment variable name (use A-Z, 0-9 and '_')"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.value_or("ok"));
    EXPECT_EQ(validate_sync_servers(row.list), row.error);
  }
}

TEST(McpSyncCheck, UrlNormalisation) {
  // Scheme and host are lowercased, and the scheme's default port and the final slash go, which is
  // why a hand-made entry spelled this way matches in the sync.
  EXPECT_EQ(normalize_mcp_url("HTTPS://Docs.Example.COM:443/"), "https://docs.example.com");
  EXPECT_EQ(normalize_mcp_url("https://docs.example.com"), "https://docs.example.com");
  // A port that is not the default stays, and both final slashes are removed, not just one.
  EXPECT_EQ(normalize_mcp_url("https://a.example:8443/mcp//"), "https://a.example:8443/mcp");
  // The address takes its short form and port 80 is dropped as the default for http; query and
  // fragment are kept.
  EXPECT_EQ(normalize_mcp_url("http://[0:0:0:0:0:0:0:1]:80/x?q#f"), "http://[::1]/x?q#f");
  // Text that is no URL is not rejected here: it only loses its final slash and can still be
  // compared.
  EXPECT_EQ(normalize_mcp_url("not a url/"), "not a url");
}

TEST(AtomicWriteIf, AFileChangedSinceTheReadIsNotReplaced) {
  TempDir t;
  testing::write_file(t / "f", "theirs");
  // The callback stands for the check that the file is still as it was read; false must stop the
  // replace and return operation_canceled.
  auto ec = security::atomic_write_if(t / "f", "ours", [] { return false; });
  EXPECT_EQ(ec, std::errc::operation_canceled);
  EXPECT_EQ(testing::read_file(t / "f"), "theirs");
  // Just "f" is left in the folder, so the content prepared for the replace was cleaned up.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);  // no temporary left
  // With the check passed the returned error code is empty, which reads as false.
  EXPECT_FALSE(security::atomic_write_if(t / "f", "ours", [] { return true; }));
  EXPECT_EQ(testing::read_file(t / "f"), "ours");
}

}  // namespace
}  // namespace quorvelle::agents
