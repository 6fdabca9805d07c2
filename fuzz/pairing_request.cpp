// The pairing exchange inside TLS: the request line a device sends the agent (the agent's side,
// up to its device file) and the answer line the agent sends back (the client's side).
#include <chrono>

#include "base/encoding.h"
#include "base/text.h"
#include "fuzz_util.h"
#include "pairing/exchange.h"
#include "pairing/window.h"
#include "tunnel/agent.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = fuzz::text(data, size);

  if (auto req = pairing::decodeRequest(line)) {
    // What Agent::redeem does with it before it writes the device file.
    auto now = pairing::Clock::now();
    if (auto secret = base::decodeBase64URL(req->Secret)) {
      auto w = pairing::NewWindow(now);
      fuzz::require(bool(w), "a window opens");
      base::Error err = (*w)->Redeem(*secret, now);
      fuzz::require(err.is(pairing::ErrWrongSecret), "a guessed secret is wrong");
    }
    std::string name = tunnel::deviceName(req->Name);
    fuzz::require(!name.empty(), "a device always gets a name");
    fuzz::require(base::runeCount(name) <= 64, "a device name has at most 64 characters");
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      fuzz::require(u >= 0x20 && u != 0x7F, "a device name has no control characters");
    }
    fuzz::require(fuzz::validUTF8(name), "a device name is UTF-8");
    fuzz::require(base::safeText(name) == name, "a device name has no C1, format or bidirectional characters");
    auto back = pairing::decodeRequest(pairing::encodeRequest(*req));
    fuzz::require(back && back->Secret == req->Secret && back->Name == req->Name, "a request survives its encoding");
  }

  if (auto resp = pairing::decodeResponse(line)) {
    auto back = pairing::decodeResponse(pairing::encodeResponse(*resp));
    fuzz::require(back && back->OK == resp->OK && back->Name == resp->Name && back->Proto == resp->Proto &&
                      back->Error == resp->Error,
                  "an answer survives its encoding");
  }
  return 0;
}
