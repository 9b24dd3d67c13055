// The credential store's operations as calls into libsecret. They run on the
// store thread, which also makes their callers wait, gives up on them and
// undoes late writes (keychain_thread.hpp).
#include "platform/keychain.hpp"

#include "platform/keychain_thread.hpp"

#include "lib/json.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorvelle::platform {
namespace {

using keychain_thread::GivenUp;
using keychain_thread::on_store_thread;
using keychain_thread::StoreCall;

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

std::atomic<bool> refresh_queued{false};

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
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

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

// The text after "Error: " for a libsecret failure (the GError is released by
// its owner once described):
// - "Couldn't access platform secure storage: <message>" when the store cannot
//   be used at all: any D-Bus error (no session bus, no Secret Service owning
//   its name, the daemon refusing or not answering), a broken connection, a
//   locked collection or a dismissed unlock prompt (SECRET_ERROR_IS_LOCKED,
//   G_IO_ERROR_CANCELLED), and the file store without its master password
//   (G_IO_ERROR_INVALID_ARGUMENT from the file backend's start);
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

// A D-Bus call the store left unanswered until its timeout: the store hangs
// (a stopped daemon). It may still act on the call later.
bool unanswered(const GError* e) {
  return (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT) ||
         (e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_TIMEOUT || e->code == G_DBUS_ERROR_TIMED_OUT));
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

// Writes `bytes` as the entry's value; the failure, or null.
ErrorPtr store(const KeychainEntry& entry, GHashTable* attrs, const std::string& bytes, bool& stored) {
  ValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
  GError* raw = nullptr;
  stored = secret_password_storev_binary_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, entry.target.c_str(),
                                              value.get(), nullptr, &raw) != FALSE;
  if (stored && raw == nullptr) remove_foreign_duplicates(attrs);
  return ErrorPtr(raw);
}

// Puts back what the entry held before a write whose caller was told it
// failed: the earlier value, or no entry.
void put_back(const KeychainEntry& entry, const std::optional<std::string>& earlier) {
  WriteDone undone;
  auto attrs = attributes_for(entry);
  ErrorPtr err;
  if (earlier) {
    bool stored = false;
    err = store(entry, attrs.get(), *earlier, stored);
  } else {
    GError* raw = nullptr;
    secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw);
    err.reset(raw);
  }
  if (err) {
    lib::log::error(kKeychainLogTarget,
                    "A write to the credential store entry {} ended after its caller was told it failed, and could not "
                    "be undone: {}",
                    entry.target, describe(err.get()));
  } else {
    lib::log::info(kKeychainLogTarget,
                   "A write to the credential store entry {} ended after its caller was told it failed; it was undone",
                   entry.target);
  }
}

// What the caller of a write that ends in `err` is told, and whether the
// write may still take effect (the store left it unanswered).
StoreCall<bool> write_failed(const KeychainEntry& entry, const GError* err, std::optional<std::string> earlier) {
  StoreCall<bool> out{{std::nullopt, describe(err)}, !unanswered(err), {}};
  if (!out.answered) out.undo = [entry, earlier = std::move(earlier)] { put_back(entry, earlier); };
  return out;
}

// True when an item with these attributes exists but is locked. A lookup
// answers as if there were no entry when the user closed the keyring's unlock
// prompt; this tells the two apart without asking to unlock (no prompt).
bool entry_locked(GHashTable* attrs) {
  GError* raw = nullptr;
  GList* found = secret_password_searchv_sync(schema(), attrs, SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr err(raw);
  bool locked = false;
  for (GList* l = found; l != nullptr; l = l->next) {
    if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
  }
  g_list_free_full(found, g_object_unref);
  return locked;
}

// The error of a call that found its entry locked: the store's "locked" error,
// never "no entry" (a caller would write a new value over the locked one).
std::string locked_error() { return std::string(kKeychainUnreachablePrefix) + ": the keyring stays locked"; }

// What a write (set or delete) learns before it writes: the entry's earlier
// value, or the outcome that ends the call unwritten.
struct BeforeWrite {
  std::optional<std::string> earlier;
  std::optional<StoreCall<bool>> end;
};
// Reads the earlier value. The write is not made when the read fails; when
// the entry is there but locked (the user closed the unlock prompt: a write
// would replace the locked value, and undoing a late one would remove it);
// or when the caller has given up meanwhile (the store answered the read, so
// it answers calls; only the write is left out).
BeforeWrite read_before_write(GHashTable* attrs, const GivenUp& given_up) {
  auto earlier = lookup(attrs);
  if (earlier.error) {
    return {{}, StoreCall<bool>{{std::nullopt, describe(earlier.error.get())}, !unanswered(earlier.error.get())}};
  }
  if (!earlier.value && entry_locked(attrs)) return {{}, StoreCall<bool>{{std::nullopt, locked_error()}}};
  if (given_up()) {
    StoreCall<bool> left_out{{std::nullopt, std::string(kKeychainWaitingError)}};
    left_out.abandoned = true;
    return {{}, std::move(left_out)};
  }
  return {std::move(earlier.value), std::nullopt};
}

}  // namespace

std::uint64_t keychain_write_generation() { return write_generation.load(std::memory_order_acquire); }

bool keychain_unreachable(std::string_view error) { return error.starts_with(kKeychainUnreachablePrefix); }

bool keychain_waiting(std::string_view error) { return error == kKeychainWaitingError; }

bool keychain_dismissed(std::string_view error) { return error == kKeychainDismissedError; }

std::string keychain_user_text(std::string_view error) {
  if (keychain_waiting(error)) return std::string(kKeychainWaitingText);
  if (keychain_dismissed(error)) return std::string(kKeychainDismissedText);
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

KeychainResult<std::optional<std::string>> keychain_get(std::string_view user) {
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  using Got = std::optional<std::string>;
  std::function<StoreCall<Got>(const GivenUp&)> call = [entry = std::move(*entry.value)](const GivenUp&) {
    if (auto e = session_bus_unreachable()) return StoreCall<Got>{{std::nullopt, std::move(*e)}, true, {}, false, true};
    auto attrs = attributes_for(entry);
    auto got = lookup(attrs.get());
    if (got.error) return StoreCall<Got>{{std::nullopt, describe(got.error.get())}, !unanswered(got.error.get())};
    if (!got.value && entry_locked(attrs.get())) return StoreCall<Got>{{std::nullopt, locked_error()}};
    if (!got.value) return StoreCall<Got>{{Got(), {}}};  // no such entry: not an error
    if (!lib::is_valid_utf8(*got.value)) return StoreCall<Got>{{std::nullopt, "Error: Data is not UTF-8 encoded"}};
    return StoreCall<Got>{{Got(std::move(got.value)), {}}};
  };
  return on_store_thread(std::move(call));
}

// The earlier value is read first (read_before_write): a write whose caller
// gives up meanwhile, or whose entry is locked, is not made, and one that ends
// after its caller gave up is undone.
KeychainResult<bool> keychain_set(std::string_view user, std::string_view text) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  if (lib::utf16_length(text) > kKeychainMaxValueUnits) {
    return {std::nullopt, too_long("password encoded as UTF-16", kKeychainMaxValueUnits * 2)};
  }
  std::function<StoreCall<bool>(const GivenUp&)> call =
      [entry = std::move(*entry.value), text = std::string(text)](const GivenUp& given_up) -> StoreCall<bool> {
    WriteDone written;
    if (auto e = session_bus_unreachable()) return {{std::nullopt, std::move(*e)}, true, {}, false, true};
    auto attrs = attributes_for(entry);
    auto before = read_before_write(attrs.get(), given_up);
    if (before.end) return std::move(*before.end);
    bool stored = false;
    if (auto err = store(entry, attrs.get(), text, stored)) return write_failed(entry, err.get(), before.earlier);
    if (!stored) return {{std::nullopt, "Error: Platform secure storage failure: the store did not save the entry"}};
    return {{true, {}}, true, [entry, earlier = std::move(before.earlier)] { put_back(entry, earlier); }, true};
  };
  return on_store_thread(std::move(call));
}

KeychainResult<bool> keychain_delete(std::string_view user) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  std::function<StoreCall<bool>(const GivenUp&)> call =
      [entry = std::move(*entry.value)](const GivenUp& given_up) -> StoreCall<bool> {
    WriteDone written;
    if (auto e = session_bus_unreachable()) return {{std::nullopt, std::move(*e)}, true, {}, false, true};
    auto attrs = attributes_for(entry);
    auto before = read_before_write(attrs.get(), given_up);
    if (before.end) return std::move(*before.end);
    GError* raw = nullptr;
    gboolean deleted = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return write_failed(entry, err.get(), before.earlier);
    StoreCall<bool> out{{deleted != FALSE, {}}, true, {}, true};
    if (deleted && before.earlier)
      out.undo = [entry, earlier = std::move(before.earlier)] { put_back(entry, earlier); };
    return out;
  };
  return on_store_thread(std::move(call));
}

void keychain_refresh_status() {
  if (refresh_queued.exchange(true)) return;
  auto entry = keychain_entry(kKeychainStoreCheck);
  auto job = std::make_shared<keychain_thread::Job>();
  job->run = [entry = std::move(*entry.value)](keychain_thread::Job&) {
    refresh_queued.store(false);
    std::optional<std::string> error = session_bus_unreachable();
    if (!error) {
      auto attrs = attributes_for(entry);
      auto got = lookup(attrs.get());
      if (got.error && unanswered(got.error.get())) {
        keychain_thread::record_waiting();
        return;
      }
      if (got.error) error = describe(got.error.get());
    }
    keychain_thread::record_answer(!error, error && keychain_unreachable(*error), error.value_or(std::string()));
  };
  keychain_thread::post(std::move(job));
}

lib::asio::awaitable<KeychainResult<std::optional<std::string>>> keychain_get_async(lib::Runtime& rt,
                                                                                    std::string user) {
  auto work = [user = std::move(user)] { return keychain_get(user); };
  auto r = co_await lib::run_blocking(rt, std::move(work));
  if (!r.ok()) co_return KeychainResult<std::optional<std::string>>{std::nullopt, r.error().message};
  co_return std::move(*r);
}

lib::asio::awaitable<KeychainResult<bool>> keychain_set_async(lib::Runtime& rt, std::string user, std::string text) {
  auto work = [user = std::move(user), text = std::move(text)] { return keychain_set(user, text); };
  auto r = co_await lib::run_blocking(rt, std::move(work));
  if (!r.ok()) co_return KeychainResult<bool>{std::nullopt, r.error().message};
  co_return std::move(*r);
}

lib::asio::awaitable<KeychainResult<bool>> keychain_delete_async(lib::Runtime& rt, std::string user) {
  auto work = [user = std::move(user)] { return keychain_delete(user); };
  auto r = co_await lib::run_blocking(rt, std::move(work));
  if (!r.ok()) co_return KeychainResult<bool>{std::nullopt, r.error().message};
  co_return std::move(*r);
}

}  // namespace quorvelle::platform
