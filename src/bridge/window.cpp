#include "bridge/window.hpp"

#include "build_settings.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"

#include <boost/url/parse.hpp>

#include <cctype>

namespace quorvelle::bridge {
namespace {

namespace json = lib::json;
constexpr std::string_view kTarget = "quorvelle_lib::bridge::window";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs `op` on the calling window through the shell; logs "<command> failed: <text>".
template <typename Op>
void window_op(lib::Invocation& inv, Op op) {
  shell::WindowShell* shell = shell::WindowShell::current();
  std::optional<std::string> err = shell == nullptr ? std::optional<std::string>("no window is open") : op(*shell);
  if (err) lib::log::warn(kTarget, "{} failed: {}", inv.command(), *err);
}

}  // namespace

std::optional<std::string> normalized_https_url(std::string_view url) {
  // WHATWG trims leading and trailing C0 controls and spaces.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme()) return std::nullopt;
  const auto& u = *parsed;
  if (lower(u.scheme()) != "https") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  std::string out = "https://";
  if (u.has_userinfo() && !u.encoded_userinfo().empty()) out += std::string(u.encoded_userinfo()) + "@";
  out += lower(u.encoded_host());
  if (u.has_port() && !u.port().empty() && u.port() != "443") out += ":" + std::string(u.port());
  out += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

lib::CommandList window_commands(WindowHooks hooks) {
  return {
    lib::sync_command("window_minimize", [](lib::Invocation& inv) -> json::value {
      window_op(inv, [&](shell::WindowShell& s) { return s.minimize(inv.window()); });
      return nullptr;
    }),

    lib::sync_command("window_maximize", [](lib::Invocation& inv) -> json::value {
      window_op(inv, [&](shell::WindowShell& s) {
        auto maximized = s.is_maximized(inv.window());
        return maximized.value_or(false) ? s.unmaximize(inv.window()) : s.maximize(inv.window());
      });
      return nullptr;
    }),

    lib::sync_command("window_close", [request_close = hooks.request_close](lib::Invocation& inv) -> json::value {
      if (request_close) request_close(inv.app());
      return nullptr;
    }),

    lib::sync_command("window_confirm_close", [stop_all = hooks.stop_all](lib::Invocation& inv) -> json::value {
      if (stop_all) stop_all(inv.app());
      window_op(inv, [&](shell::WindowShell& s) { return s.destroy(inv.window()); });
      return nullptr;
    }),

    lib::sync_command("window_open_external", [](lib::Invocation& inv) -> json::value {
      auto url = inv.required<std::string>("url");
      auto normalized = normalized_https_url(url);
      if (!normalized) {
        lib::log::warn(kTarget, "window_open_external rejected a non-https URL");
        return nullptr;
      }
      if (auto err = shell::OpenerPlugin::open_url(*normalized)) {
        lib::log::warn(kTarget, "window_open_external failed: {}", *err);
      }
      return nullptr;
    }),

    lib::sync_command("system_get_info", [](lib::Invocation&) -> json::value {
      auto info = shell::OsPlugin::info();
      json::object o;
      o["platform"] = info.platform;
      o["arch"] = info.arch;
      o["version"] = info.version;
      return o;
    }),

    lib::sync_command("app_get_version", [](lib::Invocation&) -> json::value { return json::string(build::kVersion); }),
  };
}

}  // namespace quorvelle::bridge
