/*
 * Asks the release feeds for a newer version, and downloads and verifies the executable of a
 * release. check_blocking yields the Release that download_blocking takes; its bytes are returned
 * only after their signature has been verified. Both hold the calling thread until the transfer
 * ends. Each call reads the configuration from the settings and keeps its buffers and client in
 * locals, which the stream handlers fill by reference.
 */
#include "update/updater.hpp"

#include "shell/app_config.hpp"
#include "shell/updater.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

#include <chrono>

namespace quorvelle::update {
namespace {

using namespace std::chrono_literals;

// The manifest is small; a feed that sends more is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr long kMaxRedirects = 5;

// As the update plugin reports network failures: the text between backticks.
lib::Error network_error(const std::string& description) { return lib::Error{"`" + description + "`"}; }

// The comparison is exact, case included, and the first match wins. The pointer leads into
// `headers` and is null when the name is absent.
const std::string* find_header(const std::vector<auth::HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

}  // namespace

UpdaterSettings UpdaterSettings::from_build() {
  auto config = shell::compiled_app_config();
  UpdaterSettings s;
  s.plugins = std::move(config.plugins);
  s.current_version = std::move(config.version);
  s.http.connect_timeout = 30s;
  // Built from the stored version, since `config.version` has been moved from.
  s.http.user_agent = "Quorvelle/" + s.current_version;
  return s;
}

// `configured_` is worked out from `settings_`, as the parameter is already moved from. This needs
// `settings_` to be declared before `configured_` in the class.
Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)), configured_(shell::updater_configured(settings_.plugins)) {}

// Three outcomes: a release when a newer one is offered, an empty optional when the feed has
// nothing newer, and an error when no endpoint gave a usable manifest.
lib::Result<std::optional<Release>> Updater::check_blocking() const {
  auto config = shell::updater_config(settings_.plugins);
  if (!configured_ || !config) return lib::Error{std::string(shell::kUpdaterNotConfiguredText)};
  if (auto insecure = shell::check_updater_endpoints(*config)) return lib::Error{*insecure};
  if (config->endpoints.empty()) return lib::Error{"The updater has no release feed configured"};
  auto current = parse_semver(settings_.current_version);
  if (!current) return lib::Error{"The running version is not a semantic version: " + settings_.current_version};

  auth::HttpsClient client(settings_.http);
  lib::Error last{""};
  // The endpoints in order; the first that answers with a manifest decides.
  for (const auto& endpoint : config->endpoints) {
    std::string body;
    bool too_large = false;
    auth::HttpStreamHandlers handlers{.head = {}, .chunk = [&](std::string_view chunk) {
                                        // Tested before the append, so `body` never grows past the
                                        // limit; a manifest of exactly 1 MiB is still accepted.
                                        if (body.size() + chunk.size() > kMaxManifestBytes) {
                                          too_large = true;
                                          return false;
                                        }
                                        body.append(chunk);
                                        return true;
                                      }};
    auth::HttpStreamRequest request{.url = endpoint,
                                    .headers = {{"Accept", "application/json"}},
                                    .max_redirects = kMaxRedirects,
                                    .low_speed_time = std::nullopt,
                                    .low_speed_bytes = 1,
                                    .timeout = 30'000ms};
    auto result = client.get_stream_blocking(request, handlers);
    if (auto* failure = std::get_if<auth::HttpFailure>(&result)) {
      last = network_error(failure->description);
      continue;
    }
    int status = std::get<auth::HttpStreamEnd>(result).status;
    if (too_large) {
      last = lib::Error{"The release manifest is larger than " + std::to_string(kMaxManifestBytes / 1024) + " KiB"};
      continue;
    }
    // There is no head handler here, so the body of an error answer is collected too, under the
    // same cap, and the status is judged afterwards.
    if (status < 200 || status > 299) {
      last = lib::Error{"The update feed answered with status: " + std::to_string(status) + " " +
                        std::string(status_reason(status))};
      continue;
    }
    auto release = parse_manifest(body, settings_.target);
    if (!release) {
      last = release.error();
      continue;
    }
    auto offered = parse_semver(release->version);
    // The dereference relies on parse_manifest having accepted the version. Equal counts as
    // nothing newer: 1.2.0 offered to a running 1.2.0 compares as 0. This answer also ends the
    // search, so later endpoints are not asked.
    if (compare_semver(*offered, *current) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  // Holds the failure of the last endpoint tried. The list is not empty, so the blank starting
  // text has been replaced by now.
  return last;
}

lib::Result<std::string> Updater::download_blocking(const Release& release,
                                                    const std::function<void(const Progress&)>& progress) const {
  auto config = shell::updater_config(settings_.plugins);
  if (!configured_ || !config) return lib::Error{std::string(shell::kUpdaterNotConfiguredText)};
  // Parsed before the request, so an unusable key fails without a download.
  auto key = parse_public_key(config->pubkey);
  if (!key) return key.error();

  const std::uint64_t limit = settings_.max_download_bytes;
  std::string bytes;
  std::optional<ProgressRule> rule;
  std::optional<int> bad_status;
  bool too_large = false;
  auth::HttpStreamHandlers handlers{
      .head =
          [&](int status, const std::vector<auth::HttpHeader>& headers) {
            if (status < 200 || status > 299) {
              bad_status = status;
              return false;
            }
            const auto* length = find_header(headers, "content-length");
            std::uint64_t total = announced_size(length ? std::optional<std::string_view>(*length) : std::nullopt);
            // Refused before the reserve below, which keeps an announced size from claiming more
            // memory than the limit.
            if (total > limit) {
              too_large = true;
              return false;
            }
            bytes.reserve(static_cast<std::size_t>(total));
            // The chunk handler uses `rule` without a test, so it must exist before the first
            // chunk arrives. A total of 0 makes it count whole MiB.
            rule.emplace(total);
            return true;
          },
      .chunk =
          [&](std::string_view chunk) {
            // Covers a body with no announced size or one longer than announced. A release of
            // exactly the limit passes.
            if (bytes.size() + chunk.size() > limit) {
              too_large = true;
              return false;
            }
            bytes.append(chunk);
            // The chunk is counted even when no callback was given; only the sending is skipped.
            if (auto due = rule->add(chunk.size()); due && progress) progress(*due);
            return true;
          }};
  // No limit on the whole exchange (a large release on a slow line); a
  // connection that stalls for a minute ends it.
  auth::HttpStreamRequest request{.url = release.url,
                                  .headers = {{"Accept", "application/octet-stream"}},
                                  .max_redirects = kMaxRedirects,
                                  .low_speed_time = 60s,
                                  .low_speed_bytes = 1,
                                  .timeout = 0ms};
  auth::HttpsClient client(settings_.http);
  auto result = client.get_stream_blocking(request, handlers);
  // The causes noted by the handlers come before the client's own result, so a refused status or
  // size keeps its own text however the client reports the stopped transfer.
  if (bad_status) return lib::Error{download_status_text(*bad_status)};
  if (too_large) return lib::Error{too_large_text(limit)};
  if (auto* failure = std::get_if<auth::HttpFailure>(&result)) return network_error(failure->description);
  // The signature covers the whole body, so it can only be checked now; on failure the bytes are
  // dropped and the caller gets just the error.
  if (auto verified = verify_signature(bytes, release.signature, *key); !verified) return verified.error();
  return bytes;
}

lib::Result<InstallTarget> Updater::install_target() const {
  // A target given in the settings takes the place of looking up the running process.
  if (settings_.install_target) return *settings_.install_target;
  return running_program();
}

}  // namespace quorvelle::update
