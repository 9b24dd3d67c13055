// Logging: one line per event on standard output, filtered by target and
// level. Targets name the module ("quorvelle_lib::bridge::config").
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::lib::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::Trace;
  bool operator==(const Directive&) const = default;
};

// A list of directives. An event passes when the directive with the longest
// target that is a prefix of the event's target admits its level; an event
// whose target no directive names is dropped.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The filter for a value of the log-filter variable (std::nullopt: unset).
// The value is split at ","; empty pieces are skipped. When the value is
// unset, is not valid UTF-8, or any piece fails to parse, the whole value is
// dropped silently and the filter is "quorvelle=info". A set but empty value
// gives a filter that lets nothing through.
Filter filter_from_env_value(const std::optional<std::string>& value);

// One directive: "level", "target" or "target=level"; nullopt when invalid.
std::optional<Directive> parse_directive(std::string_view piece);

// Colour is off when NO_COLOR is set to a non-empty value.
bool colour_from_env_value(const std::optional<std::string>& no_color);

// The log-filter environment variable.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// Installs the process-wide sink from the environment. Returns false when a
// sink is already installed.
bool install_from_environment();

// Installs a sink with the given filter and colour choice; for tests and the
// start-up above. Returns false when one is already installed.
bool install(Filter filter, bool colour);

bool enabled(std::string_view target, Level level);
// Writes one line: `message` passes through escape_line first, so no text a
// caller put into it can start a line of its own or drive the terminal.
void write(Level level, std::string_view target, std::string_view message);

// `text` with every character that could break, forge or hide part of a log
// line escaped: the backslash as \\, control characters (tab excepted) as \n,
// \r or \xHH; the C1 controls, the Unicode line and paragraph separators, the
// bidirectional marks, embeddings, overrides and isolates, and the invisible
// zero-width space, word joiner and byte order mark as \uHHHH. Everything
// else, invalid UTF-8 included, is kept byte for byte.
std::string escape_line(std::string_view text);

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(target, level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace quorvelle::lib::log
