/*
 * Checks a release manifest and turns it into a Release for one platform. parse_manifest goes
 * through the JSON field by field and stops at the first fault with a text that names it; the
 * small helpers check dates and fixed-width numbers. The target is passed in, so the parser itself
 * does not depend on the machine it runs on. Signatures are copied here, not verified.
 */
#include "update/manifest.hpp"

#include "lib/url.hpp"
#include "update/version.hpp"

#include <sys/utsname.h>

namespace quorvelle::update {
namespace {

namespace json = lib::json;

lib::Error invalid(std::string_view what) {
  return lib::Error{"The release manifest is not valid: " + std::string(what)};
}

// Reads exactly `n` digits at `at`, and fails instead of reading past the end. `out` may hold a
// partial number after a failure.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table. 2024 and 2000 are leap years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Asks the running kernel for the machine name and folds two other spellings into the ones used as
// keys. If uname fails the result is "linux-unknown".
std::string platform_target() {
  struct utsname u {};
  std::string machine = uname(&u) == 0 ? u.machine : "unknown";
  if (machine == "amd64") machine = "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + machine;
}

bool valid_date_time(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the fixed positions are indexed; the first digits call checks its
  // own bounds.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // The month is tested before days_in_month uses it. Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  // The fixed part is 19 characters long. In "2026-12-01T10:30:00.5+01:00" the fraction moves `i`
  // to 21, and the six characters of the offset end exactly at 27, the length. Text after the
  // zone, or no zone at all, fails.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh = 0, om = 0;
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, oh) && s[i + 3] == ':' &&
         digits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

lib::Result<Release> parse_manifest(std::string_view body, std::string_view target) {
  bool ok = false;
  json::value doc = lib::parse_json(body, ok);
  if (!ok || !doc.is_object()) return invalid("it is not a JSON object");
  const auto& o = doc.get_object();

  Release r;
  const auto* version = o.if_contains("version");
  if (version == nullptr || !version->is_string()) return invalid("\"version\" is missing");
  r.version = std::string(version->get_string());
  // Checked here so that later code can parse the version again and use the result without a test.
  if (!parse_semver(r.version)) return invalid("\"version\" is not a semantic version: " + r.version);

  if (const auto* notes = o.if_contains("notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return invalid("\"notes\" is not a text");
    r.notes = std::string(notes->get_string());
  }
  if (const auto* date = o.if_contains("pub_date"); date != nullptr && !date->is_null()) {
    // The date is checked but not stored on its own; update_info reads it from the kept manifest.
    // A null counts as absent.
    if (!date->is_string() || !valid_date_time(date->get_string())) {
      return invalid("\"pub_date\" is not an RFC 3339 date-time");
    }
  }

  // The platform's own entry first, then the top-level fields.
  const json::object* entry = nullptr;
  if (const auto* platforms = o.if_contains("platforms"); platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("\"platforms\" is not an object");
    if (const auto* e = platforms->get_object().if_contains(target)) {
      if (!e->is_object()) return invalid("the entry for " + std::string(target) + " is not an object");
      entry = &e->get_object();
    }
  }
  // The top-level fields serve only when the platform has no entry. An entry that lacks its url or
  // signature is an error and does not fall back to them.
  if (entry == nullptr && o.contains("url")) entry = &o;
  if (entry == nullptr) return lib::Error{"The release manifest has no download for " + std::string(target)};
  const auto* url = entry->if_contains("url");
  const auto* signature = entry->if_contains("signature");
  if (url == nullptr || !url->is_string()) return invalid("the download has no \"url\"");
  if (signature == nullptr || !signature->is_string()) return invalid("the download has no \"signature\"");
  auto parsed = lib::parse_url(url->get_string());
  // Plain http is refused at this point, before a Release with such an address can exist.
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
    return invalid("the download \"url\" is not an https URL");
  }
  r.url = parsed->href();
  r.signature = std::string(signature->get_string());
  // Must come last: `o`, `entry`, `url` and `signature` all point into `doc`.
  r.manifest = std::move(doc);
  return r;
}

}  // namespace quorvelle::update
