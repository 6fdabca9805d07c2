// The desktop client's pairings.json: read by every client run, rewritten by each client -pair.
#include "client_cmd.h"
#include "fuzz_util.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = agentcmd::decodePairings(fuzz::text(data, size));
  if (!list) {
    fuzz::require(!list.error().text().empty(), "a refused file says why");
    return 0;
  }
  // client -pair rewrites the file from what it read: every other pairing must survive.
  auto back = agentcmd::decodePairings(agentcmd::encodePairings(*list));
  fuzz::require(bool(back), "a written pairings file reads back");
  fuzz::require(back->size() == list->size(), "a written pairings file keeps every pairing");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& a = (*list)[i];
    const auto& b = (*back)[i];
    fuzz::require(a.ID == b.ID && a.Key == b.Key && a.Name == b.Name && a.Proto == b.Proto,
                  "a written pairing reads back the same");
  }
  return 0;
}
