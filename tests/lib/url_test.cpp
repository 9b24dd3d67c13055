// The URL parser against the web-platform-tests URL data: every row whose
// input uses a special scheme and does not depend on its base URL must give
// the same href, or fail where the data says it fails.
#include "lib/json.hpp"
#include "lib/url.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::lib {
namespace {

// The input without leading and trailing C0 controls and spaces and without
// tabs and newlines, as the parser sees it.
std::string cleaned(std::string_view in) {
  std::size_t a = 0, b = in.size();
  while (a < b && static_cast<unsigned char>(in[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(in[b - 1]) <= 0x20) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  return out;
}

std::string scheme_of(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return {};
  std::string out(s.substr(0, colon));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A base URL plays no part when it is absent, has another scheme, or the
// input has two slashes after its scheme.
bool base_free(const std::string& input, const json::value& base) {
  std::string scheme = scheme_of(input);
  if (base.is_null()) return true;
  std::string base_scheme = scheme_of(std::string(base.as_string()));
  if (base_scheme == "about" || base_scheme != scheme) return true;
  std::string_view rest = std::string_view(input).substr(scheme.size() + 1);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  return rest.size() >= 2 && slash(rest[0]) && slash(rest[1]);
}

TEST(UrlParser, AgreesWithTheWebPlatformTestsData) {
  bool ok = false;
  auto data = parse_json(testing::read_file(std::string(QV_SOURCE_DIR) + "/tests/lib/fixtures/urltestdata.json"), ok);
  ASSERT_TRUE(ok);
  int checked = 0;
  for (const auto& row : data.as_array()) {
    const auto& o = row.as_object();
    std::string input(o.at("input").as_string());
    std::string c = cleaned(input);
    if (!is_special_scheme(scheme_of(c)) || !base_free(c, o.at("base"))) continue;
    SCOPED_TRACE(write_json(o.at("input")));
    ++checked;
    auto url = parse_url(input);
    if (o.contains("failure")) {
      EXPECT_FALSE(url.has_value()) << url->href();
    } else {
      EXPECT_TRUE(url.has_value());
      if (url) {
        EXPECT_EQ(url->href(), o.at("href").as_string());
      }
    }
  }
  EXPECT_GT(checked, 300);
}

TEST(UrlParser, ExposesTheParts) {
  auto u = parse_url(" HTTPS://User:P%41ss@B\xC3\xBC" "cher.DE:443/a/../b c?q=1#f ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "P%41ss");
  EXPECT_EQ(u->host, "xn--bcher-kva.de");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->port_or_default(), 443);
  EXPECT_EQ(u->path, "/b%20c");
  EXPECT_EQ(*u->query, "q=1");
  EXPECT_EQ(*u->fragment, "f");
  EXPECT_EQ(u->href(), "https://User:P%41ss@xn--bcher-kva.de/b%20c?q=1#f");
  EXPECT_EQ(parse_url("http://[::1]:8080")->host, "[::1]");
  EXPECT_EQ(*parse_url("http://[::1]:8080")->port, 8080);
  // file URLs (the data above has none): localhost is no host, drive letters stay.
  const std::pair<const char*, const char*> files[] = {
      {"file:///etc/passwd", "file:///etc/passwd"}, {"file://localhost/etc", "file:///etc"},
      {"file:/etc", "file:///etc"},                 {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
      {"file://C|/x", "file:///C:/x"},              {"file:///C:/../..", "file:///C:/"},
      {"file://HOST/share", "file://host/share"},   {"file:", "file:///"},
  };
  for (const auto& [in, href] : files) EXPECT_EQ(parse_url(in)->href(), href) << in;
  // Other schemes are not handled; a relative reference has no base.
  EXPECT_FALSE(parse_url("mailto:a@b"));
  EXPECT_FALSE(parse_url("javascript:alert(1)"));
  EXPECT_FALSE(parse_url("/relative"));
  EXPECT_FALSE(parse_url(""));
}

}  // namespace
}  // namespace quorvelle::lib
