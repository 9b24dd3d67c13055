// Where a point of an agent's output lies as the window's terminal reads it:
// inside a control sequence or string, inside a UTF-8 character, or between
// them, where a fresh terminal can start reading. The kept copy of an agent's
// output (output_tail.hpp) follows the output it drops with one, so that the
// copy starts where the terminal that showed it live was between sequences,
// however long the sequence the cut fell in.
//
// The reading follows the terminal's parser state by state (escape, CSI, OSC,
// DCS and the SOS/PM/APC strings, with their 8-bit C1 introducers and ST,
// CAN and SUB), and what a repeat (CSI Ps b) read next would print: the
// character printed last, with the marks that joined it, as long as nothing
// else was read after it. A repeat prints only right after a character: any
// sequence read after it, the repeat included, leaves the next repeat nothing
// to print. So an agent that prints one character and repeats it without end
// has the terminal print its copies once, at the first repeat; the reading
// keeps that repeat (its character and how many copies it printed) while only
// repeats that print nothing follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelle::swarm {

// The most bytes of a repeated character kept (its base and its marks).
inline constexpr std::size_t kRepeatedCharLimit = 32;

// How far past its first point between sequences and characters a replay looks for a line or a
// sequence to start at.
inline constexpr std::size_t kLineSearch = 4096;

class OutputReading {
 public:
  // Follows `bytes` of output (UTF-8; a character may be split between two calls).
  void read(std::string_view bytes);

  // Between two sequences and characters: a fresh terminal starting here reads what this one reads.
  bool between() const { return state_ == State::ground && pending_ == 0; }

  // Whether any output was read: what follows is not the output's start.
  bool started() const { return started_; }

  // The character printed last (UTF-8, its marks included) while nothing but repeats that printed
  // nothing came after it or after the repeat that printed its copies; empty when none.
  const std::string& carried() const { return carried_; }
  // With a character carried: a repeat read here prints it again (nothing came after the character).
  bool joined() const { return joined_; }
  // With a character carried that a repeat printed: how many copies the repeat printed.
  std::uint32_t copies() const { return copies_; }

  // What the terminal did with a code point: nothing that matters here, printed it, carried out
  // something that forgets the character carried, or ended a repeat (CSI Ps b).
  enum class Step : std::uint8_t { none, print, reset, repeat };

  // Reads the one code point that starts at text[at] (or goes on with one split before it)
  // and returns where the next starts; `step` says what the terminal did with it.
  std::size_t next(std::string_view text, std::size_t at, Step& step);

  // With Step::repeat: the copies the repeat asks for.
  std::uint32_t repeat_count() const { return count_ == 0 ? 1 : count_; }

 private:
  enum class State : std::uint8_t {
    ground,
    escape,
    escape_intermediate,
    csi_entry,
    csi_param,
    csi_intermediate,
    csi_ignore,
    string_ignore,  // SOS, PM, APC
    osc,
    dcs_entry,
    dcs_param,
    dcs_intermediate,
    dcs_ignore,
    dcs_passthrough,
  };

  Step code_point(std::uint32_t c);
  Step dispatch(std::uint32_t final_char);
  void print(std::uint32_t c);
  void settle_run(std::string_view run);  // a run of text read in the ground state
  Step reset();

  State state_ = State::ground;
  bool started_ = false;
  // A UTF-8 character being read: its bits so far and the continuation bytes still to come.
  std::uint32_t partial_ = 0;
  std::uint8_t pending_ = 0;
  // The CSI being read: whether it has a prefix or intermediate, and its first parameter.
  bool collected_ = false;
  bool first_param_ = true;
  std::uint32_t count_ = 0;
  std::string carried_;
  bool joined_ = false;
  std::uint32_t copies_ = 0;
};

// What a fresh terminal reads of the kept `text` to show what the terminal
// that read all of the output showed. All of `text` when it is the output's
// start; otherwise `text` read on from `before` (the reading of the output
// before it), from its first point between sequences and characters (empty
// when `text` ends inside the sequence it starts in), or from the first
// sequence or just after the first line end, whichever comes first within
// kLineSearch bytes after that point. When a repeat is the first thing there
// that prints, what it repeats was cut away: a repeat that printed copies of
// the character before it is written as that character and a repeat of one
// copy fewer; one of a run of repeats that printed nothing after the one that
// printed is preceded by that character and that repeat again.
std::string replay_start(std::string text, OutputReading before);

}  // namespace quorvelle::swarm
