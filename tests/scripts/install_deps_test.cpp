// scripts/install-deps against stand-ins for apt-get, dpkg-query and sudo
// first on PATH: another package manager run holds the lock for a while.
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace quorvelle::testing {
namespace {

namespace fs = std::filesystem;

void write_tool(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

// A copy of the script in a folder of its own (no front end beside it), and
// stand-ins that log their calls. apt-get reports the lock as held by
// another process for its first `busy` calls.
class InstallDeps {
 public:
  explicit InstallDeps(int busy) {
    fs::create_directories(root_ / "scripts");
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "scripts" / "install-deps", root_ / "scripts" / "install-deps");
    fs::create_directories(bin_);
    write_tool(bin_ / "dpkg-query", "exit 1\n");  // nothing is installed
    write_tool(bin_ / "sudo", "exec \"$@\"\n");
    write_tool(bin_ / "apt-get",
               "echo \"$*\" >> '" + log().string() + "'\n"
               "n=$(cat '" + (root_ / "count").string() + "' 2>/dev/null || echo 0)\n"
               "echo $((n + 1)) > '" + (root_ / "count").string() + "'\n"
               "if [ \"$n\" -lt " + std::to_string(busy) + " ]; then\n"
               "  echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)' >&2\n"
               "  echo 'E: Unable to lock directory /var/lib/apt/lists/' >&2\n"
               "  exit 100\n"
               "fi\n");
  }
  fs::path log() const { return root_ / "apt.log"; }
  void replace_tool(const std::string& name, const std::string& body) { write_tool(bin_ / name, body); }

  std::string run(int& status, const std::string& wait_seconds = "", const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"env", "PATH=" + bin_.string() + ":/usr/bin:/bin"};
    if (!wait_seconds.empty()) argv.push_back("QV_APT_LOCK_WAIT_SECONDS=" + wait_seconds);
    argv.insert(argv.end(), {"bash", (root_ / "scripts" / "install-deps").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, status, true);
  }
  const fs::path& root() const { return root_.path(); }

 private:
  TempDir root_;
  fs::path bin_ = root_ / "bin";
};

TEST(InstallDeps, WaitsForALockAnotherRunHoldsAndSaysSo) {
  InstallDeps deps(1);
  int status = -1;
  std::string out = deps.run(status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("install-deps: waiting for another package manager run to finish (held by process 4242 "
                     "(unattended-upgr))"),
            std::string::npos)
      << out;
  std::string log = read_file(deps.log());
  // The update was tried again once the lock was free; then the install ran.
  EXPECT_EQ(log.rfind("-o DPkg::Lock::Timeout=5 update -qq\n-o DPkg::Lock::Timeout=5 update -qq\n"
                      "-o DPkg::Lock::Timeout=5 install -y -qq --no-install-recommends ",
                      0),
            0u)
      << log;
}

TEST(InstallDeps, GivesUpWhenTheLockStaysHeldAndSaysWhy) {
  InstallDeps deps(1000);
  int status = -1;
  std::string out = deps.run(status, "0");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("Could not get lock /var/lib/apt/lists/lock"), std::string::npos) << out;
  // The time waited, in whole seconds: a slow first try under load can pass a second's boundary.
  EXPECT_TRUE(std::regex_search(out, std::regex("install-deps: another package manager still holds the lock after "
                                                "[01]s; run this again once it has finished")))
      << out;
}

TEST(InstallDeps, OtherAptFailuresAreNotWaitedFor) {
  InstallDeps deps(0);
  deps.replace_tool("apt-get", "echo 'E: Unable to locate package libnothing-dev' >&2\nexit 100\n");
  int status = -1;
  std::string out = deps.run(status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("E: Unable to locate package libnothing-dev"), std::string::npos) << out;
  EXPECT_EQ(out.find("waiting"), std::string::npos) << out;
}

// The terminal benchmark's peer (a browser, its WebDriver and bench/node's
// packages) is installed for `make bench` only, not for every build and test run.
TEST(InstallDeps, InstallsTheBenchmarksPeerOnlyWhenAskedTo) {
  struct Case {
    std::vector<std::string> args;
    bool bench;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--bench"}, true}}) {
    SCOPED_TRACE(c.bench ? "--bench" : "no arguments");
    InstallDeps deps(0);
    const fs::path npm_log = deps.root() / "npm.log";
    deps.replace_tool("npm", "mkdir -p node_modules\necho \"$(pwd) $*\" >> '" + npm_log.string() + "'\n");
    for (const char* dir : {"tests/node", "bench/node"}) {
      fs::create_directories(deps.root() / dir);
      write_file(deps.root() / dir / "package-lock.json", "{}\n");
    }
    int status = -1;
    std::string out = deps.run(status, "", c.args);
    EXPECT_EQ(status, 0) << out;
    std::string apt = read_file(deps.log());
    EXPECT_EQ(apt.find(" chromium chromium-driver") != std::string::npos, c.bench) << apt;
    std::string npm = read_file(npm_log);
    EXPECT_NE(npm.find((deps.root() / "tests/node").string() + " ci "), std::string::npos) << npm;
    EXPECT_EQ(npm.find((deps.root() / "bench/node").string() + " ci ") != std::string::npos, c.bench) << npm;
  }
}

TEST(InstallDeps, RefusesAnUnknownArgument) {
  InstallDeps deps(0);
  int status = -1;
  std::string out = deps.run(status, "", {"--benchmarks"});
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("usage: scripts/install-deps [--bench]"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(deps.log()));
}

}  // namespace
}  // namespace quorvelle::testing
