#include "lib/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quorvelle::lib;

namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kR;
  return out;
}

}  // namespace

TEST(Utf8, ValidTextIsKeptAndEachMaximalInvalidSubpartIsOneReplacement) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"ASCII and a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"the edges: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+10FFFF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"stray continuation byte",
       "a\x80"
       "b",
       "a" + r(1) + "b"},
      {"truncated sequence at the end is one replacement", "a\xE2\x82", "a" + r(1)},
      {"truncated sequence before ASCII",
       "\xF0\x9F\x98"
       "a",
       r(1) + "a"},
      {"overlong two bytes", "\xC0\xAF", r(2)},
      {"overlong three bytes", "\xE0\x80\xAF", r(3)},
      {"surrogate", "\xED\xA0\x80", r(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"bytes that never start a sequence", "\xF5\xFF", r(2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lossy_utf8(row.in), row.out);
    EXPECT_EQ(is_valid_utf8(row.in), row.in == row.out);
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8, StepGivesTheSequenceOrTheInvalidSubpartLength) {
  EXPECT_EQ(utf8_step("\xF0\x9F\x98\x80", 0).length, 4u);
  EXPECT_TRUE(utf8_step("\xF0\x9F\x98\x80", 0).valid);
  EXPECT_EQ(utf8_step("\xF0\x9F\x98"
                      "a",
                      0)
                .length,
            3u);
  EXPECT_FALSE(utf8_step("\xF0\x9F\x98"
                         "a",
                         0)
                   .valid);
  EXPECT_EQ(utf8_step("x\xE0\x80", 1).length, 1u);  // E0 80 is overlong: only the lead byte
}
