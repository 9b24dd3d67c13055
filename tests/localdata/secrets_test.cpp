#include "localdata/secrets.hpp"
#include "platform/keychain.hpp"

#include "localdata/replies.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <vector>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
using lib::json::array;
using lib::json::object;
using lib::json::value;
using test::fail;
using test::kAstral;
using test::ok;
using test::repeat;
using testing::read_file;
using testing::run_capture;
using testing::TestApp;
using testing::write_file;

value loaded(std::string_view v) { return object{{"success", true}, {"value", v}}; }
value not_loaded() { return object{{"success", false}, {"value", nullptr}}; }
// The keyring answered holding no value for the key.
value missing() { return object{{"success", false}, {"value", nullptr}, {"missing", true}}; }
value deleted(bool d) { return object{{"success", d}}; }

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_keychain(); }
  fs::path index() { return t.data_dir() / "secrets-index.json"; }
  TestApp t;
};

TEST_F(Secrets, SaveListLoadAndSaveAgainWithoutRewritingTheIndex) {
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-1"}, {"value", "sk-one"}}).value, ok());
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"apikey-1"}));
  EXPECT_EQ(read_file(index()), "[\n  \"apikey-1\"\n]");
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-1"}}).value, loaded("sk-one"));

  ino_t before = inode_of(index());
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-1"}, {"value", "sk-two"}}).value, ok());
  EXPECT_EQ(inode_of(index()), before);  // an atomic rewrite would give a new file
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-1"}}).value, loaded("sk-two"));

  // The value lives in the credential store, under secret:<key>.
  EXPECT_EQ(*platform::keychain_get("secret:apikey-1").value, std::optional<std::string>("sk-two"));
}

TEST_F(Secrets, IndexIsSortedAndWrittenOneKeyPerLine) {
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "b"}, {"value", "1"}}).value, ok());
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "a"}, {"value", "2"}}).value, ok());
  EXPECT_EQ(read_file(index()), "[\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "a"}}).value, deleted(true));
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "b"}}).value, deleted(true));
  EXPECT_EQ(read_file(index()), "[]");
  EXPECT_EQ(t.invoke("secrets_list").value, array());
}

TEST_F(Secrets, SaveRefusals) {
  struct Case {
    const char* name;
    object args;
    value reply;
  };
  const std::string too_long = "Secret value is too long: the OS keychain stores at most 1280 characters";
  const Case cases[] = {
      {"empty value", {{"key", "k"}, {"value", ""}}, fail("Invalid secret value")},
      {"number", {{"key", "k"}, {"value", 5}}, fail("Invalid secret value")},
      {"null", {{"key", "k"}, {"value", nullptr}}, fail("Invalid secret value")},
      {"absent", {{"key", "k"}}, fail("Invalid secret value")},
      {"object", {{"key", "k"}, {"value", object{{"v", "x"}}}}, fail("Invalid secret value")},
      {"bad key first", {{"key", ".k"}, {"value", 5}}, fail("Invalid secret key")},
      {"double dot", {{"key", "a..b"}, {"value", "v"}}, fail("Invalid secret key")},
      {"reserved name", {{"key", "aux"}, {"value", "v"}}, fail("Invalid secret key")},
      {"1281 units", {{"key", "k"}, {"value", repeat("x", 1281)}}, fail(too_long)},
      {"641 astral", {{"key", "k"}, {"value", repeat(kAstral, 641)}}, fail(too_long)},
      {"1279 and one astral", {{"key", "k"}, {"value", repeat("x", 1279) + kAstral}}, fail(too_long)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.invoke("secrets_save", c.args).value, c.reply);
  }
  EXPECT_FALSE(fs::exists(index()));
  EXPECT_FALSE(platform::keychain_get("secret:k").value->has_value());
  // A key that is not a JSON string is refused by the command frame.
  EXPECT_FALSE(t.invoke("secrets_save", {{"key", 7}, {"value", "v"}}).ok);
}

TEST_F(Secrets, LongestValuesAreStored) {
  struct Case {
    const char* key;
    std::string value;
  };
  const Case cases[] = {
      {"bmp-1280", repeat("x", 1280)},
      {"astral-640", repeat(kAstral, 640)},
      {"mixed", repeat("\xC3\xA9", 1278) + kAstral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(t.invoke("secrets_save", {{"key", c.key}, {"value", c.value}}).value, ok());
    EXPECT_EQ(t.invoke("secrets_load", {{"key", c.key}}).value, loaded(c.value));
  }
  // The longest key the rule admits works for secrets (nothing is named after it on disk).
  std::string key(255, 'k');
  ASSERT_EQ(t.invoke("secrets_save", {{"key", key}, {"value", "v"}}).value, ok());
  EXPECT_EQ(t.invoke("secrets_load", {{"key", key}}).value, loaded("v"));
}

TEST_F(Secrets, LoadAndDeleteOfBadOrMissingKeys) {
  for (const char* key : {".hidden", "a..b", "", "a/b"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(t.invoke("secrets_load", {{"key", key}}).value, not_loaded());
    EXPECT_EQ(t.invoke("secrets_delete", {{"key", key}}).value, fail("Invalid secret key"));
  }
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "never"}}).value, missing());
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "never"}}).value, deleted(false));
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(Secrets, IndexIsReadStrictly) {
  fs::create_directories(t.data_dir());
  struct Case {
    const char* name;
    std::string text;
    array listed;
  };
  const Case cases[] = {
      {"a number among strings", R"(["b","a","a","../x",5])", {}},
      {"strings only", R"(["b","a","a","../x"])", {"a", "b"}},
      {"not an array", R"({"a":1})", {}},
      {"not JSON", "[\"a\",", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(index(), c.text);
    EXPECT_EQ(t.invoke("secrets_list").value, c.listed);
  }
  // Saving rewrites a cleaned index.
  write_file(index(), R"(["b","a","a","../x"])");
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "c"}, {"value", "v"}}).value, ok());
  EXPECT_EQ(read_file(index()), "[\n  \"a\",\n  \"b\",\n  \"c\"\n]");
}

std::vector<fs::path> kept_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("secrets-index.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

TEST_F(Secrets, AnIndexThatCannotBeReadIsKeptAsideBeforeItIsWrittenOver) {
  fs::create_directories(t.data_dir());
  const std::string broken = "[\"github-token\", \"openai-key\"";  // a hand edit that lost its end
  write_file(index(), broken);
  EXPECT_EQ(t.invoke("secrets_list").value, array());  // listing alone changes nothing
  EXPECT_TRUE(kept_aside(t.data_dir()).empty());

  testing::LogCapture logs;
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "c"}, {"value", "v"}}).value, ok());
  std::string logged = logs.text();
  EXPECT_EQ(read_file(index()), "[\n  \"c\"\n]");
  auto aside = kept_aside(t.data_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_TRUE(
      std::regex_match(aside[0].filename().string(), std::regex(R"(secrets-index\.json\.corrupt-\d{8}T\d{6}Z)")))
      << aside[0];
  EXPECT_NE(
      logged.find("secrets-index.json could not be read as a list of secret names; kept it as " + aside[0].string()),
      std::string::npos)
      << logged;

  // The fresh index is an index: the next save adds to it, nothing more is kept aside.
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "d"}, {"value", "v"}}).value, ok());
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"c", "d"}));
  EXPECT_EQ(kept_aside(t.data_dir()).size(), 1u);

  // A second broken index in the same second gets a name of its own.
  write_file(index(), "{}");
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "e"}, {"value", "v"}}).value, ok());
  write_file(index(), "7");
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "f"}, {"value", "v"}}).value, ok());
  EXPECT_EQ(kept_aside(t.data_dir()).size(), 3u);
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"f"}));
}

TEST_F(Secrets, IndexRemovedByHandIsRebuiltFromTheNextSave) {
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "old"}, {"value", "v-old"}}).value, ok());
  fs::remove(index());
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "new"}, {"value", "v-new"}}).value, ok());
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"new"}));
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "old"}}).value, loaded("v-old"));
  // Deleting a key that is in the index but not in the store still drops the line.
  ASSERT_TRUE(platform::keychain_delete("secret:new").ok());
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "new"}}).value, deleted(false));
  EXPECT_EQ(t.invoke("secrets_list").value, array());
}

// A key list that cannot be written (read-only here; a full disk takes the
// same path): a save or delete that would change it is refused before the
// keyring is touched, so the list, the keyring and the reply agree. A save of
// a listed key needs no list change and goes through.
void list_cannot_be_written(TestApp& t) {
  const fs::path index = t.data_dir() / "secrets-index.json";
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "k0"}, {"value", "v0"}}).value, ok());
  // In the keyring without a line in the list (the list was removed by hand).
  ASSERT_TRUE(platform::keychain_set("secret:k-unlisted", "old").ok());
  // A read-only index is refused by the atomic write, even for root.
  ASSERT_EQ(::chmod(index.c_str(), 0444), 0);
  const value denied = fail("Error: Permission denied (os error 13)");

  EXPECT_EQ(t.invoke("secrets_save", {{"key", "k1"}, {"value", "v1"}}).value, denied);
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "k1"}}).value, missing());
  // An earlier value stays as it was.
  EXPECT_EQ(t.invoke("secrets_save", {{"key", "k-unlisted"}, {"value", "new"}}).value, denied);
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "k-unlisted"}}).value, loaded("old"));
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "k0"}}).value, denied);
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "k0"}}).value, loaded("v0"));
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "k0"}, {"value", "v0b"}}).value, ok());
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "k0"}}).value, loaded("v0b"));
  EXPECT_EQ(read_file(index), "[\n  \"k0\"\n]");
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"k0"}));

  ASSERT_EQ(::chmod(index.c_str(), 0644), 0);
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "k0"}}).value, deleted(true));
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "k0"}}).value, missing());
  EXPECT_EQ(t.invoke("secrets_list").value, array());
  platform::keychain_delete("secret:k-unlisted");
}

TEST_F(Secrets, AListThatCannotBeWrittenRefusesSavesAndDeletesThatWouldChangeIt) { list_cannot_be_written(t); }

// An index that exists but cannot be read holds names nobody knows: a save
// refuses before it stores anything, and never writes the index over.
TEST_F(Secrets, IndexThatCannotBeReadIsNeverWrittenOver) {
  // A folder where the index file should be: reading fails, for root too.
  fs::create_directories(index() / "inside");
  testing::LogCapture logs;
  EXPECT_EQ(t.invoke("secrets_save", {{"key", "unread-k"}, {"value", "v1"}}).value,
            fail("Error: the list of secret names " + index().string() +
                 " could not be read (Is a directory (os error 21)); it was not changed"));
  std::string logged = logs.text();
  EXPECT_NE(logged.find("secrets save error for key unread-k: the list of secret names"), std::string::npos) << logged;
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "unread-k"}}).value, missing());
  EXPECT_TRUE(fs::is_directory(index() / "inside"));
  EXPECT_EQ(t.invoke("secrets_list").value, array());
}

TEST_F(Secrets, ConcurrentSavesAllReachTheIndex) {
  std::vector<std::future<testing::Reply>> replies;
  for (int i = 0; i < 16; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return t.invoke("secrets_save", {{"key", "k" + std::to_string(i)}, {"value", "v" + std::to_string(i)}});
    }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().value, ok());
  EXPECT_EQ(t.invoke("secrets_list").value.as_array().size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(t.invoke("secrets_load", {{"key", "k" + std::to_string(i)}}).value, loaded("v" + std::to_string(i)));
  }
}

TEST_F(Secrets, SecretToolFindsASavedSecret) {
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-openai"}, {"value", "sk-visible-to-secret-tool"}}).value, ok());
  int status = 0;
  auto out = run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:apikey-openai"},
                         status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "sk-visible-to-secret-tool");
}

// The command runs in child processes (qv-invoke) so that the store can be
// taken away between calls: the file store for the first calls, then a
// session bus that leads nowhere.
class SecretsAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override { keyring = testing::use_test_keychain(); }

  std::string invoke(const std::vector<std::string>& env, const std::string& command, const std::string& args) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("SPDLOG_LEVEL=trace");
    // Leaks of the child are not this test's concern; a leak report would
    // end it before its buffered reply is written.
    argv.push_back("ASAN_OPTIONS=detect_leaks=0");
    argv.insert(argv.end(), {testing::tool_path("qv-invoke"), command, args});
    int status = 0;
    std::string out = run_capture(argv, status, /*with_stderr=*/true);
    all_output += out;
    return out;
  }
  std::string reply_line(const std::string& out) {
    // The reply is the last line that starts with "{" or "[".
    std::string last;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(pos, end - pos);
      if (!line.empty() && (line[0] == '{' || line[0] == '[')) last = line;
      pos = end + 1;
    }
    return last;
  }

  const std::vector<std::string> no_store{"-u", "SECRET_BACKEND", "-u", "DISPLAY",
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qv-bus"};
  fs::path keyring;
  std::string all_output;
  TestApp t;  // HOME and the data folder for the children
};

TEST_F(SecretsAcrossProcesses, IndexStaysConsistentWhenTheStoreFailsMidway) {
  EXPECT_EQ(reply_line(invoke({}, "secrets_save", R"({"key":"mid-a","value":"value-a-5Qz"})")), R"({"success":true})");
  EXPECT_EQ(reply_line(invoke({}, "secrets_save", R"({"key":"mid-b","value":"value-b-5Qz"})")), R"({"success":true})");

  // The store goes away: a save fails before the index is touched.
  std::string out = invoke(no_store, "secrets_save", R"({"key":"mid-c","value":"value-c-5Qz"})");
  // The page gets one sentence on how to get a store; the log keeps the store's own message.
  EXPECT_EQ(reply_line(out), R"({"success":false,"error":"No credential store is available: install and unlock a )"
                             R"(keyring such as gnome-keyring or KeePassXC's Secret Service, then try again."})")
      << out;
  EXPECT_NE(out.find("secrets save error for key mid-c: Error: Couldn't access platform secure storage"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file(t.data_dir() / "secrets-index.json"), "[\n  \"mid-a\",\n  \"mid-b\"\n]");
  // A delete without the store removes nothing from it, so the line stays,
  // and the reply says why.
  EXPECT_EQ(reply_line(invoke(no_store, "secrets_delete", R"({"key":"mid-a"})")),
            R"({"success":false,"error":"No credential store is available: install and unlock a )"
            R"(keyring such as gnome-keyring or KeePassXC's Secret Service, then try again."})");
  EXPECT_EQ(reply_line(invoke(no_store, "secrets_load", R"({"key":"mid-b"})")), R"({"success":false,"value":null})");
  EXPECT_EQ(reply_line(invoke(no_store, "secrets_list", "{}")), R"(["mid-a","mid-b"])");

  // The store is back: a and b are still there, c never was.
  EXPECT_EQ(reply_line(invoke({}, "secrets_load", R"({"key":"mid-a"})")), R"({"success":true,"value":"value-a-5Qz"})");
  EXPECT_EQ(reply_line(invoke({}, "secrets_load", R"({"key":"mid-b"})")), R"({"success":true,"value":"value-b-5Qz"})");
  EXPECT_EQ(reply_line(invoke({}, "secrets_load", R"({"key":"mid-c"})")),
            R"({"success":false,"value":null,"missing":true})");
  EXPECT_EQ(reply_line(invoke({}, "secrets_delete", R"({"key":"mid-a"})")), R"({"success":true})");
  EXPECT_EQ(reply_line(invoke({}, "secrets_delete", R"({"key":"mid-b"})")), R"({"success":true})");
  EXPECT_EQ(reply_line(invoke({}, "secrets_list", "{}")), "[]");
}

TEST_F(SecretsAcrossProcesses, StatusSaysWhetherAStoreCanBeReachedAndStoresNothing) {
  // The file store answers a fresh process within the answer grace, except on
  // a busy machine, where its first opening can take longer: the status then
  // rightly says "waiting", and the next process finds it warm.
  const std::string available =
      R"({"success":true,"available":true,"credentialStore":{"state":"available","text":null,"prompt":false},)"
      R"("writes":[]})";
  std::string answered;
  for (int i = 0; i < 10 && answered != available; ++i) answered = reply_line(invoke({}, "secrets_status", "{}"));
  EXPECT_EQ(answered, available);
  // No session bus to reach a Secret Service on: the page can say so before a
  // save, in the words of the store's own errors.
  const std::string unavailable =
      R"({"success":true,"available":false,"credentialStore":{"state":"unavailable","text":")" +
      std::string(platform::kKeychainUnreachableText) + R"(","prompt":false},"writes":[]})";
  std::string out = invoke(no_store, "secrets_status", "{}");
  EXPECT_EQ(reply_line(out), unavailable) << out;
  EXPECT_EQ(reply_line(invoke(no_store, "secrets_status", "{}")), unavailable);
  // Asking leaves no entry and no index behind.
  EXPECT_EQ(reply_line(invoke({}, "secrets_list", "{}")), "[]");
  EXPECT_FALSE(fs::exists(t.data_dir() / "secrets-index.json"));
}

TEST_F(SecretsAcrossProcesses, NoSecretValueReachesTheLogOrTheDataFolder) {
  const std::string secret = "sk-live-DO-NOT-LEAK-7c1e";
  invoke({}, "secrets_save", R"({"key":"apikey-x","value":")" + secret + R"("})");
  invoke({}, "secrets_save", R"({"key":"apikey-x","value":")" + secret + R"(2"})");
  invoke({}, "secrets_save", R"({"key":"bad..key","value":")" + secret + R"("})");
  invoke(no_store, "secrets_save", R"({"key":"apikey-y","value":")" + secret + R"("})");
  invoke({}, "secrets_list", "{}");
  invoke({}, "secrets_delete", R"({"key":"apikey-x"})");
  invoke({}, "secrets_save", R"({"key":"apikey-z","value":")" + secret + R"("})");
  // Only secrets_load answers a value; its reply is the one place it may appear.
  std::string loaded_out = invoke({}, "secrets_load", R"({"key":"apikey-z"})");
  EXPECT_EQ(reply_line(loaded_out), R"({"success":true,"value":")" + secret + R"("})");
  all_output.erase(all_output.find(reply_line(loaded_out)), reply_line(loaded_out).size());

  EXPECT_EQ(all_output.find("DO-NOT-LEAK"), std::string::npos) << all_output;
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(t.data_dir())) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_file(e.path()).find("DO-NOT-LEAK"), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 1);  // the index at least
  // The store keeps the value encrypted, outside the data folder.
  EXPECT_EQ(read_file(keyring).find("DO-NOT-LEAK"), std::string::npos);
}

// The index of another user (restored from a backup as root, say), which the
// user can replace but not read: the save runs as an ordinary user, since
// root reads every file.
TEST_F(SecretsAcrossProcesses, IndexTheUserCannotReadKeepsItsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the index to another user";
  constexpr uid_t kNobody = 65534;
  fs::path data = t.data_dir();
  fs::create_directories(data);
  // The user may enter the home and replace files in the data folder.
  for (fs::path p = data; p != t.home().parent_path(); p = p.parent_path()) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  }
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  fs::path store = t.home() / "store";
  fs::create_directories(store);
  ASSERT_EQ(::chmod(store.c_str(), 0777), 0);
  const std::string names = "[\n  \"github-token\",\n  \"openai-key\"\n]";
  write_file(data / "secrets-index.json", names);
  ASSERT_EQ(::chmod((data / "secrets-index.json").c_str(), 0200), 0);  // root's, writable, unreadable to others

  std::vector<std::string> as_user{"setpriv",
                                   "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody),
                                   "--clear-groups",
                                   "env",
                                   "SECRET_FILE_TEST_PATH=" + (store / "user.keyring").string()};
  std::vector<std::string> argv = as_user;
  argv.insert(argv.end(), {"SPDLOG_LEVEL=trace", "ASAN_OPTIONS=detect_leaks=0", testing::tool_path("qv-invoke"),
                           "secrets_save", R"({"key":"new-key","value":"v"})"});
  int status = 0;
  std::string out = run_capture(argv, status, /*with_stderr=*/true);
  EXPECT_EQ(reply_line(out), R"({"success":false,"error":"Error: the list of secret names )" +
                                 (data / "secrets-index.json").string() +
                                 R"( could not be read (Permission denied (os error 13)); it was not changed"})")
      << out;
  EXPECT_EQ(read_file(data / "secrets-index.json"), names);
}

// Against a real gnome-keyring (the keyring-daemon test layer).
TEST(SecretsDaemon, SavedSecretIsReadableWithSecretTool) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  TestApp t;
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-daemon"}, {"value", "sk-daemon-" + kAstral}}).value, ok());
  int status = 0;
  EXPECT_EQ(run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:apikey-daemon"},
                        status),
            "sk-daemon-" + kAstral);
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"apikey-daemon"}));
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "apikey-daemon"}}).value, deleted(true));
  EXPECT_EQ(run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:apikey-daemon"},
                        status),
            "");
  EXPECT_NE(status, 0);
}

TEST(SecretsDaemon, AListThatCannotBeWrittenRefusesSavesAndDeletesThatWouldChangeIt) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  TestApp t;
  list_cannot_be_written(t);
  int status = 0;
  EXPECT_EQ(run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", "secret:k1"}, status),
            "");
}

}  // namespace
}  // namespace quorvelle::localdata
