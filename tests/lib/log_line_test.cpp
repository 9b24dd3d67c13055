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
      {"plain text and tabs are kept", "a b\tc \"q\" é", "a b\tc \"q\" é"},
      {"a backslash is escaped, so a literal \\n in a path is not a line break", "C:\\new\\n", "C:\\\\new\\\\n"},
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
      {"direction overrides, embeddings and marks",
       "a\xe2\x80\xae"
       "b\xe2\x80\xaa"
       "c\xe2\x80\x8e"
       "d\xe2\x80\x8f"
       "e\xd8\x9c",
       "a\\u202eb\\u202ac\\u200ed\\u200fe\\u061c"},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"invisible characters",
       "a\xe2\x80\x8b"
       "b\xe2\x81\xa0"
       "c\xef\xbb\xbf",
       "a\\u200bb\\u2060c\\ufeff"},
      {"other characters of the same lead bytes", "\xc2\xa0\xe2\x80\x94\xe2\x80\x8c\xe2\x81\xa5\xef\xbb\xbe\xd8\xa7",
       "\xc2\xa0\xe2\x80\x94\xe2\x80\x8c\xe2\x81\xa5\xef\xbb\xbe\xd8\xa7"},
      {"invalid and cut-off bytes are kept", "\xff\xc2", "\xff\xc2"},
      {"a cut-off override is kept", "\xe2\x80", "\xe2\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_line(row.in), row.out);
  }
}

}  // namespace
}  // namespace quorvelle::lib::log
