// The compiled-in application configuration and the update plugin's settings.
#include "app/commands.hpp"
#include "shell/app_config.hpp"
#include "shell/updater.hpp"

#include <gtest/gtest.h>

namespace quorvelle::shell {
namespace {

TEST(AppConfiguration, CompiledInValues) {
  auto c = build_app_config(app::command_names());
  EXPECT_EQ(c->product_name, "Quorvelle");
  EXPECT_EQ(c->version, "1.7.1");
  EXPECT_EQ(c->identifier, "dev.quorvelle.app");
  EXPECT_EQ(c->description, "Quorvelle \u2014 Multi-Agent Desktop Workspace");
  // The size counts bytes: of the 41 characters only the dash takes more than one, three in UTF-8,
  // so 40 + 3 = 43.
  EXPECT_EQ(c->description.size(), 43u);
  ASSERT_EQ(c->windows.size(), 1u);
  const WindowConfig* main = find_window_config(*c, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Quorvelle");
  EXPECT_EQ(main->width, 1600);
  EXPECT_EQ(main->height, 1000);
  EXPECT_EQ(main->min_width, 800);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_FALSE(main->max_width);
  EXPECT_TRUE(main->center);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->incognito);
  // Labels are matched with their case.
  EXPECT_EQ(find_window_config(*c, "Main"), nullptr);
  EXPECT_EQ(c->icon_rgba.size(), 1024u);
  // Corners transparent, centre orange, disc dark.
  EXPECT_EQ(c->icon_rgba[3], 0);
  // Pixels are four bytes each in rows of 16, so 16 * 16 * 4 = 1024 in all, and row 8, column 8
  // starts at (8 * 16 + 8) * 4 = 544.
  const std::uint8_t* centre = &c->icon_rgba[(8 * 16 + 8) * 4];
  EXPECT_EQ((std::vector<int>{centre[0], centre[1], centre[2], centre[3]}), (std::vector<int>{249, 115, 22, 255}));
  const std::uint8_t* disc = &c->icon_rgba[(8 * 16 + 4) * 4];
  EXPECT_EQ((std::vector<int>{disc[0], disc[1], disc[2]}), (std::vector<int>{13, 17, 23}));
}

TEST(AppConfiguration, BadDocumentsAreRefusedWithTheFileName) {
  // In turn: empty text, an array at the top, a name that is a number, a window without a label, a
  // negative width.
  for (const char* bad : {"", "[]", R"({"productName":1})", R"({"productName":"a","version":"1","identifier":"x","app":{"windows":[{"title":"t"}]}})",
                          R"({"productName":"a","version":"1","identifier":"x","app":{"windows":[{"label":"m","width":-5}]}})"}) {
    try {
      parse_app_config(bad);
      // Reached only when the parse returns instead of throwing.
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("quorvelle.conf.json: ", 0), 0u) << e.what();
    }
  }
}

// The endpoint is a fixed https one, so between the cases only the key differs.
lib::json::object plugins_with_key(const std::string& pubkey_b64) {
  return lib::json::object{{"updater", lib::json::object{{"endpoints", lib::json::array{"https://x/updates/latest.json"}},
                                                         {"pubkey", pubkey_b64}}}};
}

// Three bytes make one 24-bit number, read as four 6-bit indexes: 'E', 'd', 1 gives 17, 22, 16, 1,
// so "RWQB". A last group of one or two bytes is filled with zero bits and ends in "==" or "=".
std::string b64(const std::string& s) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // Without the cast a byte such as 0xff could be a negative char, and its sign bits would spoil
    // the rest of the number.
    std::uint32_t n = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < s.size() ? tbl[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? tbl[n & 63] : '=';
  }
  return out;
}

TEST(Updater, ConfiguredOnlyWithAMinisignPublicKey) {
  // A minisign public key is 42 bytes: the algorithm "Ed", an 8-byte key id and the 32-byte key.
  std::string key = "Ed" + std::string(8, '\x01') + std::string(32, '\x02');
  std::string good = "untrusted comment: minisign public key 0101\n" + b64(key) + "\n";
  struct Case {
    std::string pubkey;
    bool configured;
  };
  // The setting is the whole key file in base64 once more, hence the double encoding. Space around
  // it and blank lines in place of the comment are accepted; a file without a key line, another
  // algorithm ("Ex"), a key cut to 41 bytes and bytes that are not text are not.
  const Case cases[] = {
      {b64(good), true},
      {"  " + b64(good) + "\n", true},
      {b64("\n\n" + b64(key)), true},
      {"", false},
      {"not base64!", false},
      {b64("untrusted comment: only a comment\n"), false},
      {b64("untrusted comment: x\n" + b64("Ex" + key.substr(2))), false},
      {b64("untrusted comment: x\n" + b64(key.substr(0, 41))), false},
      {b64(std::string("\xff\xfe")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_configured(plugins_with_key(c.pubkey)), c.configured) << c.pubkey;
  EXPECT_FALSE(updater_configured({}));
  // A key of the wrong type counts as not configured and must not throw.
  EXPECT_FALSE(updater_configured(lib::json::object{{"updater", lib::json::object{{"pubkey", 5}}}}));
  // The build without a signing key says so in its own words.
  EXPECT_FALSE(updater_configured(build_app_config(app::command_names())->plugins));
  EXPECT_EQ(kUpdaterNotConfiguredText, "Auto-update is not configured for this build (missing updater signing public key)");
}

TEST(Updater, EndpointsMustBeHttps) {
  EXPECT_EQ(check_updater_endpoints({{"https://quorvelle.dev/updates/latest.json"}, ""}), std::nullopt);
  EXPECT_EQ(check_updater_endpoints({{"http://quorvelle.dev/updates/latest.json"}, ""}),
            std::string(kUpdaterInsecureEndpointText));
  // The settings can be read although the same plugins count as not configured for want of a key,
  // so the compiled-in endpoint is checked here too.
  auto cfg = updater_config(build_app_config(app::command_names())->plugins);
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->endpoints.size(), 1u);
  EXPECT_TRUE(cfg->endpoints[0].ends_with("/updates/latest.json"));
  EXPECT_EQ(check_updater_endpoints(*cfg), std::nullopt);
}

}  // namespace
}  // namespace quorvelle::shell
