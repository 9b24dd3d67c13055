/*
 * Installs a GLib log writer that turns each structured record into one call on the program's log
 * sink. The writer picks the domain and the message out of the record's key and value fields, maps
 * the level and reports the record as handled.
 */
#include "shell/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

namespace quorvelle::shell {
namespace {

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  // A negative length marks a null-terminated string; otherwise the value has exactly that many
  // bytes and need not be terminated.
  if (field.length < 0) return static_cast<const char*>(field.value);
  return {static_cast<const char*>(field.value), static_cast<std::size_t>(field.length)};
}

GLogWriterOutput write_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = "GLib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN" && fields[i].value != nullptr) domain = field_text(fields[i]);
    else if (key == "MESSAGE") message = field_text(fields[i]);
  }
  lib::log::write(glib_log_level(level), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

lib::log::Level glib_log_level(int flags) {
  // The flags are a bit mask that may carry extra bits, so they are tested, not compared:
  // G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL still gives Warn.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return lib::log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return lib::log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return lib::log::Level::Info;
  return lib::log::Level::Debug;
}

void route_glib_logs() {
  // GLib accepts one writer per process, set before anything is logged.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace quorvelle::shell
