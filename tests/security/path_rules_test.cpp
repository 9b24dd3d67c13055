// The path gate: lexical rules, link handling, canonical forms, protected
// locations and the granted-folder test. Every escape that is pinned here is
// a way an agent or a crafted page request could reach a file outside the
// folders the user granted.
#include "security/path_rules.hpp"

#include "lib/runtime.hpp"
#include "lib/utf8.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace quorvelle::security {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string norm(std::string_view text) {
  auto n = normalize_path(text);
  return n ? n->native() : std::string("<none>");
}

void make_link(const fs::path& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << " -> " << target << ": " << std::strerror(errno);
}

fs::path real(const fs::path& p) { return fs::canonical(p); }

TEST(NormalizePath, LexicalFormsTable) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"/a/../../b", "/b"},  // ".." never climbs above the root
      {"/a/./b", "/a/b"},
      {"/a//b///", "/a/b"},
      {"/", "/"},
      {"/..", "/"},
      {"/dir/file.txt.", "/dir/file.txt."},  // trailing dots and spaces are part of the name
      {"/dir/ spaced ", "/dir/ spaced "},
      {"/dir/...", "/dir/..."},              // a name made of dots is an ordinary name
      {"/dir/file.txt:s", "/dir/file.txt:s"},  // ":" is an ordinary character
      {"/dir/aux.txt", "/dir/aux.txt"},      // no reserved device names
      {"/dir/NUL", "/dir/NUL"},
      {"/a\\b", "/a\\b"},                    // a backslash is part of the name
      {"/Proj/Ünï/ファイル", "/Proj/Ünï/ファイル"},
      // refused
      {"", "<none>"},
      {"a/b", "<none>"},
      {"./a", "<none>"},
      {"C:\\dir", "<none>"},
      {"C:/dir", "<none>"},
      {"~/x", "<none>"},
      {"//srv/share/x", "<none>"},
      {"///x", "<none>"},
      {"/bad\xff/x", "<none>"},
      {std::string("/a\0b", 4), "<none>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(norm(r.in), r.out);
  }
}

TEST(NetworkPath, TwoLeadingSlashesAndInvalidUtf8) {
  EXPECT_TRUE(is_network_path("//srv/share"));
  EXPECT_TRUE(is_network_path("//srv"));
  EXPECT_TRUE(is_network_path("///x"));
  EXPECT_TRUE(is_network_path("/x/\xc3"));
  EXPECT_FALSE(is_network_path("/srv/share"));
  EXPECT_FALSE(is_network_path("/a//b"));
  EXPECT_FALSE(is_network_path("\\\\srv\\share"));  // not a separator here
  EXPECT_FALSE(is_network_path(""));
}

TEST(PathIsUnderAny, ComparesWholeNamesByteForByte) {
  const std::vector<fs::path> roots = {"/allowed", "/p/Proj"};
  struct Row {
    std::string path;
    bool under;
  };
  const std::vector<Row> rows = {
      {"/allowed", true},  // equal keys count as inside
      {"/allowed/x/y", true},
      {"/allowed/../allowed/x", true},
      {"/allowed_extra", false},  // a sibling that starts with the root's name
      {"/allowed_extra/x", false},
      {"/allowedx", false},
      {"/p/Proj/x", true},
      {"/p/proj/x", false},  // letter case is significant
      {"/p/PROJ", false},
      {"/p/Proj./x", false},  // no trimming of trailing dots
      {"/p", false},
      {"/", false},
      {"relative/path", true},  // a path that cannot be understood counts as protected
      {"//srv/share", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(path_is_under_any(r.path, roots), r.under);
  }
  // Roots that cannot be keyed are skipped.
  EXPECT_FALSE(path_is_under_any("/x/y", {"x", "//srv/x"}));
}

TEST(ProtectedLocations, SystemFoldersAndTheUsersTrashButNotWhereUsersWork) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  auto list = protected_locations();
  struct Row {
    std::string path;
    bool under;
  };
  const Row rows[] = {
      // The system's own folders.
      {"/bin/x", true},
      {"/boot/x", true},
      {"/dev/x", true},
      {"/etc", true},
      {"/etc/x", true},
      {"/lib/x", true},
      {"/lib32/x", true},
      {"/lib64/x", true},
      {"/libx32/x", true},
      {"/proc/x", true},
      {"/sbin/x", true},
      {"/snap/x", true},
      {"/sys/x", true},
      {"/usr/x", true},
      {"/var/lib/x", true},
      {"/var/log/x", true},
      {"/var/cache/x", true},
      {"/var/spool/x", true},
      {"/var/backups/x", true},
      {"/var/mail/x", true},
      {"/var/run/x", true},
      {"/var/lock/x", true},
      {"/run", true},
      {"/run/x", true},
      {"/run/lock", true},
      {"/run/mediax/x", true},  // whole names only
      // Where users keep work.
      {"/var/www/site", false},
      {"/var/home/me/proj", false},  // the homes of image-based systems
      {"/var/tmp/x", false},
      {"/var", false},
      {"/opt/proj", false},
      {"/opt", false},
      {"/run/media/me/usb/proj", false},
      {"/run/media", false},
      {"/run/user/1000/x", false},
      {"/home/me/proj", false},
      {"/tmp/x", false},
      {"/srv/x", false},
      {"/mnt/x", false},
      {"/", false},          // "/" is refused as a root elsewhere
      {"/usrlocal", false},  // whole names only
      // The user's trash.
      {(home.path() / "data/Trash/files/a.txt").string(), true},
      {(home.path() / "data/other").string(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(path_is_under_any(r.path, list), r.under);
  }
  // The users' places count only inside a root that holds them.
  EXPECT_TRUE(path_is_under_any("/run/media/me/x", {"/run/media/me"}));
  EXPECT_TRUE(path_is_under_any("/run/user/1000", {"/run/user"}));
}

// A fixture with two granted folders, an outside folder and an app data
// folder, all canonical, inside a temporary folder.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = real(tmp_.path());
    for (const char* d : {"g", "g2", "out", "data", "prot", "g/sub"}) fs::create_directories(root_ / d);
    testing::write_file(root_ / "g/file.txt", "x");
    testing::write_file(root_ / "out/secret.txt", "s");
    granted_ = {root_ / "g", root_ / "g2"};
    protected_ = {root_ / "prot"};
  }

  std::optional<fs::path> resolve(const fs::path& p, bool keep_last_name = false) const {
    return resolve_allowed_path(p.native(), root_ / "data", granted_, protected_, keep_last_name);
  }

  TempDir tmp_;
  fs::path root_;
  std::vector<fs::path> granted_;
  std::vector<fs::path> protected_;
};

TEST_F(Gate, ResolvesInsideGrantsAndRefusesOutside) {
  struct Row {
    std::string rel;  // relative to the fixture root
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"g", true},  // the granted folder itself
      {"g/file.txt", true},
      {"g/sub/../file.txt", true},
      {"g/new.txt", true},              // a file that does not exist yet
      {"g/new/deeper/file.txt", true},  // several missing names
      {"g2", true},
      {"data", true},  // the app data folder is the extra root
      {"data/config.json", true},
      {"out/secret.txt", false},
      {"g/../out/secret.txt", false},
      {"g_extra", false},  // sibling whose name starts with a granted folder's name
      {"g2x/file", false},
      {"G/file.txt", false},  // letter case is significant
      {"", false},
      {"prot", false},
      {"g/file.txt/x", false},  // below a file: the canonical form cannot be had
  };
  fs::create_directories(root_ / "g_extra");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rel);
    auto got = resolve(root_ / r.rel);
    EXPECT_EQ(got.has_value(), r.allowed);
    if (got && r.allowed) {
      auto expected = normalize_path((root_ / r.rel).native());
      EXPECT_EQ(*got, *expected);
    }
  }
  EXPECT_FALSE(resolve_allowed_path("", root_ / "data", granted_, protected_, false));
  EXPECT_FALSE(resolve_allowed_path("g/file.txt", root_ / "data", granted_, protected_, false));
  EXPECT_FALSE(resolve_allowed_path("/" + (root_ / "g/file.txt").native(), root_ / "data", granted_, protected_, false));
  EXPECT_FALSE(resolve_allowed_path((root_ / "g").native() + std::string("\0x", 2), root_ / "data", granted_,
                                    protected_, false));
}

TEST_F(Gate, LongPathTextsAreRefusedByLength) {
  // 4097 UTF-16 units: one character outside the Basic Multilingual Plane counts two.
  std::string text = (root_ / "g/").native();
  while (lib::utf16_length(text) < 4095) text += 'a';
  text += "\xF0\x9F\x98\x80";  // U+1F600, two units
  ASSERT_EQ(lib::utf16_length(text), 4097u);
  EXPECT_FALSE(resolve(text));
}

TEST_F(Gate, ProtectedLocationsBeforeAndAfterCanonicalisation) {
  // As written: a protected folder is refused even when it is also granted.
  granted_.push_back(root_ / "prot");
  testing::write_file(root_ / "prot/f", "x");
  EXPECT_FALSE(resolve(root_ / "prot/f"));
  // Once resolved: a link inside a granted folder that leads into a protected one.
  make_link(root_ / "prot", root_ / "g/to-prot");
  EXPECT_FALSE(resolve(root_ / "g/to-prot/f"));
  // And against the real system folders.
  make_link("/etc", root_ / "g/etc-link");
  EXPECT_FALSE(resolve_allowed_path((root_ / "g/etc-link/passwd").native(), std::nullopt, {root_ / "g"},
                                    protected_locations(), false));
  EXPECT_FALSE(resolve_allowed_path("/etc/passwd", std::nullopt, {root_ / "g"}, protected_locations(), false));
}

TEST_F(Gate, LinkInsideGrantPointingOutsideIsRefused) {
  make_link(root_ / "out", root_ / "g/escape");
  make_link("../out/secret.txt", root_ / "g/relative-escape");
  EXPECT_FALSE(resolve(root_ / "g/escape/secret.txt"));
  EXPECT_FALSE(resolve(root_ / "g/escape"));
  EXPECT_FALSE(resolve(root_ / "g/relative-escape"));
  // Deleting the link itself (keep the last name) acts on the link and is allowed.
  auto kept = resolve(root_ / "g/escape", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, root_ / "g/escape");
  // But a path below it still resolves its folder through the link.
  EXPECT_FALSE(resolve(root_ / "g/escape/secret.txt", true));
  // A link to another granted folder is fine.
  make_link(root_ / "g2", root_ / "g/to-g2");
  EXPECT_EQ(resolve(root_ / "g/to-g2/new.txt"), root_ / "g2/new.txt");
  // A link whose target names a network path is unsafe, even when it cannot be followed.
  make_link("//srv/share", root_ / "g/net");
  EXPECT_FALSE(resolve(root_ / "g/net"));
  EXPECT_EQ(resolve(root_ / "g/net", true), root_ / "g/net");  // the link itself may be deleted
  EXPECT_TRUE(has_unsafe_link(root_ / "g/net"));
}

TEST_F(Gate, LinkChainsThatLeaveAndReEnter) {
  // g/a -> out/b -> g/sub: leaves the grant and comes back; the resolved
  // path is the place inside the grant.
  make_link(root_ / "g/sub", root_ / "out/b");
  make_link(root_ / "out/b", root_ / "g/a");
  EXPECT_EQ(resolve(root_ / "g/a/x.txt"), root_ / "g/sub/x.txt");
  // g/c -> g/d -> out: enters through the grant and ends outside.
  make_link(root_ / "out", root_ / "g/d");
  make_link(root_ / "g/d", root_ / "g/c");
  EXPECT_FALSE(resolve(root_ / "g/c/secret.txt"));
  // out/e -> g: a path written outside that leads into the grant resolves to the grant.
  make_link(root_ / "g", root_ / "out/e");
  EXPECT_EQ(resolve(root_ / "out/e/file.txt"), root_ / "g/file.txt");
}

TEST_F(Gate, EightLinksDeepAreFollowedNineAreNot) {
  // l1 -> l2 -> ... -> lN -> g/sub
  auto chain = [&](const std::string& prefix, int n) {
    make_link(root_ / "g/sub", root_ / "g" / (prefix + std::to_string(n)));
    for (int i = n - 1; i >= 1; --i)
      make_link(root_ / "g" / (prefix + std::to_string(i + 1)), root_ / "g" / (prefix + std::to_string(i)));
    return root_ / "g" / (prefix + "1");
  };
  auto eight = chain("e", 8);
  auto nine = chain("n", 9);
  EXPECT_FALSE(has_unsafe_link(eight));
  EXPECT_TRUE(has_unsafe_link(nine));
  EXPECT_EQ(resolve(eight / "f.txt"), root_ / "g/sub/f.txt");
  EXPECT_FALSE(resolve(nine / "f.txt"));
  // With the last name kept, the ninth-deep link itself may still be deleted.
  EXPECT_EQ(resolve(nine, true), nine);
  // A loop is a chain that never ends.
  make_link(root_ / "g/loop2", root_ / "g/loop1");
  make_link(root_ / "g/loop1", root_ / "g/loop2");
  EXPECT_TRUE(has_unsafe_link(root_ / "g/loop1"));
  EXPECT_FALSE(resolve(root_ / "g/loop1"));
}

TEST_F(Gate, DanglingLinkWithTheFlagClearAndSet) {
  make_link(root_ / "g/missing-target", root_ / "g/dangling");
  EXPECT_FALSE(canonical_path(root_ / "g/dangling"));
  EXPECT_FALSE(resolve(root_ / "g/dangling"));  // reading or writing through it is refused
  EXPECT_FALSE(resolve(root_ / "g/dangling/child"));
  EXPECT_EQ(resolve(root_ / "g/dangling", true), root_ / "g/dangling");  // deleting it is allowed
  // A dangling link pointing outside is refused too, and can still be deleted.
  make_link(root_ / "out/nothing-here", root_ / "g/dangling-out");
  EXPECT_FALSE(resolve(root_ / "g/dangling-out"));
  EXPECT_EQ(resolve(root_ / "g/dangling-out", true), root_ / "g/dangling-out");
}

TEST_F(Gate, KeepLastNameNeedsAFolderAndResolvesIt) {
  EXPECT_FALSE(resolve("/", true));
  make_link(root_ / "g/sub", root_ / "g/via");
  EXPECT_EQ(resolve(root_ / "g/via/name", true), root_ / "g/sub/name");
  EXPECT_EQ(resolve(root_ / "g", true), root_ / "g");  // the granted folder itself (equal keys)
  EXPECT_FALSE(resolve(root_ / "out/x", true));
}

TEST(LinkWalk, RelativeLinksAtTheTopLevelAreJoinedToTheRoot) {
  // On merged-/usr systems /bin and /lib are relative links ("usr/lib");
  // joining them to "/" must not produce a network-looking "//usr/lib".
  for (const char* p : {"/bin/sh", "/lib/x", "/sbin", "/usr/lib"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(has_unsafe_link(p));
    EXPECT_TRUE(is_plain_local_path(p));
  }
}

TEST_F(Gate, ARootReplacedByALinkGrantsNothing) {
  // The roots are the real paths recorded at the grant. An agent that may
  // run commands replaces one with a link (rm -rf g && ln -s <out> g), or
  // replaces a folder above one, or the data folder itself.
  fs::create_directories(root_ / "p/g3");
  fs::create_directories(root_ / "p-other/g3");
  testing::write_file(root_ / "p-other/g3/there.txt", "t");
  granted_.push_back(root_ / "p/g3");
  ASSERT_TRUE(resolve(root_ / "g/file.txt"));
  ASSERT_TRUE(resolve(root_ / "p/g3/new.txt"));

  fs::remove_all(root_ / "g");
  make_link(root_ / "out", root_ / "g");
  fs::rename(root_ / "p", root_ / "p-old");
  make_link(root_ / "p-other", root_ / "p");
  fs::rename(root_ / "data", root_ / "data-old");
  make_link(root_ / "out", root_ / "data");

  struct Row {
    const char* name;
    fs::path path;
    bool keep_last_name;
  };
  const Row rows[] = {
      {"the link's target, named directly", root_ / "out/secret.txt", false},
      {"the link's target, through the root's name", root_ / "g/secret.txt", false},
      {"a new file there", root_ / "out/new.txt", false},
      {"a file to delete there", root_ / "out/secret.txt", true},
      {"a root whose folder above now leads elsewhere", root_ / "p/g3/there.txt", false},
      {"where it leads", root_ / "p-other/g3/there.txt", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(resolve(row.path, row.keep_last_name));
  }
  EXPECT_FALSE(root_is_unchanged(root_ / "g"));
  EXPECT_FALSE(root_is_unchanged(root_ / "p/g3"));
  // The other grant is untouched and still grants; so does a root that was
  // removed and made again as a real folder in its place.
  EXPECT_EQ(resolve(root_ / "g2/new.txt"), root_ / "g2/new.txt");
  fs::remove(root_ / "g");
  fs::create_directories(root_ / "g");
  EXPECT_EQ(resolve(root_ / "g/new.txt"), root_ / "g/new.txt");
  EXPECT_TRUE(root_is_unchanged(root_ / "g/not-made-yet"));
}

TEST_F(Gate, CanonicalPathAppendsTheMissingTail) {
  make_link(root_ / "g/sub", root_ / "g/via");
  EXPECT_EQ(canonical_path(root_ / "g/via/a/b"), root_ / "g/sub/a/b");
  EXPECT_EQ(canonical_path(root_ / "g/file.txt"), root_ / "g/file.txt");
  EXPECT_EQ(canonical_path("/"), fs::path("/"));
  EXPECT_FALSE(canonical_path(root_ / "g/file.txt/below"));  // not a folder: not "missing"
}

TEST_F(Gate, CanonicalFormsAreTheSystemsOwnAndLinksAreJudgedAsBefore) {
  // Links of every shape the walk must follow as the system does.
  fs::create_directories(root_ / "g/sub/deep/er");
  testing::write_file(root_ / "g/sub/deep/f.txt", "f");
  make_link("sub/deep", root_ / "g/rel");                // relative, two names
  make_link("../g/sub", root_ / "g2/up");                // relative with ".."
  make_link(root_ / "g/rel", root_ / "g2/abs");          // absolute, to another link
  make_link("rel/../deep", root_ / "g/odd");             // ".." after a link in the target
  make_link(".", root_ / "g/sub/self");                  // the folder it is in
  make_link("deep/f.txt", root_ / "g/sub/to-file");      // a file
  make_link("deep/f.txt/", root_ / "g/sub/file-slash");  // a file named as a folder
  make_link("/", root_ / "g/top");                       // the root
  make_link("nowhere/x", root_ / "g/sub/dangling");      // a missing name inside the target
  make_link(root_ / "g/sub/dangling", root_ / "g/to-dangling");
  make_link("loop-b", root_ / "g/loop-a");
  make_link("loop-a", root_ / "g/loop-b");
  // Where the system leads (existing paths) or what is kept of a missing tail.
  struct Row {
    std::string rel;
    std::optional<std::string> canonical;  // relative to the root; nothing: refused
  };
  const Row rows[] = {
      {"g/rel", "g/sub/deep"},
      {"g/rel/er", "g/sub/deep/er"},
      {"g/rel/f.txt", "g/sub/deep/f.txt"},
      {"g2/up/deep/f.txt", "g/sub/deep/f.txt"},
      {"g2/abs/er/new/names", "g/sub/deep/er/new/names"},
      {"g/sub/self/self/deep", "g/sub/deep"},
      {"g/sub/to-file", "g/sub/deep/f.txt"},
      {"g/sub/to-file/below", std::nullopt},
      {"g/sub/file-slash", std::nullopt},
      {"g/top", ""},
      {"g/rel/missing", "g/sub/deep/missing"},
      {"g/sub/dangling", std::nullopt},
      {"g/sub/dangling/below", std::nullopt},
      {"g/to-dangling/x", std::nullopt},
      {"g/loop-a", std::nullopt},
      {"g/loop-a/x", std::nullopt},
      {"g/sub/deep/f.txt/x", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    auto got = canonical_path(root_ / row.rel);
    if (!row.canonical) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, row.canonical->empty() ? fs::path("/") : root_ / *row.canonical);
    std::error_code ec;
    if (fs::exists(root_ / row.rel, ec)) {
      EXPECT_EQ(*got, fs::canonical(root_ / row.rel));
    }
  }
  // The odd target climbs out of where "rel" leads, not out of "rel" itself.
  EXPECT_EQ(canonical_path(root_ / "g/odd"), root_ / "g/sub/deep");
  EXPECT_EQ(canonical_path(root_ / "g/odd"), fs::canonical(root_ / "g/odd"));
  // The link checks see every link on the way, and each target's own links.
  EXPECT_FALSE(has_unsafe_link(root_ / "g2/abs/er"));
  EXPECT_FALSE(has_unsafe_link(root_ / "g/to-dangling/x"));  // stops where nothing is left to look up
  EXPECT_TRUE(has_unsafe_link(root_ / "g/loop-a/x"));
  make_link("//srv/share", root_ / "g/sub/net");
  make_link("sub/net", root_ / "g/to-net");
  EXPECT_TRUE(has_unsafe_link(root_ / "g/to-net/x"));  // an unsafe link inside a target
}

TEST_F(Gate, ALongPathIsWalkedNameByName) {
  // A folder hundreds of names deep, and a text that climbs in and out of
  // it many times: the answers are those of the system's own lookup.
  fs::path deep = root_ / "g";
  std::string rel;
  for (int i = 0; i < 600; ++i) rel += "/d";
  fs::create_directories(deep.native() + rel);
  testing::write_file(deep.native() + rel + "/end.txt", "e");
  std::string text = deep.native() + rel + "/end.txt";
  EXPECT_EQ(canonical_path(text), fs::path(text));
  EXPECT_FALSE(has_unsafe_link(text));
  EXPECT_EQ(resolve(text), fs::path(text));
  make_link(deep.native() + rel, root_ / "g/short");
  EXPECT_EQ(canonical_path(root_ / "g/short/end.txt"), fs::path(text));
  std::string climbing = (root_ / "g").native();
  while (climbing.size() < 4000) climbing += "/sub/..";
  EXPECT_EQ(resolve(climbing + "/file.txt"), root_ / "g/file.txt");
  // Longer than the system's limit: refused by its length alone.
  std::string too_long = (root_ / "g/").native();
  too_long += std::string(kMaxPathBytes + 1 - too_long.size(), 'a');
  ASSERT_LE(lib::utf16_length(too_long), kMaxPathUnits + 1);
  EXPECT_FALSE(resolve(too_long));
  std::string wide = (root_ / "g/").native();  // short in UTF-16 units, long in bytes
  while (wide.size() <= kMaxPathBytes) wide += "\xC3\xA9";
  ASSERT_LE(lib::utf16_length(wide), kMaxPathUnits);
  EXPECT_FALSE(resolve(wide));
}

TEST_F(Gate, AbandonedWorkStopsAndRefuses) {
  make_link(root_ / "g/sub", root_ / "g/via");
  std::atomic<bool> abandoned{false};
  lib::AbandonScope scope(&abandoned);
  EXPECT_EQ(canonical_path(root_ / "g/via/x"), root_ / "g/sub/x");
  EXPECT_FALSE(has_unsafe_link(root_ / "g/via/x"));
  EXPECT_TRUE(resolve(root_ / "g/file.txt"));
  abandoned = true;
  EXPECT_FALSE(canonical_path(root_ / "g/via/x"));
  EXPECT_TRUE(has_unsafe_link(root_ / "g/via/x"));
  EXPECT_FALSE(resolve(root_ / "g/file.txt"));
}

TEST_F(Gate, SameFolderAndAppManagedFiles) {
  fs::path data = root_ / "data";
  make_link(data, root_ / "g/data-link");
  EXPECT_TRUE(same_folder(data, data));
  EXPECT_TRUE(same_folder(root_ / "g/data-link", data));  // through its canonical form
  EXPECT_TRUE(same_folder(data.native() + "/", data));
  EXPECT_FALSE(same_folder(data, data / "x"));
  EXPECT_FALSE(same_folder(data, root_ / "DATA"));

  fs::create_directories(data / "workspaces");
  struct Row {
    fs::path path;
    bool managed;
  };
  const std::vector<Row> rows = {
      {data / "config.json", true},
      {data / "account.json", true},
      {data / "allowed-dirs.json", true},
      {data / "secrets-index.json", true},
      {data / "mcp-sync-manifest.json", true},
      {data / "sub/../config.json", true},
      {data / "CONFIG.JSON", false},  // a different file on this system
      {data / "config.json. ", false},
      {data / "workspaces/config.json", false},  // subfolders do not count
      {data / "voice-settings.json", false},
      {root_ / "g/config.json", false},
      {data, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.native());
    EXPECT_EQ(is_app_managed_file(data, r.path), r.managed);
  }
  // Callers pass resolved paths: a link into the data folder is caught once
  // resolved, whether the whole path or only its folder is resolved.
  for (bool keep : {false, true}) {
    auto resolved = resolve(root_ / "g/data-link/config.json", keep);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(is_app_managed_file(data, *resolved));
  }
}

TEST(AccessError, NodeStyleTexts) {
  struct Row {
    int err;
    std::string op;
    std::string path;
    std::string text;
  };
  const std::vector<Row> rows = {
      {ENOENT, "open", "/work/a.txt", "Error: ENOENT: no such file or directory, open '/work/a.txt'"},
      {EACCES, "scandir", "/work", "Error: EACCES: permission denied, scandir '/work'"},
      {EPERM, "unlink", "/work/a", "Error: EACCES: permission denied, unlink '/work/a'"},
      {EEXIST, "mkdir", "/work/d", "Error: EEXIST: file already exists, mkdir '/work/d'"},
      {EISDIR, "open", "/work/d", "Error: Is a directory (os error 21), open '/work/d'"},
      {ENOTEMPTY, "rm", "/w/d", "Error: Directory not empty (os error 39), rm '/w/d'"},
      {ENOENT, "stat", "/w/bad\xff.txt", "Error: ENOENT: no such file or directory, stat '/w/bad\xEF\xBF\xBD.txt'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(access_error(std::error_code(r.err, std::generic_category()), r.op, r.path), r.text);
    EXPECT_EQ(access_error(std::error_code(r.err, std::system_category()), r.op, r.path), r.text);
  }
  // An error of the program's own kind shows its own text.
  EXPECT_EQ(access_error(std::make_error_code(std::io_errc::stream), "open", "/a"),
            "Error: " + std::make_error_code(std::io_errc::stream).message() + ", open '/a'");
}

TEST(AbsolutePathKey, TrimsKeysAndExplains) {
  TempDir tmp;
  fs::path root = real(tmp.path());
  fs::create_directories(root / "Work");
  make_link(root / "Work", root / "alias");
  struct Row {
    std::string in;
    std::string path;   // expected path (empty: an error)
    std::string error;  // expected error
  };
  std::string long_ok = "/" + std::string(4095, 'a');
  const std::vector<Row> rows = {
      {"  " + (root / "Work/App.rs").native() + "\t\n", (root / "Work/App.rs").native(), ""},
      {(root / "alias/x/../App.rs").native(), (root / "Work/App.rs").native(), ""},  // canonical form wins
      {"/no/such/dir/./f", "/no/such/dir/f", ""},
      {"\xE3\x80\x80/a\xC2\xA0", "/a", ""},  // Unicode spaces trimmed too
      {"", "", "A path is empty"},
      {" \t  ", "", "A path is empty"},
      {long_ok, long_ok, ""},
      {long_ok + "a", "", "A path is longer than 4096 characters"},
      {" rel/x ", "", "\"rel/x\" is not a valid absolute path"},
      {"//srv/share", "", "\"//srv/share\" is not a valid absolute path"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto k = absolute_path_key(r.in);
    if (r.path.empty()) {
      EXPECT_FALSE(k.ok());
      EXPECT_EQ(k.error, r.error);
    } else {
      ASSERT_TRUE(k.ok()) << k.error;
      EXPECT_EQ(k.value->path, r.path);
      EXPECT_EQ(k.value->key, r.path);
    }
  }
  // Characters, not bytes or UTF-16 units: 4096 characters outside the BMP pass.
  std::string wide = "/";
  for (int i = 0; i < 4095; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(absolute_path_key(wide).ok());
}

}  // namespace
}  // namespace quorvelle::security
