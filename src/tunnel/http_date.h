// The Date header of an HTTP response.
#pragma once

#include <optional>
#include <string_view>

#include "base/text.h"

namespace tolvane::tunnel {

// Parses an HTTP Date header in the IMF-fixdate, RFC 850 and asctime forms; nullopt otherwise.
std::optional<base::Time> parseHTTPDate(std::string_view text);

}  // namespace tolvane::tunnel
