// The device side for a machine that is not a phone: pairing with an agent from an invite,
// and opening end-to-end TLS sessions to a paired agent through the relay.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "identity/identity.h"
#include "pairing/exchange.h"
#include "pairing/window.h"
#include "tunnel/relay_dial.h"
#include "tunnel/stream.h"
#include "tunnel/tls.h"

namespace tolvane::tunnel {

// "this device is not paired with that computer (pair it again)"
extern const Error ErrNotPaired;
// "the computer's key does not match the one paired with"
extern const Error ErrWrongAgent;

struct ClientTimings {
  base::Duration pairingLimit = std::chrono::seconds(60);
  base::Duration finish = std::chrono::seconds(5);
  base::Duration greeting = std::chrono::seconds(15);  // handshake and greeting of Open
  base::Duration ready = std::chrono::seconds(20);     // the relay's go-ahead
  base::Duration upgrade = kUpgradeLimit;              // the relay's answer to the upgrade
  base::Duration sessionIdle = std::chrono::seconds(20);      // an open session silent this long is pinged
  base::Duration sessionPongLimit = std::chrono::seconds(10); // and dropped when nothing answers within this
};

class Client {
 public:
  Relay relay;
  identity::IdentityPtr Identity;
  ClientTimings timings;
  // Told, as each stage of Pair begins, what it now waits for (one line of text); may be empty.
  std::function<void(std::string_view)> Progress;

  // Pairs with the agent of the invite under the given device name.
  boost::asio::awaitable<std::pair<pairing::Response, Error>> Pair(base::Context ctx, pairing::Invite inv,
                                                                   std::string deviceName) const;
  // Opens a session to the agent whose key is agentKey; the Remote carries the session.
  boost::asio::awaitable<Result<RemotePtr>> Open(base::Context ctx, base::Bytes agentKey) const;

  Result<TLSConfig> tlsConfig(const base::Bytes& agentKey) const;
};

}  // namespace tolvane::tunnel
