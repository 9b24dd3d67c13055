#include "agents/sync_url.hpp"

#include "lib/url.hpp"

namespace quorvelle::agents {
namespace {

// Whether the text holds white space, a control character or one of the
// eight characters that could change what a CLI does with its config.
bool has_forbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
      case '$':
      case '{':
      case '}':
      case '"':
      case '\\':
      case '<':
      case '>':
      case '`':
        return true;
      default:
        break;
    }
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if ((n >= 0x80 && n <= 0x9f) || n == 0x85 || n == 0xA0) return true;  // C1 controls, NEL, NBSP
    }
    if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") return true;  // U+1680
    if (c == 0xE2 && i + 2 < s.size()) {
      auto n1 = static_cast<unsigned char>(s[i + 1]), n2 = static_cast<unsigned char>(s[i + 2]);
      if (n1 == 0x80 && (n2 <= 0x8A || n2 == 0xA8 || n2 == 0xA9 || n2 == 0xAF))
        return true;                              // U+2000..200A, 2028, 2029, 202F
      if (n1 == 0x81 && n2 == 0x9F) return true;  // U+205F
    }
    if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") return true;  // U+3000
  }
  return false;
}

// Whether `url` begins with a scheme (an ASCII letter, then letters, digits,
// "+", "-" or ".", then ":") that the URL module does not parse (none of its six).
bool other_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return !lib::is_special_scheme(scheme);
}

}  // namespace

std::optional<std::string> check_sync_url(std::string_view url) {
  if (url.size() > 2048) return std::string("URL is too long");
  if (has_forbidden(url)) return std::string("URL contains characters that are not allowed");
  auto u = lib::parse_url(url);
  // The URL module parses the six special schemes only; a URL of another
  // scheme fails the scheme rule rather than the parse.
  if (!u) return std::string(other_scheme(url) ? "URL must start with https://" : "URL is not valid");
  if (!u->username.empty() || !u->password.empty()) {
    return std::string("URL must not contain credentials; use a bearer token variable");
  }
  if (u->scheme == "http") {
    if (u->host == "localhost" || u->host == "127.0.0.1" || u->host == "[::1]") return std::nullopt;
    return std::string("Plain http is only allowed for localhost; use https");
  }
  if (u->scheme == "https" && !u->host.empty()) return std::nullopt;
  return std::string("URL must start with https://");
}

std::string normalize_mcp_url(std::string_view url) {
  auto u = lib::parse_url(url);
  std::string out = u ? u->href() : std::string(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace quorvelle::agents
