// The road of text typed into a user terminal: the window's keystrokes and
// the agents' terminal_write. It tells typing apart from the reports a
// terminal emulator sends on its own (focus, mouse, cursor position, device
// attributes), so that a message wake does not submit a prompt someone is
// typing into.
#pragma once

#include "lib/runtime.hpp"
#include "terminal/terminal_registry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::terminal {

// True when `data` holds anything beyond a prefix of automatic reports:
// ESC [ I / ESC [ O (focus), ESC [ < ... M|m (SGR mouse), ESC [ row ; col R
// (cursor position), ESC [ ? ... c (device attributes). Empty data is not typing.
bool counts_as_typing(std::string_view data);

// Writes `data` into the listed session `record`: when it counts as typing,
// the registry's typing mark runs first (the mark stays when the write
// fails). With `answer`, `data` is the emulator's answer to the program's
// queries: it is no typing, and it goes in only while the program that asked
// is in front (pty_write_answers). Blocks while the child does not read its
// input (answers at most AnswerGate::kAnswerWait, then they are dropped).
// Nothing, or the write error's text.
std::optional<std::string> send_terminal_text_to(TerminalRegistry& registry, const TerminalSession& record,
                                                 std::string_view data, bool answer = false);

// The same for the terminal listed under `id`: "Terminal not found" when
// there is none. Blocking: call it on the terminal's input lane or the
// blocking pool.
std::optional<std::string> send_terminal_text(lib::AppContext& app, const std::string& id, std::string_view data);

// The keystroke road of the window and of terminal_write: finds the listed
// terminal now and sends on its input lane, so writes to one terminal keep
// the order they were asked in and a terminal replaced under the same id
// meanwhile does not receive input meant for the old one. Nothing, "Terminal
// not found", the write error's text, or the text of a failed worker.
// `answer` as for send_terminal_text_to.
lib::asio::awaitable<std::optional<std::string>> send_terminal_text_ordered(lib::AppContext& app, std::string id,
                                                                            std::string data, bool answer = false);

}  // namespace quorvelle::terminal
