// Another process holding an flock, as a user does from a shell with
// util-linux's `flock <file> <command>`: the lock is held from the moment
// the constructor returns until release() or the end of the scope.
#pragma once

#include <sys/types.h>
#include <filesystem>

namespace quorvelle::testing {

class HeldLock {
 public:
  // Starts `flock <file> sh -c ...` and waits (60 s at most) until it says
  // it holds the lock; held() is false when it never did.
  explicit HeldLock(const std::filesystem::path& file);
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return held_; }
  // Ends the holder (its standard input closes) and waits for it.
  void release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool held_ = false;
};

}  // namespace quorvelle::testing
