/*
 * Checks a chat request, runs it as one turn and lets other threads cancel it by id. A request is
 * refused with a text before anything starts, and only one that passes gets a handle in the app's
 * ChatRegistry. The registry and the turn share that handle, which is how a cancel from another
 * thread reaches the child process. Registration must come before the turn and removal after it on
 * every path, or the id would keep occupying a slot.
 */
#include "chat/chat_request.hpp"

#include "lib/app.hpp"
#include "security/allowed_dirs.hpp"

#include <cctype>

namespace quorvelle::chat {
namespace {

bool all_hex(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// Needs 36 characters: dashes at 8, 13, 18 and 23, and 32 hexadecimal digits elsewhere. The
// callers' substr calls rely on the size check here.
bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case already.
bool lower_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool grok_model_valid(std::string_view m) {
  constexpr std::string_view prefix = "xai/grok-";
  // The prefix is 9 bytes, so the minimum of 10 demands at least one character after it.
  if (m.size() < 10 || m.size() > 120 || m.substr(0, prefix.size()) != prefix) return false;
  for (unsigned char c : m.substr(prefix.size())) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

constexpr const char* kInvalidText = "Invalid chat request. Grok requires an xai/grok model from kilo models xai.";

}  // namespace

bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) return all_hex(t);
  if (t.size() == 36) return hyphenated(t);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated(t.substr(1, 36));
  // 45 is the 9 bytes of "urn:uuid:" plus the 36 of the hyphenated form.
  if (t.size() == 45 && lower_prefix(t, "urn:uuid:")) return hyphenated(t.substr(9));
  return false;
}

// Decodes one UTF-8 sequence at a time and stops at the first character that is not white space.
// The bytes E3 80 80 give 3, then 0xC0, then 0x3000, which is a space. Empty text gives false.
bool has_non_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    std::size_t len = 1;
    if (b >= 0xF0) {
      len = 4;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      c = b & 0x1F;
    }
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!unicode_space(c)) return true;
    i += len;
  }
  return false;
}

bool chat_request_valid(const ChatRequest& r) {
  if (!is_uuid_text(r.id)) return false;
  if (!has_non_space(r.prompt)) return false;
  if (r.prompt.size() > kChatPromptMaxBytes) return false;
  // Provider and mode are checked by building the command line; the string alternative is its
  // error text.
  if (std::holds_alternative<std::string>(chat_cli_args(r.provider, r.mode))) return false;
  // Grok must name a model, while the other providers must not carry one.
  if (r.provider == "grok") return r.model && grok_model_valid(*r.model);
  return !r.model.has_value();
}

std::optional<std::filesystem::path> provider_settings_dir(lib::AppContext& app) {
  const auto& data = app.app_data_dir();
  if (!data) return std::nullopt;
  return *data / "provider-settings";
}

ChatResult run_chat_request(lib::AppContext& app, const ChatRequest& request, const ChatLimits& limits) {
  if (!chat_request_valid(request)) return ChatResult::failure(kInvalidText);
  auto settings = provider_settings_dir(app);
  if (!settings) return ChatResult::failure("Cannot locate app settings.");
  auto folder = security::resolve_allowed_folder(app, request.folder);
  if (folder) folder = security::existing_dir_or_none(*folder);
  if (!folder) return ChatResult::failure("Choose an accessible working folder first.");

  auto* registry = app.state().try_get<ChatRegistry>();
  if (registry == nullptr) return ChatResult::failure("The chat worker stopped unexpectedly.");
  auto handle = std::make_shared<RunningCli>();
  if (!registry->try_insert(request.id, handle)) {
    return ChatResult::failure("Another request is still running. Wait or stop it first.");
  }
  ChatResult result;
  // Catching everything here makes sure that the removal below runs even when the turn throws.
  try {
    ChatTurn turn{request.provider, request.mode, request.prompt, request.model, *folder, *settings};
    result = chat_runner(turn, handle, limits);
  } catch (...) {
    result = ChatResult::failure("The chat worker stopped unexpectedly.");
  }
  registry->remove(request.id);
  handle.reset();  // the last reference ends anything still running
  return result;
}

bool cancel_chat_request(lib::AppContext& app, const std::string& id) {
  auto* registry = app.state().try_get<ChatRegistry>();
  if (registry == nullptr) return false;
  // The copied shared pointer keeps the handle alive if the turn ends meanwhile, and the registry
  // lock is already free during the kill.
  auto handle = registry->find(id);
  if (!handle) return false;
  try {
    cancel_running_cli(*handle);
  } catch (...) {
    // A failed cancel is ignored; the request still ends through its turn.
  }
  return true;
}

void cancel_all_chats(lib::AppContext& app) {
  if (auto* registry = app.state().try_get<ChatRegistry>()) registry->cancel_all();
}

}  // namespace quorvelle::chat
