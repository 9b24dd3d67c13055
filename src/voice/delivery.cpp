#include "voice/delivery.hpp"

#include "lib/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/window_shell.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>

namespace quorvelle::voice {
namespace {

constexpr std::string_view kDeliveryLog = "quorvelle_lib::voice";

// Whether the UTF-8 text holds U+0000-U+001F other than tab, LF and CR, or
// U+007F-U+009F (encoded as 0x7F and C2 80 - C2 9F).
bool has_forbidden_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string collapse_breaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

// Runs `work` on the main loop's thread and waits for its answer. The main
// loop is never busy for long; a loop that does not answer at all (shutting
// down) gives `unanswered`.
template <typename T, typename Work>
T on_main(Work work, T unanswered) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  shell::run_on_main([done, work = std::move(work)] { done->set_value(work()); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return unanswered;
  return result.get();
}

static_assert(WindowTree::kNone == None && WindowTree::kPointerRoot == PointerRoot);

// Which of the shell's windows holds the X keyboard focus (main thread).
FocusedWindow focused_shell_window() {
  shell::WindowShell* shell = shell::WindowShell::current();
  GdkDisplay* display = gdk_display_get_default();
  if (shell == nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return FocusedWindow::Other;
  WindowTree tree;
  for (const auto& label : shell->window_labels()) {
    auto* widget = static_cast<GtkWidget*>(shell->native_window(label));
    GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
    if (window != nullptr) tree.own.emplace(gdk_x11_window_get_xid(window), label);
  }
  Display* x = gdk_x11_display_get_xdisplay(display);
  tree.root = DefaultRootWindow(x);
  tree.under_pointer = [x, root = tree.root]() -> unsigned long {
    Window at = root, root_return = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    while (XQueryPointer(x, at, &root_return, &child, &rx, &ry, &wx, &wy, &mask) != 0 && child != None) at = child;
    return at;
  };
  tree.parent = [x](unsigned long w) -> std::optional<unsigned long> {
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, w, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    return parent;
  };
  // A window can go away while it is looked at: its errors end the walk.
  gdk_x11_display_error_trap_push(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  tree.focus = focus;
  FocusedWindow found = resolve_focused_window(tree);
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

}  // namespace

FocusedWindow resolve_focused_window(const WindowTree& tree) {
  unsigned long focus = tree.focus;
  // The keys go to the window under the pointer.
  if (focus == WindowTree::kPointerRoot || focus == tree.root) focus = tree.under_pointer();
  // The focus may sit on a window inside one of ours; a window manager's
  // frame holds ours, so the walk goes up to the root.
  for (unsigned long w = focus; w != WindowTree::kNone && w != tree.root;) {
    if (auto it = tree.own.find(w); it != tree.own.end())
      return it->second == "voice-widget" ? FocusedWindow::VoiceWidget : FocusedWindow::Page;
    auto parent = tree.parent(w);
    if (!parent) break;
    w = *parent;
  }
  return FocusedWindow::Other;
}

std::optional<std::string> deliver_transcript(TranscriptOutput& output, const std::string& text,
                                              const std::string& target) {
  if (target != "focused-app" && target != "clipboard") return std::string("unsupported output target");
  if (has_forbidden_controls(text)) return std::string("transcript contains unsupported control characters");
  const std::string placed = target == "focused-app" ? collapse_breaks(text) : text;
  if (placed.empty()) return std::nullopt;
  if (!output.set_clipboard(placed)) return std::string("clipboard unavailable");
  if (target == "clipboard") return std::nullopt;
  const std::string unpasted = "paste unavailable; transcript copied to clipboard";
  const FocusedWindow focus = output.focused_window();
  if (focus == FocusedWindow::VoiceWidget) return unpasted;
  if (!output.paste(focus == FocusedWindow::Page ? PasteKey::ShiftInsert : PasteKey::ControlV)) return unpasted;
  return std::nullopt;
}

bool X11TranscriptOutput::set_clipboard(const std::string& text) {
  auto place = [text] {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return true;
  };
  return on_main(std::move(place), false);
}

FocusedWindow X11TranscriptOutput::focused_window() { return on_main(focused_shell_window, FocusedWindow::Other); }

bool X11TranscriptOutput::paste(PasteKey paste_key) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    lib::log::debug(kDeliveryLog, "no X11 display to paste into");
    return false;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
  auto key = [&](KeySym sym, bool press) {
    if (!ok) return false;
    KeyCode code = XKeysymToKeycode(display, sym);
    ok = code != 0 && XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime) != 0;
    return ok;
  };
  const KeySym modifier = paste_key == PasteKey::ShiftInsert ? XK_Shift_L : XK_Control_L;
  const KeySym letter = paste_key == PasteKey::ShiftInsert ? XK_Insert : XK_v;
  // The releases and the modifier's press stop at the first failure; the
  // key's press and release are both sent before their results are looked at.
  key(XK_Shift_L, false);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  key(XK_Super_L, false);
  key(modifier, true);
  if (ok) {
    KeyCode code = XKeysymToKeycode(display, letter);
    bool press = code != 0 && XTestFakeKeyEvent(display, code, True, CurrentTime) != 0;
    bool release = code != 0 && XTestFakeKeyEvent(display, code, False, CurrentTime) != 0;
    ok = press && release;
    KeyCode held = XKeysymToKeycode(display, modifier);
    bool up = held != 0 && XTestFakeKeyEvent(display, held, False, CurrentTime) != 0;
    ok = ok && up;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return ok;
}

}  // namespace quorvelle::voice
