// A local HTTPS server on 127.0.0.1 for the sign-in tests, speaking whatever
// a test's handler answers. Its certificate comes from a throw-away
// certificate authority made with openssl when the test process first needs
// it; the client under test is handed that CA.
#pragma once

#include "support/test_support.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::testing {

struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Made once per test process; removed with the process's temporary folder.
inline const TestCertificates& test_certificates() {
  // Declared before certs because the lambda writes into this folder. Being static, it lasts until
  // the process exits, and the returned paths stay usable that long.
  static TempDir dir;
  // The language runs this initialiser once even when several threads arrive together. If it
  // throws, the next call tries again.
  static TestCertificates certs = [] {
    auto d = dir.path().string();
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Quorvelle test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    // The parentheses gather the output of all the steps into one log, which the exception below
    // quotes.
    std::string cmd = "( " + script + " ) >openssl.log 2>&1";
    if (std::system(("cd '" + d + "' && " + cmd).c_str()) != 0) {
      throw std::runtime_error("openssl could not make the test certificates: " + read_file(dir.path() / "openssl.log"));
    }
    return TestCertificates{dir.path() / "ca.pem", dir.path() / "server.pem", dir.path() / "server.key"};
  }();
  return certs;
}

struct FakeRequest {
  std::string method;
  std::string target;                         // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Looks without inserting, unlike headers[name], which would add an empty entry. The name must
  // be given in lower case.
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  std::string content_type = "application/json";
  bool chunked = false;  // chunked transfer coding: no Content-Length
  bool cut_body = false;  // the head promises more body than is sent, then the connection closes
};

// One thread runs io_, and the accept loop and the connections are coroutines on it. Tests call in
// from other threads, so the handler and the recorded requests are shared under mutex_.
class FakeHttpsServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpsServer(Handler handler = {})
      : handler_(std::move(handler)), tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    const auto& certs = test_certificates();
    tls_.use_certificate_chain_file(certs.server_cert.string());
    tls_.use_private_key_file(certs.server_key.string(), boost::asio::ssl::context::pem);
    using tcp = boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port, which is read back after binding, so several
    // servers can exist side by side.
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when it has no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeHttpsServer() {
    // Ends run() without waiting for open connections or delays, so a 30-second answer doesn't
    // hold up a test's end. The join must come before the members that the thread uses are
    // destroyed.
    io_.stop();
    thread_.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const { return requests().size(); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a delayed answer doesn't keep the next client
      // waiting.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    auto [hs] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (hs) co_return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rd, n] = co_await http::async_read(stream, buffer, req, as_tuple(use_awaitable));
    if (rd) co_return;

    FakeRequest fr;
    fr.method = std::string(req.method_string());
    fr.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The unsigned char parameter matters: tolower is undefined for negative values. If a header
      // name comes twice, the later value replaces the earlier one.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      fr.headers[name] = std::string(f.value());
    }
    fr.body = req.body();
    Handler h;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler and the delay, so a request still counts when its client gives
      // up. The handler is copied and then called without the lock, which lets it call back into
      // this server.
      requests_.push_back(fr);
      h = handler_;
    }
    FakeResponse answer = h ? h(fr) : FakeResponse{404, "{}"};
    if (answer.delay.count() > 0) {
      boost::asio::steady_timer timer(io_, answer.delay);
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
    if (answer.cut_body) {
      // Written by hand because the length must be wrong: a 5-byte body is announced as 105 bytes.
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
                         "\r\nContent-Length: " + std::to_string(answer.body.size() + 100) +
                         "\r\nConnection: close\r\n\r\n";
      // The joined string is a temporary, but it lives until the whole co_await expression is
      // done, so the buffer stays valid during the write.
      co_await boost::asio::async_write(stream, boost::asio::buffer(head + answer.body), as_tuple(use_awaitable));
      co_await stream.async_shutdown(as_tuple(use_awaitable));
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::content_type, answer.content_type);
    res.body() = answer.body;
    // serve() reads one request per connection, so the client is told not to reuse it.
    res.keep_alive(false);
    if (answer.chunked) {
      res.chunked(true);
    } else {
      // Sets Content-Length from the body, which must therefore be assigned first.
      res.prepare_payload();
    }
    co_await http::async_write(stream, res, as_tuple(use_awaitable));
    co_await stream.async_shutdown(as_tuple(use_awaitable));
  }

  mutable std::mutex mutex_;  // guards handler_ and requests_
  Handler handler_;
  std::vector<FakeRequest> requests_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace quorvelle::testing
