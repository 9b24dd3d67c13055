// Changes to the credential store through their one road: the entry's lock
// shared by program instances, the changes still waiting, and what became of
// those whose reply was pending. The daemon cases run against a real
// gnome-keyring that stops answering (the keyring-daemon test layer).
#include "platform/keyring_changes.hpp"

#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// A namespace of its own: the folder's tests are compiled together.
namespace quorvelle::platform::keyring_changes_test {
namespace {

using Clock = std::chrono::steady_clock;

// A data folder of the test's own, where the entries' locks are kept.
struct DataHome {
  testing::TempDir dir;
  testing::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
};

class KeyringChanges : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_keychain(); }
  DataHome home;
};

std::optional<std::string> held(const std::string& user) {
  auto r = keychain_get(user);
  EXPECT_TRUE(r.ok()) << r.error;
  return r.ok() ? *r.value : std::nullopt;
}

// Another program instance changing the entry holds its lock: a change here
// waits for it a few seconds at most, is refused with words that say so, and
// changes nothing; once the other lets go, the change is made. Other entries
// are not held up meanwhile.
TEST_F(KeyringChanges, AnEntryAnotherInstanceIsChangingIsRefusedUntilItIsDone) {
  ASSERT_TRUE(keyring_change({"secret:held", "v0", "API key held"}).ok());
  auto file = keyring_lock_file("secret:held");
  ASSERT_TRUE(file);
  {
    testing::HeldLock other(*file);
    ASSERT_TRUE(other.held());
    for (bool save : {true, false}) {
      SCOPED_TRACE(save ? "save" : "delete");
      auto began = Clock::now();
      auto r = keyring_change({"secret:held", save ? std::optional<std::string>("v1") : std::nullopt, "API key held"});
      EXPECT_FALSE(r.ok());
      EXPECT_FALSE(r.pending);
      EXPECT_EQ(r.error, kKeyringEntryBusyText);
      EXPECT_GE(Clock::now() - began, kKeyringEntryLockWait - std::chrono::milliseconds(100));
      EXPECT_EQ(held("secret:held"), "v0");
    }
    EXPECT_TRUE(keyring_change({"secret:other", "w", "API key other"}).ok());
    EXPECT_TRUE(keyring_changes_waiting().empty());
  }
  EXPECT_TRUE(keyring_change({"secret:held", "v1", "API key held"}).ok());
  EXPECT_EQ(held("secret:held"), "v1");
  auto gone = keyring_change({"secret:held", std::nullopt, "API key held"});
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone.value);
  keyring_change({"secret:other", std::nullopt, "API key other"});
}

// Whatever sits in the place of an entry's lock file is never followed or
// waited on: the change is refused at once with what it is, and the value
// stays. "At once" is against a change refused after the lock's wait, in the
// same run: by at least half that wait sooner.
TEST_F(KeyringChanges, SomethingElseInTheLockFilesPlaceRefusesTheChangeAtOnce) {
  ASSERT_TRUE(keyring_change({"secret:odd", "v0", "API key odd"}).ok());
  auto file = keyring_lock_file("secret:odd");
  ASSERT_TRUE(file);
  Clock::duration waited{};
  {
    testing::HeldLock other(*file);
    ASSERT_TRUE(other.held());
    auto began = Clock::now();
    ASSERT_EQ(keyring_change({"secret:odd", "v1", "API key odd"}).error, kKeyringEntryBusyText);
    waited = Clock::now() - began;
  }
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string kind;
  };
  const Case cases[] = {
      {"folder", [&] { std::filesystem::create_directory(*file); }, "is a folder"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file->c_str(), 0600), 0); }, "is a FIFO"},
      {"link", [&] { std::filesystem::create_symlink("/etc/passwd", *file); }, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(*file);
    c.make();
    auto began = Clock::now();
    auto r = keyring_change({"secret:odd", "v1", "API key odd"});
    const auto took = Clock::now() - began;
    EXPECT_LT(took, waited - kKeyringEntryLockWait / 2)
        << "refused after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms, a change behind a held lock after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(file->string() + ", " + c.kind), std::string::npos) << r.error;
    EXPECT_EQ(held("secret:odd"), "v0");
  }
  std::filesystem::remove_all(*file);
  keyring_change({"secret:odd", std::nullopt, "API key odd"});
}

// A change mark's own new file that a run left behind (it ended between
// writing it and renaming it over the mark) is removed at start once it is
// old; one that may be another instance's write in progress stays, and so
// does anything that is no plain file, what a link points to, and whatever
// sits in a folder linked in the locks' folder's place.
TEST_F(KeyringChanges, MarkFilesLeftUnfinishedAreRemovedOnlyWhenOldAndPlain) {
  auto lock = keyring_lock_file("secret:marks");
  ASSERT_TRUE(lock);
  const auto dir = lock->parent_path();
  std::filesystem::create_directories(dir);
  const auto outside = home.dir.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  const auto target = outside / "the user's file";
  testing::write_file(target, "kept");
  auto age = [](const std::filesystem::path& p, std::chrono::seconds old) {
    const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - old);
    const struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const auto hour = std::chrono::hours(1);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    bool removed;
  };
  const std::string temp = ".entry-0123456789abcdef.last.00000000-0000-4000-8000-00000000000";
  const Case cases[] = {
      {temp + "1.tmp",
       [&](const auto& p) {
         testing::write_file(p, "1-2-3");
         age(p, hour);
       },
       true},
      {temp + "2.tmp", [&](const auto& p) { testing::write_file(p, "1-2-3"); }, false},
      {temp + "3.tmp",
       [&](const auto& p) {
         std::filesystem::create_symlink(target, p);
         age(p, hour);
       },
       false},
      {temp + "4.tmp",
       [&](const auto& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         age(p, hour);
       },
       false},
      {temp + "5.tmp",
       [&](const auto& p) {
         std::filesystem::create_directory(p);
         age(p, hour);
       },
       false},
      {"entry-0123456789abcdef.last",
       [&](const auto& p) {
         testing::write_file(p, "1-2-3");
         age(p, hour);
       },
       false},
      {"entry-0123456789abcdef.lock",
       [&](const auto& p) {
         testing::write_file(p, "");
         age(p, hour);
       },
       false},
  };
  for (const auto& c : cases) c.make(dir / c.name);
  keyring_remove_left_mark_temps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), !c.removed);
  }
  EXPECT_EQ(testing::read_file(target), "kept");

  // The locks' folder a link to another folder: nothing in that folder is touched.
  const auto old_temp = outside / (temp + "1.tmp");
  testing::write_file(old_temp, "1-2-3");
  age(old_temp, hour);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory_symlink(outside, dir);
  keyring_remove_left_mark_temps();
  EXPECT_TRUE(std::filesystem::exists(old_temp));
  std::filesystem::remove(dir);
}

// Changes of one entry from several threads of one program share its lock:
// none is refused, and the last one asked for is what the entry holds.
TEST_F(KeyringChanges, ChangesOfOneEntryInOneProgramShareItsLock) {
  std::vector<std::future<KeychainResult<bool>>> asked;
  for (int i = 0; i < 8; ++i) {
    asked.push_back(std::async(std::launch::async, [i] {
      return keyring_change({"secret:shared", "v" + std::to_string(i), "API key shared"});
    }));
  }
  for (auto& a : asked) {
    auto r = a.get();
    EXPECT_TRUE(r.ok()) << r.error;
  }
  auto last = held("secret:shared");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->substr(0, 1), "v");
  EXPECT_TRUE(keyring_change({"secret:shared", "final", "API key shared"}).ok());
  EXPECT_EQ(held("secret:shared"), "final");
  keyring_change({"secret:shared", std::nullopt, "API key shared"});
}

// A change a command took is waiting from that moment (before its work has a
// thread to run on), in the order taken, with a digest of the value asked;
// the keyring change its work makes of that entry takes its place (it is
// never counted twice), and a work that ends without asking the keyring, or
// never runs, leaves nothing waiting. A change of another entry made in the
// work does not take its place.
TEST_F(KeyringChanges, AnAcceptedChangeWaitsFromWhenItIsTakenUntilItsWorkEnds) {
  auto save = keyring_accept("secret:taken-save", "API key \u201cSave\u201d", "asked value");
  auto removal = keyring_accept("secret:taken-delete", "API key \u201cDelete\u201d", std::nullopt);
  auto dropped = keyring_accept("secret:taken-dropped", "API key \u201cDropped\u201d", "never run");
  auto waiting = keyring_changes_wait(std::chrono::milliseconds(200));
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].label, "API key \u201cSave\u201d");
  EXPECT_EQ(waiting[0].action, KeyringAction::Save);
  EXPECT_FALSE(waiting[0].pending);
  EXPECT_TRUE(keyring_value_matches(waiting[0].value_digest, "asked value"));
  EXPECT_EQ(waiting[1].user, "secret:taken-delete");
  EXPECT_EQ(waiting[1].action, KeyringAction::Delete);
  EXPECT_EQ(waiting[1].value_digest, "");
  EXPECT_EQ(waiting[2].user, "secret:taken-dropped");

  // The work of the save runs: another entry's change leaves it waiting; its own entry's begins it.
  std::thread([&save] {
    KeyringAcceptedWork work(std::move(save));
    EXPECT_TRUE(keyring_change({"secret:taken-other", "other", "API key other"}).ok());
    EXPECT_EQ(keyring_changes_waiting().size(), 3u);
    EXPECT_TRUE(keyring_change({"secret:taken-save", "asked value", "API key \u201cSave\u201d"}).ok());
    EXPECT_EQ(keyring_changes_waiting().size(), 2u);
  }).join();
  EXPECT_EQ(held("secret:taken-save"), "asked value");
  // The delete's work refuses it before the keyring is asked; the last one's work is dropped unrun.
  { KeyringAcceptedWork work(std::move(removal)); }
  dropped = {};
  EXPECT_TRUE(keyring_changes_wait(std::chrono::milliseconds(200)).empty());
  for (const char* user : {"secret:taken-save", "secret:taken-other"}) keyring_change({user, std::nullopt, user});
}

// ---- A keyring that stops answering.

struct WaitLimits {
  WaitLimits(std::chrono::milliseconds short_limit, std::chrono::milliseconds prompt_limit) {
    keychain_set_wait_limits(short_limit, prompt_limit);
  }
  ~WaitLimits() { keychain_set_wait_limits(kKeychainWaitLimit, kKeychainPromptLimit); }
};

std::string in_keyring(const std::string& user) {
  int status = 0;
  return testing::run_capture({"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", user}, status);
}

// While the keyring does not answer, the changes asked for are listed as
// waiting (what the close question counts), by what the user calls them and
// in the order asked; a bounded wait for them ends with them still there.
// Once the keyring answers, each outcome is settled in order, the waiting list
// empties, and the pending changes' states say what became of them.
TEST(KeychainDaemon, ChangesWaitingForAStoppedKeyringAreKnownUntilTheyAreSettled) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  DataHome home;
  WaitLimits limits(std::chrono::milliseconds(800), std::chrono::milliseconds(800));
  ASSERT_TRUE(keyring_change({"secret:w-old", "v0", "API key w-old"}).ok());
  std::mutex mutex;
  std::vector<std::string> settled;
  auto note = [&](std::string name) {
    return [&, name](const KeyringOutcome& o) {
      std::lock_guard lock(mutex);
      settled.push_back(name + (o.state == KeyringOutcome::State::Done ? " done" : " not done"));
    };
  };
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    auto a =
        keyring_change({"secret:w-new", "v1", "API key \u201cw-new\u201d", KeychainWait::Prompt, false, note("new")});
    auto b = keyring_change(
        {"secret:w-old", std::nullopt, "API key \u201cw-old\u201d", KeychainWait::Prompt, false, note("old")});
    EXPECT_TRUE(a.pending);
    EXPECT_TRUE(b.pending);
    auto waiting = keyring_changes_wait(std::chrono::milliseconds(500));
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].label, "API key \u201cw-new\u201d");
    EXPECT_EQ(waiting[0].action, KeyringAction::Save);
    EXPECT_TRUE(waiting[0].pending);
    EXPECT_EQ(waiting[1].label, "API key \u201cw-old\u201d");
    EXPECT_EQ(waiting[1].action, KeyringAction::Delete);
    auto states = keyring_pending_changes("secret:w-");
    ASSERT_EQ(states.size(), 2u);
    for (const auto& s : states) EXPECT_EQ(s.state, "pending") << s.user;
  }
  EXPECT_TRUE(keyring_changes_wait(std::chrono::seconds(60)).empty()) << "the changes were never settled";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(settled, (std::vector<std::string>{"new done", "old done"}));
  }
  for (const auto& s : keyring_pending_changes("secret:w-")) EXPECT_EQ(s.state, "done") << s.user;
  EXPECT_EQ(in_keyring("secret:w-new"), "v1");
  EXPECT_EQ(in_keyring("secret:w-old"), "");
  keyring_change({"secret:w-new", std::nullopt, "API key w-new"});
}

}  // namespace
}  // namespace quorvelle::platform::keyring_changes_test
