// The relay bench: an in-process agent and simulated phones that measure a relay and check
// that used invites, unpaired devices and revoked phones are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/text.h"
#include "pairing/store.h"

namespace tolvane::tunnel {
class Agent;
}

namespace tolvane::agentcmd {

// Waits a test may shorten; the command uses the defaults.
struct BenchTimings {
  base::Duration onlineLimit = std::chrono::seconds(15);
  base::Duration revokeLimit = std::chrono::seconds(5);
};
BenchTimings& benchTimings();

// The two steps of a revocation the bench drives, taken from the agent unless a test puts in
// faulty ones to see the bench's checks fire.
struct RevokeSteps {
  std::function<std::pair<std::vector<pairing::Device>, base::Error>(tunnel::Agent&, const std::string&)> remove;
  std::function<int(tunnel::Agent&, const std::string&)> endSessions;
};
RevokeSteps& benchRevokeSteps();

// The bench's local target, also used by the benchmarks under bench/: accepts until the
// listener is closed and serves each connection in a task of its own. The first byte is the
// command: "e" echoes until the peer ends its side; "d" and a count sends that many bytes;
// "u" and a count reads that many bytes, then answers one byte 1.
boost::asio::awaitable<void> serveTarget(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
// A command for serveTarget: the byte c and n as 8 big-endian bytes.
std::vector<std::uint8_t> command(char c, std::int64_t n);

}  // namespace tolvane::agentcmd
