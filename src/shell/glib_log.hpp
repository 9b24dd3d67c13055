// GLib, GTK and WebKit write their log records through GLib's logging; this
// hands them to the program's own log sink instead of standard error, so the
// log filter (SPDLOG_LEVEL) and the colour choice (NO_COLOR) apply to them
// as to every other event. A record's target is its log domain ("Gtk",
// "GLib-GObject", "WebKit"; "GLib" when it has none), so the default filter,
// which admits only the program's own targets, leaves them out, and a
// directive such as "Gtk=warn" or a bare "warn" lets them in. Records of
// WebKit's own helper processes stay with those processes.
#pragma once

#include "lib/log.hpp"

namespace quorvelle::shell {

// Installs the routing once for the process (later calls do nothing). Call
// it after the log sink is installed and before the first window.
void route_glib_logs();

// The level a GLib record is logged at: error and critical as errors,
// warning as a warning, message and info as info, debug as debug.
lib::log::Level glib_log_level(int glib_level_flags);

}  // namespace quorvelle::shell
