/*
 * Binds each update command to the shared updater, and the install command also to the stop-all
 * hook; the update functions' awaitables are returned as they are.
 */
#include "bridge/update.hpp"

#include "update/commands.hpp"

namespace quorvelle::bridge {

lib::CommandList update_commands(UpdateHooks hooks) {
  // The lambdas copy these locals, so the updater stays alive as long as any handler.
  auto updater = hooks.updater;
  auto stop_all = hooks.stop_all;
  return {
      lib::async_command("update_check",
                         [updater](lib::Invocation inv) { return update::update_check(inv.app(), updater); }),
      lib::async_command("update_download",
                         [updater](lib::Invocation inv) { return update::update_download(inv.app(), updater); }),
      lib::async_command(
          "update_install",
          [updater, stop_all](lib::Invocation inv) { return update::update_install(inv.app(), updater, stop_all); }),
  };
}

}  // namespace quorvelle::bridge
