// The update found by the last check and the downloaded update awaiting
// install: two slots, each behind its own lock, held only to take, put or
// replace a release.
#pragma once

#include "lib/json.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::update {

// A release the feed offers: what the page is told of it and where its
// signed executable is.
struct Release {
  std::string version;
  std::optional<std::string> notes;  // the manifest's "notes"
  lib::json::value manifest;         // the whole release manifest as read
  std::string url;                   // the executable for this platform
  std::string signature;             // base64 of its minisign signature file
};

// A release with its executable, its signature already verified.
struct DownloadedRelease {
  Release release;
  std::string bytes;
};

// What the page is told of a release.
struct UpdateInfo {
  std::string version;
  std::string release_date;                  // the manifest's "pub_date" when it is a text, else ""
  std::optional<std::string> release_notes;  // absent when the release has no notes
};

UpdateInfo update_info(const Release& release);

class UpdateState {
 public:
  // Takes the pending release out, leaving the slot empty.
  std::optional<Release> take_pending();
  // Puts `release` into the pending slot, dropping any release there.
  void put_pending(Release release);
  bool has_pending() const;

  std::optional<DownloadedRelease> take_downloaded();
  void put_downloaded(DownloadedRelease downloaded);
  bool has_downloaded() const;

 private:
  mutable std::mutex downloaded_mutex_;  // guards downloaded_
  std::optional<DownloadedRelease> downloaded_;
  mutable std::mutex pending_mutex_;  // guards pending_
  std::optional<Release> pending_;
};

}  // namespace quorvelle::update
