#include "localdata/account.hpp"

#include "localdata/replies.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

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
using testing::TestApp;
using testing::write_file;



TEST(AccountSave, StoresTrimmedKnownMembersOnly) {
  struct Case {
    const char* name;
    object account;
    std::string file;
  };
  const Case cases[] = {
      {"blanks around email, extra members dropped",
       {{"id", 7}, {"name", " Ada "}, {"email", "  ada@example.org  "}, {"token", "x"}},
       "{\n  \"email\": \"ada@example.org\",\n  \"name\": \"Ada\"\n}"},
      {"email of blanks only", {{"email", "   "}, {"name", "N"}}, "{\n  \"email\": \"\",\n  \"name\": \"N\"\n}"},
      {"unicode white space trimmed", {{"email", "\xE2\x80\x83" "a@b\xC2\xA0"}, {"name", "\tN\n"}},
       "{\n  \"email\": \"a@b\",\n  \"name\": \"N\"\n}"},
      {"avatar 0", {{"email", "a@b"}, {"name", "N"}, {"avatar", 0}}, "{\n  \"email\": \"a@b\",\n  \"name\": \"N\"\n}"},
      {"avatar 0.0", {{"email", "a@b"}, {"name", "N"}, {"avatar", 0.0}},
       "{\n  \"email\": \"a@b\",\n  \"name\": \"N\"\n}"},
      {"avatar false", {{"email", "a@b"}, {"name", "N"}, {"avatar", false}},
       "{\n  \"email\": \"a@b\",\n  \"name\": \"N\"\n}"},
      {"avatar null", {{"email", "a@b"}, {"name", "N"}, {"avatar", nullptr}},
       "{\n  \"email\": \"a@b\",\n  \"name\": \"N\"\n}"},
      {"avatar empty", {{"email", "a@b"}, {"name", "N"}, {"avatar", ""}},
       "{\n  \"email\": \"a@b\",\n  \"name\": \"N\",\n  \"avatar\": \"\"\n}"},
      {"avatar trimmed", {{"avatar", " https://x/a.png "}, {"email", "a@b"}, {"name", "N"}},
       "{\n  \"email\": \"a@b\",\n  \"name\": \"N\",\n  \"avatar\": \"https://x/a.png\"\n}"},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(t.invoke("account_save", {{"account", c.account}}).value, ok());
    EXPECT_EQ(read_file(t.data_dir() / "account.json"), c.file);
  }
}

TEST(AccountSave, BoundsCountUtf16UnitsBeforeTrimming) {
  struct Case {
    const char* name;
    object account;
    value reply;
  };
  const Case cases[] = {
      {"email 320 with blanks", {{"email", "  " + repeat("e", 316) + "  "}, {"name", "N"}}, ok()},
      {"email 321 with blanks", {{"email", "  " + repeat("e", 317) + "  "}, {"name", "N"}}, fail("Invalid email")},
      {"email 160 astral", {{"email", repeat(kAstral, 160)}, {"name", "N"}}, ok()},
      {"email 161 astral", {{"email", repeat(kAstral, 161)}, {"name", "N"}}, fail("Invalid email")},
      {"name 200", {{"email", "a@b"}, {"name", repeat("n", 200)}}, ok()},
      {"name 201", {{"email", "a@b"}, {"name", repeat("n", 201)}}, fail("Invalid name")},
      {"avatar 2048", {{"email", "a@b"}, {"name", "N"}, {"avatar", repeat("u", 2048)}}, ok()},
      {"avatar 2049", {{"email", "a@b"}, {"name", "N"}, {"avatar", repeat("u", 2049)}}, fail("Invalid avatar URL")},
      {"avatar 1024 astral and one more", {{"email", "a@b"}, {"name", "N"}, {"avatar", repeat(kAstral, 1024) + "u"}},
       fail("Invalid avatar URL")},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.invoke("account_save", {{"account", c.account}}).value, c.reply);
  }
}

TEST(AccountSave, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    const char* name;
    object args;
    std::string error;
  };
  const Case cases[] = {
      {"absent", {}, "Invalid account data"},
      {"null", {{"account", nullptr}}, "Invalid account data"},
      {"array", {{"account", array{1}}}, "Invalid account data"},
      {"string", {{"account", "a@b"}}, "Invalid account data"},
      {"no email", {{"account", object{{"name", "N"}}}}, "Invalid email"},
      {"empty email", {{"account", object{{"email", ""}, {"name", "N"}}}}, "Invalid email"},
      {"email number, bad name too", {{"account", object{{"email", 5}, {"name", 5}}}}, "Invalid email"},
      {"no name", {{"account", object{{"email", "a@b"}}}}, "Invalid name"},
      {"empty name, bad avatar", {{"account", object{{"email", "a@b"}, {"name", ""}, {"avatar", true}}}},
       "Invalid name"},
      {"avatar true", {{"account", object{{"email", "a@b"}, {"name", "N"}, {"avatar", true}}}}, "Invalid avatar URL"},
      {"avatar 1", {{"account", object{{"email", "a@b"}, {"name", "N"}, {"avatar", 1}}}}, "Invalid avatar URL"},
      {"avatar array", {{"account", object{{"email", "a@b"}, {"name", "N"}, {"avatar", array{}}}}},
       "Invalid avatar URL"},
      {"avatar object", {{"account", object{{"email", "a@b"}, {"name", "N"}, {"avatar", object{}}}}},
       "Invalid avatar URL"},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.invoke("account_save", c.args).value, fail(c.error));
  }
  EXPECT_FALSE(fs::exists(t.data_dir()));
}

TEST(AccountRecord, LoadDeleteAndHandEditedFiles) {
  TestApp t;
  const value none = object{{"success", false}, {"account", nullptr}};
  EXPECT_EQ(t.invoke("account_load").value, none);
  EXPECT_EQ(t.invoke("account_delete").value, (object{{"success", false}}));

  ASSERT_EQ(t.invoke("account_save", {{"account", object{{"email", "a@b"}, {"name", "N"}}}}).value, ok());
  EXPECT_EQ(t.invoke("account_load").value,
            (object{{"success", true}, {"account", object{{"email", "a@b"}, {"name", "N"}}}}));
  EXPECT_EQ(t.invoke("account_delete").value, ok());
  EXPECT_EQ(t.invoke("account_load").value, none);
  EXPECT_EQ(t.invoke("account_delete").value, (object{{"success", false}}));

  // Whatever JSON the file holds is answered unvalidated; anything else is nothing.
  write_file(t.data_dir() / "account.json", "42");
  EXPECT_EQ(t.invoke("account_load").value, (object{{"success", true}, {"account", 42}}));
  write_file(t.data_dir() / "account.json", "{\"email\":");
  EXPECT_EQ(t.invoke("account_load").value, none);
}

TEST(AccountRecord, FailedWriteKeepsTheOldFile) {
  TestApp t;
  ASSERT_EQ(t.invoke("account_save", {{"account", object{{"email", "old@b"}, {"name", "N"}}}}).value, ok());
  const fs::path file = t.data_dir() / "account.json";
  std::string before = read_file(file);
  // A target without its write bit is refused by the atomic write and kept.
  fs::permissions(file, fs::perms::owner_read);
  EXPECT_EQ(t.invoke("account_save", {{"account", object{{"email", "new@b"}, {"name", "N"}}}}).value,
            fail("Error: Permission denied (os error 13)"));
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(t.invoke("account_load").value.at("account").at("email"), value("old@b"));

  // The data folder cannot be created where a file stands.
  TestApp u;
  fs::create_directories(u.data_dir().parent_path());
  write_file(u.data_dir(), "x");
  EXPECT_EQ(u.invoke("account_save", {{"account", object{{"email", "a@b"}, {"name", "N"}}}}).value,
            fail("Error: Not a directory (os error 20)"));
  EXPECT_EQ(read_file(u.data_dir()), "x");
}

}  // namespace
}  // namespace quorvelle::localdata
