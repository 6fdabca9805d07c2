// The pairing exchange inside the TLS session: one request line from the device, one
// response line from the agent, each compact JSON followed by a line feed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::pairing {

// Device to agent.
struct Request {
  std::string Secret;  // "secret": the invite's secret in base64url without padding
  std::string Name;    // "name": the name the device asks to be known by
};

// Agent to device.
struct Response {
  bool OK = false;     // "ok": always written; true only on success
  std::string Name;    // "name": on success, the computer's display name; left out when empty
  std::string Proto;   // "proto": on success, "rdp" or "vnc"; left out when empty
  std::string Error;   // "error": on failure, a message for the device's user; left out when empty
};

// Compact JSON without the line feed.
std::string encodeRequest(const Request& r);
std::string encodeResponse(const Response& r);

// One JSON value (white space around it allowed, so a line with its line feed is fine).
// null gives an empty record; another type than an object, a member of the wrong type, or
// text after the value fails.
base::Result<Request> decodeRequest(std::string_view text);
base::Result<Response> decodeResponse(std::string_view text);

}  // namespace tolvane::pairing
