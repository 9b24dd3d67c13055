// The path normaliser and the allowed-path resolver on arbitrary text, over
// a small real tree with links that point inside, outside, to a protected
// folder, to each other in a loop, and nowhere.
//
// The first input byte chooses the mode (keep the last name or not) and
// whether the text is taken as it is or made absolute inside the tree; the
// rest is the path text. Checked on every input: a normal form is absolute,
// has no ".", ".." or empty names and is its own normal form; a resolved
// path lies inside the granted folder (once every link is resolved) and
// outside the protected ones.
#include "security/path_rules.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quorvelle;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Tree {
  fs::path root;
  fs::path granted;
  fs::path canonical_granted;
  std::vector<fs::path> protected_list;

  Tree() {
    char name[] = "/tmp/qv-fuzz-paths-XXXXXX";
    root = ::mkdtemp(name);
    granted = root / "granted";
    fs::create_directories(granted / "a" / "b");
    fs::create_directories(root / "outside");
    fs::create_directories(root / "protected");
    fs::create_symlink(granted / "a", granted / "in");
    fs::create_symlink(root / "outside", granted / "out");
    fs::create_symlink("../a/b", granted / "a" / "rel");
    fs::create_symlink(root / "protected", granted / "prot");
    fs::create_symlink(granted / "loop2", granted / "loop1");
    fs::create_symlink(granted / "loop1", granted / "loop2");
    fs::create_symlink(granted / "missing", granted / "dangling");
    fs::create_symlink("//host/share", granted / "net");
    canonical_granted = fs::canonical(granted);
    protected_list = security::protected_locations();
    protected_list.push_back(root / "protected");
  }
};

Tree& tree() {
  static Tree* t = [] {
    auto* made = new Tree;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(tree().root, ec);
    });
    return made;
  }();
  return *t;
}

// `inner` equals `outer` or lies below it, name by name.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Tree& t = tree();
  bool keep_last_name = data[0] & 1;
  bool in_tree = data[0] & 2;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (in_tree) text = t.granted.string() + "/" + text;

  security::is_network_path(text);
  if (auto normal = security::normalize_path(text)) {
    std::string n = normal->string();
    check(!n.empty() && n[0] == '/');
    check(n == "/" || n.back() != '/');
    check(n.find("//") == std::string::npos);
    for (const auto& name : *normal) check(name != "." && name != "..");
    auto again = security::normalize_path(n);
    check(again && *again == *normal);
  }

  auto resolved = security::resolve_allowed_path(text, std::nullopt, {t.granted}, t.protected_list, keep_last_name);
  if (resolved) {
    // Once every link on the way is resolved (all but the last name when it
    // is kept), the path is the granted folder or inside it, and outside
    // the protected folders.
    fs::path folder = keep_last_name ? resolved->parent_path() : *resolved;
    auto canonical = security::canonical_path(folder);
    check(canonical.has_value());
    fs::path target = keep_last_name ? *canonical / resolved->filename() : *canonical;
    check(inside(target, t.canonical_granted));
    for (const auto& p : t.protected_list) check(!inside(target, p) || inside(p, t.canonical_granted));
  }
  security::absolute_path_key(text);
  return 0;
}
