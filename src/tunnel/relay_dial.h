// Relay connections: dialling, refusals, the client's wait for "ready", and error texts.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "tunnel/control_message.h"
#include "tunnel/http_date.h"
#include "tunnel/websocket.h"

namespace tolvane::tunnel {

// The relay answered the upgrade with an HTTP status other than 101.
struct RefusedError {
  std::string Path;
  std::string Status;     // "403 Forbidden"
  std::string Reason;     // first 200 bytes of the body, trimmed, on one line (oneLine)
  base::Time RelayTime;   // from the Date header; zero (epoch) when missing or unparsable
  std::string text() const;  // "relay refused %s: %s %s"
};

// How to reach the relay as a device.
struct Relay {
  std::string URL;
  std::string Token;
};

// A refusal's body as one line: trimmed, each run of white space (line ends included) one
// space, other control characters "?".
std::string oneLine(std::string_view body);
// relayURL without trailing "/" + path.
std::string joinURL(std::string_view relayURL, std::string_view path);

// Opens joinURL(relayURL, path) with the Authorization header. A refused upgrade (any HTTP
// status other than 101) is a RefusedError record; other failures come back unchanged. The
// relay has upgradeLimit to answer the upgrade request. earlyData: see DialOptions.
asio::awaitable<Result<WebSocketPtr>> dialRelay(base::Context ctx, std::string relayURL, std::string path,
                                                std::string authorization, base::Duration upgradeLimit = kUpgradeLimit,
                                                bool earlyData = false);
// Dials the relay as a device ("/v1/" + mode + "/" + agentID, "Bearer " + token) and waits up
// to readyLimit for {"type":"ready"}, skipping anything else; a failed wait drops the connection
// and returns describe() of the read error. upgraded, when set, is called once the relay has
// taken the connection, before the wait for "ready".
asio::awaitable<Result<WebSocketPtr>> Connect(base::Context ctx, Relay relay, std::string mode,
                                              std::string agentID, base::Duration readyLimit = std::chrono::seconds(20),
                                              base::Duration upgradeLimit = kUpgradeLimit,
                                              std::function<void()> upgraded = {});

// A relay close received from the peer gets its user-facing text; anything else is unchanged.
Error describe(const Error& err);
// No error for ordinary endings (EOF, closed connection, cancellation, close 1000); else describe.
Error quiet(const Error& err);
// The error's text, or "closed normally".
std::string errOrDone(const Error& err);

}  // namespace tolvane::tunnel
