// The desktop client command: pairs with a computer, then serves a local RDP/VNC port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace tolvane::agentcmd {

// One computer this client has paired with.
struct pairedAgent {
  std::string ID;
  base::Bytes Key;
  std::string Name;
  std::string Proto;
};

// The pairings file's form: a JSON array of {"id", "key", "name", "proto"} objects.
std::string encodePairings(const std::vector<pairedAgent>& list);
base::Result<std::vector<pairedAgent>> decodePairings(std::string_view text);

base::Result<std::vector<pairedAgent>> loadPairings(const std::string& path);
base::Result<void> savePairing(const std::string& path, const pairedAgent& p);
base::Result<pairedAgent> choosePairing(const std::string& path, const std::string& to);
std::string errText(const base::Error& err);

}  // namespace tolvane::agentcmd
