// The agent's devices.json: read on every session handshake, pairing and revocation.
#include <cstdlib>
#include <ctime>

#include "fuzz_util.h"
#include "pairing/store.h"

using namespace tolvane;

namespace {

// The file keeps pairing times in the local zone; a zone on each side of UTC is tried.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = pairing::decodeDevices(fuzz::text(data, size));
  if (!list) {
    fuzz::require(!list.error().text().empty(), "a refused file says why");
    return 0;
  }
  for (const auto& d : *list) (void)d.Fingerprint();
  // A change rewrites the whole file from what was read: it must read back the same, or the
  // next change would lose every device.
  for (const char* tz : {"UTC-14", "UTC+12"}) {
    setZone(tz);
    auto back = pairing::decodeDevices(pairing::encodeDevices(*list));
    fuzz::require(bool(back), "a written device file reads back");
    fuzz::require(back->size() == list->size(), "a written device file keeps every device");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& a = (*list)[i];
      const auto& b = (*back)[i];
      fuzz::require(a.Name == b.Name && a.Key == b.Key && a.Paired == b.Paired, "a written device reads back the same");
    }
  }
  return 0;
}
