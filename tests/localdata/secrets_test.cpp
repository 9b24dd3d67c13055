#include "localdata/secrets.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

#include "localdata/damaged_lists.hpp"
#include "localdata/replies.hpp"
#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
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
  // Names that fail the key rule are dropped; the rest sorted, each once.
  write_file(index(), R"(["b","a","a","../x"])");
  EXPECT_EQ(t.invoke("secrets_list").value, (array{"a", "b"}));
  // Saving rewrites a cleaned index.
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "c"}, {"value", "v"}}).value, ok());
  EXPECT_EQ(read_file(index()), "[\n  \"a\",\n  \"b\",\n  \"c\"\n]");
}

// Removes every secret the test keyring holds (the process's tests share
// it): a list rebuilt from its names holds just what a case put there.
void empty_keyring() {
  auto held = platform::keychain_list_users("secret:");
  ASSERT_TRUE(held.ok()) << held.error;
  for (const auto& user : *held.value) ASSERT_TRUE(platform::keychain_delete(user).ok()) << user;
}

// A damaged list, whichever command meets it first, is rebuilt from the
// names the keyring holds: no name the keyring holds a value for is dropped
// from it, the damaged file is kept aside, and every listing of the run says
// so. Another program's entries, and the program's own that are not
// secrets, are not listed.
TEST_F(Secrets, ADamagedListIsRebuiltFromTheNamesTheKeyringHolds) {
  enum class First { List, Save, Delete };
  struct Action {
    const char* name;
    First first;
    array listed;  // once it has run
  };
  const Action actions[] = {
      {"listed", First::List, {"k1"}},
      {"k2 saved", First::Save, {"k1", "k2"}},
      {"k1 removed", First::Delete, {}},
  };
  for (const auto& d : test::damaged_lists()) {
    for (const auto& a : actions) {
      SCOPED_TRACE(std::string(d.name) + ", " + a.name);
      TestApp app;  // a data folder of its own
      empty_keyring();
      ASSERT_TRUE(platform::keychain_set("secret:k1", "v1").ok());
      ASSERT_TRUE(platform::keychain_set("auth:token", "t").ok());
      const fs::path list = app.data_dir() / "secrets-index.json";
      fs::create_directories(app.data_dir());
      write_file(list, d.text);

      if (a.first == First::List) {
        auto first = app.invoke("secrets_list");
        ASSERT_TRUE(first.ok) << first.text;
        EXPECT_EQ(first.value.at("keys"), a.listed);
      } else if (a.first == First::Save) {
        ASSERT_EQ(app.invoke("secrets_save", {{"key", "k2"}, {"value", "v2"}}).value, ok());
      } else {
        ASSERT_EQ(app.invoke("secrets_delete", {{"key", "k1"}}).value, deleted(true));
      }
      auto listed = app.invoke("secrets_list");
      ASSERT_TRUE(listed.ok) << listed.text;
      ASSERT_TRUE(listed.value.is_object()) << lib::write_json(listed.value);
      EXPECT_EQ(listed.value.at("keys"), a.listed);
      auto aside = test::kept_aside(app.data_dir());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside[0]), d.text);
      test::expect_rebuilt_notice(listed.value.at("notice"), app.data_dir(), d, aside[0]);
      EXPECT_EQ(app.invoke("secrets_load", {{"key", "k1"}}).value, a.first == First::Delete ? missing() : loaded("v1"));

      // The rebuilt list is a list: a save adds to it, nothing more is kept aside.
      ASSERT_EQ(app.invoke("secrets_save", {{"key", "k3"}, {"value", "v3"}}).value, ok());
      array more = a.listed;
      more.emplace_back("k3");
      EXPECT_EQ(app.invoke("secrets_list").value.at("keys"), more);
      EXPECT_EQ(test::kept_aside(app.data_dir()).size(), 1u);
    }
  }
  empty_keyring();
  platform::keychain_delete("auth:token");
}

TEST_F(Secrets, ADamagedListIsKeptAsideUnderANameOfItsOwn) {
  empty_keyring();
  fs::create_directories(t.data_dir());
  const std::string broken = "[\"github-token\", \"openai-key\"";  // a hand edit that lost its end
  write_file(index(), broken);

  testing::LogCapture logs;
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "c"}, {"value", "v"}}).value, ok());
  std::string logged = logs.text();
  EXPECT_EQ(read_file(index()), "[\n  \"c\"\n]");
  auto aside = test::kept_aside(t.data_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_TRUE(
      std::regex_match(aside[0].filename().string(), std::regex(R"(secrets-index\.json\.corrupt-\d{8}T\d{6}Z)")))
      << aside[0];
  EXPECT_NE(
      logged.find("secrets-index.json could not be read as a list of secret names; kept it as " + aside[0].string()),
      std::string::npos)
      << logged;

  // Damaged lists kept in the same second get names of their own.
  write_file(index(), "{}");
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "e"}, {"value", "v"}}).value, ok());
  write_file(index(), "7");
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "f"}, {"value", "v"}}).value, ok());
  EXPECT_EQ(test::kept_aside(t.data_dir()).size(), 3u);
  EXPECT_EQ(t.invoke("secrets_list").value.at("keys"), (array{"c", "e", "f"}));
  empty_keyring();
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
                 " is a folder, not a plain file: it is neither read nor changed until it is moved away"));
  std::string logged = logs.text();
  EXPECT_NE(logged.find("secrets save error for key unread-k: the list of secret names"), std::string::npos) << logged;
  EXPECT_EQ(t.invoke("secrets_load", {{"key", "unread-k"}}).value, missing());
  EXPECT_TRUE(fs::is_directory(index() / "inside"));
}

// What sits in the place of the key list or of its lock file.
struct Occupant {
  const char* name;
  std::string says;  // how the refusal says what it is
  std::function<void(const fs::path& place, const fs::path& outside)> make;
};

// Opens a FIFO's other end for a moment: a reader waiting in open() goes on
// and reads its end.
void open_other_end(const fs::path& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A key list that is no plain file of a sensible size is read as the program
// reads its own small files: no link followed, no wait on a FIFO, nothing
// past 1 MiB. The list is refused with the reason (never answered as an
// empty list while the keyring holds keys), saves and deletes are refused
// before the keyring is touched, and whatever sits there is left alone.
TEST_F(Secrets, AListThatIsNoPlainSmallFileIsReportedAndLeftAlone) {
  testing::TempDir outside;
  const std::string left_alone = ": it is neither read nor changed until it is moved away";
  const std::vector<Occupant> occupants = {
      {"a link to a list elsewhere", "a symbolic link, not a plain file",
       [](const fs::path& place, const fs::path& outside) {
         write_file(outside / "list.json", R"(["apikey-elsewhere"])");
         fs::create_symlink(outside / "list.json", place);
       }},
      {"a FIFO", "a FIFO, not a plain file",
       [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
      {"a folder", "a folder, not a plain file",
       [](const fs::path& place, const fs::path&) { fs::create_directory(place); }},
      {"a file of 200 MB", "larger than 1 MiB, too large for a list of names",
       [](const fs::path& place, const fs::path&) {
         write_file(place, "[");
         fs::resize_file(place, 200u << 20);
       }},
      // Last: the old reading of it never ends.
      {"a link to /dev/zero", "a symbolic link, not a plain file",
       [](const fs::path& place, const fs::path&) { fs::create_symlink("/dev/zero", place); }},
  };
  for (const auto& o : occupants) {
    SCOPED_TRACE(o.name);
    fs::remove_all(index());
    ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-kept"}, {"value", "v-kept"}}).value, ok());
    fs::remove(index());
    o.make(index(), outside.path());
    const auto type = fs::symlink_status(index()).type();
    auto unstick = [this] {
      if (fs::is_fifo(fs::symlink_status(index()))) open_other_end(index());
    };
    auto call = [&](const std::string& name, object args) {
      auto reply = testing::answered_within([&] { return t.invoke(name, args); }, unstick);
      EXPECT_TRUE(reply) << name << " did not answer";
      return reply.value_or(testing::Reply{});
    };
    const std::string refusal = "Error: the list of secret names " + index().string() + " is " + o.says + left_alone;

    auto listed = call("secrets_list", {});
    EXPECT_FALSE(listed.ok) << "answered " << lib::write_json(listed.value);
    EXPECT_EQ(listed.text, refusal);
    EXPECT_EQ(call("secrets_save", {{"key", "apikey-new"}, {"value", "v-new"}}).value, fail(refusal));
    EXPECT_EQ(call("secrets_delete", {{"key", "apikey-kept"}}).value, fail(refusal));
    EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-new"}}).value, missing());
    EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-kept"}}).value, loaded("v-kept"));
    EXPECT_EQ(fs::symlink_status(index()).type(), type) << "the occupant was replaced";
    if (type == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(index()), 200u << 20);
    }
    EXPECT_TRUE(test::kept_aside(t.data_dir()).empty());
    platform::keychain_delete("secret:apikey-kept");
  }
  EXPECT_EQ(read_file(outside.path() / "list.json"), R"(["apikey-elsewhere"])");
}

// The list's lock cannot be taken (something else in its place, or another
// process holds it past the wait): a save or delete is refused before the
// list or the keyring is touched, with the reason, and after a wait of a few
// seconds at most. Listing needs no lock.
TEST_F(Secrets, AListWhoseLockCannotBeTakenRefusesSavesAndDeletes) {
  testing::TempDir outside;
  const fs::path lock = t.data_dir() / "secrets-index.json.lock";
  const std::string moved = "; nothing is saved or removed until it is moved away";
  const std::vector<Occupant> occupants = {
      {"a symbolic link", "is a symbolic link" + moved,
       [](const fs::path& place, const fs::path& outside) {
         write_file(outside / "notes.txt", "the user's own notes\n");
         fs::create_symlink(outside / "notes.txt", place);
       }},
      {"a dangling symbolic link", "is a symbolic link" + moved,
       [](const fs::path& place, const fs::path& outside) { fs::create_symlink(outside / "none", place); }},
      {"a FIFO", "is a FIFO" + moved,
       [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
      {"a folder", "is a folder" + moved, [](const fs::path& place, const fs::path&) { fs::create_directory(place); }},
      {"held by another process",
       "is held by another process (another Quorvelle on this data folder saving or removing a key); nothing was "
       "changed: try again once it is done",
       nullptr},
  };
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-kept"}, {"value", "v-kept"}}).value, ok());
  const std::string list_before = read_file(index());
  for (const auto& o : occupants) {
    SCOPED_TRACE(o.name);
    fs::remove_all(lock);
    std::optional<testing::HeldLock> holder;
    if (o.make) {
      o.make(lock, outside.path());
    } else {
      holder.emplace(lock);
      ASSERT_TRUE(holder->held());
    }
    const auto type = fs::symlink_status(lock).type();
    auto unstick = [&holder] {
      if (holder) holder->release();
    };
    const value refusal = fail("Error: the lock of the list of secret names, " + lock.string() + ", " + o.says);
    auto saved = testing::answered_within(
        [this] {
          return t.invoke("secrets_save", {{"key", "apikey-new"}, {"value", "v-new"}});
        },
        unstick);
    ASSERT_TRUE(saved) << "the save did not answer";
    EXPECT_EQ(saved->value, refusal);
    auto removed = testing::answered_within(
        [this] {
          return t.invoke("secrets_delete", {{"key", "apikey-kept"}});
        },
        unstick);
    ASSERT_TRUE(removed) << "the delete did not answer";
    EXPECT_EQ(removed->value, refusal);
    EXPECT_EQ(t.invoke("secrets_list").value, (array{"apikey-kept"}));
    EXPECT_EQ(read_file(index()), list_before);
    EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-new"}}).value, missing());
    EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-kept"}}).value, loaded("v-kept"));
    EXPECT_EQ(fs::symlink_status(lock).type(), type) << "the lock's occupant was replaced";
  }
  EXPECT_EQ(read_file(outside.path() / "notes.txt"), "the user's own notes\n");
  EXPECT_FALSE(fs::exists(outside.path() / "none")) << "a file was made at the link's target";
  // Once the lock is a lock file again, saves and deletes go through.
  fs::remove_all(lock);
  EXPECT_EQ(t.invoke("secrets_delete", {{"key", "apikey-kept"}}).value, deleted(true));
  EXPECT_EQ(t.invoke("secrets_list").value, array());
}

// Each change of a key leaves a mark beside its keyring entry's lock
// (keyring-locks/entry-<hash>.last) that the program handles as it handles
// its other small shared files. A leftover "<mark>.tmp" of any kind is never
// written through nor waited on: the mark is written under a fresh name of
// its own and renamed over it, so the user's file a link there names keeps
// its content. Something other than a plain file in the mark's place, or a
// link in the place of the locks' folder, is never followed or replaced: the
// save or delete is refused at once with what it is, in the reply and the
// log, and the key keeps its value and its line.
TEST_F(Secrets, TheChangeMarksAreHandledLikeTheOtherStoreFiles) {
  testing::TempDir outside;
  const std::string user = platform::keychain_secret_user("apikey-kept");
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-kept"}, {"value", "v0"}}).value, ok());
  const fs::path locks = t.data_dir() / "keyring-locks";
  const fs::path lock = *platform::keyring_lock_file(user);
  ASSERT_EQ(lock.parent_path(), locks);
  const fs::path mark = locks / (lock.stem().string() + ".last");
  const fs::path tmp = locks / (lock.stem().string() + ".last.tmp");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(mark)));

  // A mark made by an earlier writer with another mode is written 0600.
  ASSERT_EQ(::chmod(mark.c_str(), 0644), 0);
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-kept"}, {"value", "v1"}}).value, ok());
  struct stat st {};
  ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string notes = "the user's own notes\n";
  const std::string refused_mark = "The change mark of this keyring entry, " + mark.string() + ", ";
  const std::string moved = "; nothing is changed in the keyring until it is moved away.";
  struct Case {
    const char* name;
    fs::path place;
    std::function<void(const fs::path& place)> make;
    std::string says;  // the refusal, or "" when the change is made
  };
  const Case cases[] = {
      {"a leftover temporary mark that is a link to the user's file", tmp,
       [&](const fs::path& place) { fs::create_symlink(outside.path() / "notes.txt", place); }, ""},
      {"a leftover temporary mark that is a FIFO", tmp,
       [](const fs::path& place) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }, ""},
      {"a mark that is a link to the user's file", mark,
       [&](const fs::path& place) { fs::create_symlink(outside.path() / "notes.txt", place); },
       refused_mark + "is a symbolic link" + moved},
      {"a mark that is a FIFO", mark, [](const fs::path& place) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); },
       refused_mark + "is a FIFO" + moved},
      {"a mark that is a folder", mark, [](const fs::path& place) { fs::create_directory(place); },
       refused_mark + "is a folder" + moved},
      {"the locks' folder a link to another folder", locks,
       [&](const fs::path& place) {
         fs::create_directory(outside.path() / "locks");
         fs::rename(place, outside.path() / "locks-before");
         fs::create_symlink(outside.path() / "locks", place);
       },
       "The folder of the keyring entries' locks, " + locks.string() +
           ", is a symbolic link; nothing is changed in the keyring until it can be used."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(outside.path() / "notes.txt", notes);
    fs::remove(tmp);
    ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-kept"}, {"value", "v0"}}).value, ok());
    if (c.place != locks) fs::remove(c.place);
    c.make(c.place);
    const auto type = fs::symlink_status(c.place).type();
    // A writer that opens a FIFO waits for a reader: one is held open until
    // the call has answered (a writer without one would end the test).
    int reader = -1;
    auto unstick = [&] {
      if (fs::is_fifo(fs::symlink_status(c.place))) reader = ::open(c.place.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    auto call = [&](const std::string& name, object args) {
      auto reply = testing::answered_within([&] { return t.invoke(name, args); }, unstick);
      EXPECT_TRUE(reply) << name << " did not answer";
      return reply.value_or(testing::Reply{});
    };
    testing::LogCapture log;
    const value saved = call("secrets_save", {{"key", "apikey-kept"}, {"value", "v-new"}}).value;
    const value removed = call("secrets_delete", {{"key", "apikey-kept"}}).value;
    const std::string logged = log.text();
    if (reader >= 0) ::close(reader);
    if (c.says.empty()) {
      EXPECT_EQ(saved, ok());
      EXPECT_EQ(removed, deleted(true));
      EXPECT_EQ(t.invoke("secrets_list").value, array());
      ASSERT_EQ(::lstat(mark.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(saved, fail(c.says));
      EXPECT_EQ(removed, fail(c.says));
      EXPECT_NE(logged.find("secrets save error for key apikey-kept: " + c.says), std::string::npos) << logged;
      EXPECT_NE(logged.find("secrets delete error for key apikey-kept: " + c.says), std::string::npos) << logged;
      EXPECT_EQ(t.invoke("secrets_list").value, (array{"apikey-kept"}));
      EXPECT_EQ(t.invoke("secrets_load", {{"key", "apikey-kept"}}).value, loaded("v0"));
    }
    EXPECT_EQ(fs::symlink_status(c.place).type(), type) << "the occupant was replaced";
    EXPECT_EQ(read_file(outside.path() / "notes.txt"), notes);
    if (fs::exists(outside.path() / "locks")) {
      EXPECT_TRUE(fs::is_empty(outside.path() / "locks")) << "a file was made in the folder the link names";
    }
    if (c.place == locks) {
      fs::remove(locks);
      fs::rename(outside.path() / "locks-before", locks);
    } else {
      fs::remove_all(c.place);
    }
  }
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

// A damaged list while no keyring can be reached: the names it holds cannot
// be listed, so the list is kept as it is and refused with the reason, and a
// save is refused by the store. Once the store is back the list is rebuilt
// with the name it holds.
TEST_F(SecretsAcrossProcesses, ADamagedListIsKeptUntilTheKeyringCanListItsNames) {
  // A keyring of its own, holding only what this test saves.
  testing::TempDir keyring_dir;
  const std::vector<std::string> own{"SECRET_FILE_TEST_PATH=" + (keyring_dir.path() / "own.keyring").string()};
  ASSERT_EQ(reply_line(invoke(own, "secrets_save", R"({"key":"k1","value":"v1"})")), R"({"success":true})");
  const fs::path list = t.data_dir() / "secrets-index.json";
  const auto& d = test::damaged_lists()[1];
  write_file(list, d.text);

  auto refusal = [](const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Error: the list of secret names")) return line;
    }
    return std::string();
  };
  std::string out = invoke(no_store, "secrets_list", "{}");
  test::expect_damaged_kept(refusal(out), t.data_dir(), d,
                            std::string(platform::kKeychainUnreachableText) +
                                " Quorvelle rebuilds the list from them once the keyring can list them.");
  EXPECT_EQ(reply_line(invoke(no_store, "secrets_save", R"({"key":"k2","value":"v2"})")),
            R"({"success":false,"error":")" + std::string(platform::kKeychainUnreachableText) + R"("})");
  EXPECT_EQ(read_file(list), d.text);
  EXPECT_TRUE(test::kept_aside(t.data_dir()).empty());

  out = invoke(own, "secrets_list", "{}");
  bool parsed = false;
  value listed = lib::parse_json(reply_line(out), parsed);
  ASSERT_TRUE(parsed && listed.is_object()) << out;
  EXPECT_EQ(listed.at("keys"), (array{"k1"}));
  auto aside = test::kept_aside(t.data_dir());
  ASSERT_EQ(aside.size(), 1u);
  test::expect_rebuilt_notice(listed.at("notice"), t.data_dir(), d, aside[0]);
}

TEST_F(SecretsAcrossProcesses, StatusSaysWhetherAStoreCanBeReachedAndStoresNothing) {
  // The file store answers a fresh process within the answer grace, except on
  // a busy machine, where its first opening can take longer: the status then
  // rightly says "waiting", and the next process finds it warm.
  const std::string available =
      R"({"success":true,"available":true,"credentialStore":{"state":"available","text":null,"prompt":false},)"
      R"("writes":[],"unfinished":[]})";
  std::string answered;
  for (int i = 0; i < 10 && answered != available; ++i) answered = reply_line(invoke({}, "secrets_status", "{}"));
  EXPECT_EQ(answered, available);
  // No session bus to reach a Secret Service on: the page can say so before a
  // save, in the words of the store's own errors.
  const std::string unavailable =
      R"({"success":true,"available":false,"credentialStore":{"state":"unavailable","text":")" +
      std::string(platform::kKeychainUnreachableText) + R"(","prompt":false},"writes":[],"unfinished":[]})";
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
  const std::string refusal = "Error: the list of secret names " + (data / "secrets-index.json").string() +
                              " could not be read (Permission denied (os error 13)); it was not changed";
  EXPECT_EQ(reply_line(out), R"({"success":false,"error":")" + refusal + R"("})") << out;
  EXPECT_EQ(read_file(data / "secrets-index.json"), names);
  // The list is refused with the same reason, not answered as empty.
  argv = as_user;
  argv.insert(argv.end(), {"ASAN_OPTIONS=detect_leaks=0", testing::tool_path("qv-invoke"), "secrets_list"});
  out = run_capture(argv, status, /*with_stderr=*/true);
  EXPECT_EQ(status, 1) << out;  // rejected
  EXPECT_NE(out.find(refusal + "\n"), std::string::npos) << out;
}

// Two program instances on one data folder: each a process of its own (this
// executable's SecretsInstance case), saving or deleting keys in rounds that
// both start at the same moment.
constexpr const char* kInstanceVar = "QV_SECRETS_INSTANCE";

// Says this instance reached `round` and waits (a minute at most) until the
// other one did too.
bool meet(const fs::path& place, const std::string& me, const std::string& other, int round) {
  write_file(place / (me + "." + std::to_string(round)), "");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(place / (other + "." + std::to_string(round)))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SecretsInstance, SavesOrDeletesItsKeys) {
  const char* me = std::getenv(kInstanceVar);
  if (me == nullptr) GTEST_SKIP() << "started by the two-instance cases, in a process of its own";
  const std::string other = std::getenv("QV_SECRETS_OTHER"), op = std::getenv("QV_SECRETS_OP");
  const std::string prefix = std::getenv("QV_SECRETS_PREFIX");
  const fs::path place = std::getenv("QV_SECRETS_MEET");
  const int rounds = std::atoi(std::getenv("QV_SECRETS_ROUNDS"));
  // Without the keyring daemon, a keyring file of this instance's own: the
  // list is what the instances share.
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) testing::use_test_keychain();
  TestApp t(fs::path(std::getenv("QV_SECRETS_HOME")));
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(meet(place, me, other, i)) << "round " << i;
    // The deleting instance starts each round a little later than the other,
    // by 0 to 2.75 ms, a different offset round after round: the two calls
    // then overlap at every stage of each other, not only at their starts.
    if (op == "delete") std::this_thread::sleep_for(std::chrono::microseconds((i * 7 % 12) * 250));
    const std::string key = prefix + std::to_string(i);
    auto reply = op == "save" ? t.invoke("secrets_save", {{"key", key}, {"value", "v-" + key}})
                              : t.invoke("secrets_delete", {{"key", key}});
    std::cout << "reply " << key << " " << lib::write_json(reply.value) << std::endl;
  }
}

struct Instance {
  std::string name, op, prefix;
};

// Runs two instances at once on the data folder of `home` for `rounds`
// rounds; answers each key's replies ("<instance> <reply>"), in order.
std::map<std::string, std::vector<std::string>> run_two_instances(const fs::path& home, const Instance& a,
                                                                  const Instance& b, int rounds) {
  testing::TempDir place;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto run = [&](const Instance& me, const Instance& other) {
    int status = -1;
    std::string out = run_capture(
        {"env", std::string(kInstanceVar) + "=" + me.name, "QV_SECRETS_OTHER=" + other.name, "QV_SECRETS_OP=" + me.op,
         "QV_SECRETS_PREFIX=" + me.prefix, "QV_SECRETS_MEET=" + place.path().string(),
         "QV_SECRETS_ROUNDS=" + std::to_string(rounds), "QV_SECRETS_HOME=" + home.string(),
         "ASAN_OPTIONS=detect_leaks=0", exe, "--gtest_filter=SecretsInstance.*"},
        status, true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return out;
  };
  auto first = std::async(std::launch::async, run, a, b);
  auto second = std::async(std::launch::async, run, b, a);
  std::map<std::string, std::vector<std::string>> replies;
  for (auto [name, out] : {std::pair{a.name, first.get()}, std::pair{b.name, second.get()}}) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("reply ")) continue;
      std::size_t space = line.find(' ', 6);
      replies[line.substr(6, space - 6)].push_back(name + " " + line.substr(space + 1));
    }
  }
  return replies;
}

// Two instances on one data folder saving keys at the same moments: every
// key an instance was told is saved is listed, and no other (an instance's
// change of the list used to overwrite the other's, dropping its names).
void two_instances_saving_at_once(TestApp& t) {
  constexpr int kRounds = 40;
  auto replies = run_two_instances(t.home(), {"A", "save", "apikey-a"}, {"B", "save", "apikey-b"}, kRounds);
  ASSERT_EQ(replies.size(), 2u * kRounds);
  array saved;
  std::map<std::string, int> refused;
  for (const auto& [key, said] : replies) {
    ASSERT_EQ(said.size(), 1u) << key;
    const std::string& reply = said[0];
    if (reply.ends_with(R"({"success":true})")) {
      saved.emplace_back(key);
    } else {
      // Only a wait for the other instance past the limit may refuse a save.
      EXPECT_NE(reply.find("is held by another process"), std::string::npos) << key << ": " << reply;
      ++refused[reply.substr(0, 1)];
    }
  }
  EXPECT_LT(refused["A"], kRounds);
  EXPECT_LT(refused["B"], kRounds);
  EXPECT_EQ(t.invoke("secrets_list").value, saved);
  for (const auto& key : saved) {
    if (std::getenv("QV_KEYRING_DAEMON") != nullptr) {
      EXPECT_EQ(t.invoke("secrets_load", {{"key", key}}).value, loaded("v-" + std::string(key.as_string()))) << key;
      platform::keychain_delete("secret:" + std::string(key.as_string()));
    }
  }
}

TEST_F(SecretsAcrossProcesses, TwoInstancesSavingAtOnceListEveryKeyTheySaved) { two_instances_saving_at_once(t); }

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

TEST(SecretsDaemon, TwoInstancesSavingAtOnceListEveryKeyTheySaved) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  TestApp t;
  two_instances_saving_at_once(t);
}

// One instance saves a key while another deletes it, round after round on
// fresh keys, both starting at the same moment: the two never cross, so
// each key ends listed exactly when the keyring holds it (a save's name
// used to be taken from the list by the other instance's delete before the
// value landed, or the other way round).
TEST(SecretsDaemon, ASaveAndADeleteOfOneKeyInTwoInstancesNeverCross) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  constexpr int kRounds = 40;
  TestApp t;
  auto replies = run_two_instances(t.home(), {"A", "save", "apikey-x"}, {"B", "delete", "apikey-x"}, kRounds);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRounds));
  const auto listed = t.invoke("secrets_list").value.as_array();
  for (const auto& [key, said] : replies) {
    bool in_list = std::find(listed.begin(), listed.end(), value(key)) != listed.end();
    auto stored = platform::keychain_get("secret:" + key);
    ASSERT_TRUE(stored.ok()) << stored.error;
    EXPECT_EQ(in_list, stored.value->has_value())
        << key << " listed: " << in_list << "; replies: " << said[0] << ", " << (said.size() > 1 ? said[1] : "");
    platform::keychain_delete("secret:" + key);
  }
}

}  // namespace
}  // namespace quorvelle::localdata
