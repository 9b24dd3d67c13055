// The record of replaced MCP tokens on disk: shared by program instances on
// one data folder (each keeps what the others recorded, also when they write
// at the same moment from separate processes), and never written through a
// link or over anything that is not a plain file.
#include "mcp/token_record.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp_test_support.hpp"
#include "platform/keychain.hpp"
#include "support/held_lock.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>

namespace quorvelle::mcp {
namespace {

namespace fs = std::filesystem;
using testing::MemoryCredentials;
using testing::TempDir;
using testing::TestApp;

constexpr const char* kChildVar = "QV_TOKEN_RECORD_CHILD";
constexpr int kChildRotations = 40;

std::string child_token(const std::string& tag, int i) { return "qv_mcp_" + tag + "_" + std::to_string(i); }

// Instance A rotates twice, instance B (which read the record before) once:
// the file keeps all of A's digests, B refuses what A rotated away, and a
// later start that finds such a token in the store makes a new one.
TEST(TokenRecordInstances, ARotationInOneInstanceKeepsWhatAnotherRecorded) {
  TempDir folder;
  MemoryCredentials store;
  const std::string t0 = format_mcp_token(), t1 = format_mcp_token(), t2 = format_mcp_token();
  const std::string b0 = format_mcp_token(), b1 = format_mcp_token();
  store.set(kTokenEntry, t0);
  TokenRecord a(folder.path()), b(folder.path());
  EXPECT_FALSE(b.refused(t0));  // B has read the record: empty then
  EXPECT_FALSE(a.refused(t0));
  // A's rotations: the keyring waited, so each new token is awaited.
  ASSERT_FALSE(a.rotate({t0}, t1));
  ASSERT_FALSE(a.rotate({t1}, t2));
  // B's rotation: its store took the new token.
  ASSERT_FALSE(b.rotate({b0}, std::nullopt));
  EXPECT_TRUE(b.refused(t0)) << "B serves a token A rotated away";
  EXPECT_TRUE(b.refused(t1)) << "B serves a token A rotated away";
  EXPECT_TRUE(b.refused(b0));

  TokenRecord next(folder.path());  // a later run
  for (const auto& t : {t0, t1, b0}) EXPECT_TRUE(next.refused(t)) << "a recorded digest was dropped";
  EXPECT_FALSE(next.refused(t2));
  EXPECT_FALSE(next.rotation_awaited()) << "B's rotation came last";
  // The store holds a token A rotated away (its own write was undone): a new one takes its place.
  store.set(kTokenEntry, t1);
  auto made = get_or_create_mcp_token(store, b1, &next);
  ASSERT_TRUE(made.token);
  EXPECT_EQ(*made.token, b1);
  // And A, which never saw B's rotation, keeps B's digest too.
  EXPECT_TRUE(a.refused(b0));
}

// One child process: rotates kChildRotations times on the shared folder.
TEST(TokenRecordChild, Rotates) {
  const char* tag = std::getenv(kChildVar);
  if (tag == nullptr) GTEST_SKIP() << "started by TokenRecordInstances.* in its own process";
  TokenRecord record(fs::path(std::getenv("QV_TOKEN_RECORD_DIR")));
  for (int i = 0; i < kChildRotations; ++i) ASSERT_FALSE(record.rotate({child_token(tag, i)}, std::nullopt)) << i;
}

// Two program instances are two processes: rotations they make at the same
// moment all stay recorded.
TEST(TokenRecordInstances, TwoProcessesRotatingAtOnceLoseNothing) {
  TempDir folder;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto child = [&](const std::string& tag) {
    int status = -1;
    std::string out = testing::run_capture(
        {"env", std::string(kChildVar) + "=" + tag, "QV_TOKEN_RECORD_DIR=" + folder.path().string(), exe,
         "--gtest_filter=TokenRecordChild.Rotates"},
        status, true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  };
  auto a = std::async(std::launch::async, child, "A");
  auto b = std::async(std::launch::async, child, "B");
  a.get();
  b.get();
  TokenRecord record(folder.path());
  int lost = 0;
  for (const char* tag : {"A", "B"})
    for (int i = 0; i < kChildRotations; ++i) lost += record.refused(child_token(tag, i)) ? 0 : 1;
  EXPECT_EQ(lost, 0) << testing::read_file(folder.path() / kTokenRecordFile);
}

// Something other than a plain file in the record's place.
struct Occupant {
  const char* name;
  std::function<void(const fs::path& place, const fs::path& aside)> make;
};

// A link, folder or FIFO where the record goes is left alone: never followed,
// replaced or read; the stored token is served at every start (no new token
// each time), a rotation the store takes still happens, and the status and
// the log name the problem.
TEST(TokenRecordPlace, SomethingElseInItsPlaceIsLeftAloneAndTheTokenStays) {
  testing::use_test_keychain();
  const std::vector<Occupant> occupants = {
      {"a symbolic link",
       [](const fs::path& place, const fs::path& aside) {
         testing::write_file(aside, "the user's own notes\n");
         fs::create_symlink(aside, place);
       }},
      {"a dangling symbolic link",
       [](const fs::path& place, const fs::path& aside) { fs::create_symlink(aside.string() + ".none", place); }},
      {"a folder", [](const fs::path& place, const fs::path&) { fs::create_directory(place); }},
      {"a FIFO", [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
  };
  for (const auto& occupant : occupants) {
    SCOPED_TRACE(occupant.name);
    testing::LogCapture log;
    testing::ShowOnFailure shown{log};
    TempDir home, outside;
    const fs::path aside = outside.path() / "notes.txt";
    fs::path place;
    unsigned short port = testing::free_port();
    const std::string stored = format_mcp_token();
    ASSERT_TRUE(platform::keychain_set(kTokenEntry, stored).ok());
    {
      TestApp app(home.path());
      ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
      place = app.data_dir() / kTokenRecordFile;
      occupant.make(place, aside);
      const auto before = fs::symlink_status(place).type();

      ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
      auto info = app.invoke("mcp_connection_info").value;
      EXPECT_EQ(info.at("token"), json::value(stored)) << "the stored token was replaced";
      auto status = app.invoke("mcp_status").value;
      ASSERT_TRUE(status.at("tokenRecordProblem").is_string()) << lib::write_json(status);
      EXPECT_NE(std::string(status.at("tokenRecordProblem").as_string()).find(place.string() + ", is "),
                std::string::npos)
          << lib::write_json(status);

      // The store takes the rotation's token: it happens; the occupant stays.
      ASSERT_EQ(lib::write_json(app.invoke("mcp_rotate_token").value), R"({"success":true})");
      const std::string rotated(app.invoke("mcp_connection_info").value.at("token").as_string());
      EXPECT_NE(rotated, stored);
      EXPECT_EQ(testing::post_mcp(port, stored, testing::rpc(1, "ping")).status, 401);
      EXPECT_EQ(testing::post_mcp(port, rotated, testing::rpc(2, "ping")).status, 200);
      app.invoke("mcp_stop");
      // Each start serves the stored token, the same every time.
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
        EXPECT_EQ(app.invoke("mcp_connection_info").value.at("token"), json::value(rotated)) << "start " << i;
        app.invoke("mcp_stop");
      }
      EXPECT_EQ(fs::symlink_status(place).type(), before) << "the occupant was replaced";
    }
    {
      TestApp again(home.path());  // a restart
      ASSERT_EQ(lib::write_json(again.invoke("mcp_start").value), R"({"success":true})");
      auto token = platform::keychain_get(kTokenEntry);
      ASSERT_TRUE(token.ok() && *token.value);
      EXPECT_EQ(again.invoke("mcp_connection_info").value.at("token"), json::value(**token.value));
      again.invoke("mcp_stop");
    }
    if (fs::exists(aside)) {
      EXPECT_EQ(testing::read_file(aside), "the user's own notes\n") << "written through the link";
    }
    EXPECT_FALSE(fs::exists(aside.string() + ".none")) << "a file was made at the link's target";
    const std::string& logged = shown.take();
    EXPECT_NE(logged.find("is left alone, neither read nor written"), std::string::npos) << logged;
  }
}

// Without the record, a rotation whose token the store did not take would let
// the replaced token come back: it is refused, and leaves nothing behind.
TEST(TokenRecordPlace, ARotationTheStoreDidNotTakeIsRefusedWithoutTheRecord) {
  TempDir folder, outside;
  fs::create_symlink(outside.path() / "target", folder.path() / kTokenRecordFile);
  const std::string served = format_mcp_token(), fresh = format_mcp_token();
  TokenRecord record(folder.path());
  EXPECT_TRUE(record.rotate({served}, fresh));
  EXPECT_FALSE(record.refused(served)) << "the rotation that did not happen left its mark";
  EXPECT_FALSE(record.rotation_awaited());
  ASSERT_TRUE(record.problem());
  EXPECT_NE(record.problem()->find("is a symbolic link"), std::string::npos) << *record.problem();
  EXPECT_FALSE(fs::exists(outside.path() / "target"));
  // A rotation the store took is remembered for the run.
  EXPECT_TRUE(record.rotate({served}, std::nullopt));
  EXPECT_TRUE(record.refused(served));
}

// A rotation recorded before the credential store was asked, which the store
// then refused for good, is withdrawn: the record is as it was before it, on
// disk too, and the tokens it replaced are served again; a rotation another
// instance recorded meanwhile stays awaited. A record that cannot be written
// then keeps the rotation, in memory as on disk.
TEST(TokenRecordPlace, AWithdrawnRotationLeavesTheRecordAsItWas) {
  const std::string earlier = format_mcp_token(), served = format_mcp_token(), fresh = format_mcp_token();
  {
    TempDir folder;
    TokenRecord record(folder.path());
    ASSERT_FALSE(record.rotate({earlier}, std::nullopt));  // a rotation the store took
    const std::string before = testing::read_file(folder.path() / kTokenRecordFile);
    ASSERT_FALSE(record.rotate({served, earlier}, fresh));
    EXPECT_TRUE(record.refused(served));
    ASSERT_FALSE(record.withdraw(fresh));
    EXPECT_EQ(testing::read_file(folder.path() / kTokenRecordFile), before);
    TokenRecord restarted(folder.path());
    for (TokenRecord* r : {&record, &restarted}) {
      EXPECT_FALSE(r->refused(served));
      EXPECT_TRUE(r->refused(earlier));
      EXPECT_FALSE(r->rotation_awaited());
    }
  }
  {
    TempDir folder;
    TokenRecord record(folder.path()), other(folder.path());
    const std::string others = format_mcp_token();
    ASSERT_FALSE(record.rotate({served}, fresh));
    ASSERT_FALSE(other.rotate({earlier}, others));
    ASSERT_FALSE(record.withdraw(fresh));
    TokenRecord next(folder.path());
    EXPECT_TRUE(next.rotation_awaited()) << "the other instance's rotation is no longer awaited";
    EXPECT_FALSE(next.refused(others));
    EXPECT_TRUE(next.refused(earlier));
  }
  {
    TempDir folder;
    TokenRecord record(folder.path());
    ASSERT_FALSE(record.rotate({served}, fresh));
    fs::remove(folder.path() / kTokenRecordFile);
    fs::create_directory(folder.path() / kTokenRecordFile);
    EXPECT_TRUE(record.withdraw(fresh));
    EXPECT_TRUE(record.refused(served)) << "withdrawn in memory though the file still holds it";
    EXPECT_TRUE(record.rotation_awaited());
  }
}

// The record is written with mode 0600, atomically, beside its lock file.
TEST(TokenRecordPlace, APlainRecordIsReplacedWholeAndKeepsItsMode) {
  TempDir folder;
  TokenRecord record(folder.path());
  ASSERT_FALSE(record.rotate({format_mcp_token()}, std::nullopt));
  struct stat st {};
  ASSERT_EQ(::lstat((folder.path() / kTokenRecordFile).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder.path() / kTokenRecordLockFile)));
  EXPECT_FALSE(record.problem());
}

// What sits in the place of the record's lock file.
struct LockState {
  const char* name;
  const char* why;                                                          // how the status says what it is
  std::function<void(const fs::path& lock, const fs::path& outside)> make;  // none: another process holds it
};

// The lock beside the record cannot be taken: the record is read all the
// same, so a token a rotation replaced is never served again (the keyring
// answered holding it: the rotation's write was dropped while it waited for
// its prompt). Nothing is written to the record meanwhile: a rotation the
// keyring did not take is refused and leaves the file as it was. The status
// names the lock, and whatever sits in its place is left alone.
TEST(TokenRecordLock, ALockThatCannotBeTakenNeverLetsAReplacedTokenBeServed) {
  testing::use_test_keychain();
  const std::vector<LockState> states = {
      {"a symbolic link", "is a symbolic link",
       [](const fs::path& lock, const fs::path& outside) {
         testing::write_file(outside / "notes.txt", "the user's own notes\n");
         fs::create_symlink(outside / "notes.txt", lock);
       }},
      {"a dangling symbolic link", "is a symbolic link",
       [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "none", lock); }},
      {"a FIFO", "is a FIFO",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", "is a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
      {"held by another process", "is held by another process", nullptr},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    TempDir home, outside;
    const unsigned short port = testing::free_port();
    const std::string replaced = format_mcp_token();
    ASSERT_TRUE(platform::keychain_set(kTokenEntry, replaced).ok());
    TestApp app(home.path());
    ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
    const fs::path data = app.data_dir();
    ASSERT_FALSE(TokenRecord(data).rotate({replaced}, std::nullopt));
    const std::string recorded = testing::read_file(data / kTokenRecordFile);
    const fs::path lock = data / kTokenRecordLockFile;
    fs::remove(lock);
    std::optional<testing::HeldLock> holder;
    if (state.make) {
      state.make(lock, outside.path());
    } else {
      holder.emplace(lock);
      ASSERT_TRUE(holder->held());
    }
    const auto occupant = fs::symlink_status(lock).type();
    auto unstick = [&holder] {
      if (holder) holder->release();
    };

    auto started = testing::answered_within([&app] { return app.invoke("mcp_start"); }, unstick);
    ASSERT_TRUE(started) << "Start did not answer";
    ASSERT_EQ(lib::write_json(started->value), R"({"success":true})");
    auto info = testing::answered_within([&app] { return app.invoke("mcp_connection_info"); }, unstick);
    ASSERT_TRUE(info) << "the connection info did not answer";
    const std::string served(info->value.at("token").as_string());
    EXPECT_NE(served, replaced) << "the replaced token is served";
    EXPECT_EQ(testing::post_mcp(port, replaced, testing::rpc(1, "ping")).status, 401);
    EXPECT_EQ(testing::post_mcp(port, served, testing::rpc(2, "ping")).status, 200);
    auto status = app.invoke("mcp_status").value;
    ASSERT_TRUE(status.at("tokenRecordProblem").is_string()) << lib::write_json(status);
    const std::string problem(status.at("tokenRecordProblem").as_string());
    EXPECT_NE(problem.find(lock.string() + ", " + state.why + ": the record is still read"), std::string::npos)
        << problem;

    EXPECT_TRUE(TokenRecord(data).rotate({served}, format_mcp_token()))
        << "a rotation the keyring did not take was recorded without the lock";
    EXPECT_EQ(testing::read_file(data / kTokenRecordFile), recorded);
    app.invoke("mcp_stop");
    EXPECT_EQ(fs::symlink_status(lock).type(), occupant) << "the lock's occupant was replaced";
    if (fs::exists(outside.path() / "notes.txt")) {
      EXPECT_EQ(testing::read_file(outside.path() / "notes.txt"), "the user's own notes\n");
    }
    EXPECT_FALSE(fs::exists(outside.path() / "none")) << "a file was made at the link's target";
  }
}

// Another process holding the record's lock (a user's `flock` from a shell,
// an instance that hangs) holds up no command: Start, the connection info
// and Regenerate each answer after a wait of a few seconds, a rotation the
// keyring took still happens, and the status says why the record is not
// written meanwhile, and stops saying so once the other process let go.
TEST(TokenRecordLock, AnotherProcessHoldingTheLockHoldsUpNoCommand) {
  testing::use_test_keychain();
  testing::LogCapture log;
  testing::ShowOnFailure shown{log};
  TempDir home;
  const unsigned short port = testing::free_port();
  ASSERT_TRUE(platform::keychain_set(kTokenEntry, format_mcp_token()).ok());
  TestApp app(home.path());
  ASSERT_TRUE(app.invoke("config_set", {{"key", "mcp.port"}, {"value", port}}).ok);
  testing::HeldLock holder(app.data_dir() / kTokenRecordLockFile);
  ASSERT_TRUE(holder.held());
  auto unstick = [&holder] { holder.release(); };

  auto started = testing::answered_within([&app] { return app.invoke("mcp_start"); }, unstick);
  ASSERT_TRUE(started) << "Start did not answer";
  EXPECT_EQ(lib::write_json(started->value), R"({"success":true})");
  auto before = testing::answered_within([&app] { return app.invoke("mcp_connection_info"); }, unstick);
  ASSERT_TRUE(before) << "the connection info did not answer";
  auto rotated = testing::answered_within([&app] { return app.invoke("mcp_rotate_token"); }, unstick);
  ASSERT_TRUE(rotated) << "Regenerate did not answer";
  EXPECT_EQ(lib::write_json(rotated->value), R"({"success":true})");
  auto after = testing::answered_within([&app] { return app.invoke("mcp_connection_info"); }, unstick);
  ASSERT_TRUE(after) << "the connection info did not answer";
  const std::string old_token(before->value.at("token").as_string());
  const std::string new_token(after->value.at("token").as_string());
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(testing::post_mcp(port, old_token, testing::rpc(1, "ping")).status, 401);
  EXPECT_EQ(testing::post_mcp(port, new_token, testing::rpc(2, "ping")).status, 200);
  auto status = app.invoke("mcp_status").value;
  ASSERT_TRUE(status.at("tokenRecordProblem").is_string()) << lib::write_json(status);
  EXPECT_NE(std::string(status.at("tokenRecordProblem").as_string()).find("is held by another process"),
            std::string::npos)
      << lib::write_json(status);

  holder.release();
  EXPECT_TRUE(app.invoke("mcp_status").value.at("tokenRecordProblem").is_null());
  // The next start of the same data folder serves the rotation's token.
  app.invoke("mcp_stop");
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(app.invoke("mcp_connection_info").value.at("token"), json::value(new_token));
  app.invoke("mcp_stop");
}

// Run by TokenRecordLock.ALockTheUserMayNotWriteStillLocks as another user.
TEST(TokenRecordLockChild, ReadsTheRecordBesideALockItMayNotWrite) {
  const char* dir = std::getenv("QV_TOKEN_RECORD_LOCK_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by TokenRecordLock.* as another user";
  TokenRecord record{fs::path(dir)};
  EXPECT_TRUE(record.refused(std::getenv("QV_TOKEN_RECORD_REPLACED"))) << "a replaced token is not refused";
  EXPECT_FALSE(record.refused(format_mcp_token())) << "the record was not read";
  EXPECT_FALSE(record.problem()) << *record.problem();
}

// A lock file the user may not write (made by another user, or its mode
// changed) still locks: flock needs only a descriptor open for reading. Run
// as an ordinary user, since root may open any file for writing.
TEST(TokenRecordLock, ALockTheUserMayNotWriteStillLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the lock to another user";
  TempDir folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const std::string replaced = format_mcp_token();
  ASSERT_FALSE(TokenRecord(folder.path()).rotate({replaced}, std::nullopt));
  ASSERT_EQ(::chmod((folder.path() / kTokenRecordFile).c_str(), 0644), 0);
  ASSERT_EQ(::chmod((folder.path() / kTokenRecordLockFile).c_str(), 0444), 0);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  int status = -1;
  std::string out = testing::run_capture(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
       "QV_TOKEN_RECORD_LOCK_DIR=" + folder.path().string(), "QV_TOKEN_RECORD_REPLACED=" + replaced,
       "ASAN_OPTIONS=detect_leaks=0", exe, "--gtest_filter=TokenRecordLockChild.*"},
      status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvelle::mcp
