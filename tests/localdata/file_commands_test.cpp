// The page's file commands through the real dispatcher, path gate and file
// system: a granted project folder, a folder outside every grant, and the
// application data folder with its managed files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "localdata/files.hpp"
#include "localdata/replies.hpp"
#include "security/allowed_dirs.hpp"
#include "support/test_support.hpp"

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
using lib::json::array;
using lib::json::object;
using lib::json::value;
using test::fail;
using test::ok;
using testing::read_file;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

const std::string kDenied = "Access denied: path outside allowed directories";
const std::string kManaged = "Access denied: file is managed by Quorvelle";

value content(std::string_view c) { return object{{"success", true}, {"content", c}}; }
std::string enoent(const std::string& op, const fs::path& p) {
  return "Error: ENOENT: no such file or directory, " + op + " '" + p.string() + "'";
}

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = fs::canonical(granted.path()) / "proj";
    away = fs::canonical(outside.path());
    data = t.data_dir();
    fs::create_directories(proj / "sub");
    fs::create_directories(data);
    write_file(data / "config.json", "{}");
    write_file(data / "account.json", "{}");
    auto& dirs = t.app().state().get<security::AllowedDirs>();
    auto grant = security::validate_folder_grant(proj.native(), dirs.protected_locations());
    ASSERT_TRUE(grant);
    dirs.insert(*grant.grant);
  }
  value call(const std::string& name, object args) {
    auto r = t.invoke(name, std::move(args));
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }
  std::string p(const fs::path& x) { return x.string(); }

  TestApp t;
  TempDir granted, outside;
  fs::path proj, away, data;
};

TEST_F(FileCommands, ReadAsText) {
  write_file(proj / "a.txt", "line 1\r\nline 2\n");
  write_file(proj / "empty.txt", "");
  write_file(proj / "bad.bin", std::string("a\xFF"
                                           "b\xE2\x82"
                                           "c\xF0\x9F\x94",
                                           9));
  write_file(proj / "bom.txt", "\xEF\xBB\xBFhi");
  write_file(away / "secret.txt", "x");
  fs::create_symlink(away / "secret.txt", proj / "escape");
  struct Case {
    const char* name;
    std::string path;
    value reply;
  };
  const Case cases[] = {
      {"text kept byte for byte", p(proj / "a.txt"), content("line 1\r\nline 2\n")},
      {"empty file", p(proj / "empty.txt"), content("")},
      {"invalid UTF-8 replaced", p(proj / "bad.bin"),
       content("a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD"
               "c\xEF\xBF\xBD")},
      {"byte-order mark kept", p(proj / "bom.txt"), content("\xEF\xBB\xBFhi")},
      {"folder, written loosely", p(proj) + "//sub/./",
       fail("Error: EISDIR: illegal operation on a directory, read '" + p(proj / "sub") + "'")},
      {"missing file", p(proj / "nope.txt"), fail(enoent("open", proj / "nope.txt"))},
      {"outside every grant", p(away / "secret.txt"), fail(kDenied)},
      {"outside and missing", p(away / "missing.txt"), fail(kDenied)},
      {"climbing out", p(proj) + "/../../" + away.filename().string() + "/secret.txt", fail(kDenied)},
      {"link leading out", p(proj / "escape"), fail(kDenied)},
      {"protected location", "/etc/hostname", fail(kDenied)},
      {"relative path", "proj/a.txt", fail(kDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("file_read", {{"filePath", c.path}}), c.reply);
  }
  for (const char* enc : {"UTF8", "utf-8", "binary"}) {
    EXPECT_EQ(call("file_read", {{"filePath", p(proj / "a.txt")}, {"encoding", enc}}),
              fail("Unsupported file encoding"));
  }
  EXPECT_EQ(call("file_read", {{"filePath", p(proj / "a.txt")}, {"encoding", nullptr}}), content("line 1\r\nline 2\n"));
  EXPECT_FALSE(t.invoke("file_read", {{"filePath", 5}}).ok);  // wrong type: refused by the frame
}

TEST_F(FileCommands, ReadWithinAScope) {
  write_file(proj / "sub" / "in.txt", "in");
  write_file(proj / "top.txt", "top");
  fs::create_symlink(proj / "top.txt", proj / "sub" / "link-out");
  struct Case {
    const char* name;
    fs::path file;
    fs::path scope;
    value reply;
  };
  const Case cases[] = {
      {"inside", proj / "sub" / "in.txt", proj / "sub", content("in")},
      {"scope is the file's own folder tree", proj / "sub" / "in.txt", proj, content("in")},
      {"outside the scope", proj / "top.txt", proj / "sub", fail(kDenied)},
      {"link inside leading out of the scope", proj / "sub" / "link-out", proj / "sub", fail(kDenied)},
      {"scope is a file", proj / "top.txt", proj / "top.txt", fail(kDenied)},
      {"missing file inside the scope", proj / "sub" / "nope.txt", proj / "sub", fail(kDenied)},
      {"missing scope", proj / "top.txt", proj / "gone", fail(kDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("file_read", {{"filePath", p(c.file)}, {"scopeRoot", p(c.scope)}}), c.reply);
  }
}

TEST_F(FileCommands, SizeLimitsOfTextAndAttachmentReads) {
  write_file(proj / "32m", std::string(kTextReadLimit, 'a'));
  write_file(proj / "32m+1", std::string(kTextReadLimit + 1, 'a'));
  auto r = call("file_read", {{"filePath", p(proj / "32m")}});
  ASSERT_EQ(r.at("success"), value(true));
  EXPECT_EQ(r.at("content").as_string().size(), kTextReadLimit);
  EXPECT_EQ(call("file_read", {{"filePath", p(proj / "32m+1")}}),
            fail("Error: EFBIG: file too large (over 33554432 bytes), read '" + p(proj / "32m+1") + "'"));
  fs::remove(proj / "32m");
  fs::remove(proj / "32m+1");

  write_file(proj / "8m", std::string(kAttachmentLimit, '\x01'));
  write_file(proj / "8m+1", std::string(kAttachmentLimit + 1, '\x01'));
  write_file(proj / "empty", "");
  write_file(proj / "small", std::string("\x00\xFF\x10hi", 5));
  auto b64 = [&](const fs::path& f) { return call("file_read", {{"filePath", p(f)}, {"encoding", "base64"}}); };
  r = b64(proj / "8m");
  ASSERT_EQ(r.at("success"), value(true));
  EXPECT_EQ(r.at("content").as_string().size(), kAttachmentTextLimit);
  EXPECT_EQ(b64(proj / "8m+1"), fail("Attachment exceeds 8 MB"));
  EXPECT_EQ(b64(proj / "empty"), content(""));
  EXPECT_EQ(b64(proj / "small"), content("AP8QaGk="));
  EXPECT_EQ(b64(proj / "missing"), fail("Could not read attachment"));
  EXPECT_EQ(b64(proj / "sub"), fail("Could not read attachment"));
  EXPECT_EQ(b64(away / "x"), fail(kDenied));
}

TEST_F(FileCommands, WriteTextAndAttachments) {
  struct Case {
    const char* name;
    object args;
    value reply;
    std::optional<std::string> written;  // the file's content afterwards, when it exists
  };
  const std::string target = p(proj / "out.bin");
  const std::string over = std::string(kAttachmentTextLimit, 'A');  // 11184812 symbols, no padding: 8388609 bytes
  const Case cases[] = {
      {"text unchanged", {{"filePath", target}, {"content", "a\r\nb\xC3\xA9"}}, ok(), "a\r\nb\xC3\xA9"},
      {"base64",
       {{"filePath", target}, {"content", "AP8QaGk="}, {"encoding", "base64"}},
       ok(),
       std::string("\x00\xFF\x10hi", 5)},
      {"base64 empty", {{"filePath", target}, {"content", ""}, {"encoding", "base64"}}, ok(), ""},
      {"base64 with a line break",
       {{"filePath", target}, {"content", "AP8Q\naGk="}, {"encoding", "base64"}},
       fail("Invalid attachment encoding or size"),
       ""},
      {"base64 without padding",
       {{"filePath", target}, {"content", "AP8QaGk"}, {"encoding", "base64"}},
       fail("Invalid attachment encoding or size"),
       ""},
      {"base64 with stray low bits",
       {{"filePath", target}, {"content", "QR=="}, {"encoding", "base64"}},
       fail("Invalid attachment encoding or size"),
       ""},
      {"base64 decoding past 8 MB",
       {{"filePath", target}, {"content", over}, {"encoding", "base64"}},
       fail("Invalid attachment encoding or size"),
       ""},
      {"base64 text past the limit",
       {{"filePath", target}, {"content", over + "A"}, {"encoding", "base64"}},
       fail("Attachment exceeds 8 MB"),
       ""},
      {"encoding checked before the path",
       {{"filePath", p(away / "x")}, {"content", "x"}, {"encoding", "utf-8"}},
       fail("Unsupported file encoding"),
       std::nullopt},
      {"outside every grant", {{"filePath", p(away / "x")}, {"content", "x"}}, fail(kDenied), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("file_write", c.args), c.reply);
    if (c.written) {
      EXPECT_EQ(read_file(proj / "out.bin"), *c.written);
    }
  }
  EXPECT_FALSE(fs::exists(away / "x"));
  // The 8 MB attachment itself is accepted.
  std::string full = base64_encode(std::string(kAttachmentLimit, '\x07'));
  ASSERT_EQ(full.size(), kAttachmentTextLimit);
  EXPECT_EQ(call("file_write", {{"filePath", target}, {"content", full}, {"encoding", "base64"}}), ok());
  EXPECT_EQ(fs::file_size(proj / "out.bin"), kAttachmentLimit);
}

TEST_F(FileCommands, WriteTargetsAndManagedFiles) {
  EXPECT_EQ(call("file_write", {{"filePath", p(proj / "no-dir" / "f.txt")}, {"content", "x"}}),
            fail(enoent("open", proj / "no-dir" / "f.txt")));
  EXPECT_FALSE(fs::exists(proj / "no-dir"));

  EXPECT_EQ(call("file_write", {{"filePath", p(data / "config.json")}, {"content", "x"}}), fail(kManaged));
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "sub" / ".." / "account.json")}, {"content", "x"}}),
            fail(kManaged));
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "secrets-index.json")}, {"content", "x"}}), fail(kManaged));
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "allowed-dirs.json")}, {"content", "x"}}), fail(kManaged));
  // The MCP sync's list of the entries it owns: changed here, it would make
  // the next sync remove a user's own server entry.
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "mcp-sync-manifest.json")}, {"content", "x"}}), fail(kManaged));
  EXPECT_FALSE(fs::exists(data / "mcp-sync-manifest.json"));
  EXPECT_EQ(read_file(data / "config.json"), "{}");
  // A link in a granted folder pointing at a managed file is refused too.
  fs::create_symlink(data / "account.json", proj / "acct");
  EXPECT_EQ(call("file_write", {{"filePath", p(proj / "acct")}, {"content", "x"}}), fail(kManaged));
  EXPECT_EQ(read_file(data / "account.json"), "{}");

  // Names are compared exactly: on a case-sensitive file system these are other files.
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "CONFIG.JSON")}, {"content", "c"}}), ok());
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "config.json.")}, {"content", "c"}}), ok());
  EXPECT_EQ(read_file(data / "config.json"), "{}");
  // The same names elsewhere, and other files of the data folder, are ordinary files.
  EXPECT_EQ(call("file_write", {{"filePath", p(proj / "config.json")}, {"content", "p"}}), ok());
  fs::create_directories(data / "workspaces");
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "workspaces" / "w.json")}, {"content", "1"}}), ok());
  EXPECT_EQ(call("file_write", {{"filePath", p(data / "workspaces" / "config.json")}, {"content", "1"}}), ok());
  EXPECT_EQ(read_file(proj / "config.json"), "p");
  // Writing through a link replaces the link's target.
  write_file(proj / "target.txt", "old");
  fs::create_symlink(proj / "target.txt", proj / "via-link");
  EXPECT_EQ(call("file_write", {{"filePath", p(proj / "via-link")}, {"content", "new"}}), ok());
  EXPECT_EQ(read_file(proj / "target.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(proj / "via-link"));
  // A folder cannot be written over.
  auto r = call("file_write", {{"filePath", p(proj / "sub")}, {"content", "x"}});
  EXPECT_EQ(r, fail("Error: Is a directory (os error 21), open '" + p(proj / "sub") + "'"));
}

TEST_F(FileCommands, ManagedFilesAreNotRead) {
  write_file(data / "secrets-index.json", "[\"github-token\"]");
  write_file(data / "allowed-dirs.json", "[]");
  fs::create_symlink(data / "account.json", proj / "acct");
  fs::create_directories(data / "workspaces");
  write_file(data / "workspaces" / "config.json", "ws");
  write_file(proj / "config.json", "project");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> encoding;
    value reply;
  };
  const Case cases[] = {
      {"settings as text", data / "config.json", std::nullopt, fail(kManaged)},
      {"account as an attachment", data / "account.json", "base64", fail(kManaged)},
      {"secret names", data / "secrets-index.json", "utf8", fail(kManaged)},
      {"granted folders", data / "sub" / ".." / "allowed-dirs.json", std::nullopt, fail(kManaged)},
      {"link in a granted folder to a managed file", proj / "acct", std::nullopt, fail(kManaged)},
      // Only the four files directly in the data folder are managed.
      {"same name in a subfolder of the data folder", data / "workspaces" / "config.json", std::nullopt, content("ws")},
      {"same name in a project", proj / "config.json", "base64", content(base64_encode("project"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    object args{{"filePath", p(c.path)}};
    if (c.encoding) args["encoding"] = *c.encoding;
    EXPECT_EQ(call("file_read", args), c.reply);
  }
}

// Files the user makes in a granted folder are made as any editor makes them
// (0666 less the umask); the program's own data files stay private.
TEST_F(FileCommands, NewFilesFollowTheUmaskAndOwnDataFilesStayPrivate) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {{022, 0644}, {027, 0640}, {002, 0664}, {077, 0600}, {0, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    std::string name = "new-" + std::to_string(c.umask) + ".txt";
    mode_t before = ::umask(c.umask);
    value written = call("file_write", {{"filePath", p(proj / name)}, {"content", "x"}});
    value saved = call("storage_save", {{"key", "w" + std::to_string(c.umask)}, {"data", 1}});
    ::umask(before);
    EXPECT_EQ(written, ok());
    EXPECT_EQ(saved, ok());
    struct stat st {};
    ASSERT_EQ(::stat((proj / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    ASSERT_EQ(::stat((data / "workspaces" / ("w" + std::to_string(c.umask) + ".json")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // A file that exists keeps its own mode whatever the umask.
  write_file(proj / "shared.txt", "old");
  ASSERT_EQ(::chmod((proj / "shared.txt").c_str(), 0604), 0);
  mode_t before = ::umask(077);
  EXPECT_EQ(call("file_write", {{"filePath", p(proj / "shared.txt")}, {"content", "new"}}), ok());
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat((proj / "shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(proj / "shared.txt"), "new");
}

TEST_F(FileCommands, ListFolders) {
  write_file(proj / "sub" / "f.txt", "x");
  fs::create_directories(proj / "sub" / "d");
  fs::create_symlink(proj / "sub" / "d", proj / "sub" / "dir-link");
  fs::create_symlink(proj / "sub" / "f.txt", proj / "sub" / "file-link");
  fs::create_directories(proj / "empty");

  auto r = call("file_list", {{"dirPath", p(proj / "sub")}});
  ASSERT_EQ(r.at("success"), value(true));
  std::map<std::string, value> by_name;
  for (auto& e : r.at("entries").as_array()) by_name[std::string(e.at("name").as_string())] = e;
  ASSERT_EQ(by_name.size(), 4u);
  auto entry = [&](const char* n, bool dir, bool file) {
    return value(object{{"name", n}, {"isDirectory", dir}, {"isFile", file}, {"path", p(proj / "sub" / n)}});
  };
  EXPECT_EQ(by_name["f.txt"], entry("f.txt", false, true));
  EXPECT_EQ(by_name["d"], entry("d", true, false));
  EXPECT_EQ(by_name["dir-link"], entry("dir-link", false, false));
  EXPECT_EQ(by_name["file-link"], entry("file-link", false, false));
  // The file system's order, the same both times; member order as written.
  EXPECT_EQ(lib::write_json(call("file_list", {{"dirPath", p(proj / "sub")}})), lib::write_json(r));

  EXPECT_EQ(call("file_list", {{"dirPath", p(proj / "empty")}}), (object{{"success", true}, {"entries", array()}}));
  EXPECT_EQ(call("file_list", {{"dirPath", p(proj / "gone")}}), fail(enoent("scandir", proj / "gone")));
  EXPECT_EQ(call("file_list", {{"dirPath", p(proj / "sub" / "f.txt")}}),
            fail("Error: Not a directory (os error 20), scandir '" + p(proj / "sub" / "f.txt") + "'"));
  EXPECT_EQ(call("file_list", {{"dirPath", p(away)}}), fail(kDenied));
  EXPECT_EQ(call("file_list", {{"dirPath", "/usr"}}), fail(kDenied));

  // The data folder lists its managed files too.
  auto d = call("file_list", {{"dirPath", p(data)}});
  ASSERT_EQ(d.at("success"), value(true));
  bool config_listed = false;
  for (auto& e : d.at("entries").as_array()) config_listed |= e.at("name") == value("config.json");
  EXPECT_TRUE(config_listed);
}

TEST_F(FileCommands, StatAndExists) {
  write_file(proj / "f.txt", "12345");
  struct Case {
    const char* name;
    timespec mtime;
    std::int64_t millis;
  };
  const Case cases[] = {
      {"after 1970", {1700000000, 987654321}, 1700000000987},
      {"before 1970 with a fraction", {-2, 250000000}, -1750},
      {"the epoch", {0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (proj / "f.txt").c_str(), times, 0), 0);
    EXPECT_EQ(call("file_stat", {{"filePath", p(proj / "f.txt")}}),
              (object{{"success", true},
                      {"stat", object{{"isFile", true}, {"isDirectory", false}, {"size", 5u}, {"mtime", c.millis}}}}));
  }
  auto dir = call("file_stat", {{"filePath", p(proj / "sub")}});
  EXPECT_EQ(dir.at("stat").at("isDirectory"), value(true));
  EXPECT_EQ(dir.at("stat").at("isFile"), value(false));
  EXPECT_EQ(call("file_stat", {{"filePath", p(proj / "nope")}}), fail(enoent("stat", proj / "nope")));
  EXPECT_EQ(call("file_stat", {{"filePath", p(away)}}), fail(kDenied));

  write_file(away / "there.txt", "x");
  // Outside the grants only a folder that a grant would admit is said to be
  // there ("grantable"), as the folder picker and a swarm's launch find out.
  struct Exists {
    std::string path;
    bool exists;
    bool grantable = false;
  };
  const Exists exists[] = {
      {p(proj / "f.txt"), true},
      {p(proj / "sub"), true},
      {p(proj / "nope"), false},
      {p(data / "config.json"), true},
      {"", false},
      {p(away), false, true},          // an existing folder, not granted yet
      {p(away / "there.txt"), false},  // a file outside
      {p(away / "missing"), false},    // nothing there
      {"/usr", false},                 // a protected location
      {"/", false},                    // a filesystem root
      {"relative/folder", false},
  };
  for (const auto& e : exists) {
    SCOPED_TRACE(e.path);
    object want{{"success", true}, {"exists", e.exists}};
    if (e.grantable) want["grantable"] = true;
    EXPECT_EQ(call("file_exists", {{"filePath", e.path}}), want);
  }
  // Asking granted nothing.
  EXPECT_EQ(call("file_list", {{"dirPath", p(away)}}), fail(kDenied));
}

TEST_F(FileCommands, MakeFolders) {
  EXPECT_EQ(call("file_mkdir", {{"dirPath", p(proj / "a" / "b" / "c")}}), ok());
  EXPECT_TRUE(fs::is_directory(proj / "a" / "b" / "c"));
  EXPECT_EQ(call("file_mkdir", {{"dirPath", p(proj / "a")}}), ok());
  write_file(proj / "file", "x");
  EXPECT_EQ(call("file_mkdir", {{"dirPath", p(proj / "file")}}),
            fail("Error: EEXIST: file already exists, mkdir '" + p(proj / "file") + "'"));
  EXPECT_EQ(call("file_mkdir", {{"dirPath", p(data / "secrets-index.json")}}), fail(kManaged));
  EXPECT_FALSE(fs::exists(data / "secrets-index.json"));
  EXPECT_EQ(call("file_mkdir", {{"dirPath", p(away / "new")}}), fail(kDenied));
  EXPECT_FALSE(fs::exists(away / "new"));
}

TEST_F(FileCommands, DeleteFilesFoldersAndLinks) {
  write_file(proj / "ro.txt", "x");
  fs::permissions(proj / "ro.txt", fs::perms::owner_read);
  fs::create_directories(proj / "tree" / "deep");
  write_file(proj / "tree" / "deep" / "f", "x");
  write_file(away / "keep.txt", "keep");
  fs::create_symlink(away, proj / "tree" / "out-link");  // a link inside the tree: not followed
  fs::create_directories(proj / "target" / "inner");
  fs::create_symlink(proj / "target", proj / "dir-link");
  fs::create_symlink(proj / "gone", proj / "dangling");
  fs::create_symlink(away / "keep.txt", proj / "link-out");

  struct Case {
    const char* name;
    std::string path;
    value reply;
  };
  const Case cases[] = {
      {"read-only file", p(proj / "ro.txt"), ok()},
      {"folder tree", p(proj / "tree"), ok()},
      {"link to a folder", p(proj / "dir-link"), ok()},
      {"dangling link", p(proj / "dangling"), ok()},
      {"link leading outside", p(proj / "link-out"), ok()},
      {"missing path", p(proj / "nope"), fail(enoent("stat", proj / "nope"))},
      {"the data folder itself", p(data), fail(kDenied)},
      {"the data folder, written with a slash", p(data) + "/", fail(kDenied)},
      {"a managed file", p(data / "account.json"), fail(kManaged)},
      {"outside every grant", p(away / "keep.txt"), fail(kDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("file_delete", {{"filePath", c.path}}), c.reply);
  }
  EXPECT_FALSE(fs::exists(proj / "ro.txt"));
  EXPECT_FALSE(fs::exists(proj / "tree"));
  EXPECT_FALSE(fs::is_symlink(proj / "dir-link"));
  EXPECT_TRUE(fs::is_directory(proj / "target" / "inner"));  // the link's target is untouched
  EXPECT_FALSE(fs::is_symlink(proj / "dangling"));
  EXPECT_EQ(read_file(away / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(data / "account.json"));

  // A granted folder itself may be deleted.
  EXPECT_EQ(call("file_delete", {{"filePath", p(proj)}}), ok());
  EXPECT_FALSE(fs::exists(proj));
}

TEST_F(FileCommands, RenameFilesFoldersAndLinks) {
  write_file(proj / "a.txt", "A");
  write_file(proj / "b.txt", "B");
  write_file(proj / "target.txt", "T");
  fs::create_symlink(proj / "target.txt", proj / "link");
  fs::create_directories(data / "workspaces");

  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    value reply;
  };
  const Case cases[] = {
      {"onto an existing file", proj / "a.txt", proj / "b.txt", ok()},
      {"a link is moved as a link", proj / "link", proj / "sub" / "moved-link", ok()},
      {"a folder", proj / "sub", proj / "sub2", ok()},
      {"into the data folder", proj / "b.txt", data / "workspaces" / "b.json", ok()},
      {"missing source quotes the old path", proj / "nope", proj / "x", fail(enoent("rename", proj / "nope"))},
      {"from the data folder itself", data, proj / "d", fail(kDenied)},
      {"onto the data folder itself", proj / "target.txt", data, fail(kDenied)},
      {"onto a managed file", proj / "target.txt", data / "config.json", fail(kManaged)},
      {"a managed file away", data / "account.json", proj / "acct.json", fail(kManaged)},
      {"out of every grant", proj / "target.txt", away / "t.txt", fail(kDenied)},
      {"in from outside", away / "t.txt", proj / "t.txt", fail(kDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("file_rename", {{"oldPath", p(c.from)}, {"newPath", p(c.to)}}), c.reply);
  }
  EXPECT_EQ(read_file(data / "workspaces" / "b.json"), "A");
  EXPECT_TRUE(fs::is_symlink(proj / "sub2" / "moved-link"));
  EXPECT_EQ(read_file(proj / "target.txt"), "T");
  EXPECT_EQ(read_file(data / "config.json"), "{}");
  EXPECT_TRUE(fs::exists(data / "account.json"));
}

TEST_F(FileCommands, FoldersAboveTheDataFolderAreNeitherDeletedNorMoved) {
  // A grant above the data folder: its parent and the parent's parent.
  fs::path above = data.parent_path();
  fs::path top = above.parent_path();
  auto& dirs = t.app().state().get<security::AllowedDirs>();
  auto grant = security::validate_folder_grant(top.native(), dirs.protected_locations());
  ASSERT_TRUE(grant) << security::grant_error_text(grant.error);
  dirs.insert(*grant.grant);
  write_file(above / "neighbour.txt", "n");
  fs::create_directories(above / "other-app");
  fs::create_symlink(above, proj / "link-above");

  struct Case {
    const char* name;
    std::string command;
    object args;
    value reply;
  };
  const Case cases[] = {
      {"delete the parent", "file_delete", {{"filePath", p(above)}}, fail(kManaged)},
      {"delete the parent, written with a slash", "file_delete", {{"filePath", p(above) + "/"}}, fail(kManaged)},
      {"delete the grant above it", "file_delete", {{"filePath", p(top)}}, fail(kManaged)},
      {"delete the parent through a dot-dot", "file_delete", {{"filePath", p(data / "..")}}, fail(kManaged)},
      {"move the parent away", "file_rename", {{"oldPath", p(above)}, {"newPath", p(proj / "moved")}}, fail(kManaged)},
      {"move something onto the parent", "file_rename", {{"oldPath", p(proj / "sub")}, {"newPath", p(above)}},
       fail(kManaged)},
      {"delete a neighbour", "file_delete", {{"filePath", p(above / "neighbour.txt")}}, ok()},
      {"move a neighbour folder", "file_rename",
       {{"oldPath", p(above / "other-app")}, {"newPath", p(above / "other-app-2")}}, ok()},
      {"delete a link to the parent (the link only)", "file_delete", {{"filePath", p(proj / "link-above")}}, ok()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args), c.reply);
  }
  EXPECT_EQ(read_file(data / "config.json"), "{}");
  EXPECT_TRUE(fs::exists(data / "account.json"));
  EXPECT_FALSE(fs::exists(above / "neighbour.txt"));
  EXPECT_TRUE(fs::is_directory(above / "other-app-2"));
  EXPECT_FALSE(fs::is_symlink(proj / "link-above"));
}

}  // namespace
}  // namespace quorvelle::localdata
