// One event is one log line, whatever text a caller put into it.
#include "lib/log.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvelle::lib::log {
namespace {

TEST(LogLine, CallerTextCannotStartALineOfItsOwn) {
  const std::string claimed = "/work/f.txt\n2026-01-01T00:00:00.000000Z error quorvelle_lib::mcp::server: FAKE-LINE";
  testing::LogCapture capture;
  warn("quorvelle_lib::messaging", "[Messaging] {} was refused an edit of {}", "agent-1", claimed);
  std::string logged = capture.text();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_EQ(logged.back(), '\n');
  EXPECT_NE(logged.find("/work/f.txt\\n2026-01-01T00:00:00.000000Z error"), std::string::npos) << logged;
}

TEST(LogLine, EscapeTable) {
  struct Row {
    const char* name;
    std::string in, out;
  };
  const Row rows[] = {
      {"plain text and tabs are kept", "a b\tc \\ \"q\" é", "a b\tc \\ \"q\" é"},
      {"line feed and carriage return", "a\nb\rc", "a\\nb\\rc"},
      {"other controls and delete", std::string("\x1b[31mred\x00\x7f", 10), "\\x1b[31mred\\x00\\x7f"},
      {"C1 control (next line, CSI)",
       "a\xc2\x85"
       "b\xc2\x9b",
       "a\\u0085b\\u009b"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"other characters of the same lead bytes", "\xc2\xa0\xe2\x80\x94", "\xc2\xa0\xe2\x80\x94"},
      {"invalid and cut-off bytes are kept", "\xff\xc2", "\xff\xc2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_line(row.in), row.out);
  }
}

}  // namespace
}  // namespace quorvelle::lib::log
