/*
 * Serves reading, writing and resetting of the configuration. Each handler first asks for the
 * config state and data directory as a pair; without them, reads fall back to values that need no
 * directory, while writes and resets return an error reply. With them, the store call runs as
 * blocking work on a captured copy of the pair.
 */
#include "bridge/config.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "settings/config_store.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;
// Counted in UTF-16 units, not bytes: 128 ASCII letters fit, but a character outside the basic
// plane takes two, so 64 fit and 65 are refused.
constexpr std::size_t kMaxKeyUnits = 128;

awaitable<value> config_get_all(lib::Invocation inv) {
  auto sd = settings::config_state_and_dir(inv.app());
  if (!sd) co_return settings::config_defaults();
  auto work = [sd] { return value(sd->first->get_all(sd->second)); };
  co_return co_await lib::reply_blocking(inv, std::move(work), [] { return value(nullptr); });
}

awaitable<value> config_get(lib::Invocation inv) {
  auto key = inv.raw("key");
  // An absent or non-string key reads as null rather than as an error, unlike in config_set.
  if (!key || !key->is_string()) co_return nullptr;
  std::string k(key->get_string());
  auto sd = settings::config_state_and_dir(inv.app());
  if (!sd) co_return settings::config_get_value(inv.app(), k);
  auto work = [sd, k] { return sd->first->get_value(sd->second, k); };
  co_return co_await lib::reply_blocking(inv, std::move(work), [] { return value(nullptr); });
}

awaitable<value> config_set(lib::Invocation inv) {
  auto key = inv.raw("key");
  auto val = inv.raw("value");
  if (!key || !key->is_string()) co_return lib::error_reply("Invalid config key");
  auto sd = settings::config_state_and_dir(inv.app());
  if (!sd) co_return lib::error_reply("App data directory unavailable");
  std::string k(key->get_string());
  std::size_t units = lib::utf16_length(k);
  // The length is tested after the directory, so an overlong key with no directory reports the
  // directory.
  if (units == 0 || units > kMaxKeyUnits) co_return lib::error_reply("Invalid config key");
  // val goes to the store as received, even when the argument was absent; only the key is checked
  // here.
  auto work = [sd, k, val] { return sd->first->set(sd->second, k, val); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> config_reset(lib::Invocation inv) {
  auto sd = settings::config_state_and_dir(inv.app());
  if (!sd) co_return lib::error_reply("App data directory unavailable");
  auto work = [sd] { return sd->first->reset(sd->second); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

}  // namespace

lib::CommandList config_commands() {
  return {
      lib::async_command("config_get_all", config_get_all),
      lib::async_command("config_get", config_get),
      lib::async_command("config_set", config_set),
      lib::async_command("config_reset", config_reset),
  };
}

}  // namespace quorvelle::bridge
