// The bodies of the update commands: the replies, the events sent to every
// window, and the moves of a release between the two slots of UpdateState.
#pragma once

#include "lib/app.hpp"
#include "update/updater.hpp"

#include <functional>
#include <memory>

namespace quorvelle::update {

inline constexpr std::string_view kStateMissingText = "Update state is not initialised";
inline constexpr std::string_view kNoUpdateText = "No update available";
inline constexpr std::string_view kNothingDownloadedText = "No downloaded update to install";

// {available, version, releaseDate, releaseNotes, error}, absent keys left
// out; `update:available`, `update:not-available` or `update:error`.
lib::asio::awaitable<lib::json::value> update_check(lib::AppContext& app, std::shared_ptr<const Updater> updater);

// {success, error}; `update:progress` while the body arrives, then
// `update:downloaded` or `update:error`.
lib::asio::awaitable<lib::json::value> update_download(lib::AppContext& app, std::shared_ptr<const Updater> updater);

// Writes the downloaded release beside the program, runs `stop_all`, puts the
// release in the program's place and starts it; returns (null) only when that
// failed, after sending `update:error`. The downloaded release is kept then.
lib::asio::awaitable<lib::json::value> update_install(lib::AppContext& app, std::shared_ptr<const Updater> updater,
                                                      std::function<void(lib::AppContext&)> stop_all);

}  // namespace quorvelle::update
