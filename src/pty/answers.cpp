/*
 * Spots the queries that programs write to a terminal and decides which replies may go back.
 * QueryScanner::scan walks output bytes through a state machine kept between calls, so chunks must
 * arrive in order, and appends the kinds it finds. AnswerGate::note records such kinds as stamps
 * per process group. On the reply side admitted_answers cuts the input with next_answer and has
 * AnswerGate::judge match replies against the stamps. The gate's drop_front, expire, take and
 * answerable rely on the caller holding its mutex.
 */
#include "pty/answers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvelle::pty {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
// Parameters past this value are all the same to the queries.
constexpr std::uint32_t kParamCap = 100000;
// A colour query is a few slots; a longer string is something else and is skipped.
constexpr std::size_t kColourQueryMax = 1024;
constexpr std::size_t kSettingQueryMax = 64;

bool is_colour_osc(std::uint32_t n) { return n == 4 || (n >= 10 && n <= 12); }

// The final bytes of the CSI sequences that can ask something (or mark a line editor).
bool answered_final(char c) { return c == 'c' || c == 'n' || c == 'h' || c == 'l' || c == 'p'; }

}  // namespace

// Clears what CSI and DCS heads share, as scan parses both in one branch. params_ counts the
// separators seen, so 0 means the first parameter is still being read.
void QueryScanner::start_csi() {
  prefix_ = 0;
  intermediate_ = 0;
  intermediates_ = 0;
  bad_ = false;
  any_param_ = false;
  param_ = 0;
  first_param_ = 0;
  params_ = 0;
  focus_mode_ = false;
  paste_mode_ = false;
}

// Folds in the last parameter, which no separator follows, then maps the sequence to a kind. For
// ESC[?1;2004h scan has stored 1 as the first parameter; 2004 is still in param_, sets paste_mode_
// here and gives EditorOn.
void QueryScanner::end_csi(char final_byte, std::vector<QueryKind>& found) {
  // The parameter the final byte closes.
  if (params_ == 0) first_param_ = param_;
  if (param_ == 1004) focus_mode_ = true;
  if (param_ == 2004) paste_mode_ = true;
  if (bad_) return;
  if (intermediates_ == 0) {
    switch (final_byte) {
      case 'c':
        // Only parameter 0 (or none) is answered.
        if (first_param_ == 0 && prefix_ == 0) found.push_back(QueryKind::PrimaryAttributes);
        if (first_param_ == 0 && prefix_ == '>') found.push_back(QueryKind::SecondaryAttributes);
        return;
      case 'n':
        if ((prefix_ == 0 && (first_param_ == 5 || first_param_ == 6)) || (prefix_ == '?' && first_param_ == 6))
          found.push_back(QueryKind::Status);
        return;
      case 'h':
        if (prefix_ == '?' && focus_mode_) found.push_back(QueryKind::Focus);
        if (prefix_ == '?' && paste_mode_) found.push_back(QueryKind::EditorOn);
        return;
      case 'l':
        if (prefix_ == '?' && paste_mode_) found.push_back(QueryKind::EditorOff);
        return;
      default:
        return;
    }
  }
  if (intermediates_ == 1 && intermediate_ == '$' && final_byte == 'p' && (prefix_ == 0 || prefix_ == '?'))
    found.push_back(QueryKind::Mode);
}

// Closes one slot and counts it if it asks for a colour. For OSC 4;1;?;300;? the first pair counts
// and the second does not, as 300 is past 255. For OSC 11;?;?;? slots 0 and 1 count (1 and 2 are
// below 3) and slot 2 does not.
void QueryScanner::end_colour_slot() {
  if (osc_number_ == 4) {
    // Pairs of an index (0 to 255) and a colour, "?" asking for it.
    if (slot_ % 2 == 0) index_ok_ = slot_len_ > 0 && slot_digits_ && slot_value_ <= 255;
    else if (index_ok_ && slot_question_) ++colour_answers_;
  } else if (osc_number_ - 10 + slot_ < 3 && slot_question_) {
    // 10, 11 and 12 go on with the next of foreground, background and cursor.
    ++colour_answers_;
  }
  ++slot_;
  slot_len_ = 0;
  slot_question_ = false;
  slot_digits_ = true;
  slot_value_ = 0;
}

// A sequence split over two calls is still found: ESC[ at the end of one and 6n at the start of
// the next give one Status, since the state and parameters are members.
void QueryScanner::scan(std::string_view bytes, std::vector<QueryKind>& found) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Ground) {
      const auto* esc = static_cast<const char*>(std::memchr(p, kEsc, static_cast<std::size_t>(end - p)));
      if (esc == nullptr) return;
      // Most sequences in output are whole, plain CSIs that ask nothing (colours, cursor moves):
      // skipped here at once. Anything else goes through the states below.
      const char* q = esc + 1;
      if (q < end && *q == '[') {
        ++q;
        while (q < end && ((*q >= '0' && *q <= '9') || *q == ';')) ++q;
        if (q < end && *q >= 0x40 && *q <= 0x7e && !answered_final(*q)) {
          p = q + 1;
          continue;
        }
      }
      // Also reached when the chunk ends inside a sequence; the states then read again what q ran
      // over.
      p = esc + 1;
      state_ = State::Escape;
      continue;
    }
    const char c = *p++;
    if (c == kEsc) {
      // An ESC always starts a new sequence, and ends a control string (as its ST would).
      if (state_ == State::OscColour) {
        end_colour_slot();
        found.insert(found.end(), colour_answers_, QueryKind::Colour);
      } else if (state_ == State::DcsQuery) {
        found.push_back(QueryKind::Setting);
      }
      state_ = State::Escape;
      continue;
    }
    if (c == '\x18' || c == '\x1a') {  // CAN and SUB cancel a sequence
      state_ = State::Ground;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case State::Ground:
        break;
      case State::Escape:
        switch (c) {
          case '[':
            start_csi();
            state_ = State::Csi;
            break;
          case ']':
            osc_number_ = 0;
            any_param_ = false;
            state_ = State::OscNumber;
            break;
          case 'P':
            start_csi();
            state_ = State::DcsHead;
            break;
          case 'X':
          case '^':
          case '_':
            bel_ends_string_ = false;
            state_ = State::SkipString;
            break;
          default:
            state_ = State::Ground;
            break;
        }
        break;
      case State::Csi:
      case State::DcsHead:
        if (c >= '0' && c <= '9') {
          if (intermediates_ > 0) bad_ = true;
          // The cap also keeps the arithmetic in range: at most 100000 * 10 + 9 before it is cut
          // back, far below the 32-bit limit.
          param_ = std::min<std::uint32_t>(param_ * 10 + static_cast<std::uint32_t>(c - '0'), kParamCap);
          any_param_ = true;
        } else if (c == ';' || c == ':') {
          if (intermediates_ > 0) bad_ = true;
          if (params_ == 0) first_param_ = param_;
          if (param_ == 1004) focus_mode_ = true;
          if (param_ == 2004) paste_mode_ = true;
          // Stops at 255 rather than wrap: a count back at 0 would make a later parameter pass for
          // the first.
          if (params_ < 255) ++params_;
          param_ = 0;
          any_param_ = true;
        } else if (c >= '<' && c <= '?') {
          // A prefix is valid only before everything else: ESC[?6n is well formed, ESC[6?n is
          // marked bad and reports nothing.
          if (any_param_ || prefix_ != 0 || intermediates_ > 0) bad_ = true;
          else prefix_ = c;
        } else if (u >= 0x20 && u <= 0x2f) {
          intermediate_ = c;
          if (intermediates_ < 255) ++intermediates_;
        } else if (u >= 0x40 && u <= 0x7e) {
          if (state_ == State::Csi) {
            end_csi(c, found);
            state_ = State::Ground;
          } else if (!bad_ && prefix_ == 0 && intermediates_ == 1 && intermediate_ == '$' && c == 'q') {
            // DCS $ q asks for a setting; it is reported when its closing ESC arrives, not here.
            string_len_ = 0;
            state_ = State::DcsQuery;
          } else {
            bel_ends_string_ = false;
            state_ = State::SkipString;
          }
        } else if (u >= 0x80) {
          bad_ = true;
        }
        // Other control characters are carried out in the middle of a sequence, which goes on.
        break;
      case State::OscNumber:
        if (c >= '0' && c <= '9') {
          osc_number_ = std::min<std::uint32_t>(osc_number_ * 10 + static_cast<std::uint32_t>(c - '0'), kParamCap);
          any_param_ = true;
        } else if (c == ';' && any_param_ && is_colour_osc(osc_number_)) {
          slot_ = 0;
          slot_len_ = 0;
          slot_question_ = false;
          slot_digits_ = true;
          slot_value_ = 0;
          index_ok_ = false;
          colour_answers_ = 0;
          string_len_ = 0;
          state_ = State::OscColour;
        } else if (c == kBel) {
          state_ = State::Ground;
        } else {
          bel_ends_string_ = true;
          state_ = State::SkipString;
        }
        break;
      case State::OscColour:
        if (c == kBel) {
          end_colour_slot();
          found.insert(found.end(), colour_answers_, QueryKind::Colour);
          state_ = State::Ground;
        } else if (c == ';') {
          end_colour_slot();
        } else if (++string_len_ > kColourQueryMax) {
          bel_ends_string_ = true;
          state_ = State::SkipString;
        } else {
          // True only for a slot that is exactly one question mark: a second byte finds slot_len_
          // at 1 and clears it again.
          slot_question_ = slot_len_ == 0 && c == '?';
          if (c >= '0' && c <= '9') {
            slot_value_ = std::min<std::uint32_t>(slot_value_ * 10 + static_cast<std::uint32_t>(c - '0'), kParamCap);
          } else {
            slot_digits_ = false;
          }
          ++slot_len_;
        }
        break;
      case State::DcsQuery:
        // The emulator answers whatever the request holds; only an endless one is given up.
        if (++string_len_ > kSettingQueryMax) {
          bel_ends_string_ = false;
          state_ = State::SkipString;
        }
        break;
      case State::SkipString:
        if (c == kBel && bel_ends_string_) state_ = State::Ground;
        break;
    }
  }
}

// Cuts the first piece off the input: a reply with its kind, or other bytes with none. The length
// is at least 1 unless the input is empty, which is what lets the loop in admitted_answers end.
AnswerPart next_answer(std::string_view in) {
  const std::size_t size = in.size();
  if (size == 0) return {std::nullopt, 0};
  auto up_to_next_escape = [&]() -> AnswerPart {
    auto at = in.find(kEsc, 1);
    return {std::nullopt, at == std::string_view::npos ? size : at};
  };
  if (in[0] != kEsc || size < 2) return up_to_next_escape();
  const char intro = in[1];
  if (intro == '[') {
    std::size_t i = 2;
    char prefix = 0;
    if (i < size && in[i] >= '<' && in[i] <= '?') prefix = in[i++];
    bool params = false;
    while (i < size && ((in[i] >= '0' && in[i] <= '9') || in[i] == ';' || in[i] == ':')) {
      params = true;
      ++i;
    }
    char intermediate = 0;
    while (i < size && in[i] >= 0x20 && in[i] <= 0x2f) intermediate = in[i++];
    if (i >= size) return {std::nullopt, size};
    const char f = in[i];
    if (f < 0x40 || f > 0x7e) return {std::nullopt, i};
    // Prefix and parameters tell replies from other input: ESC[?1;2c is primary attributes,
    // ESC[12;40R a cursor position under Status, while ESC[R without parameters gets no kind.
    std::optional<QueryKind> kind;
    if (intermediate == 0) {
      if (f == 'c' && prefix == '?') kind = QueryKind::PrimaryAttributes;
      else if (f == 'c' && prefix == '>') kind = QueryKind::SecondaryAttributes;
      else if ((f == 'n' && prefix == 0 && params) || (f == 'R' && (prefix == 0 || prefix == '?') && params))
        kind = QueryKind::Status;
      else if ((f == 'I' || f == 'O') && prefix == 0 && !params) kind = QueryKind::Focus;
    } else if (intermediate == '$' && f == 'y') {
      kind = QueryKind::Mode;
    }
    return {kind, i + 1};
  }
  if (intro == ']' || intro == 'P') {
    std::size_t length = size;
    std::size_t body_end = size;
    for (std::size_t i = 2; i < size; ++i) {
      if (in[i] == kBel && intro == ']') {
        body_end = i;
        length = i + 1;
        break;
      }
      if (in[i] == kEsc) {
        body_end = i;
        // An ST is two bytes and belongs to this string; an ESC followed by anything else is left
        // for the next piece.
        length = i + 1 < size && in[i + 1] == '\\' ? i + 2 : i;
        break;
      }
    }
    std::string_view body = in.substr(2, body_end - 2);
    std::optional<QueryKind> kind;
    if (intro == ']') {
      auto semicolon = body.find(';');
      std::string_view number = body.substr(0, semicolon);
      if (semicolon != std::string_view::npos && (number == "4" || number == "10" || number == "11" || number == "12"))
        kind = QueryKind::Colour;
    } else if (body.find("$r") != std::string_view::npos) {
      kind = QueryKind::Setting;
    }
    return {kind, length};
  }
  return up_to_next_escape();
}

// Forgets the oldest stamp but keeps the time for each kind it still waited on, so needs_front and
// judge can recognise a reply that comes later. There must be a stamp to drop.
void AnswerGate::drop_front(Clock::time_point now) {
  for (std::size_t k = 0; k < kKinds; ++k)
    if (stamps_.front().count[k] > 0) expired_[k] = now;
  stamps_.pop_front();
}

// Age runs from the last query of a stamp. Stamps are appended as they are noted, so the loop
// stops at the first one still alive.
void AnswerGate::expire(Clock::time_point now) {
  while (!stamps_.empty() && now - stamps_.front().last > kStampLife) drop_front(now);
}

// Uses up one query of the stamp and erases the stamp once every count is 0. The iterator may be
// dead afterwards, so judge works out its result before calling this.
void AnswerGate::take(std::deque<Stamp>::iterator it, QueryKind kind) {
  --it->count[static_cast<std::size_t>(kind)];
  if (std::all_of(it->count.begin(), it->count.end(), [](std::uint32_t n) { return n == 0; })) stamps_.erase(it);
}

// Adds a query to the newest stamp when it belongs to the same burst, else opens a new one: two
// Status queries of one group within kRunSpan can share a stamp with a count of 2. EditorOn and
// EditorOff make no stamp and only update the line editor's state.
void AnswerGate::note(QueryKind kind, pid_t group, Clock::time_point at, bool shell) {
  std::lock_guard lock(mutex_);
  if (kind == QueryKind::EditorOn || kind == QueryKind::EditorOff) {
    line_handed_over_ = kind == QueryKind::EditorOff;
    if (kind == QueryKind::EditorOn) ++editor_ons_;
    return;
  }
  const bool during_command = shell && line_handed_over_;
  const auto k = static_cast<std::size_t>(kind);
  if (!stamps_.empty()) {
    auto& run = stamps_.back();
    // The span is measured from the first query, so a steady stream cannot stretch one stamp. A
    // full counter opens a new stamp rather than wrap.
    if (run.group == group && !run.interrupted && run.during_command == during_command &&
        run.editor_ons == editor_ons_ && at >= run.at && at - run.at <= kRunSpan &&
        run.count[k] < std::numeric_limits<std::uint32_t>::max()) {
      ++run.count[k];
      run.last = std::max(run.last, at);
      return;
    }
  }
  if (stamps_.size() >= kMaxStamps) drop_front(at);
  Stamp run{group, at, at, during_command, editor_ons_};
  run.count[k] = 1;
  stamps_.push_back(run);
}

// Stamps are marked, not removed, because replies to them may still come and judge must charge
// those to the interrupted program.
void AnswerGate::interrupted(pid_t group) {
  std::lock_guard lock(mutex_);
  for (auto& run : stamps_)
    if (run.group == group) run.interrupted = true;
}

// If a stamp was taken during a command with editor_ons at 3, the next EditorOn makes the gate's
// count 4 and the stamp stops being answerable.
bool AnswerGate::answerable(const Stamp& s, pid_t front) const {
  if (front <= 0 || s.group != front || s.interrupted) return false;
  // Noted in the shell's group while it ran a command line, and its line editor reads again.
  return !(s.during_command && editor_ons_ > s.editor_ons);
}

bool AnswerGate::waiting(QueryKind kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  return std::any_of(stamps_.begin(), stamps_.end(), [kind](const Stamp& s) { return s.has(kind); });
}

// Stays true for kStampLife after a stamp of the kind was dropped, so late replies are still
// judged. When false, admitted_answers keeps the reply without looking up the front group.
bool AnswerGate::needs_front(QueryKind kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  const auto& expired = expired_[static_cast<std::size_t>(kind)];
  if (expired && now - *expired <= kStampLife) return true;
  return std::any_of(stamps_.begin(), stamps_.end(), [kind](const Stamp& s) { return s.has(kind); });
}

// Walks the stamps from oldest to newest and charges the reply to one of them. With Status stamps
// of group 10, then 20, and 20 in front, the first is skipped, the second is admitted if fresh,
// and the stamp of 10 stays for its own reply.
AnswerGate::Judgement AnswerGate::judge(QueryKind kind, pid_t front, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto oldest = stamps_.end();         // of the kind
  auto answerable_at = stamps_.end();  // the oldest of the kind that names `front`
  for (auto it = stamps_.begin(); it != stamps_.end(); ++it) {
    if (!it->has(kind)) continue;
    if (oldest == stamps_.end()) {
      oldest = it;
      // The page answers in the order asked, and goes on answering what an interrupted program
      // asked (it is behind): such an answer is that program's, not that of a query read since.
      if (it->interrupted) break;
    }
    if (!answerable(*it, front)) continue;
    if (now - it->at <= kAnswerWait) {
      Judgement fresh{Verdict::Admitted, now - it->at};
      take(it, kind);
      return fresh;
    }
    if (answerable_at == stamps_.end()) answerable_at = it;
  }
  if (oldest == stamps_.end()) {
    // A query this side does not know; or, soon after a stamp of the kind expired, its answer.
    const auto& expired = expired_[static_cast<std::size_t>(kind)];
    // The stamp is gone, so the age is an estimate: the time since it was dropped plus one stamp
    // life.
    if (expired && now - *expired <= kStampLife) return {Verdict::Late, now - *expired + kStampLife};
    return {};
  }
  // Nothing fresh matched: the dropped reply uses up the front group's late stamp if there is one,
  // else the oldest, so that later replies line up with the queries still waiting.
  auto taken = answerable_at != stamps_.end() ? answerable_at : oldest;
  Judgement dropped{taken->interrupted               ? Verdict::Interrupted
                    : answerable_at != stamps_.end() ? Verdict::Late
                                                     : Verdict::NotInFront,
                    now - taken->at};
  take(taken, kind);
  return dropped;
}

std::string admitted_answers(AnswerGate& gate, std::string_view answers, AnswerGate::Clock::time_point now,
                             const std::function<pid_t()>& front, bool answered_here,
                             const std::function<void(const AnswerGate::Judgement&)>& judged) {
  // Looked up at most once per call, and only when a reply needs judging, so the replies of one
  // batch are judged against the same group.
  std::optional<pid_t> group;
  std::string kept;
  kept.reserve(answers.size());
  for (std::string_view rest = answers; !rest.empty();) {
    auto part = next_answer(rest);
    std::string_view bytes = rest.substr(0, part.length);
    rest.remove_prefix(part.length);
    if (part.kind && answered_here &&
        (*part.kind == QueryKind::Status || *part.kind == QueryKind::PrimaryAttributes ||
         *part.kind == QueryKind::SecondaryAttributes)) {
      continue;  // answered when the query was read
    }
    if (part.kind && gate.needs_front(*part.kind, now)) {
      if (!group) group = front();
      auto judgement = gate.judge(*part.kind, *group, now);
      if (judged) judged(judgement);
      if (judgement.verdict != AnswerGate::Verdict::Admitted) continue;
    }
    // Text, keys and replies that need no judging pass unchanged and in order.
    kept += bytes;
  }
  return kept;
}

}  // namespace quorvelle::pty
