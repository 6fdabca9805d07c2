#include "wire/ws_handshake.h"

#include <array>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tolvane::ws {

namespace {

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string errorText(boost::beast::websocket::error e) { return boost::system::error_code(e).message(); }

}  // namespace

bool validKey(std::string_view key) {
  // 16 bytes: 21 full characters, one that holds the last byte's top 2 bits (its low 4 bits
  // zero), and "==".
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!isBase64(key[i])) return false;
  }
  const char last = key[21];
  return last == 'A' || last == 'Q' || last == 'g' || last == 'w';
}

std::string acceptFor(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += kGUID;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out;
  int n = EVP_EncodeBlock(out.data(), digest.data(), int(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), std::size_t(n));
}

std::string checkAnswer(const UpgradeAnswer& a, std::string_view key) {
  using E = boost::beast::websocket::error;
  namespace http = boost::beast::http;
  if (a.version != 11) return errorText(E::bad_http_version);
  if (!http::token_list(a.connection).exists("upgrade")) return errorText(E::no_connection_upgrade);
  if (!boost::beast::iequals(a.upgrade, "websocket")) return errorText(E::no_upgrade_websocket);
  if (a.accept.empty()) return errorText(E::no_sec_accept);
  const std::string want = acceptFor(key);
  for (std::string_view v : a.accept) {
    if (v != want) return errorText(E::bad_sec_accept);
  }
  if (a.extensions) return "the answer agrees to an extension that was not asked for";
  if (a.protocol) return "the answer names a subprotocol that was not asked for";
  return {};
}

}  // namespace tolvane::ws
