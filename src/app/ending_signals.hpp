// SIGTERM, SIGHUP and SIGINT (a logout, a plain `kill`, Ctrl+C in the
// terminal the program was started from) end the program as a confirmed
// close does, without the question and without its wait for the keyring:
// every terminal and agent is stopped, the keyring changes still waiting are
// recorded by name for the next start at once, and the program ends.
//
// The signals' handler only writes the signal's number into a pipe (which is
// all it may safely do); a thread of its own reads the pipe and starts the
// ending on another thread, so that it can still hear the next signal: a
// second signal during the ending ends the program at once (the changes left
// go to a record of this instance's own first, when the ending has not
// recorded them yet).
#pragma once

#include "lib/app.hpp"

#include <functional>
#include <string>

namespace quorvelle::app {

// What to tell the user when the changes left cannot be recorded (a title and
// a body; the desktop's notification), as end_process takes it.
using EndingNotice = std::function<void(const std::string& title, const std::string& body)>;

// Installs the handling of the three signals for `app`, which lives until the
// process ends. Once per process; a later call changes nothing. The exit code
// of an ending by signal is 128 + the signal's number, as a shell reports a
// program the signal ended.
void end_on_signals(lib::AppContext& app, EndingNotice tell = {});

}  // namespace quorvelle::app
