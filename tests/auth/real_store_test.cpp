// Sign-in against the real credential store (libsecret's file backend on a
// keyring of this test process): what sign-in writes is the entry the
// desktop's tools find, and sign-out takes it away again.
#include "auth/sign_in.hpp"
#include "auth/token_provider.hpp"

#include "auth_fixture.hpp"
#include "fake_account_service.hpp"
#include "support/keychain_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::auth {
namespace {

using testing::AuthApp;
using testing::FakeAccountService;
using testing::FakeHttpsServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedEnv;

// Runs the sign-in commands over platform::SessionStore and then reads the keyring through a
// separate program, secret-tool, so an entry counts as written when another client finds it by its
// service and username attributes. The tests share one keyring, so the fixture empties the three
// credential entries before a test starts. A non-zero exit status becomes an empty string here,
// which is how the tests see that sign-out has removed an entry.
std::string lookup(std::string_view user) {
  int status = 0;
  auto out = testing::run_capture(
      {"secret-tool", "lookup", "service", "dev.quorvelle.app", "username", std::string(user)}, status);
  return status == 0 ? out : std::string();
}

class RealStore : public ::testing::Test {
 protected:
  // A change of a keyring entry takes its lock in the program's data folder.
  testing::OwnHome home_;

  void SetUp() override {
    // Must come before the deletes: until the test keychain is selected, they would act on the
    // user's own keyring.
    testing::use_test_keychain();
    for (auto e : {kTokenEntry, kApiKeyEntry, kRefreshEntry}) platform::keychain_delete(e);
  }
};

TEST_F(RealStore, AcceptedTokenIsKeptInTheCredentialStoreUntilSignOut) {
  FakeHttpsServer server([](const FakeRequest&) {
    return FakeResponse{200, R"({"success":true,"user":{"email":"dev@example.com","name":"Dev"}})"};
  });
  // Declared before the app, so the address is in place when the app is built and is restored
  // after the app is gone.
  ScopedEnv url("AUTH_SERVER_URL", server.base_url());
  AuthApp app(AuthRuntime::auth_server(std::make_shared<platform::SessionStore>(), testing::test_http()));

  auto r = app.invoke("auth_login_with_token", {{"token", "tok-0123456789"}});
  ASSERT_EQ(lib::write_json(r.value), R"({"success":true,"user":{"email":"dev@example.com","name":"Dev"}})");
  EXPECT_EQ(lookup(kTokenEntry), "tok-0123456789");
  EXPECT_EQ(lib::write_json(app.invoke("auth_get_status").value), R"({"success":true,"authenticated":true})");

  EXPECT_EQ(lib::write_json(app.invoke("auth_logout").value), R"({"success":true})");
  EXPECT_EQ(lookup(kTokenEntry), "");
  EXPECT_EQ(lib::write_json(app.invoke("auth_get_status").value), R"({"success":true,"authenticated":false})");
  EXPECT_EQ(app.stop_all_calls, 1);
  EXPECT_EQ(app.stop_mcp_calls, 1);
}

TEST_F(RealStore, RefreshRecordSurvivesIntoANewRun) {
  FakeAccountService service;
  auto store = std::make_shared<platform::SessionStore>();
  {
    // The first app lives in its own block, so its session is gone before the second app is built.
    // The store object is what the two share.
    AuthApp first(AuthRuntime::hosted({service.server.base_url(), "anon"}, store, testing::test_http()));
    auto r = first.invoke("auth_login_with_password", {{"email", "ada@example.com"}, {"password", service.password}});
    ASSERT_EQ(r.value.as_object().at("success"), true) << lib::write_json(r.value);
  }
  EXPECT_EQ(lookup(kRefreshEntry), R"({"sub":"u-1","token":"rt-1"})");

  AuthApp second(AuthRuntime::hosted({service.server.base_url(), "anon"}, store, testing::test_http()));
  SessionAccessTokenProvider provider;
  provider.attach(second.app());
  // The second app has no cached access token, so the provider spends the stored rt-1. The fake's
  // second grant brings at-2 and rotates the record to rt-2.
  EXPECT_EQ(provider.access_token().token, "at-2");
  EXPECT_EQ(lookup(kRefreshEntry), R"({"sub":"u-1","token":"rt-2"})");

  EXPECT_EQ(lib::write_json(second.invoke("auth_logout").value), R"({"success":true})");
  EXPECT_EQ(lookup(kRefreshEntry), "");
  EXPECT_EQ(service.logout_count(), 1u);
}

}  // namespace
}  // namespace quorvelle::auth
