/*
 * Keeps the newest output of each agent in blocks and holds the memory of all copies to one
 * budget. Text comes in through a writer, is added at the back and cut at the front; the bytes cut
 * are fed in order to a reading, so that a later copy can start where a fresh terminal can. The
 * budget's mutex guards every tail's state too, and a change to the blocks is reported to
 * changed() with held() from before and after it, which keeps the running total right.
 */
#include "swarm/output_tail.hpp"

#include <algorithm>

namespace quorvelle::swarm {

// ---- OutputTail ----

OutputTail::OutputTail(std::shared_ptr<OutputBudget> budget, std::size_t limit)
    : budget_(std::move(budget)), limit_(limit) {}

// The budget's lists hold plain pointers, so the tail takes itself out before it is gone.
OutputTail::~OutputTail() {
  std::lock_guard lock(budget_->mutex_);
  std::size_t before = held();
  release();
  budget_->changed(before, 0);
  budget_->place(*this, Place::none);
}

// Counts capacity, not text, so spare room and bytes already cut from the first block are
// included.
std::size_t OutputTail::held() const {
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.capacity();
  return n;
}

void OutputTail::write(std::string_view text) {
  end_ += text.size();
  if (text.size() >= limit_) {
    // The chunk alone fills the copy: what was kept before it goes, and the chunk's own head.
    trim_to(0);
    blocks_.clear();
    head_ = 0;
    const std::size_t dropped = text.size() - limit_;
    // trim_to(0) has put the older text through the reading, so this head follows in order: with a
    // limit of 256 KiB and a chunk of 300 KiB, 44 KiB are read here and 256 KiB are kept.
    head_reading_.read(text.substr(0, dropped));
    text.remove_prefix(dropped);
  }
  while (!text.empty()) {
    if (blocks_.empty() || blocks_.back().size() >= kOutputBlock) blocks_.emplace_back();
    auto& block = blocks_.back();
    // A last block shrunk when the previous writer went gets its full room back.
    if (block.capacity() < kOutputBlock) block.reserve(kOutputBlock);
    std::size_t n = std::min(kOutputBlock - block.size(), text.size());
    block.append(text.data(), n);
    text.remove_prefix(n);
    size_ += n;
  }
  trim_to(limit_);
}

// Whole blocks go first, then part of one: cutting 10000 bytes to 5000 drops a first block of
// 4096, leaving 5904, then moves head_ on by 904 in the next block, whose memory stays held.
void OutputTail::trim_to(std::size_t keep) {
  while (size_ > keep) {
    const std::string_view front = std::string_view(blocks_.front()).substr(head_);
    const std::size_t excess = size_ - keep;
    if (excess < front.size()) {
      head_reading_.read(front.substr(0, excess));
      head_ += excess;
      size_ = keep;
      break;
    }
    head_reading_.read(front);
    size_ -= front.size();
    blocks_.pop_front();
    head_ = 0;
  }
}

// What is written next starts afresh: the output of an agent started again.
void OutputTail::release() {
  // end_ is left as it is, so offsets go on counting and chunk ends stay comparable.
  blocks_.clear();
  head_ = 0;
  size_ = 0;
  head_reading_ = OutputReading();
}

OutputTailCopy OutputTail::copy() const {
  OutputTailCopy out;
  std::string all;
  OutputReading before;
  {
    std::lock_guard lock(budget_->mutex_);
    out.end = end_;
    out.dropped = dropped_;
    if (exit_) {
      out.exit_code = exit_->code;
      out.stopped = exit_->stopped;
    }
    // Copied under the same lock as the text, because the reading must end exactly where the kept
    // bytes begin.
    before = head_reading_;
    all.reserve(size_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      all.append(std::string_view(blocks_[i]).substr(i == 0 ? head_ : 0));
    }
  }
  // Older output was dropped: the copy starts where a fresh terminal reads what the live one read.
  out.data = replay_start(std::move(all), std::move(before));
  return out;
}

void OutputTail::set_exit_code(std::uint32_t code, bool stopped) {
  std::lock_guard lock(budget_->mutex_);
  exit_ = OutputTailExit{code, stopped};
}

std::optional<OutputTailExit> OutputTail::exit() const {
  std::lock_guard lock(budget_->mutex_);
  return exit_;
}

// ---- OutputWriter ----

OutputWriter::OutputWriter(std::shared_ptr<OutputTail> tail) : tail_(std::move(tail)) {
  OutputBudget& budget = *tail_->budget_;
  std::lock_guard lock(budget.mutex_);
  tail_->exit_.reset();
  if (tail_->writers_++ == 0) budget.place(*tail_, OutputTail::Place::live);
}

OutputWriter::~OutputWriter() {
  OutputBudget& budget = *tail_->budget_;
  std::lock_guard lock(budget.mutex_);
  OutputTail& t = *tail_;
  // A new writer can be made while the old one is alive: the count goes 1, 2, 1 and the tail stays
  // live throughout.
  if (--t.writers_ != 0) return;
  // Nothing more comes: the copy gives back the room its blocks have spare.
  std::size_t before = t.held();
  if (!t.blocks_.empty()) {
    if (t.head_ != 0) {
      t.blocks_.front().erase(0, t.head_);
      t.head_ = 0;
    }
    t.blocks_.front().shrink_to_fit();
    t.blocks_.back().shrink_to_fit();
  }
  budget.changed(before, t.held());
  budget.place(t, t.size_ > 0 ? OutputTail::Place::ended : OutputTail::Place::none);
}

std::uint64_t OutputWriter::append(std::string_view text) {
  OutputBudget& budget = *tail_->budget_;
  std::lock_guard lock(budget.mutex_);
  OutputTail& t = *tail_;
  std::size_t before = t.held();
  t.write(text);
  budget.changed(before, t.held());
  budget.make_room();
  return t.end_;
}

// ---- OutputBudget ----

std::shared_ptr<OutputBudget> OutputBudget::make(std::size_t budget, std::size_t per_copy) {
  return std::shared_ptr<OutputBudget>(new OutputBudget(budget, per_copy));
}

std::shared_ptr<OutputTail> OutputBudget::new_tail() {
  return std::make_shared<OutputTail>(shared_from_this(), per_copy_);
}

std::size_t OutputBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// at_ is valid only while the tail is in a list, so the old place_ picks the list to erase from
// before it is overwritten.
void OutputBudget::place(OutputTail& tail, OutputTail::Place where) {
  if (tail.place_ == where) return;
  if (tail.place_ != OutputTail::Place::none) {
    (tail.place_ == OutputTail::Place::live ? live_ : ended_).erase(tail.at_);
  }
  tail.place_ = where;
  if (where == OutputTail::Place::none) return;
  auto& list = where == OutputTail::Place::live ? live_ : ended_;
  tail.at_ = list.insert(list.end(), &tail);
}

void OutputBudget::changed(std::size_t before, std::size_t after) { held_ = held_ - before + after; }

// With the default sizes, 189 live copies fit in full. At 190, each one's part of the budget is
// 264903 bytes, or 64 whole blocks, so it may keep 63 blocks of text, 258048 bytes. With no whole
// block the share is 0, which also keeps the subtraction from wrapping.
std::size_t OutputBudget::live_share() const {
  if (live_.empty() || live_.size() * (per_copy_ + kOutputBlock) <= budget_) return per_copy_;
  // Whole blocks, less the one a copy may hold beyond its text.
  std::size_t blocks = budget_ / live_.size() / kOutputBlock;
  return blocks > 0 ? (blocks - 1) * kOutputBlock : 0;
}

void OutputBudget::make_room() {
  // The copies of agents that ended go first, the one that ended first first.
  while (held_ > budget_ && !ended_.empty()) {
    OutputTail& t = *ended_.front();
    // held() has to be read before release() empties the blocks.
    changed(t.held(), 0);
    t.release();
    t.dropped_ = true;
    place(t, OutputTail::Place::none);
  }
  if (held_ <= budget_) return;
  // Running agents alone fill the budget: each keeps an equal share.
  const std::size_t share = live_share();
  for (OutputTail* t : live_) {
    if (t->size() <= share) continue;
    std::size_t before = t->held();
    t->trim_to(share);
    changed(before, t->held());
  }
}

}  // namespace quorvelle::swarm
