#include "tunnel/websocket.h"

#include <fmt/format.h>

namespace tolvane::tunnel {

std::string CloseError::text() const {
  if (reason.empty()) return fmt::format("websocket: close {}", code);
  return fmt::format("websocket: close {} {}", code, reason);
}

}  // namespace tolvane::tunnel
