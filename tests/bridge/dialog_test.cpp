// The folder-granting commands, end to end through the command table: the
// chooser is answered by a stand-in, everything else (validation, the
// granted-folder state, allowed-dirs.json, the log) is the real thing.
#include "platform/folder_picker.hpp"
#include "security/allowed_dirs.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <thread>

namespace quorvelle::bridge {
namespace {

namespace fs = std::filesystem;
using lib::json::value;
using testing::LogCapture;
using testing::read_file;
using testing::TestApp;

// Answers the chooser from another thread, as the window thread would, and
// records every warning box and chooser title.
class ScriptedPicker : public platform::FolderPicker {
 public:
  explicit ScriptedPicker(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
  // Joined without holding mutex_: an answer still running may call show_warning, which takes that
  // lock, and joining under it would deadlock. Destroying a std::thread that is still joinable
  // ends the program, so the join cannot be dropped.
  ~ScriptedPicker() override {
    for (auto& t : threads_) t.join();
  }
  void pick_folder(std::string title, Answer done) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(std::move(title));
    // done runs on the new thread, which does not hold mutex_, and pick_folder may have returned
    // by then. Called here directly, a refusal's show_warning would lock the same mutex twice on
    // one thread. The lambda owns its callback and its copy of the answer, so it does not read the
    // picker's fields.
    threads_.emplace_back([done = std::move(done), answer = answer_] { done(answer); });
  }
  void show_warning(std::string title, std::string text) override {
    std::lock_guard lock(mutex_);
    warnings_.push_back(title + "|" + text);
  }
  // Returns a copy made under the lock, so a caller can compare it while another thread is still
  // adding.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  std::optional<fs::path> answer_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> warnings_;
  std::vector<std::string> titles_;
};

// Installs the picker for one scope. The destructor sets nullptr rather than the earlier picker,
// so two of these must not overlap. Declared after the shared_ptr it is given, it is destroyed
// first.
class UsePicker {
 public:
  explicit UsePicker(std::shared_ptr<ScriptedPicker> p) { platform::set_folder_picker(std::move(p)); }
  ~UsePicker() { platform::set_folder_picker(nullptr); }
};

// The warning box names the reason of the refusal.
std::string refused(std::string_view reason) {
  // The bar separates title from text as show_warning records them, and the full stop after the
  // reason is added here, so the rows give their reasons without one.
  return "Folder not allowed|This folder cannot be opened: " + std::string(reason) + ". Please pick a project folder.";
}

value success(bool b) { return value{{"success", b}}; }

// A refused folder gets this same reply as a cancelled chooser; only the warning box and the log
// tell them apart.
value canceled() { return value{{"canceled", true}, {"filePaths", lib::json::array{}}}; }

TEST(DialogOpenDirectory, GrantsThePickedFolderOrRefusesWithTheWarning) {
  TestApp t;
  fs::path home = fs::canonical(t.home());
  fs::create_directories(home / "proj/sub");
  fs::create_directories(home / "gone");
  fs::remove(home / "gone");

  struct Row {
    std::string name;
    std::optional<fs::path> pick;
    value reply;
    std::string reason;  // empty: no refusal
  };
  // The rows share one app, and only the proj row grants, so the file read at the end must hold
  // that single folder. The Trash folder is not created here, yet its expected reason is the
  // protected location, not a missing directory.
  const std::vector<Row> rows = {
      {"cancel", std::nullopt, canceled(), ""},
      {"project folder, normalised", home / "proj/sub/./..",
       value{{"canceled", false}, {"filePaths", {(home / "proj").native()}}}, ""},
      {"root", fs::path("/"), canceled(), "a filesystem root cannot be granted"},
      {"system folder", fs::path("/usr/share"), canceled(), "protected system location"},
      {"trash", home / ".local/share/Trash", canceled(), "protected system location"},
      {"network", fs::path("//srv/share"), canceled(), "network (UNC) and device paths cannot be granted"},
      {"deleted", home / "gone", canceled(), "not an existing directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new picker for each row keeps its records apart, so the titles compared below must hold
    // exactly one entry, and the warnings one for a refusal and none otherwise.
    auto picker = std::make_shared<ScriptedPicker>(r.pick);
    UsePicker use(picker);
    LogCapture log;
    auto reply = t.invoke("dialog_open_directory");
    std::string out = log.text();
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.value, r.reply);
    EXPECT_EQ(picker->titles(), std::vector<std::string>{"Select Working Directory"});
    if (r.reason.empty()) {
      EXPECT_TRUE(picker->warnings().empty());
    } else {
      EXPECT_EQ(picker->warnings(), std::vector<std::string>{refused(r.reason)});
      // The log names the folder in normalised form, except //srv/share, which it names as picked;
      // normalize_path is not called for that row.
      std::string shown =
          r.pick->native() == "//srv/share" ? "//srv/share" : security::normalize_path(r.pick->native())->native();
      EXPECT_NE(out.find("quorvelle_lib::bridge::dialog: refused picked folder " + shown + ": " + r.reason),
                std::string::npos)
          << out;
    }
  }
  EXPECT_EQ(read_file(t.data_dir() / "allowed-dirs.json"), "[\"" + (home / "proj").native() + "\"]");
}

// Projects under /var (a web root, the homes of image-based systems, here
// /var/tmp) are the user's work, reached directly or through a link.
TEST(DialogOpenDirectory, GrantsUserFoldersUnderVar) {
  TestApp t;
  // Set after the TestApp is built and before the TempDir, so that site lands below /var/tmp; the
  // assertion that follows stops the test if it did not.
  testing::ScopedEnv tmp("TMPDIR", "/var/tmp");
  testing::TempDir site;  // a real folder below /var
  ASSERT_TRUE(site.path().native().starts_with("/var/tmp/")) << site.path();
  fs::path home = fs::canonical(t.home());
  fs::create_directory_symlink(site.path(), home / "site-link");
  for (const fs::path& pick : {site.path(), home / "site-link"}) {
    SCOPED_TRACE(pick);
    auto picker = std::make_shared<ScriptedPicker>(pick);
    UsePicker use(picker);
    auto reply = t.invoke("dialog_open_directory");
    ASSERT_TRUE(reply.ok) << reply.text;
    // For the link the reply must give the link's own path, not the folder it leads to.
    EXPECT_EQ(reply.value, (value{{"canceled", false}, {"filePaths", {pick.native()}}}));
    EXPECT_TRUE(picker->warnings().empty());
  }
  auto access = security::file_access_context(t.app());
  ASSERT_TRUE(access);
  // index.html is never created: resolve must accept a file that does not exist yet inside a
  // granted folder.
  EXPECT_TRUE(access->resolve((site.path() / "index.html").native(), false));
}

TEST(DialogRegisterDirectory, GrantsRemembersAndRefuses) {
  TestApp t;
  fs::path home = fs::canonical(t.home());
  fs::create_directories(home / "proj");
  fs::path file = t.data_dir() / "allowed-dirs.json";

  // A missing or null dirPath is a call that succeeds and answers success false, and it leaves no
  // list file behind. A number, tried at the end, fails the call itself.
  EXPECT_EQ(t.invoke("dialog_register_directory").value, success(false));
  EXPECT_EQ(t.invoke("dialog_register_directory", {{"dirPath", nullptr}}).value, success(false));
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(t.invoke("dialog_register_directory", {{"dirPath", (home / "proj").native()}}).value,
            success(true));
  const std::string once = read_file(file);
  EXPECT_EQ(once, "[\"" + (home / "proj").native() + "\"]");
  // The grant is in force for file operations at once.
  auto access = security::file_access_context(t.app());
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->resolve((home / "proj/new.txt").native(), false));

  // Again: still true, same content.
  EXPECT_EQ(t.invoke("dialog_register_directory", {{"dirPath", (home / "proj").native()}}).value,
            success(true));
  EXPECT_EQ(read_file(file), once);

  struct Row {
    std::string dir;
    std::string reason;
  };
  // This list hides the function named refused for the rest of the test. The reply is the same
  // false for each row, so the reason is checked in the log.
  const std::vector<Row> refused = {
      {"/usr", "protected system location"},
      {"/", "a filesystem root cannot be granted"},
      {(home / "deleted").native(), "not an existing directory"},
      {"", "not a valid absolute path"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.dir);
    LogCapture log;
    auto reply = t.invoke("dialog_register_directory", {{"dirPath", r.dir}});
    std::string out = log.text();
    EXPECT_EQ(reply.value, success(false));
    EXPECT_NE(out.find("quorvelle_lib::security: registerDirectory refused: " + r.reason), std::string::npos) << out;
  }
  EXPECT_EQ(read_file(file), once);

  // A dirPath that is not a text is the frame's argument error.
  auto bad = t.invoke("dialog_register_directory", {{"dirPath", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("invalid args `dirPath` for command `dialog_register_directory`"), std::string::npos);
}

TEST(DialogRegisterDirectory, RestartDropsARememberedGrantThatNoLongerValidates) {
  testing::TempDir projects;  // outlives both runs
  fs::path kept = fs::canonical(projects.path()) / "kept";
  fs::path gone = fs::canonical(projects.path()) / "gone";
  fs::create_directories(kept);
  fs::create_directories(gone);
  std::string remembered;
  {
    // The inner scope ends the first app before the folder is deleted and the second app starts,
    // so the remembered list has to be copied out before the scope closes.
    TestApp first;
    for (const auto& d : {kept, gone})
      ASSERT_EQ(first.invoke("dialog_register_directory", {{"dirPath", d.native()}}).value, success(true));
    remembered = read_file(first.data_dir() / "allowed-dirs.json");
  }
  fs::remove(gone);  // deleted while the program was closed

  TestApp second;  // the next run, given the same remembered list
  fs::create_directories(second.data_dir());
  // Written before the second app's first command, because the remembered list is validated during
  // that command: the capture starts just before it and must contain the drop.
  testing::write_file(second.data_dir() / "allowed-dirs.json", remembered);
  fs::path other = fs::canonical(projects.path()) / "other";
  fs::create_directories(other);
  LogCapture log;
  ASSERT_EQ(second.invoke("dialog_register_directory", {{"dirPath", other.native()}}).value, success(true));
  std::string out = log.text();
  EXPECT_NE(out.find("dropping persisted grant " + gone.native() + ": not an existing directory"), std::string::npos)
      << out;
  // Rewritten at that grant, without the dropped folder.
  EXPECT_EQ(read_file(second.data_dir() / "allowed-dirs.json"),
            "[\"" + kept.native() + "\",\"" + other.native() + "\"]");
  auto access = security::file_access_context(second.app());
  ASSERT_TRUE(access);
  // Order counts in this comparison: the surviving remembered folder comes first, then the new
  // one.
  EXPECT_EQ(access->granted, (std::vector<fs::path>{kept, other}));
}

TEST(DialogCommands, AFolderThatCannotBeSavedIsGrantedForThisRun) {
  TestApp t;
  fs::path home = fs::canonical(t.home());
  fs::create_directories(home / "a");
  fs::create_directories(home / "b");
  fs::create_directories(t.data_dir());
  fs::path file = t.data_dir() / "allowed-dirs.json";
  testing::write_file(file, "[]");
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);  // never replaced, even by root

  // Both commands run under one capture: each must succeed though its save fails, and each logs
  // the failure under its own module name.
  LogCapture log;
  EXPECT_EQ(t.invoke("dialog_register_directory", {{"dirPath", (home / "a").native()}}).value,
            success(true));
  {
    auto picker = std::make_shared<ScriptedPicker>(home / "b");
    UsePicker use(picker);
    EXPECT_EQ(t.invoke("dialog_open_directory").value,
              (value{{"canceled", false}, {"filePaths", {(home / "b").native()}}}));
  }
  std::string out = log.text();
  EXPECT_NE(out.find("quorvelle_lib::security: failed to persist allowed directory: "), std::string::npos) << out;
  EXPECT_NE(out.find("quorvelle_lib::bridge::dialog: failed to persist allowed directory: "), std::string::npos)
      << out;
  // The file still holds the empty list while the grants below hold a and b, so the two folders
  // are in force in memory only.
  EXPECT_EQ(read_file(file), "[]");
  auto access = security::file_access_context(t.app());
  ASSERT_TRUE(access);
  EXPECT_EQ(access->granted, (std::vector<fs::path>{home / "a", home / "b"}));
}

}  // namespace
}  // namespace quorvelle::bridge
