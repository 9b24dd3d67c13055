// Installing a release: written beside the program, renamed over it, and the
// program started again in place of this process. The whole road runs in a
// child process (this test binary again, one disabled test of its own) whose
// program is a copy in a temporary folder, so the new version it becomes can
// print what it is.
#include "update/install.hpp"
#include "support/keychain_support.hpp"
#include "update_support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quorvelle::testing {
namespace {

const std::string kOldProgram = "#!/bin/sh\necho \"quorvelle 1.7.1 $*\"\n";
const std::string kNewProgram = "#!/bin/sh\necho \"quorvelle 1.8.0 $*\"\n";

// A program in its own temporary folder: the stand-in for the installed one.
struct InstalledProgram {
  InstalledProgram() {
    fs::create_directory(folder);
    write_file(path, kOldProgram);
    fs::permissions(path, fs::perms(0755));
  }
  std::string run(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), path.string());
    int status = 0;
    return run_capture(args, status);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }
  TempDir dir;
  fs::path folder = dir / "bin";
  fs::path path = folder / "quorvelle";
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Makes a folder refuse new entries in a way that holds for root too:
// permission bits for other users; for root the immutable attribute or a
// read-only bind mount, whichever this machine allows.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    ::chmod(dir_.c_str(), 0555);
    if (!writable()) {
      how_ = "permission bits";
      return;
    }
    if (shell("chattr +i '" + dir_.string() + "'")) {
      if (!writable()) {
        how_ = "the immutable attribute";
        return;
      }
      shell("chattr -i '" + dir_.string() + "'");
    }
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
      if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 && !writable()) {
        how_ = "a read-only bind mount";
        return;
      }
    }
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (how_ == "the immutable attribute") shell("chattr -i '" + dir_.string() + "'");
    ::chmod(dir_.c_str(), 0755);
  }
  bool read_only() const { return !how_.empty(); }
  const std::string& how() const { return how_; }

 private:
  static bool shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  bool writable() const {
    auto probe = dir_ / ".probe";
    int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }

  fs::path dir_;
  std::string how_;
  bool mounted_ = false;
};

TEST(Install, TheReleaseIsWrittenBesideTheProgramExecutableAndFlushed) {
  InstalledProgram program;
  auto staged = update::stage_release(kNewProgram, program.path);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->parent_path(), program.folder);
  EXPECT_TRUE(staged->filename().string().starts_with(".quorvelle.update-")) << *staged;
  EXPECT_EQ(read_file(*staged), kNewProgram);
  EXPECT_EQ(mode_of(*staged), 0755u);
  EXPECT_EQ(read_file(program.path), kOldProgram);  // not yet in place

  // A folder that does not exist: the system's text, nothing left behind.
  auto missing = update::stage_release(kNewProgram, program.folder / "gone" / "quorvelle");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Could not write the update into " + (program.folder / "gone").string() + ": No such file or directory");
}

TEST(Install, ANewVersionThatCannotStartPutsTheOldOneBack) {
  InstalledProgram program;
  // No "#!" line and no executable format: the system cannot start it.
  auto staged = update::stage_release("this is not a program\n", program.path);
  ASSERT_TRUE(staged);
  auto error = update::replace_and_restart(*staged, {program.path, {program.path.string(), "--after-update"}});
  EXPECT_EQ(error.message, "Could not start the new version: Exec format error; the previous version was put back");
  EXPECT_EQ(read_file(program.path), kOldProgram);
  EXPECT_EQ(mode_of(program.path), 0755u);
  EXPECT_EQ(program.run({"again"}), "quorvelle 1.7.1 again\n");
  EXPECT_EQ(program.files(), std::vector<std::string>{"quorvelle"});
}

class UpdateInstall : public ::testing::Test {
 protected:
  MinisignKeys keys_;
  ReleaseFeed feed_;
  InstalledProgram program_;

  void offer_new_version() {
    feed_.set_manifest(feed_.manifest("1.8.0", keys_.sign(kNewProgram)));
    feed_.set_release(release_answer(kNewProgram));
  }
};

TEST_F(UpdateInstall, AFolderThatCannotBeWrittenFailsAndKeepsTheOldProgram) {
  offer_new_version();
  auto settings = feed_settings(feed_.manifest_url(), keys_.configured_pubkey());
  settings.install_target = update::InstallTarget{program_.path, {program_.path.string()}};
  UpdateApp app(settings);
  ASSERT_EQ(app.call("update_download"), R"({"success":true})");
  app.take_events();

  ReadOnlyFolder read_only(program_.folder);
  if (!read_only.read_only()) GTEST_SKIP() << "this machine offers no way to make a folder read-only for this user";
  SCOPED_TRACE("read-only through " + read_only.how());

  EXPECT_EQ(app.call("update_install"), "null");
  auto events = app.take_events();
  ASSERT_EQ(events.size(), 1u);
  const std::string prefix =
      R"(update:error {"error":"Could not write the update into )" + program_.folder.string() + ": ";
  EXPECT_TRUE(events[0].starts_with(prefix)) << events[0];
  auto reason = events[0].substr(prefix.size());
  EXPECT_TRUE(reason == std::string(std::strerror(EACCES)) + "\"}" ||
              reason == std::string(std::strerror(EPERM)) + "\"}" ||
              reason == std::string(std::strerror(EROFS)) + "\"}")
      << reason;
  // Nothing was stopped, the old program is whole, and the verified release
  // waits for another try.
  EXPECT_EQ(app.stop_all_calls(), 0);
  EXPECT_EQ(read_file(program_.path), kOldProgram);
  EXPECT_EQ(program_.run(), "quorvelle 1.7.1 \n");
  EXPECT_EQ(program_.files(), std::vector<std::string>{"quorvelle"});
  ASSERT_TRUE(app.state().has_downloaded());
  auto kept = app.state().take_downloaded();
  EXPECT_EQ(kept->bytes, kNewProgram);
  app.state().put_downloaded(std::move(*kept));
  EXPECT_EQ(feed_.requests_of("/release"), 1u);
}

TEST_F(UpdateInstall, ReplacesTheProgramAndStartsTheNewVersionWithItsArguments) {
  offer_new_version();
  ScopedEnv feed("QV_TEST_UPDATE_FEED", feed_.manifest_url());
  ScopedEnv key("QV_TEST_UPDATE_PUBKEY", keys_.configured_pubkey());
  ScopedEnv ca("QV_TEST_UPDATE_CA", test_certificates().ca.string());
  ScopedEnv target("QV_TEST_UPDATE_TARGET", program_.path.string());
  int status = -1;
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto out = run_capture(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=UpdateInstallChild.DISABLED_CheckDownloadInstall"},
      status, /*with_stderr=*/true);
  EXPECT_EQ(status, 0) << out;
  // The child stopped everything, then became the new version, which got the
  // arguments the program was started with.
  auto stopped = out.find("stop-all ran\n");
  auto started = out.find("quorvelle 1.8.0 --after-update two words\n");
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(stopped, started);
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
  EXPECT_EQ(read_file(program_.path), kNewProgram);
  EXPECT_EQ(mode_of(program_.path), 0755u);
  EXPECT_EQ(program_.files(), std::vector<std::string>{"quorvelle"});
  EXPECT_EQ(program_.run({"x"}), "quorvelle 1.8.0 x\n");
}

// The child's part: check, download and install through the commands. On
// success this process becomes the new version and never returns here.
TEST(UpdateInstallChild, DISABLED_CheckDownloadInstall) {
  const char* feed = std::getenv("QV_TEST_UPDATE_FEED");
  const char* key = std::getenv("QV_TEST_UPDATE_PUBKEY");
  const char* ca = std::getenv("QV_TEST_UPDATE_CA");
  const char* target = std::getenv("QV_TEST_UPDATE_TARGET");
  if (!feed || !key || !ca || !target) GTEST_SKIP() << "runs as the child of UpdateInstall tests only";
  update::UpdaterSettings s;
  s.plugins = lib::json::object{{"updater", lib::json::object{{"endpoints", lib::json::array{feed}}, {"pubkey", key}}}};
  s.current_version = "1.7.1";
  s.http.ca_file = ca;
  s.install_target = update::InstallTarget{target, {target, "--after-update", "two words"}};
  UpdateApp app(s, true, [] {
    std::fputs("stop-all ran\n", stdout);
    std::fflush(stdout);
  });
  ASSERT_TRUE(app.call("update_check").starts_with(R"({"available":true,"version":"1.8.0")"));
  ASSERT_EQ(app.call("update_download"), R"({"success":true})");
  std::fflush(stdout);
  auto reply = app.call("update_install");
  // Only reached when the install failed.
  ADD_FAILURE() << "update_install returned " << reply << "; events: " << ::testing::PrintToString(app.take_events());
}

}  // namespace
}  // namespace quorvelle::testing
