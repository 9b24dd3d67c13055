// How many cells the window's terminal gives a printed character.
#pragma once

#include <cstdint>

namespace quorvelle::pty {

// 0, 1 or 2 for a character the terminal prints (not a control): 0 for the
// combining marks and format characters, which join the character before them.
int printed_width(std::uint32_t c);

}  // namespace quorvelle::pty
