// Short names for the networking types used across the MCP server.
#pragma once

#include "lib/json.hpp"
#include "lib/runtime.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorvelle::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace quorvelle::mcp
