#include "shell/window_shell.hpp"

#include "lib/json_append.hpp"
#include "lib/log.hpp"
#include "platform/engine_env.hpp"
#include "platform/folder_picker.hpp"
#include "shell/events_buffer.hpp"
#include "shell/ipc_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/text_queue.hpp"
#include "shell/web_process_extension.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace quorvelle::shell {
namespace {

namespace json = lib::json;

constexpr std::string_view kWindowShellLog = "quorvelle_lib::shell";
constexpr std::string_view kScheme = "quorvelle";
constexpr std::string_view kOrigin = "quorvelle://localhost";
// A path no device can have (nothing lies below /dev/null): the web engine
// then looks for no GPU render node.
constexpr std::string_view kNoRenderNode = "/dev/null/no-render-node";
constexpr int kResizeEdge = 6;               // pixels at each border of a frameless window
constexpr int kMaxScriptsInFlight = 4;        // event scripts a page may have pending
constexpr std::size_t kMaxHeldStreams = 4096;                    // streams one page may hold at once
constexpr std::size_t kMaxStreamName = 256;                      // the longest stream name a page may hold
constexpr std::size_t kKeptElementBytes = std::size_t{1} << 20;  // an emitting thread's buffer kept
constexpr guint kTrimSeconds = 2;  // after a burst, until its event buffers are given back
// A delivery is parsed on the page's main thread in one go: kept small, so
// that input and rendering wait at most a few milliseconds behind it.
constexpr std::size_t kMaxScriptBytes = 256 << 10;

WindowShell* g_current = nullptr;

// The part of an application URI after the origin ("/index.html?x"), or
// nothing when the URI is not on the application's origin.
std::optional<std::string_view> app_path(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  return rest;
}

bool is_app_uri(const char* uri) { return uri != nullptr && app_path(uri).has_value(); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// WebKitWebDriver starts the program with the address of its inspector
// server in WEBKIT_INSPECTOR_SERVER; the web views must then be marked as
// controlled by automation so that a WebDriver session can drive them.
bool launched_for_automation() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (server != nullptr && *server != '\0') return true;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, end - start, "--automation") == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string envelope_ok(const json::value& value) {
  return "{\"ok\":true,\"value\":" + lib::write_json(value) + "}";
}

std::string envelope_error(std::string_view text) {
  return "{\"ok\":false,\"error\":" + lib::write_json(json::string(text)) + "}";
}

// Answers one call from a page through its script message reply, on the
// main thread, exactly once.
class ScriptReplyResponder : public lib::Responder {
 public:
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ScriptReplyResponder() override {
    auto* reply = reply_;
    auto* context = context_;
    run_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(json::value value) override { send(envelope_ok(value)); }
  void reject(std::string text) override { send(envelope_error(text)); }

 private:
  void send(std::string text) {
    if (answered_.exchange(true)) return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

struct ShellWindow {
  WindowShell::Impl* impl = nullptr;
  std::string label;
  // Tells this window from a later one under the same label.
  std::uint64_t serial = 0;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool frameless = false;
  bool resizable = true;
  bool maximizable = true;
  bool page_alive = false;
  bool edge_cursor = false;
  // Listener ids of the page per event name.
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;
  // Event elements ("[name,payload]") waiting for the page, and scripts in flight.
  TextQueue pending;
  // The stream of each element in `pending`, in the same order ("" for an
  // event of no stream).
  TextQueue pending_streams;
  int in_flight = 0;
  // The text of the next delivery as a script, built in the same buffer every
  // time: the engine copies it at once, and fresh pages for each batch cost
  // more than the copy.
  std::string script;
  // The events buffer, made when the page's web process first asks for it
  // (events_buffer.hpp); `shared`: the page's current web process maps it,
  // so deliveries go through its slots; `busy_slots`: slots whose delivery
  // is not answered yet.
  std::unique_ptr<EventsBuffer> buffer;
  bool shared = false;
  unsigned busy_slots = 0;
  // The page asked to hold deliveries (its emulators are behind): pending
  // events wait here, and count towards the window's queued bytes.
  bool held = false;
  // The last primary button press, for window dragging.
  bool have_press = false;
  guint press_button = 0;
  gdouble press_x_root = 0;
  gdouble press_y_root = 0;
  guint32 press_time = 0;
};

struct WindowShell::Impl {
  WindowShell* self = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  WindowEventHandler window_events;
  CommandHandler commands;
  SetupHook setup;
  bool automation = false;
  std::uint64_t last_window_serial = 0;
  int exit_code = 0;
  bool running = false;

  mutable std::mutex queue_mutex;  // guards queue, flush_scheduled, backlog, stream_backlog and held_streams
  // Events waiting for the main loop, four texts each: the window's label
  // (empty: every window), the event's name, its stream (empty: none) and its
  // element ("[name,payload]").
  TextQueue queue;
  // The main loop's side: the events it took from `queue` last, swapped with it.
  TextQueue taken;
  // A timer that gives back the event buffers a burst made large, once it is over.
  guint trim_source = 0;
  bool flush_scheduled = false;
  // Bytes not yet handed to a page, by window label ("" for events to every
  // window while they wait in the queue).
  std::map<std::string, std::size_t, std::less<>> backlog;
  // Bytes of each stream's events its window's page has not taken yet
  // (queued, or in a delivery the page has not answered), by
  // stream_key(label, stream); only events to one window have a stream.
  std::map<std::string, std::size_t, std::less<>> stream_backlog;
  // The streams each window's page holds (`plugin:event|hold` with a stream).
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> held_streams;

  static void stream_key(std::string& key, std::string_view label, std::string_view stream) {
    key.assign(label);
    key.push_back('\n');
    key.append(stream);
  }
  // Takes `bytes` of `stream`'s events off `label`'s account (caller holds queue_mutex).
  void stream_done(std::string_view label, std::string_view stream, std::size_t bytes) {
    thread_local std::string key;
    stream_key(key, label, stream);
    auto it = stream_backlog.find(key);
    if (it == stream_backlog.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) stream_backlog.erase(it);
  }

  void add_backlog(const std::string& label, std::ptrdiff_t delta) {
    std::lock_guard lock(queue_mutex);
    auto& b = backlog[label];
    b = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b) + delta);
    if (b == 0) backlog.erase(label);
  }
  void drop_pending(ShellWindow& w);
  // The page of `label` is gone: the streams it held flow again.
  void release_streams(std::string_view label) {
    std::lock_guard lock(queue_mutex);
    if (auto it = held_streams.find(label); it != held_streams.end()) held_streams.erase(it);
  }

  ShellWindow* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void flush_events();
  // Gives back the large event buffers that are empty; whether any large one is left.
  bool trim_buffers();
  void send_pending(ShellWindow& w);
  void send_script(ShellWindow& w, std::size_t take, std::size_t size);
  void send_shared(ShellWindow& w, std::size_t take, int slot);
  // Writes the first `take` pending events to `out` as "[e1,e2,...]" (room
  // for their sizes, the commas and the brackets) and answers its length.
  // `streams` gets the bytes of each stream in the batch: they stay on the
  // stream's account until the page has taken the batch (delivered).
  using StreamBytes = std::vector<std::pair<std::string, std::size_t>>;
  std::size_t write_batch(ShellWindow& w, std::size_t take, char* out, StreamBytes& streams);
  void delivered(const std::string& label, std::uint64_t serial, int slot, const StreamBytes& streams);
  void handle_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  json::value shell_command(ShellWindow& w, const std::string& name, const json::object& args);
};

// ---- events ---------------------------------------------------------------

void WindowShell::Impl::flush_events() {
  {
    std::lock_guard lock(queue_mutex);
    std::swap(queue, taken);
    flush_scheduled = false;
  }
  // Backlog changes, applied at once: an event leaves the queue's account and
  // joins its window's, or is dropped when no page there listens.
  std::map<std::string, std::ptrdiff_t, std::less<>> moved;
  std::set<ShellWindow*> touched;
  auto wants = [](ShellWindow* w, std::string_view name) {
    return w != nullptr && w->page_alive && w->listeners.find(name) != w->listeners.end();
  };
  // Events in a row mostly go to the same window under the same name: the
  // lookups of the previous one are reused.
  bool have_prev = false;
  std::string_view prev_window, prev_name;
  ShellWindow* prev_target = nullptr;
  std::ptrdiff_t* prev_delta = nullptr;
  const std::string_view text = taken.text();
  std::size_t at = 0;
  // Stream bytes of events dropped here (no page listens), by stream_key.
  std::map<std::string, std::size_t, std::less<>> streams_dropped;
  for (std::size_t i = 0; i + 3 < taken.size(); i += 4) {
    const std::string_view window = text.substr(at, taken.size_of(i));
    at += window.size();
    const std::string_view name = text.substr(at, taken.size_of(i + 1));
    at += name.size();
    const std::string_view stream = text.substr(at, taken.size_of(i + 2));
    at += stream.size();
    const std::string_view element = text.substr(at, taken.size_of(i + 3));
    at += element.size();
    const auto size = static_cast<std::ptrdiff_t>(element.size());
    if (!window.empty()) {
      if (!have_prev || prev_window != window || prev_name != name) {
        ShellWindow* w = find(window);
        prev_target = wants(w, name) ? w : nullptr;
        auto it = moved.find(window);
        if (it == moved.end()) it = moved.emplace(std::string(window), 0).first;
        prev_delta = &it->second;
        if (prev_target != nullptr) touched.insert(prev_target);
        prev_window = window;
        prev_name = name;
        have_prev = true;
      }
      // Delivered to its own window, the event's bytes stay on that window's
      // (and its stream's) account.
      if (prev_target != nullptr) {
        prev_target->pending.push(element);
        prev_target->pending_streams.push(stream);
      } else {
        *prev_delta -= size;
        if (!stream.empty()) {
          std::string key;
          stream_key(key, window, stream);
          streams_dropped[key] += element.size();
        }
      }
      continue;
    }
    moved[std::string()] -= size;
    for (auto& [label, w] : windows) {
      if (!wants(w.get(), name)) continue;
      moved[label] += size;
      w->pending.push(element);
      w->pending_streams.push({});
      touched.insert(w.get());
    }
  }
  taken.clear();
  bool large = taken.large();
  for (ShellWindow* w : touched) large = large || w->pending.large();
  if (large && trim_source == 0) {
    trim_source = g_timeout_add_seconds(
        kTrimSeconds,
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          if (impl->trim_buffers()) return G_SOURCE_CONTINUE;
          impl->trim_source = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  {
    std::lock_guard lock(queue_mutex);
    for (const auto& [label, delta] : moved) {
      if (delta == 0) continue;
      auto& b = backlog[label];
      b = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b) + delta);
      if (b == 0) backlog.erase(label);
    }
    for (const auto& [key, bytes] : streams_dropped) {
      auto it = stream_backlog.find(key);
      if (it == stream_backlog.end()) continue;
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) stream_backlog.erase(it);
    }
  }
  for (ShellWindow* w : touched) send_pending(*w);
}

bool WindowShell::Impl::trim_buffers() {
  bool large = false;
  {
    std::lock_guard lock(queue_mutex);
    queue.trim();
    large = queue.large();
  }
  taken.trim();
  large = large || taken.large();
  for (auto& [label, w] : windows) {
    w->pending.trim();
    w->pending_streams.trim();
    large = large || w->pending.large();
  }
  return large;
}

void WindowShell::Impl::drop_pending(ShellWindow& w) {
  const auto bytes = static_cast<std::ptrdiff_t>(w.pending.bytes());
  {
    std::lock_guard lock(queue_mutex);
    while (!w.pending.empty()) {
      if (!w.pending_streams.front().empty()) stream_done(w.label, w.pending_streams.front(), w.pending.front().size());
      w.pending.pop_front();
      w.pending_streams.pop_front();
    }
  }
  w.pending.clear();
  w.pending_streams.clear();
  if (bytes != 0) add_backlog(w.label, -bytes);
}

std::size_t WindowShell::queued_bytes(std::string_view window) const {
  std::lock_guard lock(impl_->queue_mutex);
  std::size_t n = 0;
  if (auto it = impl_->backlog.find(window); it != impl_->backlog.end()) n += it->second;
  if (!window.empty()) {
    if (auto it = impl_->backlog.find(std::string_view{}); it != impl_->backlog.end()) n += it->second;
  }
  return n;
}

std::size_t WindowShell::stream_queued_bytes(std::string_view window, std::string_view stream) const {
  thread_local std::string key;
  Impl::stream_key(key, window, stream);
  std::lock_guard lock(impl_->queue_mutex);
  auto it = impl_->stream_backlog.find(key);
  return it == impl_->stream_backlog.end() ? 0 : it->second;
}

bool WindowShell::stream_held(std::string_view window, std::string_view stream) const {
  std::lock_guard lock(impl_->queue_mutex);
  auto it = impl_->held_streams.find(window);
  return it != impl_->held_streams.end() && it->second.find(stream) != it->second.end();
}

namespace {
struct EvalDone {
  WindowShell::Impl* impl;
  std::string label;
  std::uint64_t serial;  // of the window the delivery went to
  int slot;              // the buffer slot the delivery used; -1 for a script
  WindowShell::Impl::StreamBytes streams;  // the delivery's bytes of each stream
};
}  // namespace

void WindowShell::Impl::send_pending(ShellWindow& w) {
  if (w.held) return;
  while (!w.pending.empty() && w.in_flight < kMaxScriptsInFlight) {
    // One delivery takes what fits (at least one event), as "[e1,e2,...]".
    std::size_t size = 2;
    std::size_t take = 0;
    for (std::size_t i = 0; i < w.pending.size(); ++i) {
      const std::size_t e = w.pending.size_of(i);
      if (take > 0 && size + e + 1 >= kMaxScriptBytes) break;
      size += e + 1;
      ++take;
    }
    int slot = -1;
    if (w.shared && w.buffer && size <= w.buffer->slot_size()) {
      for (int i = 0; i < w.buffer->slots(); ++i) {
        if ((w.busy_slots & (1u << i)) == 0) {
          slot = i;
          break;
        }
      }
    }
    if (slot >= 0) {
      send_shared(w, take, slot);
    } else {
      send_script(w, take, size);
    }
  }
}

void WindowShell::Impl::delivered(const std::string& label, std::uint64_t serial, int slot,
                                  const StreamBytes& streams) {
  // Taken by the page, or gone with it: either way no longer on its streams' accounts.
  if (!streams.empty()) {
    std::lock_guard lock(queue_mutex);
    for (const auto& [stream, bytes] : streams) stream_done(label, stream, bytes);
  }
  if (ShellWindow* win = find(label); win != nullptr && win->serial == serial) {
    --win->in_flight;
    if (slot >= 0) win->busy_slots &= ~(1u << slot);
    send_pending(*win);
  }
}

std::size_t WindowShell::Impl::write_batch(ShellWindow& w, std::size_t take, char* out, StreamBytes& streams) {
  std::size_t n = 0;
  std::ptrdiff_t handed = 0;
  out[n++] = '[';
  for (std::size_t i = 0; i < take; ++i) {
    if (i > 0) out[n++] = ',';
    const std::string_view e = w.pending.front();
    std::memcpy(out + n, e.data(), e.size());
    n += e.size();
    handed += static_cast<std::ptrdiff_t>(e.size());
    if (const std::string_view stream = w.pending_streams.front(); !stream.empty()) {
      if (streams.empty() || streams.back().first != stream) streams.emplace_back(std::string(stream), 0);
      streams.back().second += e.size();
    }
    w.pending.pop_front();
    w.pending_streams.pop_front();
  }
  out[n++] = ']';
  add_backlog(w.label, -handed);
  return n;
}

void WindowShell::Impl::send_shared(ShellWindow& w, std::size_t take, int slot) {
  StreamBytes streams;
  const std::size_t n = write_batch(w, take, w.buffer->slot(slot), streams);
  ++w.in_flight;
  w.busy_slots |= 1u << slot;
  WebKitUserMessage* message = webkit_user_message_new(
      kEventsMessage.data(),
      g_variant_new("(tt)", static_cast<guint64>(w.buffer->offset(slot)), static_cast<guint64>(n)));
  webkit_web_view_send_message_to_page(
      w.view, message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalDone> d(static_cast<EvalDone*>(data));
        // The answer says only that the page is done with the slot; a failure
        // means the page went away.
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (reply != nullptr) g_object_unref(reply);
        d->impl->delivered(d->label, d->serial, d->slot, d->streams);
      },
      new EvalDone{this, w.label, w.serial, slot, std::move(streams)});
}

void WindowShell::Impl::send_script(ShellWindow& w, std::size_t take, std::size_t size) {
  // A plain call with a JSON argument lets the engine read the batch with its
  // JSON parser rather than compiling it as a script.
  static constexpr std::string_view kHead = "window.__QUORVELLE_IPC__.__deliver(";
  std::string& script = w.script;
  script.resize(kHead.size() + size + 1);
  std::memcpy(script.data(), kHead.data(), kHead.size());
  StreamBytes streams;
  std::size_t n = kHead.size() + write_batch(w, take, script.data() + kHead.size(), streams);
  script[n++] = ')';
  script.resize(n);
  ++w.in_flight;
  webkit_web_view_evaluate_javascript(
      w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalDone> d(static_cast<EvalDone*>(data));
        (void)result;  // the value is the batch size; a failure only means the page went away
        d->impl->delivered(d->label, d->serial, d->slot, d->streams);
      },
      new EvalDone{this, w.label, w.serial, -1, std::move(streams)});
}

void WindowShell::emit(std::string_view window, std::string_view event, json::value payload) {
  emit_stream(window, event, {}, std::move(payload));
}

void WindowShell::emit_stream(std::string_view window, std::string_view event, std::string_view stream,
                              json::value payload) {
  // Only an event to one window has a stream of its own.
  if (window.empty()) stream = {};
  // The element is written in a buffer of the thread's own that keeps its
  // size, and copied into the queue: no allocation for an event in a stream.
  thread_local std::string element;
  element.clear();
  element.push_back('[');
  lib::append_json_string(element, event);
  element.push_back(',');
  lib::append_json(element, payload);
  element.push_back(']');
  bool schedule = false;
  {
    std::lock_guard lock(impl_->queue_mutex);
    auto it = impl_->backlog.find(window);
    if (it == impl_->backlog.end()) it = impl_->backlog.emplace(std::string(window), 0).first;
    it->second += element.size();
    if (!stream.empty()) {
      thread_local std::string key;
      Impl::stream_key(key, window, stream);
      auto s = impl_->stream_backlog.find(key);
      if (s == impl_->stream_backlog.end()) s = impl_->stream_backlog.emplace(key, 0).first;
      s->second += element.size();
    }
    impl_->queue.push(window);
    impl_->queue.push(event);
    impl_->queue.push(stream);
    impl_->queue.push(element);
    if (!impl_->flush_scheduled) {
      impl_->flush_scheduled = true;
      schedule = true;
    }
  }
  // One large event (a file's text) should not keep its size for good.
  if (element.capacity() > kKeptElementBytes) std::string().swap(element);
  if (schedule) {
    Impl* impl = impl_.get();
    post_to_main([impl] { impl->flush_events(); });
  }
}

bool WindowShell::listens(std::string_view label, std::string_view event) const {
  ShellWindow* w = impl_->find(label);
  return w != nullptr && w->listeners.find(event) != w->listeners.end();
}

// ---- commands from pages --------------------------------------------------

json::value WindowShell::Impl::shell_command(ShellWindow& w, const std::string& name, const json::object& args) {
  lib::Invocation inv(self->app(), name, args, w.label);
  if (name == "plugin:event|listen") {
    auto event = inv.required<std::string>("event");
    auto id = inv.required<std::int64_t>("handler");
    if (!valid_event_name(event)) {
      throw lib::Rejection("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    w.listeners[event].insert(id);
    return id;
  }
  if (name == "plugin:event|unlisten") {
    auto event = inv.required<std::string>("event");
    auto id = inv.required<std::int64_t>("eventId");
    if (auto it = w.listeners.find(event); it != w.listeners.end()) {
      it->second.erase(id);
      if (it->second.empty()) w.listeners.erase(it);
    }
    return nullptr;
  }
  if (name == "plugin:event|hold") {
    const bool held = inv.required<bool>("held");
    // With a stream: only that stream's producer stops (see stream_held);
    // the page's other events keep coming.
    if (auto stream = inv.optional<std::string>("stream")) {
      if (stream->empty() || stream->size() > kMaxStreamName)
        throw lib::Rejection("A held stream needs a name of 1 to 256 characters.");
      std::lock_guard lock(queue_mutex);
      auto& set = held_streams[w.label];
      if (!held) {
        set.erase(*stream);
        if (set.empty()) held_streams.erase(w.label);
      } else if (set.size() < kMaxHeldStreams) {
        set.insert(*stream);
      } else if (set.find(*stream) == set.end()) {
        throw lib::Rejection("Too many streams are held.");
      }
      return nullptr;
    }
    w.held = held;
    if (!w.held) send_pending(w);
    return nullptr;
  }
  if (name == "plugin:window|start_dragging") {
    if (auto err = self->start_dragging(w.label)) throw lib::Rejection(*err);
    return nullptr;
  }
  if (name == "plugin:window|internal_toggle_maximize") {
    if (w.resizable && w.maximizable) self->toggle_maximize(w.label);
    return nullptr;
  }
  throw lib::Rejection(lib::command_not_found_text(name));
}

void WindowShell::Impl::handle_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder->reject("invalid IPC message");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  bool ok = false;
  json::value msg = lib::parse_json(raw, ok);
  g_free(raw);
  const json::value* cmd = ok && msg.is_object() ? msg.get_object().if_contains("cmd") : nullptr;
  const json::value* args = ok && msg.is_object() ? msg.get_object().if_contains("args") : nullptr;
  if (cmd == nullptr || !cmd->is_string() || (args != nullptr && !args->is_object())) {
    responder->reject("invalid IPC message");
    return;
  }
  std::string name(cmd->get_string());
  const bool local = is_app_uri(webkit_web_view_get_uri(w.view));
  // Holding deliveries only paces the events a page listens to, so a page
  // that may listen may hold.
  const std::string& checked = name == "plugin:event|hold" ? std::string("plugin:event|listen") : name;
  if (!self->authority().check(checked, w.label, local)) {
    responder->reject(acl_refusal_text(name));
    return;
  }
  json::object arguments = args != nullptr ? args->get_object() : json::object{};
  if (name.starts_with("plugin:")) {
    try {
      responder->resolve(shell_command(w, name, arguments));
    } catch (const lib::Rejection& r) {
      responder->reject(r.what());
    }
    return;
  }
  if (commands) commands(lib::CommandCall{std::move(name), std::move(arguments), w.label, responder});
  else responder->reject(lib::command_not_found_text(name));
}

// ---- GTK and WebKit signal handlers ---------------------------------------

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(uri) || (uri != nullptr && std::string_view(uri) == "about:blank"))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  lib::log::warn(kWindowShellLog, "refused navigation away from the application to {}", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's listeners, holds and undelivered events are gone.
    w->listeners.clear();
    w->held = false;
    w->impl->release_streams(w->label);
    w->impl->drop_pending(*w);
    w->page_alive = true;
  }
}

// The page's web process extension asks for the events buffer, and says when
// it has mapped it (events_buffer.hpp).
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  const char* got = webkit_user_message_get_name(message);
  std::string_view name = got != nullptr ? got : "";
  if (name == kEventsReadyMessage) {
    w->shared = w->buffer != nullptr;
    webkit_user_message_send_reply(message, webkit_user_message_new(kEventsReadyMessage.data(), nullptr));
    return TRUE;
  }
  if (name != kEventsBufferMessage) return FALSE;
  if (!w->buffer) {
    auto made = EventsBuffer::create(kMaxScriptsInFlight, kMaxScriptBytes);
    if (!made.ok()) {
      lib::log::warn(kWindowShellLog, "events reach window {} as scripts: {}", w->label, made.error().message);
      return FALSE;
    }
    w->buffer = std::move(*made);
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  bool added = g_unix_fd_list_append(fds, w->buffer->fd(), nullptr) >= 0;
  if (added) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new_with_fd_list(kEventsBufferMessage.data(), nullptr, fds));
  }
  g_object_unref(fds);
  return added ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->page_alive = false;
  w->listeners.clear();
  w->held = false;
  w->impl->release_streams(w->label);
  w->impl->drop_pending(*w);
  // Deliveries in flight are answered with an error, which frees their
  // slots; the next web process asks for the buffer again.
  w->shared = false;
  lib::log::warn(kWindowShellLog, "the page of window {} ended ({}); reloading it", w->label,
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  webkit_web_view_reload(view);
}

std::optional<GdkWindowEdge> edge_at(ShellWindow* w, double x, double y) {
  if (!w->frameless || !w->resizable || gtk_window_is_maximized(w->window)) return std::nullopt;
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
  bool left = x < kResizeEdge, right = x >= a.width - kResizeEdge;
  bool top = y < kResizeEdge, bottom = y >= a.height - kResizeEdge;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
  }
  return "default";
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (auto edge = edge_at(w, event->x, event->y)) {
    gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }
  w->have_press = true;
  w->press_button = event->button;
  w->press_x_root = event->x_root;
  w->press_y_root = event->y_root;
  w->press_time = event->time;
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) w->have_press = false;
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  auto edge = (event->state & GDK_BUTTON1_MASK) ? std::nullopt : edge_at(w, event->x, event->y);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor) g_object_unref(cursor);
    w->edge_cursor = true;
    return TRUE;  // keep the page from replacing the resize cursor
  }
  if (w->edge_cursor) {
    gdk_window_set_cursor(gdk_window, nullptr);
    w->edge_cursor = false;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  WindowShell::Impl* impl = w->impl;
  WindowEvent ev{WindowEventKind::CloseRequested};
  ev.page_can_answer = w->page_alive && w->listeners.count("app:close-request") > 0;
  if (impl->window_events) impl->window_events(*impl->self, w->label, ev);
  return ev.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  WindowShell::Impl* impl = w->impl;
  std::string label = w->label;
  WindowEvent ev{WindowEventKind::Destroyed};
  if (impl->window_events) impl->window_events(*impl->self, label, ev);
  auto it = impl->windows.find(label);
  if (it != impl->windows.end()) {
    impl->release_streams(label);
    impl->drop_pending(*it->second);
    g_object_unref(it->second->ucm);
    impl->windows.erase(it);
  }
  if (impl->windows.empty() && impl->running) gtk_main_quit();
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = app_path(uri ? uri : "");
  ServeResult served;
  if (!path) {
    served.error = std::string("asset not found: ") + (uri ? uri : "");
  } else {
    served = serve_asset(*shell->config().assets, shell->config().csp, *path);
  }
  if (!served.response) {
    lib::log::warn(kWindowShellLog, "{}", served.error);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  AssetResponse& r = *served.response;
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<WindowShell::Impl*>(data);
  ShellWindow* w = impl->find("main");
  return w != nullptr ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<WindowShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->self->config().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(impl->self->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

}  // namespace

// ---- builder --------------------------------------------------------------

std::string setup_failure_message(std::string_view error) {
  return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_events_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::shared_ptr<WindowShell> Builder::build(std::shared_ptr<lib::AppContext> app, std::shared_ptr<AppConfig> config) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  return std::make_shared<WindowShell>(std::move(app), std::move(config), plugins_, window_events_, commands_, setup_);
}

// ---- shell ----------------------------------------------------------------

void prepare_web_engine_environment() {
  // Without hardware acceleration (see create_window) the views never use the
  // DMA-BUF renderer or a GPU render node. Skipping the renderer's check, and
  // naming a render node instead of asking the GL driver for one, spares this
  // process loading the GL driver at start (a software driver brings a
  // compiler library of about 20 MB) and the time that takes. A value the
  // user set is kept; the programs started for the user do not inherit ours.
  platform::set_engine_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  platform::set_engine_variable("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderNode.data());
  // GTK itself probes the GL driver when it opens a display, the first time in
  // an X session (it keeps the answer on the root window): the window never
  // draws with GL, so the probe and the driver it loads are spared.
  platform::set_engine_variable("GDK_GL", "disable");
}

WindowShell::WindowShell(std::shared_ptr<lib::AppContext> app, std::shared_ptr<AppConfig> config,
                         std::vector<std::shared_ptr<Plugin>> plugins, WindowEventHandler window_events,
                         CommandHandler commands, SetupHook setup)
    : app_(std::move(app)), config_(std::move(config)), plugins_(std::move(plugins)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->window_events = std::move(window_events);
  impl_->commands = std::move(commands);
  impl_->setup = std::move(setup);
  impl_->automation = launched_for_automation();

  // One web context for every window, keeping website data (local storage)
  // between runs under the application data folder.
  WebKitWebsiteDataManager* data = nullptr;
  if (const auto& dir = app_->app_data_dir()) {
    std::string base = (*dir / "webview").string();
    std::string cache = (*dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web processes load the program's extension (it tunes the engine's
  // allocator, see web_process/extension.cpp); without it they run as the
  // engine ships.
  if (const auto& dir = app_->app_data_dir()) {
    auto extension = install_web_process_extension(*dir / "web-process");
    if (extension) {
      webkit_web_context_set_web_extensions_directory(impl_->context, extension->c_str());
    } else {
      lib::log::warn(kWindowShellLog, "the web process extension is not used: {}", extension.error().message);
    }
  }
  // One document per window, its assets compiled into the program: no memory
  // cache of other pages' resources is worth keeping.
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
  webkit_web_context_register_uri_scheme(impl_->context, kScheme.data(), on_scheme_request, this, nullptr);
  // WebDriver (WebKitWebDriver) may drive the windows; a session only starts
  // when the program was launched by the driver.
  webkit_web_context_set_automation_allowed(impl_->context, TRUE);
  g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
}

WindowShell::~WindowShell() {
  if (g_current == this) g_current = nullptr;
  if (impl_->trim_source != 0) g_source_remove(impl_->trim_source);
}

WindowShell* WindowShell::current() { return g_current; }

int WindowShell::run() {
  g_current = this;
  // Native dialogs open over the window "main".
  platform::set_dialog_parent_lookup([this]() -> void* { return native_window("main"); });
  for (const auto& p : plugins_) p->start(*this);
  app_->set_event_sink(shared_from_this());
  impl_->running = true;
  post_to_main([this] {
    if (!impl_->setup) return;
    if (auto err = impl_->setup(*this)) {
      std::fprintf(stderr, "%s\n", setup_failure_message(*err).c_str());
      lib::log::error(kWindowShellLog, "{}", setup_failure_message(*err));
      exit(1);
    }
  });
  gtk_main();
  impl_->running = false;
  app_->set_event_sink(nullptr);
  platform::set_dialog_parent_lookup(nullptr);
  return impl_->exit_code;
}

void WindowShell::exit(int code) {
  impl_->exit_code = code;
  if (impl_->running) gtk_main_quit();
}

std::optional<std::string> WindowShell::create_window(const WindowConfig& c) {
  if (impl_->find(c.label) != nullptr) return "a window labelled `" + c.label + "` already exists";
  auto w = std::make_unique<ShellWindow>();
  w->impl = impl_.get();
  w->label = c.label;
  w->serial = ++impl_->last_window_serial;
  w->frameless = !c.decorations;
  w->resizable = c.resizable;
  w->maximizable = c.maximizable;

  w->ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kIpcScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-with-reply-received::") + kIpcHandlerName;
  g_signal_connect(w->ucm, signal.c_str(), G_CALLBACK(on_script_message), w.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kIpcHandlerName, nullptr)) {
    g_object_unref(w->ucm);
    return std::string("the page bridge could not be registered");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page never navigates away, so nothing goes back into a page cache.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The page draws text and flat boxes, which the engine's non-composited
  // path paints well; the GL compositor costs the web process over 100 MB with
  // a software GL driver, and the CPU of its rasterising threads.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef QV_DEBUG_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                         w->ucm, "settings", settings, "is-controlled-by-automation",
                                         impl_->automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (w->view == nullptr) {
    g_object_unref(w->ucm);
    return std::string("the web view could not be created");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  gtk_window_set_title(w->window, c.title.c_str());
  gtk_window_set_default_size(w->window, c.width, c.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (c.min_width || c.min_height) {
    geometry.min_width = c.min_width.value_or(1);
    geometry.min_height = c.min_height.value_or(1);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    geometry.max_width = c.max_width.value_or(G_MAXINT16);
    geometry.max_height = c.max_height.value_or(G_MAXINT16);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(w->window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(w->window, c.resizable);
  gtk_window_set_decorated(w->window, c.decorations);
  gtk_window_set_deletable(w->window, c.closable);
  gtk_window_set_keep_above(w->window, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, c.skip_taskbar);
  gtk_window_set_focus_on_map(w->window, c.focus);
  if (c.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  if (config_->icon_rgba.size() == 16 * 16 * 4) {
    GBytes* bytes = g_bytes_new(config_->icon_rgba.data(), config_->icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  ShellWindow* raw = w.get();
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_user_message), raw);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), raw);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  impl_->windows.emplace(c.label, std::move(w));

  std::string url = std::string(kOrigin) + "/" + (c.url.starts_with("/") ? c.url.substr(1) : c.url);
  webkit_web_view_load_uri(raw->view, url.c_str());
  if (c.maximized) gtk_window_maximize(raw->window);
  if (c.fullscreen) gtk_window_fullscreen(raw->window);
  if (c.visible) {
    gtk_widget_show_all(window);
    if (c.focus) gtk_window_present(raw->window);
  } else {
    gtk_widget_show(GTK_WIDGET(raw->view));
  }
  return std::nullopt;
}

bool WindowShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> WindowShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

namespace {
std::string no_window(std::string_view label) { return "window not found: " + std::string(label); }
}  // namespace

std::optional<std::string> WindowShell::minimize(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_iconify(w->window);
  return std::nullopt;
}

std::optional<std::string> WindowShell::maximize(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_maximize(w->window);
  return std::nullopt;
}

std::optional<std::string> WindowShell::unmaximize(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_unmaximize(w->window);
  return std::nullopt;
}

std::optional<bool> WindowShell::is_maximized(std::string_view label) const {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  return gtk_window_is_maximized(w->window) != FALSE;
}

std::optional<std::string> WindowShell::show(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_widget_show_all(GTK_WIDGET(w->window));
  // A window made not to take the focus (the dictation widget) is shown without it.
  if (gtk_window_get_focus_on_map(w->window)) gtk_window_present(w->window);
  return std::nullopt;
}

std::optional<std::string> WindowShell::hide(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_widget_hide(GTK_WIDGET(w->window));
  return std::nullopt;
}

std::optional<std::string> WindowShell::destroy(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  // Destroying a web view inside one of its own callbacks (a command from its
  // page) is not safe: let the current callback finish first.
  GtkWidget* widget = GTK_WIDGET(g_object_ref(w->window));
  post_to_main([widget] {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  });
  return std::nullopt;
}

std::optional<std::string> WindowShell::start_dragging(std::string_view label) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  if (w->have_press) {
    gtk_window_begin_move_drag(w->window, static_cast<gint>(w->press_button), static_cast<gint>(w->press_x_root),
                               static_cast<gint>(w->press_y_root), w->press_time);
    w->have_press = false;
    return std::nullopt;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w->window)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::string("no pointer to drag the window with");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return std::nullopt;
}

std::optional<std::string> WindowShell::toggle_maximize(std::string_view label) {
  auto maximized = is_maximized(label);
  if (!maximized) return no_window(label);
  return *maximized ? unmaximize(label) : maximize(label);
}

void WindowShell::evaluate_script(std::string_view label, const std::string& script,
                                  std::function<void(std::optional<std::string>)> done) {
  ShellWindow* w = impl_->find(label);
  if (w == nullptr) {
    done(std::nullopt);
    return;
  }
  using Done = std::function<void(std::optional<std::string>)>;
  webkit_web_view_evaluate_javascript(
      w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> fn(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          if (error != nullptr) g_error_free(error);
          (*fn)(std::nullopt);
          return;
        }
        std::optional<std::string> text;
        if (jsc_value_is_undefined(value)) {
          text = "null";
        } else if (gchar* json = jsc_value_to_json(value, 0)) {
          text = json;
          g_free(json);
        }
        g_object_unref(value);
        (*fn)(std::move(text));
      },
      new Done(std::move(done)));
}

void* WindowShell::native_window(std::string_view label) const {
  ShellWindow* w = impl_->find(label);
  return w != nullptr ? w->window : nullptr;
}

void WindowShell::message_dialog(std::string_view parent, const std::string& title, const std::string& text,
                                 MessageKind kind, std::function<void()> done) {
  ShellWindow* w = impl_->find(parent);
  GtkMessageType type = kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                       : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(w ? w->window : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* cb = new std::function<void()>(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto* fn = static_cast<std::function<void()>*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (*fn) (*fn)();
      }),
      cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace quorvelle::shell
