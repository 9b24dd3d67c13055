// The pieces of a release download: the announced size, the progress rule,
// the status text of a failed request, and the size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::update {

// A release larger than this is refused (early when the server announces
// it, else as soon as the bytes pass it).
inline constexpr std::uint64_t kMaxDownloadBytes = 256ULL * 1024 * 1024;

// The size announced by a Content-Length value: a decimal number of visible
// ASCII characters, optionally led by "+", that fits 64 bits. Anything else,
// and 0, counts as not given (0).
std::uint64_t announced_size(std::optional<std::string_view> content_length);

struct Progress {
  double percent = 0;  // 0 to 100; always 0 when the size is unknown
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;  // 0: not announced
};

// One progress event per whole percent when the size is known, per whole MiB
// received when it is not; the first chunk always gives one.
class ProgressRule {
 public:
  explicit ProgressRule(std::uint64_t total) : total_(total) {}
  // Counts a chunk of `bytes`; the event to send, if one is due.
  std::optional<Progress> add(std::uint64_t bytes);
  std::uint64_t transferred() const { return transferred_; }

 private:
  std::uint64_t total_;
  std::uint64_t transferred_ = 0;
  std::optional<std::uint64_t> last_step_;
};

// The standard reason phrase of an HTTP status ("Not Found"), or
// "<unknown status code>".
std::string_view status_reason(int status);

// "`Download request failed with status: 404 Not Found`"
std::string download_status_text(int status);

// The text of a release refused for its size.
std::string too_large_text(std::uint64_t limit);

}  // namespace quorvelle::update
