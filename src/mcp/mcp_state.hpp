// The running MCP server's handle and the MCP back end (created on the first
// start of a run and kept across restarts), behind one asynchronous lock.
#pragma once

#include "mcp/backend.hpp"
#include "mcp/http_server.hpp"
#include "mcp/net.hpp"
#include "mcp/token.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::mcp {

// A lock that coroutines wait for without holding a runtime thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor exec) : slot_(std::make_shared<Slot>(exec, 1)) {}

  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& o) noexcept : slot_(std::move(o.slot_)) {}
    Lock& operator=(Lock&& o) noexcept {
      unlock();
      slot_ = std::move(o.slot_);
      return *this;
    }
    ~Lock() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    using SlotPtr = std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>>;
    explicit Lock(SlotPtr slot) : slot_(std::move(slot)) {}
    SlotPtr slot_;
  };

  asio::awaitable<Lock> lock();
  // One attempt without waiting.
  std::optional<Lock> try_lock();

 private:
  // Holding the lock is having put the one value into this one-slot channel.
  using Slot = asio::experimental::concurrent_channel<void(error_code)>;
  std::shared_ptr<Slot> slot_;
};

class McpState {
 public:
  McpState(asio::any_io_executor exec, std::shared_ptr<CredentialStore> credentials);

  AsyncMutex& mutex() { return mutex_; }

  // The running server; read and changed only while holding mutex().
  std::unique_ptr<McpServerHandle>& server() { return server_; }

  // The back end, created on first use and the same object afterwards.
  std::shared_ptr<McpBackend> backend(lib::AppContext& app);

  const std::shared_ptr<CredentialStore>& credentials() const { return credentials_; }

  // The operator token of the running server when no credential store could
  // be reached at its start: made by that start, kept only here for this run,
  // never written anywhere. Empty when the token lives in the store. Read and
  // changed only while holding mutex().
  std::optional<std::string>& memory_token() { return memory_token_; }

  // The operator token the running server checks, whether or not the store
  // holds it too: while the server runs this copy is the one that counts (a
  // store that goes away or changes meanwhile does not change what the server
  // accepts). Empty while stopped. Read and changed only while holding mutex().
  std::optional<std::string>& server_token() { return server_token_; }

  // The running server's port, found with one attempt at the lock: nothing
  // when stopped or when the lock is busy at that moment.
  std::optional<std::uint16_t> try_running_port();

  // The same attempt, also giving the running server's operator token and
  // whether it lives in memory only since its start.
  struct Running {
    std::uint16_t port = 0;
    std::string token;
    bool memory_only = false;
  };
  std::optional<Running> try_running();

  // What the status command answers from without waiting for the lock (a
  // start may hold it while the credential store is asked): published by
  // every change of the server or its token, while holding mutex().
  struct Snapshot {
    bool running = false;
    std::uint16_t port = 0;
    bool memory_only = false;
  };
  void publish();
  Snapshot snapshot() const;

  // The last start that failed, until a start succeeds: what went wrong and
  // what the user can do about it. Guarded by its own lock, so the wiring of
  // a new agent reads it without waiting for a start or stop to finish.
  struct StartFailure {
    std::string error;
    std::string advice;
    bool automatic = false;  // the launch's automatic start
    std::int64_t at_ms = 0;  // milliseconds since the epoch
  };
  void set_start_failure(std::optional<StartFailure> failure);
  std::optional<StartFailure> start_failure() const;

  // Why no server can be reached at this moment, for a line in an agent's
  // pane: the last start's failure, else whether a start or stop is under
  // way, else that it is stopped.
  std::string unreachable_reason();

 private:
  AsyncMutex mutex_;
  std::unique_ptr<McpServerHandle> server_;
  std::once_flag backend_once_;
  std::shared_ptr<McpBackend> backend_;
  std::shared_ptr<CredentialStore> credentials_;
  std::optional<std::string> memory_token_;
  std::optional<std::string> server_token_;
  mutable std::mutex failure_mutex_;
  Snapshot snapshot_;
  std::optional<StartFailure> start_failure_;
};

}  // namespace quorvelle::mcp
