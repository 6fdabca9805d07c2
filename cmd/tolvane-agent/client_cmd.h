// The desktop client command: pairs with a computer, then serves a local RDP/VNC port.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"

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

// The invite URI that -pair gives: "-" reads one line from `in` (after a prompt on promptTo when
// `in` is a terminal), "@FILE" reads the file; anything else is the URI itself, which every user
// of the computer can read on the command line, so a warning goes to warn first.
base::Result<std::string> pairingURI(const std::string& value, std::istream& in, bool inIsTerminal,
                                     std::FILE* promptTo, const base::Logf& warn);

}  // namespace tolvane::agentcmd
