// Shared pieces of the update tests: minisign key pairs and signatures made
// with the minisign tool at test time, a loopback HTTPS release feed, and an
// application context holding the update commands and their state.
#pragma once

#include "auth/fake_https_server.hpp"
#include "bridge/update.hpp"
#include "lib/base64.hpp"
#include "lib/json.hpp"
#include "support/test_support.hpp"
#include "update/update_state.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvelle::testing {

namespace fs = std::filesystem;

// Runs a shell command line made of our own temporary paths; throws with its
// output when it fails.
inline void run_or_throw(const std::string& command, const fs::path& log) {
  std::string line = "( " + command + " ) >'" + log.string() + "' 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error(command + " failed: " + read_file(log));
}

// A minisign key pair made with the minisign tool (no password).
class MinisignKeys {
 public:
  MinisignKeys() {
    run_or_throw("minisign -G -W -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() + "'",
                 dir_ / "keygen.log");
  }

  // The public key as the application configuration holds it: the base64 of
  // the whole public-key file.
  std::string configured_pubkey() const { return lib::base64_encode(read_file(dir_ / "key.pub")); }

  // The base64 of a minisign signature file for `data`: prehashed ("ED") by
  // default, "Ed" with `legacy`.
  std::string sign(const std::string& data, bool legacy = false, const std::string& trusted = "release") const {
    auto file = dir_ / ("data" + std::to_string(++count_));
    write_file(file, data);
    run_or_throw(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + (dir_ / "key.sec").string() + "' -m '" +
                     file.string() + "' -x '" + file.string() + ".sig' -t '" + trusted + "'",
                 dir_ / "sign.log");
    return lib::base64_encode(read_file(file.string() + ".sig"));
  }

 private:
  TempDir dir_;
  mutable int count_ = 0;
};

// A release feed on 127.0.0.1: "/updates/latest.json" answers the manifest,
// "/release" the release's bytes, each as the test sets them.
class ReleaseFeed {
 public:
  ReleaseFeed() {
    server_.set_handler([this](const FakeRequest& r) { return answer(r); });
  }

  std::string manifest_url() const { return server_.base_url() + "/updates/latest.json"; }
  std::string release_url() const { return server_.base_url() + "/release"; }

  void set_manifest(lib::json::object manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = FakeResponse{200, lib::write_json(manifest)};
  }
  void set_manifest_response(FakeResponse r) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(r);
  }
  void set_release(FakeResponse r) {
    std::lock_guard lock(mutex_);
    release_ = std::move(r);
  }

  // A manifest offering `version` at release_url() with `signature`.
  lib::json::object manifest(const std::string& version, const std::string& signature) const {
    return lib::json::object{
        {"version", version},
        {"notes", "Faster swarms"},
        {"pub_date", "2026-12-01T09:30:00Z"},
        {"platforms", lib::json::object{{update::platform_target(),
                                         lib::json::object{{"url", release_url()}, {"signature", signature}}}}}};
  }

  std::size_t requests_of(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == target ? 1 : 0;
    return n;
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  FakeResponse answer(const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.target == "/updates/latest.json") return manifest_;
    if (r.target == "/release") return release_;
    return FakeResponse{404, "{}"};
  }

  mutable std::mutex mutex_;  // guards manifest_ and release_
  FakeResponse manifest_{404, "{}"};
  FakeResponse release_{404, ""};
  FakeHttpsServer server_;
};

// A binary release answer: `bytes` with Content-Length, or chunked without it.
inline FakeResponse release_answer(std::string bytes, bool chunked = false) {
  FakeResponse r{200, std::move(bytes)};
  r.content_type = "application/octet-stream";
  r.chunked = chunked;
  return r;
}

// Updater settings against `feed`, trusting the test CA.
inline update::UpdaterSettings feed_settings(const std::string& manifest_url, const std::string& pubkey) {
  update::UpdaterSettings s;
  s.plugins = lib::json::object{
      {"updater", lib::json::object{{"endpoints", lib::json::array{manifest_url}}, {"pubkey", pubkey}}}};
  s.current_version = "1.7.1";
  s.http.ca_file = test_certificates().ca;
  return s;
}

// An application context with the update state and the three update
// commands, recording events and the calls of stop-all.
class UpdateApp {
 public:
  explicit UpdateApp(update::UpdaterSettings settings, bool with_state = true, std::function<void()> on_stop = {})
      : events_(std::make_shared<RecordingEvents>()),
        app_(std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(2, 4), events_, std::nullopt)) {
    if (with_state) app_->state().add(std::make_shared<update::UpdateState>());
    auto stops = stops_;
    app_->commands().add_all(
        bridge::update_commands({.stop_all =
                                     [stops, on_stop](lib::AppContext&) {
                                       ++*stops;
                                       if (on_stop) on_stop();
                                     },
                                 .updater = std::make_shared<update::Updater>(std::move(settings))}));
  }
  ~UpdateApp() { app_->runtime().shutdown(); }

  // The reply as compact JSON.
  std::string call(const std::string& name) {
    struct Promised : lib::Responder {
      void resolve(lib::json::value v) override { promise.set_value(lib::write_json(v)); }
      void reject(std::string text) override { promise.set_value("rejected: " + text); }
      std::promise<std::string> promise;
    };
    auto responder = std::make_shared<Promised>();
    auto answer = responder->promise.get_future();
    app_->invoke(lib::CommandCall{name, {}, "main", responder});
    return answer.get();
  }

  // The events so far as "name payload" lines, and forgets them.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    auto all = events_->events();
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].name + " " + lib::write_json(all[i].payload));
    seen_ = all.size();
    return out;
  }
  std::vector<Event> events() const { return events_->events(); }

  update::UpdateState& state() { return app_->state().get<update::UpdateState>(); }
  int stop_all_calls() const { return *stops_; }

 private:
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<lib::AppContext> app_;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  std::size_t seen_ = 0;
};

}  // namespace quorvelle::testing
