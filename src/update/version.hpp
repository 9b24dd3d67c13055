// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::string build;                     // after "+"; no part of precedence
};

// "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5"; nothing for any other text
// (leading zeros, empty identifiers, numbers past 64 bits, a leading "v").
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, 0 when equal, positive when a > b. A
// pre-release comes before its release; build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quorvelle::update
