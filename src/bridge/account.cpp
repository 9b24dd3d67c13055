#include "bridge/account.hpp"

#include "lib/app.hpp"
#include "localdata/keys.hpp"
#include "localdata/account.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

awaitable<value> account_save(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir(), account = inv.raw("account")] {
    return localdata::account_save(dir, account);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : lib::error_reply(r.error);
}

awaitable<value> account_load(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] { return localdata::account_load(dir); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (r.ok()) co_return std::move(*r.value);
  co_return localdata::success_with(false, "account", nullptr);
}

awaitable<value> account_delete(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] { return localdata::account_delete(dir); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : lib::error_reply(r.error);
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
