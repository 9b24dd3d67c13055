// URLs as the WHATWG URL Standard parses them, for the schemes the program
// handles: http, https, ws, wss, ftp and file (its "special" schemes). Input with
// any other scheme, or no scheme, is refused (a relative reference needs a
// base, and there is none here).
//
//   auto u = lib::parse_url(" HTTPS://Bücher.DE:443/a/../b c ");
//   u->href()  == "https://xn--bcher-kva.de/b%20c"
//   u->host    == "xn--bcher-kva.de",  u->port == std::nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  /// Serialised host: a lower-case ASCII domain, a dotted IPv4 address, or an
  /// IPv6 address in brackets ("[::1]"). Empty only for file URLs.
  std::string host;
  /// Absent when it is the scheme's default port (or none was given).
  std::optional<std::uint16_t> port;
  std::string path;  // begins with "/"; at least "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  /// The serialised URL.
  std::string href() const;
  /// The port, or the scheme's default port (none for file).
  std::optional<std::uint16_t> port_or_default() const;
};

/// Parses `input` by the URL Standard's basic parser without a base URL.
/// Nothing when it fails or its scheme is none of those six.
std::optional<Url> parse_url(std::string_view input);

/// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

}  // namespace quorvelle::lib
