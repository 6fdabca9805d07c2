// WebSocket URLs: what dialling needs of one, and why one cannot be dialled.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::tunnel {

using base::Error;
using base::Result;

// The parts of a WebSocket URL that dialling needs.
struct WebSocketURL {
  bool secure = false;
  std::string host;        // without brackets for IPv6
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path and query; "/" when empty
};
Result<WebSocketURL> parseWebSocketURL(std::string_view url);
// Why url can never be dialled ("no scheme", "bad port", ...), or empty when it can.
std::string webSocketURLProblem(std::string_view url);

// s with ASCII upper-case letters made lower case (schemes, host names).
std::string lower(std::string_view s);

}  // namespace tolvane::tunnel
