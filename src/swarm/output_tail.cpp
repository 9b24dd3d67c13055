#include "swarm/output_tail.hpp"

#include <algorithm>

namespace quorvelle::swarm {

std::size_t safe_start(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  std::size_t limit = std::min(text.size(), at + kSafeStartSearch);
  for (std::size_t i = at; i < limit; ++i) {
    if (text[i] == '\x1b') return i;
    if (text[i] == '\n') return i + 1;
  }
  std::size_t i = at;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// ---- OutputTail ----

OutputTail::OutputTail(std::shared_ptr<OutputBudget> budget, std::size_t limit)
    : budget_(std::move(budget)), limit_(limit) {}

OutputTail::~OutputTail() {
  std::lock_guard lock(budget_->mutex_);
  std::size_t before = held();
  release();
  budget_->changed(before, 0);
  budget_->place(*this, Place::none);
}

std::size_t OutputTail::held() const {
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.capacity();
  return n;
}

void OutputTail::write(std::string_view text) {
  end_ += text.size();
  if (text.size() >= limit_) {
    // The chunk alone fills the copy: what was kept before it goes.
    const bool after_kept = size_ > 0 || cut_;
    release();
    cut_ = after_kept || text.size() > limit_;
    text.remove_prefix(text.size() - limit_);
  }
  while (!text.empty()) {
    if (blocks_.empty() || blocks_.back().size() >= kOutputBlock) blocks_.emplace_back();
    auto& block = blocks_.back();
    if (block.capacity() < kOutputBlock) block.reserve(kOutputBlock);
    std::size_t n = std::min(kOutputBlock - block.size(), text.size());
    block.append(text.data(), n);
    text.remove_prefix(n);
    size_ += n;
  }
  trim_to(limit_);
}

void OutputTail::trim_to(std::size_t keep) {
  if (size_ > keep) cut_ = true;
  while (size_ > keep) {
    std::size_t in_front = blocks_.front().size() - head_;
    std::size_t excess = size_ - keep;
    if (excess < in_front) {
      head_ += excess;
      size_ = keep;
      break;
    }
    size_ -= in_front;
    blocks_.pop_front();
    head_ = 0;
  }
}

// What is written next starts afresh: the output of an agent started again.
void OutputTail::release() {
  blocks_.clear();
  head_ = 0;
  size_ = 0;
  cut_ = false;
}

OutputTailCopy OutputTail::copy() const {
  OutputTailCopy out;
  std::string all;
  bool cut = false;
  {
    std::lock_guard lock(budget_->mutex_);
    out.end = end_;
    out.dropped = dropped_;
    if (exit_) {
      out.exit_code = exit_->code;
      out.stopped = exit_->stopped;
    }
    cut = cut_;
    all.reserve(size_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      all.append(std::string_view(blocks_[i]).substr(i == 0 ? head_ : 0));
    }
  }
  // Older output was trimmed off: the text starts at a cut, which is moved to a safe place.
  if (cut) all.erase(0, safe_start(all, 0));
  out.data = std::move(all);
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
