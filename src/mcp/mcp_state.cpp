/*
 * Implements a lock that coroutines can wait on and the server state kept behind it. Code that
 * changes the server or its token holds that lock and then calls publish(), which copies the
 * fields into a snapshot under a second, ordinary mutex. Readers of the snapshot or of the last
 * start failure take only the ordinary mutex, so a long start or stop does not hold them up.
 */
#include "mcp/mcp_state.hpp"

namespace quorvelle::mcp {

void AsyncMutex::Lock::unlock() {
  if (!slot_) return;
  // Taking the value back out frees the channel's one place, so a waiting lock() can go on; a
  // second unlock() finds no slot and does nothing.
  slot_->try_receive([](error_code) {});
  slot_.reset();
}

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  error_code none;
  auto [ec] = co_await slot_->async_send(none, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return Lock(slot_);
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
  if (!slot_->try_send(error_code{})) return std::nullopt;
  return Lock(slot_);
}

std::string_view token_storage_name(TokenStorage storage) {
  switch (storage) {
    case TokenStorage::Keyring:
      return "keyring";
    case TokenStorage::AwaitingKeyring:
      return "awaitingKeyring";
    case TokenStorage::NoStore:
      return "noStore";
    case TokenStorage::NotKept:
      return "notKept";
    case TokenStorage::RotationNotKept:
      return "rotationNotKept";
  }
  return "keyring";
}

McpState::McpState(asio::any_io_executor exec, std::shared_ptr<CredentialStore> credentials,
                   std::optional<std::filesystem::path> data_dir)
    : mutex_(exec), credentials_(std::move(credentials)), record_(std::move(data_dir)) {}

std::shared_ptr<McpBackend> McpState::backend(lib::AppContext& app) {
  // If the construction throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(backend_once_, [&] { backend_ = std::make_shared<McpBackend>(app); });
  return backend_;
}

std::optional<std::uint16_t> McpState::try_running_port() {
  auto running = try_running();
  if (!running) return std::nullopt;
  return running->port;
}

std::optional<McpState::Running> McpState::try_running() {
  auto lock = mutex_.try_lock();
  // A busy lock and a stopped server look the same to the caller.
  if (!lock || !server_) return std::nullopt;
  return Running{server_->port(), server_token_.value_or(std::string()), memory_only()};
}

void McpState::publish() {
  Snapshot now;
  // A stopped server publishes the default snapshot, with port 0 and no tokens, whatever the other
  // fields still hold.
  if (server_) {
    now = Snapshot{true, server_->port(), memory_only(), storage_, earlier_token_, earlier_stored_, accepted_};
  }
  std::lock_guard lock(failure_mutex_);
  snapshot_ = now;
}

McpState::Snapshot McpState::snapshot() const {
  std::lock_guard lock(failure_mutex_);
  return snapshot_;
}

void McpState::set_start_failure(std::optional<StartFailure> failure) {
  std::lock_guard lock(failure_mutex_);
  start_failure_ = std::move(failure);
}

std::optional<McpState::StartFailure> McpState::start_failure() const {
  std::lock_guard lock(failure_mutex_);
  return start_failure_;
}

std::string McpState::unreachable_reason() {
  if (auto failure = start_failure()) return failure->error;
  auto lock = mutex_.try_lock();
  if (!lock) return "the local MCP server is starting or stopping";
  return server_ ? "the local MCP server was busy" : "the local MCP server is stopped";
}

}  // namespace quorvelle::mcp
