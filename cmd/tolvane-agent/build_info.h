// Facts about the source that the build records (generated into the build tree); each is
// empty when unknown.
#pragma once

#include <string_view>

namespace tolvane::agentcmd::buildinfo {

extern const std::string_view revision;  // the commit identifier
extern const std::string_view modified;  // "true" when the source had uncommitted changes
extern const std::string_view time;      // the commit time, RFC 3339 in UTC

}  // namespace tolvane::agentcmd::buildinfo
