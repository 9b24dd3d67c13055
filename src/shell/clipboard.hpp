// Reading the desktop clipboard's text on the main loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quorvelle::shell {

// The X selection a paste reads: the clipboard (what the copy commands put
// there), or the primary selection (the text last selected, which a middle
// click pastes).
enum class Selection { clipboard, primary };

// Asks the selection's owner for its text as the toolkit's own text fields
// paste it: whichever text target the owner offers (UTF-8, STRING, TEXT,
// compound text, text/plain), converted to UTF-8. Call on the main loop's
// thread; it never waits there. `done` runs once on that thread: with the
// text ("" when the selection holds none or has no owner), or with nothing
// when the owner has not answered within `deadline` (a later answer is dropped).
void request_clipboard_text(Selection selection, std::chrono::milliseconds deadline,
                            std::function<void(std::optional<std::string>)> done);

}  // namespace quorvelle::shell
