// The PROXY header a load balancer sends first (version 1 text or version 2 binary). A reader
// asks the parser how many bytes the header needs and reads exactly those, so the parser must
// never ask for a byte past the header's end, and must give the same answer for the header
// alone as for the header with the connection's next bytes behind it.
#include <span>

#include "fuzz_util.h"
#include "relay/proxy_protocol.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto whole = relay::parseProxyHeader(in);
  if (whole.state == relay::ProxyParse::State::Done) fuzz::require(whole.used <= size, "a header within the input");
  if (whole.state == relay::ProxyParse::State::NeedMore) fuzz::require(whole.need > size, "more asked than given");
  if (whole.state == relay::ProxyParse::State::Bad) fuzz::require(!whole.error.empty(), "a refusal says why");

  // The reader: exactly the bytes asked for, step by step.
  std::size_t have = 0;
  for (int steps = 0;; ++steps) {
    fuzz::require(steps < 200, "a header ends or fails within a bounded number of reads");
    auto p = relay::parseProxyHeader(in.first(have));
    if (p.state == relay::ProxyParse::State::NeedMore) {
      fuzz::require(p.need > have, "a reader always gets further");
      fuzz::require(p.need <= 16 + relay::kMaxProxyV2Body, "bounded reads");
      if (p.need > size) break;
      have = p.need;
      continue;
    }
    if (p.state == relay::ProxyParse::State::Done) {
      fuzz::require(p.used == have, "nothing read past the header");
      fuzz::require(whole.state == relay::ProxyParse::State::Done && whole.used == p.used && whole.source == p.source,
                    "the bytes after the header change nothing");
    } else {
      fuzz::require(whole.state == relay::ProxyParse::State::Bad, "a bad start is bad whatever follows");
    }
    break;
  }
  return 0;
}
