#include "bridge/secrets.hpp"

#include "lib/app.hpp"
#include "localdata/keys.hpp"
#include "localdata/secrets.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

awaitable<value> secrets_save(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto secret = inv.raw("value");
  auto work = [dir = inv.app().app_data_dir(), key = std::move(key), secret = std::move(secret)] {
    return localdata::secrets_save(dir, key, secret);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : lib::error_reply(r.error);
}

awaitable<value> secrets_load(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto work = [key = std::move(key)] { return localdata::secrets_load(key); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (r.ok()) co_return std::move(*r.value);
  co_return localdata::success_with(false, "value", nullptr);
}

awaitable<value> secrets_delete(lib::Invocation inv) {
  auto key = inv.required<std::string>("key");
  auto work = [dir = inv.app().app_data_dir(), key = std::move(key)] { return localdata::secrets_delete(dir, key); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : lib::error_reply(r.error);
}

awaitable<value> secrets_list(lib::Invocation inv) {
  auto work = [dir = inv.app().app_data_dir()] { return localdata::secrets_list(dir); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : value(lib::json::array());
}

}  // namespace

lib::CommandList secrets_commands() {
  return {
      lib::async_command("secrets_save", secrets_save),
      lib::async_command("secrets_load", secrets_load),
      lib::async_command("secrets_delete", secrets_delete),
      lib::async_command("secrets_list", secrets_list),
  };
}

}  // namespace quorvelle::bridge
