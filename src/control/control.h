// The local control channel between a running agent and the programs of the signed-in user
// (the tray, and the console commands pair, devices and revoke): one JSON request and one JSON
// response per connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "control/transport.h"

namespace tolvane::control {

namespace asio = boost::asio;
using base::Result;

// The client's answer when nothing listens on the address.
extern const base::Error ErrNotRunning;  // "the Tolvane agent is not running"

// How long the agent gives one connection to send its request and take the response.
inline constexpr base::Duration serverDeadline = std::chrono::seconds(10);
// The largest request the agent reads.
inline constexpr std::size_t maxRequest = 4096;

struct Request {
  // Not an aggregate on purpose: GCC 12 mishandles aggregate temporaries inside co_await
  // expressions (co_await Call(ctx, addr, Request{...}) freed a bad pointer), and callers
  // build requests in exactly that place.
  Request() = default;
  Request(std::string op, std::string device = {}) : Op(std::move(op)), Device(std::move(device)) {}

  std::string Op;      // "status", "pair", "devices" or "revoke"
  std::string Device;  // revoke: the name or fingerprint
  bool operator==(const Request&) const = default;
};

// A paired device as users see it.
struct Device {
  std::string Name;
  std::string Fingerprint;  // first 8 characters of the device's ID
  base::Time Paired{};
  bool operator==(const Device&) const = default;
};

// The agent's state.
struct Status {
  bool Online = false;  // the control connection to the relay is up
  std::string ID;
  std::string Name;
  std::string Target;
  std::string Proto;  // "rdp" or "vnc"
  std::string Relay;
  std::string Setup;  // a set-up problem code, or empty
  bool operator==(const Status&) const = default;
};

struct Response {
  std::string Error;
  std::optional<control::Status> Status;
  std::string Invite;
  base::Time Expires{};  // the zero value (epoch) means none
  std::vector<control::Device> Devices;
  bool operator==(const Response&) const = default;
};

// What a pairing request gives: the invite URI and when it stops working.
struct Invitation {
  std::string URI;
  base::Time Expires{};
};

// What the agent answers with. The server calls it from one task per connection, so an
// implementation must be safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<control::Status> Status() = 0;
  virtual asio::awaitable<Result<Invitation>> Pair() = 0;
  virtual asio::awaitable<Result<std::vector<Device>>> Devices() = 0;
  // The devices removed (none when nothing matches).
  virtual asio::awaitable<Result<std::vector<Device>>> Revoke(std::string match) = 0;
};

// The wire forms: compact, members in order, empty optional members left out.
std::string encodeRequest(const Request& r);
std::string encodeResponse(const Response& r);
// null gives an empty record; anything but an object, or a member of the wrong type, fails.
Result<Request> decodeRequest(const boost::json::value& v);
Result<Response> decodeResponse(const boost::json::value& v);

// Builds the response to one request (exact, case-sensitive op names).
asio::awaitable<Response> handle(Request req, Handler& h);

// Serves one connection: reads one request of at most maxRequest bytes within `limit`,
// answers it and closes. Anything unreadable is dropped without a reply. The connection also
// ends when ctx does.
asio::awaitable<void> serveOne(base::Context ctx, std::unique_ptr<Conn> conn, std::shared_ptr<Handler> h,
                               base::Duration limit = serverDeadline);

// Accepts connections until ctx ends (then it closes the listener and returns no error) or
// accepting fails (then it closes the listener and returns that error). Each connection is
// served in its own task.
asio::awaitable<Result<void>> Serve(base::Context ctx, std::shared_ptr<Listener> ln, std::shared_ptr<Handler> h,
                                    base::Duration limit = serverDeadline);

// Sends one request to the agent at addr and reads its response. The error is ErrNotRunning
// when no agent listens, "cannot reach the Tolvane agent: ..." when the address cannot be
// opened otherwise (on Windows also when a program other than the agent serves the pipe: no
// request goes to it), and exactly the agent's text when the response carries an error (the
// response is returned as well). Without a deadline on ctx the exchange gets 10 seconds.
// With maxResponse, an answer that has not ended within that many bytes fails.
asio::awaitable<std::pair<Response, base::Error>> Call(base::Context ctx, std::string addr, Request req,
                                                       std::size_t maxResponse = 0);

}  // namespace tolvane::control
