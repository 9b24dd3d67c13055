// The credential store's operations as calls into libsecret, and the looks at
// the store (over D-Bus, never a prompt) that the status follows. The calls
// run on the store thread, which also makes their callers wait
// (keychain_thread.hpp).
#include "platform/keychain.hpp"

#include "platform/keychain_thread.hpp"

#include "lib/json.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace quorvelle::platform {
namespace {

using keychain_thread::Facts;
using keychain_thread::Reach;

// Items carry the attributes `service` and `username`. Lookups match on those
// two alone (not on the schema name), so an entry written by another tool
// with the same attributes, such as secret-tool, is the same entry.
const SecretSchema* schema() {
  static const SecretSchema s = {"dev.quorvelle.app",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::atomic<std::uint64_t> write_generation{0};

// Moves the write generation when the write in whose scope it lives is over,
// whichever way it ends.
struct WriteDone {
  WriteDone() = default;
  WriteDone(const WriteDone&) = delete;
  WriteDone& operator=(const WriteDone&) = delete;
  ~WriteDone() { write_generation.fetch_add(1, std::memory_order_acq_rel); }
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

std::string too_long(std::string_view attribute, std::size_t limit) {
  return "Error: Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

// Connection-level failures of GIO: the session bus or the daemon behind it
// cannot be reached.
bool is_connection_failure(const GError* e) {
  if (e->domain != G_IO_ERROR) return false;
  switch (e->code) {
    case G_IO_ERROR_DBUS_ERROR:
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_TIMED_OUT:
    case G_IO_ERROR_CANCELLED:
      return true;
    default:
      return false;
  }
}

// A D-Bus call the store left unanswered until its timeout: the store hangs
// (a stopped daemon). It may still act on the call later.
bool unanswered(const GError* e) {
  return (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT) ||
         (e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_TIMEOUT || e->code == G_DBUS_ERROR_TIMED_OUT));
}

// The text after "Error: " for a libsecret failure (the GError is released by
// its owner once described):
// - "Couldn't access platform secure storage: <message>" when the store could
//   not be used: any D-Bus error (no session bus, no Secret Service owning
//   its name, the daemon refusing or not answering, a keyring that a closed
//   prompt left uncreated), a broken connection, a locked collection or a
//   dismissed unlock prompt (SECRET_ERROR_IS_LOCKED, G_IO_ERROR_CANCELLED),
//   and the file store without its master password;
// - "No matching entry found in secure storage" for SECRET_ERROR_NO_SUCH_OBJECT
//   (an item that vanished between search and use);
// - "Platform secure storage failure: <message>" for everything else (protocol
//   errors, a keyring file that cannot be read, written or decrypted, ...).
std::string describe(const GError* e) {
  std::string message = e->message ? e->message : "unknown error";
  if (e->domain == G_DBUS_ERROR || is_connection_failure(e) ||
      (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
      (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_INVALID_ARGUMENT &&
       message.find("master password") != std::string::npos)) {
    return "Error: Couldn't access platform secure storage: " + message;
  }
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) {
    return "Error: No matching entry found in secure storage";
  }
  return "Error: Platform secure storage failure: " + message;
}

// libsecret's file store (the tests' store): no daemon, no locking, no prompt.
bool file_backend() {
  const char* backend = g_getenv("SECRET_BACKEND");
  return backend != nullptr && std::string_view(backend) == "file";
}

// With the Secret Service backend (libsecret's default unless SECRET_BACKEND
// names another) the session bus must be reachable; GIO words that failure as
// a generic one ("Cannot autolaunch D-Bus without X11 $DISPLAY", "Could not
// connect: ..."), so it is tested here first and answered as a store that
// cannot be accessed.
//
// Without a bus address and without the per-user bus socket GIO would try to
// autolaunch a bus through dbus-launch (when $DISPLAY is set), which can start
// a keyring on a bus nobody else uses or wait on an X server: that case is
// answered at once, before GIO is asked.
std::optional<std::string> session_bus_unreachable() {
  const char* backend = g_getenv("SECRET_BACKEND");
  if (backend != nullptr && *backend != '\0' && std::string_view(backend) != "service") return std::nullopt;
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime == nullptr || *runtime == '\0' ||
        !std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec)) {
      return std::string(kKeychainUnreachablePrefix) + ": no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    }
  }
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (bus != nullptr) {
    g_object_unref(bus);
    return std::nullopt;
  }
  return "Error: Couldn't access platform secure storage: " +
         std::string(err && err->message ? err->message : "no session bus");
}

// ---- Looking at the store: over D-Bus with a time limit of our own, from any
// thread, never a prompt (nothing is unlocked or created).

// ---- Whether the keyring shows its password prompt for a call of ours.
//
// A call that needs the keyring unlocked (or created) is handed a prompt
// object by the Secret Service, and libsecret asks it to show the prompt
// (org.freedesktop.Secret.Prompt.Prompt); the prompt is up until the object
// sends Completed (answered or closed) or the request fails. That is the only
// sign of a prompt: a call under way while the keyring answers other calls
// may as well wait for a keyring that was stopped and just continued.
// libsecret's messages go through the shared bus connection below, whose
// filter follows them.
struct PromptWatch {
  std::mutex mutex;
  std::string path;          // the prompt object shown, "" when none
  std::uint32_t serial = 0;  // the Prompt request's serial
};
PromptWatch& prompt_watch() {
  static auto* w = new PromptWatch();
  return *w;
}

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

GDBusMessage* prompt_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  const auto type = g_dbus_message_get_message_type(message);
  auto& w = prompt_watch();
  if (!incoming) {
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (iface == nullptr || member == nullptr || path == nullptr || std::string_view(iface) != kPromptInterface) {
      return message;
    }
    std::lock_guard lock(w.mutex);
    if (std::string_view(member) == "Prompt") {
      w.path = path;
      w.serial = g_dbus_message_get_serial(message);
    } else if (std::string_view(member) == "Dismiss" && w.path == path) {
      w.path.clear();
    }
    return message;
  }
  std::lock_guard lock(w.mutex);
  if (w.path.empty()) return message;
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (iface != nullptr && member != nullptr && path != nullptr && std::string_view(iface) == kPromptInterface &&
        std::string_view(member) == "Completed" && w.path == path) {
      w.path.clear();
    }
  } else if (type == G_DBUS_MESSAGE_TYPE_ERROR && g_dbus_message_get_reply_serial(message) == w.serial) {
    w.path.clear();  // the prompt could not be shown
  }
  return message;
}

// A store call has ended: no prompt of its is up any more.
void prompt_over() {
  auto& w = prompt_watch();
  std::lock_guard lock(w.mutex);
  w.path.clear();
}

// The session bus connection the process shares (libsecret's too), held for
// good once made, so that looks do not each open a connection of their own;
// one that closed (the bus went away) is given up for a new one. Each gets
// the prompt watch's filter. A new reference, or null (with `error`) when
// there is no bus.
GDBusConnection* shared_bus(ErrorPtr& error) {
  static std::mutex mutex;
  static GDBusConnection* held = nullptr;
  std::lock_guard lock(mutex);
  if (held != nullptr && g_dbus_connection_is_closed(held)) {
    g_object_unref(held);
    held = nullptr;
  }
  if (held == nullptr) {
    GError* raw = nullptr;
    held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    error.reset(raw);
    if (held == nullptr) return nullptr;
    g_dbus_connection_add_filter(held, prompt_filter, nullptr, nullptr);
  }
  return static_cast<GDBusConnection*>(g_object_ref(held));
}

// Makes sure the prompt watch follows the connection libsecret's next call
// goes through (the process's shared one). For the Secret Service only, once
// its bus is known to be there.
void watch_prompts() {
  if (file_backend()) return;
  ErrorPtr err;
  if (GDBusConnection* bus = shared_bus(err)) g_object_unref(bus);
}

// The call the store thread is making (its entry, and whether it deletes),
// from its start to its end, for what a closed prompt refused. The scope owns
// it on the calling thread's stack; the thread-local pointer needs no
// destructor, so a store thread still inside a call at exit holds nothing
// that outlives its stack.
struct StoreCall {
  std::string user;
  bool remove = false;
};
thread_local const StoreCall* current_call = nullptr;
class CallScope {
 public:
  CallScope(const std::string& user, bool remove) : call_{user, remove} { current_call = &call_; }
  ~CallScope() {
    current_call = nullptr;
    prompt_over();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  StoreCall call_;
};

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

// A method call on the Secret Service; its reply, or the error.
VariantPtr secrets_call(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
                        const GVariantType* reply, int timeout_ms, ErrorPtr& error) {
  GError* raw = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, kSecretsName, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &raw);
  error.reset(raw);
  return VariantPtr(r);
}

// What a look at the store finds.
struct Look {
  Reach reach = Reach::Unknown;
  std::string error;  // NoStore
  bool locked = false;
  bool no_keyring = false;
};

Look look_at_store(int timeout_ms) {
  if (file_backend()) return {Reach::Answers};
  if (auto e = session_bus_unreachable()) return {Reach::NoStore, std::move(*e)};
  ErrorPtr err;
  GDBusConnection* bus = shared_bus(err);
  if (bus == nullptr) return {Reach::NoStore, err ? describe(err.get()) : std::string(kKeychainUnreachablePrefix)};
  auto failed = [](const GError* e) {
    if (unanswered(e)) return Look{Reach::Hung};
    return Look{Reach::NoStore, describe(e)};
  };
  Look look{Reach::Answers};
  auto alias = secrets_call(bus, kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias",
                            g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), timeout_ms, err);
  if (err) {
    look = failed(err.get());
  } else {
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    if (path == nullptr || std::string_view(path) == "/") {
      look.no_keyring = true;
    } else {
      auto locked = secrets_call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                 G_VARIANT_TYPE("(v)"), timeout_ms, err);
      if (err && err->domain == G_DBUS_ERROR && err->code == G_DBUS_ERROR_UNKNOWN_OBJECT) {
        look.no_keyring = true;  // the alias names a keyring that is gone
      } else if (err) {
        look = failed(err.get());
      } else {
        GVariant* inner = nullptr;
        g_variant_get(locked.get(), "(v)", &inner);
        VariantPtr held(inner);
        look.locked = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(inner) != FALSE;
      }
    }
  }
  g_object_unref(bus);
  return look;
}

void apply(const Look& look) {
  keychain_thread::update([&look](Facts& f) {
    f.reach = look.reach;
    if (look.reach == Reach::NoStore) f.error = look.error;
    if (look.reach == Reach::Answers) {
      f.locked = look.locked;
      f.no_keyring = look.no_keyring;
    }
  });
}

// One look in the background at a time: a thread of its own that looks
// whenever it was asked since its last look.
class Looker {
 public:
  void ask() {
    std::lock_guard lock(mutex_);
    asked_ = true;
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return asked_; });
        asked_ = false;
      }
      apply(look_at_store(2000));
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  bool asked_ = false;
  bool started_ = false;
};

Looker& looker() {
  static auto* l = new Looker();
  return *l;
}

// ---- The calls (on the store thread).

TablePtr attributes_for(const KeychainEntry& entry) {
  TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
  // The table borrows the texts; they outlive every call below.
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(kKeychainService.data()));
  g_hash_table_insert(t.get(), const_cast<char*>("username"), const_cast<char*>(entry.user.c_str()));
  return t;
}

// After a successful write: other items with the same service and user name
// written by other programs (secret-tool, an older writer) would shadow or be
// shadowed by ours, so they are removed and exactly one entry remains. Only
// Secret Service items can be deleted one by one; the file store used by the
// tests has no such items. Failures here leave the new value in place.
void remove_foreign_duplicates(GHashTable* attrs) {
  GError* raw = nullptr;
  GList* found = secret_password_searchv_sync(schema(), attrs, SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr err(raw);
  for (GList* l = found; l != nullptr; l = l->next) {
    if (!SECRET_IS_ITEM(l->data)) continue;
    TablePtr item_attrs(secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data)));
    auto* name = static_cast<const char*>(item_attrs ? g_hash_table_lookup(item_attrs.get(), "xdg:schema") : nullptr);
    if (name != nullptr && std::string_view(name) == schema()->name) continue;
    secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, nullptr);
  }
  g_list_free_full(found, g_object_unref);
}

// The items with these attributes, unlocked first when `unlock` (the
// keyring's prompt); `locked` says whether any of them stays locked.
struct Found {
  GList* items = nullptr;
  bool locked = false;
  ErrorPtr error;
  Found() = default;
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;
  ~Found() { g_list_free_full(items, g_object_unref); }
};
void search(GHashTable* attrs, bool unlock, Found& out) {
  GError* raw = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (unlock ? SECRET_SEARCH_UNLOCK : 0));
  out.items = secret_password_searchv_sync(schema(), attrs, flags, nullptr, &raw);
  out.error.reset(raw);
  for (GList* l = out.items; l != nullptr; l = l->next) {
    if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(SECRET_ITEM(l->data))) out.locked = true;
  }
}

// True when an item with these attributes exists but is locked. A lookup
// answers as if there were no entry when the user closed the keyring's unlock
// prompt; this tells the two apart without asking to unlock (no prompt).
bool entry_locked(GHashTable* attrs) {
  Found found;
  search(attrs, false, found);
  return found.locked;
}

// Whether a bus name has an owner now.
bool name_owned(GDBusConnection* bus, const char* name) {
  ErrorPtr err;
  GError* raw = nullptr;
  VariantPtr r(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                           G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &raw));
  err.reset(raw);
  gboolean owned = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &owned);
  return owned != FALSE;
}

// Just after a call that needed the keyring unlocked failed with the keyring
// still locked: true when the keyring is gnome-keyring and its prompter is
// not running. A prompt the user closed leaves the prompter running for a
// while; one that could not start (no display to show it on) leaves nothing.
bool prompter_missing() {
  ErrorPtr err;
  GDBusConnection* bus = shared_bus(err);
  if (bus == nullptr) return false;
  bool missing = name_owned(bus, "org.gnome.keyring") && !name_owned(bus, "org.gnome.keyring.SystemPrompter");
  g_object_unref(bus);
  return missing;
}

template <typename T>
KeychainResult<T> no_store(std::string error) {
  keychain_thread::update([&error](Facts& f) {
    f.reach = Reach::NoStore;
    f.error = error;
  });
  return {std::nullopt, std::move(error)};
}

// An outcome of the store thread, recorded in the status before the caller
// sees it. `access`: the call needed the keyring unlocked and got it (a
// write, a read that found a value).
template <typename T>
KeychainResult<T> settle(KeychainResult<T> r, bool access = true) {
  if (r.ok()) {
    keychain_thread::update([access](Facts& f) {
      f.reach = Reach::Answers;
      if (access) f.locked = f.no_keyring = false;
    });
    return r;
  }
  if (r.pending) {
    keychain_thread::update([](Facts& f) { f.reach = Reach::Hung; });
    return r;
  }
  if (keychain_locked(r.error)) return r;  // recorded by the look that refused it
  if (!keychain_unreachable(r.error)) {
    keychain_thread::update([](Facts& f) { f.reach = Reach::Answers; });
    return r;
  }
  // The store could not be used: a look tells a keyring that stays locked or
  // was not created (its prompt closed) from no store at all. The file store
  // has no keyring to look at: it cannot be used (no master password).
  if (file_backend()) return no_store<T>(std::move(r.error));
  Look look = look_at_store(2000);
  apply(look);
  if (look.reach == Reach::Answers && (look.locked || look.no_keyring)) {
    bool no_prompter = prompter_missing();
    r.error = std::string(no_prompter ? kKeychainNoPrompterError : kKeychainDismissedError);
    keychain_thread::update([no_prompter](Facts& f) {
      f.dismissed = true;
      f.no_prompter = no_prompter;
      f.dismissed_user = current_call ? current_call->user : std::string();
      f.dismissed_delete = current_call && current_call->remove;
    });
  }
  return r;
}

using CallClock = std::chrono::steady_clock;

// The failures that are the keyring's own answer, whenever they come: a
// keyring that stays locked, a password prompt closed without an answer, the
// file store without its master password.
bool store_refusal(const GError* e) {
  return (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
         (e->domain == G_IO_ERROR &&
          (e->code == G_IO_ERROR_CANCELLED ||
           (e->code == G_IO_ERROR_INVALID_ARGUMENT && e->message != nullptr &&
            std::string_view(e->message).find("master password") != std::string_view::npos)));
}

// How long the session bus waits for an answer (25 s), less a margin: a call
// that failed after this long was, in all likelihood, left unanswered.
constexpr auto kBusWaitNearly = std::chrono::seconds(20);

// A call the session bus gave up on while the keyring did not answer (it may
// still act on it later). GIO says so as a timeout, but by the time libsecret
// hands the failure on it comes in any domain and words: "No such secret item
// at path …" for an item whose properties did not load in time, the bus's own
// D-Bus errors, a timeout. So besides a timeout in any of GIO's words, every
// failure but the keyring's own refusals that came after about as long as the
// bus waits, or while the keyring does not answer a ping, is a call left
// unanswered, whatever its words.
bool left_unanswered(const GError* e, CallClock::time_point began) {
  if (unanswered(e)) return true;
  if (store_refusal(e)) return false;
  return CallClock::now() - began >= kBusWaitNearly || !keychain_thread::store_answers();
}

template <typename T>
KeychainResult<T> failure(const GError* e, CallClock::time_point began) {
  KeychainResult<T> r{std::nullopt, describe(e)};
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(CallClock::now() - began);
  lib::log::info(kKeychainLogTarget, "the keyring's call failed after {} ms: {} {}: {}", took.count(),
                 g_quark_to_string(e->domain), e->code, e->message ? e->message : "");
  if (left_unanswered(e, began)) {
    r.error = std::string(kKeychainWaitingError);
    r.pending = true;
  }
  return r;
}

// For a call that must not show a prompt: the refusal when the keyring is
// locked (or none yet), after a look at it.
std::optional<std::string> refused_without_prompt() {
  Look look = look_at_store(2000);
  apply(look);
  if (look.reach == Reach::NoStore) return look.error;
  if (look.reach == Reach::Hung) return std::string(kKeychainWaitingError);
  if (look.locked || look.no_keyring) return std::string(kKeychainLockedError);
  return std::nullopt;
}

// The raw bytes of the entry, nothing when there is none, or the failure.
struct Lookup {
  std::optional<std::string> value;
  ErrorPtr error;
};
Lookup lookup(GHashTable* attrs) {
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookupv_binary_sync(schema(), attrs, nullptr, &raw));
  Lookup out{std::nullopt, ErrorPtr(raw)};
  if (out.error || !value) return out;
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  out.value = std::string(data, length);
  return out;
}

// The error of a call that found its entry locked: never "no entry" (a caller
// would write a new value over the locked one).
std::string locked_error() { return std::string(kKeychainUnreachablePrefix) + ": the keyring stays locked"; }

using Got = std::optional<std::string>;

KeychainResult<Got> get_call(const KeychainEntry& entry, bool no_prompt) {
  CallScope scope(entry.user, false);
  if (auto e = session_bus_unreachable()) return no_store<Got>(std::move(*e));
  watch_prompts();
  // Once the user closed a prompt of ours, a read (the window's own, after
  // the refusal) does not put up another: only a change the user asks for
  // does, until something unlocks the keyring.
  if (keychain_thread::facts().dismissed) no_prompt = true;
  if (no_prompt) {
    if (auto refused = refused_without_prompt()) return {std::nullopt, std::move(*refused)};
  }
  const auto began = CallClock::now();
  auto attrs = attributes_for(entry);
  auto got = lookup(attrs.get());
  if (got.error) return settle(failure<Got>(got.error.get(), began));
  if (!got.value && entry_locked(attrs.get())) return settle(KeychainResult<Got>{std::nullopt, locked_error()});
  if (!got.value) return settle(KeychainResult<Got>{Got()}, false);  // no such entry: not an error
  if (!lib::is_valid_utf8(*got.value))
    return settle(KeychainResult<Got>{std::nullopt, "Error: Data is not UTF-8 encoded"});
  return settle(KeychainResult<Got>{Got(std::move(got.value))});
}

KeychainResult<bool> set_call(const KeychainEntry& entry, const std::string& text, bool no_prompt) {
  WriteDone written;
  CallScope scope(entry.user, false);
  if (auto e = session_bus_unreachable()) return no_store<bool>(std::move(*e));
  watch_prompts();
  if (no_prompt) {
    if (auto refused = refused_without_prompt()) return {std::nullopt, std::move(*refused)};
  }
  const auto began = CallClock::now();
  auto attrs = attributes_for(entry);
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  bool stored = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                   entry.target.c_str(), value.get(), nullptr, &raw) != FALSE;
  ErrorPtr err(raw);
  if (err) return settle(failure<bool>(err.get(), began));
  if (!stored) {
    return settle(
        KeychainResult<bool>{std::nullopt, "Error: Platform secure storage failure: the store did not save the entry"});
  }
  remove_foreign_duplicates(attrs.get());
  return settle(KeychainResult<bool>{true});
}

KeychainResult<bool> delete_call(const KeychainEntry& entry, bool no_prompt) {
  WriteDone written;
  CallScope scope(entry.user, true);
  if (auto e = session_bus_unreachable()) return no_store<bool>(std::move(*e));
  watch_prompts();
  if (no_prompt) {
    if (auto refused = refused_without_prompt()) return {std::nullopt, std::move(*refused)};
  }
  const auto began = CallClock::now();
  auto attrs = attributes_for(entry);
  GError* raw = nullptr;
  if (file_backend()) {
    gboolean deleted = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return settle(failure<bool>(err.get(), began));
    return settle(KeychainResult<bool>{deleted != FALSE});
  }
  // Locked items are unlocked first (the keyring's prompt), as a write does:
  // a delete never answers "none" for an entry it could not see.
  Found found;
  search(attrs.get(), true, found);
  if (found.error) return settle(failure<bool>(found.error.get(), began));
  if (found.locked) return settle(KeychainResult<bool>{std::nullopt, locked_error()});
  bool deleted = false;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    if (!SECRET_IS_ITEM(l->data)) continue;
    secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw);
    ErrorPtr err(raw);
    raw = nullptr;
    if (err && (!(err->domain == SECRET_ERROR && err->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
                left_unanswered(err.get(), began))) {
      return settle(failure<bool>(err.get(), began));
    }
    if (!err) deleted = true;
  }
  return settle(KeychainResult<bool>{deleted});
}

using UserNames = std::vector<std::string>;

KeychainResult<UserNames> list_call(const std::string& prefix) {
  if (auto e = session_bus_unreachable()) return no_store<UserNames>(std::move(*e));
  if (auto refused = refused_without_prompt()) return {std::nullopt, std::move(*refused)};
  const auto began = CallClock::now();
  TablePtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(kKeychainService.data()));
  Found found;
  search(attrs.get(), false, found);
  if (found.error) return settle(failure<UserNames>(found.error.get(), began));
  if (found.locked) return {std::nullopt, std::string(kKeychainLockedError)};
  std::set<std::string> names;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    if (!SECRET_IS_RETRIEVABLE(l->data)) continue;
    TablePtr item_attrs(secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data)));
    if (!item_attrs) continue;
    auto* service = static_cast<const char*>(g_hash_table_lookup(item_attrs.get(), "service"));
    auto* user = static_cast<const char*>(g_hash_table_lookup(item_attrs.get(), "username"));
    if (service == nullptr || user == nullptr || std::string_view(service) != kKeychainService) continue;
    if (std::string_view(user).starts_with(prefix)) names.insert(user);
  }
  return settle(KeychainResult<UserNames>{UserNames(names.begin(), names.end())}, false);
}

// The late-answer callback of a write, as its caller gave it.
std::function<void(const KeychainResult<bool>&)> late_of(const KeychainCall& call) {
  if (!call.on_late_answer) return {};
  return [cb = call.on_late_answer](const KeychainResult<bool>& r) {
    cb(KeychainLateAnswer{r.ok(), r.pending, r.ok() ? std::string() : r.error, r.ok() && *r.value});
  };
}

}  // namespace

namespace keychain_thread {

bool prompt_shown() {
  auto& w = prompt_watch();
  std::lock_guard lock(w.mutex);
  return !w.path.empty();
}

bool store_answers() {
  if (file_backend()) return true;
  if (session_bus_unreachable()) return true;  // nothing that could hang
  ErrorPtr err;
  GDBusConnection* bus = shared_bus(err);
  if (bus == nullptr) return true;
  auto reply = secrets_call(bus, kSecretsPath, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, 1000, err);
  g_object_unref(bus);
  return !(err && unanswered(err.get()));
}

}  // namespace keychain_thread

std::uint64_t keychain_write_generation() { return write_generation.load(std::memory_order_acquire); }

bool keychain_unreachable(std::string_view error) { return error.starts_with(kKeychainUnreachablePrefix); }

bool keychain_waiting(std::string_view error) { return error == kKeychainWaitingError; }

bool keychain_dismissed(std::string_view error) {
  return error == kKeychainDismissedError || error == kKeychainNoPrompterError;
}

bool keychain_locked(std::string_view error) { return error == kKeychainLockedError; }

std::string keychain_user_text(std::string_view error) {
  if (keychain_waiting(error)) return std::string(kKeychainWaitingText);
  if (error == kKeychainNoPrompterError) return std::string(kKeychainNoPromptText);
  if (keychain_dismissed(error) || keychain_locked(error) || error == locked_error()) {
    auto status = keychain_status();
    if (keychain_locked(error)) return std::string(status.no_keyring ? kKeychainNoKeyringText : kKeychainLockedText);
    return std::string(status.no_keyring ? kKeychainNotCreatedText : kKeychainDismissedText);
  }
  return std::string(keychain_unreachable(error) ? kKeychainUnreachableText : error);
}

std::string keychain_secret_user(std::string_view key) { return std::string(kKeychainSecretPrefix) + std::string(key); }

KeychainResult<KeychainEntry> keychain_entry(std::string_view user) {
  KeychainEntry entry{std::string(user), std::string(user) + "." + std::string(kKeychainService)};
  if (entry.user.size() > kKeychainMaxUserBytes) return {std::nullopt, too_long("user", kKeychainMaxUserBytes)};
  if (entry.target.empty()) return {std::nullopt, "Error: Attribute target is invalid: cannot be empty"};
  if (entry.target.size() > kKeychainMaxTargetBytes) return {std::nullopt, too_long("target", kKeychainMaxTargetBytes)};
  // A NUL inside a name would silently cut the attribute short in libsecret.
  if (entry.user.find('\0') != std::string::npos) {
    return {std::nullopt, "Error: Attribute user is invalid: cannot contain NUL"};
  }
  return {std::move(entry), {}};
}

KeychainResult<std::optional<std::string>> keychain_get(std::string_view user, const KeychainCall& call) {
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  std::function<KeychainResult<Got>()> work = [entry = std::move(*entry.value), no_prompt = call.no_prompt] {
    return get_call(entry, no_prompt);
  };
  return keychain_thread::on_store_thread(std::move(work), call.wait, /*droppable=*/true);
}

KeychainResult<bool> keychain_set(std::string_view user, std::string_view text, const KeychainCall& call) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  if (lib::utf16_length(text) > kKeychainMaxValueUnits) {
    return {std::nullopt, too_long("password encoded as UTF-16", kKeychainMaxValueUnits * 2)};
  }
  std::function<KeychainResult<bool>()> work = [entry = std::move(*entry.value), text = std::string(text),
                                                no_prompt = call.no_prompt] {
    return set_call(entry, text, no_prompt);
  };
  return keychain_thread::on_store_thread(std::move(work), call.wait, /*droppable=*/false, late_of(call));
}

KeychainResult<bool> keychain_delete(std::string_view user, const KeychainCall& call) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  std::function<KeychainResult<bool>()> work = [entry = std::move(*entry.value), no_prompt = call.no_prompt] {
    return delete_call(entry, no_prompt);
  };
  return keychain_thread::on_store_thread(std::move(work), call.wait, /*droppable=*/false, late_of(call));
}

KeychainResult<std::vector<std::string>> keychain_list_users(std::string_view prefix) {
  std::function<KeychainResult<UserNames>()> work = [prefix = std::string(prefix)] { return list_call(prefix); };
  return keychain_thread::on_store_thread(std::move(work), KeychainWait::Short, /*droppable=*/true);
}

std::optional<bool> keychain_entry_exists(std::string_view user) {
  auto entry = keychain_entry(user);
  if (!entry.ok()) return std::nullopt;
  if (file_backend()) {
    // The file store is never locked and never waits for a user: searched
    // on the store thread like its other calls.
    std::function<KeychainResult<bool>()> work = [entry = std::move(*entry.value)] {
      auto attrs = attributes_for(entry);
      Found found;
      search(attrs.get(), false, found);
      if (found.error) return KeychainResult<bool>{std::nullopt, describe(found.error.get())};
      return KeychainResult<bool>{found.items != nullptr};
    };
    auto r = keychain_thread::on_store_thread(std::move(work), KeychainWait::Short, /*droppable=*/true);
    if (!r.ok()) return std::nullopt;
    return *r.value;
  }
  if (session_bus_unreachable()) return std::nullopt;
  // The Secret Service's own search, beside the store thread: it lists locked
  // items as well as unlocked ones and asks for nothing.
  ErrorPtr err;
  GDBusConnection* bus = shared_bus(err);
  if (bus == nullptr) return std::nullopt;
  const std::string service(kKeychainService);
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "username", entry.value->user.c_str());
  auto reply = secrets_call(bus, kSecretsPath, "org.freedesktop.Secret.Service", "SearchItems",
                            g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"), 1000, err);
  g_object_unref(bus);
  if (err || !reply) return std::nullopt;
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply.get(), "(@ao@ao)", &unlocked, &locked);
  VariantPtr held_unlocked(unlocked), held_locked(locked);
  return g_variant_n_children(unlocked) + g_variant_n_children(locked) > 0;
}

void keychain_refresh_status() { looker().ask(); }

KeychainStatus keychain_check_status() {
  apply(look_at_store(1000));
  return keychain_status();
}

lib::asio::awaitable<KeychainResult<std::optional<std::string>>> keychain_get_async(std::string user,
                                                                                    KeychainCall call) {
  auto entry = keychain_entry(user);
  if (!entry.ok()) co_return KeychainResult<Got>{std::nullopt, std::move(entry.error)};
  std::function<KeychainResult<Got>()> work = [entry = std::move(*entry.value), no_prompt = call.no_prompt] {
    return get_call(entry, no_prompt);
  };
  co_return co_await keychain_thread::on_store_thread_async(std::move(work), call.wait, /*droppable=*/true);
}

lib::asio::awaitable<KeychainResult<bool>> keychain_set_async(std::string user, std::string text, KeychainCall call) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) co_return KeychainResult<bool>{std::nullopt, std::move(entry.error)};
  if (lib::utf16_length(text) > kKeychainMaxValueUnits) {
    co_return KeychainResult<bool>{std::nullopt, too_long("password encoded as UTF-16", kKeychainMaxValueUnits * 2)};
  }
  std::function<KeychainResult<bool>()> work = [entry = std::move(*entry.value), text = std::move(text),
                                                no_prompt = call.no_prompt] {
    return set_call(entry, text, no_prompt);
  };
  auto late = late_of(call);
  co_return co_await keychain_thread::on_store_thread_async(std::move(work), call.wait, /*droppable=*/false,
                                                            std::move(late));
}

lib::asio::awaitable<KeychainResult<bool>> keychain_delete_async(std::string user, KeychainCall call) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) co_return KeychainResult<bool>{std::nullopt, std::move(entry.error)};
  std::function<KeychainResult<bool>()> work = [entry = std::move(*entry.value), no_prompt = call.no_prompt] {
    return delete_call(entry, no_prompt);
  };
  auto late = late_of(call);
  co_return co_await keychain_thread::on_store_thread_async(std::move(work), call.wait, /*droppable=*/false,
                                                            std::move(late));
}

}  // namespace quorvelle::platform
