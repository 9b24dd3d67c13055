/*
 * Works through byte strings one UTF-8 sequence at a time: utf8_step classifies what starts at an
 * offset, and the validator and the lossy copy both move on by the length it returns. That length
 * is at least 1, so their loops end. Neither passes an offset at or past the end, which utf8_step
 * itself does not check.
 */
#include "lib/utf8.hpp"

namespace quorvelle::lib {

Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
  auto b = static_cast<unsigned char>(bytes[at]);
  if (b < 0x80) return {1, true};
  // Expected length and the allowed range of the second byte (this is what
  // rules out overlong forms, surrogates and values past U+10FFFF).
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b == 0xE0) len = 3, lo = 0xA0;
  else if (b == 0xED) len = 3, hi = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) len = 3;
  else if (b == 0xF0) len = 4, lo = 0x90;
  else if (b == 0xF4) len = 4, hi = 0x8F;
  else if (b >= 0xF1 && b <= 0xF3) len = 4;
  // No branch takes a stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up: each is one
  // bad byte.
  if (len == 0) return {1, false};
  std::size_t n = 1;
  while (n < len && at + n < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[at + n]);
    bool ok = n == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++n;
  }
  // For E2 82 41 this is {2, false}: 0x41 does not fit, so it is left for the next step.
  return {n, n == len};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) out.append(bytes.substr(i, step.length));
    else out.append(kReplacement);
    i += step.length;
  }
  return out;
}

}  // namespace quorvelle::lib
