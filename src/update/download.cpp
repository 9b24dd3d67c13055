/*
 * Turns the raw facts of a release download into numbers and texts for the user: the size a server
 * announced, when a progress event is due, and the messages for a bad status or an oversized
 * release. ProgressRule is the one piece with state; it starts with the announced size and must
 * see each chunk once, in order. The rest are pure functions.
 */
#include "update/download.hpp"

#include <charconv>
#include <cmath>

namespace quorvelle::update {

std::uint64_t announced_size(std::optional<std::string_view> content_length) {
  if (!content_length) return 0;
  std::string_view v = *content_length;
  for (char c : v) {
    if (c < 0x21 || c > 0x7E) return 0;  // visible ASCII only
  }
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  for (char c : v) {
    // Stricter than from_chars alone, which would stop at the first other character: "12x" gives 0
    // here, not 12, while "+1024" has lost its sign above and gives 1024.
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number past 64 bits, such as 18446744073709551616, fails here and counts as not announced.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

std::optional<Progress> ProgressRule::add(std::uint64_t bytes) {
  transferred_ += bytes;
  Progress p{0, transferred_, total_};
  std::uint64_t step = 0;
  if (total_ > 0) {
    // Capped because the body may run past the announced size; the bytes beyond it stay at step
    // 100 and send nothing more.
    p.percent = std::min(static_cast<double>(transferred_) / static_cast<double>(total_) * 100.0, 100.0);
    step = static_cast<std::uint64_t>(std::floor(p.percent));
  } else {
    step = transferred_ / (1024 * 1024);
  }
  // With a total of 800, chunks of 2, 4 and 2 bytes reach 0.25, 0.75 and 1 percent: the first
  // sends an event since no step is stored yet, the second stays at step 0 and is silent, the
  // third sends. A chunk that jumps several steps sends one event.
  if (last_step_ && *last_step_ == step) return std::nullopt;
  last_step_ = step;
  return p;
}

namespace {

// The standard reason phrases, by status.
struct Reason {
  int status;
  std::string_view text;
};
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view status_reason(int status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "<unknown status code>";
}

std::string download_status_text(int status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + std::string(status_reason(status)) +
         "`";
}

std::string too_large_text(std::uint64_t limit) {
  constexpr std::uint64_t mib = 1024 * 1024;
  // 268435456 reads "256 MiB"; a limit that is no whole number of MiB, such as 1000, is given as
  // "1000 bytes" so that it is not rounded.
  std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
  return "The update is larger than the download limit of " + size;
}

}  // namespace quorvelle::update
