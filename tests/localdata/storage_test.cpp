#include "localdata/keys.hpp"
#include "localdata/storage.hpp"

#include "localdata/replies.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
using lib::json::object;
using lib::json::value;
using test::fail;
using test::kAstral;
using test::ok;
using test::repeat;
using testing::read_file;
using testing::TestApp;
using testing::write_file;


TEST(StorageKeys, AcceptedAndRefusedKeys) {
  struct Case {
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"a", true},
      {"A-b_c.1", true},
      {"COM0", true},
      {"LPT10", true},
      {"CONSOLE", true},
      {"aux-1", true},
      {"ends.", true},
      {std::string(208, 'k'), true},
      {"", false},
      {".a", false},
      {"a..b", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {"CON", false},
      {"con", false},
      {"Nul.json", false},
      {"com1", false},
      {"LPT9.x", false},
      {std::string(256, 'k'), false},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE("key '" + c.key + "'");
    EXPECT_EQ(secret_key_check(c.key).has_value(), c.accepted);
    auto r = t.invoke("storage_save", {{"key", c.key}, {"data", object{{"x", 1}}}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, c.accepted ? ok() : fail("Invalid storage key"));
    std::error_code ec;
    EXPECT_EQ(fs::exists(t.data_dir() / "workspaces" / (c.key + ".json"), ec), c.accepted);
  }
  // Long keys: the save's temporary name stays within the 255-byte name
  // limit of Linux file systems, so every key whose "<key>.json" fits is
  // saved and read back; past 250 characters the document's own name does
  // not fit and the save fails with the system's text.
  for (std::size_t length : {208u, 209u, 230u, 250u}) {
    std::string key(length, 'k');
    SCOPED_TRACE(length);
    EXPECT_EQ(t.invoke("storage_save", {{"key", key}, {"data", length}}).value, ok());
    EXPECT_EQ(t.invoke("storage_load", {{"key", key}}).value, value(length));
  }
  std::string longest(255, 'k');
  EXPECT_EQ(secret_key_check(longest), longest);
  for (std::size_t length : {251u, 255u}) {
    EXPECT_EQ(t.invoke("storage_save", {{"key", std::string(length, 'k')}, {"data", 1}}).value,
              fail("Error: File name too long (os error 36)"));
  }
  // No temporary file was left behind.
  for (const auto& e : fs::directory_iterator(t.data_dir() / "workspaces")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST(StorageKeys, RefusedKeyCreatesNothing) {
  TestApp t;
  EXPECT_EQ(t.invoke("storage_save", {{"key", "../escape"}, {"data", 1}}).value, fail("Invalid storage key"));
  EXPECT_EQ(t.invoke("storage_delete", {{"key", "a..b"}}).value, fail("Invalid storage key"));
  EXPECT_EQ(t.invoke("storage_load", {{"key", "../x"}}).value, value(nullptr));
  EXPECT_FALSE(fs::exists(t.data_dir() / "workspaces"));
  EXPECT_FALSE(fs::exists(t.home() / "escape.json"));
  // A key that is not a JSON string is refused by the command frame.
  EXPECT_FALSE(t.invoke("storage_save", {{"key", 5}}).ok);
  EXPECT_FALSE(t.invoke("storage_load", {}).ok);
}

TEST(StorageDocuments, WrittenIndentedInArrivalOrderAndReadBack) {
  TestApp t;
  bool parsed = false;
  value doc = lib::parse_json(R"({"b":1,"a":[],"c":{"z":"\u00e9","y":[1.5,null,true]},"d":{}})", parsed);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(t.invoke("storage_save", {{"key", "layout"}, {"data", doc}}).value, ok());
  EXPECT_EQ(read_file(t.data_dir() / "workspaces" / "layout.json"),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"z\": \"\xC3\xA9\",\n    \"y\": [\n      1.5,\n"
            "      null,\n      true\n    ]\n  },\n  \"d\": {}\n}");
  EXPECT_EQ(t.invoke("storage_load", {{"key", "layout"}}).value, doc);

  // Saving again replaces the document; no temporary file stays behind.
  ASSERT_EQ(t.invoke("storage_save", {{"key", "layout"}, {"data", "v2"}}).value, ok());
  EXPECT_EQ(t.invoke("storage_load", {{"key", "layout"}}).value, value("v2"));
  int files = 0;
  for (auto& e : fs::directory_iterator(t.data_dir() / "workspaces")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(StorageDocuments, NullMissingAndBrokenDocumentsLoadAsNull) {
  TestApp t;
  ASSERT_EQ(t.invoke("storage_save", {{"key", "empty"}}).value, ok());
  EXPECT_EQ(read_file(t.data_dir() / "workspaces" / "empty.json"), "null");
  EXPECT_EQ(t.invoke("storage_load", {{"key", "empty"}}).value, value(nullptr));
  EXPECT_EQ(t.invoke("storage_load", {{"key", "never-saved"}}).value, value(nullptr));

  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"trailing white space", "{\"a\": 1}\n\t ", true},
      {"not JSON", "{\"a\": ", false},
      {"two values", "1 2", false},
      {"invalid UTF-8", "\"\xFF\"", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t.data_dir() / "workspaces" / "hand.json", c.text);
    auto r = t.invoke("storage_load", {{"key", "hand"}});
    if (c.loads) {
      EXPECT_EQ(r.value, (object{{"a", 1}}));
    } else {
      EXPECT_EQ(r.value, value(nullptr));
    }
  }
  // A folder with a document's name loads as null too.
  fs::create_directories(t.data_dir() / "workspaces" / "dir.json");
  EXPECT_EQ(t.invoke("storage_load", {{"key", "dir"}}).value, value(nullptr));
}

TEST(StorageList, CreatesTheFolderAndListsOnlyJsonNamesInByteOrder) {
  TestApp t;
  EXPECT_EQ(t.invoke("storage_list").value, value(lib::json::array()));
  EXPECT_TRUE(fs::is_directory(t.data_dir() / "workspaces"));

  for (const char* k : {"ab", "a", "B"}) ASSERT_EQ(t.invoke("storage_save", {{"key", k}, {"data", 1}}).value, ok());
  auto ws = t.data_dir() / "workspaces";
  write_file(ws / "NOTES.JSON", "1");
  write_file(ws / ".x.json.0b5c2f6e-2f8a-4a61-9d0e-1f2a3b4c5d6e.tmp", "1");
  write_file(ws / ".json", "1");
  write_file(ws / "readme.txt", "1");
  write_file(ws / "bad..name.json", "1");  // listed: the key rule is not applied to listings
  write_file(ws / "\xFF.json", "1");       // not valid UTF-8: skipped
  fs::create_directories(ws / "sub.json");  // folders are not told apart
  EXPECT_EQ(t.invoke("storage_list").value, (lib::json::array{"", "B", "a", "ab", "bad..name", "sub"}));
}

TEST(StorageDelete, RemovesFilesAndWordsFailuresNodeStyle) {
  TestApp t;
  auto ws = t.data_dir() / "workspaces";
  ASSERT_EQ(t.invoke("storage_save", {{"key", "doc"}, {"data", 1}}).value, ok());
  ::chmod((ws / "doc.json").c_str(), 0400);  // read-only files are deleted too
  EXPECT_EQ(t.invoke("storage_delete", {{"key", "doc"}}).value, ok());
  EXPECT_FALSE(fs::exists(ws / "doc.json"));

  EXPECT_EQ(t.invoke("storage_delete", {{"key", "doc"}}).value,
            fail("Error: ENOENT: no such file or directory, unlink '" + (ws / "doc.json").string() + "'"));

  // A folder of that name is not removed.
  fs::create_directories(ws / "folder.json" / "inner");
  auto r = t.invoke("storage_delete", {{"key", "folder"}});
  ASSERT_EQ(r.value.at("success"), value(false));
  EXPECT_EQ(r.value.at("error").as_string(),
            "Error: Is a directory (os error 21), unlink '" + (ws / "folder.json").string() + "'");
  EXPECT_TRUE(fs::exists(ws / "folder.json" / "inner"));
}

TEST(StorageSave, FailureKeepsTheOldDocumentAndAnswersTheSystemText) {
  TestApp t;
  ASSERT_EQ(t.invoke("storage_save", {{"key", "keep"}, {"data", "old"}}).value, ok());
  // The document path is now a folder: the atomic write cannot replace it.
  auto ws = t.data_dir() / "workspaces";
  fs::remove(ws / "keep.json");
  fs::create_directories(ws / "keep.json");
  EXPECT_EQ(t.invoke("storage_save", {{"key", "keep"}, {"data", "new"}}).value,
            fail("Error: Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(ws / "keep.json"));

  // The workspaces folder cannot be created where a file stands.
  TestApp u;
  fs::create_directories(u.data_dir());
  write_file(u.data_dir() / "workspaces", "not a folder");
  auto r = u.invoke("storage_save", {{"key", "a"}, {"data", 1}});
  EXPECT_EQ(r.value, fail("Error: Not a directory (os error 20)"));
  EXPECT_EQ(read_file(u.data_dir() / "workspaces"), "not a folder");
  EXPECT_EQ(u.invoke("storage_list").value, value(lib::json::array()));
}

}  // namespace
}  // namespace quorvelle::localdata
