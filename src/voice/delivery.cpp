#include "voice/delivery.hpp"

#include "lib/log.hpp"
#include "shell/main_thread.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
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

}  // namespace

std::optional<std::string> deliver_transcript(TranscriptOutput& output, const std::string& text,
                                              const std::string& target) {
  if (target != "focused-app" && target != "clipboard") return std::string("unsupported output target");
  if (has_forbidden_controls(text)) return std::string("transcript contains unsupported control characters");
  const std::string placed = target == "focused-app" ? collapse_breaks(text) : text;
  if (placed.empty()) return std::nullopt;
  if (!output.set_clipboard(placed)) return std::string("clipboard unavailable");
  if (target == "clipboard") return std::nullopt;
  if (!output.paste()) return std::string("paste unavailable; transcript copied to clipboard");
  return std::nullopt;
}

bool X11TranscriptOutput::set_clipboard(const std::string& text) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  shell::run_on_main([done, text] {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
      done->set_value(false);
      return;
    }
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    done->set_value(true);
  });
  // The main loop is never busy for long; a loop that does not answer at all
  // (shutting down) counts as a clipboard that cannot be reached.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return result.get();
}

bool X11TranscriptOutput::paste() {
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
  // The releases and the Control press stop at the first failure; V's press
  // and release are both sent before their results are looked at.
  key(XK_Shift_L, false);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  key(XK_Super_L, false);
  key(XK_Control_L, true);
  if (ok) {
    KeyCode v = XKeysymToKeycode(display, XK_v);
    bool press = v != 0 && XTestFakeKeyEvent(display, v, True, CurrentTime) != 0;
    bool release = v != 0 && XTestFakeKeyEvent(display, v, False, CurrentTime) != 0;
    ok = press && release;
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    bool up = control != 0 && XTestFakeKeyEvent(display, control, False, CurrentTime) != 0;
    ok = ok && up;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return ok;
}

}  // namespace quorvelle::voice
