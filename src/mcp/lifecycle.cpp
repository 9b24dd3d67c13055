#include "mcp/lifecycle.hpp"

#include "localdata/keyring_report.hpp"

#include "lib/log.hpp"
#include "mcp/tool_table.hpp"
#include "messaging/hooks.hpp"
#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "settings/config_store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace quorvelle::mcp {
namespace {

// The token lookup over the hub's terminal list; holds the list, so it stays
// valid for as long as a server keeps it.
class HubTokenLookup : public TerminalTokenLookup {
 public:
  explicit HubTokenLookup(std::shared_ptr<messaging::TerminalList> list) : list_(std::move(list)) {}
  std::optional<std::string> terminal_for_token(std::string_view token) override {
    return messaging::terminal_for_token(*list_, token);
  }

 private:
  std::shared_ptr<messaging::TerminalList> list_;
};

// The hook intake: the hub's turn events, run on the blocking pool by the server.
class HubHookSink : public HookSink {
 public:
  explicit HubHookSink(lib::AppContext& app) : app_(&app) {}
  json::value handle_hook_event(const std::string& terminal_id, json::value event) override {
    return messaging::handle_hook_event(*app_, terminal_id, event);
  }

 private:
  lib::AppContext* app_;
};

std::optional<std::string> credentials_missing() { return std::string("Error: the credential store is not available"); }

// Where a token made for a start or rotation is kept when the store did not
// take it (`error`): in memory, for the reason the error gives. Nothing when
// the error is the store answering with a failure of its own.
std::optional<TokenStorage> kept_in_memory(const std::string& error, bool rotation) {
  if (platform::keychain_waiting(error)) return TokenStorage::AwaitingKeyring;
  if (platform::keychain_dismissed(error) || platform::keychain_locked(error)) {
    return rotation ? TokenStorage::RotationNotKept : TokenStorage::NotKept;
  }
  if (platform::keychain_unreachable(error)) return TokenStorage::NoStore;
  return std::nullopt;
}

// Said when the server goes on with a token in memory. The token itself is
// never logged.
void log_kept_in_memory(TokenStorage storage, const std::string& error) {
  switch (storage) {
    case TokenStorage::AwaitingKeyring:
      lib::log::warn(kLifecycleTarget,
                     "The keyring has not answered (it may show its password prompt), so the MCP server runs on a "
                     "token kept in memory; it is kept in the keyring once the keyring can keep it");
      break;
    case TokenStorage::NotKept:
    case TokenStorage::RotationNotKept:
      lib::log::warn(kLifecycleTarget,
                     "The keyring is locked (its prompt was closed), so the MCP token is kept in memory; it is kept in "
                     "the keyring once the keyring is unlocked or created: {}",
                     error);
      break;
    default:
      lib::log::warn(kLifecycleTarget,
                     "No credential store is available, so the MCP token is kept in memory; it is kept in one once one "
                     "can be reached: {}",
                     error);
  }
}

// What became of a token kept in memory once the keyring could keep it.
enum class Kept {
  Stored,   // the keyring holds the server's token now
  Earlier,  // it holds the token of an earlier run, which no rotation replaced
  NotYet,   // it could not keep it now (locked again, no answer, a refusal)
};
struct KeepOutcome {
  Kept kept = Kept::NotYet;
  std::string error;
  std::string earlier;  // the stored token when Earlier
};

// Blocking. The keyring is unlocked and answers: gives it the server's
// `token`, never showing a prompt, unless it holds the token of an earlier run
// that no rotation replaced (that one is kept, and served again by the next
// start). A stored token a rotation replaced is overwritten; it is never
// served again.
KeepOutcome keep_in_store(CredentialStore& store, TokenRecord& record, const std::string& token) {
  const CredentialStore::Call quietly{platform::KeychainWait::Short, /*no_prompt=*/true};
  auto read = store.get(kTokenEntry, quietly);
  if (read.error) return {Kept::NotYet, *read.error, {}};
  if (read.value && !read.value->empty() && *read.value != token) {
    if (!record.refused(*read.value)) return {Kept::Earlier, {}, std::move(*read.value)};
    record.refuse(*read.value);
    lib::log::info(
        kLifecycleTarget,
        "The keyring holds an MCP token that a rotation replaced; it is given the token of the last rotation "
        "in its place");
  }
  if (!read.value || *read.value != token) {
    if (auto err = store.set(kTokenEntry, token, quietly)) return {Kept::NotYet, *err, {}};
  }
  record.kept();
  return {Kept::Stored, {}, {}};
}

// Blocking. Whether the keyring holds, behind its lock, the token of an
// earlier run that keep_in_store would keep in place of the server's `token`
// (Kept::Earlier); nothing when that cannot be known. While the record
// refuses every stored token but an awaited rotation's: false when the
// server runs on that rotation's token (it is the server's own) or none is
// awaited; when an earlier run's rotation is awaited (its Regenerate was left
// unanswered, and this run serves a token of its own), the keyring keeps that
// rotation's token if it holds it, which only a read without a prompt tells.
// Otherwise whether an entry exists: a locked entry is not read, so one that
// holds a token a rotation replaced counts as an earlier run's.
std::optional<bool> earlier_token_in_store(CredentialStore& store, TokenRecord& record, const std::string& token) {
  if (record.refuses_others()) {
    if (!record.rotation_awaited() || !record.refused(token)) return false;
    const CredentialStore::Call quietly{platform::KeychainWait::Short, /*no_prompt=*/true};
    auto read = store.get(kTokenEntry, quietly);
    if (read.error) return std::nullopt;
    return read.value && !read.value->empty() && *read.value != token && !record.refused(*read.value);
  }
  return store.holds(kTokenEntry);
}

// The same on the blocking pool, for the server's `token` kept in memory.
asio::awaitable<std::optional<bool>> earlier_token_stored(lib::AppContext& app, McpState& state, std::string token) {
  auto store = state.credentials();
  if (!store || platform::keychain_status().state == platform::KeychainState::Unreachable) co_return std::nullopt;
  auto work = [store, &record = state.token_record(), token = std::move(token)] {
    return earlier_token_in_store(*store, record, token);
  };
  auto found = co_await lib::run_blocking(app.runtime(), std::move(work));
  co_return found.ok() ? *found : std::nullopt;
}

// Watches a running server whose token lives in memory (a start or rotation
// the store did not take: it waited for its prompt, the prompt was closed, no
// store could be reached) and keeps the token in the keyring as soon as the
// keyring can keep it without asking the user: unlocked by a save or read the
// user answered here, by another program, or a keyring that hung answering
// again. It looks at the keyring every other second (no prompt, never a
// write that could show one), and the status follows what it finds. A stored
// token a rotation replaced is overwritten; a keyring that holds the token of
// an earlier run (behind an unlock prompt), which no rotation replaced, keeps
// it: the running server accepts it as well as its own until it stops, hands
// it out from then on, and the next start serves it.
asio::awaitable<void> keep_token_once_store_answers(lib::AppContext& app, McpState& state, std::string token) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Still the server and token this watch is for, not kept in the keyring.
  auto current = [&state, &token] {
    return state.server() && state.server_token() == token && state.token_storage() != TokenStorage::Keyring;
  };
  for (unsigned tick = 0;; ++tick) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    {
      auto lock = co_await state.mutex().lock();
      if (!current()) co_return;
    }
    if (tick % 2 == 0) platform::keychain_refresh_status();
    auto store_now = platform::keychain_status();
    // Whether the keyring holds an earlier run's token, looked at again every
    // other second (a keyring that hangs is not asked: the last answer stands).
    if (tick % 2 == 1 && !(store_now.state == platform::KeychainState::Waiting && !store_now.prompt)) {
      auto earlier = co_await earlier_token_stored(app, state, token);
      bool changed = false;
      {
        auto lock = co_await state.mutex().lock();
        if (!current()) co_return;
        if (state.earlier_token_stored() != earlier) {
          state.earlier_token_stored() = earlier;
          state.publish();
          changed = true;
        }
      }
      if (changed) emit_mcp_status(app, true);
    }
    // A call under way (the start's own read at the prompt): its answer first.
    if (store_now.state == platform::KeychainState::Waiting) continue;
    KeepOutcome r;
    if (platform::keychain_usable(store_now)) {
      auto store = state.credentials();
      if (!store) co_return;
      auto work = [store, &record = state.token_record(), token] { return keep_in_store(*store, record, token); };
      auto done = co_await lib::run_blocking(app.runtime(), std::move(work));
      if (!done.ok()) co_return;
      r = std::move(*done);
    }
    // Where the token is now, and why.
    std::optional<TokenStorage> storage;
    if (r.kept == Kept::NotYet) {
      auto awaited = co_await lib::run_blocking(app.runtime(),
                                                [&record = state.token_record()] { return record.rotation_awaited(); });
      bool rotation = awaited.ok() && *awaited;
      if (store_now.state == platform::KeychainState::Locked) {
        storage = rotation ? TokenStorage::RotationNotKept : TokenStorage::NotKept;
      } else if (store_now.state == platform::KeychainState::Unreachable) {
        storage = TokenStorage::NoStore;
      }
    }
    bool changed = false;
    {
      auto lock = co_await state.mutex().lock();
      if (!current()) co_return;
      switch (r.kept) {
        case Kept::Stored:
          state.token_storage() = TokenStorage::Keyring;
          state.earlier_token_stored().reset();
          changed = true;
          break;
        case Kept::Earlier:
          // Clients set up in an earlier run hold this one; agents of this
          // run keep theirs until the server stops.
          state.accepted_tokens()->add(r.earlier);
          state.server_token() = std::move(r.earlier);
          state.token_storage() = TokenStorage::Keyring;
          state.earlier_token_accepted() = true;
          state.earlier_token_stored().reset();
          changed = true;
          break;
        case Kept::NotYet:
          if (storage && *storage != state.token_storage()) {
            state.token_storage() = *storage;
            changed = true;
          }
          break;
      }
      if (changed) state.publish();
    }
    if (changed) emit_mcp_status(app, true);
    switch (r.kept) {
      case Kept::Stored:
        lib::log::info(kLifecycleTarget,
                       "The keyring can keep values again: the running MCP server's token is now "
                       "kept in it");
        co_return;
      case Kept::Earlier:
        lib::log::info(kLifecycleTarget,
                       "The keyring answered and holds the MCP token of an earlier run: the running server accepts it "
                       "as well as the token agents of this run were given, until it stops, and the next start "
                       "serves the stored one");
        co_return;
      case Kept::NotYet:
        if (!r.error.empty()) {
          lib::log::debug(kLifecycleTarget, "The keyring did not keep the MCP token yet: {}", r.error);
        }
        break;
    }
  }
}

// Parameters by value: the coroutine outlives its caller.
asio::awaitable<void> keep_token_logged(lib::AppContext& app, McpState& state, std::string token) {
  try {
    co_await keep_token_once_store_answers(app, state, std::move(token));
  } catch (const std::exception& e) {
    lib::log::warn(kLifecycleTarget, "keeping the MCP token in the keyring ended: {}", e.what());
  }
}

void watch_store(lib::AppContext& app, McpState& state, const std::string& token) {
  asio::co_spawn(app.runtime().executor(), keep_token_logged(app, state, token), asio::detached);
}

// Said once per run, not at every status query.
void warn_store_lost(const std::string& error) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  lib::log::warn(kLifecycleTarget,
                 "The credential store went out of reach while the MCP server runs; it keeps its token in memory, and "
                 "a restart makes a new one: {}",
                 error);
}

}  // namespace

std::string local_mcp_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

McpServerConfig build_mcp_server_state(lib::AppContext& app, std::uint16_t port, std::string token) {
  McpServerConfig config;
  config.token = std::move(token);
  config.max_concurrent = 8;
  config.deadline = std::chrono::seconds(30);
  config.port = port;
  if (auto* hub = app.state().try_get<messaging::MessagingHub>()) {
    config.token_lookup = std::make_shared<HubTokenLookup>(hub->terminals());
    config.hook_sink = std::make_shared<HubHookSink>(app);
  }
  return config;
}

void emit_mcp_status(lib::AppContext& app, bool running) {
  try {
    app.emit_all(kStatusEvent, json::object{{"running", running}});
  } catch (const std::exception& e) {
    lib::log::warn(kLifecycleTarget, "could not emit {}: {}", kStatusEvent, e.what());
  }
}

namespace {

// The configuration of a server on `token`, which `accepted` (the set a late
// keyring answer may add to) holds too.
McpServerConfig server_config(lib::AppContext& app, std::uint16_t port, const std::string& token,
                              const std::shared_ptr<OperatorTokens>& accepted) {
  accepted->add(token);
  McpServerConfig config = build_mcp_server_state(app, port, token);
  config.also_accepted = accepted;
  return config;
}

void set_running(McpState& state, std::unique_ptr<McpServerHandle> handle, std::string token,
                 std::shared_ptr<OperatorTokens> accepted, TokenStorage storage,
                 std::optional<bool> earlier_stored = std::nullopt) {
  state.server() = std::move(handle);
  state.server_token() = std::move(token);
  state.accepted_tokens() = std::move(accepted);
  state.token_storage() = storage;
  state.earlier_token_accepted() = false;
  state.earlier_token_stored() = storage == TokenStorage::Keyring ? std::nullopt : earlier_stored;
  state.publish();
}

// After the handle was taken out.
void clear_running(McpState& state) {
  state.server_token().reset();
  state.accepted_tokens().reset();
  state.token_storage() = TokenStorage::Keyring;
  state.earlier_token_accepted() = false;
  state.earlier_token_stored().reset();
  state.publish();
}

}  // namespace

asio::awaitable<TokenResult> read_mcp_token(lib::AppContext& app, McpState& state, std::optional<std::string> fresh) {
  auto store = state.credentials();
  if (!store) co_return TokenResult{std::nullopt, *credentials_missing()};
  auto work = [store, fresh = std::move(fresh), record = &state.token_record()] {
    return get_or_create_mcp_token(*store, fresh, record);
  };
  auto r = co_await lib::run_blocking(app.runtime(), std::move(work));
  if (!r.ok()) co_return TokenResult{std::nullopt, r.error().message};
  co_return std::move(*r);
}

namespace {

// A port near `taken` that nothing listens on at this moment, for the example
// in the advice (`taken` + 1 when none of the next hundred is free).
std::uint16_t free_port_near(std::uint16_t taken) {
  asio::io_context io;
  for (unsigned p = taken + 1u; p <= 65535u && p <= taken + 100u; ++p) {
    asio::ip::tcp::acceptor probe(io);
    error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p)}, ec);
    if (!ec) return static_cast<std::uint16_t>(p);
  }
  return taken == 65535 ? 3848 : static_cast<std::uint16_t>(taken + 1);
}

}  // namespace

namespace {

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::string listen_failure_advice(std::uint16_t port, const error_code& ec,
                                  const std::optional<std::filesystem::path>& app_data_dir,
                                  const std::optional<platform::OtherInstance>& holder) {
  if (holder && ec == asio::error::address_in_use && holder->data_dir && app_data_dir &&
      same_folder(*holder->data_dir, *app_data_dir)) {
    return fmt::format(
        "Quorvelle is already running on this data folder (process {}), and its MCP server uses port {}. Use that "
        "Quorvelle's window, or quit it, then press Start here. Setting another port in the settings file would move "
        "that Quorvelle's port too: both read the same file.",
        holder->pid, port);
  }
  // The settings file exists only once a setting was saved: the advice says
  // what to write whether or not it is there yet.
  const std::uint16_t example = free_port_near(port);
  std::string file = app_data_dir ? (*app_data_dir / "config.json").string() : std::string();
  std::string where = fmt::format(
      "set another port in the settings file{}{} (create it holding {{\"mcp.port\": {}}} if it is missing, else add "
      "\"mcp.port\": {} to the object in it)",
      file.empty() ? "" : " ", file, example, example);
  // The settings file is read once per run and written whole at every
  // settings change: an edit made while the program runs is not used, and
  // the next change writes the old port back over it.
  if (ec == asio::error::address_in_use && holder) {
    std::string which = holder->data_dir
                            ? fmt::format("process {}, data folder {}", holder->pid, holder->data_dir->string())
                            : fmt::format("process {}", holder->pid);
    return fmt::format(
        "Another Quorvelle ({}) is using port {}: quit it, then press Start; or quit this Quorvelle, {}, and start "
        "Quorvelle again.",
        which, port, where);
  }
  if (ec == asio::error::address_in_use) {
    return fmt::format(
        "Another program is using port {}: stop it, then press Start; or quit Quorvelle, {}, and start Quorvelle "
        "again.",
        port, where);
  }
  return fmt::format("Quit Quorvelle, {}, and start Quorvelle again.", where);
}

asio::awaitable<json::value> start_mcp(lib::AppContext& app, McpState& state, bool automatic) {
  auto lock = co_await state.mutex().lock();
  if (state.server()) co_return lib::ok_reply();

  auto fail = [&](std::string error, std::string advice) {
    auto at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    state.set_start_failure(McpState::StartFailure{error, std::move(advice), automatic, at.count()});
    return lib::error_reply(std::move(error));
  };

  // Made first: when the store does not answer in time, the server runs on
  // this token, and a write that the store finishes later has stored it.
  const std::string fresh = format_mcp_token();
  TokenResult token = co_await read_mcp_token(app, state, fresh);
  TokenStorage storage = TokenStorage::Keyring;
  if (!token.token) {
    auto memory = kept_in_memory(token.error, /*rotation=*/false);
    if (!memory)
      co_return fail(fmt::format("Could not read the MCP token from the OS keychain: {}", token.error),
                     "Unlock the credential store, then press Start.");
    storage = *memory;
    log_kept_in_memory(storage, token.error);
    token.token = fresh;
  }
  // What the keyring will do with a token in memory, for the status.
  std::optional<bool> earlier;
  if (storage != TokenStorage::Keyring) earlier = co_await earlier_token_stored(app, state, *token.token);

  auto read_port = [&app] { return settings::config_mcp_port(settings::config_get_value(app, "mcp.port")); };
  auto port_read = co_await lib::run_blocking(app.runtime(), std::move(read_port));
  std::uint16_t port = port_read.ok() ? *port_read : 3847;

  auto backend = state.backend(app);
  error_code ec;
  auto accepted = std::make_shared<OperatorTokens>();
  auto handle = serve_mcp_http(app.runtime().executor(), server_config(app, port, *token.token, accepted), backend, ec);
  if (!handle) {
    // A port in use may be held by another copy of this program, which reading /proc tells.
    std::optional<platform::OtherInstance> holder;
    if (ec == asio::error::address_in_use) {
      auto found = co_await lib::run_blocking(app.runtime(), [port] { return platform::other_instance_on_port(port); });
      if (found.ok()) holder = std::move(*found);
    }
    co_return fail(fmt::format("Could not listen on 127.0.0.1:{}: {}", port, ec.message()),
                   listen_failure_advice(port, ec, app.app_data_dir(), holder));
  }

  lib::log::info(kLifecycleTarget, "MCP server listening on {}", local_mcp_url(handle->port()));
  state.set_start_failure(std::nullopt);
  set_running(state, std::move(handle), std::move(*token.token), std::move(accepted), storage, earlier);
  if (storage != TokenStorage::Keyring) watch_store(app, state, *state.server_token());
  emit_mcp_status(app, true);
  co_return lib::ok_reply();
}

asio::awaitable<void> stop_mcp_server(lib::AppContext& app) {
  auto* state = app.state().try_get<McpState>();
  if (state == nullptr) co_return;
  std::unique_ptr<McpServerHandle> handle;
  {
    auto lock = co_await state->mutex().lock();
    handle = std::move(state->server());
    clear_running(*state);
  }
  if (handle) co_await handle->shutdown();
  emit_mcp_status(app, false);
}

namespace {

// Whether the running server accepts the new token an earlier run left
// unanswered (matched by the salted digest the record keeps); null when the
// server is stopped or the record holds no digest of it.
json::value earlier_token_accepted_now(const McpState::Snapshot& now) {
  if (!now.running || !now.accepted) return nullptr;
  for (const auto& change : localdata::unfinished_keyring_changes()) {
    if (change.user != platform::kKeychainMcpToken || change.action != "save" || change.digest.empty()) continue;
    for (const auto& token : now.accepted->list())
      if (platform::keyring_value_matches(change.digest, token)) return true;
    return false;
  }
  return nullptr;
}

// The status reply; a plain function, so no coroutine frame holds its values.
json::value mcp_status_reply(McpState& state) {
  // Answered at once from what is known: the published server state (a start
  // may hold the lock while it asks the store) and the credential store's last
  // known state, which is asked again in the background.
  auto now = state.snapshot();
  auto store = platform::keychain_status();
  platform::keychain_refresh_status();
  json::object o;
  o["success"] = true;
  o["running"] = now.running;
  o["toolCount"] = mcp_tool_table().size();
  if (now.running) o["url"] = local_mcp_url(now.port);
  else o["url"] = nullptr;
  // A server started on a stored token whose store can no longer be reached
  // (the keyring daemon went away, the collection was locked) keeps running
  // on the token it holds; the token then lives only in memory and a restart
  // makes a new one, which the page is told.
  TokenStorage storage = now.storage;
  if (now.running && !now.memory_only && store.state == platform::KeychainState::Unreachable) {
    warn_store_lost(store.error);
    storage = TokenStorage::NoStore;
  }
  // True while the running server's token lives only in memory: no
  // credential store could be reached when it started (or it waited for the
  // user, or did not keep it), or the store has gone out of reach since.
  o["tokenInMemory"] = now.running && storage != TokenStorage::Keyring;
  // Where and why (null while stopped), for the sentence the page shows.
  if (now.running) o["tokenStorage"] = token_storage_name(storage);
  else o["tokenStorage"] = nullptr;
  // The keyring answered late holding the token of an earlier run: the
  // server accepts it as well as its own, and hands it out.
  o["earlierTokenAccepted"] = now.running && now.earlier_token;
  // While the token lives in memory: whether the keyring holds, behind its
  // lock, the token of an earlier run, which it keeps in this one's place
  // once it can keep one (a client given the running token then loses access
  // when the server stops); null when that cannot be known, and once the
  // token is kept. A store that went away after the start held the running
  // token itself.
  if (now.running && now.storage != TokenStorage::Keyring) {
    o["earlierTokenStored"] = now.earlier_stored ? json::value(*now.earlier_stored) : json::value(nullptr);
  } else if (now.running && storage != TokenStorage::Keyring) {
    o["earlierTokenStored"] = false;
  } else {
    o["earlierTokenStored"] = nullptr;
  }
  // The credential store as the API Keys page sees it too.
  o["credentialStore"] = platform::keychain_status_json(store);
  // A new token (a Regenerate's, or a start's) an earlier run ended before the
  // keyring answered, and the keyring does not hold it (`checked`), or could
  // not be looked at yet: the token shown before that close was not kept.
  // Null otherwise.
  localdata::check_unfinished_keyring_changes_soon();
  json::value not_kept = localdata::unfinished_keyring_entry_json(platform::kKeychainMcpToken);
  // And whether the running server accepts that token (`accepted`): false
  // while it runs on another one (the one the connection details show), so
  // agents given that token are refused now, whatever the keyring holds;
  // null while the server is stopped or the record holds no digest of it.
  if (auto* lost = not_kept.if_object()) (*lost)["accepted"] = earlier_token_accepted_now(now);
  o["tokenNotKept"] = std::move(not_kept);
  // Why the record of replaced tokens cannot be kept (something else in its
  // place), or null.
  if (auto problem = state.token_record().problem()) o["tokenRecordProblem"] = *problem;
  else o["tokenRecordProblem"] = nullptr;
  // The last start that failed, until one succeeds.
  if (auto failure = state.start_failure()) {
    o["startFailure"] = json::object{{"error", failure->error},
                                     {"advice", failure->advice},
                                     {"automatic", failure->automatic},
                                     {"at", failure->at_ms}};
  } else {
    o["startFailure"] = nullptr;
  }
  return o;
}

}  // namespace

asio::awaitable<json::value> mcp_status(lib::AppContext&, McpState& state) { co_return mcp_status_reply(state); }

asio::awaitable<json::value> mcp_connection_info(lib::AppContext& app, McpState& state) {
  std::string url;
  TokenResult token;
  {
    auto lock = co_await state.mutex().lock();
    if (!state.server()) co_return lib::error_reply("MCP server is not running");
    url = local_mcp_url(state.server()->port());
    // The token the running server checks, not a fresh read of the store:
    // that may have gone out of reach, or hold another token by now.
    token.token = state.server_token();
  }
  if (!token.token) token = co_await read_mcp_token(app, state);
  if (!token.token) co_return lib::error_reply(platform::keychain_user_text(token.error));

  json::object server;
  server["type"] = "http";
  server["url"] = url;
  server["headers"] = json::object{{"Authorization", fmt::format("Bearer ${{{}}}", kTokenEnvVar)}};
  json::object snippet{{"mcpServers", json::object{{"quorvelle", std::move(server)}}}};

  json::object o;
  o["success"] = true;
  o["url"] = url;
  o["token"] = std::move(*token.token);
  o["tokenEnvVar"] = kTokenEnvVar;
  o["claudeMcpJson"] = lib::write_json(snippet, lib::JsonStyle::Indented);
  o["codexCommand"] = fmt::format("codex mcp add quorvelle --url {} --bearer-token-env-var {}", url, kTokenEnvVar);
  co_return o;
}

namespace {

// A rotation's new token as the credential store took it: the rotation is
// refused (`refusal`, the reply's error; nothing changed, now or later), or
// goes on with its token kept in the store, or in memory (`storage`, with the
// store's `error`).
struct StoreRotation {
  std::optional<std::string> refusal;
  TokenStorage storage = TokenStorage::Keyring;
  std::string error;
};

constexpr std::string_view kNotStored = "Could not store a new MCP token in the OS keychain";

// What the status says of the store, for an error.
std::string store_state_text(const platform::KeychainStatus& status) {
  json::value j = platform::keychain_status_json(status);
  const json::value& text = j.as_object().at("text");
  return text.is_string() ? std::string(text.as_string()) : std::string(platform::kKeychainUnreachableText);
}

// Blocking. Every check that can refuse the rotation is made before the
// store is asked to keep `fresh`: a store asked once may keep it whenever it
// answers, even after its caller stopped waiting. From then on the rotation
// is refused only when the store refused the token for good.
// - The record comes first: what the rotation `replaced`, and `fresh` as
//   awaited. Whatever the store then does with `fresh` (keeps it now, or
//   later; refuses it at its prompt, or later; never answers), a replaced
//   token is never served again, and a later start serves `fresh` or a new
//   token. A store that refuses it with a failure of its own refuses the
//   rotation, and the record is put back as it was.
// - A record that cannot be written leaves only a store that keeps the token
//   at once: the store is looked at first and asked only when it is unlocked
//   and answers, without a prompt; it is not asked otherwise.
StoreRotation rotate_in_store(CredentialStore* store, TokenRecord& record, const std::string& fresh,
                              const std::vector<std::string>& replaced) {
  auto unrecorded_refusal = [&record](std::string store_text, const std::error_code& ec) {
    auto problem = record.problem();
    return StoreRotation{fmt::format("{} ({}), nor record the token it would replace: {}", kNotStored, store_text,
                                     problem ? *problem : ec.message())};
  };
  if (!store) return {fmt::format("{}: {}", kNotStored, *credentials_missing())};

  const std::error_code unrecorded = record.rotate(replaced, fresh);
  // Asked for in the window: waits while the keyring shows its prompt.
  CredentialStore::Call call{platform::KeychainWait::Prompt, false};
  if (unrecorded) {
    auto now = platform::keychain_check_status();
    if (!platform::keychain_usable(now)) return unrecorded_refusal(store_state_text(now), unrecorded);
    call = CredentialStore::Call{platform::KeychainWait::Short, /*no_prompt=*/true};
  }

  TokenResult created = create_mcp_token(*store, fresh, call);
  if (created.token) {
    // Kept: no rotation is awaited any more (without the file, what it
    // replaced is refused for the run).
    if (unrecorded) record.rotate(replaced, std::nullopt);
    else record.kept();
    return {};
  }
  if (unrecorded) {
    // Not answered in time: the store may still keep the token, so the
    // rotation goes on, and what it replaced is refused (for the run, the
    // record being out of reach). Any other answer kept nothing.
    if (platform::keychain_waiting(created.error)) {
      lib::log::warn(kLifecycleTarget,
                     "The keyring stopped answering while it was given the new MCP token, and the record of "
                     "replaced tokens cannot be written: the token it replaced is refused for this run only");
      record.refuse(replaced);
      return {std::nullopt, TokenStorage::AwaitingKeyring, created.error};
    }
    return unrecorded_refusal(platform::keychain_user_text(created.error), unrecorded);
  }
  if (auto memory = kept_in_memory(created.error, /*rotation=*/true)) return {std::nullopt, *memory, created.error};
  // Refused for good by the store: nothing of the rotation stays, unless the
  // record cannot be put back, which then holds it; it goes on in memory.
  if (auto ec = record.withdraw(fresh)) {
    lib::log::warn(kLifecycleTarget,
                   "The credential store refused the new MCP token ({}), and the record of replaced tokens cannot "
                   "be put back ({}): the rotation goes on with the token kept in memory",
                   created.error, ec.message());
    return {std::nullopt, TokenStorage::RotationNotKept, created.error};
  }
  return {fmt::format("{}: {}", kNotStored, created.error)};
}

}  // namespace

asio::awaitable<json::value> rotate_mcp_token(lib::AppContext& app, McpState& state) {
  // The new token is counted among the keyring changes waiting from the moment
  // the command takes it (a close counts it, and records it if it never began).
  const std::string fresh = format_mcp_token();
  auto new_token = platform::keyring_accept(std::string(platform::kKeychainMcpToken), std::string(kTokenLabel), fresh);
  auto lock = co_await state.mutex().lock();

  // Every token the running server accepts is replaced: refused from now on,
  // after every restart too, whatever the store does meanwhile.
  std::vector<std::string> replaced;
  if (state.server() && state.accepted_tokens()) replaced = state.accepted_tokens()->list();

  auto work = [store = state.credentials(), &record = state.token_record(), fresh, replaced,
               new_token = std::move(new_token)]() mutable {
    platform::KeyringAcceptedWork taken(std::move(new_token));
    auto rotated = rotate_in_store(store.get(), record, fresh, replaced);
    // A new token: what an earlier run said of the token is over.
    if (!rotated.refusal) localdata::forget_unfinished_keyring_change(std::string(platform::kKeychainMcpToken));
    return rotated;
  };
  auto done = co_await lib::run_blocking(app.runtime(), std::move(work));
  if (!done.ok())
    co_return lib::error_reply(
        fmt::format("Could not store a new MCP token in the OS keychain: {}", done.error().message));
  if (done->refusal) co_return lib::error_reply(std::move(*done->refusal));
  const TokenStorage storage = done->storage;
  std::optional<bool> earlier;
  if (storage != TokenStorage::Keyring) {
    log_kept_in_memory(storage, done->error);
    earlier = co_await earlier_token_stored(app, state, fresh);
  }

  // Agent tokens stop working from here on, and every claim is released,
  // whether or not the server runs.
  if (auto* hub = app.state().try_get<messaging::MessagingHub>()) hub->clear();

  std::unique_ptr<McpServerHandle> old = std::move(state.server());
  clear_running(state);
  if (!old) co_return lib::ok_reply();
  std::uint16_t port = old->port();
  co_await old->shutdown();
  old.reset();

  error_code ec;
  auto accepted = std::make_shared<OperatorTokens>();
  auto handle =
      serve_mcp_http(app.runtime().executor(), server_config(app, port, fresh, accepted), state.backend(app), ec);
  // The port was free a moment ago (the old server had it): an outgoing
  // connection of another program may hold it as its local port for a
  // while, so the bind is tried again for a few seconds before giving up.
  asio::steady_timer retry(co_await asio::this_coro::executor);
  for (int tries = 0; !handle && ec == asio::error::address_in_use && tries < 50; ++tries) {
    retry.expires_after(std::chrono::milliseconds(100));
    co_await retry.async_wait(asio::use_awaitable);
    accepted = std::make_shared<OperatorTokens>();
    handle =
        serve_mcp_http(app.runtime().executor(), server_config(app, port, fresh, accepted), state.backend(app), ec);
  }
  if (!handle) {
    auto at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    state.set_start_failure(
        McpState::StartFailure{fmt::format("Could not listen on 127.0.0.1:{}: {}", port, ec.message()),
                               listen_failure_advice(port, ec, app.app_data_dir()), false, at.count()});
    emit_mcp_status(app, false);
    co_return lib::error_reply(
        fmt::format("Token rotated, but the server could not restart on 127.0.0.1:{}: {}", port, ec.message()));
  }
  set_running(state, std::move(handle), std::string(fresh), std::move(accepted), storage, earlier);
  if (storage != TokenStorage::Keyring) watch_store(app, state, *state.server_token());
  co_return lib::ok_reply();
}

json::value mcp_list_tools() {
  json::array tools;
  for (const auto& t : mcp_tool_table())
    tools.push_back(json::object{{"name", t.name}, {"description", t.description}});
  return json::object{{"success", true}, {"tools", std::move(tools)}};
}

std::future<void> start_auto(std::shared_ptr<lib::AppContext> app) {
  auto task = [app]() -> asio::awaitable<void> {
    auto read = [app] { return settings::config_get_value(*app, "mcp.autoStart"); };
    auto value = co_await lib::run_blocking(app->runtime(), std::move(read));
    if (!value.ok() || !settings::config_is_true(*value)) co_return;
    auto* state = app->state().try_get<McpState>();
    bool started = false;
    if (state != nullptr) {
      try {
        json::value reply = co_await start_mcp(*app, *state, /*automatic=*/true);
        const json::value* success = reply.is_object() ? reply.get_object().if_contains("success") : nullptr;
        started = success && success->is_bool() && success->get_bool();
      } catch (const std::exception&) {
        started = false;
      }
    }
    if (started) {
      lib::log::info(kLifecycleTarget, "Local MCP automatically started");
      co_return;
    }
    auto failure = state ? state->start_failure() : std::nullopt;
    if (failure)
      lib::log::warn(kLifecycleTarget, "Local MCP automatic startup failed; inspect MCP settings ({})", failure->error);
    else lib::log::warn(kLifecycleTarget, "Local MCP automatic startup failed; inspect MCP settings");
    // A page that read the status before the start ended learns of it now.
    emit_mcp_status(*app, false);
  };
  return asio::co_spawn(app->runtime().executor(), std::move(task), asio::use_future);
}

}  // namespace quorvelle::mcp
