// The agent library file, its reading and writing rules, profiles and
// defaults, against real files in a temporary folder.
#include "agents/library.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the agent library's parsing, saving, profile and environment functions against a fresh
// temporary folder, comparing results, exact error texts and the bytes on disk. The fixture points
// HOME into that folder and gives the two directory variables no value, so default locations land
// under the temporary home. Several tests go through save_agent_profile, which reads library.json,
// changes it and writes it back, so successive calls in a test build on the same file. The last
// test needs no folder and checks extension names and UUID forms as plain strings.
class AgentLibrary : public ::testing::Test {
 protected:
  AgentLibrary()
      : home_("HOME", (tmp_ / "home").string()),
        claude_("CLAUDE_CONFIG_DIR", std::nullopt),
        codex_("CODEX_HOME", std::nullopt) {}
  // The fixture does not create this folder: the first test relies on it being absent, and a test
  // that plants its own library.json creates it first.
  fs::path dir() const { return tmp_ / "agent-library"; }
  std::string file_text() const { return testing::read_file(dir() / "library.json"); }

  // Must stay declared before the environment members: members are constructed in declaration
  // order, and home_ is initialised from tmp_.
  TempDir tmp_;
  ScopedEnv home_, claude_, codex_;
};

TEST_F(AgentLibrary, MissingFileIsEmptyAndNothingIsCreated) {
  auto lib = list_extensions(dir());
  ASSERT_TRUE(lib.ok());
  // Pins the compact form as well as the emptiness: profiles, extensions, defaults in that order,
  // without spaces.
  EXPECT_EQ(extensions_state_json(*lib), R"({"profiles":[],"extensions":[],"defaults":{}})");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(AgentLibrary, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted are surrounding spaces, unknown keys and arrays standing for objects with their
  // fields by position. A missing key, a wrongly typed value, trailing text and empty input are
  // refused. The order matters, because the fourth row is used again by index after the loop.
  const Case cases[] = {
      {R"(  {"profiles":[],"extensions":[],"defaults":{}}  )", true},
      {R"({"profiles":[],"extensions":[],"defaults":{},"other":1})", true},
      {R"([[],[],{}])", true},
      {R"({"profiles":[["11111111-1111-4111-8111-111111111111","claude","Work"]],"extensions":[{"id":"x","provider":"p","profileId":"default","name":"n","kind":"skill","installed":true,"more":0}],"defaults":{"codex":"default"}})",
       true},
      {R"({"profiles":[],"extensions":[]})", false},  // no defaults
      {R"({"profiles":[{"id":"a","provider":"claude"}],"extensions":[],"defaults":{}})", false},
      {R"({"profiles":[],"extensions":[{"id":"a","provider":"c","profileId":"d","name":"n","kind":"k","installed":"yes"}],"defaults":{}})",
       false},
      {R"({"profiles":[],"extensions":[],"defaults":{"claude":1}})", false},
      {R"({"profiles":[],"extensions":[],"defaults":{}} x)", false},
      {R"({"profiles":{},"extensions":[],"defaults":{}})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_library(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      // The parser sees only text, so its message has no path; the folder-level calls add one, as
      // the unreadable-library test shows.
      EXPECT_EQ(r.error().message, "The agent library could not be read");
    }
  }
  // Index 3 is the row whose profile is an array, read in the order id, provider, name. A row
  // inserted above it would shift the index.
  auto r = parse_agent_library(cases[3].text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->profiles.at(0), (Profile{"11111111-1111-4111-8111-111111111111", "claude", "Work"}));
  EXPECT_TRUE(r->extensions.at(0).installed);
  EXPECT_EQ(r->defaults.at("codex"), "default");
}

TEST_F(AgentLibrary, FileIsIndentedInKeyOrderWithoutFinalNewline) {
  Library lib;
  lib.profiles.push_back({"11111111-1111-4111-8111-111111111111", "codex", "Ops"});
  lib.extensions.push_back({"22222222-2222-4222-8222-222222222222", "codex", "default", "tool", "plugin", false});
  lib.defaults["codex"] = "default";
  ASSERT_TRUE(save_agent_library(dir(), lib).ok());
  // Compared as a whole so that a change of indentation, key order or final newline shows up, not
  // only a change of values.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"11111111-1111-4111-8111-111111111111\",\n"
            "      \"provider\": \"codex\",\n"
            "      \"name\": \"Ops\"\n"
            "    }\n"
            "  ],\n"
            "  \"extensions\": [\n"
            "    {\n"
            "      \"id\": \"22222222-2222-4222-8222-222222222222\",\n"
            "      \"provider\": \"codex\",\n"
            "      \"profileId\": \"default\",\n"
            "      \"name\": \"tool\",\n"
            "      \"kind\": \"plugin\",\n"
            "      \"installed\": false\n"
            "    }\n"
            "  ],\n"
            "  \"defaults\": {\n"
            "    \"codex\": \"default\"\n"
            "  }\n"
            "}");
  // Reading the file back must give an equal Library, so the written form loses no field.
  auto back = load_agent_library(dir());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, lib);
}

// Until the user repairs or removes an unreadable library, every command
// says which file it is and nothing writes over it: a save that started
// afresh would drop every earlier profile and extension record from view.
TEST_F(AgentLibrary, UnreadableLibraryIsNamedAndNeverReplaced) {
  fs::create_directories(dir());
  // The profile in it is well formed and only "defaults" is missing, so a save that carried on
  // with an empty library would lose a readable record.
  const std::string broken =
      R"({"profiles":[["11111111-1111-4111-8111-111111111111","claude","Work"]],"extensions":[]})";
  const std::string expected =
      "The agent library could not be read: repair or remove " + (dir() / "library.json").string();
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The folder case has to come last: the check after the loop looks for its inner "x".
  const Case cases[] = {
      {"not a library (no defaults)", [&] { testing::write_file(dir() / "library.json", broken); }},
      {"not a file", [&] { fs::create_directories(dir() / "library.json" / "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all rather than remove, since the previous case may have left a folder with something
    // in it.
    fs::remove_all(dir() / "library.json");
    c.make();
    auto listed = list_extensions(dir());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message, expected);
    // The two uses of the call are tried: a name without an id adds a profile, an id with an empty
    // name chooses a default. Both must stop at the unreadable library.
    auto added = save_agent_profile(dir(), "claude", "Home", std::nullopt);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message, expected);
    auto chosen = save_agent_profile(dir(), "codex", "", std::string("default"));
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error().message, expected);
    // Nothing set aside, nothing written, no profile folder made.
    std::vector<std::string> names;
    // Listing the whole folder catches a renamed copy, a temporary file or a new "profiles" folder
    // alike, as each would add a second name.
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"library.json"});
  }
  EXPECT_TRUE(fs::is_directory(dir() / "library.json" / "x"));
  // Once removed, the library starts empty and saves again.
  fs::remove_all(dir() / "library.json");
  EXPECT_TRUE(save_agent_profile(dir(), "claude", "Home", std::nullopt).ok());
}

TEST_F(AgentLibrary, ProfileNames) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: refused
  };
  std::string three_bytes;
  // With the next test rows this shows that the limit counts bytes: 27 characters make 81 bytes
  // and are refused, while dropping one whole character with substr(3) leaves 78 and passes.
  for (int i = 0; i < 27; ++i) three_bytes += "\xE2\x82\xAC";  // 27 x U+20AC = 81 bytes
  // Outer white space is trimmed, but a control character inside the name refuses it. The literals
  // are split before "b" because b is a hex digit and would otherwise be read as part of the \x
  // escape.
  const Case cases[] = {
      {"  Work account \t", "Work account"},
      {"\xE3\x80\x80Wide\xE3\x80\x80", "Wide"},  // ideographic spaces trimmed
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {three_bytes, std::nullopt},
      {three_bytes.substr(3), three_bytes.substr(3)},  // 26 characters, 78 bytes
      {"a\tb", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {"a\xC2\x85"
       "b",
       std::nullopt},  // U+0085
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  // Accepted rows pile up in one library file, and a new profile is appended, so back() is the one
  // just saved.
  for (const auto& c : cases) {
    auto r = save_agent_profile(dir(), "codex", c.name, std::nullopt);
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
      EXPECT_EQ(r->profiles.back().name, *c.stored);
      EXPECT_EQ(r->profiles.back().provider, "codex");
      EXPECT_TRUE(parses_as_uuid(r->profiles.back().id));
      // Saving a profile also makes its folder, named after the generated id.
      EXPECT_TRUE(fs::is_directory(dir() / "profiles" / r->profiles.back().id));
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, "Enter a profile name (1\u201380 characters)");
    }
  }
}

TEST_F(AgentLibrary, VendorIsCheckedBeforeAnyFileIsRead) {
  fs::create_directories(dir());
  // Text that cannot be parsed proves the order of the checks: had the file been read first, the
  // error would name the unreadable library instead of the provider.
  testing::write_file(dir() / "library.json", "not json");
  // "Claude" differs from the accepted name only by its capital, so the match is case-sensitive.
  for (const char* vendor : {"Claude", "gemini", ""}) {
    auto r = save_agent_profile(dir(), vendor, "x", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Unknown provider");
  }
  EXPECT_EQ(file_text(), "not json");
}

TEST_F(AgentLibrary, FiftyProfilesOfBothVendorsAtMost) {
  // Odd numbers go to claude and even ones to codex, 25 each, so the refusal of the next one shows
  // a limit on the total, not per vendor.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(save_agent_profile(dir(), i % 2 ? "claude" : "codex", "p" + std::to_string(i), std::nullopt).ok());
  }
  auto r = save_agent_profile(dir(), "claude", "one more", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Profile limit reached");
  // Loaded again from disk, so the refused profile was not stored either.
  EXPECT_EQ(load_agent_library(dir())->profiles.size(), 50u);
}

TEST_F(AgentLibrary, ChoosingDefaults) {
  auto codex = save_agent_profile(dir(), "codex", "Ops", std::nullopt);
  ASSERT_TRUE(codex.ok());
  std::string codex_id = codex->profiles.back().id;

  // The id exists but belongs to a codex profile; a vendor's default must be one of its own.
  auto wrong = save_agent_profile(dir(), "claude", "", codex_id);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "Unknown agent profile");

  // "default" stands for the vendor's own configuration folder and needs no profile record.
  auto own = save_agent_profile(dir(), "claude", "", std::string("default"));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->defaults.at("claude"), "default");
  EXPECT_FALSE(fs::exists(tmp_ / "home" / ".claude"));  // only checked, not created

  // With an id given the name is not used: the profile count below stays at one.
  auto chosen = save_agent_profile(dir(), "codex", "ignored", codex_id);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->defaults.at("codex"), codex_id);
  EXPECT_EQ(chosen->profiles.size(), 1u);
  // The same default again rewrites the file.
  std::string canonical = file_text();
  // The added spaces still parse but change the bytes, so a save that skipped an unchanged default
  // would leave them in place.
  testing::write_file(dir() / "library.json", " " + canonical + " ");
  ASSERT_TRUE(save_agent_profile(dir(), "codex", "", codex_id).ok());
  EXPECT_EQ(file_text(), canonical);
}

TEST_F(AgentLibrary, ProfileConfigDirAndEnv) {
  // Overrides the fixture's setting for this test; as a local it is destroyed before the fixture's
  // own member, so the two undo in the right order.
  ScopedEnv codex_home("CODEX_HOME", (tmp_ / "custom-codex").string());
  // Handed straight to the functions without a library file, which lets an id that is no UUID be
  // listed.
  std::vector<Profile> profiles = {
      {"11111111-1111-4111-8111-111111111111", "claude", "A"},
      {"not-a-uuid", "codex", "B"},
      {"{22222222-2222-4222-8222-222222222222}", "codex", "C"},
  };
  struct Case {
    const char* vendor;
    const char* id;
    std::string expect;  // a path, or an error text
    bool ok;
  };
  // A UUID leads to a folder under "profiles" spelled exactly as the id is, braces included. The
  // first id belongs to claude and is therefore unknown for codex, and "not-a-uuid" is refused
  // although it is listed.
  const Case cases[] = {
      {"codex", "default", (tmp_ / "custom-codex").string(), true},
      {"claude", "default", (tmp_ / "home" / ".claude").string(), true},
      {"claude", "11111111-1111-4111-8111-111111111111",
       (dir() / "profiles" / "11111111-1111-4111-8111-111111111111").string(), true},
      {"codex", "{22222222-2222-4222-8222-222222222222}",
       (dir() / "profiles" / "{22222222-2222-4222-8222-222222222222}").string(), true},
      {"codex", "11111111-1111-4111-8111-111111111111", "Unknown agent profile", false},
      {"codex", "not-a-uuid", "Invalid profile ID", false},
      {"gemini", "default", "Unknown provider", false},
  };
  for (const auto& c : cases) {
    auto r = profile_config_dir(dir(), profiles, c.vendor, c.id);
    ASSERT_EQ(r.ok(), c.ok) << c.vendor << " " << c.id;
    EXPECT_EQ(r.ok() ? r->string() : r.error().message, c.expect);
  }
  auto env = profile_env(dir(), profiles, "codex", "default");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, (ProfileEnv{{"CODEX_HOME", (tmp_ / "custom-codex").string()}}));
  // Building the environment creates the folder, unlike choosing a default, which only checks.
  EXPECT_TRUE(fs::is_directory(tmp_ / "custom-codex"));
  auto claude = profile_env(dir(), profiles, "claude", "11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(claude->begin()->first, "CLAUDE_CONFIG_DIR");
  EXPECT_TRUE(fs::is_directory(claude->begin()->second));
}

TEST(AgentLibraryRules, ExtensionNamesAndUuids) {
  for (std::string good : {std::string("a"), std::string("9lives"), std::string("my-plugin_2"), std::string(80, 'a')}) {
    EXPECT_TRUE(is_valid_extension_name(good)) << good;
  }
  // The first character must be a letter or digit, and an accented letter does not count as one.
  for (std::string_view bad : {"", "-a", "_a", "a b", "a.b", "a/b", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_FALSE(is_valid_extension_name(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_extension_name(std::string(81, 'a')));
  // Hyphens are optional, and braces, the urn prefix and capital hex digits are accepted.
  for (std::string_view good :
       {"11111111-1111-4111-8111-111111111111", "11111111111141118111111111111111",
        "{11111111-1111-4111-8111-111111111111}", "urn:uuid:11111111-1111-4111-8111-111111111111",
        "ABCDEF01-1111-4111-8111-111111111111"}) {
    EXPECT_TRUE(parses_as_uuid(good)) << good;
  }
  // Near misses: one digit short, a non-hex g, an unclosed brace. Ids become folder names, so a
  // relative path must not pass.
  for (std::string_view bad :
       {"", "default", "11111111-1111-4111-8111-11111111111", "11111111-1111-4111-8111-11111111111g", "../../etc",
        "{11111111-1111-4111-8111-111111111111"}) {
    EXPECT_FALSE(parses_as_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvelle::agents
