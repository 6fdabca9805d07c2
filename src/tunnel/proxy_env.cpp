#include "tunnel/proxy_env.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "tunnel/websocket_url.h"

namespace tolvane::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string getenvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether ip lies in the CIDR range "addr/bits".
bool inCIDR(const asio::ip::address& ip, std::string_view cidr, bool& wasCIDR) {
  wasCIDR = false;
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  error_code ec;
  auto net = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int bits = std::stoi(std::string(bitsText));
  if (bits > (net.is_v4() ? 32 : 128)) return false;
  wasCIDR = true;
  if (net.is_v4() != ip.is_v4()) return false;
  auto bytesOf = [](const asio::ip::address& a) {
    std::vector<unsigned char> b;
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = a.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  auto x = bytesOf(ip), y = bytesOf(net);
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY lets host:port go direct.
bool bypassProxy(const std::string& noProxy, std::string host, std::string_view port) {
  host = lower(base::trimSpace(host));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool hostIsIP = !ec;
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(base::trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool wasCIDR = false;
    if (hostIsIP && inCIDR(ip, entry, wasCIDR)) return true;
    if (wasCIDR) continue;
    // Split an optional port: "host:port", "[v6]:port", or a bare IPv6 address.
    std::string phost = entry;
    std::string pport;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      phost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') pport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      phost = entry.substr(0, colon);
      pport = entry.substr(colon + 1);
    }
    if (phost.empty()) continue;
    auto pip = asio::ip::make_address(phost, ec);
    if (!ec) {
      if (hostIsIP && pip == ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and "*.example.com"
    // only the subdomains.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchSelf = phost.front() != '.';
    if (matchSelf) phost = "." + phost;
    bool match = (host.size() > phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0) ||
                 (matchSelf && host == phost.substr(1));
    if (match && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<ProxySetting>> proxyFromEnvironment(bool secure, std::string_view hostView, std::string_view port) {
  std::string host = lower(hostView);
  if (host == "localhost") return std::optional<ProxySetting>();
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) return std::optional<ProxySetting>();
  std::string proxy = secure ? getenvAny("HTTPS_PROXY", "https_proxy") : getenvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<ProxySetting>();
  if (bypassProxy(getenvAny("NO_PROXY", "no_proxy"), host, port)) return std::optional<ProxySetting>();

  auto bad = [&](std::string_view why) {
    return Error::make(fmt::format("invalid proxy address {}: {}", base::quote(proxy), why));
  };
  std::string_view rest = proxy;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (scheme != "http") return bad("only http:// proxies are supported");
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxySetting p;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    p.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(info.substr(colon + 1));
    p.hasAuth = true;
  }
  auto u = parseWebSocketURL("http://" + std::string(rest));
  if (!u) return bad("no usable host");
  p.host = u->host;
  p.port = u->port;
  return std::optional<ProxySetting>(std::move(p));
}

}  // namespace tolvane::tunnel
