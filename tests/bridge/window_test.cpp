// Window, system and version commands.
#include "bridge/window.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace quorvelle::bridge {
namespace {

// Covers the filter that decides which URLs may be opened outside the app, and the command replies
// as a caller sees them. The first test calls normalized_https_url directly with a table of
// inputs; the others send commands by name through a TestApp and compare the ok flag, the value
// and the error text. The system values are compared with what uname reports on the running
// machine, so that test needs Linux.
TEST(OpenExternal, OnlyHttpsUrlsWithAHostAreOpenedInNormalisedForm) {
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"  https://EXAMPLE.com/Path?q=1#frag \n", "https://example.com/Path?q=1#frag"},
      {"HTTPS://example.com/a", "https://example.com/a"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"https://", nullptr},
      // Parsed as browsers parse them (the URL Standard), not by RFC 3986.
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
      {"https:example.com", "https://example.com/"},
      {"https:///path", "https://path/"},
      {"https://example.com/../x", "https://example.com/x"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com:99999/", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://[::1/", nullptr},
      {"http://example.com", nullptr},
      {"mailto:a@example.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"/relative/path", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalized_https_url(c.url);
    if (c.opened == nullptr) {
      EXPECT_FALSE(got) << c.url << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.opened)) << c.url;
    }
  }
}

TEST(WindowCommands, AnswerNullAndRejectOnlyUndecodableArguments) {
  testing::TestApp t;
  for (const char* cmd : {"window_minimize", "window_maximize"}) {
    auto r = t.invoke(cmd);
    ASSERT_TRUE(r.ok) << cmd << ": " << r.text;
    EXPECT_TRUE(r.value.is_null()) << cmd;
  }
  // A refused URL is still a successful command with a null reply, the same reply that minimize
  // and maximize give. The two failures below come from a url argument that is missing or is not a
  // string.
  auto refused = t.invoke("window_open_external", {{"url", "http://example.com"}});
  ASSERT_TRUE(refused.ok);
  EXPECT_TRUE(refused.value.is_null());
  auto missing = t.invoke("window_open_external");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "invalid args `url` for command `window_open_external`: command window_open_external "
                          "missing required key url");
  EXPECT_FALSE(t.invoke("window_open_external", {{"url", 5}}).ok);
}

TEST(SystemCommands, RealPlatformValuesAndTheVersion) {
  testing::TestApp t;
  auto r = t.invoke("system_get_info");
  ASSERT_TRUE(r.ok);
  const auto& o = r.value.as_object();
  // The size is asserted first because the iterator below steps through three entries and would
  // run past the end of a shorter object. Walking it also pins the key order, which lookups by
  // name would not.
  ASSERT_EQ(o.size(), 3u);
  auto it = o.begin();
  EXPECT_EQ(it++->key(), "platform");
  EXPECT_EQ(it++->key(), "arch");
  EXPECT_EQ(it->key(), "version");
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(o.at("platform"), "linux");
  EXPECT_EQ(o.at("version"), u.release);
  // The kernel's machine name is translated: x86_64 must be reported as x64, and aarch64 as arm64.
  EXPECT_EQ(o.at("arch"), std::string_view(u.machine) == "x86_64" ? "x64" : "arm64");
  auto v = t.invoke("app_get_version");
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.value, "1.7.1");
}

}  // namespace
}  // namespace quorvelle::bridge
