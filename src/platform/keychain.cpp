#include "platform/keychain.hpp"

#include "lib/json.hpp"
#include "lib/utf8.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quorvelle::platform {
namespace {

// Items carry the attributes `service` and `username`. Lookups match on those
// two alone (not on the schema name), so an entry written by another tool
// with the same attributes, such as secret-tool, is the same entry.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.quorvelle.app",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// libsecret's synchronous calls each drive a private main loop over one
// process-wide backend object (the D-Bus proxy or the open keyring file), which
// is not safe to use from several threads at once. Calls are serialised; this
// changes no outcome, only their interleaving.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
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
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TablePtr = std::unique_ptr<GHashTable, TableFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

std::string too_long(std::string_view attribute, std::size_t limit) {
  return "Error: Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
         std::to_string(limit) + " chars";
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

}  // namespace

std::uint64_t keychain_write_generation() { return write_generation.load(std::memory_order_acquire); }

bool keychain_unreachable(std::string_view error) { return error.starts_with(kKeychainUnreachablePrefix); }

std::string keychain_user_text(std::string_view error) {
  return std::string(keychain_unreachable(error) ? kKeychainUnreachableText : error);
}

std::string keychain_secret_user(std::string_view key) {
  return std::string(kKeychainSecretPrefix) + std::string(key);
}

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
  if (auto e = session_bus_unreachable()) return {std::nullopt, std::move(*e)};
  auto attrs = attributes_for(*entry.value);
  GError* raw = nullptr;
  ValuePtr value;
  {
    std::lock_guard lock(store_mutex());
    value.reset(secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &raw));
  }
  ErrorPtr err(raw);
  if (err) return {std::nullopt, describe(err.get())};
  if (!value) return {std::optional<std::string>(), {}};  // no such entry: not an error
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (!lib::is_valid_utf8(std::string_view(data, length))) {
    return {std::nullopt, "Error: Data is not UTF-8 encoded"};
  }
  return {std::optional<std::string>(std::string(data, length)), {}};
}

KeychainResult<bool> keychain_set(std::string_view user, std::string_view text) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  if (lib::utf16_length(text) > kKeychainMaxValueUnits) {
    return {std::nullopt, too_long("password encoded as UTF-16", kKeychainMaxValueUnits * 2)};
  }
  if (auto e = session_bus_unreachable()) return {std::nullopt, std::move(*e)};
  auto attrs = attributes_for(*entry.value);
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean stored = FALSE;
  {
    std::lock_guard lock(store_mutex());
    stored = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                entry.value->target.c_str(), value.get(), nullptr, &raw);
    if (stored && raw == nullptr) remove_foreign_duplicates(attrs.get());
  }
  ErrorPtr err(raw);
  if (err) return {std::nullopt, describe(err.get())};
  if (!stored) return {std::nullopt, "Error: Platform secure storage failure: the store did not save the entry"};
  return {true, {}};
}

KeychainResult<bool> keychain_delete(std::string_view user) {
  WriteDone done;
  auto entry = keychain_entry(user);
  if (!entry.ok()) return {std::nullopt, std::move(entry.error)};
  if (auto e = session_bus_unreachable()) return {std::nullopt, std::move(*e)};
  auto attrs = attributes_for(*entry.value);
  GError* raw = nullptr;
  gboolean deleted = FALSE;
  {
    std::lock_guard lock(store_mutex());
    deleted = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw);
  }
  ErrorPtr err(raw);
  if (err) return {std::nullopt, describe(err.get())};
  return {deleted != FALSE, {}};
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
