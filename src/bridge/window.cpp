#include "bridge/window.hpp"

#include "build_settings.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "lib/url.hpp"
#include "shell/clipboard.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"

namespace quorvelle::bridge {
namespace {

namespace json = lib::json;
constexpr std::string_view kWindowLog = "quorvelle_lib::bridge::window";

// Runs `op` on the calling window through the shell; logs "<command> failed: <text>".
// How long a paste waits for the clipboard's owner. An owner answers in
// milliseconds; one that is hung must not leave the paste waiting for ever.
constexpr std::chrono::milliseconds kClipboardDeadline{3000};

// {success, text}: the text of the clipboard, or with {selection: "primary"}
// of the primary selection (what a middle click pastes), as the window's own
// text fields paste it. The page's clipboard read takes only owners that
// offer text/plain, and many X programs offer only UTF8_STRING or STRING;
// here the toolkit asks for any of them. The page cannot read the primary
// selection at all. The request goes out from the main loop's thread and the
// answer comes back through it: nothing there waits for the owner.
lib::asio::awaitable<json::value> clipboard_read_text(lib::Invocation inv) {
  using Answer = std::optional<std::string>;
  auto name = inv.optional<std::string>("selection").value_or("clipboard");
  if (name != "clipboard" && name != "primary")
    throw lib::Rejection(inv.invalid_text("selection", "expected \"clipboard\" or \"primary\""));
  auto selection = name == "primary" ? shell::Selection::primary : shell::Selection::clipboard;
  auto exec = co_await lib::asio::this_coro::executor;
  auto initiate = [exec, selection](auto handler) {
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    shell::run_on_main([exec, held, selection] {
      shell::request_clipboard_text(selection, kClipboardDeadline, [exec, held](Answer text) {
        lib::asio::post(exec, [held, text = std::move(text)]() mutable {
          auto answer = std::move(*held);
          std::move(answer)(std::move(text));
        });
      });
    });
  };
  Answer text = co_await lib::asio::async_initiate<const lib::asio::use_awaitable_t<>, void(Answer)>(
      std::move(initiate), lib::asio::use_awaitable);
  if (!text) {
    lib::log::warn(kWindowLog, "clipboard_read_text: the {} selection's owner did not answer", name);
    co_return json::object{{"success", false},
                           {"error", name == "primary" ? "the primary selection's owner did not answer"
                                                       : "the clipboard's owner did not answer"}};
  }
  co_return json::object{{"success", true}, {"text", std::move(*text)}};
}

template <typename Op>
void window_op(lib::Invocation& inv, Op op) {
  shell::WindowShell* shell = shell::WindowShell::current();
  std::optional<std::string> err = shell == nullptr ? std::optional<std::string>("no window is open") : op(*shell);
  if (err) lib::log::warn(kWindowLog, "{} failed: {}", inv.command(), *err);
}

}  // namespace

std::optional<std::string> normalized_https_url(std::string_view url) {
  auto parsed = lib::parse_url(url);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return std::nullopt;
  return parsed->href();
}

namespace {

lib::CommandList title_bar_commands(const WindowHooks& hooks) {
  return {
      lib::sync_command("window_minimize",
                        [](lib::Invocation& inv) -> json::value {
                          window_op(inv, [&](shell::WindowShell& s) { return s.minimize(inv.window()); });
                          return nullptr;
                        }),

      lib::sync_command("window_maximize",
                        [](lib::Invocation& inv) -> json::value {
                          window_op(inv, [&](shell::WindowShell& s) {
                            auto maximized = s.is_maximized(inv.window());
                            return maximized.value_or(false) ? s.unmaximize(inv.window()) : s.maximize(inv.window());
                          });
                          return nullptr;
                        }),

      lib::sync_command("window_close",
                        [request_close = hooks.request_close](lib::Invocation& inv) -> json::value {
                          if (request_close) request_close(inv.app());
                          return nullptr;
                        }),

      // Answers at once; the window closes once every process is gone. The
      // stopping waits on the blocking pool, never on the window's thread.
      lib::sync_command("window_confirm_close",
                        [stop_all = hooks.stop_all](lib::Invocation& inv) -> json::value {
                          auto close = [inv]() mutable {
                            shell::post_to_main([inv]() mutable {
                              window_op(inv, [&](shell::WindowShell& s) { return s.destroy(inv.window()); });
                            });
                          };
                          if (stop_all) stop_all(inv.app(), std::move(close));
                          else close();
                          return nullptr;
                        }),

      lib::sync_command("window_open_external",
                        [](lib::Invocation& inv) -> json::value {
                          auto url = inv.required<std::string>("url");
                          auto normalized = normalized_https_url(url);
                          if (!normalized) {
                            lib::log::warn(kWindowLog, "window_open_external rejected a non-https URL");
                            return nullptr;
                          }
                          if (auto err = shell::OpenerPlugin::open_url(*normalized)) {
                            lib::log::warn(kWindowLog, "window_open_external failed: {}", *err);
                          }
                          return nullptr;
                        }),

      lib::sync_command("system_get_info",
                        [](lib::Invocation&) -> json::value {
                          auto info = shell::OsPlugin::info();
                          json::object o;
                          o["platform"] = info.platform;
                          o["arch"] = info.arch;
                          o["version"] = info.version;
                          return o;
                        }),

      lib::sync_command("app_get_version",
                        [](lib::Invocation&) -> json::value { return json::string(build::kVersion); }),
  };
}

}  // namespace

lib::CommandList window_commands(WindowHooks hooks) {
  lib::CommandList list = title_bar_commands(hooks);
  list.push_back(lib::async_command("clipboard_read_text", clipboard_read_text));
  // {unsaved}: the page holds editor edits not saved yet (or no longer).
  list.push_back(lib::sync_command("window_set_unsaved_edits", [set = hooks.set_unsaved_edits](lib::Invocation& inv) {
    bool unsaved = inv.required<bool>("unsaved");
    if (set) set(unsaved);
    return json::value(nullptr);
  }));
  return list;
}

}  // namespace quorvelle::bridge
