// Control messages between the agent and the relay.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::tunnel {

using base::Result;

// Control messages on the control connection and session connections: members type,
// session, mode, reason in that order, empty ones left out; decoding ignores unknown members
// and the case of member names, and a message that is not an object fails.
struct ControlMessage {
  std::string Type;
  std::string Session;
  std::string Mode;
  std::string Reason;
};
std::string encodeControl(const ControlMessage& m);
Result<ControlMessage> decodeControl(std::string_view text);

// The 14-byte end-of-stream marker {"type":"eof"}.
inline constexpr std::string_view eofMessage = R"({"type":"eof"})";

}  // namespace tolvane::tunnel
