/*
 * Turns the JSON configuration text built into the program into an AppConfig, checking its shape
 * on the way. Small readers fetch one key each and report a mismatch through bad(), which throws,
 * so a caller gets a complete configuration or an exception. Keys that no reader asks for are
 * ignored. build_app_config then adds the icon, the assets and an Authority already holding the
 * main capability, while compiled_app_config stops after parsing.
 */
#include "shell/app_config.hpp"

#include "app_config_text.hpp"

#include <cmath>
#include <stdexcept>

namespace quorvelle::shell {
namespace {

namespace json = lib::json;

[[noreturn]] void bad(const std::string& what) {
  throw std::runtime_error(std::string(kAppConfigFileName) + ": " + what);
}

// An absent optional key yields an empty string, but a key that is present with another type
// throws even when it is optional.
std::string text_of(const json::object& o, std::string_view key, bool required = true) {
  auto v = o.if_contains(key);
  if (v == nullptr) {
    if (required) bad("missing `" + std::string(key) + "`");
    return {};
  }
  if (!v->is_string()) bad("`" + std::string(key) + "` must be a string");
  return std::string(v->get_string());
}

// Leaves `out` untouched when the key is absent, so the default member values in WindowConfig
// survive. The integer reader below works the same way.
void read_bool(const json::object& o, std::string_view key, bool& out) {
  auto v = o.if_contains(key);
  if (v == nullptr) return;
  if (!v->is_bool()) bad("`" + std::string(key) + "` must be a boolean");
  out = v->get_bool();
}

void read_int(const json::object& o, std::string_view key, int& out) {
  auto v = o.if_contains(key);
  if (v == nullptr) return;
  // The conversion reports failure through its result instead of throwing, so a string or an
  // out-of-range number gets the same message as 0 or -5.
  auto n = json::try_value_to<int>(*v);
  if (!n || *n <= 0) bad("`" + std::string(key) + "` must be a positive integer");
  out = *n;
}

void read_opt_int(const json::object& o, std::string_view key, std::optional<int>& out) {
  // Presence is tested here because read_int would leave n at 0 for an absent key, and the
  // optional would then hold a limit of 0 instead of staying empty.
  if (o.if_contains(key) == nullptr) return;
  int n = 0;
  read_int(o, key, n);
  out = n;
}

WindowConfig parse_window(const json::value& v) {
  if (!v.is_object()) bad("a window must be an object");
  const auto& o = v.get_object();
  WindowConfig w;
  w.label = text_of(o, "label");
  // Guarded by presence so that a missing url keeps the default "index.html"; an optional text_of
  // would overwrite it with an empty string.
  if (o.if_contains("url")) w.url = text_of(o, "url");
  w.title = text_of(o, "title", false);
  read_bool(o, "create", w.create);
  read_int(o, "width", w.width);
  read_int(o, "height", w.height);
  read_opt_int(o, "minWidth", w.min_width);
  read_opt_int(o, "minHeight", w.min_height);
  read_opt_int(o, "maxWidth", w.max_width);
  read_opt_int(o, "maxHeight", w.max_height);
  read_bool(o, "center", w.center);
  read_bool(o, "decorations", w.decorations);
  read_bool(o, "resizable", w.resizable);
  read_bool(o, "maximizable", w.maximizable);
  read_bool(o, "minimizable", w.minimizable);
  read_bool(o, "closable", w.closable);
  read_bool(o, "focus", w.focus);
  read_bool(o, "visible", w.visible);
  read_bool(o, "dragDropEnabled", w.drag_drop);
  read_bool(o, "fullscreen", w.fullscreen);
  read_bool(o, "maximized", w.maximized);
  read_bool(o, "alwaysOnTop", w.always_on_top);
  read_bool(o, "skipTaskbar", w.skip_taskbar);
  read_bool(o, "incognito", w.incognito);
  read_bool(o, "zoomHotkeysEnabled", w.zoom_hotkeys);
  return w;
}

}  // namespace

std::string_view app_config_file_name() { return kAppConfigFileName; }

AppConfig parse_app_config(std::string_view text) {
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok || !v.is_object()) bad("not a JSON object");
  const auto& root = v.get_object();
  AppConfig c;
  c.product_name = text_of(root, "productName");
  c.version = text_of(root, "version");
  c.identifier = text_of(root, "identifier");
  c.description = text_of(root, "description", false);
  // Without `app` or its `windows` the window list stays empty, and without `csp` the policy does.
  // Both are accepted here, so callers have to cope with finding no window.
  if (auto app = root.if_contains("app")) {
    if (!app->is_object()) bad("`app` must be an object");
    if (auto windows = app->get_object().if_contains("windows")) {
      if (!windows->is_array()) bad("`windows` must be an array");
      for (const auto& w : windows->get_array()) c.windows.push_back(parse_window(w));
    }
    if (auto security = app->get_object().if_contains("security")) {
      if (!security->is_object()) bad("`security` must be an object");
      if (auto csp = security->get_object().if_contains("csp")) {
        if (!csp->is_object()) bad("`csp` must be an object of directives");
        for (const auto& [k, sources] : csp->get_object()) {
          if (!sources.is_string()) bad("a policy directive's sources must be a string");
          c.csp[std::string(k)] = std::string(sources.get_string());
        }
      }
    }
  }
  if (auto plugins = root.if_contains("plugins")) {
    if (!plugins->is_object()) bad("`plugins` must be an object");
    // Copied out of the document, because `v` is destroyed when this function returns. The
    // settings inside are not checked here.
    c.plugins = plugins->get_object();
  }
  return c;
}

std::vector<std::uint8_t> default_icon_rgba() {
  std::vector<std::uint8_t> px(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Distance from the pixel's centre to the icon's centre at (8, 8). Pixel (7, 7) gives about
      // 0.71 and falls in the dot, (7, 2) gives about 5.52 and falls in the disc, (7, 0) gives
      // about 7.52 and falls in the ring.
      double d = std::hypot(x + 0.5 - 8.0, y + 0.5 - 8.0);
      std::uint8_t* p = &px[(y * 16 + x) * 4];
      auto set = [p](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        p[0] = r; p[1] = g; p[2] = b; p[3] = 255;
      };
      // Tested from the inside out, so each radius only needs an upper bound. Pixels beyond 7.6,
      // such as the corners, keep the zero fill and are fully transparent.
      if (d <= 1.6) set(249, 115, 22);        // centre dot
      else if (d <= 6.0) set(13, 17, 23);     // disc
      else if (d <= 7.6) set(249, 115, 22);   // ring
    }
  }
  return px;
}

std::shared_ptr<AppConfig> build_app_config(const std::vector<std::string>& app_commands) {
  auto c = std::make_shared<AppConfig>(parse_app_config(kAppConfigText));
  c->icon_rgba = default_icon_rgba();
  // Only the address is kept, so the asset set has to outlive the configuration.
  c->assets = &embedded_assets();
  c->authority = std::make_shared<Authority>(builtin_manifests(app_commands));
  // A reference that resolves to no permission stops the build here, so no configuration is
  // returned with only part of its permissions.
  if (auto err = c->authority->add_capability(main_capability(app_commands))) throw std::runtime_error(*err);
  return c;
}

AppConfig compiled_app_config() { return parse_app_config(kAppConfigText); }

// The pointer refers into config.windows and becomes invalid when that vector is changed or
// destroyed. Null means that no label matched.
const WindowConfig* find_window_config(const AppConfig& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace quorvelle::shell
