/*
 * Gives the application its desktop services as plugins: `start` reads settings or keeps the
 * shell, and later calls act on them. Where an operation returns an optional text, the text is an
 * error and nothing means success. Exits and message dialogs are passed to the main thread,
 * because their callers may be elsewhere. Global shortcuts carry the most state: a text is parsed
 * into a key symbol and a modifier mask, which index the table of grabs that registering fills,
 * the X event filter searches and unregistering empties.
 */
#include "shell/plugins.hpp"

#include "lib/log.hpp"
#include "platform/engine_env.hpp"
#include "platform/folder_picker.hpp"
#include "shell/main_thread.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace quorvelle::shell {
namespace {

constexpr std::string_view kPluginsLog = "quorvelle_lib::shell::plugins";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- updater ---------------------------------------------------------------

void UpdaterPlugin::start(WindowShell& shell) {
  configured_ = updater_configured(shell.config().plugins);
  // When no configuration comes back, `config_` keeps its default value.
  if (auto c = updater_config(shell.config().plugins)) config_ = std::move(*c);
}

// ---- notification ----------------------------------------------------------

void NotificationPlugin::start(WindowShell& shell) {
  // The libnotify state belongs to the whole process, hence the check. A failed start is not
  // reported here; `show` finds it and returns an error.
  if (!notify_is_initted()) notify_init(shell.config().product_name.c_str());
}

std::optional<std::string> NotificationPlugin::show(const std::string& title, const std::string& body) const {
  if (!notify_is_initted()) return std::string("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error) != FALSE;
  g_object_unref(n);
  if (ok) return std::nullopt;
  // Covers a refusal that came without a GError. The message is copied into `text` because freeing
  // the error frees it too.
  std::string text = error != nullptr ? error->message : "the notification service refused the notification";
  if (error != nullptr) g_error_free(error);
  return text;
}

// ---- os --------------------------------------------------------------------

std::string OsPlugin::arch_name(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "ia32";
  // Matches the names that carry a version, so "armv7l" gives "arm". A name no rule knows, such as
  // "riscv64", is returned unchanged.
  if (machine.starts_with("armv") || machine == "arm") return "arm";
  return std::string(machine);
}

OsInfo OsPlugin::info() {
  OsInfo i{"linux", "unknown", "Unknown"};
  struct utsname u {};
  if (uname(&u) == 0) {
    // A failed uname leaves the placeholders set above in place.
    i.arch = arch_name(u.machine);
    if (u.release[0] != '\0') i.version = u.release;
  }
  return i;
}

// ---- process ---------------------------------------------------------------

void ProcessPlugin::exit(int code) const {
  if (shell_ != nullptr) {
    // The lambda copies the shell pointer and the code, so it does not depend on this plugin when
    // it runs later; the shell must still exist then. Without a shell, before `start`, the process
    // ends directly.
    run_on_main([shell = shell_, code] { shell->exit(code); });
  } else {
    std::exit(code);
  }
}

std::optional<std::string> ProcessPlugin::restart() const {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The kernel ends each argument with a zero byte, so "app\0\0x\0" gives "app", "" and "x": empty
  // arguments survive. The npos case takes a last argument that has no terminator.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change before execv. The array
  // has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, since on success the new program has replaced this one.
  return std::string("the program could not be restarted: ") + std::strerror(errno);
}

// ---- dialog ----------------------------------------------------------------

void DialogPlugin::message(std::string parent, std::string title, std::string text, MessageKind kind) const {
  WindowShell* shell = shell_;
  // Before `start` there is no shell to show the dialog, and the message is dropped.
  if (shell == nullptr) return;
  // The texts are moved into the lambda because, from another thread, it runs after this call may
  // have returned.
  run_on_main([shell, parent = std::move(parent), title = std::move(title), text = std::move(text), kind] {
    shell->message_dialog(parent, title, text, kind);
  });
}

void DialogPlugin::pick_folder(std::string parent, std::string title,
                               std::function<void(std::optional<std::string>)> done) const {
  (void)parent;  // the chooser opens over the window "main"
  // The lambda owns `done`, so it stays valid however late the picker calls back. A result without
  // a folder is passed on as nothing.
  platform::folder_picker()->pick_folder(std::move(title), [done = std::move(done)](auto picked) {
    done(picked ? std::optional<std::string>(picked->string()) : std::nullopt);
  });
}

// ---- global shortcut -------------------------------------------------------

std::optional<GlobalShortcutPlugin::Accelerator> GlobalShortcutPlugin::parse(std::string_view accelerator) {
  Accelerator a;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` gives a trailing "+" its empty last piece: for "Ctrl+", start reaches 5, the size,
  // and the empty piece is rejected. An empty text fails the same way. The plus key itself
  // therefore has to be written by its X name, "plus".
  while (start <= accelerator.size()) {
    std::size_t end = accelerator.find('+', start);
    if (end == std::string_view::npos) end = accelerator.size();
    std::string_view piece = accelerator.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece.empty()) return std::nullopt;
    parts.emplace_back(piece);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    // "CommandOrControl" means Control here, while "Cmd" or "Command" alone means the Super
    // modifier, Mod4.
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl") a.modifiers |= ControlMask;
    else if (m == "shift") a.modifiers |= ShiftMask;
    else if (m == "alt" || m == "option") a.modifiers |= Mod1Mask;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command") a.modifiers |= Mod4Mask;
    else return std::nullopt;
  }
  std::string key = parts.back();
  std::string k = lower(key);
  KeySym sym = NoSymbol;
  // A lone "f" is too short for this branch and is read as a letter below.
  if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    // Read without exceptions: a number of any length (F99999999999) is
    // simply not a function key.
    unsigned n = 0;
    auto [end, ec] = std::from_chars(k.data() + 1, k.data() + k.size(), n);
    if (k.size() > 3 || ec != std::errc() || end != k.data() + k.size() || n < 1 || n > 24) return std::nullopt;
    // The function key symbols are consecutive: for F9, n is 9 and XK_F1 + 8 is XK_F9.
    sym = XK_F1 + (n - 1);
  } else if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
    // X key symbols for ASCII letters and digits equal their character codes. `k` is lower case,
    // so "A" and "a" name the same key.
    sym = static_cast<KeySym>(k[0]);
  } else if (k == "space") {
    sym = XK_space;
  } else if (k == "enter" || k == "return") {
    sym = XK_Return;
  } else if (k == "tab") {
    sym = XK_Tab;
  } else if (k == "escape" || k == "esc") {
    sym = XK_Escape;
  } else {
    // Uses the spelling as given, because X key names are case-sensitive: "Left" is a key symbol,
    // "left" is not.
    sym = XStringToKeysym(key.c_str());
  }
  if (sym == NoSymbol) return std::nullopt;
  a.keysym = sym;
  return a;
}

void GlobalShortcutPlugin::start(WindowShell&) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  // Without this, a held key repeats as pairs of release and press. With it, only presses repeat,
  // so a handler may get Pressed several times before the one Released.
  XkbSetDetectableAutoRepeat(gdk_x11_display_get_xdisplay(display), True, nullptr);
}

int GlobalShortcutPlugin::filter(void* xevent, void*, void* self) {
  auto* plugin = static_cast<GlobalShortcutPlugin*>(self);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // Drops the lock and mouse button bits. Ctrl+F9 with Num Lock on arrives as ControlMask |
  // Mod2Mask and must compare equal to the stored ControlMask.
  unsigned int state = ev->xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
  for (auto& [key, grab] : plugin->grabs_) {
    if (grab.keycode == ev->xkey.keycode && grab.accel.modifiers == state) {
      // Copied because the handler may unregister its own shortcut, which destroys the stored one
      // while it runs. Returning right after the call also keeps the loop from using an erased
      // entry.
      Handler handler = grab.handler;
      if (handler) handler(ev->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

bool GlobalShortcutPlugin::same_shortcut(std::string_view a, std::string_view b) {
  auto pa = parse(a);
  auto pb = parse(b);
  if (!pa || !pb) return a == b;
  return pa->keysym == pb->keysym && pa->modifiers == pb->modifiers;
}

std::optional<std::string> GlobalShortcutPlugin::register_shortcut(const std::string& accelerator, Handler handler) {
  auto accel = parse(accelerator);
  if (!accel) return "Couldn't parse the shortcut `" + accelerator + "`";
  const std::pair key{accel->keysym, accel->modifiers};
  // X lets one client repeat its own grab without an error, so without this check a second
  // registration would replace the first one's handler.
  if (grabs_.count(key) != 0) return "The shortcut `" + accelerator + "` is already registered";
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::string("global shortcuts need an X11 display");
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  KeyCode keycode = XKeysymToKeycode(dpy, accel->keysym);
  if (keycode == 0) return "The shortcut `" + accelerator + "` names no key on this keyboard";
  Window root = DefaultRootWindow(dpy);
  // X matches a grab's modifiers exactly, so the shortcut is grabbed once for each combination of
  // Caps Lock (LockMask) and Num Lock (usually Mod2Mask).
  const unsigned int extras[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  gdk_x11_display_error_trap_push(display);
  for (unsigned int extra : extras)
    XGrabKey(dpy, keycode, accel->modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  // Grab requests are only queued, and their errors arrive later. The sync brings them in while
  // the trap is still set.
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    // Some of the four grabs may have succeeded, so all are released again; otherwise those keys
    // would stay taken with no entry in `grabs_`.
    gdk_x11_display_error_trap_push(display);
    for (unsigned int extra : extras) XUngrabKey(dpy, keycode, accel->modifiers | extra, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return "The shortcut `" + accelerator + "` is already taken by another program";
  }
  if (!filter_installed_) {
    // A null window makes the filter see the events of all windows, which is needed because
    // grabbed keys are reported on the root window. One filter serves every shortcut and stays
    // installed with `this`, so the plugin must outlive event handling.
    gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&GlobalShortcutPlugin::filter), this);
    filter_installed_ = true;
  }
  grabs_[key] = Grab{*accel, keycode, std::move(handler)};
  lib::log::debug(kPluginsLog, "registered the global shortcut {}", accelerator);
  return std::nullopt;
}

std::optional<std::string> GlobalShortcutPlugin::unregister_shortcut(const std::string& accelerator) {
  auto accel = parse(accelerator);
  // A text that does not parse gives `end()` and is reported as not registered.
  auto it = accel ? grabs_.find({accel->keysym, accel->modifiers}) : grabs_.end();
  if (it == grabs_.end()) return "The shortcut `" + accelerator + "` is not registered";
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    Display* dpy = gdk_x11_display_get_xdisplay(display);
    Window root = DefaultRootWindow(dpy);
    gdk_x11_display_error_trap_push(display);
    for (unsigned int extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                               static_cast<unsigned>(LockMask | Mod2Mask)}) {
      // Releases the keycode stored at registration, which is the one that was grabbed even if the
      // keyboard layout has changed since. The lock combinations must match those grabbed.
      XUngrabKey(dpy, it->second.keycode, it->second.accel.modifiers | extra, root);
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  // The entry goes even when there is no X11 display to release the keys on.
  grabs_.erase(it);
  return std::nullopt;
}

bool GlobalShortcutPlugin::is_registered(const std::string& accelerator) const {
  auto accel = parse(accelerator);
  return accel && grabs_.count({accel->keysym, accel->modifiers}) != 0;
}

// ---- opener ----------------------------------------------------------------

std::optional<std::string> OpenerPlugin::open_url(const std::string& url) {
  GError* error = nullptr;
  // The handler gets the user's environment, without the variables set for our
  // web engine and without our secrets.
  GAppLaunchContext* context = g_app_launch_context_new();
  // Unsets the names in the launch context only, leaving this process's own environment as it is.
  for (const auto& name : platform::withheld_variables()) g_app_launch_context_unsetenv(context, name.c_str());
  bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (launched) return std::nullopt;
  // Copied before the error that owns the message is freed.
  std::string text = error != nullptr ? error->message : "no application opens this URL";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Creates the plugins without a shell. Until `start` gives them one, ProcessPlugin exits the
// process directly and DialogPlugin shows no message.
void register_default_plugins(Builder& builder) {
  builder.plugin(std::make_shared<UpdaterPlugin>())
      .plugin(std::make_shared<NotificationPlugin>())
      .plugin(std::make_shared<OsPlugin>())
      .plugin(std::make_shared<ProcessPlugin>())
      .plugin(std::make_shared<DialogPlugin>())
      .plugin(std::make_shared<GlobalShortcutPlugin>())
      .plugin(std::make_shared<OpenerPlugin>());
}

}  // namespace quorvelle::shell
