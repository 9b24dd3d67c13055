#include "app/lifecycle.hpp"

#include "chat/chat_registry.hpp"
#include "chat/chat_request.hpp"
#include "lib/log.hpp"
#include "localdata/keyring_report.hpp"
#include "localdata/secrets.hpp"
#include "platform/keyring_changes.hpp"
#include "platform/process_tree.hpp"
#include "pty/pty.hpp"
#include "shell/window_shell.hpp"
#include "swarm/lifecycle.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"
#include "voice/dictation.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::app {
namespace {

namespace json = lib::json;
namespace log = lib::log;

constexpr std::string_view kLifecycleLog = "quorvelle_lib";

// The stop-all jobs started and not finished yet.
struct PendingStops {
  std::mutex mutex;  // guards count
  std::condition_variable idle;
  std::size_t count = 0;
};

PendingStops& pending_stops() {
  static PendingStops pending;
  return pending;
}

std::atomic<bool>& unsaved_edits() {
  static std::atomic<bool> unsaved{false};
  return unsaved;
}

void handle_main_window_event(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event) {
  if (label != "main") return;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested: {
      std::uint64_t n = count_running(shell.app());
      bool unsaved = has_unsaved_edits();
      auto keyring = platform::keyring_changes_waiting();
      if (n == 0 && !unsaved && keyring.empty()) return;
      // A page that cannot answer would leave the window impossible to close:
      // let the close through; the destroyed handling stops everything, and
      // the keyring changes left waiting are recorded at the end.
      if (!event.page_can_answer) {
        log::warn(kLifecycleLog, "closing with {} running processes{}{}: the page cannot confirm the close", n,
                  unsaved ? " and unsaved edits" : "",
                  keyring.empty() ? "" : fmt::format(" and {} keyring changes waiting", keyring.size()));
        return;
      }
      event.prevent_close = true;
      emit_close_request(shell.app(), n);
      return;
    }
    case shell::WindowEventKind::Destroyed:
      stop_all_agents_async(shell.app());
      return;
  }
}

void handle_voice_window_events(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event) {
  if (label == "main" && event.kind == shell::WindowEventKind::Destroyed) {
    voice::cancel_dictation(shell.app());
    if (shell.has_window("voice-widget")) (void)shell.destroy("voice-widget");
    return;
  }
  if (label == "voice-widget" && event.kind == shell::WindowEventKind::CloseRequested) {
    event.prevent_close = true;
    voice::cancel_dictation(shell.app());
    (void)shell.hide("voice-widget");
  }
}

}  // namespace

void handle_window_event(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event) {
  handle_main_window_event(shell, label, event);
  handle_voice_window_events(shell, label, event);
}

std::uint64_t count_running(AppContext& app) {
  std::uint64_t n = 0;
  if (auto* terminals = app.state().try_get<terminal::TerminalRegistry>()) n += terminals->running();
  if (auto* swarms = app.state().try_get<swarm::SwarmRegistry>()) n += swarms->running_agents();
  if (auto* chats = app.state().try_get<chat::ChatRegistry>()) n += chats->running();
  return n;
}

namespace {

json::array waiting_labels(const std::vector<platform::KeyringWaiting>& waiting) {
  json::array labels;
  for (const auto& w : waiting) labels.emplace_back(w.label);
  return labels;
}

// The entries of the same changes, in the same order: the page says by them
// where the next start lists those the keyring did not make.
json::array waiting_entries(const std::vector<platform::KeyringWaiting>& waiting) {
  json::array entries;
  for (const auto& w : waiting) entries.emplace_back(w.user);
  return entries;
}

}  // namespace

void emit_close_request(AppContext& app, std::uint64_t count) {
  json::object payload;
  payload["runningCount"] = count;
  if (auto* terminals = app.state().try_get<terminal::TerminalRegistry>()) {
    if (auto unshown = terminals->count_without_view()) payload["mcpTerminalCount"] = unshown;
  }
  auto keyring = platform::keyring_changes_waiting();
  if (!keyring.empty()) {
    payload["keyringChanges"] = waiting_labels(keyring);
    payload["keyringEntries"] = waiting_entries(keyring);
    payload["keyringWaitSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(kCloseKeyringWait).count();
  }
  app.emit_all("app:close-request", std::move(payload));
}

void wait_for_keyring_changes(AppContext& app, std::chrono::steady_clock::time_point until) {
  auto waiting = platform::keyring_changes_waiting();
  if (waiting.empty()) return;
  auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  log::info(kLifecycleLog, "closing: waiting for the keyring to answer {} changes", waiting.size());
  json::object payload{{"keyringChanges", waiting_labels(waiting)},
                       {"keyringEntries", waiting_entries(waiting)},
                       {"keyringWaitSeconds", left.count()}};
  app.emit_all("app:close-waiting", std::move(payload));
  auto unanswered = platform::keyring_changes_wait(
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  if (!unanswered.empty()) {
    log::warn(kLifecycleLog, "closing with {} keyring changes still unanswered; the next start reports them",
              unanswered.size());
  }
}

void stop_all_then_close(AppContext& app, std::function<void()> close) {
  const auto until = std::chrono::steady_clock::now() + kCloseKeyringWait;
  struct Both {
    std::atomic<int> left{2};
    std::function<void()> close;
  };
  auto both = std::make_shared<Both>();
  both->close = std::move(close);
  auto one_over = [both] {
    if (both->left.fetch_sub(1) == 1 && both->close) both->close();
  };
  stop_all_agents_async(app, one_over);
  // A thread of its own: the wait may last the whole of the close's time,
  // which no thread of the blocking pool should give to it.
  std::thread([&app, until, one_over] {
    try {
      wait_for_keyring_changes(app, until);
    } catch (const std::exception& e) {
      log::error(kLifecycleLog, "waiting for the keyring at the close failed: {}", e.what());
    }
    one_over();
  }).detach();
}

void record_keyring_changes_left(AppContext& app,
                                 const std::function<void(const std::string& title, const std::string& body)>& tell,
                                 bool at_once) {
  // Accepted changes whose work has not begun them yet are among these: the
  // process may end before the blocking pool gets to them.
  auto left = platform::keyring_changes_waiting();
  // The key list's changes that wait for its lock (or for the keyring to say
  // what it holds) are recorded too: the next start makes them.
  std::vector<platform::KeyringWaiting> lists;
  const auto& dir = app.app_data_dir();
  if (dir) lists = localdata::secrets_list_changes_waiting(*dir);
  if (left.empty() && lists.empty()) return;
  std::optional<std::string> err = "there is no data folder";
  if (dir) err = localdata::record_unfinished_keyring_changes(*dir, left, lists, at_once);
  if (!err || !tell) return;
  std::string labels;
  for (const auto& w : left) labels += (labels.empty() ? "" : ", ") + w.label;
  for (const auto& w : lists) labels += std::string(labels.empty() ? "" : ", ") + "the key list's line of " + w.label;
  tell("Keyring changes may not have been made",
       fmt::format("Quorvelle closed before the keyring answered these changes, and could not note them for its next "
                   "start ({}): {}. Check them once the keyring answers.",
                   *err, labels));
}

void end_process(AppContext& app, int code,
                 const std::function<void(const std::string& title, const std::string& body)>& tell) {
  // Never let go: the first ending ends the process.
  static std::mutex ending;
  ending.lock();
  // Processes being stopped (the main window's close) are gone before the
  // process ends; so are the CLIs of chat requests still running.
  wait_for_stop_all();
  record_keyring_changes_left(app, tell);
  chat::cancel_all_chats(app);
  // One-shot helpers still running (version and package checks) end with the
  // program instead of outliving it.
  platform::kill_remaining_children();
  // The process ends now, with whatever still runs on the runtime (the MCP
  // server is not stopped on exit, and blocking work such as a
  // credential-store call is not waited for: a keyring change it holds, begun
  // or only accepted, is in the record).
  std::fflush(nullptr);
  std::_Exit(code);
}

void request_close(AppContext& app) { emit_close_request(app, count_running(app)); }

void set_unsaved_edits(bool unsaved) { unsaved_edits().store(unsaved); }

bool has_unsaved_edits() { return unsaved_edits().load(); }

namespace {

// Takes every terminal and swarm agent out of their registries (short
// locks, nothing waits) and hands back their sessions.
std::vector<std::shared_ptr<pty::PtySession>> take_all_sessions(AppContext& app) {
  // Terminals, then swarms, one registry lock at a time. Running chat
  // requests are cancelled by the callers (their kills wait for the child).
  auto sessions = terminal::take_all_terminal_sessions(app);
  auto agents = swarm::stop_all_sessions(app);
  sessions.insert(sessions.end(), agents.begin(), agents.end());
  return sessions;
}

}  // namespace

void stop_all_agents(AppContext& app) {
  voice::cancel_dictation(app);
  chat::cancel_all_chats(app);
  pty::pty_kill_sessions(take_all_sessions(app));
}

void stop_all_agents_async(AppContext& app, std::function<void()> done) {
  voice::cancel_dictation(app);
  // Taken out at once, so nothing counts as running any more; the killing,
  // which waits out the grace, runs on the blocking pool.
  auto sessions = take_all_sessions(app);
  auto& pending = pending_stops();
  {
    std::lock_guard lock(pending.mutex);
    ++pending.count;
  }
  lib::asio::post(app.runtime().blocking(), [&app, sessions = std::move(sessions), done = std::move(done)] {
    try {
      chat::cancel_all_chats(app);
      pty::pty_kill_sessions(sessions);
      if (done) done();
    } catch (const std::exception& e) {
      log::error(kLifecycleLog, "stopping every process failed: {}", e.what());
    }
    auto& p = pending_stops();
    {
      std::lock_guard lock(p.mutex);
      --p.count;
    }
    p.idle.notify_all();
  });
}

void wait_for_stop_all() {
  auto& pending = pending_stops();
  std::unique_lock lock(pending.mutex);
  pending.idle.wait(lock, [&] { return pending.count == 0; });
}

}  // namespace quorvelle::app
