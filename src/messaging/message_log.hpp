// The message log: one compact JSON line per sent message in
// <application data folder>/messaging/messages.jsonl, the previous generation
// in messages.1.jsonl. Appends and rotation are serialised by one
// process-wide lock; each line goes to the file in one write, and a line left
// unfinished by a crash is closed before the next one is written, so a
// reader loses at most that line.
#pragma once

#include "lib/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvelle::messaging {

inline constexpr std::uint64_t kMessageLogRotateBytes = 5242880;  // 5 MiB
inline constexpr std::string_view kMessageLogFolder = "messaging";
inline constexpr std::string_view kMessageLogName = "messages.jsonl";
inline constexpr std::string_view kMessageLogPreviousName = "messages.1.jsonl";

// {"ts","messageId","from","fromName","to","toName","workspaceId","delivered","reason","body"}
struct MessageLogEntry {
  std::string ts;
  std::string message_id;
  std::string from;
  std::string from_name;
  std::string to;
  std::string to_name;
  std::optional<std::string> workspace_id;
  bool delivered = false;
  std::optional<std::string> reason;
  std::string body;
};

// The compact JSON object followed by a line feed.
std::string message_log_line(const MessageLogEntry& entry);

// Appends the entry under <app_data_dir>/messaging, rotating first when the
// current file has reached `rotate_at` bytes. Nothing, or the error's text.
std::optional<std::string> append_message_log(const std::filesystem::path& app_data_dir, const MessageLogEntry& entry,
                                              std::uint64_t rotate_at = kMessageLogRotateBytes);

}  // namespace quorvelle::messaging
