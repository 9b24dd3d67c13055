// The start of every test executable (in place of GoogleTest's own main).
//
// A test keeps to folders of its own: a home (TestApp, or HOME set by the
// test) and a PATH of its own tools (tools_path(), or folders of stand-ins it
// makes). What slips past that must not reach the machine's real home nor
// start the machine's programs, and must be told:
//
// - HOME is a fresh, empty folder for the whole run (the "shared home") and
//   the XDG_*_HOME variables are unset, so that a test that sets HOME alone
//   has every per-user folder under it. After each test the shared home is
//   looked at: whatever appeared in it is reported with the test that wrote
//   it (or the test that ended first after it was written), and the run fails.
// - A folder of stand-ins for the agent CLIs comes first on the PATH the run
//   inherits: a test that looks the CLIs up on that PATH (and not on a PATH
//   of its own) finds them and, when it starts one, the stand-in writes down
//   its command line and exits 127, as a missing program would. The run
//   reports those starts with the test that made them and fails.
//
// A test executable started by a test (a child of a test that runs its own
// cases) keeps the HOME and PATH its parent test gave it: the parent's run
// watches the shared home and the stand-ins' record.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorvelle::testing::kSharedHomeVariable;
using quorvelle::testing::kStartedStandInsVariable;

// Every path under `dir` (relative to it, sorted); links are not followed.
std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the shared home and the stand-ins' record after each test and
// keeps what it found, for the report at the end.
class StrayWrites : public ::testing::EmptyTestEventListener {
 public:
  StrayWrites(fs::path home, fs::path started) : home_(std::move(home)), started_(std::move(started)) {}

  void OnTestEnd(const ::testing::TestInfo& test) override {
    look(std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { look("the end of the run (after the last test)"); }

  const std::vector<std::string>& findings() const { return findings_; }

 private:
  void look(const std::string& when) {
    // What is found is told and removed: a later test that writes the same
    // file is told too. A new folder is told by what is in it.
    auto fresh = entries_under(home_);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (i + 1 < fresh.size() && fresh[i + 1].starts_with(fresh[i] + "/")) continue;
      findings_.push_back(when + " wrote into the home every test shares (not one of its own): " + fresh[i]);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_, ec)) fs::remove_all(entry.path(), ec);
    auto record = quorvelle::testing::read_file(started_);
    if (record.size() > started_seen_) {
      std::string lines = record.substr(started_seen_);
      started_seen_ = record.size();
      for (std::size_t at = 0; at < lines.size();) {
        auto end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        if (end > at) {
          findings_.push_back(when + " started an agent CLI from the PATH the tests inherit (not one of its own): " +
                              lines.substr(at, end - at));
        }
        at = end + 1;
      }
    }
    for (auto it = findings_.begin() + static_cast<std::ptrdiff_t>(reported_); it != findings_.end(); ++it) {
      std::fprintf(stderr, "[  STRAY   ] %s\n", it->c_str());
    }
    reported_ = findings_.size();
  }

  fs::path home_;
  fs::path started_;
  std::size_t started_seen_ = 0;
  std::size_t reported_ = 0;
  std::vector<std::string> findings_;
};

// The shared home and the stand-ins for this run; removed at its end.
struct OwnFolders {
  quorvelle::testing::TempDir root;
  fs::path home = root / "home";
  fs::path stand_ins = root / "stand-ins";
  fs::path started = root / "started-stand-ins";

  OwnFolders() {
    fs::create_directories(home);
    fs::create_directories(stand_ins);
    quorvelle::testing::write_file(started, "");
    for (const auto& name : quorvelle::testing::agent_cli_programs()) {
      auto file = stand_ins / name;
      quorvelle::testing::write_file(file, "#!/bin/sh\necho \"$0 $*\" >> '" + started.string() + "'\nexit 127\n");
      fs::permissions(file, fs::perms(0755), fs::perm_options::replace);
    }
    setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(name);
    const char* path = std::getenv("PATH");
    setenv("PATH", (stand_ins.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv(kSharedHomeVariable, home.c_str(), 1);
    setenv(kStartedStandInsVariable, started.c_str(), 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Set before GoogleTest or any test reads the environment; a child run of
  // a test finds them set and keeps what its parent test gave it.
  std::unique_ptr<OwnFolders> own;
  if (std::getenv(kSharedHomeVariable) == nullptr) own = std::make_unique<OwnFolders>();
  ::testing::InitGoogleTest(&argc, argv);
  StrayWrites* watch = nullptr;
  if (own) {
    watch = new StrayWrites(own->home, own->started);
    ::testing::UnitTest::GetInstance()->listeners().Append(watch);  // owned by GoogleTest
  }
  int result = RUN_ALL_TESTS();
  if (watch && !watch->findings().empty()) {
    std::fprintf(stderr,
                 "\n%zu stray write(s) or start(s) outside the tests' own folders (give the test a home or a PATH "
                 "of its own):\n",
                 watch->findings().size());
    for (const auto& f : watch->findings()) std::fprintf(stderr, "  %s\n", f.c_str());
    result = 1;
  }
  return result;
}
