/*
 * Reads the `updater` entry of the plugin configuration and judges it. One function copies the
 * settings out as they stand, another decides from the raw entry whether the public key has the
 * right form, and a third checks the endpoints copied by the first. They share no state.
 */
#include "shell/updater.hpp"

#include "lib/base64.hpp"
#include "lib/utf8.hpp"

#include <boost/url/parse.hpp>

namespace quorvelle::shell {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Values of the wrong type are passed over without an error: endpoints of ["x", 5] yield one
// endpoint, and a missing key leaves `pubkey` empty.
std::optional<UpdaterConfig> updater_config(const lib::json::object& plugins) {
  auto u = plugins.if_contains("updater");
  if (u == nullptr || !u->is_object()) return std::nullopt;
  UpdaterConfig c;
  if (auto e = u->get_object().if_contains("endpoints"); e != nullptr && e->is_array()) {
    for (const auto& url : e->get_array()) {
      if (url.is_string()) c.endpoints.emplace_back(url.get_string());
    }
  }
  if (auto k = u->get_object().if_contains("pubkey"); k != nullptr && k->is_string()) c.pubkey = std::string(k->get_string());
  return c;
}

bool updater_configured(const lib::json::object& plugins) {
  auto u = plugins.if_contains("updater");
  if (u == nullptr || !u->is_object()) return false;
  auto k = u->get_object().if_contains("pubkey");
  if (k == nullptr || !k->is_string()) return false;
  auto text = lib::base64_decode(trim(k->get_string()));
  if (!text || !lib::is_valid_utf8(*text)) return false;
  std::string_view rest = *text;
  while (!rest.empty() || rest.data() != nullptr) {
    auto nl = rest.find('\n');
    // Without a newline `nl` is npos and substr takes all that is left; trim also drops the '\r'
    // of a CRLF ending.
    std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty() && !line.starts_with("untrusted comment:")) {
      auto key = lib::base64_decode(line);
      return key && key->size() == 42 && key->compare(0, 2, "Ed") == 0;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

std::optional<std::string> check_updater_endpoints(const UpdaterConfig& config) {
  for (const auto& e : config.endpoints) {
    auto url = boost::urls::parse_absolute_uri(e);
    // An endpoint that does not parse gets the same text as one with another scheme; an empty list
    // passes.
    if (!url || url->scheme() != "https") return std::string(kUpdaterInsecureEndpointText);
  }
  return std::nullopt;
}

}  // namespace quorvelle::shell
