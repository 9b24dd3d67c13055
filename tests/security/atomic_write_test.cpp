/*
 * Exercises the atomic file writer against real temporary folders: content, file modes, errors,
 * locking and racing threads. A write goes to a temporary file beside the target, which is then
 * renamed over it, so most tests end by listing the folder to show that no temporary file stayed
 * behind. The tests of the naming functions work on strings alone and fix the format by which such
 * files are recognised. An error code converts to true when it holds an error, so EXPECT_FALSE
 * around a write means that it succeeded.
 */
#include "security/atomic_write.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace quorvelle::security {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Directory iteration has no set order, so the names are sorted to compare equal to a literal
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(AtomicWrite, WritesAndLeavesNoTemporaryFile) {
  TempDir dir;
  EXPECT_FALSE(atomic_write(dir / "a.json", "{}"));
  EXPECT_FALSE(atomic_write(dir / "a.json", "second"));
  EXPECT_EQ(read_file(dir / "a.json"), "second");
  EXPECT_FALSE(atomic_write(dir / "empty", ""));
  EXPECT_TRUE(fs::exists(dir / "empty"));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "empty"}));
}

TEST(AtomicWrite, TemporaryNameFormat) {
  std::string name = atomic_temp_name("config.json");
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(\.config\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)")))
      << name;
  // The name keeps the whole target's name while it fits in 255 bytes, and
  // its start beyond, cut before a character (here the 3-byte "€" at 212).
  const std::string uuid = R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";
  // The dots, UUID and ".tmp" take 1 + 1 + 36 + 4 = 42 bytes, which leaves 213 of 255 for the
  // target's name. Here byte 213 would be the first of the three-byte character, so the cut falls
  // back to 212.
  const std::string accented = std::string(212, 'a') + "\xE2\x82\xAC" + "tail";
  struct Row {
    std::string target;
    std::string kept;  // of the target, in the temporary name
  } rows[] = {
      {std::string(1, 'n'), std::string(1, 'n')},
      {std::string(213, 'n'), std::string(213, 'n')},
      {std::string(214, 'n'), std::string(213, 'n')},
      {std::string(255, 'n'), std::string(213, 'n')},
      {accented, std::string(212, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target.size());
    std::string temp = atomic_temp_name(row.target);
    EXPECT_LE(temp.size(), 255u);
    // The kept name enters the pattern unescaped, which works because the rows hold only letters;
    // a row with a dot would need escaping.
    EXPECT_TRUE(std::regex_match(temp, std::regex("\\." + row.kept + "\\." + uuid + "\\.tmp"))) << temp;
    EXPECT_TRUE(is_atomic_temp_name_of(temp, row.target));
  }
  // Names of other files, or not made by the writer, are not its temporary names.
  const std::string id = "0b5c2f6e-2f8a-4a61-9d0e-1f2a3b4c5d6e";
  for (const std::string& other : std::vector<std::string>{
           "config.json", ".config.json.tmp", ".config.json." + id, "config.json." + id + ".tmp",
           ".config.json." + id + ".tmp.tmp", ".config.json.0B5C2F6E-2F8A-4A61-9D0E-1F2A3B4C5D6E.tmp",
           ".config.json.quorvelle-backup." + id + ".tmp", "." + id + ".tmp", ".onfig.json." + id + ".tmp"}) {
    EXPECT_FALSE(is_atomic_temp_name_of(other, "config.json")) << other;
  }
  EXPECT_TRUE(is_atomic_temp_name_of(".config.json." + id + ".tmp", "config.json"));
  // A shortened target must still show its first 213 bytes, so a name with nothing kept does not
  // match.
  EXPECT_FALSE(is_atomic_temp_name_of("." + id + ".tmp", std::string(255, 'n')));
}

// A clean-up of what cut writes left takes only temporary files no running
// write holds: the writer holds its file's flock until the rename.
TEST(AtomicWrite, TheTemporaryFileIsLockedUntilItIsRenamed) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  int held = -1;
  std::string temp;
  // The callback runs once the temporary file exists and before the rename; returning true lets
  // the rename go ahead.
  auto ec = atomic_write_if(target, "new", [&] {
    for (const auto& name : names_in(dir.path())) {
      if (is_atomic_temp_name_of(name, "settings.json")) temp = name;
    }
    const int fd = ::open((dir / temp).c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file description, so this second open conflicts even within one
    // process. LOCK_NB makes it fail at once instead of waiting for a lock that this same thread's
    // write holds.
    held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 1 : 0;
    ::close(fd);
    return true;
  });
  EXPECT_FALSE(ec);
  EXPECT_FALSE(temp.empty());
  EXPECT_EQ(held, 1) << "another process could take " << temp << " while it is written";
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, TargetsWithTheLongestNamesAreWritten) {
  TempDir dir;
  for (std::size_t length : {213u, 214u, 255u}) {
    fs::path target = dir / std::string(length, 'w');
    EXPECT_EQ(atomic_write(target, "one"), std::error_code()) << length;
    EXPECT_EQ(atomic_write(target, "two"), std::error_code()) << length;
    EXPECT_EQ(testing::read_file(target), "two");
  }
  // One file per length: the second writes replaced the first, and no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(AtomicWrite, PathErrors) {
  TempDir dir;
  struct Case {
    fs::path target;
    std::string message;
  };
  // "/" has no file name either, so its row also fixes that the missing parent is reported first.
  const std::vector<Case> cases = {
      {"/", "path has no parent"},
      {dir / "sub/..", "path has no file name"},
      {dir.path() / "..", "path has no file name"},
  };
  for (const auto& c : cases) {
    std::error_code ec = atomic_write(c.target, "x");
    EXPECT_EQ(ec.message(), c.message) << c.target;
  }
  std::error_code missing = atomic_write(dir / "no-such-folder/file", "x");
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, ReadOnlyTargetKeepsItsContent) {
  TempDir dir;
  write_file(dir / "locked", "old");
  ::chmod((dir / "locked").c_str(), 0444);
  // A rename needs write permission on the folder, not on the file it replaces, so the refusal has
  // to come from the writer checking the target itself.
  std::error_code ec = atomic_write(dir / "locked", "new");
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_EQ(read_file(dir / "locked"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"locked"});
}

TEST(AtomicWrite, ModeIsKeptOrPrivate) {
  TempDir dir;
  write_file(dir / "script.sh", "#!/bin/sh\n");
  ::chmod((dir / "script.sh").c_str(), 0755);
  ASSERT_FALSE(atomic_write(dir / "script.sh", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(mode_of(dir / "script.sh"), 0755u);
  ASSERT_FALSE(atomic_write(dir / "new.json", "{}"));
  EXPECT_EQ(mode_of(dir / "new.json"), 0600u);
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target/inside");  // a non-empty folder cannot be replaced by a file
  std::error_code ec = atomic_write(dir / "target", "x");
  EXPECT_TRUE(ec);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeContent) {
  TempDir dir;
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  // The first round races to create the file, the later nine to replace it.
  for (int round = 0; round < 10; ++round) {
    std::thread t1([&] { EXPECT_FALSE(atomic_write(dir / "shared", a)); });
    std::thread t2([&] { EXPECT_FALSE(atomic_write(dir / "shared", b)); });
    t1.join();
    t2.join();
    std::string content = read_file(dir / "shared");
    // Either thread may rename last, so both contents are accepted, but not a mixed or shortened
    // one.
    EXPECT_TRUE(content == a || content == b);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared"});
}

}  // namespace
}  // namespace quorvelle::security
