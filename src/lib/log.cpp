/*
 * Turns a textual filter into directives and prints the log events they admit as single escaped
 * lines on standard output through spdlog. Settings flow one way: the environment value is parsed
 * into a Filter, and install publishes it with a logger behind one atomic pointer. From then on
 * enabled and write read that pointer without the mutex. Until install has run, both treat every
 * event as filtered out.
 */
#include "lib/log.hpp"
#include "lib/utf8.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorvelle::lib::log {
namespace {

// Matches the whole word in any letter case. "warning" is no level, so parse_directive goes on to
// read it as a target.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Since '=' and ',' are not accepted, a target cannot contain the separators of the filter syntax.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

struct Sink {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Set once by install and never replaced or freed here, so a reader may go on using the pointer
// without a lock.
std::atomic<Sink*> g_sink{nullptr};
// Makes the null check and the store in install one step, so two racing callers cannot both
// succeed.
std::mutex g_install_mutex;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Prefixes are compared as plain text, not by module: a directive for "app" also covers "apple".
// An empty target matches every event but loses to any longer match.
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // With equal lengths the later directive wins: "a=info,a=debug" admits debug events for "a".
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Level::Off is the highest enum value, so without this test an event at that level would pass
  // every threshold.
  if (best == nullptr || best->level == Level::Off || level == Level::Off) return false;
  return level >= best->level;
}

std::optional<Directive> parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // Level names come first: "debug" alone sets the level for every target, while "net" alone
    // admits everything from trace up for targets starting with "net".
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  std::string_view target = piece.substr(0, eq);
  // Only the first '=' splits, so "a=b=info" looks up the level "b=info" and is refused.
  auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

Filter filter_from_env_value(const std::optional<std::string>& value) {
  Filter fallback({Directive{"quorvelle", Level::Info}});
  if (!value || !is_valid_utf8(*value)) return fallback;
  std::vector<Directive> directives;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma, `comma` is npos and substr takes all that remains; the loop then ends
    // below, before remove_prefix could use npos.
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      // One bad piece also discards the good ones before it.
      if (!d) return fallback;
      directives.push_back(*d);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

bool colour_from_env_value(const std::optional<std::string>& no_color) {
  return !(no_color && !no_color->empty());
}

bool install(Filter filter, bool colour) {
  std::lock_guard lock(g_install_mutex);
  if (g_sink.load() != nullptr) return false;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("quorvelle", sink);
  // The Filter has already decided by the time a line gets here; spdlog's default level of info
  // would drop debug and trace lines it admitted.
  logger->set_level(spdlog::level::trace);
  // The "Z" is literal text and is true only because the time type is utc.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);
  // Lives for the whole process.
  g_sink.store(new Sink{std::move(filter), std::move(logger)});
  return true;
}

bool install_from_environment() {
  return install(filter_from_env_value(env(kFilterVariable)), colour_from_env_value(env("NO_COLOR")));
}

bool enabled(std::string_view target, Level level) {
  // Acquire pairs with the store in install, so a non-null pointer leads to a fully built filter
  // and logger.
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(target, level);
}

namespace {

// The code point of a two- or three-byte UTF-8 sequence at `i` when it is one
// that can hide text or turn it around on screen: the C1 controls, the line
// and paragraph separators, the bidirectional marks, embeddings, overrides and
// isolates, and the invisible zero-width space, word joiner and byte order
// mark. 0 for anything else. `len` gets the sequence's length.
char32_t hidden_character(std::string_view text, std::size_t i, std::size_t& len) {
  // Reads past the end give 0, which fails the range checks below, so a sequence cut short is
  // never taken for a hidden character.
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  unsigned c = at(0);
  if (c == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) {
    len = 2;
    return at(1);  // U+0080..U+009F
  }
  if (c == 0xd8 && at(1) == 0x9c) {
    len = 2;
    return 0x061c;  // arabic letter mark
  }
  if ((c != 0xe2 && c != 0xef) || at(1) < 0x80 || at(1) > 0xbf || at(2) < 0x80 || at(2) > 0xbf) return 0;
  // Four bits come from the lead byte and six from each of the others: e2 80 ae gives 0x2000 | 0 |
  // 0x2e = 0x202e, an override.
  char32_t cp = ((c & 0x0f) << 12) | ((at(1) & 0x3f) << 6) | (at(2) & 0x3f);
  bool hidden = cp == 0x200b || cp == 0x200e || cp == 0x200f ||  // zero-width space, LRM, RLM
                (cp >= 0x2028 && cp <= 0x202e) ||                // separators, embeddings, overrides
                (cp >= 0x2060 && cp <= 0x2064) ||                // word joiner, invisible operators
                (cp >= 0x2066 && cp <= 0x2069) ||                // isolates
                cp == 0xfeff;                                    // byte order mark
  if (!hidden) return 0;
  len = 3;
  return cp;
}

}  // namespace

std::string escape_line(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    if (c == '\\') {
      // Doubled so that a backslash followed by "n" in the text stays distinct from an escaped
      // line feed.
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (char32_t cp = c >= 0xc2 ? hidden_character(text, i, len) : 0; cp != 0) {
      out += "\\u";
      // Four digits are enough, as hidden_character returns nothing above 0xfeff.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xf];
      // The loop's own ++i steps over the remaining byte.
      i += len - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enabled(target, level)) return;
  // Both texts are arguments, not the format string, so braces in a message are printed as they
  // are.
  sink->logger->log(to_spdlog(level), "{}: {}", escape_line(target), escape_line(message));
}

}  // namespace quorvelle::lib::log
