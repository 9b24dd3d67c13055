#include "app/setup.hpp"

#include "lib/log.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/mcp_state.hpp"
#include "settings/config_store.hpp"
#include "shell/app_config.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"
#include "voice/voice_settings.hpp"

#include <cmath>
#include <fstream>
#include <mutex>

namespace quorvelle::app {
namespace {

namespace asio = lib::asio;
namespace log = lib::log;

constexpr std::string_view kTarget = "quorvelle_lib";
constexpr std::size_t kMaxVoiceSettingsBytes = 4095;

std::mutex g_handle_mutex;
std::shared_ptr<AppContext> g_handle;  // guarded by g_handle_mutex; filled once

// Until dictation lands, the settings read from the file are accepted when
// their texts are not empty and the shortcut follows its rule; the other
// dictation rules come with dictation.
bool voice_settings_valid(const voice::VoiceSettings& s) {
  return !s.provider.empty() && !s.model.empty() && !s.language.empty() && !s.output_target.empty() &&
         !voice::voice_shortcut_error(s.shortcut);
}

// Registers the dictation shortcut system-wide. Its handler belongs to
// dictation, which starts and stops a recording on it.
std::optional<std::string> register_voice_shortcut(shell::WindowShell& shell, const std::string& shortcut) {
  auto* shortcuts = shell.plugin<shell::GlobalShortcutPlugin>();
  if (shortcuts == nullptr) return std::string("shortcut unavailable");
  if (auto err = shortcuts->register_shortcut(shortcut, [](shell::ShortcutState) {})) {
    log::debug(kTarget, "the dictation shortcut could not be registered: {}", *err);
    return std::string("shortcut unavailable");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> main_window_missing(const shell::AppConfig& config) {
  if (shell::find_window_config(config, "main") != nullptr) return std::nullopt;
  return "The main window is missing from " + std::string(shell::app_config_file_name());
}

std::optional<voice::VoiceSettings> read_voice_settings_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  while (in && text.size() <= kMaxVoiceSettingsBytes) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || text.size() > kMaxVoiceSettingsBytes) return std::nullopt;
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok || !v.is_object() || lib::has_duplicate_keys(text)) return std::nullopt;
  const auto& o = v.get_object();
  voice::VoiceSettings s;
  std::size_t known = 0;
  auto text_key = [&](std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    ++known;
    return true;
  };
  if (!text_key("provider", s.provider) || !text_key("model", s.model) || !text_key("language", s.language) ||
      !text_key("shortcut", s.shortcut) || !text_key("outputTarget", s.output_target)) {
    return std::nullopt;
  }
  if (auto it = o.find("enabled"); it != o.end()) {
    if (!it->value().is_bool()) return std::nullopt;
    s.enabled = it->value().get_bool();
    ++known;
  }
  if (known != o.size()) return std::nullopt;
  if (!voice_settings_valid(s)) return std::nullopt;
  return s;
}

json::value voice_status_json(const voice::VoiceService& voice) {
  json::object o;
  o["state"] = voice.state();
  float level = voice.level();
  if (std::isfinite(level)) o["level"] = static_cast<double>(level);
  else o["level"] = nullptr;
  if (auto e = voice.last_error()) o["error"] = *e;
  else o["error"] = nullptr;
  return o;
}

void set_voice_idle(AppContext& app, std::optional<std::string> error) {
  auto& voice = app.state().get<voice::VoiceService>();
  voice.set_idle(std::move(error));
  json::value status = voice_status_json(voice);
  app.emit_to("main", "voice://status", status);
  app.emit_to("voice-widget", "voice://status", status);
}

std::optional<std::string> setup_voice(shell::WindowShell& shell) {
  {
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
  if (!loaded && std::filesystem::exists(file, ec)) {
    log::warn(kTarget, "{} is not valid voice settings; using the defaults", file.string());
  }
  auto settings = loaded.value_or(voice::VoiceSettings{});
  auto& voice = shell.app().state().get<voice::VoiceService>();
  voice.replace_settings(settings);
  if (settings.enabled) {
    if (auto err = register_voice_shortcut(shell, settings.shortcut)) set_voice_idle(shell.app(), *err);
  }
  return std::nullopt;
}

std::future<void> start_mcp_autostart_task(std::shared_ptr<AppContext> app) { return mcp::start_auto(std::move(app)); }

void store_app_handle(std::shared_ptr<AppContext> app) {
  std::lock_guard lock(g_handle_mutex);
  if (!g_handle) g_handle = std::move(app);
}

std::shared_ptr<AppContext> app_handle() {
  std::lock_guard lock(g_handle_mutex);
  return g_handle;
}

std::optional<std::string> setup_app(shell::WindowShell& shell) {
  if (auto err = main_window_missing(shell.config())) return err;
  if (auto err = shell.create_window(*shell::find_window_config(shell.config(), "main"))) return err;
  if (auto err = setup_voice(shell)) return err;
  auto app = shell.app_ptr();
  start_mcp_autostart_task(app);
  store_app_handle(app);
  return std::nullopt;
}

}  // namespace quorvelle::app
