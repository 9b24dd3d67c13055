/*
 * Answers the page's commands on stored JSON values, each kept under a key. Every command captures
 * the data folder and its arguments by value and runs the localdata call as a blocking job. The
 * folder is passed on unchecked, so localdata deals with one that is unavailable.
 */
#include "bridge/storage.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "localdata/storage.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

awaitable<value> storage_save(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  // Saving without `data` is not refused: null is stored under the key.
  value data = inv.raw("data").value_or(nullptr);
  auto work = [dir = inv.app().app_data_dir(), key = std::move(key), data = std::move(data)] {
    return localdata::storage_save(dir, key, data);
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> storage_load(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto work = [dir = inv.app().app_data_dir(), key = std::move(key)] {
    // A key with no stored value gives null, the same answer as a stored null, so the page cannot
    // tell the two apart.
    return localdata::storage_read(dir, key).value_or(nullptr);
  };
  co_return co_await lib::reply_blocking(inv, std::move(work), [] { return value(nullptr); });
}

awaitable<value> storage_list(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] {
    lib::json::array keys;
    for (auto& k : localdata::storage_keys(dir)) keys.emplace_back(k);
    return value(std::move(keys));
  };
  // The alternative reply is an empty array, so the page gets an array in either case.
  co_return co_await lib::reply_blocking(inv, std::move(work), [] { return value(lib::json::array()); });
}

awaitable<value> storage_delete(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto work = [dir = inv.app().app_data_dir(), key = std::move(key)] { return localdata::storage_delete(dir, key); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

}  // namespace

lib::CommandList storage_commands() {
  return {
      lib::async_command("storage_save", storage_save),
      lib::async_command("storage_load", storage_load),
      lib::async_command("storage_list", storage_list),
      lib::async_command("storage_delete", storage_delete),
  };
}

}  // namespace quorvelle::bridge
