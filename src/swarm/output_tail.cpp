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

std::uint64_t OutputTail::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  end_ += text.size();
  if (text.empty()) return end_;
  chunks_.emplace_back(text);
  size_ += text.size();
  // Whole chunks go once the rest still holds the limit; the copy cuts the rest.
  while (chunks_.size() > 1 && size_ - chunks_.front().size() >= limit_) {
    size_ -= chunks_.front().size();
    chunks_.pop_front();
  }
  return end_;
}

OutputTailCopy OutputTail::copy() const {
  OutputTailCopy out;
  std::string all;
  {
    std::lock_guard lock(mutex_);
    out.end = end_;
    all.reserve(size_);
    for (const auto& c : chunks_) all += c;
  }
  // Output was dropped before the kept chunks, or the kept chunks exceed the limit: the text starts
  // at a cut, which is moved to a safe place.
  bool cut = out.end > all.size() || all.size() > limit_;
  if (!cut) {
    out.data = std::move(all);
    return out;
  }
  // A cut at a chunk's start may fall inside a control sequence as well as one within a chunk.
  std::size_t at = all.size() > limit_ ? all.size() - limit_ : 0;
  out.data = all.substr(safe_start(all, at));
  return out;
}

}  // namespace quorvelle::swarm
