/*
 * Brings the application up on an already built shell: setup_app creates the window, prepares
 * voice, queues background work and publishes the context last. Errors come back as optional text,
 * where an empty optional means success, and the first error ends the sequence. The published
 * context sits in one mutex-guarded cell that store_app_handle fills and app_handle reads.
 */
#include "app/setup.hpp"

#include "lib/log.hpp"
#include "localdata/keyring_report.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/mcp_state.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "pty/shell_path.hpp"
#include "settings/config_store.hpp"
#include "shell/app_config.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"
#include "voice/dictation.hpp"
#include "voice/shortcut_registry.hpp"
#include "voice/voice_settings.hpp"

#include <fstream>
#include <mutex>

namespace quorvelle::app {
namespace {

namespace asio = lib::asio;
namespace log = lib::log;

constexpr std::string_view kSetupLog = "quorvelle_lib";

std::mutex g_handle_mutex;
std::shared_ptr<AppContext> g_handle;  // guarded by g_handle_mutex; filled once

}  // namespace

std::optional<std::string> main_window_missing(const shell::AppConfig& config) {
  if (shell::find_window_config(config, "main") != nullptr) return std::nullopt;
  return "The main window is missing from " + std::string(shell::app_config_file_name());
}

std::optional<voice::VoiceSettings> read_voice_settings_file(const std::filesystem::path& file) {
  return voice::read_voice_settings_file(file);
}

json::value voice_status_json(const voice::VoiceService& voice) { return voice::voice_status_json(voice.status()); }

void set_voice_idle(AppContext& app, std::optional<std::string> error) { voice::set_voice_idle(app, std::move(error)); }

// A missing data folder or a refused capability fails setup, while a bad settings file or a
// refused shortcut does not: voice then runs on defaults or goes idle with the error.
std::optional<std::string> setup_voice(shell::WindowShell& shell) {
  {
    // The authority's mutex is held only for this block, so the file and shortcut work below runs
    // without it.
    std::lock_guard lock(shell.authority().mutex());
    auto capability = shell::parse_capability(shell::kVoiceWidgetCapability);
    if (!capability) {
      std::fputs("invalid capability\n", stderr);
      std::abort();
    }
    if (auto err = shell.authority().add_capability(*capability)) return err;
  }
  const auto& dir = shell.app().app_data_dir();
  if (!dir) return std::string("unable to resolve the application data folder (no home folder)");
  const auto file = *dir / "voice-settings.json";
  auto loaded = read_voice_settings_file(file);
  std::error_code ec;
  // A missing file is the normal first-run case and stays silent; only an existing file that gave
  // no settings is warned about. The error_code overload reports a failed lookup without throwing.
  if (!loaded && std::filesystem::exists(file, ec)) {
    log::warn(kSetupLog, "{} is not valid voice settings; using the defaults", file.string());
  }
  auto settings = loaded.value_or(voice::VoiceSettings{});
  auto& voice = shell.app().state().get<voice::VoiceService>();
  voice.replace_settings(settings);
  if (settings.enabled) {
    voice::GlobalShortcutRegistry shortcuts(shell.plugin<shell::GlobalShortcutPlugin>(), shell.app(), true);
    if (auto err = voice::register_voice_shortcut(shortcuts, settings.shortcut)) set_voice_idle(shell.app(), *err);
  }
  return std::nullopt;
}

std::future<void> start_mcp_autostart_task(std::shared_ptr<AppContext> app) { return mcp::start_auto(std::move(app)); }

void store_app_handle(std::shared_ptr<AppContext> app) {
  std::lock_guard lock(g_handle_mutex);
  // A second call leaves the first context in place and drops its argument.
  if (!g_handle) g_handle = std::move(app);
}

// Returns a shared reference of the caller's own, or null until setup_app has reached its last
// step.
std::shared_ptr<AppContext> app_handle() {
  std::lock_guard lock(g_handle_mutex);
  return g_handle;
}

std::optional<std::string> setup_app(shell::WindowShell& shell) {
  // Must come before the next line, which dereferences the lookup result that is null when "main"
  // is not configured.
  if (auto err = main_window_missing(shell.config())) return err;
  if (auto err = shell.create_window(*shell::find_window_config(shell.config(), "main"))) return err;
  if (auto err = setup_voice(shell)) return err;
  auto app = shell.app_ptr();
  // The credential store's state is known before a page asks for it.
  platform::keychain_refresh_status();
  // What an earlier run left unanswered in the keyring is reported by this one.
  if (const auto& dir = app->app_data_dir()) {
    // The job may run after this scope has ended, so it captures its own copy of the path.
    lib::asio::post(app->runtime().blocking(), [dir = *dir] {
      localdata::adopt_unfinished_keyring_changes(dir);
      platform::keyring_remove_left_mark_temps();
    });
  }
  // Where agent CLIs are looked for is known before a page asks whether one is installed.
  lib::asio::post(app->runtime().blocking(), [] { pty::learned_shell_path(); });
  start_mcp_autostart_task(app);
  store_app_handle(app);
  return std::nullopt;
}

}  // namespace quorvelle::app
