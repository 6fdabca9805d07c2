#include "tunnel/relay_dial.h"

#include <array>
#include <chrono>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace tolvane::tunnel {

using base::Context;

std::string RefusedError::text() const { return fmt::format("relay refused {}: {} {}", Path, Status, Reason); }

std::string oneLine(std::string_view body) {
  // A balancer's HTML error page spreads over lines; a log line holds one.
  std::string out;
  bool space = false;
  for (unsigned char c : base::trimSpace(body)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += char(c < 0x20 || c == 0x7f ? '?' : c);
  }
  return out;
}

std::string joinURL(std::string_view relayURL, std::string_view path) {
  while (!relayURL.empty() && relayURL.back() == '/') relayURL.remove_suffix(1);
  std::string out(relayURL);
  out += path;
  return out;
}

asio::awaitable<Result<WebSocketPtr>> dialRelay(Context ctx, std::string relayURL, std::string path,
                                                std::string authorization, base::Duration upgradeLimit, bool earlyData) {
  HandshakeResponse refused;
  DialOptions opts;
  opts.upgradeLimit = upgradeLimit;
  opts.earlyData = earlyData;
  auto ws = co_await dialWebSocket(ctx, joinURL(relayURL, path), std::move(authorization), &refused, opts);
  if (ws) co_return ws;
  if (refused.status == 0 || refused.status == 101) co_return ws.error();
  RefusedError e;
  e.Path = std::move(path);
  e.Status = std::move(refused.statusText);
  e.Reason = oneLine(refused.body);
  if (auto t = parseHTTPDate(refused.date)) e.RelayTime = *t;
  co_return Error::record(std::move(e));
}

asio::awaitable<Result<WebSocketPtr>> Connect(Context ctx, Relay relay, std::string mode,
                                              std::string agentID, base::Duration readyLimit, base::Duration upgradeLimit,
                                              std::function<void()> upgraded) {
  std::string path = "/v1/" + mode + "/" + agentID;
  // A session request may go as early data: the relay refuses its early data a second time.
  // A pairing request, rare and not in a hurry, does not.
  auto dialed = co_await dialRelay(ctx, relay.URL, path, "Bearer " + relay.Token, upgradeLimit, mode == "connect");
  if (!dialed) co_return dialed.error();
  WebSocketPtr ws = *dialed;
  if (upgraded) upgraded();

  Context wait = ctx.withTimeout(readyLimit);
  auto reg = wait.onCancel([weak = std::weak_ptr<WebSocket>(ws)] {
    if (auto w = weak.lock()) w->abort();
  });
  for (;;) {
    // Control messages are small; longer text cannot be one and is skipped like binary data.
    Result<Message> msg = Error();
    if (!wait.done()) msg = co_await readMessage(*ws, 4096);
    if (wait.done() || !msg) {
      ws->abort();
      co_return describe(wait.done() ? Error::wrap("read from relay: ", wait.err()) : msg.error());
    }
    if (msg->type != MessageType::Text || msg->tooLong) continue;
    auto m = decodeControl(msg->bytes);
    if (m && m->Type == "ready") {
      reg.release();
      co_return ws;
    }
  }
}

Error describe(const Error& err) {
  if (const auto* c = err.as<CloseError>()) {
    if (!c->reason.empty()) return Error::make(fmt::format("relay closed the connection: {} ({})", c->reason, c->code));
    return Error::make(fmt::format("relay closed the connection ({})", c->code));
  }
  return err;
}

Error quiet(const Error& err) {
  if (!err || err.is(base::ErrEOF) || err.is(base::ErrClosedConn) || err.is(base::ErrCanceled) ||
      err.hasCode(asio::error::eof) || err.hasCode(asio::error::operation_aborted)) {
    return Error();
  }
  // Code 1000 counts as an ordinary ending even when the close carries a reason; other codes go on
  // to describe.
  if (const auto* c = err.as<CloseError>(); c != nullptr && c->code == 1000) return Error();
  return describe(err);
}

// Fits the result of quiet, where an ordinary ending has become an empty Error.
std::string errOrDone(const Error& err) { return err ? err.text() : std::string("closed normally"); }

}  // namespace tolvane::tunnel
