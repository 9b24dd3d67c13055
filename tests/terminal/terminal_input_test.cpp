// What counts as typing into a terminal: anything but a prefix of the
// reports a terminal emulator sends by itself.
#include "terminal/terminal_input.hpp"

#include <gtest/gtest.h>

namespace quorvelle::terminal {
namespace {

TEST(TerminalInput, AutomaticReportsAreNotTyping) {
  struct Row {
    const char* data;
    bool typing;
  };
  const Row rows[] = {
      {"", false},
      {"a", true},
      {"\r", true},
      {"\x1b", true},
      {"\x1b[", true},
      {"\x1b[I", false},         // focus in
      {"\x1b[O", false},         // focus out
      {"\x1b[Ia", true},         // focus in, then a letter
      {"\x1b[1I", true},         // focus takes no parameters
      {"\x1b[<0;10;5M", false},  // SGR mouse press
      {"\x1b[<0;10;5m", false},  // and release
      {"\x1b[0;10;5M", true},    // mouse without "<" is not SGR
      {"\x1b[12;40R", false},    // cursor position
      {"\x1b[?12;40R", true},    // "?" before the parameters
      {"\x1b[R", true},          // no parameters
      {"\x1b[?1;2c", false},     // device attributes
      {"\x1b[1;2c", true},
      {"\x1b[I\x1b[12;40R\x1b[O", false},
      {"\x1b[I\x1b[A", true},  // a cursor key after a report
      {"\x1b[12;40", true},    // cut off before its final byte
      {"\x1b[A", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.data)));
    EXPECT_EQ(counts_as_typing(row.data), row.typing);
  }
}

}  // namespace
}  // namespace quorvelle::terminal
