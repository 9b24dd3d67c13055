// The label rule (Unicode letters and digits plus a few signs) and the
// prompt-file choice derived from the label.
#include "swarm/agent_names.hpp"

#include <gtest/gtest.h>

namespace quorvelle::swarm {
namespace {

// The length limit is 64 characters, not bytes, so 64 letters pass and 65 fail. Some literals are
// split in two after a hex escape because C++ lets such an escape take every hex digit that
// follows: written in one piece, \x94 followed by B would be read as \x94B.
TEST(AgentLabel, Rule) {
  struct Row {
    std::string label;
    bool valid;
  } rows[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Lead Dev", true},
      {"R\xC3\xA9ka (QA) \xE2\x80\x93 #2", true},       // en dash
      {"A\xE2\x80\x94" "B +,.-_@", true},                 // em dash and the allowed signs
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},                 // CJK letters
      {"\xD9\xA3 x\xC2\xB2 \xE2\x85\xAB", true},          // Arabic-Indic digit (Nd), superscript two (No), roman twelve (Nl)
      {std::string(64, 'a').substr(0, 60) + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // 64 characters, 68 bytes
      {"bot \xF0\x9F\xA4\x96", false},                    // emoji
      {"a/b", false},
      {"a:b", false},
      {"a'b", false},
      {"a\"b", false},
      {"a$b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"\xC3", false},                                    // truncated UTF-8
      {"a\xE2\x80\x92" "b", false},                       // figure dash is not an en or em dash
  };
  for (const auto& row : rows) {
    // A non-fatal check, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(label_is_valid(row.label), row.valid) << row.label;
  }
}

TEST(AgentLabel, IdAndPromptPrefixReplaceSpaces) {
  EXPECT_EQ(agent_id_for("swarm-1-abcd0123", "Lead Dev"), "swarm-1-abcd0123--Lead_Dev");
  // Each space becomes its own underscore, with no trimming or merging: " a  b " gives _a__b_.
  EXPECT_EQ(agent_id_for("s", " a  b "), "s--_a__b_");
  // The closing hyphen belongs to the prefix; without it, label A would also match prompt-A1.md.
  EXPECT_EQ(prompt_file_prefix("Lead Dev"), "prompt-Lead_Dev-");
}

// A name fits when only ASCII digits stand between the label's prefix and .md. For Dev,
// prompt-Dev-1-1700000000000.md does start with prompt-Dev-, but the rest, 1-1700000000000, holds
// a hyphen and is refused.
TEST(PromptFile, Choice) {
  struct Row {
    const char* name;
    // Where a file is expected, it is listed second, so taking the first entry would fail.
    std::vector<std::string> names;
    // The label as the user writes it, spaces included; the choice has to turn Lead Dev into
    // Lead_Dev itself.
    std::string label;
    std::optional<std::string> chosen;
  } rows[] = {
      {"none present", {"agents.json", "bin", "inbox"}, "A", std::nullopt},
      {"wrong extension", {"prompt-A-1.txt", "prompt-A-1.md.bak"}, "A", std::nullopt},
      {"no separator after label", {"prompt-A1.md", "prompt-A.md"}, "A", std::nullopt},
      {"another label's brief is not this label's", {"prompt-A-B-2.md"}, "A", std::nullopt},
      {"Dev does not take the brief of Dev-1",
       {"prompt-Dev-1-1700000000000.md", "prompt-Dev-1700000000000.md"},
       "Dev",
       "prompt-Dev-1700000000000.md"},
      {"Dev-1 takes its own",
       {"prompt-Dev-1700000000000.md", "prompt-Dev-1-1700000000000.md"},
       "Dev-1",
       "prompt-Dev-1-1700000000000.md"},
      {"oldest time stamp first",
       {"prompt-Lead_Dev-1700000000200.md", "prompt-Lead_Dev-1700000000100.md"},
       "Lead Dev",
       "prompt-Lead_Dev-1700000000100.md"},
      {"prefix of a name sorts first", {"prompt-A-12.md", "prompt-A-1.md"}, "A", "prompt-A-1.md"},
      {"empty middle part", {"prompt-A-.md"}, "A", std::nullopt},
      {"only digits between label and .md",
       {"prompt-A-1b.md", "prompt-A- 1.md", "prompt-A-\xEF\xBC\x91.md"},
       "A",
       std::nullopt},
      {"case of the label matters", {"prompt-a-1.md"}, "A", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(choose_prompt_file(row.names, row.label), row.chosen) << row.name;
  }
}

}  // namespace
}  // namespace quorvelle::swarm
