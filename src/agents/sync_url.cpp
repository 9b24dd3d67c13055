#include "agents/sync_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quorvelle::agents {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

std::string host_text(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6: return "[" + u.host_ipv6_address().to_string() + "]";
    default: return lower(u.encoded_host());
  }
}

// Whether the text holds white space, a control character or one of the
// eight characters that could change what a CLI does with its config.
bool has_forbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
      case '$': case '{': case '}': case '"': case '\\': case '<': case '>': case '`': return true;
      default: break;
    }
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if ((n >= 0x80 && n <= 0x9f) || n == 0x85 || n == 0xA0) return true;  // C1 controls, NEL, NBSP
    }
    if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") return true;  // U+1680
    if (c == 0xE2 && i + 2 < s.size()) {
      auto n1 = static_cast<unsigned char>(s[i + 1]), n2 = static_cast<unsigned char>(s[i + 2]);
      if (n1 == 0x80 && (n2 <= 0x8A || n2 == 0xA8 || n2 == 0xA9 || n2 == 0xAF)) return true;  // U+2000..200A, 2028, 2029, 202F
      if (n1 == 0x81 && n2 == 0x9F) return true;  // U+205F
    }
    if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") return true;  // U+3000
  }
  return false;
}

}  // namespace

std::optional<std::string> check_sync_url(std::string_view url) {
  if (url.size() > 2048) return std::string("URL is too long");
  if (has_forbidden(url)) return std::string("URL contains characters that are not allowed");
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::string("URL is not valid");
  const urls::url_view& u = *parsed;
  if (!u.encoded_user().empty() || !u.encoded_password().empty()) {
    return std::string("URL must not contain credentials; use a bearer token variable");
  }
  std::string scheme = lower(u.scheme());
  if (scheme == "http") {
    if (!u.has_authority()) return std::string("URL is not valid");
    std::string host = host_text(u);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return std::nullopt;
    return std::string("Plain http is only allowed for localhost; use https");
  }
  if (scheme == "https" && u.has_authority() && !u.encoded_host().empty()) return std::nullopt;
  return std::string("URL must start with https://");
}

std::string normalize_mcp_url(std::string_view url) {
  std::string out;
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    out = std::string(url);
  } else {
    const urls::url_view& u = *parsed;
    std::string scheme = lower(u.scheme());
    out = scheme + ":";
    if (u.has_authority()) {
      out += "//";
      if (u.has_userinfo() && (!u.encoded_user().empty() || !u.encoded_password().empty())) {
        out += std::string(u.encoded_user());
        if (!u.encoded_password().empty()) out += ":" + std::string(u.encoded_password());
        out += "@";
      }
      out += host_text(u);
      if (u.has_port() && !u.port().empty() && u.port() != default_port(scheme)) out += ":" + std::string(u.port());
    }
    std::string path(u.encoded_path());
    if (path.empty() && special(scheme) && u.has_authority()) path = "/";
    out += path;
    if (u.has_query()) out += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace quorvelle::agents
