/*
 * Keeps the table of live terminals and settles how each exit is reported. Creation lists a
 * session with insert, which gives it a fresh sequence number; a stop or replacement removes it
 * with take, insert or take_all, which may leave that number in one of two mark sets. When the
 * program ends, the exit watcher calls finish, which uses up the mark, or removes the record if
 * none silenced it. Table and marks change under one mutex, while the replaceable neighbours have
 * a second one. Reader and watcher threads reach the application through the gate, which the
 * destructor closes first.
 */
#include "terminal/terminal_registry.hpp"

#include <libnotify/notify.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace quorvelle::terminal {
namespace {

// The program ended before anyone stopped it: its exit is its own. (Its exit
// watcher may not have reported it yet: the reader still delivers the last
// output, which waits while the page is behind.)
bool ended_by_itself(const TerminalSession& t) { return t.pty && pty::pty_exited(*t.pty); }

}  // namespace

void AppGate::attach(lib::AppContext& app) {
  std::unique_lock lock(mutex_);
  app_ = &app;
}

// The exclusive lock waits until each with_app callback has left, so once this returns no callback
// is still using the app. It must not be called from inside a with_app callback, whose own shared
// lock would block it.
void AppGate::close() {
  std::unique_lock lock(mutex_);
  app_ = nullptr;
}

TerminalRegistry::TerminalRegistry()
    : wiring_(std::make_shared<NoMcpWiring>()),
      tooling_(std::make_shared<NoAgentLibrary>()),
      notifier_(show_desktop_notification),
      gate_(std::make_shared<AppGate>()) {}

TerminalRegistry::~TerminalRegistry() {
  // The gate closes before the table is emptied: the kills below make programs exit, and their
  // watchers must then find it closed instead of reaching a registry that is being destroyed.
  gate_->close();
  std::vector<std::shared_ptr<pty::PtySession>> sessions;
  for (auto& t : take_all()) sessions.push_back(std::move(t.pty));
  pty::pty_kill_sessions(sessions);
}

void TerminalRegistry::set_mcp_wiring(std::shared_ptr<McpWiring> wiring) {
  std::lock_guard lock(neighbours_mutex_);
  wiring_ = std::move(wiring);
}

std::shared_ptr<McpWiring> TerminalRegistry::mcp_wiring() const {
  std::lock_guard lock(neighbours_mutex_);
  return wiring_;
}

void TerminalRegistry::set_agent_tooling(std::shared_ptr<AgentTooling> tooling) {
  std::lock_guard lock(neighbours_mutex_);
  tooling_ = std::move(tooling);
}

std::shared_ptr<AgentTooling> TerminalRegistry::agent_tooling() const {
  std::lock_guard lock(neighbours_mutex_);
  return tooling_;
}

void TerminalRegistry::set_notifier(Notifier notifier) {
  std::lock_guard lock(neighbours_mutex_);
  notifier_ = std::move(notifier);
}

// Hands out a copy, so the caller runs the notifier without holding neighbours_mutex_ and a slow
// notification does not block the setters.
Notifier TerminalRegistry::notifier() const {
  std::lock_guard lock(neighbours_mutex_);
  return notifier_;
}

void TerminalRegistry::set_typing_mark(TypingMark mark) {
  // An empty function is stored as null, so callers of typing_mark() need only test the pointer.
  // The object is built before the lock is taken.
  auto shared = mark ? std::make_shared<const TypingMark>(std::move(mark)) : nullptr;
  std::lock_guard lock(neighbours_mutex_);
  typing_mark_ = std::move(shared);
}

std::shared_ptr<const TypingMark> TerminalRegistry::typing_mark() const {
  std::lock_guard lock(neighbours_mutex_);
  return typing_mark_;
}

std::size_t TerminalRegistry::count() const {
  std::lock_guard lock(mutex_);
  return terminals_.size();
}

std::size_t TerminalRegistry::count_created_by_agents() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(terminals_.begin(), terminals_.end(),
                                                [](const TerminalSession& t) { return t.created_by.has_value(); }));
}

std::size_t TerminalRegistry::count_without_view() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(terminals_.begin(), terminals_.end(), [](const TerminalSession& t) { return !t.for_view; }));
}

std::vector<std::string> TerminalRegistry::view_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : terminals_) {
    if (t.for_view) out.push_back(t.id);
  }
  return out;
}

std::vector<std::string> TerminalRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : terminals_) out.push_back(t.id);
  return out;
}

std::vector<TerminalInfo> TerminalRegistry::list() const {
  std::lock_guard lock(mutex_);
  std::vector<TerminalInfo> out;
  for (const auto& t : terminals_) out.push_back({t.id, t.workspace_id, t.created_by, t.pty->pid(), t.seq, t.for_view});
  return out;
}

std::shared_ptr<pty::PtySession> TerminalRegistry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : terminals_) {
    // The shared pointer keeps the session alive for the caller even if the terminal is taken out
    // of the list right after the unlock.
    if (t.id == id) return t.pty;
  }
  return nullptr;
}

std::optional<TerminalSession> TerminalRegistry::find_record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : terminals_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

bool TerminalRegistry::is_current(std::string_view id, std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : terminals_) {
    // insert keeps ids unique, so the first match decides. If "a" was listed as 3 and replaced as
    // 5, output still arriving for ("a", 3) gets false here.
    if (t.id == id) return t.seq == seq;
  }
  return false;
}

std::optional<TerminalSession> TerminalRegistry::take(std::string_view id, bool silence) {
  std::lock_guard lock(mutex_);
  for (auto it = terminals_.begin(); it != terminals_.end(); ++it) {
    if (it->id != id) continue;
    TerminalSession t = std::move(*it);
    terminals_.erase(it);
    // Marked under the same lock as the removal, so finish sees either the listed record or the
    // mark already made. A program that had ended by itself gets no mark on the non-silent path,
    // and finish then answers ended although the record is gone.
    if (silence) killed_seqs_.insert(t.seq);
    else if (!ended_by_itself(t)) stopped_seqs_.insert(t.seq);
    return t;
  }
  return std::nullopt;
}

std::uint64_t TerminalRegistry::insert(TerminalSession session, std::optional<TerminalSession>& displaced) {
  std::lock_guard lock(mutex_);
  for (auto it = terminals_.begin(); it != terminals_.end(); ++it) {
    if (it->id != session.id) continue;
    // Moved out before the erase, which destroys the element. The caller has to kill the displaced
    // session; the mark below only silences its exit.
    displaced = std::move(*it);
    terminals_.erase(it);
    killed_seqs_.insert(displaced->seq);
    break;
  }
  // Incremented before use, so the first terminal gets 1 and 0 stays the value of a record never
  // listed. Numbers are not reused, which lets marks outlive their records.
  session.seq = ++next_seq_;
  terminals_.push_back(std::move(session));
  return next_seq_;
}

TerminalRegistry::Exit TerminalRegistry::finish(std::string_view id, std::uint64_t seq) {
  std::optional<TerminalSession> removed;
  Exit exit = Exit::ended;
  {
    std::lock_guard lock(mutex_);
    // Erasing tests and uses up the mark in one step. A silenced exit returns before the table is
    // touched, as its id may already belong to the successor.
    if (killed_seqs_.erase(seq) != 0) return Exit::silent;
    if (stopped_seqs_.erase(seq) != 0) exit = Exit::stopped;
    for (auto it = terminals_.begin(); it != terminals_.end(); ++it) {
      // The number must match as well as the id, so a late exit cannot remove a newer terminal
      // listed under the same id.
      if (it->id == id && it->seq == seq) {
        removed = std::move(*it);
        terminals_.erase(it);
        break;
      }
    }
  }
  return exit;  // `removed` is dropped here, outside the lock
}

std::vector<TerminalSession> TerminalRegistry::take_all() {
  std::lock_guard lock(mutex_);
  for (const auto& t : terminals_) {
    if (!ended_by_itself(t)) stopped_seqs_.insert(t.seq);
  }
  return std::exchange(terminals_, {});
}

void show_desktop_notification(const std::string& title, const std::string& body) {
  // Without a session bus there is no notification service; do not let
  // GLib try to start one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // With no bus address set, a runtime directory of /run/user/1000 counts only if
  // /run/user/1000/bus exists. The error_code overload keeps a failed lookup from throwing; it
  // reads as no bus.
  if ((!bus || !*bus) && (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))) return;

  static std::mutex mutex;  // libnotify's global state is not meant for concurrent use
  std::lock_guard lock(mutex);
  // Initialised on first use and kept for later calls; a failed attempt is tried again at the next
  // notification.
  if (!notify_is_initted() && !notify_init("Quorvelle")) return;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (!n) return;
  GError* error = nullptr;
  notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
}

}  // namespace quorvelle::terminal
