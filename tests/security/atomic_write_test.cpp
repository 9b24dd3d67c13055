#include "security/atomic_write.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace quorvelle::security {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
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
  // The name keeps the target's name while the whole fits in 255 bytes,
  // and drops it beyond.
  const std::string uuid = R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";
  for (std::size_t length : {1u, 100u, 213u, 214u, 250u, 255u}) {
    std::string target(length, 'n');
    std::string temp = atomic_temp_name(target);
    SCOPED_TRACE(length);
    EXPECT_LE(temp.size(), 255u);
    if (length + 42 <= 255) {
      EXPECT_TRUE(std::regex_match(temp, std::regex("\\." + target + "\\." + uuid + "\\.tmp"))) << temp;
    } else {
      EXPECT_TRUE(std::regex_match(temp, std::regex("\\." + uuid + "\\.tmp"))) << temp;
    }
  }
}

TEST(AtomicWrite, TargetsWithTheLongestNamesAreWritten) {
  TempDir dir;
  for (std::size_t length : {213u, 214u, 255u}) {
    fs::path target = dir / std::string(length, 'w');
    EXPECT_EQ(atomic_write(target, "one"), std::error_code()) << length;
    EXPECT_EQ(atomic_write(target, "two"), std::error_code()) << length;
    EXPECT_EQ(testing::read_file(target), "two");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(AtomicWrite, PathErrors) {
  TempDir dir;
  struct Case {
    fs::path target;
    std::string message;
  };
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
  for (int round = 0; round < 10; ++round) {
    std::thread t1([&] { EXPECT_FALSE(atomic_write(dir / "shared", a)); });
    std::thread t2([&] { EXPECT_FALSE(atomic_write(dir / "shared", b)); });
    t1.join();
    t2.join();
    std::string content = read_file(dir / "shared");
    EXPECT_TRUE(content == a || content == b);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared"});
}

}  // namespace
}  // namespace quorvelle::security
