// The recent output of the agents, kept by the back end so that a page that
// loads again (a reload, or a web process that started over) can show each
// agent's card with what the agent printed before, and stitch the live output
// after it with no gap and nothing twice.
//
// Every chunk of output is numbered by the byte offset it ends at: the page
// drops a live chunk whose end the tail it fetched already reaches.
//
// All the copies together stay within one budget for the whole process. An
// agent that is running keeps its copy; the copies of agents that ended (by
// themselves, closed by a stop, or in a swarm that stopped) are let go, the
// one that ended first first, only when a new chunk needs the room. A copy
// that was let go says so, so a card can tell "printed nothing" from "no
// longer kept".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "swarm/output_reading.hpp"

namespace quorvelle::swarm {

// The output kept per agent.
inline constexpr std::size_t kOutputTailLimit = 256 * 1024;

// Everything kept, for all agents of all swarms: 189 full copies of running
// agents (each holds at most its limit and one block). Beyond that many
// running agents, each running agent's copy is shortened to an equal share.
inline constexpr std::size_t kOutputBudget = 48 * 1024 * 1024;

// A copy is held in blocks of this size, so that memory is taken and given
// back as the output comes and goes, whatever the chunks' sizes.
inline constexpr std::size_t kOutputBlock = 4096;

struct OutputTailCopy {
  // The last kOutputTailLimit bytes at most. When older output was dropped, the copy starts where
  // the terminal that read all of it was between sequences and characters (see replay_start).
  std::string data;
  std::uint64_t end = 0;  // bytes of output the agent produced in all
  // The copy was let go to make room for other agents' output: what the
  // agent printed before `data` (all of it, when `data` is empty) is no longer
  // kept.
  bool dropped = false;
  // The agent's exit code once its end was reported (not for an agent that
  // was replaced or closed, whose end is silent); none while it runs.
  std::optional<std::uint32_t> exit_code;
  // With an exit code: a stop ended the agent (the user's, an MCP client's,
  // the program's close), so the code is not the agent's result.
  bool stopped = false;
};

// How the agent whose output a copy is ended, once its end was reported.
struct OutputTailExit {
  std::uint32_t code = 0;
  bool stopped = false;  // a stop ended it
};

class OutputBudget;

// One agent's copy. Its output comes through OutputWriter; the copy counts as
// the output of a running agent while a writer is alive.
class OutputTail {
 public:
  OutputTail(std::shared_ptr<OutputBudget> budget, std::size_t limit);
  ~OutputTail();
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  OutputTailCopy copy() const;

  // Records the exit code of the agent whose output this is, and whether a
  // stop ended it; a writer made afterwards (the agent started again) clears it.
  void set_exit_code(std::uint32_t code, bool stopped = false);

  // The agent's end once reported (see set_exit_code), without copying the output.
  std::optional<OutputTailExit> exit() const;

 private:
  friend class OutputBudget;
  friend class OutputWriter;
  enum class Place : std::uint8_t { none, live, ended };

  // The following are called with the budget's lock held.
  std::size_t size() const { return size_; }
  std::size_t held() const;  // bytes of memory the blocks take
  void write(std::string_view text);
  void trim_to(std::size_t keep);  // drops the oldest bytes past `keep`, read on by head_reading_
  void release();                  // drops everything and frees the blocks

  const std::shared_ptr<OutputBudget> budget_;
  const std::size_t limit_;
  // Guarded by the budget's lock:
  std::deque<std::string> blocks_;  // each reserved at kOutputBlock; the text starts at head_ in the first
  std::size_t head_ = 0;
  std::size_t size_ = 0;   // bytes of text kept
  std::uint64_t end_ = 0;  // bytes written in all
  bool dropped_ = false;
  std::optional<OutputTailExit> exit_;
  OutputReading head_reading_;  // the reading of the output before the kept text
  std::size_t writers_ = 0;
  Place place_ = Place::none;
  std::list<OutputTail*>::iterator at_;  // in the budget's list for place_
};

// Where a running agent's output goes; the copy's agent has ended once every
// writer of it is gone (the reader of its terminal finished).
class OutputWriter {
 public:
  explicit OutputWriter(std::shared_ptr<OutputTail> tail);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Keeps `text` (whole UTF-8 characters); returns the offset it ends at.
  std::uint64_t append(std::string_view text);
  const std::shared_ptr<OutputTail>& tail() const { return tail_; }

 private:
  std::shared_ptr<OutputTail> tail_;
};

// The one budget over every copy. Lock order: a caller may hold the swarm
// registry's lock when it takes this one (a copy made, started or destroyed
// under it), never the other way round.
class OutputBudget : public std::enable_shared_from_this<OutputBudget> {
 public:
  static std::shared_ptr<OutputBudget> make(std::size_t budget = kOutputBudget,
                                            std::size_t per_copy = kOutputTailLimit);

  std::shared_ptr<OutputTail> new_tail();

  // Bytes of memory the copies take, all of them together.
  std::size_t held() const;

 private:
  friend class OutputTail;
  friend class OutputWriter;
  OutputBudget(std::size_t budget, std::size_t per_copy) : budget_(budget), per_copy_(per_copy) {}

  // With the lock held:
  void place(OutputTail& tail, OutputTail::Place where);
  void changed(std::size_t before, std::size_t after);
  std::size_t live_share() const;  // the text a running agent's copy may keep now
  void make_room();

  const std::size_t budget_;
  const std::size_t per_copy_;
  mutable std::mutex mutex_;  // guards everything below and every copy's state
  std::size_t held_ = 0;
  std::list<OutputTail*> live_;
  std::list<OutputTail*> ended_;  // the one that ended first at the front
};

}  // namespace quorvelle::swarm
