// The invite URI a client is given to pair (client -pair, or a phone scanning the QR code).
#include "fuzz_util.h"
#include "pairing/window.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inv = pairing::ParseURI(fuzz::text(data, size));
  if (!inv) {
    fuzz::require(!inv.error().text().empty(), "a refused code says why");
    return 0;
  }
  fuzz::require(inv->Secret.size() == pairing::SecretSize, "the secret has its size");
  fuzz::require(inv->Proto == "rdp" || inv->Proto == "vnc", "the protocol is known");
  fuzz::require(inv->AgentID().size() == 26, "the agent key gives an ID");
  // The code the agent would print for what this one carries reads back the same.
  auto again = pairing::ParseURI(inv->URI());
  fuzz::require(bool(again), "a printed code parses");
  fuzz::require(again->Relay == inv->Relay && again->AgentKey == inv->AgentKey && again->Secret == inv->Secret &&
                    again->Name == inv->Name && again->Proto == inv->Proto,
                "a printed code carries the same values");
  return 0;
}
