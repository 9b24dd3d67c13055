// White space by the Unicode property and lengths in characters: what the
// key checks, model names and error bodies rely on; and the cleaning of
// terminal output before an agent's activity is judged.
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
}

TEST(Text, StripTerminalControls) {
  struct Row {
    const char* what;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"colour CSI around a word", "\x1b[1;32mok\x1b[0m", "ok"},
      {"cursor CSI with intermediates", "a\x1b[?25lb\x1b[2 qc", "abc"},
      {"unterminated CSI swallows the rest, line feeds included", "x\x1b[12\n34;\n", "x"},
      {"OSC title ended by BEL",
       "a\x1b]0;my title\x07"
       "b",
       "ab"},
      {"OSC title ended by ESC backslash", "a\x1b]2;my title\x1b\\b", "ab"},
      {"ESC inside OSC followed by something else is dropped", "\x1b]8;;x\x1bq\x07z", "z"},
      {"ESC inside OSC right before BEL: the BEL still ends it", "\x1b]0;t\x1b\x07z", "z"},
      {"unterminated OSC swallows the rest", "a\x1b]0;title\nmore", "a"},
      {"two-character escapes drop both characters only",
       "a\x1b"
       "7b\x1b(Bc",
       "abBc"},
      {"ESC at the very end", "ab\x1b", "ab"},
      {"progress rewritten by CR keeps its last state", "50%\r75%", "75%"},
      {"CR cuts back to the last line feed only", "done\nprog 50%\rprog 75%", "done\nprog 75%"},
      {"CR at the very end drops the unterminated line", "done\nhalf\r", "done\n"},
      {"CR LF becomes LF", "a\r\nb\r\n", "a\nb\n"},
      {"CR then CR LF", "a\r\r\nb", "\nb"},
      {"cutting works on the cleaned text", "ab\n\x1b[31mc\x1b[0m\rd", "ab\nd"},
      {"backspace and BEL are dropped, not applied", "a\bb\x07", "ab"},
      {"tab and line feed stay", "a\tb\n", "a\tb\n"},
      {"C1 controls and DEL are dropped",
       "a\xC2\x9B"
       "31mb\xC2\x85"
       "c\x7f"
       "d\xC2\x90",
       "a31mbcd"},
      {"other characters unchanged", "\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80",
       "\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(strip_terminal_controls(row.in), row.out);
    EXPECT_LE(strip_terminal_controls(row.in).size(), row.in.size());
  }
}

TEST(Text, TerminalTailKeepsTheLastNonBlankLines) {
  EXPECT_EQ(terminal_tail("\x1b[2J\x1b[H\r\n   \n\t\n\x1b]0;t\x07\n"), "");
  // Trailing white space goes (no-break space included), leading stays.
  EXPECT_EQ(terminal_tail("  a  \n\t\n b\xC2\xA0\n\n"), "  a\n b");

  std::string output;
  for (int i = 1; i <= 61; ++i) output += "line " + std::to_string(i) + "\n    \n";
  std::string expected;
  for (int i = 2; i <= 61; ++i) expected += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(terminal_tail(output), expected);

  // 6000 characters stay; 6001 lose the first one (counted in characters).
  std::string e6000, e6001 = "x";
  for (int i = 0; i < 6000; ++i) e6000 += "\xC3\xA9";
  e6001 += e6000;
  EXPECT_EQ(terminal_tail(e6000), e6000);
  EXPECT_EQ(terminal_tail(e6001), e6000);
  // The limit counts the line feeds between the kept lines.
  EXPECT_EQ(terminal_tail(std::string(3000, 'a') + "\n" + std::string(3000, 'b')),
            std::string(2999, 'a') + "\n" + std::string(3000, 'b'));
}

}  // namespace
}  // namespace quorvelle::brisquel
