// The command frame: a named call from a window with a JSON argument object,
// answered exactly once with a JSON value or a rejection text.
#pragma once

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <map>
#include <vector>

namespace quorvelle::lib {

class AppContext;

// Receives the one answer of a call.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(json::value value) = 0;
  virtual void reject(std::string text) = 0;
};

struct CommandCall {
  std::string name;
  json::object args;
  std::string window = "main";
  std::shared_ptr<Responder> responder;
};

// Thrown by argument access and by handlers whose reply form is a rejection.
class Rejection : public std::runtime_error {
 public:
  explicit Rejection(std::string text) : std::runtime_error(std::move(text)) {}
};

// A handler's view of its call: argument access by camelCase key, the
// calling window, and the application (shared state, runtime, events).
class Invocation {
 public:
  Invocation(AppContext& app, std::string command, json::object args, std::string window)
      : app_(&app), command_(std::move(command)), args_(std::move(args)), window_(std::move(window)) {}

  AppContext& app() const { return *app_; }
  const std::string& command() const { return command_; }
  const std::string& window() const { return window_; }
  const json::object& args() const { return args_; }

  // A required argument: rejected when missing or when its value does not fit T.
  template <typename T>
  T required(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end()) throw Rejection(missing_text(key));
    return decode<T>(key, it->value());
  }

  // An optional argument: absent when missing or null.
  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->value().is_null()) return std::nullopt;
    return decode<T>(key, it->value());
  }

  // Any JSON value; absent when missing or null.
  std::optional<json::value> raw(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->value().is_null()) return std::nullopt;
    return it->value();
  }

  // "invalid args `<key>` for command `<command>`: <description>"
  std::string invalid_text(std::string_view key, std::string_view description) const;
  std::string missing_text(std::string_view key) const;

 private:
  template <typename T>
  T decode(std::string_view key, const json::value& v) const {
    auto r = json::try_value_to<T>(v);
    if (!r) throw Rejection(invalid_text(key, r.error().message()));
    return std::move(*r);
  }

  AppContext* app_;
  std::string command_;
  json::object args_;
  std::string window_;
};

using SyncHandler = std::function<json::value(Invocation&)>;
using AsyncHandler = std::function<asio::awaitable<json::value>(Invocation)>;

// How a command's calls run.
//  Sync:    on the calling thread (the window's main thread); only for work
//           that takes no lock another thread holds for long and never blocks.
//  Async:   as a task on the runtime.
//  Ordered: as a task on the command's own strand: calls start in the order
//           they were dispatched and the next one starts when the previous
//           one first suspends (keys typed into a terminal).
//  Blocking: straight on the blocking pool, answered from there: for a call
//           that is blocking work from start to end (starting a process),
//           one thread hand-over instead of three (runtime, pool, runtime),
//           each of which waits for a processor when the machine is busy.
enum class CommandKind { Sync, Async, Ordered, Blocking };

// One command: its name, how it runs and its handler. The command table and
// the main window's permission list are both built from these entries. An
// entry without a handler names a command the page may call whose handler has
// not landed yet: it is admitted by the permission list and answered
// "Command <name> not found" like an unknown name.
struct CommandEntry {
  std::string name;
  CommandKind kind = CommandKind::Async;
  SyncHandler sync;    // Sync and Blocking
  AsyncHandler async;  // Async and Ordered

  bool has_handler() const {
    return kind == CommandKind::Sync || kind == CommandKind::Blocking ? bool(sync) : bool(async);
  }
};

using CommandList = std::vector<CommandEntry>;

CommandEntry sync_command(std::string name, SyncHandler handler);
CommandEntry async_command(std::string name, AsyncHandler handler);
CommandEntry ordered_command(std::string name, AsyncHandler handler);
CommandEntry blocking_command(std::string name, SyncHandler handler);
// A command whose handler has not landed yet (see CommandEntry).
CommandEntry planned_command(std::string name);

// The fixed table of commands, built once when the program starts.
class CommandTable {
 public:
  // Adds `entry`; a second entry with the same name is a programming error
  // (std::logic_error), so one name never has two handlers.
  void add(CommandEntry entry);
  void add_all(CommandList entries);

  void add_sync(std::string name, SyncHandler handler) { add(sync_command(std::move(name), std::move(handler))); }
  void add_async(std::string name, AsyncHandler handler) { add(async_command(std::move(name), std::move(handler))); }
  void add_ordered(std::string name, AsyncHandler handler) {
    add(ordered_command(std::move(name), std::move(handler)));
  }

  // Whether `name` has an entry (with or without a handler).
  bool contains(std::string_view name) const;
  std::optional<CommandKind> kind(std::string_view name) const;
  // Every entry's name, sorted.
  std::vector<std::string> names() const;

  // Exact, case-sensitive lookup. Returns false (and leaves the call
  // unanswered) when the name is unknown or has no handler yet. A synchronous
  // handler has answered when this returns; an asynchronous one runs as a
  // task on the runtime, a blocking one on the blocking pool.
  bool dispatch(AppContext& app, CommandCall call) const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// "Command <name> not found", the shell's rejection for an unknown name.
std::string command_not_found_text(std::string_view name);

}  // namespace quorvelle::lib
