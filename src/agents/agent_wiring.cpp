/*
 * Turns a typed agent command into a wired one. AgentMcpWiring::wire builds a WiringContext from
 * the running application, passes it to agent_mcp_wiring and repacks the outcome for the terminal
 * layer. In between, each server adds to three collections in step: the environment, the JSON
 * servers object that `claude` reads from a file, and the `-c` arguments for `codex`; the program
 * decides at the end which form is used. Hub registration comes before the local server's entry
 * because it supplies that entry's token. Tokens travel in the environment, while files and
 * command lines carry the variable names.
 */
#include "agents/agent_wiring.hpp"

#include "agents/unicode_text.hpp"
#include "lib/app.hpp"
#include "lib/digest.hpp"
#include "lib/log.hpp"
#include "mcp/mcp_state.hpp"
#include "messaging/hooks.hpp"
#include "messaging/text.hpp"
#include "pty/shell.hpp"
#include "security/atomic_write.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace quorvelle::agents {
namespace {

namespace json = lib::json;
namespace fs = std::filesystem;
using Result = std::variant<AgentWiring, std::string>;

constexpr std::string_view kAgentWiringLog = "quorvelle_lib::mcp::wiring";
// Compared with the first word after the program only: `claude mcp list` passes through untouched,
// while `claude -p mcp` is still wired because its first word is `-p`.
constexpr std::string_view kMaintenance[] = {"mcp",    "auth",   "help",   "login",    "logout",    "plugin",
                                             "--help", "update", "doctor", "features", "--version", "completion"};

Result unchanged(const std::optional<std::string>& command) { return AgentWiring{command, {}, {}}; }

// Said once per run, not at every agent start: a user without any
// credential store has stored no hosted connection.
void warn_hosted_store_unreachable(const std::string& error) {
  // exchange sets the flag and returns its former value in one step, so when several agents start
  // at once exactly one of them sees false and logs.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  lib::log::warn(kAgentWiringLog, "No credential store is available; agents start without a hosted MCP connection: {}",
                 error);
}

// What the keyring did, for the pane's line and the log.
std::string_view left_out_why(HostedLeftOut why) {
  // The switch has no default; NoStore breaks out to the final return, which also gives the
  // function a value on every path.
  switch (why) {
    case HostedLeftOut::Locked:
      return "the keyring is locked";
    case HostedLeftOut::Prompt:
      return "the keyring is showing its password prompt";
    case HostedLeftOut::NotAnswering:
      return "the keyring has not answered";
    case HostedLeftOut::NoStore:
      break;
  }
  return "no credential store is available";
}

// What the user can do about it.
std::string_view left_out_advice(HostedLeftOut why) {
  switch (why) {
    case HostedLeftOut::Locked:
      return "Unlock the keyring, then start the agent again.";
    case HostedLeftOut::Prompt:
      return "Answer the keyring's password prompt, then start the agent again.";
    case HostedLeftOut::NotAnswering:
      return "If it shows a password prompt, answer it; if it shows none, restart the keyring. Then start the agent "
             "again.";
    case HostedLeftOut::NoStore:
      // Nothing to advise without a store. agent_mcp_wiring sends NoStore to the log instead of
      // the pane, so this empty text does not reach a notice from there.
      break;
  }
  return "";
}

// The line of a start that leaves out the hosted connection (`saved`: whether
// one is stored, nothing when that is not known).
std::string left_out_notice(std::string_view program, HostedLeftOut why, std::optional<bool> saved) {
  // `saved` is tested for having a value, not for being true. The caller skips the notice when the
  // value is false, so a known value here means a connection is stored, and an unknown one adds
  // "if one is saved".
  return fmt::format(
      "[Quorvelle] {} runs without the hosted MCP connection{} (Settings \u2192 Remote): {}, so the connection could "
      "not be read. {}",
      program, saved ? "" : ", if one is saved", left_out_why(why), left_out_advice(why));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // The root locale keeps the result the same for every user: under a Turkish locale, for example,
  // "I" would lower to a dotless i and two names could compare differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// True when `file` already holds exactly `bytes`: a regular file (not a
// link) of this user that nobody else may read or write. The files are named
// by their content's digest, so such a file is left as it is rather than
// written and flushed again at every agent's start.
bool holds_exactly(const fs::path& file, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps it
  // from hanging on a FIFO placed under that name. A failed open just reports false, and the
  // caller then writes the file.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below. The mask 077 rejects group and other permissions: 0600 passes, 0644 does not. Comparing
  // sizes first bounds the read to the expected length.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
              static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::string have(same ? bytes.size() : 0, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on from `got`. An interrupted call is
  // retried; an error or an early end of file (the file shrank after fstat) counts as a mismatch.
  while (same && got < have.size()) {
    ssize_t n = ::read(fd, have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) same = false;
    else got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same && have == bytes;
}

// One server: its variable, its entry in the servers file and its codex arguments.
void add_agent_mcp_server(WiringEnv& env, json::object& servers, std::string& codex_args, std::string_view name,
                          std::string_view url, std::string_view variable, std::string_view token) {
  // The token's value goes only here; the JSON entry and the codex arguments below refer to it by
  // the variable's name, which keeps it out of the settings file and the command line.
  env[std::string(variable)] = std::string(token);
  json::object entry;
  entry["type"] = "http";
  entry["url"] = url;
  json::object headers;
  // Doubled braces are fmt's escape for literal ones, so for QUORVELLE_MCP_TOKEN the header
  // becomes `Bearer ${QUORVELLE_MCP_TOKEN}`, a reference left for the reader of the file to
  // expand.
  headers["Authorization"] = fmt::format("Bearer ${{{}}}", variable);
  entry["headers"] = std::move(headers);
  servers[name] = std::move(entry);
  codex_args += " -c " + pty::posix_quote(fmt::format("mcp_servers.{}.url={}", name, url));
  codex_args += " -c " + pty::posix_quote(fmt::format("mcp_servers.{}.bearer_token_env_var={}", name, variable));
}

}  // namespace

std::string unique_display_name(const std::vector<messaging::HubTerminal>& records,
                                const std::optional<std::string>& label, const std::string& id,
                                const std::optional<std::string>& workspace_id) {
  // A label may be absent or clean down to nothing; both cases fall through to the id.
  std::string base = messaging::clean_display_name(label.value_or(""));
  if (base.empty()) base = messaging::clean_display_name(id);
  // Only records of the same workspace count, so two workspaces can each have a "build". Both
  // sides are lowered before comparing.
  auto taken = [&](const std::string& candidate) {
    std::string wanted = unicode_lower(candidate);
    for (const auto& r : records)
      if (messaging::same_workspace(r.workspace_id, workspace_id) && unicode_lower(r.name) == wanted) return true;
    return false;
  };
  std::string name = base;
  // Numbering starts at 2 and always extends `base`, not the last attempt: with "Build" and "build
  // (2)" taken, "build" becomes "build (3)", not "build (2) (3)". The list is finite, so a free
  // number is reached.
  for (std::size_t n = 2; taken(name); ++n) name = fmt::format("{} ({})", base, n);
  return name;
}

std::variant<std::string, std::string> agent_bridge_settings(const std::optional<fs::path>& app_data_dir,
                                                             WiringEnv& env, std::string_view variable,
                                                             const json::value& value) {
  using R = std::variant<std::string, std::string>;
  // Both alternatives of the variant are strings, so the index alone tells them apart: 0 is the
  // shell reference, 1 the error text. That is why each return names its index.
  if (!app_data_dir) return R(std::in_place_index<1>, "App storage unavailable");
  fs::path folder = *app_data_dir / kAgentBridgeFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The files name a token variable and are read by agents: nobody else may
  // write into the folder.
  if (ec || ::chmod(folder.c_str(), 0700) != 0) {
    lib::log::error(kAgentWiringLog, "Could not create {}: {}", folder.string(), ec ? ec.message() : "chmod failed");
    return R(std::in_place_index<1>, "Could not create agent connection settings");
  }
  std::string bytes = json::serialize(value);
  // The digest in the name gives different settings different files, so a start with new content
  // does not replace a file that an earlier agent was pointed at.
  fs::path file = folder / (lib::sha256_hex(bytes) + ".json");
  if (!holds_exactly(file, bytes)) {
    if (auto err = security::atomic_write(file, bytes)) {
      lib::log::error(kAgentWiringLog, "Could not write {}: {}", file.string(), err.message());
      return R(std::in_place_index<1>, "Could not save agent connection settings");
    }
  }
  // Set only once the file is known to hold its content, so a failed call leaves the environment
  // as it was.
  env[std::string(variable)] = file.string();
  return R(std::in_place_index<0>, fmt::format("\"${}\"", variable));
}

std::optional<HostedLeftOut> hosted_left_out(std::string_view error, const platform::KeychainStatus& status) {
  // No value here makes agent_mcp_wiring return the error and abandon the start; the reasons below
  // let it go on without the hosted server.
  if (!platform::keychain_unreachable(error)) return std::nullopt;
  if (platform::keychain_waiting(error)) {
    // The error text tells only that the store is waiting; whether a prompt is on screen comes
    // from `status`. If the state has moved on since the read, the answer is NotAnswering.
    return status.state == platform::KeychainState::Waiting && status.prompt ? HostedLeftOut::Prompt
                                                                             : HostedLeftOut::NotAnswering;
  }
  if (platform::keychain_locked(error) || platform::keychain_dismissed(error)) return HostedLeftOut::Locked;
  return HostedLeftOut::NoStore;
}

Result agent_mcp_wiring(const WiringContext& ctx, const std::optional<std::string>& command,
                        const std::optional<TerminalIdentity>& identity) {
  if (!command) return AgentWiring{};
  auto [program, rest] = split_first_space(*command);
  // The match is on the exact first word, so a path such as `/usr/bin/claude` is left alone.
  if (program != "claude" && program != "codex") return unchanged(command);
  bool claude = program == "claude";
  auto words = split_unicode_space(rest);
  if (!words.empty()) {
    for (auto m : kMaintenance)
      if (words.front() == m) return unchanged(command);
  }

  std::optional<std::string> notice;
  if (!ctx.port) {
    notice = fmt::format(
        "[Quorvelle] {} runs without the local MCP server (no task board, messages or file claims): "
        "{}. See Settings \u2192 MCP Servers.",
        program, ctx.unreachable_reason);
  }

  WiringEnv env;
  json::object servers;
  std::string codex_args;

  std::optional<std::string> mcp_url, hook_url;
  if (ctx.port) {
    mcp_url = fmt::format("http://127.0.0.1:{}/mcp", *ctx.port);
    hook_url = fmt::format("http://127.0.0.1:{}/hooks/claude", *ctx.port);
  }
  // Hooks go to `claude` only, and a settings option typed by the user, in either spelling, turns
  // them off so that the added one does not compete with it.
  bool hooks_wanted = claude;
  for (auto w : words)
    if (w == "--settings" || w.starts_with("--settings=")) hooks_wanted = false;

  messaging::HubRegistration registration;
  // A hub record needs a reachable local server, since its token is for use there. Without a port,
  // identity or hub the registration stays inert.
  if (mcp_url && identity && ctx.hub) {
    messaging::NewHubTerminal init;
    init.id = identity->id;
    init.cli = std::string(program);
    init.token = messaging::new_terminal_token();
    init.workspace_id = identity->workspace_id;
    init.hooked = hooks_wanted;
    // The name is chosen from the records the hub passes in. The lambda captures by reference, so
    // it must run before this function returns.
    init.choose_name = [&](const std::vector<messaging::HubTerminal>& records) {
      return unique_display_name(records, identity->label, identity->id, identity->workspace_id);
    };
    registration = ctx.hub->register_terminal(std::move(init));
    env[std::string(kTerminalIdVar)] = identity->id;
    // Read back from the registration because the chosen name can differ from the label, for
    // example by a " (2)".
    env[std::string(kTerminalNameVar)] = registration.name();
  }

  if (mcp_url) {
    std::string token;
    // A registered terminal uses its own fresh token; other starts share the operator token. A
    // failure to get that one stops the start, and at this point there is no registration to undo.
    if (!registration.inert()) {
      token = registration.token();
    } else {
      auto op = ctx.operator_token ? ctx.operator_token() : mcp::TokenResult{std::nullopt, "MCP token unavailable"};
      if (!op.token) return op.error;
      token = *op.token;
    }
    add_agent_mcp_server(env, servers, codex_args, "quorvelle", *mcp_url, kMcpTokenVar, token);
  }

  if (ctx.hosted_cache || ctx.hosted_store) {
    auto read = ctx.hosted_cache ? ctx.hosted_cache->read() : read_hosted_connection(*ctx.hosted_store);
    // A keyring that cannot be read now (locked, showing its prompt, not
    // answering) or no credential store at all: the agent starts without the
    // hosted connection, and its pane and the log say why.
    std::optional<HostedLeftOut> left_out;
    if (read.index() == 1) {
      // The status is asked for after the read, so it describes the store as the failed read left
      // it.
      left_out =
          hosted_left_out(std::get<1>(read), ctx.store_status ? ctx.store_status() : platform::keychain_status());
    }
    if (left_out == HostedLeftOut::NoStore) {
      warn_hosted_store_unreachable(std::get<1>(read));
    } else if (left_out) {
      // A keyring that answers tells, without unlocking anything, whether a
      // connection is stored at all; one that does not answer is not asked.
      std::optional<bool> saved;
      if (*left_out != HostedLeftOut::NotAnswering) {
        saved = ctx.entry_exists ? ctx.entry_exists(platform::kKeychainMcpHostedConnection)
                                 : platform::keychain_entry_exists(platform::kKeychainMcpHostedConnection);
      }
      // Comparing the optional with false skips only a known absence: true and unknown both differ
      // from false, so both are logged and shown.
      if (saved != false) {
        lib::log::warn(kAgentWiringLog,
                       "A {} start leaves out the hosted MCP connection{}: {}, so it could not be read: {}", program,
                       saved ? "" : " (if one is saved)", left_out_why(*left_out), std::get<1>(read));
        std::string line = left_out_notice(program, *left_out, saved);
        notice = notice ? *notice + "\r\n" + line : line;
      }
    }
    // A tolerated failure is turned into a successful read with nothing stored. The next line then
    // stops the start only for the remaining errors.
    if (left_out) read = std::optional<json::value>();
    if (read.index() == 1) return std::get<1>(std::move(read));
    // An empty optional means no connection is stored, and the server is skipped. A stored one
    // must be complete: a missing or non-string URL or token stops the start instead of being
    // passed over.
    if (auto& stored = std::get<0>(read)) {
      const json::object* o = stored->if_object();
      const json::value* url = o ? o->if_contains("url") : nullptr;
      if (!url || !url->is_string()) return std::string("Missing remote MCP URL");
      auto checked = check_mcp_url(url->as_string());
      if (checked.index() == 1) return std::get<1>(std::move(checked));
      const json::value* token = o->if_contains("token");
      if (!token || !token->is_string()) return std::string("Missing remote MCP token");
      add_agent_mcp_server(env, servers, codex_args, "quorvelle_hosted", std::get<0>(checked), kHostedTokenVar,
                           token->as_string());
    }
  }

  // Reached with neither a port nor a hosted connection. Registration requires a port, so none is
  // lost by returning an empty one, and the notice still goes out.
  if (servers.empty()) return AgentWiring{command, {}, {}, std::move(notice)};

  std::string line;
  if (!claude) {
    // Codex takes its servers from the arguments, so no settings file is written. They stand
    // before the user's own words: `codex resume` becomes `codex -c ... -c ... resume`.
    line = "codex" + codex_args + " " + std::string(rest);
  } else {
    json::object file;
    file["mcpServers"] = std::move(servers);
    auto config = agent_bridge_settings(ctx.app_data_dir, env, kMcpConfigVar, file);
    if (config.index() == 1) return std::get<1>(std::move(config));
    std::string args = "--mcp-config " + std::get<0>(config);
    // Hook settings are added only for a terminal that has a hub record; a start using the
    // operator token gets the servers file alone.
    if (hooks_wanted && !registration.inert() && hook_url && ctx.hook_settings) {
      auto settings = agent_bridge_settings(ctx.app_data_dir, env, kSettingsVar, ctx.hook_settings(*hook_url));
      if (settings.index() == 1) return std::get<1>(std::move(settings));
      args += " --settings " + std::get<0>(settings);
    }
    line = "claude " + args + " " + std::string(rest);
  }
  return AgentWiring{std::move(line), std::move(registration), std::move(env), std::move(notice)};
}

}  // namespace quorvelle::agents

namespace quorvelle::agents {
namespace {

// A hub registration as the terminal layer keeps it.
class TerminalHubRegistration : public terminal::HubRegistration {
 public:
  TerminalHubRegistration(messaging::MessagingHub& hub, messaging::HubRegistration reg)
      : hub_(&hub), counter_(reg.marker_counter()), reg_(std::move(reg)) {}
  // Needs no lock: counter_ is not reassigned after construction, unlike reg_.
  std::shared_ptr<pty::PromptMarkerCount> prompt_markers() const override { return counter_; }
  void set_session_seq(std::uint64_t seq) override {
    std::lock_guard lock(mutex_);
    hub_->bind_session(reg_, seq);
  }
  void unregister() override {
    std::lock_guard lock(mutex_);
    // Puts an inert registration in place of the held one; the lock keeps this from overlapping
    // with set_session_seq.
    reg_ = messaging::HubRegistration();
  }

 private:
  // Not owned; the hub must outlive this object.
  messaging::MessagingHub* hub_;
  std::shared_ptr<pty::PromptMarkerCount> counter_;
  std::mutex mutex_;  // guards reg_
  messaging::HubRegistration reg_;
};

}  // namespace

WiringContext application_wiring_context(lib::AppContext& app) {
  // Static, so all starts share one kept answer and the pointer placed in the context stays valid
  // after this function returns.
  static HostedConnectionCache hosted;
  WiringContext ctx;
  ctx.hub = app.state().try_get<messaging::MessagingHub>();
  ctx.hosted_cache = &hosted;
  ctx.app_data_dir = app.app_data_dir();
  ctx.hook_settings = messaging::claude_hook_settings;
  if (auto* state = app.state().try_get<mcp::McpState>()) {
    // The port and the token below come from this one snapshot, so they belong to the same running
    // server.
    auto running = state->try_running();
    if (running) ctx.port = running->port;
    else ctx.unreachable_reason = state->unreachable_reason();
    if (running && !running->token.empty()) {
      // The token the running server checks, held in memory for as long as it
      // runs, whether or not a credential store holds it too (or still can).
      ctx.operator_token = [token = running->token] { return mcp::TokenResult{token, {}}; };
    } else {
      // A stored token a rotation replaced is never handed out.
      ctx.operator_token = [credentials = state->credentials(), record = &state->token_record()] {
        return mcp::get_or_create_mcp_token(*credentials, std::nullopt, record);
      };
    }
  }
  return ctx;
}

lib::Result<terminal::WiringResult> AgentMcpWiring::wire(
    lib::AppContext& app, const std::optional<std::string>& command,
    const std::optional<terminal::HubRegistrationRequest>& request) {
  using O = lib::Result<terminal::WiringResult>;
  std::optional<TerminalIdentity> identity;
  if (request) identity = TerminalIdentity{request->terminal_id, request->label, request->workspace_id};
  WiringContext ctx = application_wiring_context(app);
  auto wired = agent_mcp_wiring(ctx, command, identity);
  if (wired.index() == 1) return O::failure(std::get<1>(std::move(wired)));
  auto& w = std::get<0>(wired);
  terminal::WiringResult result;
  result.command = std::move(w.command);
  result.env = std::move(w.environment);
  result.notice = std::move(w.notice);
  // The shared pointer stays null for an unregistered start, which is how the terminal layer can
  // tell there is nothing to unregister.
  if (!w.registration.inert() && ctx.hub) {
    result.registration = std::make_shared<TerminalHubRegistration>(*ctx.hub, std::move(w.registration));
  }
  return O::success(std::move(result));
}

void AgentMcpWiring::release_terminal(lib::AppContext& app, const std::string& terminal_id) {
  // Without a hub there are no records to remove, and the call does nothing.
  if (auto* hub = app.state().try_get<messaging::MessagingHub>()) hub->remove_terminal(terminal_id);
}

}  // namespace quorvelle::agents
