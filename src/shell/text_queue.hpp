#pragma once

// A first-in first-out queue of texts kept back to back in one buffer.
//
// Events cross from the threads that make them to the main loop by the
// hundred thousand a second: one heap string per event, made on one thread
// and freed on another, put most of their cost in the allocator's locks. The
// buffer keeps its size from one use to the next, so a steady stream
// allocates nothing; its owner gives a large one back with trim() once the
// stream has stopped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::shell {

class TextQueue {
 public:
  void push(std::string_view text);
  bool empty() const { return first_ == sizes_.size(); }
  std::size_t size() const { return sizes_.size() - first_; }
  // The bytes of all texts queued.
  std::size_t bytes() const { return text_.size() - head_; }
  // The `i`-th text's size from the front (i < size()).
  std::size_t size_of(std::size_t i) const { return sizes_[first_ + i]; }
  std::string_view front() const { return {text_.data() + head_, sizes_[first_]}; }
  // All texts queued, back to back from the front.
  std::string_view text() const { return std::string_view(text_).substr(head_); }
  void pop_front();
  void clear();
  // Whether the buffer holds more memory than a queue keeps when idle.
  bool large() const;
  // Gives back a large buffer if the queue is empty.
  void trim();

 private:
  // Starts the buffer over once it is empty, and drops the texts before the
  // front once they are most of it.
  void settle();

  std::string text_;
  std::vector<std::size_t> sizes_;
  std::size_t head_ = 0;   // where the front text starts in text_
  std::size_t first_ = 0;  // the front text's index in sizes_
};

}  // namespace quorvelle::shell
