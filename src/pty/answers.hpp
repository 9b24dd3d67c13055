// Answers to a program's terminal queries.
//
// A program asks the terminal things by writing them to its output: the
// device attributes (ESC [ c), the cursor position (ESC [ 6 n), a colour
// (ESC ] 11 ; ? BEL), a mode or a setting. The page's emulator answers while
// it parses that output, and the answer comes back through the terminal's
// input a round trip later. By then the program may have ended, or another
// process group may have taken the terminal: the answer would be read by
// whoever is in front now, typically the shell's line editor, where Enter
// runs it. So the reader notes, for each query it reads, the process group in
// front of the terminal at that moment (a stamp), and an answer goes in only
// while a group that asked that kind of question is still in front and alive.
// A program that is still in front may have stopped waiting, too: terminal
// libraries give up on an answer after a while (commonly 2 s) and then read
// their input as keys, so an answer that comes back later than that is
// dropped as well.
//
// The parts here are pure; pty.cpp reads the foreground group and writes.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::pty {

// The queries the emulator answers, by the kind of answer they get.
enum class QueryKind : std::uint8_t {
  PrimaryAttributes,    // ESC [ c, ESC [ 0 c        -> ESC [ ? ... c
  SecondaryAttributes,  // ESC [ > c, ESC [ > 0 c    -> ESC [ > ... c
  Status,               // ESC [ 5 n, ESC [ 6 n, ESC [ ? 6 n -> ESC [ 0 n, ESC [ r ; c R, ESC [ ? r ; c R
  Mode,                 // ESC [ Ps $ p, ESC [ ? Ps $ p -> ESC [ ... $ y
  Setting,              // ESC P $ q ... ESC \      -> ESC P ... $ r ... ESC \ (or ESC P 0 $ r)
  Colour,               // ESC ] 4|10|11|12 ; ... ? ... -> ESC ] 4|10|11|12 ; rgb:... ESC \, one per "?"
  Focus,                // ESC [ ? 1004 h (focus reports on) -> ESC [ I or ESC [ O at once
  // Not queries: a line editor (bash's, zsh's, fish's) turns bracketed paste
  // on when it starts reading a line and off when it hands a line over to run.
  EditorOn,   // ESC [ ? 2004 h
  EditorOff,  // ESC [ ? 2004 l
};

// Finds the queries in a program's output, read in pieces: a sequence cut
// between two reads is recognised when its end arrives. It follows the
// emulator's parser closely enough to see what the emulator answers: an
// escape sequence ends at its final byte, a control string at BEL or ESC, and
// an ESC always starts a new sequence.
class QueryScanner {
 public:
  // Appends the kind of every query that ends in `bytes`, in order (a colour
  // query with several "?" counts once per "?"). Plain text costs a memchr.
  void scan(std::string_view bytes, std::vector<QueryKind>& found);

 private:
  enum class State : std::uint8_t { Ground, Escape, Csi, OscNumber, OscColour, DcsHead, DcsQuery, SkipString };
  void start_csi();
  void end_csi(char final_byte, std::vector<QueryKind>& found);
  void end_colour_slot();

  State state_ = State::Ground;
  bool bel_ends_string_ = false;  // SkipString: an OSC ends at BEL too, a DCS, APC, PM or SOS does not
  // CSI and DCS head
  char prefix_ = 0;
  char intermediate_ = 0;
  std::uint8_t intermediates_ = 0;
  bool bad_ = false;
  bool any_param_ = false;
  std::uint32_t param_ = 0;
  std::uint32_t first_param_ = 0;
  std::uint8_t params_ = 0;
  bool focus_mode_ = false;
  bool paste_mode_ = false;
  // OSC colour query
  std::uint32_t osc_number_ = 0;
  std::uint32_t slot_ = 0;        // the slot after the number, from 0
  std::uint32_t slot_len_ = 0;    // bytes of the current slot, capped
  bool slot_question_ = false;    // the current slot is "?" so far
  bool slot_digits_ = true;       // the current slot is digits only so far
  std::uint32_t slot_value_ = 0;  // and their value, capped
  bool index_ok_ = false;         // OSC 4: the colour index before the current slot is valid
  std::uint32_t colour_answers_ = 0;
  std::size_t string_len_ = 0;
};

// The answer at the front of `input`: its kind (nullopt for bytes that answer
// no query: typed text, an unknown sequence) and how many bytes it takes (at
// least 1). A sequence cut short takes the rest of `input`.
struct AnswerPart {
  std::optional<QueryKind> kind;
  std::size_t length = 0;
};
AnswerPart next_answer(std::string_view input);

// The stamps of one terminal's queries not answered yet, shared by its reader
// (which adds them) and its input (which takes them). Queries one group asks
// within kRunSpan of each other are kept together, as a count of each kind
// (a program that asks without pause asks thousands of times before the
// first answer comes). Bounded: at most kMaxStamps such runs, each kept
// kStampLife (a query the emulator never parsed, output of a page that went
// away, leaves a stamp nobody takes); a run pushed out for room counts as
// expired unanswered, so the answers to its queries are not taken for those
// of queries this side does not know.
//
// The group in front when a query is read is not always the one that wrote
// it: a program that asks and exits at once may already have been reaped, and
// the terminal given back to the shell, by the time the query is read. So a
// query noted with the group of the terminal's shell (a shell is the session
// leader and in front) while the shell ran a command line (its line editor had
// handed over a line) has its answer dropped once the line editor reads
// again: whoever asked, the answer would now land in the line editor.
class AnswerGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxStamps = 64;
  static constexpr std::chrono::seconds kStampLife{30};
  // Queries of one group read at most this long after the first of a run join it: an answer is
  // judged by the time of its run's first query.
  static constexpr std::chrono::milliseconds kRunSpan{100};
  // How long after its query was read an answer still goes in. Terminal
  // libraries wait about this long for an answer (a cursor-position or
  // attributes query most commonly 2 s) before they give up and treat what
  // comes next as typed input.
  static constexpr std::chrono::seconds kAnswerWait{2};

  // What becomes of an answer.
  enum class Verdict : std::uint8_t {
    Admitted,     // it goes in
    NotInFront,   // dropped: no group that asked is in front and alive
    Late,         // dropped: it came later than the program that asked waits for it
    Interrupted,  // dropped: the user interrupted the group that asked after it asked
  };
  struct Judgement {
    Verdict verdict = Verdict::Admitted;
    Clock::duration age{};  // since its query was read (zero for a query this side does not know)
  };

  // `shell`: the terminal's session leader, whose group is the shell's.
  explicit AnswerGate(pid_t shell = -1) : shell_(shell) {}

  // A query of `kind` read while `group` was in front (-1: no group), or a
  // line editor turning on or off (EditorOn, EditorOff; `group` unused).
  // `shell`: the group in front is the shell's (the session leader runs a
  // shell, not a program it was replaced with).
  void note(QueryKind kind, pid_t group, Clock::time_point at, bool shell = false);

  // The user interrupted `group` (a key its terminal turns into a signal for the group in front:
  // Ctrl+C, Ctrl+\ or Ctrl+Z). No answer goes in any more to a query it asked before: a program
  // asking without pause leaves the page answering its queries long after it ended, and those
  // answers would land in the shell's line editor. An answer of a kind whose oldest stamp is such
  // a query is taken as its answer (the page answers in order), not as that of a query read since
  // (what the program left unread, read once the shell is in front). Queries it asks afterwards
  // are answered.
  void interrupted(pid_t group);

  // The session leader given at construction.
  pid_t leader() const { return shell_; }

  // What becomes of an answer of `kind` that comes now, given the group in
  // front and alive (-1 when there is none: no foreground group, or only
  // ended and zombie processes in it). With no stamp of that kind (a query
  // this side does not know), it goes in, unless a stamp of that kind
  // expired unanswered within the last kStampLife: then it is most likely
  // that query's answer, far too late. Otherwise it goes in when one of
  // those stamps names `front` and was read at most kAnswerWait ago, and the
  // oldest such stamp is taken. Stamps read longer ago are not in the way:
  // the emulator may never have answered them (output it did not parse as
  // live), and a prompt answer always goes in. When only older ones name
  // `front`, the oldest is taken and the answer is late; when none does, the
  // oldest stamp of the kind is taken and the answer dropped.
  Judgement judge(QueryKind kind, pid_t front, Clock::time_point now);

  // Whether the answer goes in (judge(...) is Admitted).
  bool admit(QueryKind kind, pid_t front, Clock::time_point now) {
    return judge(kind, front, now).verdict == Verdict::Admitted;
  }

  // Whether a stamp of `kind` is waiting.
  bool waiting(QueryKind kind, Clock::time_point now);

  // Whether judge needs the front group for an answer of `kind`: a stamp of
  // it waits, or one expired within the last kStampLife. Otherwise the answer
  // goes in whatever the group.
  bool needs_front(QueryKind kind, Clock::time_point now);

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(QueryKind::EditorOn);
  // The queries of one group read from `at` to `last` (at most kRunSpan apart), by kind.
  struct Stamp {
    pid_t group;
    Clock::time_point at;
    Clock::time_point last;
    bool during_command;       // read while the shell ran a command line
    std::uint64_t editor_ons;  // EditorOn markers read before it
    bool interrupted = false;  // its group was interrupted since
    std::array<std::uint32_t, kKinds> count{};
    bool has(QueryKind kind) const { return count[static_cast<std::size_t>(kind)] > 0; }
  };
  void expire(Clock::time_point now);
  // Drops the front run, its queries counted as expired unanswered at `now`.
  void drop_front(Clock::time_point now);
  // Takes one query of `kind` from the run at `it`, and the run once none is left.
  void take(std::deque<Stamp>::iterator it, QueryKind kind);
  bool answerable(const Stamp& s, pid_t front) const;

  const pid_t shell_;
  std::mutex mutex_;               // guards the members below: the reader thread adds, the input lane takes
  std::deque<Stamp> stamps_;       // oldest first
  bool line_handed_over_ = false;  // the last marker read was EditorOff
  std::uint64_t editor_ons_ = 0;
  // Per kind of query, when a stamp of it last expired unanswered.
  std::array<std::optional<Clock::time_point>, kKinds> expired_{};
};

// What goes in of `answers`, the emulator's input made of answers one after
// another: one answer, or a batch of many that the page gave while parsing.
// Each answer (as next_answer splits them) is judged on its own, in order,
// exactly as it would be had it come alone at `now`, so a batch lets in the
// same answers as one call per answer would, and keeps them in their order.
// `front` gives the group in front and alive (see AnswerGate::judge); it is
// asked at most once, for the first answer with a stamp to match. With
// `answered_here` (the terminal answers the cursor-position, status and
// attributes queries itself, see QueryResponder) the page's answers to those
// are dropped. `judged`, when set, is told of each answer judged against a
// stamp. Returns the bytes that go in.
std::string admitted_answers(AnswerGate& gate, std::string_view answers, AnswerGate::Clock::time_point now,
                             const std::function<pid_t()>& front, bool answered_here,
                             const std::function<void(const AnswerGate::Judgement&)>& judged = {});

}  // namespace quorvelle::pty
