// One chat turn: the provider's agent CLI started once in the chosen folder,
// the question on its standard input, its JSON answer read under output caps
// and a deadline, with cancellation honoured throughout.
//
// The child runs with an argument vector only (no shell), in a session of
// its own; a cancel, the deadline or an output over its cap kills the whole
// session, including anything that started a group or session of its own.
#pragma once

#include "chat/chat_registry.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::chat {

struct ChatResult {
  bool success = false;
  std::string text;
  std::optional<std::string> error;
  bool cancelled = false;

  static ChatResult ok(std::string answer) { return {true, std::move(answer), std::nullopt, false}; }
  static ChatResult failure(std::string message, bool was_cancelled = false) {
    return {false, {}, std::move(message), was_cancelled};
  }
  bool operator==(const ChatResult&) const = default;
};

// Removed from the child's environment, in this order.
inline constexpr std::array<std::string_view, 9> kChatRemovedEnv = {
    "OPENAI_API_KEY",   "CODEX_API_KEY",  "ANTHROPIC_API_KEY",         "ANTHROPIC_AUTH_TOKEN",
    "GEMINI_API_KEY",   "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "XAI_API_KEY",
    "KILO_AUTH_CONTENT"};

inline constexpr std::size_t kChatStdoutCap = 2000000;  // more is over the limit
inline constexpr std::size_t kChatStderrCap = 65536;

struct ChatLimits {
  std::chrono::milliseconds deadline{600000};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds hand_over{3000};
};

struct ChatCommandLine {
  std::string program;
  std::vector<std::string> args;
};

// The program and arguments for a provider and mode, or the error text
// ("Invalid chat mode." is checked first, then "Choose Claude Code, Codex,
// Gemini or Grok.").
std::variant<ChatCommandLine, std::string> chat_cli_args(std::string_view provider, std::string_view mode);

// The answer in a CLI's output, or the error text.
struct ParsedChat {
  std::optional<std::string> answer;
  std::string error;
};
ParsedChat parse_chat_response(std::string_view provider, std::string_view output);

struct ChatTurn {
  std::string provider;
  std::string mode;
  std::string prompt;
  std::optional<std::string> model;
  std::filesystem::path folder;        // resolved and existing
  std::filesystem::path settings_dir;  // the provider-settings folder
};

// Runs one turn to its end. Blocking: call it on the blocking pool.
ChatResult chat_runner(const ChatTurn& turn, std::shared_ptr<RunningCli> handle, const ChatLimits& limits = {});

}  // namespace quorvelle::chat
