/*
 * Moves releases in and out of two independent slots and picks out what is shown of a release. A
 * take empties its slot under the lock, so two callers cannot get the same release. The answer of
 * a has_ call may be outdated at once; act on the result of a take.
 */
#include "update/update_state.hpp"

namespace quorvelle::update {

UpdateInfo update_info(const Release& release) {
  UpdateInfo info{release.version, "", release.notes};
  if (const auto* manifest = release.manifest.if_object()) {
    if (const auto* date = manifest->if_contains("pub_date"); date != nullptr && date->is_string()) {
      info.release_date = std::string(date->get_string());
    }
  }
  return info;
}

std::optional<Release> UpdateState::take_pending() {
  std::lock_guard lock(pending_mutex_);
  // A plain move would leave the optional still holding a moved-from release, so the slot is
  // emptied explicitly.
  return std::exchange(pending_, std::nullopt);
}

void UpdateState::put_pending(Release release) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(release);
}

bool UpdateState::has_pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.has_value();
}

std::optional<DownloadedRelease> UpdateState::take_downloaded() {
  std::lock_guard lock(downloaded_mutex_);
  return std::exchange(downloaded_, std::nullopt);
}

void UpdateState::put_downloaded(DownloadedRelease downloaded) {
  std::lock_guard lock(downloaded_mutex_);
  downloaded_ = std::move(downloaded);
}

bool UpdateState::has_downloaded() const {
  std::lock_guard lock(downloaded_mutex_);
  return downloaded_.has_value();
}

}  // namespace quorvelle::update
