/*
 * Drives the storage commands through TestApp::invoke and checks two sides of each step: the reply
 * value, and what then stands on disk under the app's workspaces folder. Saves, loads, listings
 * and deletes meet in that folder, so several tests put files or folders there by hand to reach
 * states a save would not produce. One listing test mounts a small file system over the folder,
 * served by a thread of this process, to make a directory read fail midway. Most tests start from
 * a fresh TestApp and build on their own earlier steps, so the order of calls within a test
 * matters.
 */
#include "localdata/keys.hpp"
#include "localdata/storage.hpp"

#include "localdata/replies.hpp"
#include "support/test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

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


// Each key goes through secret_key_check and through storage_save, so the two must agree. A
// refused key still gives r.ok true: the refusal is in the reply's value.
TEST(StorageKeys, AcceptedAndRefusedKeys) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // Device names are refused in either case and also before an extension (con, Nul.json, LPT9.x),
  // while near misses such as COM0, LPT10, CONSOLE and aux-1 pass. A temporary name shaped like
  // the one in the listing test adds 47 bytes to the key, so 208 gives exactly 255.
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
    // The error_code overload is needed because the 256-character key makes a 261-byte name; the
    // lookup itself then fails, and the other overload would throw instead of returning false.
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
    // The length doubles as the data, so a load that returned another key's document would show.
    // At 250 the name is 250 + 5 = 255 bytes, the last that fits.
    EXPECT_EQ(t.invoke("storage_save", {{"key", key}, {"data", length}}).value, ok());
    EXPECT_EQ(t.invoke("storage_load", {{"key", key}}).value, value(length));
  }
  // The key rule alone allows 255 characters and hands the key back unchanged. The saves below
  // fail later, in the file system, since 251 + 5 is already 256.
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

// The refusal comes before the workspaces folder is made. Save and delete answer with an error,
// but load answers null, just as for a key that was never saved.
TEST(StorageKeys, RefusedKeyCreatesNothing) {
  TestApp t;
  EXPECT_EQ(t.invoke("storage_save", {{"key", "../escape"}, {"data", 1}}).value, fail("Invalid storage key"));
  EXPECT_EQ(t.invoke("storage_delete", {{"key", "a..b"}}).value, fail("Invalid storage key"));
  EXPECT_EQ(t.invoke("storage_load", {{"key", "../x"}}).value, value(nullptr));
  EXPECT_FALSE(fs::exists(t.data_dir() / "workspaces"));
  EXPECT_FALSE(fs::exists(t.home() / "escape.json"));
  // A key that is not a JSON string is refused by the command frame.
  EXPECT_FALSE(t.invoke("storage_save", {{"key", 5}}).ok);
  // A missing key is refused like one of the wrong type: ok is false, unlike a badly spelled key,
  // which save answers with an ordinary failure value.
  EXPECT_FALSE(t.invoke("storage_load", {}).ok);
}

TEST(StorageDocuments, WrittenIndentedInArrivalOrderAndReadBack) {
  TestApp t;
  bool parsed = false;
  // The names are out of alphabetical order at both levels (b before a, z before y), so a writer
  // that sorted them would be caught.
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
  // Without "data" the save still succeeds and writes the text null, so a load cannot tell such a
  // document from a missing one.
  ASSERT_EQ(t.invoke("storage_save", {{"key", "empty"}}).value, ok());
  EXPECT_EQ(read_file(t.data_dir() / "workspaces" / "empty.json"), "null");
  EXPECT_EQ(t.invoke("storage_load", {{"key", "empty"}}).value, value(nullptr));
  EXPECT_EQ(t.invoke("storage_load", {{"key", "never-saved"}}).value, value(nullptr));

  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // White space may follow the value, but a second value may not. Each text is written straight to
  // the file, since a save would not produce the broken ones.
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
  // The suffix is matched in lower case and only at the end, so this name and the .tmp name below,
  // which has .json in its middle, are both left out.
  write_file(ws / "NOTES.JSON", "1");
  write_file(ws / ".x.json.0b5c2f6e-2f8a-4a61-9d0e-1f2a3b4c5d6e.tmp", "1");
  // Taking .json off this name leaves an empty string, which is listed although a save refuses it
  // as a key.
  write_file(ws / ".json", "1");
  write_file(ws / "readme.txt", "1");
  write_file(ws / "bad..name.json", "1");  // listed: the key rule is not applied to listings
  write_file(ws / "\xFF.json", "1");       // not valid UTF-8: skipped
  fs::create_directories(ws / "sub.json");  // folders are not told apart
  // Byte order puts capitals before small letters, so B (0x42) precedes a (0x61), and the empty
  // name comes first.
  EXPECT_EQ(t.invoke("storage_list").value, (lib::json::array{"", "B", "a", "ab", "bad..name", "sub"}));
}

// A folder this process serves through the kernel's user-space file system
// interface, the way a network or cloud-drive folder is served: its listing
// holds "a.json", then one read of the listing fails with EIO, then it holds
// "b.json".
class FlakyListingMount {
 public:
  // On failure this returns early with mounted_ still false, and the destructor copes with either
  // stage. The thread starts only once the mount is in place, because serve() gives up on a failed
  // read and could otherwise end before the first request.
  explicit FlakyListingMount(const fs::path& where) : where_(where) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    // rootmode is octal and marks the root as a directory, matching the S_IFDIR mode that
    // FUSE_GETATTR answers. The ids are those of this process, as by default only the mounting
    // user may enter such a mount.
    std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                          ",group_id=" + std::to_string(::getgid());
    if (::mount("qv-flaky", where_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
  }
  // The order matters: unmounting makes the blocked read in serve() fail, which ends the thread;
  // the join waits for that; only then is the descriptor closed, so the thread never reads a
  // closed or reused one.
  ~FlakyListingMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool mounted() const { return mounted_; }
  int failed_reads() const { return failed_reads_; }

 private:
  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    // The kernel takes one whole answer per write, so header and body are joined first. The length
    // counts both, error is passed as a positive errno and negated here, and unique ties the
    // answer to its request.
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{static_cast<std::uint32_t>(out.size()), -error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size > 0) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(fd_, out.data(), out.size());
  }

  static void add_entry(std::vector<char>& out, std::uint64_t off, const std::string& name, std::uint32_t type) {
    struct Head {  // a fuse_dirent without its name
      std::uint64_t ino, off;
      std::uint32_t namelen, type;
    };
    static_assert(sizeof(Head) == FUSE_NAME_OFFSET);
    std::size_t at = out.size();
    // Entries are padded with zeros to a multiple of 8 while namelen keeps the true length: a.json
    // takes 24 + 6 = 30 bytes, rounded up to 32. off is the position from which the kernel resumes
    // after this entry.
    out.resize(at + FUSE_DIRENT_ALIGN(sizeof(Head) + name.size()), '\0');
    Head head{off + 1, off, static_cast<std::uint32_t>(name.size()), type};
    std::memcpy(out.data() + at, &head, sizeof head);
    std::memcpy(out.data() + at + sizeof head, name.data(), name.size());
  }

  void serve() {
    // A read must have room for a whole request, or the kernel refuses it; 2 MiB is far above the
    // 4096-byte max_write announced below.
    std::vector<char> buffer(1 << 21);
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      // ENOENT here means that a request was withdrawn before it could be read, so the loop
      // carries on as it does after a signal.
      if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      const char* arg = buffer.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init{};
          // An older kernel may send a shorter structure, so only the bytes received are copied
          // and the rest stay zero.
          std::memcpy(&init, arg, std::min<std::size_t>(sizeof init, n - sizeof in));
          // The flags stay zero, so optional features such as READDIRPLUS are not agreed and the
          // listing arrives as plain READDIR requests.
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init.max_readahead;
          out.max_background = 1;
          out.congestion_threshold = 1;
          out.max_write = 4096;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr.ino = 1;
          out.attr.mode = S_IFDIR | 0755;
          out.attr.nlink = 2;
          out.attr.uid = ::getuid();
          out.attr.gid = ::getgid();
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPENDIR: {
          fuse_open_out out{};
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        // The offset is that of the last entry delivered. Offset 0 gives three entries ending at
        // 3; the first read at 3 fails with EIO and moves nothing; the next read at 3 gives
        // b.json; offset 4 gives an empty body, which means the end.
        case FUSE_READDIR: {
          fuse_read_in read{};
          std::memcpy(&read, arg, sizeof read);
          std::vector<char> out;
          if (read.offset == 0) {
            add_entry(out, 1, ".", DT_DIR);
            add_entry(out, 2, "..", DT_DIR);
            add_entry(out, 3, "a.json", DT_REG);
          } else if (read.offset == 3 && failed_reads_ == 0) {
            ++failed_reads_;
            reply(in.unique, EIO);
            break;
          } else if (read.offset == 3) {
            add_entry(out, 4, "b.json", DT_REG);
          }
          reply(in.unique, 0, out.data(), out.size());
          break;
        }
        case FUSE_RELEASEDIR:
          reply(in.unique, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // no answer is expected
        // The listed names cannot be looked up, so the names the test expects have to come from
        // the listing itself.
        case FUSE_LOOKUP:
          reply(in.unique, ENOENT);
          break;
        // Even an unsupported request needs an answer, or its caller would keep waiting.
        default:
          reply(in.unique, ENOSYS);
          break;
      }
    }
  }

  fs::path where_;
  int fd_ = -1;
  bool mounted_ = false;
  // Atomic because the serving thread counts while the test thread reads.
  std::atomic<int> failed_reads_{0};
  std::thread server_;
};

TEST(StorageList, AReadOfTheListingThatFailsDoesNotEndIt) {
  TestApp t;
  fs::path ws = t.data_dir() / "workspaces";
  fs::create_directories(ws);
  // Declared after the app, so it is unmounted before the app is destroyed. The folder must
  // already exist to be mounted on.
  FlakyListingMount mount(ws);
  if (!mount.mounted()) GTEST_SKIP() << "mounting a user-space file system needs /dev/fuse and the right to mount";
  EXPECT_EQ(t.invoke("storage_list").value, (lib::json::array{"a", "b"}));
  // Shows that the failure really took place, and that b was reached by reading again from the
  // same offset.
  EXPECT_EQ(mount.failed_reads(), 1);
}

TEST(StorageDelete, RemovesFilesAndWordsFailuresNodeStyle) {
  TestApp t;
  auto ws = t.data_dir() / "workspaces";
  ASSERT_EQ(t.invoke("storage_save", {{"key", "doc"}, {"data", 1}}).value, ok());
  ::chmod((ws / "doc.json").c_str(), 0400);  // read-only files are deleted too
  // Unlinking needs write permission on the folder, not on the file.
  EXPECT_EQ(t.invoke("storage_delete", {{"key", "doc"}}).value, ok());
  EXPECT_FALSE(fs::exists(ws / "doc.json"));

  // Deleting a missing document is reported as a failure, not passed over. This case is worded
  // with the ENOENT code, whereas the folder case below carries the system text and number; both
  // end with the path.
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
  // The file has to go first, since a folder cannot be created under a name that a file holds.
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
  // With the same obstacle the listing answers an empty array instead of an error, so a caller
  // cannot tell it from a folder without documents.
  EXPECT_EQ(u.invoke("storage_list").value, value(lib::json::array()));
}

}  // namespace
}  // namespace quorvelle::localdata
