// The Date header of a relay's refusal (the agent corrects its clock by it), in the three HTTP
// forms, and the RFC 3339 times of the device and control records.
#include "base/text.h"
#include "fuzz_util.h"
#include "relay/auth.h"
#include "tunnel/http_date.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (auto t = tunnel::parseHTTPDate(in)) {
    fuzz::require(*t == std::chrono::floor<std::chrono::seconds>(*t), "an HTTP date is whole seconds");
    auto again = tunnel::parseHTTPDate(relay::httpDate(*t));
    fuzz::require(again && *again == *t, "the relay's form of a date reads back the same");
  }
  if (auto t = base::parseRFC3339(in)) {
    auto again = base::parseRFC3339(base::formatRFC3339(*t));
    fuzz::require(again && *again == *t, "an RFC 3339 time survives its formatting");
  }
  return 0;
}
