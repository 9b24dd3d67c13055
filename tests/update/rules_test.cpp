// The pure rules of self-update: whether updating is configured, semantic
// versions, the release manifest, the announced size, the progress rule and
// the status text of a failed download.
#include "lib/base64.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvelle::update {
namespace {

namespace json = lib::json;

// A public-key file with the key line `key` (raw bytes), as configured.
json::value pubkey_file(const std::string& key,
                        const std::string& comment = "untrusted comment: minisign public key 1") {
  // Base64 is applied twice: to the raw key for its own line, then to the whole two-line text, as
  // the configuration holds it.
  return json::string(lib::base64_encode(comment + "\n" + lib::base64_encode(key) + "\n"));
}

// The endpoint is the same valid https address for each call, so the answer depends on `pubkey`
// alone. It is taken as a JSON value so that rows can also pass a number or null.
bool configured_with(json::value pubkey) {
  UpdaterSettings s;
  s.plugins = json::object{{"updater", json::object{{"endpoints", json::array{"https://x/updates/latest.json"}},
                                                    {"pubkey", std::move(pubkey)}}}};
  return Updater(std::move(s)).configured();
}

TEST(UpdateRules, ConfiguredOnlyWithAnEd25519PublicKey) {
  // "Ed" plus 40 filler bytes makes the 42 bytes of a key line; the 39 and 41 byte rows below miss
  // that length by one on either side.
  const std::string key = "Ed" + std::string(40, '\x07');
  struct Row {
    json::value pubkey;
    bool configured;
  };
  const Row rows[] = {
      {pubkey_file(key), true},
      {json::string("  " + std::string(pubkey_file(key).as_string()) + "\n"), true},  // trimmed
      {pubkey_file(key, ""), true},                                                   // no comment line
      {json::string(lib::base64_encode("\n  \n" + lib::base64_encode(key))), true},   // blank lines first
      {"", false},                                                                    // the build's empty setting
      {"not base64!", false},
      {pubkey_file("Ed" + std::string(39, '\x07')), false},                   // 41 bytes
      {pubkey_file("Ed" + std::string(41, '\x07')), false},                   // 43 bytes
      {pubkey_file("ED" + std::string(40, '\x07')), false},                   // not "Ed"
      {pubkey_file(key, "untrusted comment: x\nnot-a-key"), false},           // the first key line decides
      {json::string(lib::base64_encode(std::string("\xff\xfe", 2))), false},  // not UTF-8
      {json::value(42), false},
      {json::value(nullptr), false},
  };
  // The JSON of the key is printed on failure, since the rows have no names of their own.
  for (const auto& row : rows) EXPECT_EQ(configured_with(row.pubkey), row.configured) << lib::write_json(row.pubkey);
  // Settings without any plugin configuration count as not configured.
  EXPECT_FALSE(Updater(UpdaterSettings{}).configured());
  // A default build has no key.
  EXPECT_FALSE(Updater(UpdaterSettings::from_build()).configured());
  // Pins the version compiled into the build, so this text has to change together with the build's
  // version.
  EXPECT_EQ(UpdaterSettings::from_build().current_version, "1.7.1");
}

TEST(UpdateRules, SemanticVersionsParseStrictly) {
  // Leading zeros are fine in build metadata ("+001") but not in a numeric pre-release part ("-01"
  // below), where a lone 0 is still allowed. The last entry is 2^64 - 1, the largest number that
  // fits 64 bits.
  for (const char* good : {"0.0.0", "1.7.1", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0+21AF26D3-117B344092BD", "1.0.0-alpha-a.b-c", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  // The whole text has to match: a "v" in front, a space at either end or an empty part between
  // dots is refused. 18446744073709551616 is one past the 64-bit range and must fail instead of
  // wrapping to 0.
  for (const char* bad : {"",
                          "1",
                          "1.2",
                          "1.2.3.4",
                          "01.2.3",
                          "1.02.3",
                          "1.2.03",
                          "v1.2.3",
                          " 1.2.3",
                          "1.2.3 ",
                          "1.2.3-",
                          "1.2.3+",
                          "1.2.3-01",
                          "1.2.3-a..b",
                          "1.2.3+a..b",
                          "1.2.3-a_b",
                          "1.-2.3",
                          "18446744073709551616.0.0",
                          "1.2.3-beta!",
                          "a.b.c"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  auto v = parse_semver("1.0.0-rc.1+build.5");
  ASSERT_TRUE(v);
  // The pre-release is split at its dots, because precedence compares it part by part; build
  // metadata has no part in the order and stays one text.
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
}

TEST(UpdateRules, SemanticVersionPrecedence) {
  // Each is lower than the next (semver.org's own example, then more).
  const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.1",        "1.2.0",         "1.7.1-rc.9",       "1.7.1",
                                              "1.7.2-0",      "1.7.2",         "1.10.0",           "2.0.0-1",
                                              "2.0.0-a",      "2.0.0"};
  // Compares all 18 x 18 pairs, so each is checked in both directions and against itself. An error
  // that shows only between distant entries, or only with the arguments swapped, is caught too.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b);
      // Only the sign of the result is relied on. Numeric parts compare as numbers: beta.2 comes
      // before beta.11, and 1.7.2 before 1.10.0, though comparing them as text would turn both
      // around.
      int c = compare_semver(*a, *b);
      EXPECT_EQ(c < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(c == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata never counts.
  EXPECT_EQ(compare_semver(*parse_semver("1.7.1+a"), *parse_semver("1.7.1+b")), 0);
  // Here the metadata stands on one side only and behind a pre-release, and the two still compare
  // equal.
  EXPECT_EQ(compare_semver(*parse_semver("1.7.1-rc.1+x"), *parse_semver("1.7.1-rc.1")), 0);
}

TEST(UpdateRules, ManifestGivesThePlatformsReleaseOrSaysWhatIsWrong) {
  // The target is passed in by name, so the results do not depend on the machine that runs the
  // test.
  const std::string t = "linux-x86_64";
  auto platform = [&](json::object entry) { return json::object{{t, std::move(entry)}}; };
  json::object full{{"version", "1.8.0"},
                    {"notes", "Notes"},
                    {"pub_date", "2026-12-01T09:30:00Z"},
                    {"platforms", platform({{"url", "https://dl.example/q-1.8.0"}, {"signature", "c2ln"}})}};
  auto r = parse_manifest(lib::write_json(full), t);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, "1.8.0");
  EXPECT_EQ(r->notes, "Notes");
  EXPECT_EQ(r->url, "https://dl.example/q-1.8.0");
  EXPECT_EQ(r->signature, "c2ln");
  // The parsed manifest is kept whole beside the extracted fields, so nothing the feed sent is
  // lost.
  EXPECT_EQ(r->manifest, json::value(full));
  auto info = update_info(*r);
  EXPECT_EQ(info.release_date, "2026-12-01T09:30:00Z");
  EXPECT_EQ(info.release_notes, "Notes");

  // Without notes and date: release date "", no notes; top-level url/signature.
  auto bare = parse_manifest(R"({"version":"2.0.0-rc.1","url":"https://dl.example/q","signature":"s"})", t);
  ASSERT_TRUE(bare) << bare.error().message;
  // The two missing fields differ: a missing date becomes an empty text, while missing notes stay
  // absent.
  EXPECT_EQ(update_info(*bare).release_date, "");
  EXPECT_EQ(update_info(*bare).release_notes, std::nullopt);
  // Another platform's entry does not serve this one; the top level does.
  auto other = parse_manifest(
      R"({"version":"1.8.0","platforms":{"linux-aarch64":{"url":"https://a/b","signature":"s"}},"url":"https://top/q","signature":"t"})",
      t);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->url, "https://top/q");

  const std::string invalid = "The release manifest is not valid: ";
  struct Row {
    std::string body;
    std::string error;
  };
  // Each body has one defect that decides the message. A manifest without a download for the
  // platform gets a text without the "not valid" prefix, because its form is right and it merely
  // offers nothing here.
  const Row rows[] = {
      {"[]", invalid + "it is not a JSON object"},
      {"{", invalid + "it is not a JSON object"},
      {R"({"url":"https://a/b","signature":"s"})", invalid + "\"version\" is missing"},
      {R"({"version":"v1.8.0","url":"https://a/b","signature":"s"})",
       invalid + "\"version\" is not a semantic version: v1.8.0"},
      {R"({"version":"1.8.0","notes":5,"url":"https://a/b","signature":"s"})", invalid + "\"notes\" is not a text"},
      {R"({"version":"1.8.0","pub_date":"yesterday","url":"https://a/b","signature":"s"})",
       invalid + "\"pub_date\" is not an RFC 3339 date-time"},
      {R"({"version":"1.8.0","pub_date":20261201,"url":"https://a/b","signature":"s"})",
       invalid + "\"pub_date\" is not an RFC 3339 date-time"},
      {R"({"version":"1.8.0","platforms":{}})", "The release manifest has no download for linux-x86_64"},
      {R"({"version":"1.8.0","platforms":[]})", invalid + "\"platforms\" is not an object"},
      {R"({"version":"1.8.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       invalid + "the download has no \"url\""},
      {R"({"version":"1.8.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
       invalid + "the download has no \"signature\""},
      {R"({"version":"1.8.0","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"s"}}})",
       invalid + "the download \"url\" is not an https URL"},
      {R"({"version":"1.8.0","url":"file:///tmp/q","signature":"s"})",
       invalid + "the download \"url\" is not an https URL"},
  };
  for (const auto& row : rows) {
    auto bad = parse_manifest(row.body, t);
    ASSERT_FALSE(bad) << row.body;
    EXPECT_EQ(bad.error().message, row.error) << row.body;
  }
}

TEST(UpdateRules, PublicationDatesAreRfc3339) {
  // Covers the looser forms that must pass: lower-case "t" and "z", a space as separator, second
  // 60 for a leap second, and February 29 in 2024, a leap year.
  for (const char* good :
       {"2026-12-01T09:30:00Z", "2026-12-01t09:30:00z", "2026-12-01 09:30:00Z", "2024-02-29T23:59:60+14:00",
        "2026-12-01T09:30:00.123456-05:30", "2026-12-01T09:30:00+00:00"}) {
    EXPECT_TRUE(valid_date_time(good)) << good;
  }
  // Near misses of the forms above: February 29 in 2025, which has 28 days in that month, second
  // 61, hour 24, a dot without digits, an offset without its colon and a trailing space.
  for (const char* bad :
       {"", "2026-12-01", "2026-12-01T09:30:00", "2026-13-01T09:30:00Z", "2025-02-29T00:00:00Z", "2026-12-01T24:00:00Z",
        "2026-12-01T09:60:00Z", "2026-12-01T09:30:61Z", "2026-12-01T09:30:00.Z", "2026-12-01T09:30:00+0100",
        "2026-12-01T09:30:00Z ", "2026-12-01T09:30:00+24:00", "26-12-01T09:30:00Z"}) {
    EXPECT_FALSE(valid_date_time(bad)) << bad;
  }
}

TEST(UpdateRules, ContentLengthAnnouncesTheSizeOnlyWhenItIsAPlainNumber) {
  struct Row {
    std::optional<std::string> header;
    std::uint64_t total;
  };
  // A total of 0 means that no size is known, so a missing header, an unreadable one and a plain
  // "0" give the same answer. One leading "+" and leading zeros are accepted.
  const Row rows[] = {
      {std::nullopt, 0},
      {"1234", 1234},
      {"+1234", 1234},
      {"0", 0},
      {"+0", 0},
      {"000512", 512},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},  // past 64 bits
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {"12 34", 0},
      {"12a", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"1234\x7f", 0},
      {"\xc2\xb2", 0},  // not ASCII
  };
  for (const auto& row : rows) {
    // The view points into the row's own string, which outlives the call.
    auto header = row.header ? std::optional<std::string_view>(*row.header) : std::nullopt;
    EXPECT_EQ(announced_size(header), row.total) << row.header.value_or("(none)");
  }
}

// The events a download of `chunks` gives, as (percent, transferred, total).
std::vector<Progress> events_for(std::uint64_t total, const std::vector<std::uint64_t>& chunks) {
  // The rule keeps the running byte count itself: add() takes the size of one chunk, not the sum
  // so far, and returns a value only when an event is due.
  ProgressRule rule(total);
  std::vector<Progress> out;
  for (auto c : chunks)
    if (auto p = rule.add(c)) out.push_back(*p);
  return out;
}

TEST(UpdateRules, ProgressOncePerWholePercentWithASize) {
  // 1000 bytes in chunks of 4: 250 chunks, 101 events (0 % to 100 %).
  auto many = events_for(1000, std::vector<std::uint64_t>(250, 4));
  // Each chunk adds 0.4 %, less than a whole percent, so no percent is skipped and event i is the
  // first at or above i %.
  ASSERT_EQ(many.size(), 101u);
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The cast drops the fraction: the third chunk makes 12 bytes, 1.2 %, and is event 1.
    EXPECT_EQ(static_cast<std::size_t>(many[i].percent), i);
    EXPECT_EQ(many[i].total, 1000u);
  }
  EXPECT_EQ(many.front().transferred, 4u);  // the first chunk always reports
  EXPECT_DOUBLE_EQ(many.front().percent, 0.4);
  EXPECT_DOUBLE_EQ(many.back().percent, 100.0);

  // Big chunks skip percents; each chunk that moves the whole percent reports.
  auto big = events_for(300, {100, 1, 100, 99});
  // The sums are 100, 101, 201 and 300 bytes, or 33.3, 33.7, 67 and 100 %. The second stays within
  // 33 and gives no event.
  ASSERT_EQ(big.size(), 3u);
  EXPECT_NEAR(big[0].percent, 33.333, 0.001);
  EXPECT_NEAR(big[1].percent, 67.0, 0.001);
  EXPECT_DOUBLE_EQ(big[2].percent, 100.0);

  // More bytes than announced: never above 100, and 100 reports once.
  auto over = events_for(10, {10, 5, 5});
  // The first chunk already reaches 100 %. At 15 and 20 bytes the percent is held at 100, so the
  // whole percent does not move again.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_DOUBLE_EQ(over[0].percent, 100.0);
  EXPECT_EQ(over[0].transferred, 10u);
}

TEST(UpdateRules, ProgressOncePerMebibyteWithoutASize) {
  const std::uint64_t mib = 1024 * 1024;
  // Events fall at whole-MiB marks of the sum, not a MiB after the last event: the second comes 10
  // bytes short of a MiB after the first.
  auto events = events_for(0, {10, mib - 20, 5, 5, mib, 100, mib / 2, mib / 2});
  // At the first chunk, then at 1 MiB (10 + mib - 20 + 5 + 5), 2 MiB, 3 MiB.
  std::vector<std::uint64_t> at;
  for (const auto& e : events) {
    // Without a size no percent can be worked out, so both fields stay 0 and only `transferred`
    // tells the progress.
    EXPECT_EQ(e.percent, 0.0);
    EXPECT_EQ(e.total, 0u);
    at.push_back(e.transferred);
  }
  // The last entry is 3 MiB + 100 because an event carries the real byte count after the chunk
  // that crossed the mark, not the mark itself.
  EXPECT_EQ(at, (std::vector<std::uint64_t>{10, mib, 2 * mib, 3 * mib + 100}));
}

TEST(UpdateRules, DownloadStatusTexts) {
  // The backticks are part of the text. A code without a known reason phrase, such as 599, gets a
  // placeholder instead of an empty end.
  EXPECT_EQ(download_status_text(404), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_status_text(500), "`Download request failed with status: 500 Internal Server Error`");
  EXPECT_EQ(download_status_text(302), "`Download request failed with status: 302 Found`");
  EXPECT_EQ(download_status_text(599), "`Download request failed with status: 599 <unknown status code>`");
  EXPECT_EQ(kMaxDownloadBytes, 256u * 1024 * 1024);
  // The limit is given in bytes and shown in MiB: 268435456 / 1048576 = 256.
  EXPECT_EQ(too_large_text(kMaxDownloadBytes), "The update is larger than the download limit of 256 MiB");
}

}  // namespace
}  // namespace quorvelle::update
