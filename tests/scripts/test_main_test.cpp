// The test executables' start (support/test_main.cpp): a run never writes
// into the home it was started with, and a test that writes into the home
// every test shares, or starts an agent CLI from the PATH the run inherits,
// fails the run, named with what it did. Each case runs this executable
// again as a child with one test that does what the case says.
#include "platform/keyring_changes.hpp"
#include "platform/known_folders.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "QV_TEST_STRAY_CHILD";
constexpr const char* kChildToolsVariable = "QV_TEST_STRAY_CHILD_TOOLS";

// Only as the child of the cases below: does what QV_TEST_STRAY_CHILD says,
// as the tests of the program's parts do it.
TEST(StrayChild, DoesWhatItIsTold) {
  const char* what = std::getenv(kChildVariable);
  if (what == nullptr) GTEST_SKIP() << "run by TestMain's cases";
  const std::string told = what;
  const auto change_keyring_entry = [] {
    use_test_keychain();
    platform::SessionStore store;
    ASSERT_TRUE(store.set("stray-check", "v").ok());
  };
  int status = 0;
  if (told == "keyring change in the shared home") change_keyring_entry();
  if (told == "keyring change in a home of its own") {
    OwnHome home;
    change_keyring_entry();
  }
  if (told == "CLI from the inherited PATH") run_capture({"claude", "--version"}, status);
  if (told == "CLI from a PATH of its own") {
    ScopedEnv path("PATH", std::string(std::getenv(kChildToolsVariable)) + ":" + tools_path());
    EXPECT_EQ(run_capture({"claude", "--version"}, status), "1.0.30 (Claude Code)\n");
  }
}

struct Case {
  const char* name;
  int status;
  std::vector<std::string> told;  // lines of the child's output
};

TEST(TestMain, StrayWritesAndStartsFailTheRunAndTheRealHomeIsNeverTouched) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  TempDir real_home, own_tools;
  write_file(own_tools / "claude", "#!/bin/sh\necho '1.0.30 (Claude Code)'\n");
  fs::permissions(own_tools / "claude", fs::perms(0755), fs::perm_options::replace);
  const std::string shared_home =
      "StrayChild.DoesWhatItIsTold wrote into the home every test shares (not one of its own): ";
  const std::string started =
      "StrayChild.DoesWhatItIsTold started an agent CLI from the PATH the tests inherit (not one of its own): ";
  const std::vector<Case> cases = {
      {"nothing", 0, {}},
      {"keyring change in a home of its own", 0, {}},
      {"CLI from a PATH of its own", 0, {}},
      {"keyring change in the shared home",
       1,
       {"[  STRAY   ] " + shared_home + ".local/share/" + std::string(platform::kAppIdentifier) +
        "/keyring-locks/entry-"}},
      {"CLI from the inherited PATH", 1, {"[  STRAY   ] " + started, "/claude --version\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    // Started as from a developer's shell: the real home, a data folder
    // named by XDG_DATA_HOME, and none of this run's own variables.
    auto out =
        run_capture({"env", "-u", kSharedHomeVariable, "-u", kStartedStandInsVariable,
                     "HOME=" + real_home.path().string(), "XDG_DATA_HOME=" + (real_home / ".local/share").string(),
                     std::string(kChildToolsVariable) + "=" + own_tools.path().string(),
                     std::string(kChildVariable) + "=" + c.name, self, "--gtest_filter=StrayChild.*"},
                    status, /*with_stderr=*/true);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    for (const auto& line : c.told) EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    if (c.told.empty()) {
      EXPECT_EQ(out.find("STRAY"), std::string::npos) << out;
    }
    EXPECT_TRUE(fs::is_empty(real_home.path())) << "the child wrote into the home it was started with";
  }
}

}  // namespace
}  // namespace quorvelle::testing
