// A chat request from the page: its checks, its registration among the
// running requests, and its turn.
#pragma once

#include "chat/chat_runner.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::chat {

inline constexpr std::size_t kChatPromptMaxBytes = 100000;

struct ChatRequest {
  std::string id;
  std::string provider;
  std::string folder;
  std::string prompt;
  std::string mode;
  std::optional<std::string> model;
};

// True for 32 hexadecimal digits, the hyphenated form, either in braces, or
// the "urn:uuid:" form.
bool is_uuid_text(std::string_view text);

// True when `text` holds something besides Unicode white space.
bool has_non_space(std::string_view text);

// True when every field is acceptable (the single refusal text covers all).
bool chat_request_valid(const ChatRequest& request);

// "provider-settings" in the application data folder, not created here.
std::optional<std::filesystem::path> provider_settings_dir(lib::AppContext& app);

// The whole request: checks, registration in the app's ChatRegistry, the
// turn, deregistration. Blocking: call it on the blocking pool.
ChatResult run_chat_request(lib::AppContext& app, const ChatRequest& request, const ChatLimits& limits = {});

// Cancels the registered request `id`; false when none is registered.
// Blocking for as long as the kill takes.
bool cancel_chat_request(lib::AppContext& app, const std::string& id);

// Cancels every running request (stop-all, shutdown).
void cancel_all_chats(lib::AppContext& app);

}  // namespace quorvelle::chat
