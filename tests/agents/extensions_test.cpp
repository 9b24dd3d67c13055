// Importing plugins and skills from real folder trees, and installing a
// plugin through fake `claude` and `codex` programs that record how they
// were started.
#include "agents/extensions.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The smallest skill the import accepts: a front matter with a name and a description. The name
// becomes the folder under the profile's skills folder, and the Limits test counts this file's
// size and its entry.
constexpr const char* kSkill = "---\nname: my-skill\ndescription: does things\n---\nbody\n";

// The tests build a tree under src(), import it into the library at dir(), and look at the copies.
// HOME is in the temporary folder and the vendors' own variables are cleared, so claude's default
// profile resolves to home/.claude there. The members are public because the case tables call them
// through an ExtensionImport reference, and a derived test class may not reach protected members
// that way.
class ExtensionImport : public ::testing::Test {
 public:
  ExtensionImport()
      : home_("HOME", (tmp_ / "home").string()),
        claude_("CLAUDE_CONFIG_DIR", std::nullopt),
        codex_("CODEX_HOME", std::nullopt) {
    fs::create_directories(src());
  }
  fs::path dir() const { return tmp_ / "agent-library"; }
  fs::path src() const { return tmp_ / "src"; }
  void put(const std::string& relative, const std::string& content) {
    fs::create_directories((src() / relative).parent_path());
    testing::write_file(src() / relative, content);
  }
  // Seeks to size - 1 and writes one byte, which gives a file of exactly `size` bytes with zeros
  // before the last one. The size must be at least 1, since 0 would seek to -1.
  void put_sized(const std::string& relative, std::size_t size) {
    fs::create_directories((src() / relative).parent_path());
    std::ofstream out(src() / relative, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size) - 1);
    out.put('x');
  }
  lib::Result<Library> run(const char* vendor = "claude", const char* profile = "default") {
    return import_extension(dir(), src(), vendor, profile);
  }
  // An import that succeeds by surprise shows up as "(imported)" in the comparison, instead of the
  // test reading an error that is not there.
  std::string error_of(const lib::Result<Library>& r) { return r.ok() ? "(imported)" : r.error().message; }

  TempDir tmp_;
  ScopedEnv home_, claude_, codex_;
};

TEST_F(ExtensionImport, SkillGoesToTheProfileFolderInstalled) {
  put("SKILL.md", kSkill);
  put("scripts/run.sh", "echo hi\n");
  // The dependency folder, the git folder and the .env file are left out of the copy without an
  // error; the rest of the tree is still imported.
  put("node_modules/dep/index.js", "x");
  put(".git/HEAD", "ref");
  put(".env", "SECRET=1");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->extensions.size(), 1u);
  const Extension& e = r->extensions[0];
  EXPECT_EQ(e.kind, "skill");
  EXPECT_EQ(e.name, "my-skill");
  EXPECT_EQ(e.profile_id, "default");
  // A skill counts as installed straight away because copying it into the profile folder is the
  // whole installation; a plugin needs a CLI run afterwards.
  EXPECT_TRUE(e.installed);
  fs::path skill = tmp_ / "home" / ".claude" / "skills" / "my-skill";
  EXPECT_EQ(testing::read_file(skill / "SKILL.md"), kSkill);
  EXPECT_EQ(testing::read_file(skill / "scripts" / "run.sh"), "echo hi\n");
  EXPECT_FALSE(fs::exists(skill / "node_modules"));
  EXPECT_FALSE(fs::exists(skill / ".git"));
  EXPECT_FALSE(fs::exists(skill / ".env"));
  // The library that is returned must equal the one on disk, so a caller can show it without
  // loading again.
  EXPECT_EQ(*load_agent_library(dir()), *r);

  // A second import of the same skill is refused; after the entry is gone
  // the existing folder is still never overwritten.
  EXPECT_EQ(error_of(run()), "This extension is already imported for this profile");
  // Emptying the library gets past the duplicate check, which comes first, so that the next import
  // reaches the check for an existing folder.
  ASSERT_TRUE(save_agent_library(dir(), Library{}).ok());
  put("SKILL.md", std::string(kSkill) + "changed\n");
  EXPECT_EQ(error_of(run()), "A folder with this name already exists; it will not be overwritten");
  EXPECT_EQ(testing::read_file(skill / "SKILL.md"), kSkill);
}

TEST_F(ExtensionImport, PluginGetsItsImportFolderAndMarketplacePerVendor) {
  // One source folder holds a manifest for each vendor, and each import reads its own. The claude
  // one has its hooks written inline as an object and the codex one lists its skills as an array;
  // both forms are accepted.
  put(".claude-plugin/plugin.json", R"({"name":"tool","commands":"./commands","hooks":{"x":1}})");
  put(".codex-plugin/plugin.json", R"({"name":"tool","skills":["./skills/a","./skills/b"]})");
  put("commands/go.md", "go");
  for (const char* vendor : {"claude", "codex"}) {
    auto r = run(vendor);
    ASSERT_TRUE(r.ok()) << vendor << ": " << r.error().message;
    // New entries are appended, so back() is the one just imported. The second pass adds codex
    // beside claude: the same plugin name for another vendor is not a duplicate.
    const Extension& e = r->extensions.back();
    EXPECT_EQ(e.kind, "plugin");
    EXPECT_FALSE(e.installed);
    fs::path import = dir() / "imports" / e.id;
    EXPECT_EQ(testing::read_file(import / "plugins" / "tool" / "commands" / "go.md"), "go");
    // The text is compared byte for byte, including the two-space indent and the missing newline
    // at the end. The marketplace name is "quorvelle-" plus the entry's id, and the install step
    // later uses it in "tool@quorvelle-<id>".
    std::string expected;
    if (std::string(vendor) == "claude") {
      expected =
          "{\n"
          "  \"name\": \"quorvelle-" +
          e.id +
          "\",\n"
          "  \"owner\": {\n"
          "    \"name\": \"Quorvelle\"\n"
          "  },\n"
          "  \"plugins\": [\n"
          "    {\n"
          "      \"name\": \"tool\",\n"
          "      \"source\": \"./plugins/tool\"\n"
          "    }\n"
          "  ]\n"
          "}";
      EXPECT_EQ(testing::read_file(import / ".claude-plugin" / "marketplace.json"), expected);
    } else {
      // Codex reads its marketplace from another folder and in another shape: the source is an
      // object with a kind and a path, and each plugin carries a policy.
      expected =
          "{\n"
          "  \"name\": \"quorvelle-" +
          e.id +
          "\",\n"
          "  \"owner\": {\n"
          "    \"name\": \"Quorvelle\"\n"
          "  },\n"
          "  \"plugins\": [\n"
          "    {\n"
          "      \"name\": \"tool\",\n"
          "      \"source\": {\n"
          "        \"source\": \"local\",\n"
          "        \"path\": \"./plugins/tool\"\n"
          "      },\n"
          "      \"policy\": {\n"
          "        \"installation\": \"AVAILABLE\",\n"
          "        \"authentication\": \"ON_INSTALL\"\n"
          "      }\n"
          "    }\n"
          "  ]\n"
          "}";
      EXPECT_EQ(testing::read_file(import / ".agents" / "plugins" / "marketplace.json"), expected);
    }
  }
  // Codex already has this plugin in this profile from the loop, so a third import is refused.
  EXPECT_EQ(error_of(run("codex")), "This extension is already imported for this profile");
}

TEST_F(ExtensionImport, Recognition) {
  // Each case is a small tree, the vendor to import it for, and either what it was recognised as
  // or the exact refusal.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    const char* vendor;
    std::string expect;  // "plugin:<name>", "skill:<name>" or the refusal
  };
  const std::string claude_manifest = ".claude-plugin/plugin.json";
  // The first two rows use the same tree: claude finds its own manifest, which wins over SKILL.md,
  // while codex has no manifest there and takes the skill. A plugin.json at the root serves both
  // vendors, but a vendor folder in the wrong letter case is not recognised. The component rows
  // cover a value of the wrong type, a missing "./", a climb out through "..", a backslash and a
  // colon.
  const Case cases[] = {
      {{{claude_manifest, R"({"name":"p1"})"}, {"SKILL.md", kSkill}}, "claude", "plugin:p1"},
      {{{claude_manifest, R"({"name":"p1"})"}, {"SKILL.md", kSkill}}, "codex", "skill:my-skill"},
      {{{"plugin.json", R"({"name":"root_p"})"}}, "codex", "plugin:root_p"},
      {{{"plugin.json", R"({"name":"root_p"})"}}, "claude", "plugin:root_p"},
      {{{".Claude-plugin/plugin.json", R"({"name":"p"})"}},
       "claude",
       "Select a folder containing SKILL.md or .claude-plugin/plugin.json"},
      {{{"readme.md", "x"}}, "codex", "Select a folder containing SKILL.md or .codex-plugin/plugin.json"},
      {{{"plugin.json", "{"}}, "claude", "Invalid plugin manifest JSON"},
      {{{"plugin.json", R"(["name"])"}},
       "claude",
       "Plugin requires a name containing letters, numbers, hyphens or underscores"},
      {{{"plugin.json", R"({"version":1})"}},
       "claude",
       "Plugin requires a name containing letters, numbers, hyphens or underscores"},
      {{{"plugin.json", R"({"name":"has space"})"}},
       "claude",
       "Plugin requires a name containing letters, numbers, hyphens or underscores"},
      {{{"plugin.json", R"({"name":"p","commands":true})"}}, "claude", "Invalid plugin component declaration"},
      {{{"plugin.json", R"({"name":"p","agents":"agents"})"}},
       "claude",
       "Plugin component paths must start with ./ and stay inside the plugin folder"},
      {{{"plugin.json", R"({"name":"p","skills":["./ok","./a/../../x"]})"}},
       "claude",
       "Plugin component paths must start with ./ and stay inside the plugin folder"},
      {{{"plugin.json", R"({"name":"p","mcpServers":".\\x"})"}},
       "claude",
       "Plugin component paths must start with ./ and stay inside the plugin folder"},
      {{{"plugin.json", R"({"name":"p","lspServers":"./c:x"})"}},
       "claude",
       "Plugin component paths must start with ./ and stay inside the plugin folder"},
      {{{"SKILL.md", "---\nname: \"'quoted'\"\ndescription: d\n---\n"}}, "claude", "skill:quoted"},
      {{{"SKILL.md", "\n  ---\nname: lead\ndescription: d\n"}},
       "claude",
       "SKILL.md needs a valid name"},  // line 2 ends the search
      {{{"SKILL.md", "  ---\nname: lead\ndescription: d\n"}}, "claude", "skill:lead"},
      {{{"SKILL.md", "---\n  name: indented\ndescription: d\n---\n"}}, "claude", "SKILL.md needs a valid name"},
      {{{"SKILL.md", "---\ndescription: d\n---\nname: after\n"}}, "claude", "SKILL.md needs a valid name"},
      {{{"SKILL.md", "---\nname: good\n---\n"}}, "claude", "SKILL.md needs name and description frontmatter"},
      {{{"SKILL.md", "name: good\ndescription: d\n"}}, "claude", "SKILL.md needs name and description frontmatter"},
      {{{"SKILL.md", "---\nname: bad name\ndescription: d\n---\n"}}, "claude", "SKILL.md needs a valid name"},
      {{{"SKILL.md", "---\nname: x\xff\ndescription: d\n"}}, "claude", "SKILL.md must be UTF-8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(src());
    fs::create_directories(src());
    for (const auto& [path, content] : c.files) put(path, content);
    // A profile folder of its own per case, so no case sees another's skill.
    ScopedEnv config("CLAUDE_CONFIG_DIR", (tmp_ / ("c" + std::to_string(n))).string());
    // The counter moves on only here, after both variables have used it, so the two folders of a
    // case share one number.
    ScopedEnv codex_home("CODEX_HOME", (tmp_ / ("x" + std::to_string(n++))).string());
    // The tables repeat names such as "p" and "my-skill"; without an empty library the later cases
    // would be refused as duplicates.
    ASSERT_TRUE(save_agent_library(dir(), Library{}).ok());
    auto r = run(c.vendor);
    // Puts a success into the same "kind:name" form as the table, so one comparison serves both
    // outcomes.
    std::string got = r.ok() ? r->extensions.back().kind + ":" + r->extensions.back().name : r.error().message;
    EXPECT_EQ(got, c.expect) << c.files.front().first << " for " << c.vendor;
  }
}

TEST_F(ExtensionImport, Limits) {
  struct Case {
    const char* what;
    std::function<void(ExtensionImport&)> build;
    std::string expect;  // "" : imported
  };
  // Builds a path of `levels` folders, all named "d", with one file at the bottom: nest(2) writes
  // d/d/f.txt.
  auto nest = [](int levels) {
    return [levels](ExtensionImport& t) {
      std::string p;
      for (int i = 0; i < levels; ++i) p += "d/";
      t.put(p + "f.txt", "x");
    };
  };
  // The files are empty, so that these cases reach the entry limit and not the size limit.
  auto files = [](int count) {
    return [count](ExtensionImport& t) {
      for (int i = 0; i < count; ++i) testing::write_file(t.src() / ("f" + std::to_string(i)), "");
    };
  };
  // The limits are tried on both sides: 16 levels pass and 17 fail, 2000 entries pass and 2001
  // fail, and 5242880 bytes pass while one more fails. SKILL.md is part of each tree, which is why
  // files(1999) makes exactly 2000 entries. The fifo must be refused by its type before it is
  // opened, because opening one for reading can block until a writer appears.
  const Case cases[] = {
      {"16 nested folders", nest(16), ""},
      {"17 nested folders", nest(17), "Import has too many files or nested folders"},
      {"1999 files + SKILL.md = 2000 entries", files(1999), ""},
      {"2000 files + SKILL.md = 2001 entries", files(2000), "Import has more than 2000 entries"},
      {"node_modules with 3000 files counts once",
       [](ExtensionImport& t) {
         // The skipped folder counts as one entry and its 3000 files are not counted: 1 + 1998 +
         // SKILL.md = 2000, exactly the limit.
         fs::create_directories(t.src() / "node_modules");
         for (int i = 0; i < 3000; ++i) testing::write_file(t.src() / "node_modules" / std::to_string(i), "");
         for (int i = 0; i < 1998; ++i) testing::write_file(t.src() / ("f" + std::to_string(i)), "");
       },
       ""},
      {"a file of exactly 5 MiB", [](ExtensionImport& t) { t.put_sized("big", 5242880); }, ""},
      {"a file of 5 MiB + 1", [](ExtensionImport& t) { t.put_sized("big", 5242881); }, "An import file exceeds 5 MB"},
      {"five files of 5 MiB minus SKILL.md",
       [](ExtensionImport& t) {
         // Four files of 5242880 bytes, a last one shortened by the size of SKILL.md, and SKILL.md
         // itself add up to 5 x 5242880 = 26214400 bytes, exactly 25 MiB.
         for (int i = 0; i < 4; ++i) t.put_sized("big" + std::to_string(i), 5242880);
         t.put_sized("last", 5242880 - std::string(kSkill).size());
       },
       ""},
      {"six files of 5 MiB",
       [](ExtensionImport& t) {
         // 6 x 5242880 = 31457280 bytes. Each file is within its own limit, so only the total can
         // refuse the import.
         for (int i = 0; i < 6; ++i) t.put_sized("big" + std::to_string(i), 5242880);
       },
       "Import exceeds 25 MB or 2000 files"},
      {"a fifo", [](ExtensionImport& t) { ::mkfifo((t.src() / "pipe").c_str(), 0600); },
       "Only regular files can be imported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(src());
    fs::create_directories(src());
    // Written before build() runs, so the counts and sizes in the table include it.
    put("SKILL.md", kSkill);
    c.build(*this);
    // A profile folder per case; otherwise my-skill from an earlier accepted case would block the
    // next one.
    ScopedEnv config("CLAUDE_CONFIG_DIR", (tmp_ / ("c" + std::to_string(n++))).string());
    ASSERT_TRUE(save_agent_library(dir(), Library{}).ok());
    auto r = run();
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.expect) << c.what;
  }
}

// An import holds what its files contain, not a full-size read buffer per file:
// 2,000 small files once took 5 MB each (10 GB in all).
TEST_F(ExtensionImport, ManySmallFilesHoldOnlyTheirOwnBytes) {
  put("SKILL.md", kSkill);
  for (int i = 0; i < 1999; ++i) testing::write_file(src() / ("f" + std::to_string(i)), "small file");
  ASSERT_TRUE(save_agent_library(dir(), Library{}).ok());
  // ru_maxrss is the highest memory use so far, in KiB on Linux, and it never goes down. The
  // difference is therefore how far the import raised the peak.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message;
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // 256 * 1024 KiB is 256 MiB. The files themselves hold about 20 KB, so the bound leaves wide
  // room for the allocator and still fails if a 5 MB buffer is kept for each file.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024)
      << "peak memory grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
}

TEST_F(ExtensionImport, LinksAreRefusedAnywhere) {
  struct Case {
    const char* what;
    std::function<void(ExtensionImport&)> build;
  };
  // Where a link leads makes no difference: outside the tree, to a file inside it, or nowhere. The
  // dangling one needs a look at the link itself, since a check that follows it would report that
  // nothing is there.
  const Case cases[] = {
      {"a link to /etc/passwd", [](ExtensionImport& t) { fs::create_symlink("/etc/passwd", t.src() / "passwd"); }},
      {"a deep link to a folder outside",
       [](ExtensionImport& t) {
         fs::create_directories(t.src() / "a" / "b");
         fs::create_directory_symlink("/etc", t.src() / "a" / "b" / "etc");
       }},
      {"a link named SKILL.md's neighbour inside",
       [](ExtensionImport& t) { fs::create_symlink(t.src() / "SKILL.md", t.src() / "again.md"); }},
      {"a dangling link", [](ExtensionImport& t) { fs::create_symlink("/nonexistent", t.src() / "gone"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(src());
    fs::create_directories(src());
    put("SKILL.md", kSkill);
    c.build(*this);
    auto r = run();
    EXPECT_EQ(error_of(r), "Links and junctions are not supported in imports") << c.what;
    // The refusal must leave no skill folder behind, so a link deep in the tree may not leave a
    // half-made copy.
    EXPECT_FALSE(fs::exists(tmp_ / "home" / ".claude" / "skills" / "my-skill")) << c.what;
  }
  // The chosen folder itself, and links where the import would make a folder.
  fs::remove_all(src());
  fs::create_directories(tmp_ / "real");
  testing::write_file(tmp_ / "real" / "SKILL.md", kSkill);
  // Here the chosen folder is itself a link to a valid skill, and it is refused like a link inside
  // the tree.
  fs::create_directory_symlink(tmp_ / "real", src());
  EXPECT_EQ(error_of(run()), "Links and junctions are not supported in imports");
  // remove() deletes the link and not the folder behind it, so the rename can then put the real
  // folder in its place.
  fs::remove(src());
  fs::rename(tmp_ / "real", src());
  fs::path skills = tmp_ / "home" / ".claude" / "skills";
  fs::create_directories(skills.parent_path());
  // The link's target does not exist yet. An import that followed the link would create "not-yet"
  // and write there, which the check two lines down rules out.
  fs::create_directory_symlink(tmp_ / "not-yet", skills);  // a folder the import would make
  EXPECT_EQ(error_of(run()), "Links and junctions are not supported in imports");
  EXPECT_FALSE(fs::exists(tmp_ / "not-yet"));
  fs::remove(skills);
  fs::create_directories(skills);
  // This time the skills folder is real and the link sits at the skill's own destination, which
  // needs a check of its own.
  fs::create_directory_symlink(tmp_ / "not-yet", skills / "my-skill");  // the destination itself
  EXPECT_EQ(error_of(run()), "Links and junctions are not supported in imports");
  EXPECT_FALSE(fs::exists(tmp_ / "not-yet"));
  // No refusal in this test got as far as writing the library.
  EXPECT_FALSE(fs::exists(dir() / "library.json"));
}

// Links above the destination are the user's own arrangement (a dotfile
// manager's ~/.claude, a home under a linked /home): the import goes through
// them, while the folders it makes and the tree it copies hold no link.
TEST_F(ExtensionImport, LinkedFoldersAboveTheDestinationAreFollowed) {
  struct Case {
    const char* what;
    fs::path link;    // made a link to `target` before the import
    fs::path target;  // a real folder
    const char* kind;
    fs::path copied;  // where the files land (for a plugin: below its import folder)
  };
  // The first two rows put the link at different heights above the skill folder. The plugin row
  // leaves `copied` empty because its path contains the entry's id, which is known only after the
  // import.
  const Case cases[] = {
      {"~/.claude kept in dotfiles", tmp_ / "home" / ".claude", tmp_ / "dotfiles" / "claude", "skill",
       tmp_ / "dotfiles" / "claude" / "skills" / "my-skill"},
      {"~/.claude/skills kept elsewhere", tmp_ / "home" / ".claude" / "skills", tmp_ / "elsewhere", "skill",
       tmp_ / "elsewhere" / "my-skill"},
      {"the app data under a linked folder", tmp_ / "linked", tmp_ / "real", "plugin", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a link without following it, so clearing home drops the previous case's
    // link and leaves that link's target alone.
    fs::remove_all(tmp_ / "home");
    fs::remove_all(dir());
    fs::remove_all(src());
    fs::create_directories(src());
    fs::create_directories(c.target);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    fs::path library = dir();
    if (std::string(c.kind) == "plugin") {
      put(".claude-plugin/plugin.json", R"({"name":"my-plugin"})");
      // For a plugin the files go below the library folder, so the library has to be opened
      // through the link; a skill goes to the profile folder and keeps the plain dir().
      library = c.link / "agent-library";
    } else {
      put("SKILL.md", kSkill);
    }
    put("docs/readme.md", "read me");
    auto r = import_extension(library, src(), "claude", "default");
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Extension& e = r->extensions.back();
    fs::path copied = c.copied;
    if (copied.empty()) copied = c.target / "agent-library" / "imports" / e.id / "plugins" / "my-plugin";
    EXPECT_EQ(testing::read_file(copied / "docs" / "readme.md"), "read me");
    // The link must still be a link; replacing it with a real folder would also make the files
    // readable but would break the user's arrangement.
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
}

TEST_F(ExtensionImport, FailedImportRemovesWhatItCopied) {
  // The library cannot be saved: its file has lost its owner's write bit.
  ASSERT_TRUE(save_agent_library(dir(), Library{}).ok());
  ::chmod((dir() / "library.json").c_str(), 0400);
  put("SKILL.md", kSkill);
  // Nested folders, so that the clean-up has to take away several levels and not just single
  // files.
  put("a/one.txt", "1");
  put("b/c/two.txt", "2");
  EXPECT_EQ(error_of(run()), "Cannot save agent library");
  EXPECT_FALSE(fs::exists(tmp_ / "home" / ".claude"));  // the folders it made are gone too

  // Now the skills folder exists beforehand with another skill in it. The clean-up may remove what
  // this import created but not a parent that was already there.
  fs::create_directories(tmp_ / "home" / ".claude" / "skills" / "other");
  EXPECT_EQ(error_of(run()), "Cannot save agent library");
  EXPECT_TRUE(fs::is_directory(tmp_ / "home" / ".claude" / "skills" / "other"));  // what was there stays
  EXPECT_FALSE(fs::exists(tmp_ / "home" / ".claude" / "skills" / "my-skill"));

  fs::remove_all(src());
  // The same failure for a plugin, whose files and marketplace go below dir()/imports instead of
  // the profile folder.
  put("plugin.json", R"({"name":"tool"})");
  put("deep/er/z.txt", "z");
  EXPECT_EQ(error_of(run()), "Cannot save agent library");
  EXPECT_FALSE(fs::exists(dir() / "imports"));  // nor the import folder with its marketplace
  // The failed saves left the file's former content complete, not cut short or half written.
  EXPECT_EQ(testing::read_file(dir() / "library.json"), library_file_text(Library{}));
}

TEST(ExtensionRules, ComponentPathsAndNames) {
  struct Case {
    const char* json;
    std::optional<std::string> error;
  };
  const std::string path_text = "Plugin component paths must start with ./ and stay inside the plugin folder";
  // A path must begin with "./" and may not have ".." as a whole segment, even where it would stay
  // inside, as in "./a/../b". Dots within a name, as in "a..b" or "..c", are allowed. An empty
  // array passes, and an array with one element that is not a string is refused as a declaration,
  // not as a path.
  const Case cases[] = {
      {R"("./a/b")", std::nullopt},
      {R"("./")", std::nullopt},
      {R"("./a..b/..c")", std::nullopt},
      {R"({"k":"../../x"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("a/b")", path_text},
      {R"(".")", path_text},
      {R"("./..")", path_text},
      {R"("./a/../b")", path_text},
      {R"("./a\\b")", path_text},
      {R"("./a:b")", path_text},
      {R"(["./a", 1])", "Invalid plugin component declaration"},
      {"null", "Invalid plugin component declaration"},
      {"3", "Invalid plugin component declaration"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    auto v = lib::parse_json(c.json, ok);
    ASSERT_TRUE(ok) << c.json;
    EXPECT_EQ(check_plugin_component_paths(v), c.error) << c.json;
  }
  // Quotes are stripped from both ends through both layers, so "'a'" inside double quotes gives a;
  // a quote in the middle of a name stays.
  EXPECT_EQ(strip_name_quotes("\"'a'\"'"), "a");
  EXPECT_EQ(strip_name_quotes("a\"b"), "a\"b");
  // The front matter must open on the first line; a name before the fence, or one after a later
  // fence, is not used.
  EXPECT_EQ(front_matter_name("name: first-line\n---\nname: second\n"), std::nullopt);
  // Windows line ends are accepted, the spaces around the value are trimmed, and a missing closing
  // fence does not matter.
  EXPECT_EQ(front_matter_name("---\r\nname:  spaced  \r\n"), "spaced");
  // A name line without a value gives an empty string, which is different from finding no name
  // line.
  EXPECT_EQ(front_matter_name("---\nname:\n"), "");
  EXPECT_EQ(front_matter_name("---\nname\n"), std::nullopt);  // shorter than 5 bytes: no name line
}

// ---- install

class ExtensionInstall : public ExtensionImport {
 protected:
  // Both CLIs are replaced by fakes that succeed, placed ahead of the system folders on PATH, so
  // an install in these tests does not start a real claude or codex. A test that needs a failure
  // or a delay calls fake() again, which overwrites the program.
  ExtensionInstall() : path_("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(tmp_ / "bin");
    for (const char* vendor : {"claude", "codex"}) fake(vendor, "");
  }
  // A fake CLI that appends its arguments and profile variables to calls.log
  // and runs `extra` (which may fail or wait).
  void fake(const std::string& vendor, const std::string& extra) {
    fs::path p = tmp_ / "bin" / vendor;
    // One call writes one line: the vendor, each argument in brackets so that its limits show,
    // then both profile variables, which print as empty when unset. `extra` comes last, so a call
    // that fails or hangs has already been logged.
    testing::write_file(
        p,
        "#!/bin/sh\n"
        "printf '%s' \"" +
            vendor + "\" >> \"" + (tmp_ / "calls.log").string() +
            "\"\n"
            "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"" +
            (tmp_ / "calls.log").string() +
            "\"; done\n"
            "printf ' CLAUDE_CONFIG_DIR=%s CODEX_HOME=%s\\n' \"$CLAUDE_CONFIG_DIR\" \"$CODEX_HOME\" >> \"" +
            (tmp_ / "calls.log").string() + "\"\n" + extra);
    ::chmod(p.c_str(), 0755);
  }
  // Empty when no CLI has run, because the log is created by the first call.
  std::string calls() { return fs::exists(tmp_ / "calls.log") ? testing::read_file(tmp_ / "calls.log") : ""; }
  // Starts from an empty source folder, so a SKILL.md or manifest from earlier in the test cannot
  // change what is recognised.
  Extension import_plugin(const char* vendor, const char* profile) {
    fs::remove_all(src());
    put("plugin.json", R"({"name":"tool"})");
    auto r = import_extension(dir(), src(), vendor, profile);
    EXPECT_TRUE(r.ok()) << r.error_text();
    return r->extensions.back();
  }

  ScopedEnv path_;
};

TEST_F(ExtensionInstall, CodexRunsMarketplaceAddThenPluginAddWithTheProfileHome) {
  auto profile = save_agent_profile(dir(), "codex", "Ops", std::nullopt);
  ASSERT_TRUE(profile.ok());
  // The profile's id, not its name "Ops", names its folder, which codex must then receive as
  // CODEX_HOME.
  std::string pid = profile->profiles.back().id;
  Extension e = import_plugin("codex", pid.c_str());
  auto r = install_extension(dir(), e.id);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->extensions.back().installed);
  // Loading the library again shows that the installed flag was saved and not just set in the
  // returned copy.
  EXPECT_TRUE(load_agent_library(dir())->extensions.back().installed);
  std::string home = (dir() / "profiles" / pid).string();
  std::string folder = (dir() / "imports" / e.id).string();
  // The order matters: the first command registers the import folder as a marketplace, and only
  // then can the second refer to the plugin as "tool@quorvelle-<id>". Both must get the same
  // profile home, or the plugin would be added where its marketplace is unknown.
  EXPECT_EQ(calls(), "codex [plugin] [marketplace] [add] [" + folder + "] CLAUDE_CONFIG_DIR= CODEX_HOME=" + home +
                         "\n"
                         "codex [plugin] [add] [tool@quorvelle-" +
                         e.id + "] CLAUDE_CONFIG_DIR= CODEX_HOME=" + home + "\n");
}

TEST_F(ExtensionInstall, ClaudeInstallsIntoTheDefaultProfileFolder) {
  // Set before the import: the default profile uses the folder that the user's own variable names,
  // and the CLI must be started with that same folder. Claude's second step is "plugin install",
  // where codex has "plugin add".
  ScopedEnv config("CLAUDE_CONFIG_DIR", (tmp_ / "claude-config").string());
  Extension e = import_plugin("claude", "default");
  ASSERT_TRUE(install_extension(dir(), e.id).ok());
  std::string folder = (dir() / "imports" / e.id).string();
  std::string cfg = (tmp_ / "claude-config").string();
  EXPECT_EQ(calls(), "claude [plugin] [marketplace] [add] [" + folder + "] CLAUDE_CONFIG_DIR=" + cfg +
                         " CODEX_HOME=\n" + "claude [plugin] [install] [tool@quorvelle-" + e.id +
                         "] CLAUDE_CONFIG_DIR=" + cfg + " CODEX_HOME=\n");
}

TEST_F(ExtensionInstall, AFailingStepStopsTheInstall) {
  Extension e = import_plugin("claude", "default");
  // Replaces the fake after the import, so just the install meets the failure. The CLI's own
  // message does not appear in the error, which is one fixed text.
  fake("claude", "echo 'marketplace broken' >&2\nexit 1\n");
  auto r = install_extension(dir(), e.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "The CLI could not install this plugin. Check its version and plugin manifest, then retry.");
  std::string log = calls();
  // The fake writes one line per call, so counting newlines counts the calls.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);  // the install step never ran
  EXPECT_FALSE(load_agent_library(dir())->extensions.back().installed);
}

TEST_F(ExtensionInstall, AStepPastItsDeadlineFails) {
  Extension e = import_plugin("codex", "default");
  fake("codex", "sleep 30\n");
  // The last argument is the deadline in seconds, far below the 30 s the fake sleeps. A timeout
  // gives the same text as a failed step and leaves the plugin uninstalled.
  auto r = install_extension(dir(), e.id, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "The CLI could not install this plugin. Check its version and plugin manifest, then retry.");
  EXPECT_FALSE(load_agent_library(dir())->extensions.back().installed);
}

TEST_F(ExtensionInstall, RefusalsBeforeAnyCliRuns) {
  put("SKILL.md", kSkill);
  auto skill = import_extension(dir(), src(), "claude", "default");
  ASSERT_TRUE(skill.ok());
  EXPECT_EQ(install_extension(dir(), skill->extensions.back().id).error_text(), "Invalid plugin");
  EXPECT_EQ(install_extension(dir(), "11111111-1111-4111-8111-111111111111").error_text(), "Unknown extension");
  Library odd = *load_agent_library(dir());
  // These entries are put into the library by hand because the import would not produce them: an
  // id that is not a UUID, a name with a space, and a vendor that has no installer. The install
  // must check the stored entry again instead of relying on the import's checks.
  odd.extensions.push_back({"not-a-uuid", "claude", "default", "tool", "plugin", false});
  odd.extensions.push_back({"22222222-2222-4222-8222-222222222222", "claude", "default", "bad name", "plugin", false});
  odd.extensions.push_back({"33333333-3333-4333-8333-333333333333", "gemini", "default", "tool", "plugin", false});
  ASSERT_TRUE(save_agent_library(dir(), odd).ok());
  EXPECT_EQ(install_extension(dir(), "not-a-uuid").error_text(), "Invalid plugin");
  EXPECT_EQ(install_extension(dir(), "22222222-2222-4222-8222-222222222222").error_text(), "Invalid plugin");
  EXPECT_EQ(install_extension(dir(), "33333333-3333-4333-8333-333333333333").error_text(), "Unknown provider");
  // An application folder the installer cannot pass.
  fs::path odd_dir = tmp_ / "Q&A (x)" / "agent-library";
  // The entry itself is valid, so the ampersand and the parentheses in the folder name are what
  // cause the refusal.
  Library one;
  one.extensions.push_back({"44444444-4444-4444-8444-444444444444", "claude", "default", "tool", "plugin", false});
  ASSERT_TRUE(save_agent_library(odd_dir, one).ok());
  EXPECT_EQ(install_extension(odd_dir, "44444444-4444-4444-8444-444444444444").error_text(),
            "The app storage path contains characters unsupported by the CLI installer");
  // Each refusal above came before the first CLI was started.
  EXPECT_EQ(calls(), "");
}

TEST_F(ExtensionInstall, TwoInstallsRunOneAfterTheOther) {
  Extension a = import_plugin("claude", "default");
  ScopedEnv codex_home("CODEX_HOME", (tmp_ / "codex").string());
  Extension b = import_plugin("codex", "default");
  // Each fake notes when it starts and ends; runs must never interleave.
  for (const char* vendor : {"claude", "codex"}) {
    // The sleep gives a second install time to cut in. Each install runs two steps of start and
    // end, so two installs must leave four unbroken pairs in the log, whichever goes first.
    fake(vendor, "echo start >> \"" + (tmp_ / "order.log").string() + "\"\nsleep 0.2\necho end >> \"" +
                     (tmp_ / "order.log").string() + "\"\n");
  }
  // A placeholder that the thread overwrites. It may be read only after join(), which is also what
  // makes the thread's write visible here.
  lib::Result<Library> ra = lib::Error{"not run"};
  std::thread t([&] { ra = install_extension(dir(), a.id); });
  auto rb = install_extension(dir(), b.id);
  t.join();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(testing::read_file(tmp_ / "order.log"), "start\nend\nstart\nend\nstart\nend\nstart\nend\n");
  // Both flags must be in the saved library: had the installs loaded it at the same time, the
  // later save would have erased the other's flag.
  auto final_lib = load_agent_library(dir());
  for (const auto& e : final_lib->extensions) EXPECT_TRUE(e.installed) << e.name;
}

TEST(ExtensionRules, CliPathCharacters) {
  // Spaces, backslashes, a drive colon, and letters and digits beyond ASCII are allowed, so
  // ordinary home folders pass.
  for (std::string_view ok : {"/home/user/.local/share/dev.quorvelle.app/agent-library/imports/x",
                              "/home/Jos\xC3\xA9 Mu\xC3\xB1oz/data", "C:\\Users\\a_b-c", "/\xD9\xA3\xE4\xB8\xAD"}) {
    EXPECT_FALSE(has_unsupported_cli_path_chars(ok)) << ok;
  }
  // Characters with a meaning to a shell, a newline and a byte that is not valid UTF-8 are each
  // enough to refuse the path.
  for (std::string_view bad : {"/a&b", "/a(b)", "/a;b", "/a$b", "/a'b", "/a\"b", "/a\nb", "/a\xff"}) {
    EXPECT_TRUE(has_unsupported_cli_path_chars(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvelle::agents
