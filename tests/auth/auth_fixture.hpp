// Shared pieces of the sign-in tests: an in-memory credential store with
// failure switches, a clock the test sets, and an application context that
// holds only what the sign-in commands use.
#pragma once

#include "auth/auth_runtime.hpp"
#include "bridge/auth.hpp"
#include "fake_https_server.hpp"
#include "lib/app.hpp"
#include "security/rate_limiter.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

namespace quorvelle::testing {

// Stands in for the credential store where a test needs it to fail on
// purpose; the switches turn each operation into the store's error.
class MemoryStore : public auth::SessionStore {
 public:
  platform::KeychainResult<std::optional<std::string>> get(std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail_get) return {std::nullopt, "Error: Platform secure storage failure: read refused"};
    platform::KeychainResult<std::optional<std::string>> r;
    auto it = entries_.find(std::string(user));
    r.value.emplace();  // found or not, the read itself worked
    if (it != entries_.end()) *r.value = it->second;
    return r;
  }
  platform::KeychainResult<bool> set(std::string_view user, std::string_view text, const Change& = {}) override {
    std::lock_guard lock(mutex_);
    if (fail_set) return {std::nullopt, set_error};
    entries_[std::string(user)] = std::string(text);
    if (pending_set) {
      // As the keyring that answers after its caller stopped waiting: the
      // value lands all the same.
      platform::KeychainResult<bool> r{std::nullopt, std::string(platform::kKeychainWaitingError)};
      r.pending = true;
      return r;
    }
    return {true, {}};
  }
  platform::KeychainResult<bool> remove(std::string_view user, const Change& = {}) override {
    std::lock_guard lock(mutex_);
    if (fail_remove) return {std::nullopt, "Error: Platform secure storage failure: delete refused"};
    return {entries_.erase(std::string(user)) != 0, {}};
  }

  std::optional<std::string> value(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(user);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& user, const std::string& text) {
    std::lock_guard lock(mutex_);
    entries_[user] = text;
  }

  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_set{false};
  // Sets answer "not answered yet" and store the value all the same.
  std::atomic<bool> pending_set{false};
  // What a failing set answers; set before the command runs.
  std::string set_error = "Error: Couldn't access platform secure storage: write refused";
  std::atomic<bool> fail_remove{false};

 private:
  std::mutex mutex_;  // guards entries_
  std::map<std::string, std::string> entries_;
};

class TestClock : public auth::SessionClock {
 public:
  auth::UtcTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(auth::UtcTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

 private:
  mutable std::mutex mutex_;
  auth::UtcTime now_ = auth::UtcTime(std::chrono::seconds(1'700'000'000));
};

// The options that make a client trust the test CA; `timeout` short so the
// slow-answer cases do not hold the suite up.
inline auth::HttpClientOptions test_http(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
  auth::HttpClientOptions o;
  o.timeout = timeout;
  o.ca_file = test_certificates().ca;
  return o;
}

// An application context with the rate limiter, the given sign-in runtime
// and the sign-in commands; the sign-out hooks count their calls.
class AuthApp {
 public:
  explicit AuthApp(std::shared_ptr<auth::AuthRuntime> runtime)
      : app_(std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(2, 8), nullptr, std::nullopt)),
        runtime_(std::move(runtime)) {
    app_->state().add(std::make_shared<security::RateLimiter>());
    app_->state().add(runtime_);
    app_->commands().add_all(bridge::auth_commands());
    runtime_->set_stop_hooks({
        .stop_all_agents = [this](lib::AppContext&) { stop_all_calls++; },
        .stop_mcp_server = [this](lib::AppContext&) -> lib::asio::awaitable<void> {
          stop_mcp_calls++;
          co_return;
        },
    });
  }
  ~AuthApp() { app_->runtime().shutdown(); }

  lib::AppContext& app() { return *app_; }
  auth::AuthRuntime& runtime() { return *runtime_; }
  security::RateLimiter& limiter() { return app_->state().get<security::RateLimiter>(); }

  Reply invoke(const std::string& name, lib::json::object args = {}) {
    auto responder = std::make_shared<Answer>();
    auto f = responder->promise.get_future();
    app_->invoke(lib::CommandCall{name, std::move(args), "main", responder});
    return f.get();
  }

  std::atomic<int> stop_all_calls{0};
  std::atomic<int> stop_mcp_calls{0};

 private:
  struct Answer : lib::Responder {
    void resolve(lib::json::value v) override { promise.set_value({true, std::move(v), {}}); }
    void reject(std::string text) override { promise.set_value({false, nullptr, std::move(text)}); }
    std::promise<Reply> promise;
  };

  std::shared_ptr<lib::AppContext> app_;
  std::shared_ptr<auth::AuthRuntime> runtime_;
};

inline lib::json::value parse(const std::string& text) {
  bool ok = false;
  auto v = lib::parse_json(text, ok);
  return v;
}

}  // namespace quorvelle::testing
