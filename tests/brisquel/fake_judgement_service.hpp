// A local stand-in for the hosted judgement service: plain HTTP on
// 127.0.0.1 (the client admits http for loopback hosts only), answering from
// a queue of scripted answers (or a responder that picks the answer from the
// request) and recording every request as it arrived. When the queue is
// empty it answers a noul probability of 0.1. It counts the requests that it
// has read and not yet answered, and the most of them at one time.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvelle::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Wait this long before answering (a service that never answers: longer
  /// than the test's deadline; the wait ends when the service stops).
  std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point arrived;
};

/// A noul answer {"model":..., "answers": {id: {"type":"noul","noul":p}}}.
inline std::string noul_body(const std::string& id, const std::string& p, const std::string& model = "umbo-test") {
  return R"({"model":")" + model + R"(","answers":{")" + id + R"(":{"type":"noul","noul":)" + p +
         R"(}},"usage":{"input_tokens":12,"output_tokens":1}})";
}

class FakeJudgementService {
 public:
  FakeJudgementService() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeJudgementService() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A blocking accept is not woken by closing the acceptor: connect once.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::address_v4::loopback(), port()}, ec);
    thread_.join();
    acceptor_.close(ec);
    for (auto& t : connections_) t.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/v1/ostrel") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

  void push(ScriptedAnswer a) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(a));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  /// Answers every request from now on instead of the queue. Runs on the
  /// request's own connection thread and may block to hold its answer back.
  void respond_with(std::function<ScriptedAnswer(const RecordedRequest&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  /// The most requests read and not yet answered at one time.
  std::size_t max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      r.arrived = std::chrono::steady_clock::now();
      ScriptedAnswer a;
      std::function<ScriptedAnswer(const RecordedRequest&)> responder;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        responder = responder_;
      }
      if (responder) {
        a = responder(r);
      } else {
        std::unique_lock lock(mutex_);
        if (!script_.empty()) {
          a = std::move(script_.front());
          script_.pop_front();
        } else {
          a.body = noul_body("destructive", "0.1");
        }
        if (a.delay.count() > 0) {
          wake_.wait_for(lock, a.delay, [this] { return stopping_; });
          if (stopping_) return;
        }
      }
      {
        // Answered from here on: the client may start its next request as
        // soon as this answer is written.
        std::lock_guard lock(mutex_);
        --in_flight_;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      if (res.find(http::field::content_type) == res.end()) res.set(http::field::content_type, "application/json");
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<ScriptedAnswer> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::function<ScriptedAnswer(const RecordedRequest&)> responder_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

}  // namespace quorvelle::testing
