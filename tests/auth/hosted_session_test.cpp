// The hosted session: when the cached access token is used and when it is
// refreshed, what the refresh record holds, what survives a restart, and
// what the access-token provider answers when things go wrong.
#include "auth/hosted_session.hpp"
#include "auth/token_provider.hpp"

#include "auth_fixture.hpp"
#include "fake_account_service.hpp"

#include <gtest/gtest.h>

namespace quorvelle::auth {
namespace {

using testing::AuthApp;
using testing::FakeAccountService;
using testing::FakeResponse;
using testing::MemoryStore;
using testing::TestClock;
using namespace std::chrono_literals;

const auto kStart = UtcTime(std::chrono::seconds(1'700'000'000));

class HostedSessionTest : public ::testing::Test {
 protected:
  HostedSessionTest() { provider_.attach(app_.app()); }

  // Signs in with the password; the grant expires `lifetime` after the clock's now.
  void sign_in(std::chrono::seconds lifetime) {
    service_.set_expires_at(
        std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch() + lifetime).count());
    auto r = app_.invoke("auth_login_with_password", {{"email", "ada@example.com"}, {"password", service_.password}});
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(r.value.as_object().at("success"), true) << lib::write_json(r.value);
  }

  AccessTokenProvider::Result provide() {
    auto task = [this] { return provider_.provide_access_token(); };
    return lib::asio::co_spawn(app_.app().runtime().executor(), std::move(task), lib::asio::use_future).get();
  }

  std::optional<RefreshRecord> stored_record() {
    auto v = store_->value(std::string(kRefreshEntry));
    return v ? parse_refresh_record(*v) : std::nullopt;
  }

  FakeAccountService service_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<TestClock> clock_ = [] {
    auto c = std::make_shared<TestClock>();
    c->set(kStart);
    return c;
  }();
  AuthApp app_{AuthRuntime::hosted({service_.server.base_url(), "anon"}, store_, testing::test_http(5s), clock_)};
  SessionAccessTokenProvider provider_;
};

TEST_F(HostedSessionTest, CachedTokenIsUsedUntil120SecondsBeforeExpiry) {
  sign_in(121s);
  EXPECT_EQ(stored_record()->token, "rt-1");

  auto r = provide();
  EXPECT_EQ(r.token, "at-1");
  EXPECT_EQ(service_.grant_count(), 1u);  // only the sign-in

  clock_->set(kStart + 1s);  // exactly 120 seconds left: refreshed
  service_.set_expires_at(1'700'010'000);
  r = provide();
  EXPECT_EQ(r.token, "at-2");
  ASSERT_EQ(service_.grant_count(), 2u);
  EXPECT_EQ(service_.requests("/auth/v1/token?grant_type=refresh_token").at(0).body, R"({"refresh_token":"rt-1"})");
  // The rotated refresh token and the new grant's user are stored.
  EXPECT_EQ(store_->value(std::string(kRefreshEntry)), R"({"sub":"u-1","token":"rt-2"})");

  r = provide();  // the new token is good for hours
  EXPECT_EQ(r.token, "at-2");
  EXPECT_EQ(service_.grant_count(), 2u);
}

TEST_F(HostedSessionTest, ANewRunTurnsTheStoredRecordIntoASession) {
  sign_in(3600s);
  // A second process: same credential store, empty memory.
  auto clock = std::make_shared<TestClock>();
  AuthApp next(AuthRuntime::hosted({service_.server.base_url(), "anon"}, store_, testing::test_http(), clock));
  SessionAccessTokenProvider provider;
  provider.attach(next.app());

  EXPECT_EQ(lib::write_json(next.invoke("auth_get_status").value), R"({"success":true,"authenticated":false})");
  auto task = [&provider] { return provider.provide_access_token(); };
  auto r = lib::asio::co_spawn(next.app().runtime().executor(), std::move(task), lib::asio::use_future).get();
  EXPECT_EQ(r.token, "at-2");
  EXPECT_EQ(lib::write_json(next.invoke("auth_get_user").value),
            R"({"success":true,"user":{"email":"ada@example.com","name":"Ada Lovelace"}})");
  EXPECT_EQ(stored_record()->token, "rt-2");

  // The blocking form gives the same answer from a plain thread.
  EXPECT_EQ(provider.access_token().token, "at-2");
}

TEST_F(HostedSessionTest, WithoutAUsableRecordTheProviderAnswersNotSignedInWithoutARequest) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
  } rows[] = {
      {"nothing stored", std::nullopt},
      {"not JSON", "rt-1"},
      {"empty sub", R"({"sub":"","token":"rt-1"})"},
      {"empty token", R"({"sub":"u","token":""})"},
      {"sub given twice", R"({"sub":"u","sub":"v","token":"rt-1"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.stored) store_->put(std::string(kRefreshEntry), *r.stored);
    auto answer = provide();
    EXPECT_FALSE(answer.token);
    EXPECT_EQ(answer.error, "not signed in");
    EXPECT_FALSE(store_->value(std::string(kRefreshEntry)));  // the bad entry went with the clearing
  }
  EXPECT_EQ(service_.grant_count(), 0u);
  // The array form of a record is read too.
  store_->put(std::string(kRefreshEntry), R"(["u-1","rt-0"])");
  EXPECT_EQ(provide().token, "at-1");
}

TEST_F(HostedSessionTest, ARefusedRefreshTokenIsRemovedAndNotTriedAgain) {
  sign_in(60s);  // already inside the refresh margin
  service_.override_grants(FakeResponse{401, R"({"msg":"revoked"})"});
  EXPECT_EQ(provide().error, "not signed in");
  EXPECT_FALSE(store_->value(std::string(kRefreshEntry)));
  EXPECT_EQ(lib::write_json(app_.invoke("auth_get_status").value), R"({"success":true,"authenticated":false})");

  std::size_t grants = service_.grant_count();
  EXPECT_EQ(provide().error, "not signed in");
  EXPECT_EQ(service_.grant_count(), grants);
}

TEST_F(HostedSessionTest, AnUnavailableServiceKeepsSessionAndRecordForTheNextTry) {
  sign_in(60s);
  struct Row {
    const char* name;
    FakeResponse answer;
  } rows[] = {
      {"503", {503, "down"}},
      {"429", {429, "{}"}},
      {"bad JSON", {200, "{"}},
      {"slower than the time limit", {200, "{}", 15s}},
  };
  std::size_t grants = service_.grant_count();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    service_.override_grants(r.answer);
    EXPECT_EQ(provide().error, "not signed in");
    EXPECT_EQ(service_.grant_count(), ++grants);  // each call tries again
    EXPECT_EQ(stored_record()->token, "rt-1");
    EXPECT_EQ(lib::write_json(app_.invoke("auth_get_status").value), R"({"success":true,"authenticated":true})");
  }
  service_.override_grants(std::nullopt);
  EXPECT_EQ(provide().token, "at-2");
}

TEST_F(HostedSessionTest, StoreFailuresDuringRefresh) {
  sign_in(60s);
  // Unreadable store: nothing is asked and nothing changes.
  store_->fail_get = true;
  EXPECT_EQ(provide().error, "not signed in");
  EXPECT_EQ(service_.grant_count(), 1u);
  store_->fail_get = false;
  EXPECT_EQ(stored_record()->token, "rt-1");

  // The rotated token cannot be stored: the new grant is discarded and the session ends.
  store_->fail_set = true;
  EXPECT_EQ(provide().error, "not signed in");
  EXPECT_EQ(service_.grant_count(), 2u);
  EXPECT_FALSE(store_->value(std::string(kRefreshEntry)));
  EXPECT_EQ(lib::write_json(app_.invoke("auth_get_status").value), R"({"success":true,"authenticated":false})");
}

// The rotated refresh token the keyring has not answered yet is no failure:
// the refreshed session goes on (the record lands if the keyring answers).
TEST_F(HostedSessionTest, ARefreshTheKeyringHasNotAnsweredYetGoesOn) {
  sign_in(60s);
  store_->pending_set = true;
  EXPECT_EQ(provide().token, "at-2");
  EXPECT_EQ(stored_record()->token, "rt-2");
  EXPECT_EQ(lib::write_json(app_.invoke("auth_get_status").value), R"({"success":true,"authenticated":true})");
}

TEST_F(HostedSessionTest, ConcurrentCallersShareOneRefresh) {
  sign_in(60s);
  service_.set_expires_at(1'700'010'000);  // the refreshed token is good for hours
  std::vector<std::future<AccessTokenProvider::Result>> calls;
  for (int i = 0; i < 6; ++i) {
    auto task = [this] { return provider_.provide_access_token(); };
    calls.push_back(lib::asio::co_spawn(app_.app().runtime().executor(), std::move(task), lib::asio::use_future));
  }
  for (auto& f : calls) EXPECT_EQ(f.get().token, "at-2");
  EXPECT_EQ(service_.grant_count(), 2u);  // sign-in and a single refresh
}

TEST(AccessTokenProvider, AnswersItsFixedTextsOutsideAHostedSession) {
  SessionAccessTokenProvider unattached;
  EXPECT_EQ(unattached.access_token().error, "Quorvelle is still starting");

  lib::AppContext bare(std::make_shared<lib::Runtime>(1, 1), nullptr, std::nullopt);
  SessionAccessTokenProvider p;
  p.attach(bare);
  EXPECT_EQ(p.access_token().error, "Authentication is not initialised");

  for (auto runtime : {AuthRuntime::auth_server(std::make_shared<MemoryStore>()),
                       AuthRuntime::unconfigured(std::make_shared<MemoryStore>())}) {
    AuthApp app(runtime);
    SessionAccessTokenProvider q;
    q.attach(app.app());
    auto r = q.access_token();
    EXPECT_FALSE(r.token);
    EXPECT_EQ(r.error, "Quorvelle sign-in is not configured in this build");
  }
  bare.runtime().shutdown();
}

}  // namespace
}  // namespace quorvelle::auth
