/*
 * Connects the account commands to the localdata functions that save, load and delete the account
 * record. Each handler resolves the data directory first, then moves the work into reply_blocking,
 * whose result is the command's reply.
 */
#include "bridge/account.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "localdata/keys.hpp"
#include "localdata/account.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

awaitable<value> account_save(lib::Invocation inv) {
  // The directory and the raw account value are captured as values, so the work does not reach
  // back into the invocation.
  auto work = [dir = inv.app().app_data_dir(), account = inv.raw("account")] {
    return localdata::account_save(dir, account);
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> account_load(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] { return localdata::account_load(dir); };
  // Load supplies its own fallback, an unsuccessful reply with a null account, where save and
  // delete leave the fallback to reply_blocking.
  co_return co_await lib::reply_blocking(inv, std::move(work),
                                         [] { return localdata::success_with(false, "account", nullptr); });
}

awaitable<value> account_delete(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] { return localdata::account_delete(dir); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

}  // namespace

lib::CommandList account_commands() {
  return {
      lib::async_command("account_save", account_save),
      lib::async_command("account_load", account_load),
      lib::async_command("account_delete", account_delete),
  };
}

}  // namespace quorvelle::bridge
