// The HTTP side of a relay connection and the WebSocket it becomes, for either transport.
// Included only by serve_ws.cpp and serve_wss.cpp, which build it for one transport each.
#pragma once

#include <optional>
#include <type_traits>

#include <openssl/ssl.h>

#include "base/text.h"
#include "relay/frame_peer.h"
#include "wire/ws_handshake.h"
#include "relay/server_impl.h"

namespace tolvane::relay {

// The answer to a WebSocket upgrade request, with Beast's checks and words: a 101, or the
// refusal (400, or 426 for another protocol version) with result set to why.
inline http::response<http::string_body> upgradeAnswer(const http::request<http::empty_body>& req, base::Duration offset,
                                                       error_code& result) {
  http::response<http::string_body> res;
  res.version(req.version());
  auto refuse = [&](websocket::error e, http::status status = http::status::bad_request) {
    result = e;
    res.result(status);
    if (status == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
    res.body() = result.message();
    res.prepare_payload();
  };
  auto hasToken = [&](http::field f, std::string_view token) {
    auto it = req.find(f);
    return it != req.end() && http::token_list{it->value()}.exists(token);
  };
  result = {};
  if (req.version() != 11) {
    refuse(websocket::error::bad_http_version);
  } else if (req.method() != http::verb::get) {
    refuse(websocket::error::bad_method);
  } else if (!req.count(http::field::host)) {
    refuse(websocket::error::no_host);
  } else if (!req.count(http::field::connection)) {
    refuse(websocket::error::no_connection);
  } else if (!hasToken(http::field::connection, "upgrade")) {
    refuse(websocket::error::no_connection_upgrade);
  } else if (!req.count(http::field::upgrade)) {
    refuse(websocket::error::no_upgrade);
  } else if (!hasToken(http::field::upgrade, "websocket")) {
    refuse(websocket::error::no_upgrade_websocket);
  } else if (!req.count(http::field::sec_websocket_key)) {
    refuse(websocket::error::no_sec_key);
  } else if (!ws::validKey(req[http::field::sec_websocket_key])) {
    refuse(websocket::error::bad_sec_key);
  } else if (!req.count(http::field::sec_websocket_version)) {
    refuse(websocket::error::no_sec_version);
  } else if (req[http::field::sec_websocket_version] != "13") {
    refuse(websocket::error::bad_sec_version, http::status::upgrade_required);
  } else {
    res.result(http::status::switching_protocols);
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "upgrade");
    res.set(http::field::sec_websocket_accept, ws::acceptFor(req[http::field::sec_websocket_key]));
  }
  res.set(http::field::server, kServerName);
  res.set(http::field::date, httpDate(std::chrono::system_clock::now() + offset));
  return res;
}

// Writes the answer to an upgrade request within limit; why it was refused, or how the write
// failed. accepted() runs once the request is known good, before the answer is written. A
// coroutine of its own: the answer is not kept in the frame of the connection's.
template <class S, class F>
asio::awaitable<error_code> writeUpgradeAnswer(S& out, const http::request<http::empty_body>& req, base::Duration offset,
                                               base::Duration limit, F accepted) {
  error_code why;
  auto res = upgradeAnswer(req, offset, why);
  if (!why) accepted();
  beast::get_lowest_layer(out).expires_after(limit);
  auto [ec, n] = co_await http::async_write(out, res, use);
  beast::get_lowest_layer(out).expires_never();
  co_return why ? why : ec;
}

template <class S>
asio::awaitable<void> Server::Impl::serveHTTP(S stream, std::string remote, ConnHandle& handle) {
  auto self = shared_from_this();
  auto close = [s = &stream] { beast::get_lowest_layer(*s).close(); };
  handle.set(close, close);

  beast::flat_buffer buf;
  std::optional<http::request_parser<http::empty_body>> parser(std::in_place);
  parser->header_limit(kMaxRequestHeader);
  beast::get_lowest_layer(stream).expires_at(handle.handshakeDeadline());
  auto [ec, n] = co_await http::async_read(stream, buf, *parser, use);
  if (ec) {
    if (stopping) co_return;
    if (ec == http::error::end_of_stream && buf.size() == 0) co_return;  // connected and left: a port probe
    auto first = static_cast<const std::uint8_t*>(buf.data().data());
    if (buf.size() > 0 && looksLikeProxyHeader(std::span<const std::uint8_t>(first, buf.size()))) {
      countRefusal("proxy_not_allowed");
      logRefusal("proxy headers from unlisted addresses", handle.source(),
                 "refused a PROXY header from {}: not a listed load balancer", remote);
      co_return;
    }
    if (ec == beast::error::timeout) {
      countRefusal("request_timeout");
      logRefusal("no request in time", handle.source(), "bad request from {}: no request within {}", remote,
                 base::formatDuration(cfg.HandshakeLimit));
      co_return;
    }
    countRefusal("bad_request");
    logRefusal("bad requests", handle.source(), "bad request from {}: {}", remote, ec.message());
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      co_await answer(stream, http::status::bad_request, 11, false, "bad request");
    }
    co_return;
  }
  auto& req = parser->get();
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));

  // A request in early data (TLS 1.3 0-RTT here, or passed on by a TLS-terminating proxy before
  // its client's handshake was done) may be a replay. Only requests that a replay cannot turn
  // into anything are served at once (earlyDataSafe); any other waits for the client's Finished
  // here, and is answered 425 Too Early when a proxy sent it (the proxy or its client sends it
  // again after the handshake). A request that reaches the relay directly yet carries the mark
  // is taken as proxied: the stricter rule.
  bool early = false;  // served before this connection's client has finished its handshake
  if constexpr (!std::is_same_v<S, beast::tcp_stream>) early = stream.inEarlyData();
  const bool proxiedEarly = markedEarly(req);
  if ((early || proxiedEarly) && !earlyDataSafe(req.method(), path, !proxiedEarly)) {
    if (proxiedEarly) {
      countRefusal("too_early");
      logRefusal("answered 425", handle.source(), "refused {} from {}: sent in early data",
                 truncateUTF8(path, kMaxLoggedText), remote);
      co_await answer(stream, kTooEarly, req.version(), false, "too early: send the request again after the handshake");
      co_return;
    }
    if constexpr (!std::is_same_v<S, beast::tcp_stream>) {
      if (auto hec = co_await stream.finishHandshake()) {
        if (!stopping) {
          countRefusal("tls_handshake");
          logRefusal("failed tls handshakes", handle.source(), "tls handshake with {} failed: {}", remote, hec.message());
        }
        co_return;
      }
    }
    early = false;
  }

  if (path == kHealthPath) {
    // Answered the same way whatever else the request asks for: it never reaches the routing.
    bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      co_await answer(stream, http::status::method_not_allowed, req.version(), head, "method not allowed");
    } else {
      auto [status, body] = health();
      co_await answer(stream, status, req.version(), head, body);
    }
    co_return;
  }

  if (!websocket::is_upgrade(req)) {
    bool head = req.method() == http::verb::head;
    if (path == "/" && (req.method() == http::verb::get || head)) {
      co_await answer(stream, http::status::ok, req.version(), head, "tolvane relay\n");
    } else if (path == "/") {
      co_await answer(stream, http::status::method_not_allowed, req.version(), head, "method not allowed");
    } else if (path.starts_with("/v1/")) {
      countRefusal("not_websocket");
      logRefusal("answered 426", handle.source(), "refused {} {} from {}: not a websocket upgrade",
                 std::string_view(req.method_string()), truncateUTF8(path, kMaxLoggedText), remote);
      co_await answer(stream, http::status::upgrade_required, req.version(), head, "websocket upgrade required");
    } else {
      co_await answer(stream, http::status::not_found, req.version(), head, "not found");
    }
    co_return;
  }

  // A key that is not 16 bytes in base64 breaks the upgrade: refused before any routing.
  if (auto key = req[http::field::sec_websocket_key]; !key.empty() && !ws::validKey(key)) {
    const std::string why = error_code(websocket::error::bad_sec_key).message();
    countRefusal("websocket_handshake");
    logRefusal("failed websocket handshakes", handle.source(), "websocket handshake with {} failed: {}", remote, why);
    co_await answer(stream, http::status::bad_request, req.version(), false, why);
    co_return;
  }

  std::optional<PendingSlot> slot;
  auto decision = route(req, path, handle, slot);
  if (auto* refusal = std::get_if<Refusal>(&decision)) {
    auto status = static_cast<unsigned>(refusal->status);
    countRefusal(refusal->reason);
    logRefusal(fmt::format("answered {}", status), handle.source(), "refused {} from {}: {} {}",
               truncateUTF8(path, kMaxLoggedText), remote, status, truncateUTF8(refusal->body, kMaxLoggedText));
    co_await answer(stream, refusal->status, req.version(), false, refusal->body, refusal->authenticate);
    co_return;
  }
  Route r = std::get<Route>(std::move(decision));
  if constexpr (!std::is_same_v<S, beast::tcp_stream>) issueTicket(stream.native_handle(), r);
  std::shared_ptr<Session> claimed;
  if (r.kind == Route::Kind::AgentSession) {
    auto it = pending.find(r.sessionID);
    claimed = it->second;
    claim(claimed);
  }

  if (r.kind != Route::Kind::Control && cfg.SessionSocketBuffer > 0) {
    // Fixed sizes end the kernel's growing of them: a session whose far end stops reading then
    // holds this much, not megabytes. Sizes that keep full speed on fast links.
    auto& sock = beast::get_lowest_layer(stream).socket();
    int size = int(std::min<std::size_t>(cfg.SessionSocketBuffer, 64u << 20));
    error_code ignored;
    sock.set_option(asio::socket_base::receive_buffer_size(size), ignored);
    sock.set_option(asio::socket_base::send_buffer_size(size), ignored);
  }
  beast::get_lowest_layer(stream).expires_never();
  // From here on the WebSocket's own limits hold, and the connection mostly waits.
  if constexpr (!std::is_same_v<S, beast::tcp_stream>) stream.releaseInputWhileIdle();
  // Every kind of WebSocket is read and written by FramePeer; Beast only reads the request.
  auto sessionPeer = std::make_shared<FramePeer<S>>(
      std::move(stream), remote, r.kind == Route::Kind::Control ? cfg.MaxControlMessage : cfg.MaxMessage,
      cfg.IdleTimeout, cfg.HandshakeLimit);
  std::shared_ptr<Peer> peer = sessionPeer;
  handle.set([this, peer] { spawn(peer->close(closeReason(websocket::close_code::going_away, "relay shutting down"))); },
             [peer] { peer->abort(); });
  // What the next step waits for leaves before this connection's answer is written: a client's
  // agent hears of the request (reaching its target and dialling back are what the client
  // waits for), and an agent's session connection joins, so the client hears "ready". Frames
  // for this connection (a "ready", a close, the client's first bytes) wait for the answer.
  auto answering = co_await sessionPeer->holdWrites();
  std::shared_ptr<Session> waiting;
  websocket::close_reason refusal;
  error_code aec = co_await writeUpgradeAnswer(sessionPeer->stream(), req, cfg.ClockOffset, cfg.HandshakeLimit, [&] {
    if (r.kind == Route::Kind::Client) waiting = openSession(sessionPeer, r.agentID, r.mode, *slot, refusal);
    if (claimed) joinSession(sessionPeer, claimed);
  });
  // Served from early data: the client's Finished is still due by the handshake deadline (the
  // TLS layer lifts the limit once it is in); a replay, which cannot send it, ends there.
  if (early) beast::get_lowest_layer(sessionPeer->stream()).expires_at(handle.handshakeDeadline());
  handle.endHandshake();
  parser.reset();
  buf = beast::flat_buffer();
  if (aec) {
    countRefusal("websocket_handshake");
    logRefusal("failed websocket handshakes", handle.source(), "websocket handshake with {} failed: {}", remote,
               aec.message());
    if (claimed) sessionEnded(claimed, Session::Side::Agent, aec, *peer);
    if (waiting) sessionEnded(waiting, Session::Side::Client, aec, *peer);
    peer->abort();
    co_return;
  }
  sessionPeer->start();
  answering.release();
  if (stopping) {
    if (waiting) {
      endWaiting(waiting, closeReason(websocket::close_code::going_away, "relay shutting down"));
    } else {
      co_await peer->close(closeReason(websocket::close_code::going_away, "relay shutting down"));
    }
    co_return;
  }
  switch (r.kind) {
    case Route::Kind::Control:
      co_await serveControl(peer, r.agentID);
      break;
    case Route::Kind::AgentSession:
      co_await serveAgentSession(sessionPeer, claimed);
      break;
    case Route::Kind::Client:
      co_await serveClient(sessionPeer, std::move(waiting), refusal);
      break;
  }
}

// A plain HTTP answer, after which the connection ends.
template <class S>
asio::awaitable<void> Server::Impl::answer(S& stream, http::status status, unsigned version, bool head, std::string_view body,
                             std::string_view authenticate) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::server, kServerName);
  res.set(http::field::date, httpDate(now()));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  if (!authenticate.empty()) res.set(http::field::www_authenticate, authenticate);
  if (status == kTooEarly) res.reason("Too Early");
  if (status == http::status::upgrade_required) {
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade, close");
  }
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  if (head) res.body().clear();
  beast::get_lowest_layer(stream).expires_after(cfg.HandshakeLimit);
  http::response_serializer<http::string_body> sr(res);
  if (head) sr.split(true);
  error_code ec;
  if (head) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, use);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, sr, use);
  }
  if (ec) co_return;
  if constexpr (std::is_same_v<S, beast::tcp_stream>) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    co_await stream.shutdown();
  }
}

}  // namespace tolvane::relay
