/*
 * Converts between raw bytes and padded base64 text. Encoding packs three bytes into a 24-bit word
 * and cuts it into four six-bit indexes; decoding reverses that group by group and returns nothing
 * at the first malformed group.
 */
#include "lib/base64.hpp"

#include <cstdint>

namespace quorvelle::lib {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the other bits
  // of the word.
  auto b = [&](std::size_t k) { return static_cast<unsigned int>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned int v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned int v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned int v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // Padding is accepted only in the last two places of the final group; an '=' elsewhere
      // reaches sextet(), gets -1 and fails the decode.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned int word = (static_cast<unsigned int>(v[0]) << 18) | (static_cast<unsigned int>(v[1]) << 12) |
                        (static_cast<unsigned int>(v[2]) << 6) | static_cast<unsigned int>(v[3]);
    out += static_cast<char>((word >> 16) & 0xFF);
    if (pad == 2) {
      // TQ== gives the word 0x4D0000 and yields the one byte M; TR== gives 0x4D1000 and is
      // refused, so M has a single accepted spelling.
      if ((word & 0xFFFF) != 0) return std::nullopt;  // unused bits must be zero
      continue;
    }
    out += static_cast<char>((word >> 8) & 0xFF);
    if (pad == 1) {
      if ((word & 0xFF) != 0) return std::nullopt;
      continue;
    }
    out += static_cast<char>(word & 0xFF);
  }
  return out;
}

}  // namespace quorvelle::lib
