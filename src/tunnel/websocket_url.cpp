#include "tunnel/websocket_url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tolvane::tunnel {


std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

namespace {

// Fills out from url; gives why the URL cannot be used, or nothing.
std::string splitWebSocketURL(std::string_view url, WebSocketURL& out) {
  auto bad = [](std::string_view why) { return std::string(why); };
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss" || scheme == "https") {
    out.secure = true;
    out.port = "443";
  } else if (scheme == "ws" || scheme == "http") {
    out.port = "80";
  } else {
    return bad("the scheme must be ws, wss, http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("credentials in the URL are not supported");
  out.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the IPv6 address");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad("no host");
  if (authority.find(':') != std::string_view::npos && authority.back() == ':') return bad("empty port");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535) {
      return bad("bad port");
    }
    out.port = std::string(port);
  }
  out.host = std::string(host);
  out.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return {};
}

}  // namespace

Result<WebSocketURL> parseWebSocketURL(std::string_view url) {
  WebSocketURL out;
  if (std::string why = splitWebSocketURL(url, out); !why.empty()) {
    return Error::make(fmt::format("bad relay URL {}: {}", base::quote(url), why));
  }
  return out;
}

std::string webSocketURLProblem(std::string_view url) {
  WebSocketURL out;
  return splitWebSocketURL(url, out);
}

}  // namespace tolvane::tunnel
