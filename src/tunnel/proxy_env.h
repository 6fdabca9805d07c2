// The HTTP proxy for a relay connection, from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::tunnel {

using base::Error;
using base::Result;

// The proxy to use for host:port from the environment, as "host:port" with optional
// credentials, or none for a direct connection (localhost and loopback addresses are never
// proxied; NO_PROXY entries match a host, its subdomains, an IP, a CIDR range, an optional
// port, or "*").
struct ProxySetting {
  std::string host;
  std::string port;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasAuth = false;
};
Result<std::optional<ProxySetting>> proxyFromEnvironment(bool secure, std::string_view host, std::string_view port);

}  // namespace tolvane::tunnel
