// The running MCP server's handle and the MCP back end (created on the first
// start of a run and kept across restarts), behind one asynchronous lock.
#pragma once

#include "mcp/backend.hpp"
#include "mcp/http_server.hpp"
#include "mcp/net.hpp"
#include "mcp/token.hpp"
#include "mcp/token_record.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <filesystem>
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

// Where the running server's operator token is kept.
enum class TokenStorage {
  Keyring,          // in the credential store: the next start serves it again
  AwaitingKeyring,  // in memory until the keyring answers its password prompt, then kept there
  NoStore,          // in memory: no credential store could be reached
  NotKept,          // in memory: the keyring answered without keeping it (its prompt closed unanswered)
  RotationNotKept,  // in memory: a rotation's token the keyring did not keep; what it replaced stays refused
};
// "keyring", "awaitingKeyring", "noStore", "notKept", "rotationNotKept".
std::string_view token_storage_name(TokenStorage storage);

class McpState {
 public:
  // `data_dir`: the application data folder, where the record of replaced
  // tokens is kept (without one it lasts for the run).
  McpState(asio::any_io_executor exec, std::shared_ptr<CredentialStore> credentials,
           std::optional<std::filesystem::path> data_dir = std::nullopt);

  AsyncMutex& mutex() { return mutex_; }

  // The running server; read and changed only while holding mutex().
  std::unique_ptr<McpServerHandle>& server() { return server_; }

  // The back end, created on first use and the same object afterwards.
  std::shared_ptr<McpBackend> backend(lib::AppContext& app);

  const std::shared_ptr<CredentialStore>& credentials() const { return credentials_; }

  // The record of tokens rotations replaced (blocking: call it on the
  // blocking pool).
  TokenRecord& token_record() { return record_; }

  // Where the running server's token is kept (Keyring while stopped). A token
  // not in the store was made by this run's start or rotation and is never
  // written anywhere else. Read and changed only while holding mutex().
  TokenStorage& token_storage() { return storage_; }
  bool memory_only() const { return storage_ != TokenStorage::Keyring; }

  // The operator token the running server hands out (connection details, the
  // wiring of new agents); it accepts it, whether or not the store holds it
  // too: while the server runs this copy is the one that counts (a store that
  // goes away or changes meanwhile does not change what the server accepts).
  // Empty while stopped. Read and changed only while holding mutex().
  std::optional<std::string>& server_token() { return server_token_; }

  // Every operator token the running server accepts: the one it started with
  // and, once a keyring that answered late turned out to hold the token of an
  // earlier run, that one too. Null while stopped. Read and changed only
  // while holding mutex().
  std::shared_ptr<OperatorTokens>& accepted_tokens() { return accepted_; }

  // True once the running server also accepts the stored token of an earlier
  // run (and hands it out). Read and changed only while holding mutex().
  bool& earlier_token_accepted() { return earlier_token_; }

  // While the running server's token lives in memory: whether the keyring
  // holds, behind its lock, the token of an earlier run, which it keeps in
  // that token's place once it can keep one (then the next start serves
  // that one); nothing when that is not known. Read and changed only while
  // holding mutex().
  std::optional<bool>& earlier_token_stored() { return earlier_stored_; }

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
    TokenStorage storage = TokenStorage::Keyring;
    bool earlier_token = false;
    std::optional<bool> earlier_stored;
    // The operator tokens the running server accepts (null while stopped).
    std::shared_ptr<OperatorTokens> accepted;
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
  TokenRecord record_;
  TokenStorage storage_ = TokenStorage::Keyring;
  std::optional<std::string> server_token_;
  std::shared_ptr<OperatorTokens> accepted_;
  bool earlier_token_ = false;
  std::optional<bool> earlier_stored_;
  mutable std::mutex failure_mutex_;
  Snapshot snapshot_;
  std::optional<StartFailure> start_failure_;
};

}  // namespace quorvelle::mcp
