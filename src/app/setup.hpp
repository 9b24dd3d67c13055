// The setup hook: runs once on the main thread when the event loop is ready.
// It creates the window "main", adds the dictation widget's permissions,
// loads the voice settings, starts the MCP auto-start task and publishes the
// application handle.
#pragma once

#include "lib/app.hpp"
#include "voice/voice_service.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace quorvelle::shell {
class WindowShell;
struct AppConfig;
}  // namespace quorvelle::shell

namespace quorvelle::app {

using lib::AppContext;
namespace json = lib::json;

std::optional<std::string> setup_app(shell::WindowShell& shell);
std::optional<std::string> setup_voice(shell::WindowShell& shell);

// "The main window is missing from <configuration file>" when the
// configuration has no window labelled exactly "main".
std::optional<std::string> main_window_missing(const shell::AppConfig& config);

// The voice settings in `voice-settings.json`, or nothing when the file is
// missing, unreadable, 4096 bytes or longer, not one settings object (the
// five text keys required, `enabled` optional, nothing else), or invalid.
std::optional<voice::VoiceSettings> read_voice_settings_file(const std::filesystem::path& file);

// Starts the local MCP server when `mcp.autoStart` is exactly true, as a
// task; the future is ready when it has finished.
std::future<void> start_mcp_autostart_task(std::shared_ptr<AppContext> app);

// The application-handle cell: filled once by the setup hook.
void store_app_handle(std::shared_ptr<AppContext> app);
std::shared_ptr<AppContext> app_handle();

// The voice status {state, level, error} as sent with `voice://status`.
json::value voice_status_json(const voice::VoiceService& voice);

// Sets the dictation state to idle with `error` and sends `voice://status`
// to "main" and then "voice-widget".
void set_voice_idle(AppContext& app, std::optional<std::string> error);

}  // namespace quorvelle::app
