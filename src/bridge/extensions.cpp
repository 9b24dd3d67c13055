/*
 * Answers the page's commands on the agent library: listing it, saving a profile, importing a
 * folder and installing an extension. Each command reads its arguments first, then runs one
 * blocking job that finds the library directory and calls the matching agents function. The job's
 * result goes through library_reply, which turns either kind of failure into a rejection, so a
 * command that succeeds answers with the library state.
 */
#include "bridge/extensions.hpp"

#include "agents/extensions.hpp"
#include "agents/library.hpp"
#include "lib/app.hpp"
#include "security/allowed_dirs.hpp"

#include <filesystem>

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;
namespace fs = std::filesystem;

// The library JSON, or the rejection with the library's text; `lost` when
// the blocking task itself failed.
value library_reply(const lib::Result<lib::Result<agents::Library>>& r, const char* lost) {
  // The outer result tells whether the job ran to its end, the inner one whether the library
  // operation succeeded. The outer must be checked first, since the inner exists only when it is
  // ok.
  if (!r.ok()) throw lib::Rejection(lost);
  if (!r->ok()) throw lib::Rejection(r->error().message);
  return agents::extensions_state_value(**r);
}

// The library operations wait on the library lock, which an import holds for
// its whole walk and copy: they run on the blocking pool, not on the window.
awaitable<value> extensions_list(lib::Invocation inv) {
  auto data = inv.app().app_data_dir();
  auto work = [data]() -> lib::Result<agents::Library> {
    auto dir = agents::agent_library_dir(data);
    if (!dir.ok()) return dir.error();
    return agents::list_extensions(*dir);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return library_reply(r, "The agent library could not be read");
}

awaitable<value> agent_profile_save(lib::Invocation inv) {
  auto vendor = inv.required<std::string>("vendor");
  auto name = inv.required<std::string>("name");
  // The key has to be present although its value is read as optional: leaving it out is rejected
  // here, so a forgotten argument cannot reach save_agent_profile as an empty default_id.
  if (inv.args().find("defaultId") == inv.args().end()) throw lib::Rejection(inv.missing_text("defaultId"));
  auto default_id = inv.optional<std::string>("defaultId");
  auto data = inv.app().app_data_dir();
  auto work = [data, vendor, name, default_id]() -> lib::Result<agents::Library> {
    // Checked inside the job, before the directory is looked up; the text comes back as the inner
    // error and library_reply throws it.
    if (auto bad = agents::check_profile_vendor(vendor)) return lib::Error{*bad};
    auto dir = agents::agent_library_dir(data);
    if (!dir.ok()) return dir.error();
    return agents::save_agent_profile(*dir, vendor, name, default_id);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return library_reply(r, "The agent library could not be saved");
}

awaitable<value> extension_import(lib::Invocation inv) {
  auto path = inv.required<std::string>("path");
  auto vendor = inv.required<std::string>("vendor");
  auto profile_id = inv.required<std::string>("profileId");
  // Here the vendor is checked before the job is queued, so a bad one is rejected without touching
  // the disk.
  if (auto bad = agents::check_profile_vendor(vendor)) throw lib::Rejection(*bad);
  lib::AppContext& app = inv.app();
  auto work = [&app, path, vendor, profile_id]() -> lib::Result<agents::Library> {
    auto access = security::file_access_context(app);
    std::optional<fs::path> folder;
    // From here on only the resolved folder is used, never the page's own path text.
    if (access) folder = access->resolve(path, false);
    std::error_code ec;
    // No access context, a path that does not resolve and a path that is not a directory all give
    // this one message. With `ec`, is_directory reports a file system error as false instead of
    // throwing.
    if (!folder || !fs::is_directory(*folder, ec)) return lib::Error{"Choose a plugin or skill folder first"};
    auto dir = agents::agent_library_dir(app.app_data_dir());
    if (!dir.ok()) return dir.error();
    return agents::import_extension(*dir, *folder, vendor, profile_id);
  };
  auto r = co_await lib::run_blocking(app.runtime(), std::move(work));
  co_return library_reply(r, "Import task failed");
}

awaitable<value> extension_install(lib::Invocation inv) {
  auto id = inv.required<std::string>("id");
  auto data = inv.app().app_data_dir();
  auto work = [data, id]() -> lib::Result<agents::Library> {
    auto dir = agents::agent_library_dir(data);
    if (!dir.ok()) return dir.error();
    return agents::install_extension(*dir, id);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return library_reply(r, "Plugin installation failed");
}

}  // namespace

lib::CommandList extension_commands() {
  return {
      lib::async_command("extensions_list", extensions_list),
      lib::async_command("agent_profile_save", agent_profile_save),
      lib::async_command("extension_import", extension_import),
      lib::async_command("extension_install", extension_install),
  };
}

}  // namespace quorvelle::bridge
