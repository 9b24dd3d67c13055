// The six sign-in commands in each mode: replies and their exact texts, what
// is counted by the limiter, what lands in the credential store, what goes
// to the services, and what sign-out stops.
#include "auth/sign_in.hpp"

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
using testing::MemoryStore;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Sends commands through an app and compares the replies as serialised JSON, so key order and
// optional keys count too. HostedCommands pairs the hosted mode with FakeAccountService,
// AuthServerCommands pairs the auth-server mode with FakeAuthServer, and both keep credentials in
// a MemoryStore whose switches imitate a failing or slow keyring. Beside the reply, the tests look
// at the requests the fake received, the store's entries and the stop counters. Limiter counts
// carry over from one command to the next within an app, so the longer tables reset their key
// before a row. The last tests go through the program's own start-up instead.
std::string reply_text(const testing::Reply& r) { return r.ok ? lib::write_json(r.value) : "rejected: " + r.text; }

// Expected in both modes. Unlike the network error below it, this refusal carries no "code" key.
const std::string kLimiterRefusal = R"({"success":false,"error":"Too many login attempts. Try again later."})";
const std::string kNetwork =
    R"({"success":false,"error":"Could not reach the Quorvelle account service. Check your connection and try again.","code":"network"})";

// ---- Hosted mode ----

class HostedCommands : public ::testing::Test {
 protected:
  testing::Reply password(const std::string& email, const std::string& pw) {
    return app_.invoke("auth_login_with_password", {{"email", email}, {"password", pw}});
  }
  testing::Reply good_sign_in() { return password("ada@example.com", service_.password); }

  // The order of these members matters: app_ is initialised from the service's address and the
  // store, and on destruction it goes first, while the fake service still exists.
  FakeAccountService service_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // With a limit of 5 s, a fake answer held back for 15 s runs into the timeout.
  AuthApp app_{AuthRuntime::hosted({service_.server.base_url(), "anon"}, store_, testing::test_http(5s))};
};

TEST_F(HostedCommands, PasswordSignInStartsASession) {
  auto r = password("  ada@example.com  ", service_.password);
  EXPECT_EQ(reply_text(r),
            R"({"success":true,"authenticated":true,"user":{"email":"ada@example.com","name":"Ada Lovelace"}})");
  auto grants = service_.requests("/auth/v1/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].body, R"({"email":"ada@example.com","password":"correct horse"})");  // e-mail sent trimmed
  EXPECT_EQ(store_->value(std::string(kRefreshEntry)), R"({"sub":"u-1","token":"rt-1"})");
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":true})");
  EXPECT_EQ(reply_text(app_.invoke("auth_get_user")),
            R"({"success":true,"user":{"email":"ada@example.com","name":"Ada Lovelace"}})");
}

TEST_F(HostedCommands, BeforeSignInThereIsNoUser) {
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":false})");
  // Having no user is reported without an error text; the null user is the whole answer.
  EXPECT_EQ(reply_text(app_.invoke("auth_get_user")), R"({"success":false,"user":null})");
}

TEST_F(HostedCommands, FiveAttemptsAMinuteThenTheLimiterRefuses) {
  for (int i = 0; i < 5; ++i) {
    // Input that fails the e-mail check uses up an attempt too. Five of these fill the count
    // without a single request, so the sixth call is refused before its correct password is looked
    // at.
    EXPECT_EQ(reply_text(password("not-an-email", "pw")), R"({"success":false,"error":"Enter a valid email address"})");
  }
  EXPECT_EQ(reply_text(good_sign_in()), kLimiterRefusal);  // even with correct credentials
  EXPECT_EQ(service_.grant_count(), 0u);
}

TEST_F(HostedCommands, ASuccessfulSignInResetsTheCount) {
  // Four failures leave room for one more attempt, and the sign-in that follows is the fifth. Its
  // success clears the count, so the next five wrong passwords still get the service's answer and
  // the one after them is refused. Without the reset, the first wrong password would already meet
  // the limiter.
  for (int i = 0; i < 4; ++i) password("bad", "pw");
  ASSERT_EQ(app_.invoke("auth_login_with_password", {{"email", "ada@example.com"}, {"password", service_.password}})
                .value.as_object()
                .at("success"),
            true);
  for (int i = 0; i < 5; ++i) {
    auto r = password("ada@example.com", "wrong");
    EXPECT_EQ(reply_text(r), R"({"success":false,"error":"Invalid login credentials","code":"invalid_credentials"})");
  }
  EXPECT_EQ(reply_text(password("ada@example.com", "wrong")), kLimiterRefusal);
}

TEST_F(HostedCommands, InputChecks) {
  // The length rows sit on both sides of the limits. "@example.com" is 12 bytes, so 309 letters
  // make 321 bytes, which is refused, and 308 make 320, which is sent. In "  @example.com " the @
  // comes first only after trimming, so that row fails if the check runs on the raw text.
  struct Row {
    const char* name;
    std::string email;
    std::string password;
    std::optional<std::string> error;  // nothing: sent to the service
  } rows[] = {
      {"no @", "ada.example.com", "pw", "Enter a valid email address"},
      {"@ first after trimming", "  @example.com ", "pw", "Enter a valid email address"},
      {"@ last after trimming", " ada@  ", "pw", "Enter a valid email address"},
      {"e-mail of 321 bytes", std::string(309, 'a') + "@example.com", "pw", "Enter a valid email address"},
      {"both faulty: e-mail first", "nope", "", "Enter a valid email address"},
      {"empty password", "ada@example.com", "", "Enter your password"},
      {"password of 4097 bytes", "ada@example.com", std::string(4097, 'p'), "Enter your password"},
      {"password of 4096 bytes", "ada@example.com", std::string(4096, 'p'), std::nullopt},
      {"e-mail of 320 bytes", std::string(308, 'a') + "@example.com", "pw", std::nullopt},
      {"password kept untrimmed", "ada@example.com", " pw ", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // There are more rows than the five attempts allowed, and refused input counts, so without
    // this the later rows would get the limiter's text.
    app_.limiter().rate_limit_reset(kPasswordLimiterKey);
    std::size_t before = service_.grant_count();
    auto reply = password(r.email, r.password);
    if (r.error) {
      EXPECT_EQ(reply_text(reply), lib::write_json(json::object{{"success", false}, {"error", *r.error}}));
      EXPECT_EQ(service_.grant_count(), before);
    } else {
      // Rows without an error are judged by having been sent, not by signing in: the service may
      // well refuse their password. The assertion also guarantees that back() below has a request
      // to return.
      ASSERT_EQ(service_.grant_count(), before + 1);
      auto sent = service_.requests("/auth/v1/token").back();
      // Compared as a parsed value with the row's untouched password, so " pw " must arrive with
      // both its spaces.
      EXPECT_EQ(testing::parse(sent.body).at("password"), json::value(r.password));
    }
  }
}

TEST_F(HostedCommands, ServiceAnswersBecomeLoginErrors) {
  // A 401 passes on the service's "msg", and a 403 whose body is not JSON falls back to a fixed
  // text. A 429 has its own text and ignores the body's "over". The remaining rows, including a
  // 200 whose access token is a number, are reported as a network failure.
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string reply;
  } rows[] = {
      {"401 with a message",
       {401, R"({"msg":"Email not confirmed"})"},
       R"({"success":false,"error":"Email not confirmed","code":"invalid_credentials"})"},
      {"403 without JSON",
       {403, "forbidden"},
       R"({"success":false,"error":"Invalid credentials","code":"invalid_credentials"})"},
      {"429",
       {429, R"({"msg":"over"})"},
       R"({"success":false,"error":"Too many attempts — try again shortly","code":"rate_limited"})"},
      {"404", {404, "{}"}, kNetwork},
      {"500", {500, "boom"}, kNetwork},
      {"malformed 200", {200, R"({"access_token":1})"}, kNetwork},
      {"slower than the time limit", {200, "{}", 15s}, kNetwork},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    app_.limiter().rate_limit_reset(kPasswordLimiterKey);
    // The override stays in force until the next row replaces it, so correct credentials meet the
    // row's answer.
    service_.override_grants(r.answer);
    EXPECT_EQ(reply_text(good_sign_in()), r.reply);
    EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":false})");
  }
  // Checked once after the loop: a record left behind by one of the failed sign-ins would show up
  // here.
  EXPECT_FALSE(store_->value(std::string(kRefreshEntry)));
}

// What the store said, in the one sentence the tabs say for it too, never the store's raw message.
struct StoreRefusal {
  const char* name;
  std::string error;
  std::string_view sentence;
};
// Used in both modes. The first raw error carries a detail, "write refused", that must not reach
// the reply; the second is the exact text for a dismissed prompt and has to lead to a different
// sentence.
const StoreRefusal kStoreRefusals[] = {
    {"no store", "Error: Couldn't access platform secure storage: write refused", platform::kKeychainUnreachableText},
    {"prompt dismissed", std::string(platform::kKeychainDismissedError), platform::kKeychainDismissedText},
};

TEST_F(HostedCommands, ASessionThatCannotBeStoredIsSignedOutAtTheService) {
  // The service still grants the session; what fails is writing its refresh record afterwards. The
  // session therefore already exists at the service and has to be ended there.
  store_->fail_set = true;
  std::size_t n = 0;
  for (const auto& r : kStoreRefusals) {
    SCOPED_TRACE(r.name);
    store_->set_error = r.error;
    app_.limiter().rate_limit_reset(kPasswordLimiterKey);
    auto reply = good_sign_in();
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(reply.value, (lib::json::object{{"success", false}, {"error", r.sentence}, {"code", "storage"}}))
        << reply_text(reply);
    auto logouts = service_.requests("/auth/v1/logout");
    // n counts the rows done so far. Each row gets a fresh grant, so the first logout must carry
    // at-1 and the second at-2: the token just issued, not an earlier one.
    ASSERT_EQ(logouts.size(), ++n);
    EXPECT_EQ(logouts.back().headers["authorization"], "Bearer at-" + std::to_string(n));
    EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":false})");
  }
  // The table compares replies with the constant itself, so the wording is pinned here once.
  EXPECT_EQ(std::string(platform::kKeychainUnreachableText),
            "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's "
            "Secret Service, then try again.");
}

// The keyring has not answered the sign-in record when the window's wait
// ends: that is no failure (the record lands if the keyring answers), so the
// sign-in holds, and the service session is kept.
TEST_F(HostedCommands, ASessionTheKeyringHasNotAnsweredYetHolds) {
  store_->pending_set = true;
  auto reply = good_sign_in();
  EXPECT_EQ(reply.value.at("success"), true) << reply_text(reply);
  EXPECT_TRUE(service_.requests("/auth/v1/logout").empty());
  // The fake store keeps the value even while it reports the write as pending, so the record can
  // be read at once.
  EXPECT_TRUE(store_->value(std::string(kRefreshEntry)));
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":true})");
}

TEST_F(HostedCommands, TokenAndApiKeySignInAskForThePasswordWithoutCounting) {
  const std::string required =
      R"({"success":false,"error":"Sign in with your Quorvelle email and password.","code":"password_required"})";
  // Six rounds are one more than the limiter allows. If these refusals were counted, the last
  // round would return the limiter's text instead.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reply_text(app_.invoke("auth_login_with_token", {{"token", "0123456789abc"}})), required);
    EXPECT_EQ(reply_text(app_.invoke("auth_login_with_api_key", {{"apiKey", "0123456789abc"}})), required);
  }
  EXPECT_TRUE(app_.limiter().rate_limit_check("login-token"));
  EXPECT_EQ(service_.server.request_count(), 0u);
}

TEST_F(HostedCommands, SignOutEndsTheSessionEverywhere) {
  ASSERT_EQ(good_sign_in().value.as_object().at("success"), true);
  // Hosted sign-in does not write these two entries, so they are planted by hand. Sign-out must
  // clear them as well as its own refresh record.
  store_->put(std::string(kTokenEntry), "tok-0123456789");
  store_->put(std::string(kApiKeyEntry), "key-0123456789");

  EXPECT_EQ(reply_text(app_.invoke("auth_logout")), R"({"success":true})");
  auto logouts = service_.requests("/auth/v1/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].headers["authorization"], "Bearer at-1");
  for (auto entry : {kRefreshEntry, kTokenEntry, kApiKeyEntry})
    EXPECT_FALSE(store_->value(std::string(entry))) << entry;
  EXPECT_EQ(app_.stop_all_calls, 1);
  EXPECT_EQ(app_.stop_mcp_calls, 1);
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":false})");

  // An empty session sends nothing to the service but still removes the record and stops everything.
  store_->put(std::string(kRefreshEntry), R"({"sub":"u-1","token":"rt-9"})");
  // The session in memory ended with the first sign-out, so there is no access token to send and
  // the logout count stays at 1, although a record was in the store.
  EXPECT_EQ(reply_text(app_.invoke("auth_logout")), R"({"success":true})");
  EXPECT_EQ(service_.logout_count(), 1u);
  EXPECT_FALSE(store_->value(std::string(kRefreshEntry)));
  EXPECT_EQ(app_.stop_all_calls, 2);
  EXPECT_EQ(app_.stop_mcp_calls, 2);

  // A store that cannot remove anything does not make sign-out fail.
  store_->fail_remove = true;
  EXPECT_EQ(reply_text(app_.invoke("auth_logout")), R"({"success":true})");
  // The agents are stopped even though the removals failed: the count goes from 2 to 3.
  EXPECT_EQ(app_.stop_all_calls, 3);
}

TEST_F(HostedCommands, MissingOrMistypedArgumentsAreRejectedByTheFrame) {
  auto r = app_.invoke("auth_login_with_password", {{"email", "ada@example.com"}});
  // ok is false for a rejected call. This differs from a command that ran and answered with
  // "success" false, where ok stays true.
  EXPECT_FALSE(r.ok);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
  // reason after the colon is left open.
  EXPECT_EQ(r.text.rfind("invalid args `password` for command `auth_login_with_password`: ", 0), 0u) << r.text;
  r = app_.invoke("auth_login_with_api_key", {{"apiKey", 5}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("invalid args `apiKey` for command `auth_login_with_api_key`: ", 0), 0u) << r.text;
  EXPECT_TRUE(app_.limiter().rate_limit_check("login-api-key"));
}

// ---- Auth-server mode ----

// A fake auth server: accepts the secrets it knows and names their user.
class FakeAuthServer {
 public:
  FakeAuthServer() {
    server.set_handler([this](const FakeRequest& r) { return answer(r); });
  }
  // Passing nothing brings the normal answers back.
  void override_all(std::optional<FakeResponse> r) {
    std::lock_guard lock(mutex_);
    override_ = std::move(r);
  }
  FakeHttpsServer server;

 private:
  FakeResponse answer(const FakeRequest& r) {
    {
      std::lock_guard lock(mutex_);
      // Returns a copy made under the lock, so a later change of the override cannot affect an
      // answer already on its way.
      if (override_) return *override_;
    }
    auto body = testing::parse(r.body);
    // A body that is not a JSON object gives a null pointer here. Both lookups then stay null and
    // the request is treated as an unknown credential.
    const auto* obj = body.if_object();
    const json::value* token = obj ? obj->if_contains("token") : nullptr;
    const json::value* key = obj ? obj->if_contains("apiKey") : nullptr;
    bool known = (token && *token == "tok-0123456789") || (key && *key == "key-0123456789");
    // An unknown secret is refused with status 200 and "success" false, so the client must read
    // the body and cannot go by the status alone.
    if (!known) return {200, R"({"success":false,"error":"Unknown credential"})"};
    std::string who = token ? "Token User" : "Key User";
    // The first literal ends with the opening quote of the name and the last one starts with its
    // closing quote; who goes in unescaped between them.
    return {200, R"({"success":true,"user":{"email":"dev@example.com","name":")" + who + R"("}})"};
  }
  std::mutex mutex_;
  std::optional<FakeResponse> override_;
};

class AuthServerCommands : public ::testing::Test {
 protected:
  FakeAuthServer fake_;
  // The spaces and the trailing "/" are deliberate: requests reach the fake only if the address is
  // trimmed, and the target checks would show a doubled slash. url_ needs fake_ to exist already,
  // so it is declared after it.
  ScopedEnv url_{"AUTH_SERVER_URL", " " + fake_.server.base_url() + "/ "};
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  AuthApp app_{AuthRuntime::auth_server(store_, testing::test_http(5s))};

  testing::Reply token(const std::string& t) { return app_.invoke("auth_login_with_token", {{"token", t}}); }
  testing::Reply api_key(const std::string& k) { return app_.invoke("auth_login_with_api_key", {{"apiKey", k}}); }
};

TEST_F(AuthServerCommands, TokenThenApiKeySignInStoresBothAndTheTokenNamesTheUser) {
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":false})");
  EXPECT_EQ(reply_text(app_.invoke("auth_get_user")), R"({"success":false,"user":null})");
  // With no secret stored, both questions are answered without asking the server.
  EXPECT_EQ(fake_.server.request_count(), 0u);

  // The surrounding spaces and the newline are gone from both the request body and the stored
  // entry checked below.
  EXPECT_EQ(reply_text(token("  tok-0123456789\n")),
            R"({"success":true,"user":{"email":"dev@example.com","name":"Token User"}})");
  auto reqs = fake_.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/auth/validate-token");  // base URL used without its trailing "/"
  EXPECT_EQ(reqs[0].body, R"({"token":"tok-0123456789"})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // The secret travels in the JSON body, not in a header.
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(store_->value(std::string(kTokenEntry)), "tok-0123456789");

  EXPECT_EQ(reply_text(api_key("key-0123456789")),
            R"({"success":true,"user":{"email":"dev@example.com","name":"Key User"}})");
  EXPECT_EQ(fake_.server.requests().back().target, "/api/auth/login");
  EXPECT_EQ(fake_.server.requests().back().body, R"({"apiKey":"key-0123456789"})");
  EXPECT_EQ(store_->value(std::string(kApiKeyEntry)), "key-0123456789");
  EXPECT_EQ(store_->value(std::string(kTokenEntry)), "tok-0123456789");

  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":true})");
  // The API key was the last to sign in, yet the user query sends the token: the stored token goes
  // before the key, whatever the order of sign-in.
  EXPECT_EQ(reply_text(app_.invoke("auth_get_user")),
            R"({"success":true,"user":{"email":"dev@example.com","name":"Token User"}})");
  EXPECT_EQ(fake_.server.requests().back().target, "/api/auth/user");
  EXPECT_EQ(fake_.server.requests().back().body, R"({"token":"tok-0123456789"})");

  // An empty token entry falls through to the API key.
  store_->put(std::string(kTokenEntry), "");
  EXPECT_EQ(reply_text(app_.invoke("auth_get_user")),
            R"({"success":true,"user":{"email":"dev@example.com","name":"Key User"}})");
  EXPECT_EQ(fake_.server.requests().back().body, R"({"apiKey":"key-0123456789"})");
}

TEST_F(AuthServerCommands, AFailedUserQueryShowsNoUserAndRemovesNothing) {
  token("tok-0123456789");
  // The four answers are an HTTP error, a refusal, an acceptance that names no user, and a body
  // that is not JSON. The reply is the same for them, and the server's "expired" is not passed on.
  for (FakeResponse answer : {FakeResponse{500, ""}, FakeResponse{200, R"({"success":false,"error":"expired"})"},
                              FakeResponse{200, R"({"success":true})"}, FakeResponse{200, "<html>"}}) {
    fake_.override_all(answer);
    EXPECT_EQ(reply_text(app_.invoke("auth_get_user")), R"({"success":false,"user":null})");
  }
  EXPECT_EQ(store_->value(std::string(kTokenEntry)), "tok-0123456789");
  // The last override is still in force, so the status does not depend on the server accepting the
  // secret.
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":true})");
}

TEST_F(AuthServerCommands, SecretFormatIsCheckedBeforeAnyRequest) {
  // Nine bytes remain after trimming, one short of the ten that line up as the shortest secret
  // sent below.
  EXPECT_EQ(reply_text(token("  123456789  ")), R"({"success":false,"error":"Invalid token format"})");
  EXPECT_EQ(reply_text(api_key("short")), R"({"success":false,"error":"Invalid API key format"})");
  // 4090 letters and seven spaces are 4097 bytes as given. The secret is refused on that untrimmed
  // length, while the lower limit is applied after trimming.
  EXPECT_EQ(reply_text(api_key(std::string(4090, 'k') + "       ")),
            R"({"success":false,"error":"Invalid API key format"})");
  EXPECT_EQ(fake_.server.request_count(), 0u);
  token(" 0123456789 ");  // ten bytes once trimmed: sent
  ASSERT_EQ(fake_.server.request_count(), 1u);
  // The fake does not know this secret and refuses it; what counts is that it was sent, and sent
  // trimmed.
  EXPECT_EQ(fake_.server.requests()[0].body, R"({"token":"0123456789"})");
}

TEST_F(AuthServerCommands, ServerAnswersAndFailuresGiveTheirTexts) {
  // A status other than 200 is named by its number, and the body's own error text is ignored. A
  // 200 must have "success" exactly once and a user complete with e-mail and name, but the user
  // itself may be absent. In the array form the values are read by position, with success first
  // and the user third.
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string reply;
  } rows[] = {
      {"refused with a text", {200, R"({"success":false,"error":"nope"})"}, R"({"success":false,"error":"nope"})"},
      {"refused without a text", {200, R"({"success":false})"}, R"({"success":false,"error":null})"},
      {"401 with an error body",
       {401, R"({"success":false,"error":"bad key"})"},
       R"({"success":false,"error":"Auth server returned 401"})"},
      {"500", {500, ""}, R"({"success":false,"error":"Auth server returned 500"})"},
      {"no success key",
       {200, R"({"user":{"email":"a","name":"b"}})"},
       R"({"success":false,"error":"Auth server returned an invalid response"})"},
      {"key given twice",
       {200, R"({"success":true,"success":false})"},
       R"({"success":false,"error":"Auth server returned an invalid response"})"},
      {"user lacks its name",
       {200, R"({"success":true,"user":{"email":"a"}})"},
       R"({"success":false,"error":"Auth server returned an invalid response"})"},
      {"timed out", {200, R"({"success":true})", 15s}, R"({"success":false,"error":"Auth server request timed out"})"},
      {"accepted without a user", {200, R"({"success":true})"}, R"({"success":true,"user":null})"},
      {"array form",
       {200, R"([true,null,{"email":"e@x","name":"N"}])"},
       R"({"success":true,"user":{"email":"e@x","name":"N"}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Refusals and failures count as attempts, and the table has more than five such rows.
    app_.limiter().rate_limit_reset("login-api-key");
    fake_.override_all(r.answer);
    EXPECT_EQ(reply_text(api_key("key-0123456789")), r.reply);
  }
}

TEST_F(AuthServerCommands, AnUnreachableServerIsNamedWithoutItsUrl) {
  unsigned short port = 0;
  {
    // This server is started just to obtain a port. It is gone at the end of the block, so the
    // connection below finds nobody listening.
    FakeHttpsServer gone;
    port = gone.port();
  }
  // Replaces the fixture's address although app_ already exists, which works because the setting
  // is read when a command runs. The old value returns when the test ends.
  ScopedEnv url("AUTH_SERVER_URL", "https://127.0.0.1:" + std::to_string(port) + "/secret-path");
  auto r = api_key("key-0123456789");
  auto error = std::string(r.value.as_object().at("error").as_string());
  // The prefix is fixed and the rest depends on how the connection failed, so beyond it the test
  // just makes sure that the path does not appear.
  EXPECT_EQ(error.rfind("Auth server unreachable: ", 0), 0u) << error;
  EXPECT_EQ(error.find("secret-path"), std::string::npos) << error;
}

TEST_F(AuthServerCommands, LimiterCountsEachKindApart) {
  // Five wrong tokens reach the server and fill the count. The correct one that follows is stopped
  // by the limiter, which is why the request count stays at 5.
  for (int i = 0; i < 5; ++i) token("wrong-0123456789");
  EXPECT_EQ(reply_text(token("tok-0123456789")), kLimiterRefusal);
  EXPECT_EQ(fake_.server.request_count(), 5u);
  // API-key sign-in is unaffected, and a success resets only its own kind.
  EXPECT_EQ(api_key("key-0123456789").value.as_object().at("success"), true);
  // The API-key success in between must not reopen token sign-in.
  EXPECT_EQ(reply_text(token("tok-0123456789")), kLimiterRefusal);
  // Password sign-in is refused here and counts nothing.
  for (int i = 0; i < 7; ++i) {
    // Seven calls go past the limit of five, so a counted refusal would change the text before the
    // loop ends.
    EXPECT_EQ(reply_text(app_.invoke("auth_login_with_password", {{"email", "a@b.c"}, {"password", "pw"}})),
              R"({"success":false,"error":"Email sign-in is not available with AUTH_SERVER_URL; use an API key."})");
  }
  EXPECT_TRUE(app_.limiter().rate_limit_check(kPasswordLimiterKey));
}

TEST_F(AuthServerCommands, AnAcceptedSecretThatCannotBeStored) {
  store_->fail_set = true;
  for (const auto& r : kStoreRefusals) {
    SCOPED_TRACE(r.name);
    store_->set_error = r.error;
    app_.limiter().rate_limit_reset("login-token");
    // The reply has no "code" here, unlike hosted mode, where the same store errors come with
    // "storage".
    EXPECT_EQ(token("tok-0123456789").value, (lib::json::object{{"success", false}, {"error", r.sentence}}));
  }
  // The count was reset by the server's acceptance.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(app_.limiter().rate_limit_check("login-token"));
}

// A credential the keyring has not answered yet is kept if it answers: the
// sign-in is no failure, and the reply says the keyring has not answered.
TEST_F(AuthServerCommands, AnAcceptedSecretTheKeyringHasNotAnsweredYetSignsIn) {
  store_->pending_set = true;
  // The extra "keyringPending" key is what sets this reply apart from an ordinary success.
  EXPECT_EQ(reply_text(token("tok-0123456789")),
            R"({"success":true,"user":{"email":"dev@example.com","name":"Token User"},"keyringPending":true})");
  EXPECT_EQ(store_->value(std::string(kTokenEntry)), "tok-0123456789");
}

TEST_F(AuthServerCommands, SignOutRemovesTheSecretsAndStopsEverything) {
  token("tok-0123456789");
  api_key("key-0123456789");
  // Taken before sign-out and compared after it: in this mode sign-out sends nothing to the
  // server.
  std::size_t requests = fake_.server.request_count();
  EXPECT_EQ(reply_text(app_.invoke("auth_logout")), R"({"success":true})");
  EXPECT_FALSE(store_->value(std::string(kTokenEntry)));
  EXPECT_FALSE(store_->value(std::string(kApiKeyEntry)));
  EXPECT_EQ(app_.stop_all_calls, 1);
  EXPECT_EQ(app_.stop_mcp_calls, 1);
  EXPECT_EQ(fake_.server.request_count(), requests);
  EXPECT_EQ(reply_text(app_.invoke("auth_get_status")), R"({"success":true,"authenticated":false})");
}

TEST_F(AuthServerCommands, AnInvalidAddressRefusesEveryRequest) {
  const std::string invalid = std::string(kInvalidAuthServerText);
  // A scheme that is not accepted, an address with no scheme, and a scheme with no host.
  for (const char* value : {"ftp://auth.example.com", "auth.example.com/api", "https://"}) {
    SCOPED_TRACE(value);
    ScopedEnv bad("AUTH_SERVER_URL", value);
    app_.limiter().rate_limit_reset("login-token");
    // Status and user replies keep their usual keys and gain the error, so a bad address can be
    // told apart from simply being signed out.
    EXPECT_EQ(reply_text(app_.invoke("auth_get_status")),
              lib::write_json(json::object{{"success", false}, {"authenticated", false}, {"error", invalid}}));
    EXPECT_EQ(reply_text(app_.invoke("auth_get_user")),
              lib::write_json(json::object{{"success", false}, {"user", nullptr}, {"error", invalid}}));
    EXPECT_EQ(reply_text(token("tok-0123456789")),
              lib::write_json(json::object{{"success", false}, {"error", invalid}}));
  }
  // The fixture's working address is hidden by the bad one, and a fallback to it would show up as
  // a request.
  EXPECT_EQ(fake_.server.request_count(), 0u);
}

TEST(AuthServerSetting, ReadsTheVariable) {
  using S = AuthServerSetting::State;
  // allow_http is passed in, so the rules of both kinds of build can be checked in either. A valid
  // address comes back trimmed, with its host in lower case, its path kept and its last "/"
  // dropped. Blank text and bytes that are not UTF-8, such as 0xFF, count as unset rather than
  // invalid.
  struct Row {
    std::optional<std::string> value;
    bool allow_http;
    S state;
    std::string base;
  } rows[] = {
      {std::nullopt, false, S::Unset, ""},
      {"   ", false, S::Unset, ""},
      {" https://Auth.Example.com/api/ ", false, S::Valid, "https://auth.example.com/api"},
      {"http://auth.example.com", false, S::Invalid, ""},                   // a release build
      {"http://127.0.0.1:8080/", true, S::Valid, "http://127.0.0.1:8080"},  // a debug build
      {"ftp://auth.example.com", true, S::Invalid, ""},
      {"not a url", false, S::Invalid, ""},
      {"https://auth.example.com/\xFF", false, S::Unset, ""},  // not text
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.value_or("(absent)"));
    auto s = auth_server_setting(r.value, r.allow_http);
    EXPECT_EQ(s.state, r.state);
    EXPECT_EQ(s.base_url, r.base);
  }
#ifdef QV_DEBUG_BUILD
  EXPECT_TRUE(auth_server_allows_http());
#else
  EXPECT_FALSE(auth_server_allows_http());
#endif
}

TEST(AuthServerSetting, AnInvalidValueIsLoggedAtStartAndAtEachUse) {
  // The real program, headless: one line from start-up, one from the command.
  // The test executables sit beside the tools.
  auto tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qv-invoke";
  // The colon is missing, so the value has no usable scheme.
  ScopedEnv url("AUTH_SERVER_URL", "http//auth.example.com");
  ScopedEnv level("SPDLOG_LEVEL", "quorvelle=info");
  ScopedEnv colour("NO_COLOR", "1");
  int status = -1;
  std::string out = testing::run_capture({tool.string(), "auth_get_status"}, status);
  EXPECT_EQ(status, 0) << out;
  // The suffix belongs to the log line alone. The command's reply contains the same address text
  // without it, so the reply is not counted as a third line.
  const std::string line = std::string(kInvalidAuthServerText) + "; logins are refused";
  std::size_t lines = 0;
  // Moves on one character after a match, so the loop ends once no further occurrence is found.
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_NE(
      out.find(R"({"success":false,"authenticated":false,"error":")" + std::string(kInvalidAuthServerText) + "\"}"),
      std::string::npos)
      << out;
}

// ---- A build without sign-in, through the whole start-up ----

TEST(UnconfiguredBuild, RunsAsALocalAccount) {
  testing::use_test_keychain();  // sign-out reaches the real store: never the user's own keyring
  ScopedEnv unset("AUTH_SERVER_URL", std::nullopt);
  testing::TestApp app;
  // The mode is chosen by start-up from the environment, so the variable has to be unset before
  // the app is built.
  auto& runtime = app.app().state().get<AuthRuntime>();
  ASSERT_EQ(runtime.mode(), AuthRuntime::Mode::Unconfigured);
  std::atomic<int> stops{0};
  // Replaces what sign-out would stop with two counters. Both hooks add to the same number, so one
  // sign-out must bring it to 2.
  runtime.set_stop_hooks({.stop_all_agents = [&](lib::AppContext&) { stops++; },
                          .stop_mcp_server = [&](lib::AppContext&) -> lib::asio::awaitable<void> {
                            stops++;
                            co_return;
                          }});

  EXPECT_EQ(reply_text(app.invoke("auth_get_status")), R"({"success":true,"authenticated":true,"localAccount":true})");
  EXPECT_EQ(reply_text(app.invoke("auth_get_user")), R"({"success":true,"user":{"email":"","name":"Local account"}})");
  const std::string not_configured = R"({"success":false,"error":"Quorvelle sign-in is not configured in this build"})";
  // Six rounds go past the limit of five, so a counted refusal would show up as a different text.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reply_text(app.invoke("auth_login_with_password", {{"email", "a@b.c"}, {"password", "pw"}})),
              not_configured);
    EXPECT_EQ(reply_text(app.invoke("auth_login_with_token", {{"token", "0123456789ab"}})), not_configured);
    EXPECT_EQ(reply_text(app.invoke("auth_login_with_api_key", {{"apiKey", "0123456789ab"}})), not_configured);
  }
  auto& limiter = app.app().state().get<security::RateLimiter>();
  for (auto key : {"login-password", "login-token", "login-api-key"}) EXPECT_TRUE(limiter.rate_limit_check(key)) << key;
  EXPECT_EQ(reply_text(app.invoke("auth_logout")), R"({"success":true})");
  EXPECT_EQ(stops, 2);
}

TEST(StartUp, AuthServerModeComesFromTheEnvironment) {
  // A broken address still selects auth-server mode. Logins are then refused with the address
  // error instead of the program quietly running in another mode.
  for (const char* value : {"https://auth.example.com", "http//broken"}) {
    SCOPED_TRACE(value);
    ScopedEnv url("AUTH_SERVER_URL", value);
    testing::TestApp app;
    EXPECT_EQ(app.app().state().get<AuthRuntime>().mode(), AuthRuntime::Mode::AuthServer);
  }
}

}  // namespace
}  // namespace quorvelle::auth
