/*
 * Carries an update through check, download and install, each a coroutine that moves its slow work
 * to the blocking pool. UpdateState links the steps: a found release waits there as pending, and
 * the download turns it into a downloaded one for the install to take. A step that fails after
 * taking something puts it back, so it can be tried again. Check and download answer with a reply
 * and also emit events, while install replies null and reports failure through update:error alone.
 */
#include "update/commands.hpp"

#include "lib/log.hpp"
#include "shell/updater.hpp"

#include <filesystem>
#include <system_error>

namespace quorvelle::update {
namespace {

namespace json = lib::json;
using lib::asio::awaitable;

constexpr std::string_view kTarget = "quorvelle_lib::update";

json::object info_json(const UpdateInfo& info, bool with_notes) {
  json::object o;
  o["version"] = info.version;
  o["releaseDate"] = info.release_date;
  if (with_notes && info.release_notes) o["releaseNotes"] = *info.release_notes;
  return o;
}

void send_error(lib::AppContext& app, const std::string& text) {
  lib::log::warn(kTarget, "update failed: {}", text);
  app.emit_all("update:error", json::object{{"error", text}});
}

// A blocking step on the blocking pool; an abnormal end becomes its error.
template <typename T, typename F>
awaitable<lib::Result<T>> blocking(lib::AppContext& app, F f) {
  auto r = co_await lib::run_blocking(app.runtime(), std::move(f));
  // Two layers of failure become one: an abnormal end is returned here, and what `f` returned is
  // converted below. So `f` may return a Result, as the staging step does, or a plain value, as
  // the replacing step does with its message.
  if (!r.ok()) co_return r.error();
  co_return std::move(*r);
}

awaitable<lib::Result<std::optional<Release>>> check(lib::AppContext& app, const Updater& updater) {
  // Holding a reference is enough because the calling coroutine owns the shared pointer and stays
  // suspended until the check is done.
  auto work = [&updater] { return updater.check_blocking(); };
  co_return co_await blocking<std::optional<Release>>(app, std::move(work));
}

}  // namespace

awaitable<json::value> update_check(lib::AppContext& app, std::shared_ptr<const Updater> updater) {
  if (!updater->configured()) {
    co_return json::object{{"available", false}, {"error", shell::kUpdaterNotConfiguredText}};
  }
  auto found = co_await check(app, *updater);
  if (!found) {
    send_error(app, found.error().message);
    co_return json::object{{"available", false}, {"error", found.error().message}};
  }
  // Two separate outcomes: a failed check was handled above, while an empty optional means the
  // check worked and found nothing newer to offer.
  if (!*found) {
    app.emit_all("update:not-available", nullptr);
    co_return json::object{{"available", false}};
  }
  // Read before the release is moved into the state on the next line; the event and the reply both
  // use this copy.
  UpdateInfo info = update_info(**found);
  if (auto* state = app.state().try_get<UpdateState>()) state->put_pending(std::move(**found));
  app.emit_all("update:available", info_json(info, true));
  json::object reply{{"available", true}};
  for (auto& [key, value] : info_json(info, true)) reply[key] = value;
  co_return reply;
}

awaitable<json::value> update_download(lib::AppContext& app, std::shared_ptr<const Updater> updater) {
  if (!updater->configured()) co_return lib::error_reply(shell::kUpdaterNotConfiguredText);
  auto* state = app.state().try_get<UpdateState>();
  if (state == nullptr) co_return lib::error_reply(kStateMissingText);

  // Without a pending release, for example when no check ran before, the download makes its own
  // check.
  std::optional<Release> release = state->take_pending();
  if (!release) {
    auto found = co_await check(app, *updater);
    if (!found) {
      send_error(app, found.error().message);
      co_return lib::error_reply(found.error());
    }
    if (!*found) co_return lib::error_reply(kNoUpdateText);
    release = std::move(**found);
  }

  auto progress = [&app](const Progress& p) {
    app.emit_all("update:progress",
                 json::object{{"percent", p.percent}, {"transferred", p.transferred}, {"total", p.total}});
  };
  // The references point into this coroutine's frame, which stays in place while it awaits the
  // work below.
  auto work = [&updater, &release, progress] { return updater->download_blocking(*release, progress); };
  auto bytes = co_await blocking<std::string>(app, std::move(work));
  if (!bytes) {
    // Put back as pending, so another attempt can download it without a new check.
    state->put_pending(std::move(*release));
    send_error(app, bytes.error().message);
    co_return lib::error_reply(bytes.error());
  }
  UpdateInfo info = update_info(*release);
  state->put_downloaded(DownloadedRelease{std::move(*release), std::move(*bytes)});
  app.emit_all("update:downloaded", info_json(info, false));
  co_return lib::ok_reply();
}

awaitable<json::value> update_install(lib::AppContext& app, std::shared_ptr<const Updater> updater,
                                      std::function<void(lib::AppContext&)> stop_all) {
  auto* state = app.state().try_get<UpdateState>();
  // A missing state counts as nothing downloaded. Past the test below, `state` is therefore not
  // null, and the later put_downloaded calls rely on that.
  std::optional<DownloadedRelease> downloaded = state != nullptr ? state->take_downloaded() : std::nullopt;
  if (!downloaded) {
    send_error(app, std::string(kNothingDownloadedText));
    co_return nullptr;
  }
  // Written beside the program before anything is stopped: a folder that
  // cannot be written stops nothing.
  auto write = [&updater, &downloaded]() -> lib::Result<std::pair<InstallTarget, std::filesystem::path>> {
    auto target = updater->install_target();
    if (!target) return target.error();
    auto staged = stage_release(downloaded->bytes, target->executable);
    if (!staged) return staged.error();
    return std::pair(std::move(*target), std::move(*staged));
  };
  auto staged = co_await blocking<std::pair<InstallTarget, std::filesystem::path>>(app, std::move(write));
  if (!staged) {
    // Nothing has been stopped yet, so the terminals go on running and the downloaded bytes return
    // to the state for another attempt.
    state->put_downloaded(std::move(*downloaded));
    send_error(app, staged.error().message);
    co_return nullptr;
  }

  lib::log::info(kTarget, "installing version {}", downloaded->release.version);
  // Stopping and replacing form one blocking step, in that order. If stop_all throws, the staged
  // file is removed and the exception passed on, so the program is not replaced after an
  // incomplete stop.
  auto stop_and_replace = [&app, &stop_all, &staged] {
    try {
      if (stop_all) stop_all(app);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(staged->second, ignored);
      throw;
    }
    return replace_and_restart(staged->second, staged->first).message;  // returns only when it failed
  };
  // Reached only when the install did not happen, as a successful replacement does not return. A
  // result that holds a value is thus a failure too: the message from replace_and_restart. An
  // error instead means the step ended abnormally, for example because stop_all threw.
  auto failed = co_await blocking<std::string>(app, std::move(stop_and_replace));
  state->put_downloaded(std::move(*downloaded));
  send_error(app, failed ? *failed : failed.error().message);
  co_return nullptr;
}

}  // namespace quorvelle::update
