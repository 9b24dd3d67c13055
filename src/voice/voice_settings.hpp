// The dictation shortcut's rule: up to four distinct modifiers and a
// function key F1 to F24, joined by "+".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::voice {

// Nothing when `shortcut` follows the rule, else the text of the first part
// it breaks: "unsupported shortcut" (no piece or more than five), "shortcut
// must end in F1 through F24" (the last piece is not exactly F1 to F24, with
// no sign or leading zero), "unsupported shortcut modifier" (an earlier piece
// is not Alt, Ctrl, Shift, Super or CommandOrControl, or comes twice).
std::optional<std::string> voice_shortcut_error(std::string_view shortcut);

}  // namespace quorvelle::voice
