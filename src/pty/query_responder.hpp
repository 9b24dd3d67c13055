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

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle::pty {

// The tab stops of a line, as the window's terminal keeps them: a stop set in
// a column stays when the line gets narrower than it (and counts again once
// it is wider), and each new width adds stops every 8 columns from the last
// stop of the line on. Columns 0 .. size() - 1 are followed, two more than the
// widest line so far (where the cursor can stand past the last column). Every
// operation costs at most a few steps per doubling of the width, whatever the
// stops and the counts: the stops are counted in a Fenwick tree, and a reset
// to the default stops (every 8th column) or a clear of every stop only
// starts a new generation, against which the cells and counts are refreshed
// when next read.
class TabStops {
 public:
  int size() const { return size_; }
  // `size` columns followed; stops every 8th column below `default_end`.
  void reset(int size, int default_end);
  // Every 8th column of a line `cols` wide (below size()), and no others.
  void set_default(int cols) { start_generation(true, cols); }
  void clear_all() { start_generation(false, 0); }
  // The line is now `cols` wide (a new size, not the one it has).
  void resize(int cols);
  bool at(int x) const;
  void set(int x, bool on);
  // The stops in the columns before `x` (0 .. size()).
  int count_before(int x) const;
  // The column of the `n`-th stop (n >= 1), size() when there are fewer.
  int nth(int n) const;

 private:
  struct Node {
    std::uint32_t generation = 0;
    int value = 0;
  };
  void start_generation(bool defaults, int default_end);
  int default_count(int from, int to) const;  // default stops in [from, to)
  int node(int i) const;                      // the count of Fenwick node i (1-based)
  Node& fresh_node(int i);

  int size_ = 0;
  bool defaults_ = true;  // what a cell not written in this generation holds
  int default_end_ = 0;   // the default stops are below this column
  std::uint32_t generation_ = 1;
  std::vector<Node> cells_;  // value: 0 or 1
  std::vector<Node> tree_;   // 1-based
};

class QueryResponder {
 public:
  // A terminal of `cols` by `rows` (each at least 1) that keeps up to
  // `scrollback` lines above its screen.
  QueryResponder(std::uint16_t cols, std::uint16_t rows, std::uint32_t scrollback);

  // Follows `bytes` of output (read in pieces: a sequence or a character cut
  // between two reads is completed by the next) and appends the answer to
  // every query in it, in order, to `answers`.
  void feed(std::string_view bytes, std::string& answers);

  // The terminal was given a new size. Never waits for a feed that is
  // parsing: the size is noted and taken up before anything read after it
  // (at the end of that feed at the latest).
  void resize(std::uint16_t cols, std::uint16_t rows);

  // The cursor as a position report gives it: 1-based row and column.
  struct Position {
    int row;
    int col;
    bool operator==(const Position&) const = default;
  };
  Position cursor();

  // For tests: called in every feed of every responder before its bytes are
  // parsed (sizes given earlier are taken up), with that responder's lock
  // held and the bytes it was given.
  using FeedHook = void (*)(std::string_view bytes);
  static void set_feed_hook(FeedHook hook) { feed_hook_.store(hook); }

 private:
  // The parts of one screen (main or alternate) that the cursor rules use.
  struct Screen {
    // 0 .. cols + 1 (cols: the last cell was just written; cols + 1: then a character of no width
    // that joined nothing)
    int x = 0;
    int y = 0;  // 0 .. rows - 1
    int top = 0;
    int bottom = 0;
    std::uint32_t base = 0;  // lines scrolled above the screen
    int saved_x = 0;
    std::int64_t saved_y = 0;  // counted from the first line kept, like base + y
    TabStops tabs;
  };
  enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, CsiIgnore, OscString, SkipString };

  void reset_all();
  void reset_screen(Screen& s, bool keep_saved);
  void apply_resizes();
  void apply_resize(int cols, int rows);
  Screen& screen() { return alternate_ ? alt_ : main_; }
  // The most lines the screen shown keeps above it.
  std::uint32_t kept_lines() const { return alternate_ ? static_cast<std::uint32_t>(alt_lines_ - rows_) : scrollback_; }

  void code_point(std::uint32_t c, std::string& answers);
  void execute(std::uint32_t c);
  void print(std::uint32_t c);
  void repeat(int width, int count);
  void wrap_lines(std::int64_t count);
  void escape_dispatch(std::uint32_t final_char);
  void enter_csi();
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
  void erase(std::uint32_t final_char);
  void save_cursor();
  void restore_cursor();
  int next_stop(int x, int n);
  int prev_stop(int x, int n);
  int param(std::size_t i, int fallback) const;

  std::mutex mutex_;                        // feed runs on the reader thread, resize on the caller's
  std::mutex sizes_mutex_;                  // guards sizes_; never held while waiting for mutex_
  std::vector<std::pair<int, int>> sizes_;  // sizes given and not taken up yet, in order
  static inline std::atomic<FeedHook> feed_hook_{nullptr};
  int cols_;
  int rows_;
  std::uint32_t scrollback_;
  Screen main_;
  Screen alt_;
  bool alternate_ = false;
  // The lines the alternate screen holds, itself and above it: the rows it had when it was last
  // left, or more when the terminal had more rows since (as the window's terminal keeps them).
  int alt_lines_ = 0;
  bool origin_ = false;
  bool wraparound_ = true;
  bool new_line_mode_ = false;  // kept by a full reset, as the window's terminal keeps it
  // The width of the last character printed since anything else was parsed
  // (0: none), which a repeat repeats, and that character; and the width of
  // the last character read, printed or not, which a zero-width character joins.
  int last_width_ = 0;
  std::uint32_t last_char_ = 0;
  int join_width_ = 0;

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
