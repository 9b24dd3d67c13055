#include "pty/query_responder.hpp"

#include "pty/cell_width.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

namespace quorvelle::pty {
namespace {

struct WidthRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters of no width (combining marks, format characters), as the
// window's terminal counts them.
constexpr WidthRange kCombiningBmp[] = {
    {0x0300, 0x036F}, {0x0483, 0x0486}, {0x0488, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0600, 0x0603}, {0x0610, 0x0615}, {0x064B, 0x065E}, {0x0670, 0x0670},
    {0x06D6, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711}, {0x0730, 0x074A},
    {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0901, 0x0902}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},
    {0x0951, 0x0954}, {0x0962, 0x0963}, {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD},
    {0x09E2, 0x09E3}, {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D},
    {0x0A70, 0x0A71}, {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD},
    {0x0AE2, 0x0AE3}, {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F}, {0x0B41, 0x0B43}, {0x0B4D, 0x0B4D},
    {0x0B56, 0x0B56}, {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF}, {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD},
    {0x0CE2, 0x0CE3}, {0x0D41, 0x0D43}, {0x0D4D, 0x0D4D}, {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC},
    {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F71, 0x0F7E},
    {0x0F80, 0x0F84}, {0x0F86, 0x0F87}, {0x0F90, 0x0F97}, {0x0F99, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x102D, 0x1030},
    {0x1032, 0x1032}, {0x1036, 0x1037}, {0x1039, 0x1039}, {0x1058, 0x1059}, {0x1160, 0x11FF}, {0x135F, 0x135F},
    {0x1712, 0x1714}, {0x1732, 0x1734}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD},
    {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180D}, {0x18A9, 0x18A9}, {0x1920, 0x1922},
    {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B}, {0x1A17, 0x1A18}, {0x1B00, 0x1B03}, {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42}, {0x1B6B, 0x1B73}, {0x1DC0, 0x1DCA}, {0x1DFE, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2063}, {0x206A, 0x206F}, {0x20D0, 0x20EF}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE23}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};
constexpr WidthRange kCombiningHigh[] = {
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

bool in_width_ranges(std::uint32_t c, const WidthRange* begin, const WidthRange* end) {
  auto it = std::upper_bound(begin, end, c, [](std::uint32_t v, const WidthRange& r) { return v < r.first; });
  return it != begin && c <= std::prev(it)->last;
}

// Cells a printed character takes (0, 1 or 2), as the window's terminal counts them.
int cell_width(std::uint32_t c) {
  if (c < 0x7f) return 1;  // controls never reach here
  if (c < 0xa0) return 0;
  if (c < 0x10000) {
    if (in_width_ranges(c, std::begin(kCombiningBmp), std::end(kCombiningBmp))) return 0;
    if ((c >= 0x1100 && c < 0x1160) || c == 0x2329 || c == 0x232a || (c >= 0x2e80 && c < 0xa4d0 && c != 0x303f) ||
        (c >= 0xac00 && c < 0xd7a4) || (c >= 0xf900 && c < 0xfb00) || (c >= 0xfe10 && c < 0xfe1a) ||
        (c >= 0xfe30 && c < 0xfe70) || (c >= 0xff00 && c < 0xff61) || (c >= 0xffe0 && c < 0xffe7))
      return 2;
    return 1;
  }
  if (in_width_ranges(c, std::begin(kCombiningHigh), std::end(kCombiningHigh))) return 0;
  if ((c >= 0x20000 && c <= 0x2fffd) || (c >= 0x30000 && c <= 0x3fffd)) return 2;
  return 1;
}

constexpr int kCsiMaxParams = 32;
constexpr int kCsiParamCap = 0x7fffffff / 10 - 10;
// The longest run a single repeat (ESC [ n b) prints; more changes nothing the cursor shows.
constexpr int kRepeatCap = 1 << 20;

}  // namespace

// ---- tab stops

void TabStops::reset(int size, int default_end) {
  size_ = size;
  defaults_ = true;
  default_end_ = default_end;
  generation_ = 1;
  cells_.assign(static_cast<std::size_t>(size) + 1, Node{});
  tree_.assign(static_cast<std::size_t>(size) + 1, Node{});
}

void TabStops::start_generation(bool defaults, int default_end) {
  defaults_ = defaults;
  default_end_ = default_end;
  if (++generation_ == 0) {
    // Once in four billion: every cell and count is refreshed on its next read again.
    for (auto& n : cells_) n.generation = 0;
    for (auto& n : tree_) n.generation = 0;
    generation_ = 1;
  }
}

void TabStops::resize(int cols) {
  if (cols + 1 >= size_) {
    // More columns than followed so far: the stops kept, the new columns without any.
    const int size = cols + 2;
    std::vector<bool> stops(static_cast<std::size_t>(size));
    for (int x = 0; x < size_; ++x) stops[static_cast<std::size_t>(x)] = at(x);
    reset(size, 0);
    defaults_ = false;
    for (int x = 0; x < size; ++x) {
      cells_[static_cast<std::size_t>(x)] = Node{generation_, stops[static_cast<std::size_t>(x)] ? 1 : 0};
      tree_[static_cast<std::size_t>(x) + 1] = Node{generation_, stops[static_cast<std::size_t>(x)] ? 1 : 0};
    }
    for (int i = 1; i <= size; ++i) {
      int parent = i + (i & -i);
      if (parent <= size) tree_[static_cast<std::size_t>(parent)].value += tree_[static_cast<std::size_t>(i)].value;
    }
  }
  // Unless the column just past the line has a stop, stops every 8 columns from the line's last stop on.
  if (at(cols)) return;
  const int before = count_before(cols);
  for (int x = before > 0 ? nth(before) : 0; x < cols; x += 8) set(x, true);
}

int TabStops::default_count(int from, int to) const {
  if (!defaults_) return 0;
  to = std::min(to, default_end_);
  from = std::min(from, to);
  return (to + 7) / 8 - (from + 7) / 8;
}

bool TabStops::at(int x) const {
  const Node& c = cells_[static_cast<std::size_t>(x)];
  return c.generation == generation_ ? c.value != 0 : defaults_ && x < default_end_ && x % 8 == 0;
}

int TabStops::node(int i) const {
  const Node& n = tree_[static_cast<std::size_t>(i)];
  return n.generation == generation_ ? n.value : default_count(i - (i & -i), i);
}

TabStops::Node& TabStops::fresh_node(int i) {
  Node& n = tree_[static_cast<std::size_t>(i)];
  if (n.generation != generation_) n = Node{generation_, default_count(i - (i & -i), i)};
  return n;
}

void TabStops::set(int x, bool on) {
  if (at(x) == on) return;
  cells_[static_cast<std::size_t>(x)] = Node{generation_, on ? 1 : 0};
  for (int i = x + 1; i <= size_; i += i & -i) fresh_node(i).value += on ? 1 : -1;
}

int TabStops::count_before(int x) const {
  int n = 0;
  for (int i = x; i > 0; i -= i & -i) n += node(i);
  return n;
}

int TabStops::nth(int n) const {
  int pos = 0;
  int step = 1;
  while (step * 2 <= size_) step *= 2;
  for (; step > 0; step /= 2) {
    if (pos + step <= size_ && node(pos + step) < n) {
      pos += step;
      n -= node(pos);
    }
  }
  return pos;
}

// ---- the responder

QueryResponder::QueryResponder(std::uint16_t cols, std::uint16_t rows, std::uint32_t scrollback)
    : cols_(std::max<int>(cols, 1)), rows_(std::max<int>(rows, 1)), scrollback_(scrollback) {
  params_.reserve(kCsiMaxParams);
  reset_all();
}

void QueryResponder::reset_screen(Screen& s, bool keep_saved) {
  s.x = 0;
  s.y = 0;
  s.top = 0;
  s.bottom = rows_ - 1;
  s.base = 0;
  if (!keep_saved) {
    s.saved_x = 0;
    s.saved_y = 0;
  }
  if (s.tabs.size() <= cols_ + 1) s.tabs.reset(cols_ + 2, cols_);
  else s.tabs.set_default(cols_);
}

void QueryResponder::reset_all() {
  reset_screen(main_, false);
  reset_screen(alt_, false);
  alternate_ = false;
  alt_lines_ = rows_;
  origin_ = false;
  wraparound_ = true;
  last_width_ = join_width_ = 0;
}

QueryResponder::Position QueryResponder::cursor() {
  std::lock_guard lock(mutex_);
  apply_resizes();
  return {screen().y + 1, screen().x + 1};
}

void QueryResponder::resize(std::uint16_t cols, std::uint16_t rows) {
  {
    std::lock_guard sizes(sizes_mutex_);
    sizes_.emplace_back(std::max<int>(cols, 1), std::max<int>(rows, 1));
  }
  // A feed that holds the lock takes the size up before it lets go.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) apply_resizes();
}

void QueryResponder::apply_resizes() {
  std::vector<std::pair<int, int>> sizes;
  {
    std::lock_guard lock(sizes_mutex_);
    if (sizes_.empty()) return;
    sizes.swap(sizes_);
  }
  for (auto [cols, rows] : sizes) apply_resize(cols, rows);
}

void QueryResponder::apply_resize(int new_cols, int new_rows) {
  // The size it has: nothing changes (the window's terminal ignores it, and the program gets no signal).
  if (new_cols == cols_ && new_rows == rows_) return;
  // The alternate screen holds as many lines as the most rows it had since it was last left.
  alt_lines_ = alternate_ ? new_rows : std::max(alt_lines_, new_rows);
  for (Screen* s : {&main_, &alt_}) {
    s->top = 0;
    s->bottom = new_rows - 1;
    if (s == &alt_ && !alternate_) continue;  // empty until shown, with the main screen's cursor
    const std::int64_t keep = s == &main_ ? std::int64_t{scrollback_} : alt_lines_ - new_rows;
    std::int64_t base = s->base;
    if (new_rows > rows_) {
      // With the cursor on the last row, lines come back from above the screen.
      if (s->y == rows_ - 1) {
        const std::int64_t back = std::min<std::int64_t>(base, new_rows - rows_);
        base -= back;
        s->y += static_cast<int>(back);
      }
    } else {
      // Lines below the cursor go first; then the top lines go above the screen.
      const int over = std::max(0, s->y - (new_rows - 1));
      base += over;
      s->y -= over;
    }
    if (base > keep) {
      // The lines above what is kept are dropped; the saved cursor's line is counted from the first
      // line kept, so it counts as many lines fewer.
      s->saved_y = std::max<std::int64_t>(s->saved_y - (base - keep), 0);
      base = keep;
    }
    s->base = static_cast<std::uint32_t>(base);
    s->x = std::min(s->x, new_cols - 1);
    s->y = std::min(s->y, new_rows - 1);
    s->saved_x = std::min(s->saved_x, new_cols - 1);
  }
  cols_ = new_cols;
  rows_ = new_rows;
  for (Screen* s : {&main_, &alt_}) s->tabs.resize(new_cols);
}

// ---- cursor rules

void QueryResponder::restrict(int max_col) {
  Screen& s = screen();
  s.x = std::clamp(s.x, 0, max_col);
  s.y = origin_ ? std::clamp(s.y, s.top, s.bottom) : std::clamp(s.y, 0, rows_ - 1);
}

void QueryResponder::set_cursor(int x, int y) {
  Screen& s = screen();
  s.x = x;
  s.y = origin_ ? s.top + y : y;
  restrict();
}

void QueryResponder::move_cursor(int dx, int dy) {
  restrict();
  Screen& s = screen();
  // As in the window's terminal, origin mode's offset is added to the row again.
  set_cursor(s.x + dx, s.y + dy);
}

void QueryResponder::scroll_up() {
  Screen& s = screen();
  // A scroll of the whole screen's region keeps the top line above the screen, as far as there is room.
  if (s.top == 0 && s.base < kept_lines()) ++s.base;
}

void QueryResponder::line_feed() {
  Screen& s = screen();
  if (new_line_mode_) s.x = 0;
  ++s.y;
  if (s.y == s.bottom + 1) {
    --s.y;
    scroll_up();
  } else if (s.y >= rows_) {
    s.y = rows_ - 1;
  }
  if (s.x >= cols_) --s.x;
}

void QueryResponder::index() {
  restrict();
  Screen& s = screen();
  ++s.y;
  if (s.y == s.bottom + 1) {
    --s.y;
    scroll_up();
  } else if (s.y >= rows_) {
    s.y = rows_ - 1;
  }
  restrict();
}

void QueryResponder::reverse_index() {
  restrict();
  Screen& s = screen();
  if (s.y != s.top) {
    --s.y;
    restrict();
  }
}

void QueryResponder::save_cursor() {
  Screen& s = screen();
  s.saved_x = s.x;
  s.saved_y = static_cast<std::int64_t>(s.base) + s.y;
}

void QueryResponder::restore_cursor() {
  Screen& s = screen();
  s.x = s.saved_x;
  s.y = static_cast<int>(std::clamp<std::int64_t>(s.saved_y - static_cast<std::int64_t>(s.base), 0, rows_ - 1));
  restrict();
}

// Erase in display or line (ESC [ J, ESC [ K): ESC [ 3 J drops the lines kept above the screen.
// The saved cursor keeps its count from the first line kept, as in the window's terminal: it
// comes back lower by the lines dropped.
void QueryResponder::erase(std::uint32_t f) {
  restrict(cols_);
  if (f == 'J' && param(0, 0) == 3) screen().base = 0;
}

// The n-th stop after column x (n >= 1), or the last column when there are fewer.
int QueryResponder::next_stop(int x, int n) {
  const TabStops& tabs = screen().tabs;
  if (n == 1) {
    // Stops are usually a few columns apart: look there first.
    for (int i = x + 1; i < std::min(x + 9, cols_); ++i) {
      if (tabs.at(i)) return i;
    }
  }
  return std::min(tabs.nth(tabs.count_before(x + 1) + n), cols_ - 1);
}

// The n-th stop before column x (n >= 1) that is not the first column, or the first column when there are fewer.
int QueryResponder::prev_stop(int x, int n) {
  const TabStops& tabs = screen().tabs;
  if (x <= 1) return 0;
  const int before = tabs.count_before(x);
  if (n > before - tabs.count_before(1)) return 0;
  return tabs.nth(before - n + 1);
}

void QueryResponder::print(std::uint32_t c) {
  Screen& s = screen();
  int width = cell_width(c);
  if (width == 0 && join_width_ > 0) return;  // joins the character before it
  if (s.x + width > cols_) {
    if (wraparound_) {
      s.x = 0;
      ++s.y;
      if (s.y == s.bottom + 1) {
        --s.y;
        scroll_up();
      } else if (s.y >= rows_) {
        s.y = rows_ - 1;
      }
    } else {
      s.x = cols_ - 1;
      if (width == 2) {
        // A wide character that does not fit is not printed; a mark after it joins it all the same.
        join_width_ = 2;
        return;
      }
    }
  }
  // A character of no width that joins nothing still takes a cell, even one past the end of the
  // line, as in the window's terminal: the cursor then stands two columns past the last cell.
  s.x = width == 0 ? s.x + 1 : std::min(s.x + width, cols_);
  last_width_ = join_width_ = width;
  last_char_ = c;
}

// The cursor after `count` more copies of the last character, `width` (1 or
// 2) cells wide, as print() leaves it after printing them one by one: the
// copies that fit on the cursor's line, then whole lines of them, each
// started by a wrap.
void QueryResponder::repeat(int width, int count) {
  Screen& s = screen();
  const std::int64_t n = count;
  if (!wraparound_) {
    // The last cell is written over; a wide character that does not fit is not printed.
    if (width == 1) {
      s.x = static_cast<int>(std::min<std::int64_t>(s.x + n, cols_));
    } else {
      const std::int64_t fit = (cols_ - s.x) / 2;
      s.x = n <= fit ? static_cast<int>(s.x + 2 * n) : cols_ - 1;
    }
    return;
  }
  const std::int64_t fit = (cols_ - s.x) / width;  // copies before the first wrap
  if (n <= fit) {
    s.x += static_cast<int>(n * width);
    return;
  }
  const std::int64_t rest = n - fit;
  // A line too narrow for the character still takes one copy after each wrap.
  const std::int64_t per_line = std::max(cols_ / width, 1);
  s.x = static_cast<int>(std::min<std::int64_t>(((rest - 1) % per_line + 1) * width, cols_));
  wrap_lines((rest + per_line - 1) / per_line);
}

// `count` wraps to the next line, as print() makes them one by one.
void QueryResponder::wrap_lines(std::int64_t count) {
  Screen& s = screen();
  if (s.y <= s.bottom) {
    const std::int64_t down = s.bottom - s.y;
    if (count <= down) {
      s.y += static_cast<int>(count);
      return;
    }
    s.y = s.bottom;
    // Each further line scrolls, as scroll_up() does.
    if (s.top == 0 && s.base < kept_lines())
      s.base = static_cast<std::uint32_t>(std::min<std::int64_t>(s.base + (count - down), kept_lines()));
  } else {
    // Below the scroll region: down to the last row, and no scrolling there.
    s.y = static_cast<int>(std::min<std::int64_t>(s.y + count, rows_ - 1));
  }
}

void QueryResponder::execute(std::uint32_t c) {
  Screen& s = screen();
  switch (c) {
    case 0x08:  // BS
      restrict();
      if (s.x > 0) --s.x;
      break;
    case 0x09:  // HT
      if (s.x < cols_) s.x = next_stop(s.x, 1);
      break;
    case 0x0a:
    case 0x0b:
    case 0x0c:
      line_feed();
      break;
    case 0x0d:
      s.x = 0;
      break;
    case 0x84:  // IND
      index();
      break;
    case 0x85:  // NEL
      s.x = 0;
      index();
      break;
    case 0x88:  // HTS
      s.tabs.set(s.x, true);
      break;
    default:
      break;
  }
}

// A control sequence starts: no prefix, intermediates or parameters yet.
void QueryResponder::enter_csi() {
  state_ = State::Csi;
  prefix_ = 0;
  intermediate_ = 0;
  intermediates_ = 0;
  params_.clear();
  param_started_ = false;
  in_sub_ = false;
}

void QueryResponder::escape_dispatch(std::uint32_t f) {
  Screen& s = screen();
  if (intermediates_ == 1 && intermediate_ == '#' && f == '8') {  // DECALN
    set_cursor(0, 0);
    return;
  }
  if (intermediates_ != 0) return;  // character sets and the like
  switch (f) {
    case '7':
      save_cursor();
      break;
    case '8':
      restore_cursor();
      break;
    case 'D':
      index();
      break;
    case 'E':
      s.x = 0;
      index();
      break;
    case 'H':
      s.tabs.set(s.x, true);
      break;
    case 'M':
      reverse_index();
      break;
    case 'c':
      reset_all();
      break;
    default:
      break;
  }
}

int QueryResponder::param(std::size_t i, int fallback) const {
  int v = i < params_.size() ? params_[i] : 0;
  return v == 0 ? fallback : v;
}

void QueryResponder::set_private_mode(int mode, bool on) {
  switch (mode) {
    case 6:
      origin_ = on;
      set_cursor(0, 0);
      break;
    case 7:
      wraparound_ = on;
      break;
    case 1048:
      if (on) save_cursor();
      else restore_cursor();
      break;
    case 1049:
    case 47:
    case 1047:
      if (on) {
        if (mode == 1049) save_cursor();
        if (!alternate_) {
          // The alternate screen starts empty, with the main screen's cursor.
          int x = main_.x, y = main_.y;
          alternate_ = true;
          alt_.x = x;
          alt_.y = y;
        }
      } else {
        if (alternate_) {
          main_.x = alt_.x;
          main_.y = alt_.y;
          alternate_ = false;
          // Left, the alternate screen is emptied; the cursor saved there stays for its next time.
          reset_screen(alt_, true);
          alt_lines_ = rows_;
        }
        if (mode == 1049) restore_cursor();
      }
      break;
    default:
      break;
  }
}

void QueryResponder::csi_dispatch(std::uint32_t f, std::string& answers) {
  Screen& s = screen();
  if (intermediates_ != 0) {
    if (intermediates_ == 1 && intermediate_ == '!' && f == 'p' && prefix_ == 0) {  // DECSTR
      s.top = 0;
      s.bottom = rows_ - 1;
      s.saved_x = 0;
      s.saved_y = s.base;
      origin_ = false;
      wraparound_ = true;
    }
    return;
  }
  const int p0 = param(0, 0);
  if (prefix_ == '?') {
    if (f == 'h' || f == 'l') {
      for (std::size_t i = 0; i < std::max<std::size_t>(params_.size(), 1); ++i)
        set_private_mode(param(i, 0), f == 'h');
    } else if (f == 'n' && p0 == 6) {
      answers += fmt::format("\x1b[?{};{}R", s.y + 1, s.x + 1);
    } else if (f == 'J' || f == 'K') {  // selective erase
      erase(f);
    }
    return;
  }
  if (prefix_ == '>') {
    if (f == 'c' && p0 == 0) answers += "\x1b[>0;276;0c";
    return;
  }
  if (prefix_ != 0) return;
  switch (f) {
    case 'A': {
      int n = param(0, 1);
      int to_top = s.y - s.top;
      move_cursor(0, -(to_top >= 0 ? std::min(to_top, n) : n));
      break;
    }
    case 'B': {
      int n = param(0, 1);
      int to_bottom = s.bottom - s.y;
      move_cursor(0, to_bottom >= 0 ? std::min(to_bottom, n) : n);
      break;
    }
    case 'C':
    case 'a':
      move_cursor(param(0, 1), 0);
      break;
    case 'D':
      move_cursor(-param(0, 1), 0);
      break;
    case 'E':
    case 'F': {
      int n = param(0, 1);
      if (f == 'E') {
        int to_bottom = s.bottom - s.y;
        move_cursor(0, to_bottom >= 0 ? std::min(to_bottom, n) : n);
      } else {
        int to_top = s.y - s.top;
        move_cursor(0, -(to_top >= 0 ? std::min(to_top, n) : n));
      }
      screen().x = 0;
      break;
    }
    case 'G':
    case '`':
      set_cursor(param(0, 1) - 1, s.y);
      break;
    case 'H':
    case 'f':
      set_cursor(params_.size() >= 2 ? param(1, 1) - 1 : 0, param(0, 1) - 1);
      break;
    case 'I':
      if (s.x < cols_) s.x = next_stop(s.x, param(0, 1));
      break;
    case 'Z':
      if (s.x < cols_) s.x = prev_stop(s.x, param(0, 1));
      break;
    case 'L':
    case 'M':
      restrict();
      if (s.y >= s.top && s.y <= s.bottom) s.x = 0;
      break;
    case 'J':
    case 'K':
      erase(f);
      break;
    case '@':  // insert, delete and erase characters: from the last cell at most
    case 'P':
    case 'X':
      restrict();
      break;
    case 'h':
    case 'l':
      for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i] == 20) new_line_mode_ = f == 'h';  // a line feed also returns the carriage
      }
      break;
    case 'b':
      if (last_width_ > 0) repeat(last_width_, std::min(param(0, 1), kRepeatCap));
      break;
    case 'c':
      if (p0 == 0) answers += "\x1b[?1;2c";
      break;
    case 'd':
      set_cursor(s.x, param(0, 1) - 1);
      break;
    case 'e':
      move_cursor(0, param(0, 1));
      break;
    case 'g':
      if (p0 == 0) s.tabs.set(s.x, false);
      else if (p0 == 3) s.tabs.clear_all();
      break;
    case 'n':
      if (p0 == 5) answers += "\x1b[0n";
      else if (p0 == 6) answers += fmt::format("\x1b[{};{}R", s.y + 1, s.x + 1);
      break;
    case 'r': {
      int top = param(0, 1);
      int bottom = params_.size() >= 2 ? params_[1] : 0;
      if (params_.size() < 2 || bottom > rows_ || bottom == 0) bottom = rows_;
      if (bottom > top) {
        s.top = top - 1;
        s.bottom = bottom - 1;
        set_cursor(0, 0);
      }
      break;
    }
    case 's':
      save_cursor();
      break;
    case 'u':
      restore_cursor();
      break;
    default:
      break;
  }
}

// ---- the parser

void QueryResponder::code_point(std::uint32_t c, std::string& answers) {
  // Anywhere: ESC starts a sequence (and ends a string), CAN and SUB cancel,
  // and the 8-bit controls act as their 7-bit forms.
  if (c == 0x1b) {
    if (state_ == State::OscString || state_ == State::SkipString) last_width_ = join_width_ = 0;
    state_ = State::Escape;
    intermediates_ = 0;
    intermediate_ = 0;
    return;
  }
  if (c == 0x18 || c == 0x1a || (c >= 0x80 && c <= 0x9f)) {
    last_width_ = join_width_ = 0;
    state_ = State::Ground;
    switch (c) {
      case 0x9b:
        enter_csi();
        break;
      case 0x9d:
        state_ = State::OscString;
        break;
      case 0x90:
      case 0x98:
      case 0x9e:
      case 0x9f:
        state_ = State::SkipString;
        break;
      default:
        execute(c);
        break;
    }
    return;
  }
  switch (state_) {
    case State::Ground:
      if (c < 0x20) {
        last_width_ = join_width_ = 0;
        execute(c);
      } else if (c != 0x7f) {
        print(c);
      }
      return;
    case State::Escape:
    case State::EscapeIntermediate:
      if (c < 0x20) {
        last_width_ = join_width_ = 0;
        execute(c);
      } else if (c >= 0x20 && c <= 0x2f) {
        intermediate_ = c;
        ++intermediates_;
        state_ = State::EscapeIntermediate;
      } else if (state_ == State::Escape && c == '[') {
        enter_csi();
      } else if (state_ == State::Escape && c == ']') {
        state_ = State::OscString;
      } else if (state_ == State::Escape && (c == 'P' || c == 'X' || c == '^' || c == '_')) {
        state_ = State::SkipString;
      } else if (c >= 0x30 && c <= 0x7e) {
        escape_dispatch(c);
        last_width_ = join_width_ = 0;
        state_ = State::Ground;
      } else if (c != 0x7f) {
        state_ = State::Ground;
      }
      return;
    case State::Csi:
    case State::CsiIgnore:
      if (c < 0x20) {
        last_width_ = join_width_ = 0;
        execute(c);
      } else if (c >= 0x40 && c <= 0x7e) {
        if (state_ == State::Csi) csi_dispatch(c, answers);
        last_width_ = join_width_ = 0;
        state_ = State::Ground;
      } else if (state_ == State::CsiIgnore || c == 0x7f) {
        // skipped up to the final byte
      } else if (c >= '0' && c <= '9') {
        if (intermediates_ > 0) {
          state_ = State::CsiIgnore;
        } else {
          if (in_sub_) return;
          if (!param_started_) {
            if (params_.size() >= kCsiMaxParams) {
              state_ = State::CsiIgnore;
              return;
            }
            params_.push_back(0);
            param_started_ = true;
          }
          int& v = params_.back();
          v = v >= kCsiParamCap ? v : v * 10 + static_cast<int>(c - '0');
        }
      } else if (c == ';' || c == ':') {
        if (intermediates_ > 0) {
          state_ = State::CsiIgnore;
        } else if (c == ';') {
          if (!param_started_) params_.push_back(0);
          if (params_.size() >= kCsiMaxParams) state_ = State::CsiIgnore;
          param_started_ = false;
          in_sub_ = false;
        } else {
          // A sub-parameter: skipped with the parameter it belongs to.
          if (!param_started_) {
            params_.push_back(0);
            param_started_ = true;
          }
          in_sub_ = true;
        }
      } else if (c >= 0x3c && c <= 0x3f) {
        if (prefix_ != 0 || !params_.empty() || intermediates_ > 0) state_ = State::CsiIgnore;
        else prefix_ = c;
      } else if (c >= 0x20 && c <= 0x2f) {
        intermediate_ = c;
        ++intermediates_;
      } else {
        state_ = State::CsiIgnore;
      }
      return;
    case State::OscString:
      if (c == 0x07) {
        last_width_ = join_width_ = 0;
        state_ = State::Ground;
      }
      return;
    case State::SkipString:
      return;
  }
}

void QueryResponder::feed(std::string_view bytes, std::string& answers) {
  std::lock_guard lock(mutex_);
  apply_resizes();
  if (auto hook = feed_hook_.load()) hook(bytes);
  text_.clear();
  decoder_.decode(bytes, text_);
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = p + text_.size();
  while (p < end) {
    // Plain text on a line with room for it: the cursor moves by its length.
    if (state_ == State::Ground && *p >= 0x20 && *p < 0x7f) {
      Screen& s = screen();
      const auto* run = p;
      while (run < end && *run >= 0x20 && *run < 0x7f && s.x + (run - p) < cols_) ++run;
      if (run > p) {
        s.x += static_cast<int>(run - p);
        last_width_ = join_width_ = 1;
        last_char_ = run[-1];
        p = run;
        continue;
      }
    }
    std::uint32_t c = *p++;
    if (c >= 0x80) {
      // The text is valid UTF-8.
      int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
      c &= more == 3 ? 0x07 : more == 2 ? 0x0f : 0x1f;
      for (; more > 0 && p < end; --more) c = (c << 6) | (*p++ & 0x3f);
    }
    code_point(c, answers);
  }
  // A size given while this piece was parsed is taken up before the next one.
  apply_resizes();
}

int printed_width(std::uint32_t c) { return cell_width(c); }

}  // namespace quorvelle::pty
