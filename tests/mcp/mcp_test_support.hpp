// Helpers for the MCP tests: a small blocking HTTP client for 127.0.0.1, an
// in-memory credential store, and JSON-RPC request builders.
#pragma once

#include "lib/json.hpp"
#include "mcp/backend.hpp"
#include "mcp/token.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace quorvelle::testing {

namespace http = boost::beast::http;
namespace json = boost::json;

// Only HttpClient::send fills every field. HttpClient::raw sets just status and body, and
// RawClient::read_answer adds closed but no headers, so a header lookup on those replies gives "".
struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool closed = false;                         // the server closed the connection after the answer

  // Expects a lower-case name, since send lowers names before storing them. A missing header and
  // an empty one both give "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  json::value json() const {
    bool ok = false;
    return lib::parse_json(body, ok);
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection to 127.0.0.1:<port>.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
  }

  HttpReply send(http::verb method, const std::string& target, const std::string& body, const Headers& headers) {
    http::request<http::string_body> req{method, target, 11};
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    // A POST with an empty body still gets "Content-Length: 0", while a GET without a body gets no
    // length field. A Content-Length passed in headers is replaced by the real size.
    if (method == http::verb::post || !body.empty()) req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MB, and a larger answer would make the read
    // throw.
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may announce a Content-Length but carries no body. Without the skip, the
    // read would wait for bytes that never come.
    if (method == http::verb::head) parser.skip(true);
    // The read may take in bytes past the end of this answer. They stay in buffer_ for the next
    // call, so the buffer lives as long as the connection.
    http::read(socket_, buffer_, parser);
    HttpReply r;
    auto& res = parser.get();
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    // Worked out from the answer's HTTP version and Connection header, not by watching the socket:
    // HTTP/1.1 with "Connection: close" gives true.
    r.closed = !res.keep_alive();
    return r;
  }

  // Writes raw bytes (for requests the builder cannot express) and reads one answer.
  HttpReply raw(const std::string& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
    http::response_parser<http::string_body> parser;
    http::read(socket_, buffer_, parser);
    HttpReply r;
    r.status = static_cast<int>(parser.get().result_int());
    r.body = parser.get().body();
    return r;
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline Headers good_headers(unsigned short port, const std::string& token) {
  return {{"Host", "127.0.0.1:" + std::to_string(port)},
          {"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"}};
}

// Each call opens a connection of its own and drops it on return, so no connection state carries
// over between calls.
inline HttpReply post_mcp(unsigned short port, const std::string& token, const std::string& body) {
  HttpClient c(port);
  return c.send(http::verb::post, "/mcp", body, good_headers(port, token));
}

// Null params are left out of the request altogether, but a null id is still sent as "id": null.
inline std::string rpc(const json::value& id, std::string_view method, json::value params = nullptr) {
  json::object o{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) o["params"] = std::move(params);
  return lib::write_json(o);
}

inline std::string tool_call(const json::value& id, std::string_view name, json::object arguments = {}) {
  return rpc(id, "tools/call", json::object{{"name", name}, {"arguments", std::move(arguments)}});
}

// The text of a tools/call result and whether it is a tool error.
struct ToolText {
  std::string text;
  bool is_error = false;
};
// Expects a successful envelope: at() throws when "result" is missing, as in a JSON-RPC error.
// Only the first content item is read, and an absent isError counts as false.
inline ToolText tool_text(const json::value& envelope) {
  const auto& result = envelope.at("result").as_object();
  ToolText t;
  t.text = std::string(result.at("content").as_array().at(0).at("text").as_string());
  if (auto* e = result.if_contains("isError")) t.is_error = e->as_bool();
  return t;
}

// The tool's answer is JSON carried as a string inside the envelope, so it needs this second
// parse.
inline json::value tool_json(const json::value& envelope) {
  bool ok = false;
  return lib::parse_json(tool_text(envelope).text, ok);
}

// A credential store in memory with a switch that makes every call fail.
class MemoryCredentials : public mcp::CredentialStore {
 public:
  using mcp::CredentialStore::get;
  using mcp::CredentialStore::set;
  // Gives three distinct outcomes: an error while failing_ is on, an empty Read for an unknown
  // user, or the stored secret.
  Read get(std::string_view user, const Call&) override {
    std::lock_guard lock(mutex_);
    if (failing_) return {std::nullopt, "Error: store locked"};
    auto it = entries_.find(std::string(user));
    if (it == entries_.end()) return {};
    return {it->second, std::nullopt};
  }
  // An empty optional means success. While failing_ is on, the old entry stays as it was.
  std::optional<std::string> set(std::string_view user, std::string_view secret, const Call&) override {
    std::lock_guard lock(mutex_);
    if (failing_) return "Error: store locked";
    entries_[std::string(user)] = std::string(secret);
    return std::nullopt;
  }
  // Entries outlive the failure, so fail(false) makes the earlier secrets readable again. The lock
  // lets a test flip the switch while other threads use the store.
  void fail(bool on) {
    std::lock_guard lock(mutex_);
    failing_ = on;
  }
  // Ignores failing_, so a test can check what is stored even while get and set fail.
  std::optional<std::string> value(const std::string& user) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(user);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  bool failing_ = false;
};

// A port that was free a moment ago.
inline unsigned short free_port() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, which frees the port for the
  // server but also for any other process.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

using boost::asio::ip::tcp;

// A raw client socket for requests the test client cannot send or answers it
// must not read.
struct RawClient {
  explicit RawClient(unsigned short port, int receive_buffer = 0) : socket(io) {
    socket.open(tcp::v4());
    // Set between open and connect because TCP settles its window scaling during the handshake.
    // With a small buffer, a client that does not read stalls the server's writes sooner.
    if (receive_buffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
  }
  void write(const std::string& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }
  // Bytes the kernel holds for this socket, unread.
  int pending() {
    // Does not count bytes that read_answer has already moved into buffer.
    boost::asio::socket_base::bytes_readable readable(true);
    socket.io_control(readable);
    return static_cast<int>(readable.get());
  }
  // Waits up to `limit` for the server to end the connection (an end of
  // stream or a reset); answers that arrive meanwhile are read and dropped.
  bool closed_by_server(std::chrono::milliseconds limit) {
    int fd = socket.native_handle();
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      // The time left rounds down, so 0.4 ms becomes 0, and it can turn negative once the deadline
      // passes. A negative timeout would make poll wait forever, hence the minimum of 1 ms. A
      // timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      // Reads past buffer straight from the descriptor, so an answer dropped here is lost to a
      // later read_answer. Zero is an end of stream and -1 an error such as a reset.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // Reads one whole answer.
  HttpReply read_answer() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    http::read(socket, buffer, parser);
    HttpReply r;
    r.status = static_cast<int>(parser.get().result_int());
    r.body = parser.get().body();
    r.closed = !parser.get().keep_alive();
    return r;
  }
  boost::asio::io_context io;
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
};

// extra must hold whole header lines, each ending in "\r\n". The length always matches body: "{}"
// gives "Content-Length: 2".
inline std::string post_text(unsigned short port, const std::string& token, const std::string& body,
                             const std::string& extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Fills the board so that a listing is many megabytes.
inline void fill_board(mcp::McpBackend& backend) {
  // Needs kMaxTaskBytes above 400. The tasks go straight into the backend, without HTTP requests,
  // and differ only in their titles: t0, t1 and so on.
  std::string description(mcp::kMaxTaskBytes - 400, 'd');
  for (std::size_t i = 0; i < mcp::kMaxTasks; ++i)
    backend.tasks().create(json::object{{"title", "t" + std::to_string(i)}, {"description", description}});
}

}  // namespace quorvelle::testing
