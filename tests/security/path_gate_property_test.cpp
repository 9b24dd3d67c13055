// Many generated paths, with "..", "." and links in and out of the granted
// folders, go through the gate; whatever it lets through must lie inside a
// granted folder or the application data folder when checked independently
// (std::filesystem's own canonicalisation), and it must be the canonical
// form, since callers open the resolved path as it is.
#include "security/path_rules.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace quorvelle::security {
namespace {

bool inside(const fs::path& p, const std::vector<fs::path>& roots) {
  for (const auto& r : roots) {
    const std::string& rs = r.native();
    const std::string& ps = p.native();
    if (ps == rs || (ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/')) return true;
  }
  return false;
}

class GateProperty : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    for (const char* d : {"g1/a/b", "g2/c", "out/x/y", "data/ws", "g1-sibling", "prot/p"}) fs::create_directories(root_ / d);
    for (const char* f : {"g1/f", "g1/a/f", "g2/c/f", "out/f", "out/x/f", "data/config.json", "g1-sibling/f", "prot/p/f"})
      testing::write_file(root_ / f, "x");
    auto link = [&](const std::string& target, const std::string& at) {
      ASSERT_EQ(::symlink(target.c_str(), (root_ / at).c_str()), 0) << at;
    };
    link((root_ / "out").native(), "g1/to-out");      // leaves the grant
    link("../../out/x", "g1/a/rel-out");              // leaves, relative
    link((root_ / "g2").native(), "g1/to-g2");        // another grant
    link("..", "g1/a/up");                            // stays inside
    link("../..", "g1/a/up2");                        // climbs out of the grant
    link((root_ / "g1/a").native(), "out/to-g1a");    // enters a grant from outside
    link((root_ / "out/to-g1a").native(), "g2/via-out");  // leaves and re-enters
    link((root_ / "prot/p").native(), "g2/to-prot");  // into a protected folder
    link((root_ / "data").native(), "g2/to-data");    // into the app data folder
    link((root_ / "g1/nowhere").native(), "g1/dangling");
    link("//srv/share", "g1/net");
    link((root_ / "g1/loop-b").native(), "g1/loop-a");
    link((root_ / "g1/loop-a").native(), "g1/loop-b");
    link("/etc", "g2/etc");
    link("/", "g1/slash");
    link((root_ / "g1-sibling").native(), "g1/to-sibling");
    // A chain of nine that ends inside the grant.
    link((root_ / "g1/a").native(), "g1/n9");
    for (int i = 8; i >= 1; --i) link((root_ / ("g1/n" + std::to_string(i + 1))).native(), "g1/n" + std::to_string(i));

    granted_ = {root_ / "g1", root_ / "g2"};
    allowed_roots_ = {root_ / "g1", root_ / "g2", root_ / "data"};
    protected_ = protected_locations();
    protected_.push_back(root_ / "prot");
  }

  testing::TempDir tmp_;
  fs::path root_;
  std::vector<fs::path> granted_, allowed_roots_, protected_;
};

TEST_F(GateProperty, NothingResolvedLiesOutsideTheGrants) {
  const std::vector<std::string> names = {
      "g1", "g2", "out", "data", "prot", "g1-sibling", "a", "b", "c", "x", "y", "f", "ws", "new", "config.json",
      "to-out", "rel-out", "to-g2", "up", "up2", "to-g1a", "via-out", "to-prot", "to-data", "dangling", "net",
      "loop-a", "etc", "slash", "to-sibling", "n1", "n5", "..", ".", "", ".."};
  std::mt19937 rng(20261212);  // fixed: a failure names its path and can be replayed
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  std::uniform_int_distribution<int> len(1, 7);

  int resolved_count = 0, refused_count = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = root_.native();
    // Start mostly inside a grant so that the interesting links are reached.
    text += (i % 3 == 0) ? "/g1" : (i % 3 == 1) ? "/g2" : "";
    for (int n = len(rng); n > 0; --n) text += "/" + names[pick(rng)];
    for (bool keep : {false, true}) {
      SCOPED_TRACE(text + (keep ? " (keep last name)" : ""));
      auto got = resolve_allowed_path(text, root_ / "data", granted_, protected_, keep);
      if (!got) {
        ++refused_count;
        continue;
      }
      ++resolved_count;
      std::error_code ec;
      if (!keep) {
        // The resolved path is already canonical and lies inside a root.
        fs::path independent = fs::weakly_canonical(*got, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(independent, *got);
        EXPECT_TRUE(inside(independent, allowed_roots_)) << independent;
      } else {
        // The folder holding the named entry is canonical and inside a root
        // (or the entry is a root itself).
        fs::path folder = fs::weakly_canonical(got->parent_path(), ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::path entry = folder / got->filename();
        EXPECT_EQ(entry, *got);
        EXPECT_TRUE(inside(entry, allowed_roots_)) << entry;
      }
      EXPECT_FALSE(path_is_under_any(*got, protected_));
    }
  }
  // The generator must exercise both outcomes in earnest.
  EXPECT_GT(resolved_count, 1000);
  EXPECT_GT(refused_count, 1000);
}

TEST_F(GateProperty, LinkFreePathsInsideAGrantAlwaysResolve) {
  // The gate must not refuse ordinary paths: plain names, ".", and ".."
  // that stays inside, existing or not.
  const std::vector<std::string> names = {"a", "b", "f", "new", "deeper", ".", "", "Ünï", "sp ace", "dots..."};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  for (int i = 0; i < 1000; ++i) {
    std::string rel = (i % 2 == 0) ? "/g1" : "/g2";
    int depth = 0;
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
      std::string name = names[pick(rng)];
      rel += "/" + name;
      if (!name.empty() && name != ".") ++depth;
      if (name == "f") break;  // nothing below a file
    }
    if (depth > 0 && rng() % 4 == 0) rel += "/../new";
    std::string text = root_.native() + rel;
    SCOPED_TRACE(text);
    auto got = resolve_allowed_path(text, root_ / "data", granted_, protected_, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *normalize_path(text));
  }
}

}  // namespace
}  // namespace quorvelle::security
