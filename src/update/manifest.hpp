// The release manifest of the update feed: a JSON object with "version",
// "notes", "pub_date" and "platforms" (keyed by platform target, each with the
// executable's "url" and "signature"), or "url" and "signature" at its top.
#pragma once

#include "lib/result.hpp"
#include "update/update_state.hpp"

#include <string>
#include <string_view>

namespace quorvelle::update {

// This build's key in "platforms": "linux-x86_64", "linux-aarch64", ...
std::string platform_target();

// An RFC 3339 date-time ("2026-12-01T09:30:00Z", "2026-12-01T10:30:00.5+01:00").
bool valid_date_time(std::string_view text);

// The release the manifest `body` describes for `target`, or what is wrong
// with it.
lib::Result<Release> parse_manifest(std::string_view body, std::string_view target);

}  // namespace quorvelle::update
