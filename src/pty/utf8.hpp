// Incremental UTF-8 decoding of terminal output: a character split across two
// reads comes out whole with the second read, and every invalid sequence
// becomes one U+FFFD (the maximal-subpart rule).
#pragma once

#include <string>
#include <string_view>

namespace quorvelle::pty {

class Utf8Decoder {
 public:
  // Appends the valid text of `carry + bytes` to `out`; an incomplete
  // character at the end (1 to 3 bytes) is kept for the next call.
  void decode(std::string_view bytes, std::string& out);

  // Ends the stream: appends U+FFFD when an incomplete character was kept.
  void flush(std::string& out);

  std::string_view carry() const { return {carry_, carry_len_}; }

 private:
  char carry_[4] = {};
  std::size_t carry_len_ = 0;
  std::string joined_;  // scratch for carry + bytes, reused
};

// Convenience for one-shot use: decodes and flushes.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace quorvelle::pty
