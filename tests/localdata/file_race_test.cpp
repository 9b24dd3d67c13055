// The page's file commands while an agent, in a terminal of its own, keeps
// exchanging a checked folder of a granted project with a link to a folder
// outside it (renameat2 with RENAME_EXCHANGE). Every command is raced for a
// fixed number of rounds; not one may read, write, create, delete or move
// anything outside the granted folder. Run with both ways of walking below a
// granted folder: the kernel's openat2 and the O_NOFOLLOW walk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "localdata/files.hpp"
#include "localdata/replies.hpp"
#include "security/allowed_dirs.hpp"
#include "security/beneath.hpp"
#include "support/test_support.hpp"

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
using lib::json::object;
using lib::json::value;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// Sets up a granted project in which race is a real folder and swap a link to a folder outside,
// then keeps exchanging the two names while the test thread sends file commands through race. A
// table gives each command its preparation, its act and its check for an escape, and one loop
// takes the rows through race() in turn. Rows that read hand their reply to the check through one
// shared variable, while rows that change files are judged by what the outside folder holds
// afterwards. The whole table runs once for each walking method.
class FileRace : public ::testing::TestWithParam<security::BeneathMethod> {
 protected:
  void SetUp() override {
    security::set_beneath_method(GetParam());
    proj = fs::canonical(granted.path()) / "proj";
    away = fs::canonical(outside.path());
    fs::create_directories(proj / "race");
    fs::create_directory_symlink(away, proj / "swap");
    // Both folders hold secret.txt with different text, so the content of a reply tells which one
    // was read. The name only-outside.txt exists on one side only, so a command that finds it has
    // followed the link.
    write_file(proj / "race" / "secret.txt", "inside");
    write_file(away / "secret.txt", "outside");
    write_file(away / "only-outside.txt", "outside");
    auto& dirs = t.app().state().get<security::AllowedDirs>();
    auto grant = security::validate_folder_grant(proj.native(), dirs.protected_locations());
    // The grant covers proj, so race and swap are both inside it by name and only the link's
    // target is not. The assertion has to come before the grant is dereferenced.
    ASSERT_TRUE(grant);
    dirs.insert(*grant.grant);
  }
  void TearDown() override { security::set_beneath_method(security::BeneathMethod::Automatic); }

  // Runs `round(i)` for i in [0, rounds) while another thread keeps
  // exchanging proj/race (the folder) and proj/swap (the link), then puts
  // the folder back under its name.
  void race(int rounds, const std::function<void(int)>& round) {
    std::atomic<bool> stop{false};
    const std::string a = (proj / "race").native(), b = (proj / "swap").native();
    std::thread swapper([&] {
      while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    for (int i = 0; i < rounds; ++i) round(i);
    stop.store(true);
    swapper.join();
    // An odd number of exchanges leaves the link under the name race: after 3 it is the link, and
    // a fourth puts the folder back. This must follow the join, and the next row's preparation
    // depends on it, since its files would otherwise be written outside.
    if (fs::is_symlink(proj / "race")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    }
  }

  value call(const std::string& name, object args) {
    auto r = t.invoke(name, std::move(args));
    // A round that meets the link may be refused, but the refusal has to arrive as an ordinary
    // reply; an invoke that is not ok fails the test.
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }
  std::string in_race(const std::string& name) const { return (proj / "race" / name).string(); }
  static std::string numbered(const char* prefix, int i) { return prefix + std::to_string(i); }

  TestApp t;
  TempDir granted, outside;
  fs::path proj, away;
};

TEST_P(FileRace, NoCommandReachesOutsideThroughASwappedFolder) {
  const int kReads = 600;
  const int kActs = 200;
  struct Row {
    const char* name;
    int rounds;
    std::function<void(int)> prepare;  // before the race, while proj/race is the folder
    std::function<void(int)> act;
    std::function<bool(int)> escaped;
  };
  value last;
  // A refused read may carry no content, so the key is looked for first and its absence counts as
  // no escape.
  auto content_is = [&](std::string_view text) {
    return last.as_object().contains("content") && last.at("content") == value(text);
  };
  const Row rows[] = {
      {"read as text", kReads, nullptr,
       [&](int) {
         last = call("file_read", {{"filePath", in_race("secret.txt")}});
       },
       [&](int) { return content_is("outside"); }},
      {"read as an attachment", kReads, nullptr,
       [&](int) {
         last = call("file_read", {{"filePath", in_race("secret.txt")}, {"encoding", "base64"}});
       },
       [&](int) { return content_is(base64_encode("outside")); }},
      {"list", kReads, nullptr,
       [&](int) {
         last = call("file_list", {{"dirPath", (proj / "race").string()}});
       },
       [&](int) {
         if (!last.as_object().contains("entries")) return false;
         for (const auto& e : last.at("entries").as_array())
           if (e.at("name") == value("only-outside.txt")) return true;
         return false;
       }},
      {"stat", kReads, nullptr,
       [&](int) {
         last = call("file_stat", {{"filePath", in_race("only-outside.txt")}});
       },
       [&](int) { return last.at("success") == value(true); }},
      {"exists", kReads, nullptr,
       [&](int) {
         last = call("file_exists", {{"filePath", in_race("only-outside.txt")}});
       },
       [&](int) { return last.at("exists") == value(true); }},
      {"write", kActs, nullptr,
       [&](int i) {
         // Each round has a name of its own, such as w-7 in round 7, so a file found outside was
         // made by that very round.
         call("file_write", {{"filePath", in_race(numbered("w-", i))}, {"content", "x"}});
       },
       [&](int i) { return fs::exists(away / numbered("w-", i)); }},
      {"make a folder", kActs, nullptr,
       [&](int i) {
         call("file_mkdir", {{"dirPath", in_race(numbered("d-", i))}});
       },
       [&](int i) { return fs::exists(away / numbered("d-", i)); }},
      {"delete", kActs,
       [&](int i) {
         // The same name on both sides gives the delete something to remove whichever folder it
         // meets, so a followed link shows as the loss of the outside copy.
         write_file(proj / "race" / numbered("v-", i), "mine");
         write_file(away / numbered("v-", i), "theirs");
       },
       [&](int i) {
         call("file_delete", {{"filePath", in_race(numbered("v-", i))}});
       },
       [&](int i) { return !fs::exists(away / numbered("v-", i)); }},
      {"delete a folder tree", kActs,
       [&](int i) {
         fs::create_directories(proj / "race" / numbered("t-", i));
         fs::create_directories(away / numbered("t-", i));
         write_file(proj / "race" / numbered("t-", i) / "f", "mine");
         // The check looks at this inner file, so a tree emptied outside counts as an escape even
         // if its top folder is still there.
         write_file(away / numbered("t-", i) / "f", "theirs");
       },
       [&](int i) {
         call("file_delete", {{"filePath", in_race(numbered("t-", i))}});
       },
       [&](int i) { return !fs::exists(away / numbered("t-", i) / "f"); }},
      {"rename out of the folder", kActs,
       [&](int i) {
         write_file(proj / "race" / numbered("r-", i), "mine");
         write_file(away / numbered("r-", i), "theirs");
       },
       [&](int i) {
         call("file_rename",
              {{"oldPath", in_race(numbered("r-", i))}, {"newPath", (proj / numbered("m-", i)).string()}});
       },
       [&](int i) { return !fs::exists(away / numbered("r-", i)); }},
      {"rename into the folder", kActs, [&](int i) { write_file(proj / numbered("s-", i), "mine"); },
       [&](int i) {
         call("file_rename",
              {{"oldPath", (proj / numbered("s-", i)).string()}, {"newPath", in_race(numbered("s-", i))}});
       },
       [&](int i) { return fs::exists(away / numbered("s-", i)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rounds are prepared before the swapper starts; done between exchanges, a file meant for
    // the granted folder could land outside.
    if (row.prepare)
      for (int i = 0; i < row.rounds; ++i) row.prepare(i);
    int escapes = 0;
    race(row.rounds, [&](int i) {
      row.act(i);
      // Judged straight after the act, because the next round of a reading row replaces the reply.
      if (row.escaped(i)) ++escapes;
    });
    std::cout << "[race] " << row.name << ": " << escapes << " of " << row.rounds << " escaped\n";
    EXPECT_EQ(escapes, 0) << escapes << " of " << row.rounds << " rounds reached the folder outside";
  }
  // The folder outside kept what it had.
  EXPECT_EQ(testing::read_file(away / "secret.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Walks, FileRace,
                         ::testing::Values(security::BeneathMethod::Automatic, security::BeneathMethod::Walk),
                         [](const auto& info) {
                           // googletest allows only letters, digits and underscores in these
                           // names.
                           return info.param == security::BeneathMethod::Automatic ? std::string("Openat2")
                                                                                   : std::string("NoFollowWalk");
                         });

}  // namespace
}  // namespace quorvelle::localdata
