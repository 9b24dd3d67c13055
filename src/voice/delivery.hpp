// Handing a finished transcript to the user: the clipboard, and for the
// target "focused-app" a Ctrl+V into the window with the keyboard focus.
#pragma once

#include <optional>
#include <string>

namespace quorvelle::voice {

// The desktop's clipboard and key injection.
class TranscriptOutput {
 public:
  virtual ~TranscriptOutput() = default;
  // Owns the clipboard with `text`; false when that failed.
  virtual bool set_clipboard(const std::string& text) = 0;
  // Releases Shift, Alt, Control and Super, then presses Ctrl+V; false when
  // a key event could not be sent.
  virtual bool paste() = 0;
};

// Nothing on success, else the error text.
std::optional<std::string> deliver_transcript(TranscriptOutput& output, const std::string& text,
                                              const std::string& target);

// The X11 desktop: the clipboard through GTK on the main loop's thread
// (stored with the clipboard manager when there is one), the keys through
// XTest on a display of its own.
class X11TranscriptOutput : public TranscriptOutput {
 public:
  bool set_clipboard(const std::string& text) override;
  bool paste() override;
};

}  // namespace quorvelle::voice
