#include "shell/text_queue.hpp"

namespace quorvelle::shell {
namespace {

// A buffer larger than this is given back by trim(): a burst (a page held
// while its terminals printed) should not keep its memory for good.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
// Texts already taken are dropped from the buffer once there are this many
// bytes of them and they are at least half of it.
constexpr std::size_t kCompactBytes = std::size_t{64} << 10;

}  // namespace

void TextQueue::push(std::string_view text) {
  text_.append(text);
  sizes_.push_back(text.size());
}

void TextQueue::pop_front() {
  head_ += sizes_[first_++];
  settle();
}

void TextQueue::clear() {
  text_.clear();
  sizes_.clear();
  head_ = 0;
  first_ = 0;
  settle();
}

bool TextQueue::large() const {
  return text_.capacity() > kKeptBytes || sizes_.capacity() * sizeof(std::size_t) > kKeptBytes;
}

void TextQueue::trim() {
  if (!empty() || !large()) return;
  std::string().swap(text_);
  std::vector<std::size_t>().swap(sizes_);
  head_ = 0;
  first_ = 0;
}

void TextQueue::settle() {
  if (first_ == sizes_.size()) {
    text_.clear();
    sizes_.clear();
    head_ = 0;
    first_ = 0;
    return;
  }
  if (head_ >= kCompactBytes && head_ * 2 >= text_.size()) {
    text_.erase(0, head_);
    sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(first_));
    head_ = 0;
    first_ = 0;
  }
}

}  // namespace quorvelle::shell
