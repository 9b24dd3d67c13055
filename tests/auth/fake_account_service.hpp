// A fake of the hosted account service on the local HTTPS server: password
// and refresh-token grants that rotate the refresh token, and logout. Each
// route's answer can be replaced by a test.
#pragma once

#include "fake_https_server.hpp"
#include "lib/json.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>

namespace quorvelle::testing {

class FakeAccountService {
 public:
  FakeAccountService() {
    // Installed in the constructor's body, when the members that answer() reads are already built,
    // because the server's thread may call it as soon as a request arrives.
    server.set_handler([this](const FakeRequest& r) { return answer(r); });
  }

  // The answer to every grant while set (status, body, delay).
  void override_grants(std::optional<FakeResponse> r) {
    std::lock_guard lock(mutex_);
    override_ = std::move(r);
  }
  void set_expires_at(std::int64_t seconds) { expires_at_ = seconds; }

  std::vector<FakeRequest> requests(std::string_view prefix) const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests()) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. It lets grant_count() take in both grant types, whose targets differ only in the
      // query.
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  std::size_t grant_count() const { return requests("/auth/v1/token").size(); }
  std::size_t logout_count() const { return requests("/auth/v1/logout").size(); }

  std::string password = "correct horse";
  FakeHttpsServer server;

 private:
  FakeResponse answer(const FakeRequest& r) {
    {
      std::lock_guard lock(mutex_);
      // Replaces grants only, before any password or token is checked; logout still answers 204.
      // The copy is made while the lock is held, so a test may change the override meanwhile.
      if (override_ && r.target.rfind("/auth/v1/token", 0) == 0) return *override_;
    }
    if (r.target == "/auth/v1/logout") return {204, ""};
    bool ok = false;
    auto body = lib::parse_json(r.body, ok);
    if (r.target == "/auth/v1/token?grant_type=password") {
      if (!ok || body.as_object().at("password") != lib::json::value(password)) {
        return {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})"};
      }
      return grant();
    }
    if (r.target == "/auth/v1/token?grant_type=refresh_token") {
      // Only the token from the latest grant passes: after grant 2 that is rt-2, and using it
      // makes rt-3 the next one. A password grant moves the number on too.
      std::string expected = fmt::format("rt-{}", serial_.load());
      if (!ok || body.as_object().at("refresh_token") != lib::json::value(expected)) {
        return {400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})"};
      }
      return grant();
    }
    return {404, "{}"};
  }

  FakeResponse grant() {
    // Read once, so that both tokens of an answer carry the same number. Doubled braces in the
    // format text come out as single ones.
    int n = ++serial_;
    return {200, fmt::format(R"({{"access_token":"at-{0}","token_type":"bearer","expires_at":{1},)"
                             R"("refresh_token":"rt-{0}","user":{{"id":"u-1","email":"ada@example.com",)"
                             R"("user_metadata":{{"full_name":"Ada Lovelace"}}}}}})",
                             n, expires_at_.load())};
  }

  std::mutex mutex_;  // guards override_
  std::optional<FakeResponse> override_;
  std::atomic<int> serial_{0};
  // One hour after the 1'700'000'000 at which TestClock starts, so grants are unexpired by
  // default.
  std::atomic<std::int64_t> expires_at_{1'700'003'600};
};

}  // namespace quorvelle::testing
