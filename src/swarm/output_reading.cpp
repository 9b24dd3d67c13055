#include "swarm/output_reading.hpp"

#include "pty/cell_width.hpp"

#include <algorithm>

namespace quorvelle::swarm {
namespace {

// The C0 controls a terminal carries out in most states: all but CAN and SUB
// (which cancel a sequence) and ESC (which starts one).
constexpr bool executable(std::uint32_t c) { return c < 0x20 && c != 0x18 && c != 0x1a && c != 0x1b; }
constexpr bool printable_ascii(std::uint32_t c) { return c >= 0x20 && c <= 0x7e; }
constexpr bool continuation(char b) { return (static_cast<unsigned char>(b) & 0xc0) == 0x80; }

// The code point of one whole UTF-8 character.
std::uint32_t decode(std::string_view ch) {
  const auto lead = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return lead;
  std::uint32_t c = lead & (ch.size() == 4 ? 0x07u : ch.size() == 3 ? 0x0fu : 0x1fu);
  for (std::size_t i = 1; i < ch.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(ch[i]) & 0x3f);
  return c;
}

// Every code point from U+00A0 on is one class to the parser.
constexpr std::uint32_t kNonAscii = 0xa0;

// ESC, or one of the 8-bit controls that start a sequence or string (as UTF-8), at text[i].
bool introducer(std::string_view text, std::size_t i) {
  if (text[i] == '\x1b') return true;
  if (static_cast<unsigned char>(text[i]) != 0xc2 || i + 1 >= text.size()) return false;
  switch (static_cast<unsigned char>(text[i + 1])) {
    case 0x90:
    case 0x98:
    case 0x9b:
    case 0x9d:
    case 0x9e:
    case 0x9f:
      return true;
    default:
      return false;
  }
}

// Where a run of text that starts at text[i] ends: printable characters whole, and DEL (which
// the terminal drops); not an 8-bit control, nor a character cut off at the end.
std::size_t text_run_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && printable_ascii(static_cast<unsigned char>(text[i]))) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!printable_ascii(c) && c != 0x7f) break;
      ++i;
      continue;
    }
    if (c < 0xc0) break;  // the rest of a character whose start is not here
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (i + len > n || !std::all_of(text.begin() + i + 1, text.begin() + i + len, continuation)) break;
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) break;
    i += len;
  }
  return i;
}

// The terminal holds a parameter at this at most.
constexpr std::uint32_t kParamCap = 0x7fffffff;

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

void OutputReading::read(std::string_view bytes) {
  if (bytes.empty()) return;
  started_ = true;
  Step step = Step::none;
  const std::size_t n = bytes.size();
  const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < n) {
    // The bytes output is mostly made of, read here as code_point() reads them: plain text, CSI
    // sequences, and the text of strings. The others are read one code point at a time.
    if (pending_ == 0) {
      const unsigned char b = at(i);
      switch (state_) {
        case State::ground:
          if (printable_ascii(b) || b >= 0x80 || b == 0x7f) {
            // Of a run of text, only the last character printed matters, with its marks.
            const std::size_t end = text_run_end(bytes, i);
            if (end != i) {
              settle_run(bytes.substr(i, end - i));
              i = end;
              continue;
            }
          }
          if (b == 0x1b) {
            state_ = State::escape;
            ++i;
            continue;
          }
          break;
        case State::escape:
          if (b == '[') {
            state_ = State::csi_entry;
            collected_ = false;
            first_param_ = true;
            count_ = 0;
            ++i;
            continue;
          }
          break;
        case State::csi_entry:
        case State::csi_param:
          if (b >= '0' && b <= ';') {
            std::size_t end = i;
            for (; end < n && at(end) >= '0' && at(end) <= ';'; ++end) {
              const unsigned char d = at(end);
              if (d == ';' || d == ':') first_param_ = false;
              else if (first_param_)
                count_ = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t{count_} * 10 + (d - '0'), kParamCap));
            }
            state_ = State::csi_param;
            i = end;
            continue;
          }
          if (b >= 0x40 && b <= 0x7e) {
            dispatch(b);
            ++i;
            continue;
          }
          break;
        case State::osc:
        case State::dcs_passthrough:
        case State::dcs_ignore: {
          // The string's text, up to a byte that may end it (an 8-bit control is C2 and a byte).
          std::size_t end = i;
          while (end < n) {
            const unsigned char c = at(end);
            if (c == 0xc2 || c == 0x1b || c == 0x18 || c == 0x1a || (c == 0x07 && state_ == State::osc)) break;
            ++end;
          }
          if (end != i) {
            i = end;
            continue;
          }
          break;
        }
        case State::string_ignore: {
          std::size_t end = i;
          while (end < n && at(end) < 0x80 && at(end) != 0x1b && at(end) != 0x18 && at(end) != 0x1a) ++end;
          if (end != i) {
            i = end;
            continue;
          }
          break;
        }
        default:
          break;
      }
    }
    i = next(bytes, i, step);
  }
}

std::size_t OutputReading::next(std::string_view text, std::size_t at, Step& step) {
  step = Step::none;
  started_ = true;
  const auto b = static_cast<unsigned char>(text[at]);
  if (pending_ > 0) {
    if (continuation(text[at])) {
      partial_ = (partial_ << 6) | (b & 0x3f);
      if (--pending_ == 0) step = code_point(partial_);
      return at + 1;
    }
    pending_ = 0;  // a character cut short: nothing of it is read
  }
  if (b < 0x80) {
    step = code_point(b);
  } else if (b >= 0xc0) {
    pending_ = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
    partial_ = b & (b >= 0xf0 ? 0x07u : b >= 0xe0 ? 0x0fu : 0x1fu);
  }
  // A continuation byte with no character begun is the rest of one whose start is not here.
  return at + 1;
}

OutputReading::Step OutputReading::code_point(std::uint32_t c) {
  const std::uint32_t k = std::min(c, kNonAscii);
  const auto enter = [this](State s) {
    state_ = s;
    collected_ = false;
    first_param_ = true;
    count_ = 0;
  };
  // The strings the terminal hands on to a handler end at their terminators (ESC among them),
  // and only there: what ends them forgets the repeated character.
  if (state_ == State::osc || state_ == State::dcs_passthrough) {
    if (k == 0x1b) {
      enter(State::escape);
      return reset();
    }
    if (k == 0x9c || k == 0x18 || k == 0x1a || (k == 0x07 && state_ == State::osc)) {
      state_ = State::ground;
      return reset();
    }
    if (k < 0x80 || k == kNonAscii) return Step::none;
  }
  // Wherever the terminal is: ESC starts a sequence, CAN and SUB cancel one, and the 8-bit
  // controls act as their 7-bit forms (ST ends a string, or does nothing).
  switch (k) {
    case 0x1b:
      enter(State::escape);
      return Step::none;
    case 0x90:
      enter(State::dcs_entry);
      return Step::none;
    case 0x9b:
      enter(State::csi_entry);
      return Step::none;
    case 0x9c:
      state_ = State::ground;
      return Step::none;
    case 0x9d:
      state_ = State::osc;
      return Step::none;
    case 0x98:
    case 0x9e:
    case 0x9f:
      state_ = State::string_ignore;
      return Step::none;
    default:
      if (k == 0x18 || k == 0x1a || (k >= 0x80 && k <= 0x9f)) {
        state_ = State::ground;
        return reset();
      }
  }
  // What is not listed for a state is an error: the terminal drops it and goes back to the ground state.
  switch (state_) {
    case State::ground:
      if (printable_ascii(k) || k == kNonAscii) {
        print(c);
        return Step::print;
      }
      if (executable(k)) return reset();
      return Step::none;
    case State::escape:
    case State::escape_intermediate:
      if (executable(k)) return reset();
      if (k == 0x7f) return Step::none;
      if (k >= 0x20 && k <= 0x2f) {
        state_ = State::escape_intermediate;
        return Step::none;
      }
      if (state_ == State::escape) {
        switch (k) {
          case '[':
            enter(State::csi_entry);
            return Step::none;
          case ']':
            state_ = State::osc;
            return Step::none;
          case 'P':
            enter(State::dcs_entry);
            return Step::none;
          case 'X':
          case '^':
          case '_':
            state_ = State::string_ignore;
            return Step::none;
          default:
            break;
        }
      }
      state_ = State::ground;
      return k >= 0x30 && k <= 0x7e ? reset() : Step::none;
    case State::csi_entry:
    case State::csi_param:
    case State::csi_intermediate:
      if (executable(k)) return reset();
      if (k == 0x7f) return Step::none;
      if (k >= 0x40 && k <= 0x7e) return dispatch(k);
      if (k >= 0x20 && k <= 0x2f) {
        collected_ = true;
        state_ = State::csi_intermediate;
      } else if (k >= 0x30 && k <= 0x3f) {
        if (state_ == State::csi_intermediate || (state_ == State::csi_param && k >= 0x3c)) {
          state_ = State::csi_ignore;
        } else if (k >= 0x3c) {
          collected_ = true;
          state_ = State::csi_param;
        } else {
          if (k == ';' || k == ':') first_param_ = false;
          else if (first_param_) count_ = std::min<std::uint64_t>(std::uint64_t{count_} * 10 + (k - '0'), kParamCap);
          state_ = State::csi_param;
        }
      } else {
        state_ = State::ground;
      }
      return Step::none;
    case State::csi_ignore:
      if (executable(k)) return reset();
      if (k >= 0x40 && k <= 0x7e) state_ = State::ground;
      return Step::none;
    case State::string_ignore:
      if (k == kNonAscii) state_ = State::ground;
      return Step::none;
    case State::dcs_entry:
    case State::dcs_param:
    case State::dcs_intermediate:
      if (executable(k) || k == 0x7f) return Step::none;
      if (k >= 0x40 && k <= 0x7e) {
        state_ = State::dcs_passthrough;
      } else if (k >= 0x20 && k <= 0x2f) {
        state_ = State::dcs_intermediate;
      } else if (k >= 0x30 && k <= 0x3f) {
        const bool ignored = state_ == State::dcs_intermediate || (state_ == State::dcs_param && k >= 0x3c);
        state_ = ignored ? State::dcs_ignore : State::dcs_param;
      } else {
        state_ = State::ground;
      }
      return Step::none;
    case State::dcs_ignore:
    case State::osc:
    case State::dcs_passthrough:
      return Step::none;
  }
  return Step::none;
}

void OutputReading::settle_run(std::string_view run) {
  // From the end back to the last character with a width; what follows it are its marks.
  std::size_t base = run.size();
  std::uint32_t c = 0;
  std::size_t at = run.size();
  while (at > 0) {
    std::size_t start = at - 1;
    while (start > 0 && continuation(run[start])) --start;
    c = decode(run.substr(start, at - start));
    at = start;
    if (c != 0x7f && (c < 0x300 || pty::printed_width(c) > 0)) {
      base = start;
      break;
    }
  }
  if (base == run.size()) {
    // Marks alone: each joins the character before the run, or leaves nothing to repeat.
    for (std::size_t i = 0; i < run.size();) {
      std::size_t end = i + 1;
      while (end < run.size() && continuation(run[end])) ++end;
      if (const std::uint32_t mark = decode(run.substr(i, end - i)); mark != 0x7f) print(mark);
      i = end;
    }
    return;
  }
  std::size_t end = base + 1;
  while (end < run.size() && continuation(run[end])) ++end;
  carried_.assign(run.substr(base, end - base));
  joined_ = true;
  copies_ = 0;
  for (std::size_t i = end; i < run.size();) {
    std::size_t next = i + 1;
    while (next < run.size() && continuation(run[next])) ++next;
    if (run[i] != '\x7f' && carried_.size() + 4 <= kRepeatedCharLimit) carried_.append(run.substr(i, next - i));
    i = next;
  }
}

OutputReading::Step OutputReading::reset() {
  carried_.clear();
  joined_ = false;
  copies_ = 0;
  return Step::reset;
}

OutputReading::Step OutputReading::dispatch(std::uint32_t final_char) {
  state_ = State::ground;
  if (final_char != 'b' || collected_) return reset();
  // A repeat right after a character prints its copies; later ones print nothing.
  if (joined_) {
    joined_ = false;
    copies_ = repeat_count();
  }
  return Step::repeat;
}

void OutputReading::print(std::uint32_t c) {
  // A character of no width joins the one before it, as its mark; one of no width that follows
  // no character is printed alone and leaves nothing to repeat. None is below U+0300.
  if (c < 0x300 || pty::printed_width(c) > 0) {
    carried_.clear();
    append_utf8(carried_, c);
    joined_ = true;
    copies_ = 0;
  } else if (!joined_) {
    reset();
  } else if (carried_.size() + 4 <= kRepeatedCharLimit) {
    append_utf8(carried_, c);
  }
}

std::string replay_start(std::string kept, OutputReading reading) {
  if (!reading.started()) return kept;
  const std::string_view text = kept;
  OutputReading::Step step = OutputReading::Step::none;
  std::size_t at = 0;
  while (at < text.size() && !(reading.between() && !continuation(text[at]))) at = reading.next(text, at, step);
  // A line or a sequence near is a better start than the rest of a line.
  {
    OutputReading scan = reading;
    for (std::size_t i = at; i < text.size() && i - at < kLineSearch;) {
      if (introducer(text, i)) {
        at = i;
        reading = scan;
        break;
      }
      const bool line_end = text[i] == '\n';
      i = scan.next(text, i, step);
      if (line_end && scan.between()) {
        at = i;
        reading = scan;
        break;
      }
    }
  }
  const std::string lead = reading.carried();
  const bool joined = reading.joined();
  const std::uint32_t copies = reading.copies();
  if (!lead.empty()) {
    // The sequence being read starts at its last introducer.
    std::size_t sequence = at;
    for (std::size_t i = at; i < text.size();) {
      if (introducer(text, i)) sequence = i;
      const std::size_t after = reading.next(text, i, step);
      if (step == OutputReading::Step::repeat) {
        const auto copies_of_lead = [&lead](std::uint32_t n) {
          return n > 1 ? lead + "\x1b[" + std::to_string(n - 1) + "b" : lead;
        };
        // The repeat printed the copies: they are printed instead of it.
        if (joined)
          return std::string(text.substr(at, sequence - at)) + copies_of_lead(reading.repeat_count()) +
                 std::string(text.substr(after));
        // It printed nothing after the one that printed them: the character and that repeat come again before it.
        kept.replace(0, at, copies_of_lead(copies + 1));
        return kept;
      }
      if (step != OutputReading::Step::none) break;
      i = after;
    }
  }
  kept.erase(0, at);
  return kept;
}

}  // namespace quorvelle::swarm
