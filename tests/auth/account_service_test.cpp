// The account-service client: which builds count as connected, how base URLs
// are normalised, how token answers are read, and what goes over the wire.
#include "auth/account_service.hpp"

#include "auth_fixture.hpp"
#include "build_settings.hpp"

#include <gtest/gtest.h>

namespace quorvelle::auth {
namespace {

using testing::FakeHttpsServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Takes whole seconds since the epoch, the same unit as expires_at in the answers below.
UtcTime at_seconds(std::int64_t s) { return UtcTime(std::chrono::seconds(s)); }

TEST(AccountServiceConfig, OnlyARealHttpsEndpointWithAKeyConfiguresTheService) {
  struct Row {
    const char* name;
    const char* endpoint;
    const char* key;
    // nullopt marks a row that must leave the service unconfigured. Otherwise this is the URL
    // after normalising: the first row loses its outer spaces, its capitals in the host and its
    // final slash.
    std::optional<std::string> base;
  } rows[] = {
      {"good", " https://Accounts.Example.com/ ", " anon-key ", "https://accounts.example.com"},
      {"placeholder anywhere", "https://accounts.example.com/placeholder", "k", std::nullopt},
      {"default build value", build::kAccountServiceEndpoint, build::kAccountServiceAnonKey, std::nullopt},
      {"empty endpoint", "   ", "k", std::nullopt},
      {"empty key", "https://accounts.example.com", "  ", std::nullopt},
      {"plain http", "http://accounts.example.com", "k", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = account_service_config(r.endpoint, r.key);
    // ASSERT leaves the test on a mismatch, so *r.base below is read only when both sides hold a
    // value.
    ASSERT_EQ(c.has_value(), r.base.has_value());
    // Only the first row yields a configuration, which is why its key can be written out here
    // instead of standing in the table.
    if (c) {
      EXPECT_EQ(c->base_url, *r.base);
      EXPECT_EQ(c->anon_key, "anon-key");  // trimmed
    }
  }
  // The default build is not connected to any service.
  EXPECT_FALSE(account_service_config().has_value());
}

// The host is lower-cased but the path keeps its case. User info, query, fragment and the default
// port 443 are dropped, while another port such as 8443 stays. Dot segments are resolved before
// the trailing slashes go, so /a/../b/ becomes /b. Without the second argument, a scheme other
// than https gives nullopt, and so do a missing scheme and a port above 65535.
TEST(NormalizeBaseUrl, KeepsOriginAndPathWithoutTrailingSlashes) {
  struct Row {
    std::string in;
    std::optional<std::string> out;
  } rows[] = {
      {"https://example.com/api///", "https://example.com/api"},
      {"https://example.com/?q=1#frag", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com:8443/x/", "https://example.com:8443/x"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://EXAMPLE.Com/Path", "https://example.com/Path"},
      {"https://user:pw@example.com/a?b", "https://example.com/a"},
      // Read as the URL Standard reads them.
      {"https://B\u00FCcher.example/api/", "https://xn--bcher-kva.example/api"},
      {"https://example.com/a b/", "https://example.com/a%20b"},
      {"https:example.com/api", "https://example.com/api"},
      {"https://example.com/a/../b/", "https://example.com/b"},
      {"http://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com/api", std::nullopt},
      {"not a url", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(normalize_base_url(r.in), r.out);
  }
  // Passing true as the second argument admits plain http. The default port then follows the
  // scheme: 80 is dropped here, while 8080 above it is kept.
  EXPECT_EQ(normalize_base_url("http://127.0.0.1:8080/", true), "http://127.0.0.1:8080");
  EXPECT_EQ(normalize_base_url("http://example.com:80/", true), "http://example.com");
}

TEST(NormalizeBaseUrl, RefusesTextsLongerThan2048BytesWithoutParsing) {
  std::string prefix = "https://example.com/";
  // The prefix is 20 bytes long, so 2028 letters fill the text to exactly 2048. That length is
  // still accepted unchanged, and one more byte is refused, which makes the limit inclusive.
  std::string exact = prefix + std::string(2048 - prefix.size(), 'a');
  ASSERT_EQ(exact.size(), 2048u);
  EXPECT_EQ(normalize_base_url(exact), exact);
  EXPECT_EQ(normalize_base_url(exact + "a"), std::nullopt);
}

// The spaces around the full name are deliberate: ReadsAGrant expects them to be trimmed away.
const char* kUser = R"({"id":"u-1","email":"ada@example.com","user_metadata":{"full_name":"  Ada Lovelace "}})";

// The extra text is pasted in front of the "user" key, so it must be empty or a run of members
// that ends with a comma, such as "expires_in":90, or the result is not valid JSON.
std::string token_answer(const std::string& extra = "", const std::string& user = kUser) {
  return R"({"access_token":"at","refresh_token":"rt",)" + extra + R"("user":)" + user + "}";
}

TEST(ParseTokenResponse, ReadsAGrant) {
  // With now at 5 seconds, expires_in would give an expiry of 65 seconds, so the two sources can't
  // be mistaken for each other in the check at the end.
  auto r = parse_token_response(200, token_answer(R"("expires_at":1800000000,"expires_in":60,)"), at_seconds(5));
  ASSERT_TRUE(std::holds_alternative<TokenGrant>(r));
  const auto& g = std::get<TokenGrant>(r);
  EXPECT_EQ(g.access_token, "at");
  EXPECT_EQ(g.refresh_token, "rt");
  EXPECT_EQ(g.user, (SessionUser{"u-1", "ada@example.com", "Ada Lovelace"}));
  EXPECT_EQ(g.expires_at, at_seconds(1'800'000'000));  // expires_at wins over expires_in
}

TEST(ParseTokenResponse, ExpiryComesFromExpiresAtElseExpiresInElseOneHour) {
  // The odd seven nanoseconds show that an expiry worked out from now keeps its fraction of a
  // second. One taken from expires_at doesn't depend on now at all: 0 gives exactly the epoch and
  // is not treated as a missing value.
  UtcTime now = at_seconds(1'000'000) + std::chrono::nanoseconds(7);
  struct Row {
    const char* name;
    std::string extra;
    UtcTime expected;
  } rows[] = {
      {"neither", "", now + std::chrono::seconds(3600)},
      {"both null", R"("expires_at":null,"expires_in":null,)", now + std::chrono::seconds(3600)},
      {"expires_at zero is the epoch", R"("expires_at":0,)", at_seconds(0)},
      {"expires_in", R"("expires_in":90,)", now + std::chrono::seconds(90)},
      {"negative expires_in used as is", R"("expires_in":-30,)", now - std::chrono::seconds(30)},
      {"expires_at beyond the clock's range", R"("expires_at":9223372036854775807,"expires_in":10,)",
       now + std::chrono::seconds(10)},
  };
  // A null counts as absent, and an expires_at too large for the clock is passed over in favour of
  // expires_in, so the last row ends at now plus 10 seconds and not at the one-hour default.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = parse_token_response(200, token_answer(r.extra), now);
    ASSERT_TRUE(std::holds_alternative<TokenGrant>(res));
    EXPECT_EQ(std::get<TokenGrant>(res).expires_at, r.expected);
  }
  // An expires_in that leaves the clock's range is clamped, not a crash.
  auto huge = parse_token_response(200, token_answer(R"("expires_in":9223372036854775807,)"), now);
  ASSERT_TRUE(std::holds_alternative<TokenGrant>(huge));
  // The exact clamped value is left open. The check only asks for more than 36,500 days after now,
  // which also rules out a sum that wrapped round into the past.
  EXPECT_GT(std::get<TokenGrant>(huge).expires_at, now + std::chrono::hours(24 * 365 * 100));
}

// The first of full_name and name that is a string is chosen, and only then trimmed. A blank
// full_name is therefore still the choice, and its empty result leads on to the e-mail address,
// not to name. The address is cut at its first @, so x@y@z gives x, and without an @ it is used
// whole. With no address either, the name is empty but the grant is still accepted.
TEST(ParseTokenResponse, DisplayNameRules) {
  struct Row {
    const char* name;
    std::string user;
    std::string expected_name;
    std::string expected_email;
  } rows[] = {
      {"full_name trimmed before name",
       R"({"id":"1","email":"a@b.c","user_metadata":{"name":"N","full_name":" Full "}})", "Full", "a@b.c"},
      {"blank full_name does not fall to name",
       R"({"id":"1","email":"ada@b.c","user_metadata":{"full_name":"  ","name":"N"}})", "ada", "ada@b.c"},
      {"non-string full_name skipped", R"({"id":"1","email":"a@b.c","user_metadata":{"full_name":5,"name":"Nm"}})",
       "Nm", "a@b.c"},
      {"metadata not an object", R"({"id":"1","email":"grace@b.c","user_metadata":"x"})", "grace", "grace@b.c"},
      {"e-mail local part", R"({"id":"1","email":"x@y@z"})", "x", "x@y@z"},
      {"e-mail without @", R"({"id":"1","email":"plain"})", "plain", "plain"},
      {"no e-mail", R"({"id":"1"})", "", ""},
      {"null e-mail", R"({"id":"1","email":null})", "", ""},
      {"array form", R"(["1","ab@c.d",null])", "ab", "ab@c.d"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The status and the tokens are the same for each row, so a failure here can only come from
    // the user part.
    auto res = parse_token_response(200, token_answer("", r.user), at_seconds(0));
    ASSERT_TRUE(std::holds_alternative<TokenGrant>(res));
    EXPECT_EQ(std::get<TokenGrant>(res).user.name, r.expected_name);
    EXPECT_EQ(std::get<TokenGrant>(res).user.email, r.expected_email);
  }
}

// Statuses 400, 401 and 403 take their text from the first usable string in the body, and an empty
// string counts as usable. 429 gives an empty text whatever the body says. Other statuses apart
// from 200 report their number, even 201 with a complete grant in its body. A 200 must decode
// strictly, or it ends in the one fixed text below.
TEST(ParseTokenResponse, StatusAndBodyGiveTheErrorKindAndText) {
  using K = TokenError::Kind;
  // Shared by the 200 rows: a body that can't be read gives this text without saying which field
  // was at fault.
  const std::string invalid = "Auth server returned an invalid response";
  struct Row {
    const char* name;
    int status;
    std::string body;
    K kind;
    std::string message;
  } rows[] = {
      {"401 error_description first", 401, R"({"msg":"m","error_description":"bad password"})", K::InvalidCredentials,
       "bad password"},
      {"401 non-string error skipped", 401, R"({"error":5,"message":"nope"})", K::InvalidCredentials, "nope"},
      {"401 not JSON", 401, "<html>", K::InvalidCredentials, "Invalid credentials"},
      {"401 empty description kept", 401, R"({"error_description":"","msg":"m"})", K::InvalidCredentials, ""},
      {"400 like 401", 400, R"({"error":"invalid_grant"})", K::InvalidCredentials, "invalid_grant"},
      {"403 like 401", 403, R"({"msg":"blocked"})", K::InvalidCredentials, "blocked"},
      {"429", 429, R"({"msg":"slow down"})", K::RateLimited, ""},
      {"404", 404, "{}", K::Unexpected, "Auth server returned 404"},
      {"503", 503, "", K::Unexpected, "Auth server returned 503"},
      {"201", 201, token_answer(), K::Unexpected, "Auth server returned 201"},
      {"302", 302, "", K::Unexpected, "Auth server returned 302"},
      {"200 not JSON", 200, "nope", K::Unexpected, invalid},
      {"200 trailing characters", 200, token_answer() + "x", K::Unexpected, invalid},
      {"200 without user", 200, R"({"access_token":"a","refresh_token":"r"})", K::Unexpected, invalid},
      {"200 user without id", 200, token_answer("", R"({"email":"a@b.c"})"), K::Unexpected, invalid},
      {"200 without refresh_token", 200, R"({"access_token":"a","user":{"id":"1"}})", K::Unexpected, invalid},
      {"200 wrong type", 200, token_answer(R"("expires_in":"60",)"), K::Unexpected, invalid},
      {"200 key given twice", 200, R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"1"}})",
       K::Unexpected, invalid},
      {"200 user key given twice", 200, token_answer("", R"({"id":"1","id":"2"})"), K::Unexpected, invalid},
      {"200 short array", 200, R"(["a","r",null,null])", K::Unexpected, invalid},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = parse_token_response(r.status, r.body, at_seconds(0));
    // A row that parsed as a grant has no TokenError to read, so the test must stop here before
    // std::get throws.
    ASSERT_TRUE(std::holds_alternative<TokenError>(res));
    EXPECT_EQ(std::get<TokenError>(res).kind, r.kind);
    EXPECT_EQ(std::get<TokenError>(res).message, r.message);
  }
  // Keys given twice inside free-form metadata do not matter; the array form of the whole answer is accepted.
  EXPECT_TRUE(std::holds_alternative<TokenGrant>(
      parse_token_response(200, token_answer("", R"({"id":"1","user_metadata":{"a":1,"a":2}})"), at_seconds(0))));
  // This array has five elements with the user last. The four-element row in the table has no user
  // and is refused.
  EXPECT_TRUE(
      std::holds_alternative<TokenGrant>(parse_token_response(200, R"(["a","r",null,60,{"id":"1"}])", at_seconds(0))));
}

// Sends real requests from the client code to a local HTTPS server. Each test gets a new server,
// so the request counts below start at zero.
class AccountServiceWire : public ::testing::Test {
 protected:
  lib::Runtime runtime_{2, 8};
  FakeHttpsServer server_;
  // Must be declared after server_, because members are built in order of declaration and this one
  // needs the server's port. The /base path lets the tests see that a path in the base URL is kept
  // in front of /auth/v1.
  AccountServiceConfig config_{server_.base_url() + "/base", "anon-key-value"};

  template <typename T>
  T run(lib::asio::awaitable<T> a) {
    // Starts the coroutine on the runtime's executor and blocks the test's thread until it has
    // finished. An exception that leaves the coroutine is rethrown here by get().
    return lib::asio::co_spawn(runtime_.executor(), std::move(a), lib::asio::use_future).get();
  }
};

TEST_F(AccountServiceWire, TokenRequestCarriesTheKeyTheGrantTypeAndTheJsonBody) {
  server_.set_handler([](const FakeRequest&) { return FakeResponse{200, token_answer()}; });
  HttpsClient client(testing::test_http());
  // The space and the quotation mark in the password make the body check below cover JSON escaping
  // as well.
  json::object body{{"email", "ada@example.com"}, {"password", "p w\"x"}};
  auto r = run(request_token_grant(runtime_, config_, client, "password", body));
  ASSERT_TRUE(std::holds_alternative<TokenGrant>(r));
  auto reqs = server_.requests();
  // Guards the reqs[0] reads that follow, since indexing an empty vector is undefined.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/base/auth/v1/token?grant_type=password");
  EXPECT_EQ(reqs[0].headers["apikey"], "anon-key-value");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // No user is signed in yet at this point, so the key travels in the apikey header alone.
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(reqs[0].body, R"({"email":"ada@example.com","password":"p w\"x"})");
}

TEST_F(AccountServiceWire, CertificatesAreVerified) {
  // Without the test CA the local server's certificate is not trusted.
  HttpsClient untrusting;
  json::object body{{"refresh_token", "r"}};
  auto r = run(request_token_grant(runtime_, config_, untrusting, "refresh_token", body));
  ASSERT_TRUE(std::holds_alternative<TokenError>(r));
  EXPECT_EQ(std::get<TokenError>(r).kind, TokenError::Kind::Network);
  // The server records a request only after the handshake has succeeded and the request has been
  // read, so zero means that the refresh token never left the client.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AccountServiceWire, SendFailuresAreNetworkErrorsWithoutTheUrlOrKey) {
  unsigned short port = 0;
  {
    // Lives only long enough to be given a port. Once the block ends nothing in this test listens
    // there, so the connection attempt below fails.
    FakeHttpsServer gone;
    port = gone.port();
  }
  AccountServiceConfig closed{"https://127.0.0.1:" + std::to_string(port), "anon-key-value"};
  HttpsClient client(testing::test_http());
  json::object body{{"refresh_token", "r"}};
  auto r = run(request_token_grant(runtime_, closed, client, "refresh_token", body));
  ASSERT_TRUE(std::holds_alternative<TokenError>(r));
  const auto& e = std::get<TokenError>(r);
  EXPECT_EQ(e.kind, TokenError::Kind::Network);
  EXPECT_FALSE(e.message.empty());
  EXPECT_EQ(e.message.find("auth/v1"), std::string::npos) << e.message;
  EXPECT_EQ(e.message.find("anon-key-value"), std::string::npos) << e.message;

  // A key that cannot be a header value fails like a send failure, and nothing is sent.
  AccountServiceConfig bad_key{server_.base_url(), "key\r\nX-Injected: 1"};
  // A carriage return and line feed would end the header line and begin another one, so the key
  // can't be sent as a header value.
  auto r2 = run(request_token_grant(runtime_, bad_key, client, "refresh_token", body));
  ASSERT_TRUE(std::holds_alternative<TokenError>(r2));
  EXPECT_EQ(std::get<TokenError>(r2).kind, TokenError::Kind::Network);
  // bad_key points at the server that is still running, unlike the closed address above, so a
  // count of zero shows that the call failed before sending and not for lack of a listener.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AccountServiceWire, RedirectsAreNotFollowed) {
  server_.set_handler([](const FakeRequest&) { return FakeResponse{307, ""}; });
  HttpsClient client(testing::test_http());
  json::object body{{"refresh_token", "r"}};
  auto r = run(request_token_grant(runtime_, config_, client, "refresh_token", body));
  ASSERT_TRUE(std::holds_alternative<TokenError>(r));
  // A redirect is handled like the 302 row in the status table: it is reported by its number. The
  // single request counted below shows that the client stopped there.
  EXPECT_EQ(std::get<TokenError>(r).message, "Auth server returned 307");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST(BodyText, InvalidUtf8IsReplacedAndLatin1Decoded) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and b is one
  // of them. A lone 0x80 is not valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(body_text(HttpResponse{200, std::string("a\x80") + "b", "application/json"}),
            std::string("a\xEF\xBF\xBD") + "b");
  // The same byte 0xE9 is read in two ways: as é, bytes C3 A9, when Latin-1 is declared, and as an
  // incomplete UTF-8 sequence, hence U+FFFD, when no character set is named.
  EXPECT_EQ(body_text(HttpResponse{200, "caf\xE9", "application/json; charset=ISO-8859-1"}), "caf\xC3\xA9");
  EXPECT_EQ(body_text(HttpResponse{200, "caf\xE9", "application/json"}), "caf\xEF\xBF\xBD");
}

TEST_F(AccountServiceWire, RefusalMessagesAreDecodedByTheDeclaredCharacterSet) {
  HttpsClient client(testing::test_http());
  json::object body{{"refresh_token", "r"}};
  // The bytes are replaced or decoded before the JSON is read, so a bad byte inside the message
  // doesn't cost the whole message: 0xFF turns into U+FFFD and the text around it survives.
  struct Row {
    const char* content_type;
    std::string body;
    std::string message;
  } rows[] = {
      {"application/json", "{\"msg\":\"bad \xFF token\"}", "bad \xEF\xBF\xBD token"},
      {"application/json; charset=iso-8859-1", "{\"msg\":\"d\xE9j\xE0 utilis\xE9\"}",
       "d\xC3\xA9j\xC3\xA0 utilis\xC3\xA9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.content_type);
    // Holding r by reference works because run() blocks until the call is over, and the next round
    // installs a new handler before it sends anything.
    server_.set_handler([&r](const FakeRequest&) {
      FakeResponse a{401, r.body};
      a.content_type = r.content_type;
      return a;
    });
    auto res = run(request_token_grant(runtime_, config_, client, "refresh_token", body));
    ASSERT_TRUE(std::holds_alternative<TokenError>(res));
    EXPECT_EQ(std::get<TokenError>(res).message, r.message);
  }
}

TEST_F(AccountServiceWire, SignOutSendsTheBearerAndGivesUpAtTheTimeLimit) {
  server_.set_handler([](const FakeRequest&) { return FakeResponse{204, ""}; });
  HttpsClient client(testing::test_http());
  // The answer is an empty 204, and the call hands nothing back to check, so the test looks only
  // at what reached the server.
  run(server_sign_out(runtime_, config_, client, "the-access-token"));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/base/auth/v1/logout");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer the-access-token");
  EXPECT_EQ(reqs[0].headers["apikey"], "anon-key-value");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].has_header("content-type"));

  // A service that never answers: the real ten-second limit ends the call.
  server_.set_handler([](const FakeRequest&) { return FakeResponse{200, "", std::chrono::seconds(30)}; });
  // Only the CA is set here, so the timeout stays at the client's own default. test_http() would
  // put in a value chosen by the tests.
  HttpsClient default_limit(HttpClientOptions{.ca_file = testing::test_certificates().ca});
  // A steady clock is used because a change of the system time must not alter the measured span.
  auto started = std::chrono::steady_clock::now();
  run(server_sign_out(runtime_, config_, default_limit, "t"));
  auto took = std::chrono::steady_clock::now() - started;
  // The second below ten is slack. A much earlier return would mean that the call ended for some
  // reason other than the time limit.
  EXPECT_GE(took, std::chrono::seconds(9));
  // One request from the first sign-out and one from this. The server counts a request before it
  // waits out the delay, so the abandoned call is included.
  EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace quorvelle::auth
