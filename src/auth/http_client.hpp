// The HTTPS client of the sign-in services and the judgement service, on
// libcurl: POST only, no redirects (a 3xx answer comes back as it is), one
// time limit for the whole exchange, and certificate verification that cannot
// be switched off.
#pragma once

#include "lib/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::auth {

struct HttpClientOptions {
  /// From connecting to the end of the answer.
  std::chrono::milliseconds timeout{10'000};
  /// Trust this certificate authority instead of the system's (tests hand in
  /// the throw-away CA of their local servers). Verification stays on.
  std::optional<std::filesystem::path> ca_file;
  /// Allow plain http:// URLs (only for an auth server in a debug build, or
  /// for a loopback judgement endpoint, which its caller checks first).
  bool allow_http = false;
  /// Time to establish the connection; absent: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  /// Sent as User-Agent when not empty.
  std::string user_agent;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  /// Sent as the body with Content-Type "application/json"; absent: no body.
  std::optional<std::string> json_body;
  /// Replaces the client's time limit for this request only.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string content_type;  // as the answer declares it; may be empty
  /// The answer's header fields, names lower-cased, in arrival order.
  std::vector<HttpHeader> headers;

  /// The first field named `name` (lower case), or nothing.
  const std::string* header(std::string_view name) const;
};

/// The body as UTF-8 text: decoded from ISO-8859-1 when the answer declares
/// that character set, else read as UTF-8 with every invalid sequence
/// replaced by U+FFFD.
std::string body_text(const HttpResponse& response);

/// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The request could not be sent or its answer not read. The description
/// never holds the URL.
struct HttpFailure {
  bool timed_out = false;
  std::string description;
  /// The one-line kind of failure alone, without host or address details
  /// ("Couldn't connect to server").
  std::string summary;
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

/// Answers larger than this are not read (a failure).
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

class HttpsClient {
 public:
  explicit HttpsClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  /// Sends `request` and waits for the whole answer. Blocks the calling
  /// thread: call it from the blocking pool (post() does).
  HttpResult post_blocking(const HttpRequest& request) const;

  /// post_blocking on the runtime's blocking pool; the runtime threads never wait.
  lib::asio::awaitable<HttpResult> post(lib::Runtime& runtime, HttpRequest request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace quorvelle::auth
