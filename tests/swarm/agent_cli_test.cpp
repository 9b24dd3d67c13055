// The agent CLI table, the command lines built from it, and the rules for the
// values put on those lines. The lines are typed into a POSIX shell, so the
// quoting is checked against a real /bin/sh, not only as text.
#include "swarm/agent_cli.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace quorvelle::swarm {
namespace {

TEST(AgentCliTable, LookupIsExactWithClaudeAsFallback) {
  struct Row {
    std::optional<std::string_view> query;
    std::string_view key;
    std::string_view program;
  } rows[] = {
      {"codex", "codex", "codex"},
      {"cursor", "cursor", "cursor-agent"},
      {"copilot", "copilot", "copilot"},
      {"Codex", "claude", "claude --dangerously-skip-permissions"},  // case matters
      {"Claude", "claude", "claude --dangerously-skip-permissions"},
      {"", "claude", "claude --dangerously-skip-permissions"},
      {std::nullopt, "claude", "claude --dangerously-skip-permissions"},
      {"cursor-agent", "claude", "claude --dangerously-skip-permissions"},  // a program is not a key
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query.value_or("<none>"));
    const auto& cli = find_agent_cli(row.query);
    EXPECT_EQ(cli.key, row.key);
    EXPECT_EQ(cli.program, row.program);
  }
  ASSERT_EQ(agent_cli_table().size(), 7u);
  EXPECT_EQ(agent_cli_table()[0].key, "claude");
  EXPECT_FALSE(is_agent_cli_key("Claude"));
  EXPECT_TRUE(is_agent_cli_key("droid"));
}

TEST(AgentCliTable, ListingColumns) {
  const auto& codex = find_agent_cli("codex");
  ASSERT_EQ(codex.list_models_args.size(), 2u);
  EXPECT_EQ(codex.list_models_args[0], "debug");
  EXPECT_EQ(codex.list_models_args[1], "models");
  EXPECT_EQ(codex.list_format, 0);
  EXPECT_EQ(find_agent_cli("opencode").list_format, 1);
  EXPECT_EQ(find_agent_cli("cursor").list_models_args[0], "--list-models");
  EXPECT_EQ(find_agent_cli("cursor").list_format, 2);
  for (std::string_view key : {"claude", "gemini", "droid", "copilot"}) {
    EXPECT_TRUE(find_agent_cli(key).list_models_args.empty()) << key;
    EXPECT_EQ(find_agent_cli(key).list_format, 3) << key;
  }
}

TEST(AgentCommandLine, EveryCliWithAndWithoutModel) {
  struct Row {
    std::string_view key;
    std::string_view without_model;
    std::string_view with_model;
  } rows[] = {
      {"claude", "claude --dangerously-skip-permissions 'P'", "claude --dangerously-skip-permissions --model 'M' 'P'"},
      {"codex", "codex 'P'", "codex -m 'M' 'P'"},
      {"gemini", "gemini -i 'P'", "gemini -m 'M' -i 'P'"},
      {"opencode", "opencode --prompt 'P'", "opencode -m 'M' --prompt 'P'"},
      {"cursor", "cursor-agent 'P'", "cursor-agent --model 'M' 'P'"},
      {"droid", "droid 'P'", "droid -m 'M' 'P'"},
      {"copilot", "copilot -i 'P'", "copilot --model='M' -i 'P'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const auto& cli = find_agent_cli(row.key);
    EXPECT_EQ(build_agent_command_line(cli, std::nullopt, "P"), std::string(row.without_model));
    EXPECT_EQ(build_agent_command_line(cli, "M", "P"), std::string(row.with_model));
  }
}

// Runs `sh -c 'printf %s <quoted>'` and returns what the shell printed.
std::string shell_echo(const std::string& quoted) {
  std::string script = "printf %s " + quoted;
  std::string cmd = "/bin/sh -c " + *posix_quote(script);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(PosixQuote, ShellReadsBackTheExactText) {
  // Texts a prompt path can hold: quotes of both kinds, $ and backquotes,
  // globbing and history characters, and non-ASCII letters.
  const std::string texts[] = {
      "plain",
      "it's here",
      "''",
      "a \"b\" $HOME `id` $(id) * ? [x] ! % \\n \\ ~ # ; & | < >",
      "R\xC3\xA9ka \xE2\x80\x93 #2",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto quoted = posix_quote(text);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(shell_echo(*quoted), text);
  }
}

TEST(PosixQuote, RefusesControlCharacters) {
  // A typed carriage return or line feed would end the line early; other C0
  // controls and DEL are acted on by the terminal even inside quotes.
  for (std::string text : {std::string("a\rb"), std::string("a\nb"), std::string("a\x03"), std::string("\x7f"),
                           std::string("a\0b", 3), std::string("x\xC2\x85y"), std::string("\t")}) {
    EXPECT_FALSE(posix_quote(text)) << debug_quoted(text);
    EXPECT_FALSE(build_agent_command_line(find_agent_cli("codex"), std::nullopt, text));
  }
  // U+00A0 (C2 A0) is not a control character.
  EXPECT_TRUE(posix_quote("a\xC2\xA0" "b"));
}

TEST(ModelId, AcceptedAndRefused) {
  const std::string accepted[] = {std::string(128, 'a'), "claude-sonnet-4.5", "anthropic/claude:latest", "model[1m]",
                                  "user@host", "a_b"};
  for (const auto& m : accepted) EXPECT_EQ(validate_model_id(m), std::nullopt) << m;

  const std::string refused[] = {std::string(129, 'a'), "-m", "-", "a b", "a\"b", "", "caf\xC3\xA9", "a'b", "a$b",
                                 "a;b", "a\nb"};
  for (const auto& m : refused) EXPECT_TRUE(validate_model_id(m)) << debug_quoted(m);
}

TEST(ModelId, RefusalShowsTheModelInDebugForm) {
  EXPECT_EQ(validate_model_id("a b"),
            "Invalid model id \"a b\": use letters, digits and . _ : / @ [ ] - (not starting with -, at most 128 "
            "characters)");
  EXPECT_EQ(*validate_model_id("a\"\\\n\x1b"),
            "Invalid model id \"a\\\"\\\\\\n\\u{1b}\": use letters, digits and . _ : / @ [ ] - (not starting with -, "
            "at most 128 characters)");
}

}  // namespace
}  // namespace quorvelle::swarm
