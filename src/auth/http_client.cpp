/*
 * Runs blocking HTTP exchanges on libcurl, with a fresh easy handle for each request. A POST
 * gathers header fields and body in a Sink and returns them as one HttpResponse, while a streamed
 * GET passes them through a StreamSink to the caller's handlers as they arrive. Control sits with
 * curl_easy_perform, which calls the callbacks; these find their sink through the user pointer and
 * end a transfer by returning fewer bytes than they were given. libcurl reports such a stop as a
 * plain write error, so the sink's flags must be read before the curl code is judged.
 */
#include "auth/http_client.hpp"
#include "lib/utf8.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace quorvelle::auth {
namespace {

// The first client to be built runs the global setup, and other threads building clients meanwhile
// wait for it to finish. Otherwise curl_easy_init would do the setup implicitly, which is not
// thread-safe with every libcurl.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lives on post_blocking's stack and is the user pointer of both callbacks. too_large tells a stop
// made by on_data from a real write error.
struct Sink {
  std::string body;
  std::size_t limit = kMaxAnswerBytes;
  bool too_large = false;
  std::vector<HttpHeader> headers;
};

// One header line: a new status line (after a 1xx or a followed redirect)
// starts the list again.
void add_header_line(std::vector<HttpHeader>& headers, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return;
  }
  // The blank line that ends a head has no colon and is dropped here. Fields after the 256th are
  // dropped too, so a long head cannot grow the list without end.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || headers.size() >= 256) return;
  std::string name(line.substr(0, colon));
  // Lower-casing ignores the locale and lets HttpResponse::header compare exactly: "ETag: a:b " is
  // split at its first colon and stored as "etag" with the value "a:b".
  for (auto& ch : name) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.push_back({std::move(name), std::string(value)});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  add_header_line(sink->headers, std::string_view(data, n));
  return n;
}

// A streamed GET: the head goes to its handler before the first body byte
// (or at the end, for an answer without a body).
struct StreamSink {
  const HttpStreamHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  std::vector<HttpHeader> headers;
  int status = 0;
  bool head_sent = false;
  bool stopped = false;

  // Runs the head handler at most once, since head_sent is set before the call. Returns false only
  // when that handler refuses; an absent handler counts as consent. The status is kept here
  // because HttpStreamEnd reports it later.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    if (handlers->head && !handlers->head(status, headers)) stopped = true;
    return !stopped;
  }
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  std::size_t n = size * count;
  add_header_line(sink->headers, std::string_view(data, n));
  return n;
}

std::size_t on_stream_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  std::size_t n = size * count;
  if (!sink->send_head()) return 0;  // makes curl stop with a write error
  // An absent chunk handler means the body is read and dropped. The view points into libcurl's
  // buffer and is valid only during this call, so a handler that keeps the data must copy it.
  if (sink->handlers->chunk && !sink->handlers->chunk(std::string_view(data, n))) {
    sink->stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit, while an answer of exactly
  // that size is accepted. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3
  // ends the transfer.
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// A header value must not be able to end the header line.
bool valid_header_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void erase_all(std::string& text, std::string_view what) {
  // An empty search text is found at every position and erases nothing, so the loop below would
  // never end.
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
}

// Builds the description from libcurl's general text plus the detail of its error buffer, then
// cuts the request URL out, since the detail may quote it. The summary holds the general text
// alone.
HttpFailure failure(CURLcode code, const char* detail, const std::string& url) {
  std::string summary = curl_easy_strerror(code);
  std::string d = summary;
  if (detail != nullptr && *detail != '\0') {
    d += ": ";
    d += detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
  }
  erase_all(d, url);
  return HttpFailure{code == CURLE_OPERATION_TIMEDOUT, std::move(d), std::move(summary)};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return out;
}

// The options every request shares: connect time limit, user agent, no
// signals, certificate verification always on, the optional CA file.
void set_connection_options(CURL* c, const HttpClientOptions& options) {
  if (options.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Requests may run on pool threads, and libcurl's use of signals for time limits does not suit a
  // process with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; the peer check above covers only
  // the chain of trust.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
}

}  // namespace

// The comparison is exact, so `name` must be lower case, as the stored names are. The pointer
// leads into this response and ends with it or with a change to its headers.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

std::string body_text(const HttpResponse& response) {
  std::string type = lower_ascii(response.content_type);
  auto at = type.find("charset=");
  if (at != std::string::npos) {
    std::string charset = type.substr(at + 8);
    // Cuts off later parameters, then quotes and spaces: charset="ISO-8859-1"; x=y gives
    // iso-8859-1. Without a semicolon, find returns npos and the whole rest is kept.
    charset = charset.substr(0, charset.find(';'));
    std::erase(charset, '"');
    std::erase(charset, ' ');
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
      std::string out;
      for (unsigned char c : response.body) {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          // ISO-8859-1 bytes equal their code points, so each byte from 0x80 up becomes two UTF-8
          // bytes. For 0xE9, the top two bits give 0xC3 and the low six bits give 0xA9.
          out.push_back(static_cast<char>(0xC0 | (c >> 6)));
          out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      return out;
    }
  }
  return lib::lossy_utf8(response.body);
}

HttpsClient::HttpsClient(HttpClientOptions options) : options_(std::move(options)) { global_init_once(); }

// An answer with any status, 4xx and 5xx included, comes back as an HttpResponse. HttpFailure is
// for requests that could not be built or sent and answers that could not be read whole.
HttpResult HttpsClient::post_blocking(const HttpRequest& request) const {
  for (const auto& h : request.headers) {
    if (!valid_header_value(h.value)) return HttpFailure{false, "builder error: invalid header value for " + h.name};
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpFailure{false, "could not create an HTTP request"};
  CURL* c = easy.get();

  // Only what the caller names is sent: no Accept, no Expect, no form type.
  curl_slist* raw = nullptr;
  // A name with a colon and no value tells libcurl to leave out the header it would add itself.
  // The bare "Content-Type:" below does the same for the form type that a POST gets by default.
  raw = curl_slist_append(raw, "Accept:");
  raw = curl_slist_append(raw, "Expect:");
  std::string content_type = request.raw_body    ? "Content-Type: " + request.raw_content_type
                             : request.json_body ? std::string("Content-Type: application/json")
                                                 : std::string("Content-Type:");
  if (!valid_header_value(content_type)) return HttpFailure{false, "builder error: invalid content type"};
  raw = curl_slist_append(raw, content_type.c_str());
  for (const auto& h : request.headers) raw = curl_slist_append(raw, (h.name + ": " + h.value).c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  char error_text[CURL_ERROR_SIZE] = {0};
  Sink sink;
  // A request can lower the limit but not raise it above kMaxAnswerBytes.
  if (request.max_answer_bytes) sink.limit = std::min(*request.max_answer_bytes, kMaxAnswerBytes);
  static const std::string kNoBody;
  // raw_body wins over json_body, in step with the content type chosen above. libcurl does not
  // copy POSTFIELDS, so `body` refers to strings that outlive the transfer, and kNoBody is static
  // for that reason.
  const std::string& body = request.raw_body ? *request.raw_body : request.json_body ? *request.json_body : kNoBody;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // The explicit size lets a body with zero bytes in it go out whole; without it libcurl would
  // measure the body with strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  auto timeout = request.timeout.value_or(options_.timeout);
  // libcurl reads 0 as no time limit, so a zero or negative timeout becomes 1 ms here.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  set_connection_options(c, options_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Checked first because the curl code says only that writing failed. The head has arrived by
    // then, so the status is known.
    if (sink.too_large) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      return HttpFailure{false, "error decoding response body: the answer is too large", "", true,
                         static_cast<int>(status)};
    }
    HttpFailure f = failure(rc, error_text, request.url);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    f.status = static_cast<int>(status);
    return f;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  // `type` belongs to the curl handle and is null when the answer declares no type. It is copied
  // into the response before the handle is freed.
  return HttpResponse{static_cast<int>(status), std::move(sink.body), type != nullptr ? type : "",
                      std::move(sink.headers)};
}

// The handlers run on the calling thread, inside curl_easy_perform. A failure may still be
// returned after the head and some chunks have been handed over, so the handlers must cope with a
// body that breaks off.
HttpStreamResult HttpsClient::get_stream_blocking(const HttpStreamRequest& request,
                                                  const HttpStreamHandlers& handlers) const {
  for (const auto& h : request.headers) {
    if (!valid_header_value(h.value)) return HttpFailure{false, "builder error: invalid header value for " + h.name};
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpFailure{false, "could not create an HTTP request"};
  CURL* c = easy.get();

  curl_slist* raw = nullptr;
  for (const auto& h : request.headers) raw = curl_slist_append(raw, (h.name + ": " + h.value).c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  char error_text[CURL_ERROR_SIZE] = {0};
  StreamSink sink;
  sink.handlers = &handlers;
  sink.easy = c;
  const char* protocols = options_.allow_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
    // libcurl keeps a separate protocol list for redirect targets; it is given the same list as
    // the first URL.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  }
  auto timeout = request.timeout.value_or(options_.timeout);
  // Unlike in post_blocking, zero is let through and means no limit on the whole exchange.
  // Negative values become zero.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 0)));
  if (request.low_speed_time) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time->count()));
  }
  set_connection_options(c, options_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(c);
  // Comes before the curl code, because a stop by a handler also ends the transfer with an error
  // but is not a failure.
  if (sink.stopped) return HttpStreamEnd{sink.status, true};
  if (rc != CURLE_OK) return failure(rc, error_text, request.url);
  // Does nothing if a chunk has already sent the head. For an answer without a body the head
  // handler runs here and may still set `stopped`.
  sink.send_head();
  return HttpStreamEnd{sink.status, sink.stopped};
}

lib::asio::awaitable<HttpResult> HttpsClient::post(lib::Runtime& runtime, HttpRequest request) const {
  // The request moves into the work, so the caller's copy need not last. `this` is captured as a
  // pointer, so the client must outlive the awaited call.
  auto work = [this, request = std::move(request)] { return post_blocking(request); };
  auto r = co_await lib::run_blocking(runtime, std::move(work));
  // This is an error of the blocking pool's job itself; HTTP failures arrive inside the result.
  if (!r.ok()) co_return HttpFailure{false, r.error().message};
  co_return std::move(*r);
}

}  // namespace quorvelle::auth
