/*
 * Runs one io_context on several named threads beside two separate pools, and hands out strands by
 * key from maps under one mutex. A thread-local flag pointer, set through AbandonScope, tells
 * running work whether its waiter has given up.
 */
#include "lib/runtime.hpp"

#include <pthread.h>

namespace quorvelle::lib {

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned status_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads), statuses_(status_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      // Linux allows 15 characters in a thread name; the prefix takes six.
      std::string name = "qv-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::strand<asio::any_io_executor> Runtime::strand(const std::string& key) {
  std::lock_guard lock(strands_mutex_);
  auto it = strands_.find(key);
  // Entries are never removed, so each new key stays until the Runtime is destroyed.
  if (it == strands_.end()) it = strands_.emplace(key, asio::make_strand(executor())).first;
  return it->second;
}

asio::strand<asio::thread_pool::executor_type> Runtime::blocking_strand(const std::string& key) {
  std::lock_guard lock(strands_mutex_);
  auto it = blocking_strands_.find(key);
  if (it == blocking_strands_.end()) it = blocking_strands_.emplace(key, asio::make_strand(blocking_.get_executor())).first;
  return it->second;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Stops without draining: handlers still queued do not run. The joins that follow wait for those
  // already running, so shutdown must not be called from one of these threads.
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
  statuses_.stop();
  statuses_.join();
}

namespace {
thread_local const std::atomic<bool>* t_abandoned = nullptr;
}  // namespace

bool work_abandoned() { return t_abandoned != nullptr && t_abandoned->load(std::memory_order_relaxed); }

AbandonScope::AbandonScope(const std::atomic<bool>* flag) : previous_(t_abandoned) { t_abandoned = flag; }

// Restoring the earlier pointer lets scopes nest.
AbandonScope::~AbandonScope() { t_abandoned = previous_; }

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task failed: ") + ex.what();
  } catch (...) {
    return "task failed";
  }
}

}  // namespace quorvelle::lib
