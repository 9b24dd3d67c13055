// update_check and update_download against a release feed on 127.0.0.1 (a
// throw-away CA) with releases signed by a key pair made for the test.
#include "update_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::testing {
namespace {

// Compared whole against both commands' replies, so a change to the updater's wording has to be
// made here too.
const std::string kNotConfigured = "Auto-update is not configured for this build (missing updater signing public key)";

// `n` bytes that are not all alike.
std::string release_bytes(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so i * 131 runs through all 256 byte values before it repeats. Adding i / 977
  // moves the pattern on by one every 977 bytes; without it the data would repeat every 256 bytes,
  // and a block lost or misplaced by a multiple of 256 could still compare equal. Byte 1 is 131,
  // byte 2 is 262 & 0xff = 6, byte 977 is 243 + 1 = 244.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// GoogleTest builds a new fixture for each test, so the key pair, the feed's answers and its
// request counts start fresh and the exact counts below hold whatever ran before.
class UpdateCommands : public ::testing::Test {
 protected:
  // Returned by value: a test that needs another limit changes its own copy before it builds the
  // app.
  update::UpdaterSettings settings() const { return feed_settings(feed_.manifest_url(), keys_.configured_pubkey()); }

  // Offers `bytes` as version 1.8.0, signed with our key.
  void offer(const std::string& bytes, bool chunked = false, bool legacy = false) {
    // Manifest and body are set separately, and the signature covers the same bytes that are
    // served. Tests that need the two to disagree make these calls themselves.
    feed_.set_manifest(feed_.manifest("1.8.0", keys_.sign(bytes, legacy)));
    feed_.set_release(release_answer(bytes, chunked));
  }

  // The `update:progress` payloads of `app`, in order.
  static std::vector<lib::json::object> progress_of(const UpdateApp& app) {
    // Reads events() rather than take_events(), so the events are still there for a later
    // take_events(). The name is tested before as_object() because not every payload is an object:
    // update:not-available carries null.
    std::vector<lib::json::object> out;
    for (const auto& e : app.events())
      if (e.name == "update:progress") out.push_back(e.payload.as_object());
    return out;
  }

  MinisignKeys keys_;
  ReleaseFeed feed_;
};

TEST_F(UpdateCommands, CheckFindsANewerReleaseAndDownloadVerifiesIt) {
  const auto bytes = release_bytes(300 * 1024);
  offer(bytes);
  UpdateApp app(settings());

  EXPECT_EQ(
      app.call("update_check"),
      R"({"available":true,"version":"1.8.0","releaseDate":"2026-12-01T09:30:00Z","releaseNotes":"Faster swarms"})");
  // Taking the events also clears them, so the list taken after the download holds only what the
  // download sent.
  EXPECT_EQ(
      app.take_events(),
      (std::vector<std::string>{
          R"(update:available {"version":"1.8.0","releaseDate":"2026-12-01T09:30:00Z","releaseNotes":"Faster swarms"})"}));
  EXPECT_TRUE(app.state().has_pending());
  auto manifest_request = feed_.requests().at(0);
  EXPECT_EQ(manifest_request.method, "GET");

  EXPECT_EQ(app.call("update_download"), R"({"success":true})");
  auto events = app.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"(update:downloaded {"version":"1.8.0","releaseDate":"2026-12-01T09:30:00Z"})");
  // A verified download uses up the pending release; a failed one keeps it for a retry, as the bad
  // signature test shows.
  EXPECT_FALSE(app.state().has_pending());
  EXPECT_EQ(feed_.requests_of("/updates/latest.json"), 1u);  // the pending release, not a second check
  auto downloaded = app.state().take_downloaded();
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->bytes, bytes);
  EXPECT_EQ(downloaded->release.version, "1.8.0");
  // The release was asked for as binary data.
  for (const auto& r : feed_.requests()) {
    if (r.target == "/release") {
      EXPECT_EQ(r.headers.at("accept"), "application/octet-stream");
    }
  }
}

TEST_F(UpdateCommands, ProgressWithAContentLengthOncePerWholePercent) {
  const auto bytes = release_bytes(700 * 1024);
  offer(bytes);
  UpdateApp app(settings());
  ASSERT_EQ(app.call("update_download"), R"({"success":true})");  // nothing pending: checks first

  auto progress = progress_of(app);
  ASSERT_GE(progress.size(), 2u);
  // Whole percents run from 0 to 100, so one event for each gives 101 at most, however many chunks
  // the body arrives in.
  EXPECT_LE(progress.size(), 101u);
  // Starting at -1 lets a first event below one percent pass, since its floor is 0. The byte count
  // starts at 0 instead, so an event sent before any data arrived would fail.
  double last_step = -1;
  std::uint64_t last_transferred = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.at("total").to_number<std::uint64_t>(), bytes.size());
    double percent = p.at("percent").to_number<double>();
    auto transferred = p.at("transferred").to_number<std::uint64_t>();
    EXPECT_LE(percent, 100.0);
    // The percentage is fractional and only the step between events is whole. With 716800 bytes in
    // total, 8192 received give about 1.14, which is step 1; the next event must then wait for at
    // least 14336 bytes, step 2.
    EXPECT_DOUBLE_EQ(percent, std::min(100.0, static_cast<double>(transferred) / bytes.size() * 100));
    EXPECT_GT(std::floor(percent), last_step);  // a new whole percent each time
    EXPECT_GT(transferred, last_transferred);
    last_step = std::floor(percent);
    last_transferred = transferred;
  }
  EXPECT_DOUBLE_EQ(progress.back().at("percent").to_number<double>(), 100.0);
  EXPECT_EQ(progress.back().at("transferred").to_number<std::uint64_t>(), bytes.size());
}

TEST_F(UpdateCommands, ProgressWithoutAContentLengthOncePerMebibyte) {
  const std::uint64_t mib = 1024 * 1024;
  // The extra half mebibyte leaves a tail after the last step, which must not produce an event of
  // its own.
  const auto bytes = release_bytes(2 * mib + mib / 2);
  offer(bytes, /*chunked=*/true);
  UpdateApp app(settings());
  ASSERT_EQ(app.call("update_download"), R"({"success":true})");

  auto progress = progress_of(app);
  ASSERT_EQ(progress.size(), 3u);  // the first chunk, then at 1 MiB and 2 MiB
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // Without a Content-Length the total is unknown, so percent and total both stay 0 and only the
    // transferred count moves.
    EXPECT_EQ(progress[i].at("percent").to_number<double>(), 0.0);
    EXPECT_EQ(progress[i].at("total").to_number<std::uint64_t>(), 0u);
    // Integer division gives the step: event 1 may report anything from 1048576 to 2097151 bytes,
    // because a chunk seldom ends exactly on the boundary.
    EXPECT_EQ(progress[i].at("transferred").to_number<std::uint64_t>() / mib, i);
  }
  EXPECT_LT(progress[0].at("transferred").to_number<std::uint64_t>(), mib);
  // The last progress event comes before the end of the body, so comparing the bytes is what shows
  // that the tail arrived too.
  EXPECT_EQ(app.state().take_downloaded()->bytes, bytes);
}

TEST_F(UpdateCommands, APrehashedAndALegacySignatureBothVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    offer(release_bytes(4096), false, legacy);
    // A new app for each signature kind, so that a download kept from the first pass cannot
    // satisfy the second.
    UpdateApp app(settings());
    EXPECT_EQ(app.call("update_download"), R"({"success":true})");
    EXPECT_TRUE(app.state().has_downloaded());
  }
}

TEST_F(UpdateCommands, ABadSignatureIsRefusedAndTheReleaseStaysPending) {
  const auto bytes = release_bytes(8192);
  auto tampered = bytes;
  // Flips a single bit and keeps the length, so a size check could not notice the damage; only the
  // signature can.
  tampered[100] ^= 0x40;
  feed_.set_manifest(feed_.manifest("1.8.0", keys_.sign(bytes)));
  feed_.set_release(release_answer(tampered));
  UpdateApp app(settings());
  ASSERT_TRUE(app.call("update_check").starts_with(R"({"available":true,)"));
  app.take_events();

  EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":"The signature verification failed"})");
  auto events = app.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"(update:error {"error":"The signature verification failed"})");
  EXPECT_FALSE(app.state().has_downloaded());
  // The release stays pending although its bytes were refused, which is what lets the retry below
  // skip the manifest.
  EXPECT_TRUE(app.state().has_pending());

  // The retry takes the same release again without asking the feed.
  feed_.set_release(release_answer(bytes));
  EXPECT_EQ(app.call("update_download"), R"({"success":true})");
  EXPECT_EQ(feed_.requests_of("/updates/latest.json"), 1u);
  // One request for the tampered body and one for the retry: refused bytes are not kept and used
  // again.
  EXPECT_EQ(feed_.requests_of("/release"), 2u);
}

TEST_F(UpdateCommands, AReleaseSignedWithAnotherKeyNamesTheDifferentKey) {
  // The body is intact and the signature is genuine, only made with a key the app is not
  // configured with. The error must tell this apart from damaged content.
  MinisignKeys theirs;
  const auto bytes = release_bytes(8192);
  feed_.set_manifest(feed_.manifest("1.8.0", theirs.sign(bytes)));
  feed_.set_release(release_answer(bytes));
  UpdateApp app(settings());
  const std::string text = "The signature was created with a different key than the one provided";
  EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":")" + text + R"("})");
  EXPECT_EQ(app.take_events().back(), R"(update:error {"error":")" + text + R"("})");
  EXPECT_FALSE(app.state().has_downloaded());
}

TEST_F(UpdateCommands, ANotFoundReleaseGivesTheStatusText) {
  // The signature is over other content, which does not matter here: the 404 ends the download
  // before there is anything to verify.
  feed_.set_manifest(feed_.manifest("1.8.0", keys_.sign("x")));
  feed_.set_release(FakeResponse{404, "no such file"});
  UpdateApp app(settings());
  const std::string text = "`Download request failed with status: 404 Not Found`";
  EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":")" + text + R"("})");
  auto events = app.take_events();
  // The list is compared whole, so it also shows that the check made by update_download sends no
  // update:available of its own.
  EXPECT_EQ(events, (std::vector<std::string>{R"(update:error {"error":")" + text + R"("})"}));  // no progress
  EXPECT_TRUE(app.state().has_pending());
}

TEST_F(UpdateCommands, AReleaseAboveTheSizeLimitIsRefused) {
  const auto bytes = release_bytes(200 * 1024);
  auto s = settings();
  s.max_download_bytes = 64 * 1024;
  const std::string text = "The update is larger than the download limit of 65536 bytes";
  // The two passes reach the limit differently. With a Content-Length, 204800 is above 65536 and
  // the download is refused at once; a chunked body announces no size, so the bytes have to be
  // counted as they arrive.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "bytes pass the limit" : "announced above the limit");
    offer(bytes, chunked);
    UpdateApp app(s);
    EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":")" + text + R"("})");
    auto progress = progress_of(app);
    if (!chunked) {
      EXPECT_TRUE(progress.empty());  // refused before the body
    }
    // The chunk that crosses the limit must not be reported as progress.
    for (const auto& p : progress) EXPECT_LE(p.at("transferred").to_number<std::uint64_t>(), 64u * 1024);
    EXPECT_EQ(app.take_events().back(), R"(update:error {"error":")" + text + R"("})");
    EXPECT_FALSE(app.state().has_downloaded());
  }
  // At the limit exactly is fine.
  s.max_download_bytes = bytes.size();
  offer(bytes);
  UpdateApp app(s);
  EXPECT_EQ(app.call("update_download"), R"({"success":true})");
}

TEST_F(UpdateCommands, NothingNewerAndNothingPending) {
  // Build metadata after the plus sign does not count when semantic versions are ordered, so this
  // equals the running 1.7.1.
  feed_.set_manifest(feed_.manifest("1.7.1+rebuild", keys_.sign("x")));
  UpdateApp app(settings());
  EXPECT_EQ(app.call("update_check"), R"({"available":false})");
  EXPECT_EQ(app.take_events(), (std::vector<std::string>{"update:not-available null"}));
  EXPECT_FALSE(app.state().has_pending());

  EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":"No update available"})");
  // With nothing pending the download checks the feed again, but finding nothing newer is told
  // only in the reply, not as an event.
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(feed_.requests_of("/release"), 0u);

  // An older release and a pre-release of this version are not newer either.
  for (const char* v : {"1.7.0", "1.7.1-rc.2"}) {
    feed_.set_manifest(feed_.manifest(v, keys_.sign("x")));
    EXPECT_EQ(app.call("update_check"), R"({"available":false})") << v;
  }
  // A pre-release of the next version is.
  feed_.set_manifest(feed_.manifest("1.7.2-beta.1", keys_.sign("x")));
  EXPECT_TRUE(app.call("update_check").starts_with(R"({"available":true,"version":"1.7.2-beta.1")"));
}

TEST_F(UpdateCommands, AManifestWithoutDateOrNotes) {
  const auto bytes = release_bytes(1000);
  // Built by hand because feed_.manifest() fills in a date and notes.
  feed_.set_manifest(
      lib::json::object{{"version", "1.8.0"}, {"url", feed_.release_url()}, {"signature", keys_.sign(bytes)}});
  feed_.set_release(release_answer(bytes));
  UpdateApp app(settings());
  // A missing date becomes an empty string, while missing notes leave their key out altogether.
  EXPECT_EQ(app.call("update_check"), R"({"available":true,"version":"1.8.0","releaseDate":""})");
  EXPECT_EQ(app.take_events(), (std::vector<std::string>{R"(update:available {"version":"1.8.0","releaseDate":""})"}));
  EXPECT_EQ(app.call("update_download"), R"({"success":true})");
  EXPECT_EQ(app.take_events().back(), R"(update:downloaded {"version":"1.8.0","releaseDate":""})");
}

TEST_F(UpdateCommands, FeedFailuresAreReportedAsTheyHappen) {
  UpdateApp app(settings());
  feed_.set_manifest_response(FakeResponse{503, "{}"});
  const std::string status = "The update feed answered with status: 503 Service Unavailable";
  EXPECT_EQ(app.call("update_check"), R"({"available":false,"error":")" + status + R"("})");
  EXPECT_EQ(app.take_events(), (std::vector<std::string>{R"(update:error {"error":")" + status + R"("})"}));
  // The download's own check reports the same way.
  EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":")" + status + R"("})");
  // A failed check does send an event from the download, unlike a check that finds nothing newer.
  EXPECT_EQ(app.take_events(), (std::vector<std::string>{R"(update:error {"error":")" + status + R"("})"}));

  feed_.set_manifest_response(FakeResponse{200, R"({"version":"1.8.0"})"});
  // The message names the platform the test runs on, so the expected text is put together at run
  // time.
  EXPECT_EQ(app.call("update_check"), R"({"available":false,"error":"The release manifest has no download for )" +
                                          update::platform_target() + R"("})");

  // A feed that is not https is refused before any request.
  auto insecure = feed_settings("http://127.0.0.1:1/updates/latest.json", keys_.configured_pubkey());
  UpdateApp plain(insecure);
  const std::string https = "The configured updater endpoint must use a secure protocol like `https`.";
  EXPECT_EQ(plain.call("update_check"), R"({"available":false,"error":")" + https + R"("})");

  // A feed nobody answers: the transport's text between backticks.
  auto closed = feed_settings("https://127.0.0.1:1/updates/latest.json", keys_.configured_pubkey());
  UpdateApp nobody(closed);
  auto reply = nobody.call("update_check");
  // Only the opening backtick is matched, since the words after it come from the transport.
  EXPECT_NE(reply.find(R"("error":"`)"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("127.0.0.1:1/updates"), std::string::npos) << reply;  // no URL in the text
}

TEST_F(UpdateCommands, WithoutAPublicKeyNothingIsAskedAndNothingSent) {
  offer(release_bytes(100));
  for (const std::string pubkey : {"", "bm90IGEga2V5"}) {
    UpdateApp app(feed_settings(feed_.manifest_url(), pubkey));
    EXPECT_EQ(app.call("update_check"), R"({"available":false,"error":")" + kNotConfigured + R"("})");
    EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":")" + kNotConfigured + R"("})");
    // This refusal is given in the replies alone; other failed checks also send update:error.
    EXPECT_TRUE(app.events().empty());
  }
  // Counted after the loop, so it covers both commands with both keys.
  EXPECT_EQ(feed_.requests().size(), 0u);
}

TEST_F(UpdateCommands, WithoutTheStateDownloadAndInstallSaySo) {
  offer(release_bytes(100));
  UpdateApp app(settings(), /*with_state=*/false);
  // The two commands report in opposite ways here: the download answers with the error and sends
  // no event, while the install answers null and puts the error in an event.
  EXPECT_EQ(app.call("update_download"), R"({"success":false,"error":"Update state is not initialised"})");
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_EQ(app.call("update_install"), "null");
  EXPECT_EQ(app.take_events(),
            (std::vector<std::string>{R"(update:error {"error":"No downloaded update to install"})"}));
  EXPECT_EQ(app.stop_all_calls(), 0);
}

TEST_F(UpdateCommands, InstallWithNothingDownloadedStopsNothing) {
  UpdateApp app(settings());
  // The second round shows that a failed install leaves nothing behind that would change the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(app.call("update_install"), "null");
    EXPECT_EQ(app.take_events(),
              (std::vector<std::string>{R"(update:error {"error":"No downloaded update to install"})"}));
  }
  // Whether there is a download must be settled before anything is stopped, or a stray install
  // request would end running work for nothing.
  EXPECT_EQ(app.stop_all_calls(), 0);
}

}  // namespace
}  // namespace quorvelle::testing
