// Granted folders: what may be granted and why not, the remembered list in
// allowed-dirs.json (read once, revalidated at that read), process-only
// grants, and the snapshot file operations check against.
#include "security/allowed_dirs.hpp"

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace quorvelle::security {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::LogCapture;

// Checks granting from end to end on a real folder tree: a path is validated against a protected
// list, the resulting grant goes to an AllowedDirs, and the in-memory lists are then compared with
// the JSON file on disk. Calling load() with the data folder ties an AllowedDirs to its file, so
// tests that expect a written file load first, while others leave that out or race it on purpose.
// The fixture supplies a fresh tree for each test, with ordinary folders, one protected folder and
// a data folder. The last test works on a whole test app instead and follows grants into the
// snapshot that resolves file paths.
class GrantFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are built from root_ and compared with canonical results, so root_ must
    // itself be free of links; a temporary folder reached through a link would otherwise make
    // every such comparison fail.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "proj/sub");
    fs::create_directories(root_ / "other");
    fs::create_directories(root_ / "prot/inner");
    fs::create_directories(root_ / "data");
    write_file(root_ / "proj/file.txt", "x");
  }
  // The built-in locations stay in the list, which the /etc and /usr/share rows rely on; prot is
  // added so that a protected folder exists where a test can create and link to things.
  std::vector<fs::path> protected_list() const {
    auto list = protected_locations();
    list.push_back(root_ / "prot");
    return list;
  }
  fs::path grants_path() const { return root_ / "data" / "allowed-dirs.json"; }

  TempDir tmp_;
  // Set in SetUp, once tmp_ has created the folder that it resolves.
  fs::path root_;
};

TEST_F(GrantFixture, EveryRefusalHasItsCodeAndText) {
  ASSERT_EQ(::symlink((root_ / "prot/inner").c_str(), (root_ / "proj/to-prot").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share", (root_ / "proj/to-usr").c_str()), 0);
  // symlink() stores its target as plain text, so no such share has to exist. The two leading
  // slashes in the stored text are what the network row is about.
  ASSERT_EQ(::symlink("//srv/share", (root_ / "proj/to-net").c_str()), 0);
  ASSERT_EQ(::symlink("/", (root_ / "proj/to-root").c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "proj/file.txt").c_str(), (root_ / "proj/to-file").c_str()), 0);
  // A chain of nine links to a real folder.
  ASSERT_EQ(::symlink((root_ / "other").c_str(), (root_ / "proj/c9").c_str()), 0);
  // Each link points to the next number, so c1 leads through c2 and on to c9 before it reaches
  // other: nine links in all. The rows expect code 1 for c1 even though the folder at the end is
  // local and ordinary.
  for (int i = 8; i >= 1; --i)
    ASSERT_EQ(::symlink((root_ / ("proj/c" + std::to_string(i + 1))).c_str(),
                        (root_ / ("proj/c" + std::to_string(i))).c_str()), 0);
  // One slash and 4096 letters give 4097 bytes, one more than PATH_MAX on Linux.
  std::string too_long = "/" + std::string(4096, 'a');

  struct Row {
    std::string text;
    int code;
    std::string_view reason;
  };
  // A path can fail for more than one reason, and each row fixes which one is reported. The row
  // with a NUL byte passes its length of 6, since a plain literal would end at the NUL and become
  // the valid path /tmp.
  const std::vector<Row> rows = {
      {"", 0, "not a valid absolute path"},
      {"relative/dir", 0, "not a valid absolute path"},
      {std::string("/tmp\0x", 6), 0, "not a valid absolute path"},
      {too_long, 0, "not a valid absolute path"},
      {"/bad\xff", 0, "not a valid absolute path"},  // invalid UTF-8 is refused before anything else
      {"//srv/share", 1, "network (UNC) and device paths cannot be granted"},
      {"//srv/share/x", 1, "network (UNC) and device paths cannot be granted"},
      {(root_ / "proj/to-net").native(), 1, "network (UNC) and device paths cannot be granted"},
      {(root_ / "proj/c1").native(), 1, "network (UNC) and device paths cannot be granted"},
      {"/", 2, "a filesystem root cannot be granted"},
      {"/tmp/..", 2, "a filesystem root cannot be granted"},
      {(root_ / "proj/to-root").native(), 2, "a filesystem root cannot be granted"},  // after canonicalisation
      {"/usr/share", 3, "protected system location"},
      {"/etc", 3, "protected system location"},
      {(root_ / "prot/inner").native(), 3, "protected system location"},
      {(root_ / "proj/to-prot").native(), 3, "protected system location"},  // only once the link is followed
      {(root_ / "proj/to-usr").native(), 3, "protected system location"},
      {(root_ / "proj/file.txt").native(), 4, "not an existing directory"},
      {(root_ / "proj/to-file").native(), 4, "not an existing directory"},
      {(root_ / "missing").native(), 4, "not an existing directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = validate_folder_grant(r.text, protected_list());
    ASSERT_FALSE(v);
    // Comparing the number as well as the text makes a reordering of the error values fail here.
    EXPECT_EQ(static_cast<int>(v.error), r.code);
    EXPECT_EQ(grant_error_text(v.error), r.reason);
  }
}

TEST_F(GrantFixture, AGrantKeepsTheWrittenAndTheCanonicalForm) {
  ASSERT_EQ(::symlink((root_ / "proj").c_str(), (root_ / "alias").c_str()), 0);
  // Both forms come from one input: "alias/./sub/.." loses the dot, and "sub/.." cancels out,
  // leaving alias as the written form. Following that link then gives proj as the canonical form.
  auto v = validate_folder_grant((root_ / "alias/./sub/..").native(), protected_list());
  ASSERT_TRUE(v);
  EXPECT_EQ(v.grant->normalized, root_ / "alias");
  EXPECT_EQ(v.grant->canonical, root_ / "proj");
}

TEST_F(GrantFixture, GrantsAreRememberedInTheFileInComponentOrder) {
  AllowedDirs dirs(protected_list());
  fs::create_directories(root_ / "a-b");
  fs::create_directories(root_ / "a/b");
  dirs.load(root_ / "data");
  for (auto p : {root_ / "proj", root_ / "a-b", root_ / "a/b", root_ / "Ünï"}) {
    fs::create_directories(p);
    auto v = validate_folder_grant(p.native(), dirs.protected_locations());
    ASSERT_TRUE(v) << p;
    // grant() returns an error code, so false means that the save succeeded.
    EXPECT_FALSE(dirs.grant(*v.grant));
  }
  // Compact, component order ("/a/b" before "/a-b"), UTF-8 unescaped.
  std::string r = root_.native();
  // Plain byte order would put "/a-b" first, because '-' (0x2D) sorts before '/' (0x2F). By
  // components, "a" is compared with "a-b" and comes first as the shorter prefix. The folders were
  // granted in another order, so the sorting is not an accident of insertion.
  EXPECT_EQ(read_file(grants_path()),
            "[\"" + r + "/a/b\",\"" + r + "/a-b\",\"" + r + "/proj\",\"" + r + "/Ünï\"]");
  // Granting again rewrites the same content.
  auto again = validate_folder_grant((root_ / "proj").native(), dirs.protected_locations());
  EXPECT_FALSE(dirs.grant(*again.grant));
  EXPECT_EQ(dirs.persisted().size(), 4u);
  // The first and last match being at the same place means that proj is not listed twice.
  EXPECT_EQ(read_file(grants_path()).find("/proj\""), read_file(grants_path()).rfind("/proj\""));
}

TEST_F(GrantFixture, RestartRevalidatesAndDropsWhatNoLongerValidates) {
  fs::create_directories(root_ / "gone");
  fs::create_directories(root_ / "turned");
  std::string r = root_.native();
  // Of these seven entries one survives: 7, null and "relative" are skipped, gone and turned fail
  // validation, and "/proj/sub/.." reduces to the same folder as "/proj".
  write_file(grants_path(), " [\"" + r + "/proj\", 7, \"relative\", null, \"" + r + "/gone\", \"" + r +
                                "/turned\", \"" + r + "/proj/sub/..\"] \n");
  fs::remove(root_ / "gone");
  fs::remove(root_ / "turned");
  ASSERT_EQ(::symlink((root_ / "prot").c_str(), (root_ / "turned").c_str()), 0);  // now a link to a protected place

  // Capturing starts before load(), as the messages about dropped grants are logged during that
  // call.
  LogCapture log;
  AllowedDirs dirs(protected_list());
  dirs.load(root_ / "data");
  std::string out = log.text();
  EXPECT_NE(out.find("dropping persisted grant " + r + "/gone: not an existing directory"), std::string::npos) << out;
  EXPECT_NE(out.find("dropping persisted grant " + r + "/turned: protected system location"), std::string::npos) << out;
  EXPECT_EQ(out.find("relative"), std::string::npos);  // skipped without a message
  EXPECT_EQ(dirs.persisted(), std::vector<fs::path>{root_ / "proj"});
  // The file still lists them until the next grant.
  EXPECT_NE(read_file(grants_path()).find("/gone"), std::string::npos);
  auto v = validate_folder_grant((root_ / "other").native(), dirs.protected_locations());
  ASSERT_FALSE(dirs.grant(*v.grant));
  // The save writes the remembered set and does not merge with the old file, so gone and turned
  // disappear from it now.
  EXPECT_EQ(read_file(grants_path()), "[\"" + r + "/other\",\"" + r + "/proj\"]");
}

TEST_F(GrantFixture, MalformedFilesGiveNoGrantsAndOneWarning) {
  struct Row {
    std::string content;
    bool warns;
  };
  const std::vector<Row> rows = {
      {"", true},
      {"{}", true},
      {"\"" + (root_ / "proj").native() + "\"", true},
      {"[] []", true},
      {"[\"" + (root_ / "proj").native(), true},
      {"[]", false},
      {"\xff\xfe[]", false},  // not UTF-8: silently nothing
  };
  // Each row gets its own AllowedDirs, because one that has already loaded would not read the next
  // row's content.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content);
    write_file(grants_path(), r.content);
    LogCapture log;
    AllowedDirs dirs(protected_list());
    dirs.load(root_ / "data");
    std::string out = log.text();
    EXPECT_EQ(out.find("ignoring malformed " + grants_path().native()) != std::string::npos, r.warns) << out;
    EXPECT_TRUE(dirs.persisted().empty());
    EXPECT_TRUE(dirs.granted_canonical().empty());
    EXPECT_EQ(read_file(grants_path()), r.content);  // left as it is until the next grant
  }
  fs::remove(grants_path());
  AllowedDirs dirs(protected_list());
  dirs.load(root_ / "data");  // missing: nothing, and nothing is created
  EXPECT_FALSE(fs::exists(grants_path()));
  // The path is known after load() even if no file exists there, so a later grant has a place to
  // write to.
  EXPECT_EQ(dirs.grants_file(), grants_path());
}

TEST_F(GrantFixture, TheFileIsReadOncePerProcess) {
  std::string r = root_.native();
  write_file(grants_path(), "[\"" + r + "/proj\"]");
  AllowedDirs dirs(protected_list());
  // No file is associated before the first load().
  EXPECT_FALSE(dirs.grants_file());
  dirs.load(root_ / "data");
  write_file(grants_path(), "[\"" + r + "/other\"]");  // another program changes it
  dirs.load(root_ / "data");
  // A different folder changes nothing either: both the list and the file path stay those of the
  // first load.
  dirs.load(root_ / "elsewhere");
  EXPECT_EQ(dirs.granted_canonical(), std::vector<fs::path>{root_ / "proj"});
  EXPECT_EQ(dirs.grants_file(), grants_path());
}

TEST_F(GrantFixture, ProcessOnlyGrantsAreNeverWritten) {
  AllowedDirs dirs(protected_list());
  dirs.load(root_ / "data");
  auto swarm_dir = validate_folder_grant((root_ / "other").native(), dirs.protected_locations());
  // Inserting makes the folder count as granted but leaves it out of the remembered list, so the
  // later save for proj writes proj alone while granted_canonical() reports both.
  allowed_dirs_insert(dirs, *swarm_dir.grant);
  EXPECT_EQ(dirs.granted_canonical(), std::vector<fs::path>{root_ / "other"});
  EXPECT_FALSE(fs::exists(grants_path()));
  auto picked = validate_folder_grant((root_ / "proj").native(), dirs.protected_locations());
  EXPECT_FALSE(grant_allowed_dir(dirs, *picked.grant));
  EXPECT_EQ(read_file(grants_path()), "[\"" + root_.native() + "/proj\"]");
  EXPECT_EQ(dirs.granted_canonical(), (std::vector<fs::path>{root_ / "other", root_ / "proj"}));
}

TEST_F(GrantFixture, GrantsBeforeTheLoadStayInMemory) {
  AllowedDirs dirs(protected_list());
  auto v = validate_folder_grant((root_ / "proj").native(), dirs.protected_locations());
  // Without a load there is no file to save to; this counts as success, not as an error, and the
  // grant is remembered in memory.
  EXPECT_FALSE(dirs.grant(*v.grant));
  EXPECT_FALSE(fs::exists(grants_path()));
  EXPECT_EQ(dirs.persisted(), std::vector<fs::path>{root_ / "proj"});
}

TEST_F(GrantFixture, AFailedSaveKeepsTheGrantAndTheOldFile) {
  AllowedDirs dirs(protected_list());
  dirs.load(root_ / "data");
  auto first = validate_folder_grant((root_ / "proj").native(), dirs.protected_locations());
  ASSERT_FALSE(dirs.grant(*first.grant));
  std::string before = read_file(grants_path());
  // A read-only file is never replaced (this holds for root too).
  ASSERT_EQ(::chmod(grants_path().c_str(), 0400), 0);
  auto second = validate_folder_grant((root_ / "other").native(), dirs.protected_locations());
  // The result is kept and the mode restored before anything is checked, so that the third grant
  // below can save again.
  std::error_code ec = dirs.grant(*second.grant);
  ::chmod(grants_path().c_str(), 0600);
  EXPECT_TRUE(ec);
  EXPECT_EQ(read_file(grants_path()), before);
  // The failed save does not undo the grant: proj and other both count for this process.
  EXPECT_EQ(dirs.granted_canonical().size(), 2u);
  // The next successful save writes both.
  auto third = validate_folder_grant((root_ / "proj/sub").native(), dirs.protected_locations());
  ASSERT_FALSE(dirs.grant(*third.grant));
  EXPECT_NE(read_file(grants_path()).find("/other\""), std::string::npos);
}

TEST_F(GrantFixture, ConcurrentGrantsAllReachTheFile) {
  AllowedDirs dirs(protected_list());
  std::vector<FolderGrant> grants;
  for (int i = 0; i < 16; ++i) {
    fs::create_directories(root_ / ("w" + std::to_string(i)));
    // Validation happens up front, so the threads only read this vector and contend on nothing but
    // the AllowedDirs.
    grants.push_back(*validate_folder_grant((root_ / ("w" + std::to_string(i))).native(), protected_list()).grant);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Threads 0, 4, 8 and 12 load, and only the first load to arrive takes effect. The other
      // threads may grant before, during or after it, which mixes grants kept in memory with
      // grants saved to the file.
      if (i % 4 == 0) dirs.load(root_ / "data");
      dirs.grant(grants[static_cast<std::size_t>(i)]);
    });
  for (auto& t : threads) t.join();
  // Saves are serialised and each writes the whole remembered set, so one
  // more save lists every grant, including those made before the load.
  dirs.grant(grants[0]);
  std::string all = read_file(grants_path());
  // The closing quote is part of the search, otherwise "/w1" would also be found in "/w10" to
  // "/w15".
  for (int i = 0; i < 16; ++i) EXPECT_NE(all.find("/w" + std::to_string(i) + "\""), std::string::npos) << i;
  EXPECT_EQ(dirs.persisted().size(), 16u);
}

TEST(FileAccessContext, SnapshotOfAppDataGrantsAndProtected) {
  testing::TestApp t;
  auto& dirs = t.app().state().get<AllowedDirs>();
  // Made canonical for the same reason as the fixture's root: resolved paths are compared with it
  // below.
  fs::path home = fs::canonical(t.home());
  fs::create_directories(home / "proj");
  ASSERT_EQ(::symlink((home / "proj").c_str(), (home / "proj-alias").c_str()), 0);
  auto a = validate_folder_grant((home / "proj").native(), dirs.protected_locations());
  auto b = validate_folder_grant((home / "proj-alias").native(), dirs.protected_locations());
  // The grants differ in written form, proj and proj-alias, but share the canonical folder proj,
  // so the snapshot has to merge them.
  dirs.insert(*a.grant);
  dirs.insert(*b.grant);
  auto access = file_access_context(t.app());
  ASSERT_TRUE(access);
  EXPECT_EQ(access->app_data_dir, t.data_dir());
  EXPECT_EQ(access->granted, std::vector<fs::path>{home / "proj"});  // two keys, one folder
  EXPECT_TRUE(path_is_under_any(home / ".local/share/Trash/files", access->protected_));
  EXPECT_EQ(dirs.grants_file(), t.data_dir() / "allowed-dirs.json");
  // The gate as the file commands use it.
  EXPECT_EQ(access->resolve((home / "proj-alias/new.txt").native(), false), home / "proj/new.txt");
  // The home folder itself was not granted, only proj inside it, so a file directly in home is
  // refused.
  EXPECT_FALSE(access->resolve((home / "elsewhere.txt").native(), false));
  fs::create_directories(t.data_dir());
  // The data folder is not among the grants, yet its files resolve; is_app_managed() is what tells
  // them apart from files in granted folders.
  auto cfg = access->resolve((t.data_dir() / "config.json").native(), false);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(access->is_app_managed(*cfg));
  EXPECT_TRUE(access->is_app_data_dir(*access->resolve(t.data_dir().native(), false)));
}

}  // namespace
}  // namespace quorvelle::security
