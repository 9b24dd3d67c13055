// White space by the Unicode property and lengths in characters: what the
// key checks, model names and error bodies rely on.
#include "brisquel/text.hpp"

#include <gtest/gtest.h>

namespace quorvelle::brisquel {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAndCountsCharacters) {
  EXPECT_EQ(trim_unicode("\xC2\xA0\t key \xE3\x80\x80\n"), "key");  // no-break and ideographic spaces
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no white space
  EXPECT_EQ(trim_unicode(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim_unicode(" \xE2\x80"), "\xE2\x80");  // a cut sequence is kept, never read past
  EXPECT_EQ(collapse_whitespace("  a \n\n b\xC2\x85" "c  "), "a b c");
  EXPECT_EQ(char_count("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(clip_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t\u2026");
  EXPECT_EQ(clip_chars("abc", 3), "abc");
  EXPECT_TRUE(valid_utf8("\xF0\x9F\x92\xA9"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(valid_utf8("\xE2\x80"));
}

}  // namespace
}  // namespace quorvelle::brisquel
