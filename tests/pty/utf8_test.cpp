// Terminal output arrives in arbitrary chunks; a character cut by a chunk
// boundary must come out whole, and bad bytes must not swallow good ones.
#include "pty/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvelle::pty {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> texts;  // one per chunk, then the flush
};

TEST(Utf8Decoder, DecodesChunksWithCarryAndReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", {"hello"}, {"hello", ""}},
      {"euro split after two bytes", {"\xE2\x82", "\xAC!"}, {"", "\xE2\x82\xAC!", ""}},
      {"four-byte split one by one", {"a\xF0", "\x9F", "\x98", "\x80z"}, {"a", "", "", "\xF0\x9F\x98\x80z", ""}},
      {"invalid byte then ascii", {"\xFF\x41"}, {fffd + "A", ""}},
      {"stream ends inside a character", {"x\xE2\x82"}, {"x", fffd}},
      {"truncated sequence followed by ascii is one replacement", {"\xE2\x82" "A"}, {fffd + "A", ""}},
      {"surrogate encoding: each byte replaced", {"\xED\xA0\x80"}, {fffd + fffd + fffd, ""}},
      {"overlong lead bytes", {"\xC0\xAF"}, {fffd + fffd, ""}},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {fffd + fffd + fffd + fffd, ""}},
      {"carry then invalid continuation", {"\xE2", "\x28\xA1"}, {"", fffd + "(" + fffd, ""}},
      {"lone continuation bytes", {"\x80\xBF"}, {fffd + fffd, ""}},
      {"long ascii run with a character at the end",
       {std::string(37, 'a') + "\xC3", "\xA9"},
       {std::string(37, 'a'), "\xC3\xA9", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Decoder d;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      std::string out;
      d.decode(chunk, out);
      got.push_back(out);
    }
    std::string tail;
    d.flush(tail);
    got.push_back(tail);
    EXPECT_EQ(got, c.texts);
  }
}

TEST(Utf8Decoder, EveryChunkBoundaryGivesTheSameText) {
  // Mixed text cut at every position into two chunks decodes to the whole.
  const std::string text = "ab\xC3\xA9" "c\xE2\x82\xAC" "d\xF0\x9F\x98\x80" "e\xFF" "f";
  const std::string whole = decode_utf8_lossy(text);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Utf8Decoder d;
    std::string out;
    d.decode(text.substr(0, cut), out);
    d.decode(text.substr(cut), out);
    d.flush(out);
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
}  // namespace quorvelle::pty
