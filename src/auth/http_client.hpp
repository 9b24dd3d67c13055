// The HTTPS client of the sign-in services, the judgement service and the
// update feed, on libcurl: POST with the whole answer in memory, and GET with
// the body handed over chunk by chunk; one time limit for the whole exchange,
// and certificate verification that cannot be switched off. POST follows no
// redirects (a 3xx answer comes back as it is); a streamed GET may follow a
// few, to https URLs only.
#pragma once

#include "lib/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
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
  /// A body of another type (a multipart form): sent as it is with this
  /// Content-Type, in place of json_body.
  std::optional<std::string> raw_body;
  std::string raw_content_type;
  /// A smaller answer limit than kMaxAnswerBytes for this request.
  std::optional<std::size_t> max_answer_bytes;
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

/// The request could not be sent or its answer not read. The description
/// never holds the URL.
struct HttpFailure {
  bool timed_out = false;
  std::string description;
  /// The one-line kind of failure alone, without host or address details
  /// ("Couldn't connect to server").
  std::string summary;
  /// The answer was larger than the request's limit; `status` is its status.
  bool too_large = false;
  /// The status of an answer whose head arrived before the failure (its body
  /// could then not be read whole); 0 when no answer arrived.
  int status = 0;
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

/// A streamed GET: the status and header fields of the final answer, handed
/// over once before its body, then the body chunk by chunk. Either handler
/// returning false ends the exchange there.
struct HttpStreamHandlers {
  std::function<bool(int status, const std::vector<HttpHeader>& headers)> head;
  std::function<bool(std::string_view chunk)> chunk;
};

struct HttpStreamRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  /// Redirects followed (https only); 0: a 3xx answer is the answer.
  long max_redirects = 0;
  /// Ends the exchange when fewer than `low_speed_bytes` a second arrive for
  /// this long; absent: only the client's time limit applies.
  std::optional<std::chrono::seconds> low_speed_time;
  long low_speed_bytes = 1;
  /// Replaces the client's time limit for the whole exchange; zero: none.
  std::optional<std::chrono::milliseconds> timeout;
};

/// How a streamed GET ended: the answer's status, and whether a handler
/// stopped it before its end.
struct HttpStreamEnd {
  int status = 0;
  bool stopped = false;
};

using HttpStreamResult = std::variant<HttpStreamEnd, HttpFailure>;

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

  /// Sends a GET and hands the answer to `handlers` as it arrives (no size
  /// limit of its own: the handlers decide). Blocks the calling thread.
  HttpStreamResult get_stream_blocking(const HttpStreamRequest& request, const HttpStreamHandlers& handlers) const;

 private:
  HttpClientOptions options_;
};

}  // namespace quorvelle::auth
