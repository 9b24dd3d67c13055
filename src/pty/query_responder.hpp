// Answers a program's cursor-position, status and attributes queries on the
// spot, from the output read, the way the window's terminal would answer them.
//
// A program that starts asks the terminal where its cursor is (ESC [ 6 n) or
// what it is (ESC [ c) and waits a short while (commonly 2 s) for the answer.
// When the window's emulator answers, the answer waits for the window: for a
// page that is loading again, for a card that is not open yet, for a page that
// is busy. An agent's terminal is answered here instead, as soon as the query
// is read, whether or not a window shows it. To answer where the cursor is,
// the responder follows the output with the cursor rules of the window's
// terminal: characters and their widths (with the same width table), line
// wrapping, line feeds and scrolling in the scroll region, the cursor
// movements, saving and restoring, tab stops, origin mode and the alternate
// screen. It keeps no text.
//
// The answers are the window terminal's own:
//   ESC [ c, ESC [ 0 c          -> ESC [ ? 1 ; 2 c
//   ESC [ > c, ESC [ > 0 c      -> ESC [ > 0 ; 276 ; 0 c
//   ESC [ 5 n                   -> ESC [ 0 n
//   ESC [ 6 n, ESC [ ? 6 n      -> ESC [ row ; col R, ESC [ ? row ; col R
// (the row counted from the top of the screen, the column past the last
// cell when a character has just filled the line).
//
// One thing the window does that is not followed: when the width changes,
// it re-wraps the lines of the main screen that had wrapped, which can move
// the cursor up or down. Here the cursor keeps its row (within the new size).
#pragma once

#include "pty/utf8.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::pty {

class QueryResponder {
 public:
  // A terminal of `cols` by `rows` (each at least 1) that keeps up to
  // `scrollback` lines above its screen.
  QueryResponder(std::uint16_t cols, std::uint16_t rows, std::uint32_t scrollback);

  // Follows `bytes` of output (read in pieces: a sequence or a character cut
  // between two reads is completed by the next) and appends the answer to
  // every query in it, in order, to `answers`.
  void feed(std::string_view bytes, std::string& answers);

  // The terminal was given a new size.
  void resize(std::uint16_t cols, std::uint16_t rows);

  // The cursor as a position report gives it: 1-based row and column.
  struct Position {
    int row;
    int col;
    bool operator==(const Position&) const = default;
  };
  Position cursor();

 private:
  // The parts of one screen (main or alternate) that the cursor rules use.
  struct Screen {
    int x = 0;  // 0 .. cols (cols: the last cell was just written)
    int y = 0;  // 0 .. rows - 1
    int top = 0;
    int bottom = 0;
    std::uint32_t base = 0;  // lines scrolled above the screen
    int saved_x = 0;
    std::int64_t saved_y = 0;  // counted from the first line kept, like base + y
    std::vector<bool> tabs;
  };
  enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, CsiIgnore, OscString, SkipString };

  void reset_all();
  void reset_screen(Screen& s, bool keep_cursor);
  void set_tabs(Screen& s, int from);
  Screen& screen() { return alternate_ ? alt_ : main_; }

  void code_point(std::uint32_t c, std::string& answers);
  void execute(std::uint32_t c);
  void print(std::uint32_t c);
  void escape_dispatch(std::uint32_t final_char);
  void csi_dispatch(std::uint32_t final_char, std::string& answers);
  void set_private_mode(int mode, bool on);

  void restrict(int max_col);
  void restrict() { restrict(cols_ - 1); }
  void set_cursor(int x, int y);
  void move_cursor(int dx, int dy);
  void line_feed();
  void index();
  void reverse_index();
  void scroll_up();
  void save_cursor();
  void restore_cursor();
  int next_stop(int x);
  int prev_stop(int x);
  int param(std::size_t i, int fallback) const;

  std::mutex mutex_;  // feed runs on the reader thread, resize on the caller's
  int cols_;
  int rows_;
  std::uint32_t scrollback_;
  Screen main_;
  Screen alt_;
  bool alternate_ = false;
  bool origin_ = false;
  bool wraparound_ = true;
  // The width of the last character printed since anything else was parsed
  // (0: none), which a zero-width character joins, and that character.
  int last_width_ = 0;
  std::uint32_t last_char_ = 0;

  Utf8Decoder decoder_;
  std::string text_;  // scratch: the valid text of one feed
  State state_ = State::Ground;
  // The sequence being read.
  std::uint32_t prefix_ = 0;
  std::uint32_t intermediate_ = 0;
  int intermediates_ = 0;
  std::vector<int> params_;
  bool param_started_ = false;
  bool in_sub_ = false;  // digits after a ':' belong to a sub-parameter, which is skipped
};

}  // namespace quorvelle::pty
