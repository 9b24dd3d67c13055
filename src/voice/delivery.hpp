// Handing a finished transcript to the user: the clipboard, and for the
// target "focused-app" a paste into the window with the keyboard focus.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvelle::voice {

// Whose window has the keyboard focus when a transcript is pasted.
enum class FocusedWindow {
  // Another program's (or none this program knows): it gets Ctrl+V.
  Other,
  // One of this program's page windows. Its terminals pass Ctrl+V to the
  // program running in them (quoted insert, block selection), so it gets the
  // page's own paste key, Shift+Insert, which its terminals, editor and text
  // fields all paste on.
  Page,
  // The dictation widget: there is nothing to paste into, and where the
  // user was before is not known, so the text stays on the clipboard.
  VoiceWidget,
};

enum class PasteKey { ControlV, ShiftInsert };

// The desktop's clipboard and key injection.
class TranscriptOutput {
 public:
  virtual ~TranscriptOutput() = default;
  // Owns the clipboard with `text`; false when that failed.
  virtual bool set_clipboard(const std::string& text) = 0;
  virtual FocusedWindow focused_window() = 0;
  // Releases Shift, Alt, Control and Super, then presses Control+V or
  // Shift+Insert; false when a key event could not be sent.
  virtual bool paste(PasteKey key) = 0;
};

// The X window tree as the focus check sees it; windows are X ids.
struct WindowTree {
  static constexpr unsigned long kNone = 0;         // X's None
  static constexpr unsigned long kPointerRoot = 1;  // X's PointerRoot

  unsigned long root = kNone;
  // The input focus as the server reports it: a window, kNone or kPointerRoot.
  unsigned long focus = kNone;
  // The deepest window under the pointer (the root when it is over none).
  std::function<unsigned long()> under_pointer;
  // A window's parent; nothing when the window is gone.
  std::function<std::optional<unsigned long>(unsigned long)> parent;
  // This program's windows: their labels by id.
  std::map<unsigned long, std::string> own;
};

// Whose window takes the keys. With the focus on the root window (no window
// manager, or the focused window closed) or on pointer-root, the keys go to
// the window under the pointer; a window inside one of ours counts as ours.
FocusedWindow resolve_focused_window(const WindowTree& tree);

// Nothing on success, else the error text.
std::optional<std::string> deliver_transcript(TranscriptOutput& output, const std::string& text,
                                              const std::string& target);

// The X11 desktop: the clipboard through GTK on the main loop's thread
// (stored with the clipboard manager when there is one), the focus against
// the window shell's windows on that thread too, the keys through XTest on a
// display of its own.
class X11TranscriptOutput : public TranscriptOutput {
 public:
  bool set_clipboard(const std::string& text) override;
  FocusedWindow focused_window() override;
  bool paste(PasteKey key) override;
};

}  // namespace quorvelle::voice
