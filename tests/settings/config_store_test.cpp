/*
 * Drives the settings commands through an app with a data folder of its own and compares three
 * views of the result: the command's reply, the merged settings it answers afterwards, and the
 * text of config.json. Reads lay the stored keys over the defaults. A set or a reset goes to the
 * file first, and a failed write leaves the answered settings unchanged. Refusals come back as a
 * successful reply whose value carries success false and an error text, so the tests look inside
 * the value as well as at ok. The last tests run without a data folder and call the typed readers
 * directly.
 */
#include "settings/config_store.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace quorvelle::settings {
namespace {

using namespace quorvelle::lib;

namespace fs = std::filesystem;
using testing::read_file;
using testing::Reply;
using testing::TestApp;
using testing::write_file;

// Keeps the object's own key order, so comparing the result with a vector checks order as well as
// membership. The value must be an object, since as_object fails on anything else.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The order matters: tests compare it whole, and one of them relies on mcp.port being at index 4.
const std::vector<std::string> kDefaultKeys = {
    "terminal.defaultShell", "appearance.themeId", "appearance.reduceMotion", "notifications.enabled",
    "mcp.port",              "mcp.autoStart",      "messaging.autoDeliver"};

// GoogleTest builds a new fixture for each test, so every test starts with its own app and no
// saved settings.
class Settings : public ::testing::Test {
 protected:
  fs::path config_file() { return app.data_dir() / "config.json"; }
  // The folder is created first because a fresh app has none until something is saved. Call this
  // before the first command if that command is meant to see the text.
  void seed(const std::string& text) {
    fs::create_directories(app.data_dir());
    write_file(config_file(), text);
  }
  std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(app.data_dir()))
      if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  }
  TestApp app;
};

TEST_F(Settings, FreshInstallAnswersDefaultsAndWritesNothing) {
  Reply port = app.invoke("config_get", {{"key", "mcp.port"}});
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(port.value, json::value(3847));
  Reply all = app.invoke("config_get_all");
  EXPECT_EQ(keys_of(all.value), kDefaultKeys);
  EXPECT_EQ(all.value.at("appearance.themeId"), json::value("zuravedez-azar"));
  // Reading must leave no trace on disk, neither the file nor the folder that would hold it.
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(app.data_dir()));
}

TEST_F(Settings, LoginShellIsTheDefaultShell) {
  testing::ScopedEnv shell("SHELL", "/usr/bin/zsh");
  EXPECT_EQ(config_defaults().at("terminal.defaultShell"), json::value("/usr/bin/zsh"));
}

TEST_F(Settings, GetWithoutAStringKeyIsNull) {
  // No key, a boolean, a null and a number all give a null value in a successful reply, not a
  // rejected call.
  for (json::object args : {json::object{}, json::object{{"key", true}}, json::object{{"key", nullptr}},
                            json::object{{"key", 5}}}) {
    Reply r = app.invoke("config_get", args);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  }
  // A proper string key with neither a stored value nor a default is null as well.
  EXPECT_TRUE(app.invoke("config_get", {{"key", "brisquel.guardMcpCommands"}}).value.is_null());
}

TEST_F(Settings, FileKeysMergeOverDefaultsInOrder) {
  // The custom key stands first in the file but is expected last. The stored mcp.port replaces the
  // default's value without moving it from index 4, while a key without a default is appended at
  // index 7.
  seed(R"({"custom.key": "x", "mcp.port": 4000})");
  Reply all = app.invoke("config_get_all");
  std::vector<std::string> expected = kDefaultKeys;
  expected.push_back("custom.key");
  EXPECT_EQ(keys_of(all.value), expected);
  EXPECT_EQ(all.value.at("mcp.port"), json::value(4000));
}

TEST_F(Settings, StoredNullWinsOverTheDefault) {
  seed(R"({"mcp.port": null})");
  EXPECT_TRUE(app.invoke("config_get", {{"key", "mcp.port"}}).value.is_null());
  // The stored null hides the default from config_get, so the fallback to 3847 here comes from
  // config_mcp_port and not from the merge.
  EXPECT_EQ(config_mcp_port(config_get_value(app.app(), "mcp.port")), 3847);
}

TEST_F(Settings, SetWritesTheWholeObjectIndented) {
  Reply r = app.invoke("config_set", {{"key", "mcp.port"}, {"value", 4100}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(write_json(r.value), R"({"success":true})");
  // The default shell depends on the environment of the machine, so the expected text takes it
  // from config_defaults. The rest is compared byte for byte: two-space indent, all seven keys
  // although one was set, and no newline at the end.
  std::string shell(config_defaults().at("terminal.defaultShell").as_string());
  EXPECT_EQ(read_file(config_file()),
            "{\n"
            "  \"terminal.defaultShell\": \"" + shell + "\",\n"
            "  \"appearance.themeId\": \"zuravedez-azar\",\n"
            "  \"appearance.reduceMotion\": false,\n"
            "  \"notifications.enabled\": true,\n"
            "  \"mcp.port\": 4100,\n"
            "  \"mcp.autoStart\": true,\n"
            "  \"messaging.autoDeliver\": true\n"
            "}");
  EXPECT_EQ(app.invoke("config_get", {{"key", "mcp.port"}}).value, json::value(4100));
}

TEST_F(Settings, SetNullRemovesTheKeyAndMovesTheLastKeyIntoItsPlace) {
  ASSERT_TRUE(app.invoke("config_set", {{"key", "extra"}, {"value", 1}}).ok);
  // Setting null removes the key instead of storing a null. Before this call the file holds eight
  // keys with extra at index 7; taking mcp.port out of index 4 puts extra there, and the two keys
  // behind it stay where they were.
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", nullptr}}).ok);
  bool ok = false;
  json::value file = parse_json(read_file(config_file()), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"terminal.defaultShell", "appearance.themeId",
                                                     "appearance.reduceMotion", "notifications.enabled", "extra",
                                                     "mcp.autoStart", "messaging.autoDeliver"}));
  EXPECT_EQ(app.invoke("config_get", {{"key", "mcp.port"}}).value, json::value(3847));
  // The merged view shows the default again in its own place.
  EXPECT_EQ(keys_of(app.invoke("config_get_all").value)[4], "mcp.port");
}

TEST_F(Settings, KeyRules) {
  struct Case {
    json::object args;
    bool success;
  };
  // One character of four UTF-8 bytes, which takes two units in UTF-16. The limit of 128 counts
  // those units: 64 of them make 128 and pass although they are 256 bytes, and 65 make 130 and
  // fail although they are far fewer than 128 characters.
  std::string astral = "\xF0\x9F\x98\x80";
  std::string astral64, astral65;
  for (int i = 0; i < 64; ++i) astral64 += astral;
  astral65 = astral64 + astral;
  const std::vector<Case> cases = {
      {{{"key", std::string(128, 'k')}, {"value", 1}}, true},
      {{{"key", std::string(129, 'k')}, {"value", 1}}, false},
      {{{"key", astral64}, {"value", 1}}, true},
      {{{"key", astral65}, {"value", 1}}, false},
      {{{"key", ""}, {"value", 1}}, false},
      {{{"key", 5}, {"value", 1}}, false},
      {{{"value", 1}}, false},
      {{{"key", "mcp.port"}, {"value", "text"}}, true},
  };
  for (const auto& c : cases) {
    Reply r = app.invoke("config_set", c.args);
    // A refused key is still an answered call, so ok holds for all cases and the outcome is in the
    // value.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.at("success"), json::value(c.success)) << write_json(c.args);
    if (!c.success) {
      EXPECT_EQ(r.value.at("error"), json::value("Invalid config key"));
    }
  }
  // A text port is stored as given; the reader falls back to 3847.
  EXPECT_EQ(config_mcp_port(config_get_value(app.app(), "mcp.port")), 3847);
}

TEST_F(Settings, ResetWritesDefaultsAndDropsOtherKeys) {
  ASSERT_TRUE(app.invoke("config_set", {{"key", "custom"}, {"value", "x"}}).ok);
  Reply r = app.invoke("config_reset");
  EXPECT_EQ(write_json(r.value), R"({"success":true})");
  EXPECT_EQ(keys_of(app.invoke("config_get_all").value), kDefaultKeys);
  // The merged view alone could hide a leftover in the file, so the file's own keys are compared
  // too.
  bool ok = false;
  EXPECT_EQ(keys_of(parse_json(read_file(config_file()), ok)), kDefaultKeys);
}

TEST_F(Settings, MalformedFileIsKeptAsideBeforeTheFirstWrite) {
  // The first two are valid JSON but not objects, the third does not parse. All three are treated
  // alike.
  for (const char* text : {"[]", "\"text\"", "{not json"}) {
    SCOPED_TRACE(text);
    // Each text needs its own folder, or the copies set aside by earlier rounds would break the
    // count of one below.
    TestApp fresh;
    fs::create_directories(fresh.data_dir());
    write_file(fresh.data_dir() / "config.json", text);
    EXPECT_EQ(fresh.invoke("config_get", {{"key", "mcp.port"}}).value, json::value(3847));
    EXPECT_EQ(read_file(fresh.data_dir() / "config.json"), text);  // reading touches nothing
    ASSERT_EQ(fresh.invoke("config_set", {{"key", "mcp.port"}, {"value", 4000}}).value.at("success"),
              json::value(true));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(fresh.data_dir())) {
      std::string name = e.path().filename().string();
      if (name.rfind("config.json.corrupt-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The suffix is a date of eight digits, a T, a time of six digits and a Z. The copy must hold
    // the original text unchanged.
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(config\.json\.corrupt-\d{8}T\d{6}Z)")));
    EXPECT_EQ(read_file(aside[0]), text);
    bool ok = false;
    EXPECT_TRUE(parse_json(read_file(fresh.data_dir() / "config.json"), ok).is_object());
  }
}

TEST_F(Settings, UnreadableFileIsNeverOverwritten) {
  // A folder where the file should be: reading fails with something other than "not found".
  fs::create_directories(config_file());
  EXPECT_EQ(app.invoke("config_get", {{"key", "mcp.port"}}).value, json::value(3847));
  Reply set = app.invoke("config_set", {{"key", "mcp.port"}, {"value", 4000}});
  EXPECT_EQ(set.value.at("success"), json::value(false));
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // message depends on the system error.
  EXPECT_EQ(std::string(set.value.at("error").as_string()).rfind("Error: ", 0), 0u);
  Reply reset = app.invoke("config_reset");
  EXPECT_EQ(reset.value.at("success"), json::value(false));
  EXPECT_TRUE(fs::is_directory(config_file()));
  // Still the default: the refused 4000 must not linger in memory either.
  EXPECT_EQ(app.invoke("config_get", {{"key", "mcp.port"}}).value, json::value(3847));
}

TEST_F(Settings, FailedSaveKeepsCacheAndFile) {
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", 4000}}).ok);
  std::string before = read_file(config_file());
  // A read-only config.json is refused by the atomic write, even for root.
  ASSERT_EQ(::chmod(config_file().c_str(), 0444), 0);
  Reply set = app.invoke("config_set", {{"key", "mcp.port"}, {"value", 5000}});
  // The text after the prefix is the system's message for a denied write.
  EXPECT_EQ(write_json(set.value), R"({"success":false,"error":"Error: Permission denied"})");
  Reply reset = app.invoke("config_reset");
  EXPECT_EQ(reset.value.at("success"), json::value(false));
  EXPECT_EQ(read_file(config_file()), before);
  // Both the refused set and the refused reset leave the running settings as they were.
  EXPECT_EQ(app.invoke("config_get", {{"key", "mcp.port"}}).value, json::value(4000));
}

// A dotfile manager keeps config.json as a link into the user's dotfiles:
// saving replaces the file the link names and leaves the link in place.
TEST_F(Settings, SavingThroughALinkKeepsTheLink) {
  testing::TempDir dotfiles;
  fs::create_directories(dotfiles / "qv");
  fs::create_directories(app.data_dir());
  struct Case {
    const char* name;
    fs::path link_text;  // what config.json points at
    fs::path file;       // the file that must hold the settings
  };
  // In the second case config.json names chain.json, a relative text resolved against the link's
  // own folder, and chain.json leads on to chained.json. Saving has to follow both steps to reach
  // the real file.
  const Case cases[] = {
      {"absolute link", dotfiles / "qv" / "config.json", dotfiles / "qv" / "config.json"},
      {"relative link to a link", fs::path("chain.json"), dotfiles / "qv" / "chained.json"},
  };
  fs::create_symlink(dotfiles / "qv" / "chained.json", app.data_dir() / "chain.json");
  int port = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, R"({"mcp.port": 1234})");
    // In the first round there is nothing to remove, which is no error. In the second this removes
    // the link and leaves the file it names.
    fs::remove(config_file());
    fs::create_symlink(c.link_text, config_file());
    // Each round saves a different port, 4001 and then 4002, so neither the seeded 1234 nor the
    // previous round's value can pass for a fresh save.
    ++port;
    Reply set = app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}});
    ASSERT_EQ(write_json(set.value), R"({"success":true})");
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(fs::read_symlink(config_file()), c.link_text);
    bool ok = false;
    json::value saved = parse_json(read_file(c.file), ok);
    ASSERT_TRUE(ok) << read_file(c.file);
    EXPECT_EQ(saved.at("mcp.port"), json::value(port));
  }
  // A link that leads in a circle is refused and nothing is written.
  fs::remove(config_file());
  // The link names itself, so following it never reaches a file.
  fs::create_symlink("config.json", config_file());
  Reply looped = app.invoke("config_set", {{"key", "mcp.port"}, {"value", 9000}});
  EXPECT_EQ(looped.value.at("success"), json::value(false));
  EXPECT_TRUE(fs::is_symlink(config_file()));
}

// Each set rewrites the whole object, so two sets that started from the same old state would lose
// one key. All eight keys in the file show that the sets build on one another.
TEST_F(Settings, ConcurrentSetsAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      Reply r = app.invoke("config_set", {{"key", "k" + std::to_string(i)}, {"value", i}});
      EXPECT_EQ(r.value.at("success"), json::value(true));
    });
  }
  for (auto& t : threads) t.join();
  bool ok = false;
  json::value file = parse_json(read_file(config_file()), ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file.at("k" + std::to_string(i)), json::value(i));
}

TEST(SettingsWithoutDataFolder, CommandsSayTheFolderIsUnavailable) {
  // The empty last argument stands for the missing data folder. The context is put together by
  // hand here, so shared state and commands must both be registered before the first call.
  auto app = std::make_shared<AppContext>(std::make_shared<Runtime>(2, 2), nullptr, std::nullopt);
  app::register_shared_state(*app);
  struct R : Responder {
    void resolve(json::value v) override { p.set_value(std::move(v)); }
    // A rejection fulfils the promise too; otherwise the waiting get would block instead of
    // letting the comparison fail.
    void reject(std::string) override { p.set_value(json::value("rejected")); }
    std::promise<json::value> p;
  };
  auto call = [&](std::string name, json::object args) {
    auto r = std::make_shared<R>();
    // The future is taken before the call goes out, and get then waits for the reply, whichever
    // thread delivers it.
    auto f = r->p.get_future();
    app->invoke(CommandCall{std::move(name), std::move(args), "main", r});
    return f.get();
  };
  app::register_commands(app->commands());
  // The folder check comes before the key-length check.
  EXPECT_EQ(write_json(call("config_set", {{"key", ""}, {"value", 1}})),
            R"({"success":false,"error":"App data directory unavailable"})");
  // A key that is not a string is refused before the folder is looked at. With the empty key
  // above, the order is type, folder, length.
  EXPECT_EQ(write_json(call("config_set", {{"key", 5}})), R"({"success":false,"error":"Invalid config key"})");
  EXPECT_EQ(write_json(call("config_reset", {})), R"({"success":false,"error":"App data directory unavailable"})");
  // Reads need no folder and answer from the defaults.
  EXPECT_EQ(call("config_get", {{"key", "mcp.port"}}), json::value(3847));
  EXPECT_EQ(keys_of(call("config_get_all", {})), kDefaultKeys);
  app->runtime().shutdown();
}

TEST(SettingsReaders, McpPortRule) {
  bool ok = false;
  struct Case {
    const char* json;
    int port;
  };
  // Accepted ports are integers from 1 to 65535, and both ends are tried along with their
  // neighbours 0 and 65536. The form counts as well: 4e3 equals 4000 but parses as a
  // floating-point number, so it falls back to 3847.
  for (const Case& c : std::vector<Case>{{"4000", 4000}, {"1", 1}, {"65535", 65535}, {"0", 3847}, {"-1", 3847},
                                         {"65536", 3847}, {"3847.0", 3847}, {"4e3", 3847}, {"\"4000\"", 3847},
                                         {"null", 3847}}) {
    EXPECT_EQ(config_mcp_port(parse_json(c.json, ok)), c.port) << c.json;
  }
  // The two readers differ on values that are not booleans: config_is_true wants a real true, so
  // the text "true" fails, while config_not_false accepts null and 0 and refuses a real false.
  EXPECT_TRUE(config_is_true(json::value(true)));
  EXPECT_FALSE(config_is_true(json::value("true")));
  EXPECT_TRUE(config_not_false(json::value(nullptr)));
  EXPECT_TRUE(config_not_false(json::value(0)));
  EXPECT_FALSE(config_not_false(json::value(false)));
}

}  // namespace
}  // namespace quorvelle::settings
