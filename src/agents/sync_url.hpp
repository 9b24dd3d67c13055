// The URL rules of the MCP sync: which server URLs may be written into the
// agent CLIs' files, and the form in which two URLs are compared.
//
// URLs are parsed and serialised by the WHATWG URL Standard (lib/url.hpp):
// scheme and host in lower case, default ports dropped, "/" as the empty
// path of http(s). Schemes other than its six special ones do not parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::agents {

// Nothing when `url` may be synced, else the message ("URL is too long",
// "URL contains characters that are not allowed", "URL is not valid", "URL
// must not contain credentials; use a bearer token variable", "Plain http is
// only allowed for localhost; use https", "URL must start with https://").
std::optional<std::string> check_sync_url(std::string_view url);

// The URL's serialisation when it parses (lib::parse_url), else the text
// itself; then without trailing "/".
std::string normalize_mcp_url(std::string_view url);

}  // namespace quorvelle::agents
