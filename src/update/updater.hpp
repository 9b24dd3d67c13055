// The update plugin's work: asking the feed for a newer release, downloading
// a release's executable with progress and checking its signature, and
// installing it. Configured from the application configuration's `updater`
// plugin entry.
#pragma once

#include "auth/http_client.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/update_state.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvelle::update {

struct UpdaterSettings {
  lib::json::object plugins;               // the application configuration's plugin map
  std::string current_version;             // the running program's version
  std::string target = platform_target();  // the key of this build in "platforms"
  auth::HttpClientOptions http;            // request defaults; tests hand in their CA
  std::uint64_t max_download_bytes = kMaxDownloadBytes;
  // What install replaces and starts; absent: this program and its arguments.
  std::optional<InstallTarget> install_target;

  // The compiled-in application configuration's plugins and version.
  static UpdaterSettings from_build();
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // Whether the configuration holds a usable public key.
  bool configured() const { return configured_; }
  const UpdaterSettings& settings() const { return settings_; }

  // The newest release when it is newer than the running version, nothing
  // when it is not, or the error text. Blocks: run it on the blocking pool.
  lib::Result<std::optional<Release>> check_blocking() const;

  // The release's executable, its signature verified. `progress` gets each
  // progress event that is due. Blocks: run it on the blocking pool.
  lib::Result<std::string> download_blocking(const Release& release,
                                             const std::function<void(const Progress&)>& progress) const;

  // What install replaces and starts.
  lib::Result<InstallTarget> install_target() const;

 private:
  UpdaterSettings settings_;
  bool configured_ = false;
};

}  // namespace quorvelle::update
