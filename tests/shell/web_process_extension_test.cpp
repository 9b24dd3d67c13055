// The web process extension: written into its folder at start, and what it
// does to the web engine's allocator once loaded, in this process (which has
// the engine's libraries too).
#include "shell/web_process_extension.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvelle::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kModule = "libquorvelle-web-process.so";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string module_bytes() {
  auto m = web_process_extension_module();
  return {reinterpret_cast<const char*>(m.data()), m.size()};
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WebProcessExtension, FolderHoldsTheModuleAndNothingElse) {
  TempDir root;
  fs::path dir = root / "data" / "web-process";
  auto installed = install_web_process_extension(dir);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(*installed, dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(names(dir), std::vector<std::string>{kModule});
  EXPECT_EQ(read_bytes(dir / kModule), module_bytes());
  EXPECT_EQ(names(root / "data"), std::vector<std::string>{"web-process"});  // no temporary left beside it

  // The same module is left as it is (a running web process may have it mapped).
  auto inode = [&] {
    struct stat st {};
    ::stat((dir / kModule).c_str(), &st);
    return st.st_ino;
  };
  auto before = inode();
  ASSERT_TRUE(install_web_process_extension(dir).ok());
  EXPECT_EQ(inode(), before);

  // Another module (an older program's) is replaced; other files go, since
  // the engine would load them too.
  testing::write_file(dir / kModule, "older");
  testing::write_file(dir / "stray.so", "x");
  fs::create_directory(dir / "sub");
  ASSERT_TRUE(install_web_process_extension(dir).ok());
  EXPECT_EQ(names(dir), std::vector<std::string>{kModule});
  EXPECT_EQ(read_bytes(dir / kModule), module_bytes());
}

TEST(WebProcessExtension, AFolderThatCannotBeMadeIsAnError) {
  TempDir root;
  testing::write_file(root / "file", "x");
  auto installed = install_web_process_extension(root / "file" / "web-process");
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().message.find((root / "file" / "web-process").string()), std::string::npos)
      << installed.error().message;
}

// Loaded, the module makes the allocator hold emptied pages ten seconds, and
// leaves a value it does not know alone.
TEST(WebProcessExtension, HoldsTheAllocatorsEmptiedPages) {
  auto* hold = static_cast<std::uint64_t*>(::dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  ASSERT_NE(hold, nullptr) << "the engine's allocator is not in this process";
  std::uint64_t engine_value = *hold;
  ASSERT_EQ(engine_value, 300'000'000u) << "the engine's allocator changed its default";

  TempDir root;
  auto installed = install_web_process_extension(root / "web-process");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  void* module = ::dlopen((*installed / kModule).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto* initialize = reinterpret_cast<void (*)(void*)>(::dlsym(module, "webkit_web_extension_initialize"));
  ASSERT_NE(initialize, nullptr);

  *hold = 123;
  initialize(nullptr);
  EXPECT_EQ(*hold, 123u);
  *hold = engine_value;
  initialize(nullptr);
  EXPECT_EQ(*hold, 10'000'000'000u);
  *hold = engine_value;
  ::dlclose(module);
}

}  // namespace
}  // namespace quorvelle::shell
