// The WebSocket upgrade's own headers (RFC 6455 section 4), without any I/O: the key a client
// sends, the accept value a server answers with, and what a client checks in a 101 answer.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolvane::ws {

// Whether key is a Sec-WebSocket-Key as the protocol has it: 16 bytes in base64 (24 characters).
bool validKey(std::string_view key);

// The Sec-WebSocket-Accept value that answers key.
std::string acceptFor(std::string_view key);

// The headers of a 101 answer that the client checks. The Sec-WebSocket-Accept lines are all
// given, since a second, different one makes the answer ambiguous.
struct UpgradeAnswer {
  unsigned version = 11;  // HTTP/1.1 as 11
  std::string_view connection;
  std::string_view upgrade;
  std::span<const std::string_view> accept;
  bool extensions = false;  // any Sec-WebSocket-Extensions line
  bool protocol = false;    // any Sec-WebSocket-Protocol line
};

// What is wrong with a 101 answer to a request that sent key and asked for no extension and
// no subprotocol; empty when nothing is.
std::string checkAnswer(const UpgradeAnswer& a, std::string_view key);

}  // namespace tolvane::ws
