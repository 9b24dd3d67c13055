/*
 * Turns a byte stream into valid UTF-8, with U+FFFD in place of malformed sequences. Valid bytes
 * are copied in runs, and `classify` judges each sequence that starts with a non-ASCII byte. A
 * character cut off by the end of one `decode` call is carried into the next, so each stream needs
 * its own decoder, its chunks in order and a `flush` at the end.
 */
#include "pty/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvelle::pty {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Result of looking at one multi-byte sequence starting at p[0] (>= 0x80).
enum class Seq { Valid, Invalid, Truncated };

struct SeqResult {
  Seq kind;
  std::size_t len;  // Valid: whole length; Invalid: bytes to skip (maximal subpart); Truncated: bytes present
};

// Second-byte range for a lead byte, from the well-formed byte sequence table.
inline bool second_ok(std::uint8_t lead, std::uint8_t b) {
  // The narrowed ranges reject overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
  // (F4).
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

// Needs n >= 1. E2 82 41 gives Invalid with length 2, so the 41 is read again as "A"; E2 82 alone
// gives Truncated with length 2.
inline SeqResult classify(const std::uint8_t* p, std::size_t n) {
  std::uint8_t lead = p[0];
  std::size_t need;
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
  else return {Seq::Invalid, 1};
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= n) return {Seq::Truncated, i};
    bool ok = i == 1 ? second_ok(lead, p[1]) : (p[i] >= 0x80 && p[i] <= 0xBF);
    if (!ok) return {Seq::Invalid, i};
  }
  return {Seq::Valid, need};
}

}  // namespace

void Utf8Decoder::decode(std::string_view bytes, std::string& out) {
  const std::uint8_t* p;
  std::size_t n;
  if (carry_len_ != 0) {
    joined_.assign(carry_, carry_len_);
    joined_.append(bytes);
    // Cleared before the scan, which may set it again for a new incomplete tail.
    carry_len_ = 0;
    p = reinterpret_cast<const std::uint8_t*>(joined_.data());
    n = joined_.size();
  } else {
    p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    n = bytes.size();
  }

  std::size_t run = 0;  // start of the current valid run
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    SeqResult r = classify(p + i, n - i);
    if (r.kind == Seq::Valid) {
      i += r.len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + run), i - run);
    if (r.kind == Seq::Truncated) {
      std::memcpy(carry_, p + i, r.len);
      carry_len_ = r.len;
      // Keeps the append after the loop from also emitting the carried bytes.
      run = i = n;
      break;
    }
    out.append(kReplacement);
    i += r.len;
    run = i;
  }
  if (run < n) out.append(reinterpret_cast<const char*>(p + run), n - run);
  // Must follow the last append, since `p` may point into `joined_`.
  if (joined_.capacity() > (1u << 20)) std::string().swap(joined_);
}

void Utf8Decoder::flush(std::string& out) {
  if (carry_len_ != 0) out.append(kReplacement);
  carry_len_ = 0;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  Utf8Decoder d;
  std::string out;
  d.decode(bytes, out);
  d.flush(out);
  return out;
}

}  // namespace quorvelle::pty
