// Agents' control connections, clients' requests waiting for their agent, the join of the two
// sides of a session and the passing of its data.
#include <algorithm>

#include <openssl/rand.h>

#include "base/encoding.h"
#include "base/json.h"
#include "relay/server_impl.h"

namespace tolvane::relay {

const char* sideName(Session::Side s) { return s == Session::Side::Client ? "client" : "agent"; }
Session::Side otherSide(Session::Side s) {
  return s == Session::Side::Client ? Session::Side::Agent : Session::Side::Client;
}

std::string endText(const error_code& ec, const Peer& p) {
  if (ec == websocket::error::closed) {
    if (p.closing()) return "closed by the relay";
    return "closed by the peer (" + closeText(p.received()) + ")";
  }
  if (ec == beast::error::timeout) return "timed out (no answer to pings)";
  if (ec == websocket::error::message_too_big) return "sent a message over the size limit";
  if (isWebSocketError(ec)) return "protocol error: " + ec.message();
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
    return "connection lost";
  }
  return "connection failed: " + ec.message();
}

asio::awaitable<void> Server::Impl::serveControl(std::shared_ptr<Peer> peer, std::string id) {
  auto self = shared_from_this();
  auto conn = std::make_shared<AgentConn>(AgentConn{id, peer});
  auto& slot = agents[id];
  auto old = std::exchange(slot, conn);
  if (old) {
    logf("agent {} online from {}, replacing the connection from {}", id, peer->remote, old->peer->remote);
    spawn(old->peer->close(closeReason(websocket::close_code::policy_error, "replaced by a newer connection")));
  } else {
    logf("agent {} online from {}", id, peer->remote);
  }

  beast::flat_buffer buf;
  error_code ec;
  while (true) {
    auto p = co_await peer->readMessage(buf);
    if (p.ec) {
      ec = p.ec;
      break;
    }
    if (p.text) {
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      onControlMessage(id, text);
    }
    buf.consume(buf.size());
    if (buf.capacity() > 4096) buf.shrink_to_fit();
  }

  auto it = agents.find(id);
  if (it != agents.end() && it->second == conn) {
    agents.erase(it);
    logf("agent {} offline: {}", id, endText(ec, *peer));
  } else {
    logf("agent {}: replaced control connection from {} ended: {}", id, peer->remote, endText(ec, *peer));
  }
  if (ec != websocket::error::closed) peer->abort();
}

void Server::Impl::onControlMessage(const std::string& agentID, std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return;
  auto o = base::asObject(*v, "control message");
  if (!o || *o == nullptr) return;
  std::string type, session, reason;
  if (!base::readMember(**o, "type", type) || !base::readMember(**o, "session", session) ||
      !base::readMember(**o, "reason", reason)) {
    return;
  }
  if (type != "reject" || session.empty()) return;
  auto it = pending.find(session);
  if (it == pending.end() || it->second->agentID != agentID) {
    logf("agent {}: reject for unknown session {}", agentID, base::quote(truncateUTF8(session, 64)));
    return;
  }
  auto s = it->second;
  logf("session {}: rejected by the agent: {}", s->shortID(), base::quote(truncateUTF8(reason, kMaxLoggedText)));
  endWaiting(s, closeReason(websocket::close_code::internal_error, reason.empty() ? "rejected by the agent" : reason));
}

void Server::Impl::joinSession(std::shared_ptr<SessionPeer> peer, const std::shared_ptr<Session>& s) {
  if (s->state != Session::State::Claimed) return;
  s->agent = peer;
  s->state = Session::State::Joined;
  s->joinedAt = std::chrono::steady_clock::now();
  ++joined;
  ++metrics.joinedTotal;
  metrics.setUp(s->joinedAt - s->requestedAt);
  s->timer.cancel();
  spawn(tellReady(s));  // written before this returns: the client's link is idle while it waits
  logf("session {}: joined agent {} ({}) with client {}", s->shortID(), s->agentID, peer->remote, s->client->remote);
}

asio::awaitable<void> Server::Impl::tellReady(std::shared_ptr<Session> s) {
  auto ec = co_await s->client->send(kReady);
  if (ec && s->state == Session::State::Joined) sessionEnded(s, Session::Side::Client, ec, *s->client);
}

asio::awaitable<void> Server::Impl::serveAgentSession(std::shared_ptr<SessionPeer> peer, std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  if (s->agent != peer) {  // joinSession found it ended
    logf("session {}: agent connection from {} arrived after the session ended", s->shortID(), peer->remote);
    co_await peer->close(s->endReason);
    co_return;
  }
  co_await pump(s, Session::Side::Agent);
}

std::shared_ptr<Session> Server::Impl::openSession(std::shared_ptr<SessionPeer> peer, const std::string& agentID,
                                                  const std::string& mode, PendingSlot& slot,
                                                  websocket::close_reason& refusal) {
  auto requestedAt = std::chrono::steady_clock::now();
  auto agent = agents.find(agentID);
  if (agent == agents.end()) {
    logf("{} request for agent {} from {}: agent went offline", mode, agentID, peer->remote);
    refusal = closeReason(websocket::close_code::internal_error, "agent not online");
    return nullptr;
  }
  std::string sid;
  std::array<std::uint8_t, 16> raw;
  do {
    if (RAND_bytes(raw.data(), int(raw.size())) != 1) {
      logf("{} request for agent {} from {}: no random session ID", mode, agentID, peer->remote);
      refusal = closeReason(websocket::close_code::internal_error, "internal error");
      return nullptr;
    }
    sid = base::base64URL(raw);
  } while (pending.contains(sid));

  auto s = std::make_shared<Session>(ex);
  s->id = sid;
  s->agentID = agentID;
  s->mode = mode;
  s->client = peer;
  s->requestedAt = requestedAt;
  pending.emplace(sid, s);
  slot.handOver();

  base::JsonWriter w;
  w.beginObject().stringMember("type", "open").stringMember("session", sid).stringMember("mode", mode).endObject();
  spawn(announce(agent->second, s, w.take()));  // written before this returns, unless the agent's link is busy
  logf("session {}: {} request for agent {} from {}", s->shortID(), mode, agentID, peer->remote);
  return s;
}

asio::awaitable<void> Server::Impl::serveClient(std::shared_ptr<SessionPeer> peer, std::shared_ptr<Session> s,
                                                websocket::close_reason refusal) {
  auto self = shared_from_this();
  if (!s) {
    co_await peer->close(refusal);
    co_return;
  }
  spawn(joinTimer(s));
  co_await pump(s, Session::Side::Client);
}

asio::awaitable<void> Server::Impl::announce(std::shared_ptr<AgentConn> agent, std::shared_ptr<Session> s, std::string msg) {
  auto self = shared_from_this();
  auto ec = co_await agent->peer->send(msg);
  if (ec && s->state == Session::State::Pending) {
    logf("session {}: agent {} went offline before it heard of the session", s->shortID(), s->agentID);
    endWaiting(s, closeReason(websocket::close_code::internal_error, "agent went offline"));
  }
}

asio::awaitable<void> Server::Impl::joinTimer(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  if (s->state != Session::State::Pending && s->state != Session::State::Claimed) co_return;
  s->timer.expires_after(cfg.JoinLimit);
  co_await s->timer.async_wait(use);
  if (s->state == Session::State::Pending || s->state == Session::State::Claimed) {
    logf("session {}: agent {} did not answer within {}", s->shortID(), s->agentID, base::formatDuration(cfg.JoinLimit));
    endWaiting(s, closeReason(websocket::close_code::internal_error, "agent did not answer in time"));
  }
}

void Server::Impl::claim(const std::shared_ptr<Session>& s) {
  pending.erase(s->id);
  dropPendingCount(s->agentID);
  s->state = Session::State::Claimed;
}

void Server::Impl::dropPendingCount(const std::string& agentID) {
  auto it = pendingPerAgent.find(agentID);
  if (it != pendingPerAgent.end() && --it->second == 0) pendingPerAgent.erase(it);
}

void Server::Impl::endWaiting(const std::shared_ptr<Session>& s, websocket::close_reason cr) {
  if (s->state == Session::State::Ended || s->state == Session::State::Joined) return;
  if (s->state == Session::State::Pending) {
    pending.erase(s->id);
    dropPendingCount(s->agentID);
  }
  s->state = Session::State::Ended;
  s->endReason = cr;
  s->timer.cancel();
  spawn(s->client->close(cr));
}

void Server::Impl::sessionEnded(const std::shared_ptr<Session>& s, Session::Side side, const error_code& ec, Peer& p) {
  bool clean = ec == websocket::error::closed;
  if (!clean) p.abort();
  if (s->state == Session::State::Ended) return;
  if (s->state != Session::State::Joined) {
    // Only the client is there before the join (or the agent's connection failed its handshake).
    if (s->state == Session::State::Pending) {
      pending.erase(s->id);
      dropPendingCount(s->agentID);
    }
    s->state = Session::State::Ended;
    s->timer.cancel();
    if (side == Session::Side::Client) {
      s->endReason = closeReason(websocket::close_code::going_away, "client went away");
      logf("session {}: client left before the agent answered: {}", s->shortID(), endText(ec, p));
    } else {
      logf("session {}: agent connection failed: {}", s->shortID(), endText(ec, p));
      spawn(s->client->close(closeReason(websocket::close_code::internal_error, "agent connection failed")));
    }
    return;
  }
  s->state = Session::State::Ended;
  --joined;

  websocket::close_reason cr;
  std::string name = sideName(side);
  if (clean && !p.closing()) {
    cr = p.received();
    if (cr.code == websocket::close_code::none) cr = closeReason(websocket::close_code::normal, "");
  } else if (clean || p.closing()) {
    cr = closeReason(websocket::close_code::going_away, "relay shutting down");
  } else if (ec == beast::error::timeout) {
    cr = closeReason(websocket::close_code::going_away, name + " timed out");
  } else if (ec == websocket::error::message_too_big) {
    cr = closeReason(websocket::close_code::internal_error, name + " sent a message over the size limit");
  } else if (isWebSocketError(ec)) {
    cr = closeReason(websocket::close_code::internal_error, name + " broke the websocket protocol");
  } else {
    cr = closeReason(websocket::close_code::going_away, name + " went away");
  }
  spawn(closePeer(s, otherSide(side), cr));
  auto took = std::chrono::steady_clock::now() - s->joinedAt;
  logf("session {}: {} {}; lasted {}, client to agent {}, agent to client {}", s->shortID(), name, endText(ec, p),
       base::formatDuration(base::roundDuration(std::chrono::duration_cast<base::Duration>(took), std::chrono::milliseconds(1))),
       byteText(s->up), byteText(s->down));
}

asio::awaitable<void> Server::Impl::closePeer(std::shared_ptr<Session> s, Session::Side side, websocket::close_reason cr) {
  co_await s->peer(side).close(cr);
}

std::string Server::Impl::byteText(std::int64_t n) {
  if (n >= (1 << 20)) return fmt::format("{:.1f} MiB", double(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", double(n) / 1024);
}

asio::awaitable<void> Server::Impl::pump(std::shared_ptr<Session> s, Session::Side side) {
  auto self = shared_from_this();
  std::shared_ptr<SessionPeer> from = side == Session::Side::Client ? s->client : s->agent;
  // Before the join only a message sent too early can arrive, and a little of it is enough to
  // tell; but the read waiting at the join takes the client's first message (its ClientHello
  // follows "ready" at once), so the read takes what the waiting connection's buffer holds
  // anyway: a ClientHello that fits leaves in one write, not cut after the first bytes.
  constexpr std::size_t kBeforeJoin = 256;
  std::size_t limit = 0;
  while (true) {
    bool joinedNow = s->state == Session::State::Joined;
    if (joinedNow && limit == 0) limit = std::min(cfg.FrameBuffer, kFirstFrameBuffer);
    Chunk c = co_await from->readChunk(joinedNow ? limit : kBeforeJoin);
    if (c.ec) {
      sessionEnded(s, side, c.ec, *from);
      break;
    }
    if (s->state == Session::State::Ended) {
      // closing: drop what still arrives
    } else if (s->state != Session::State::Joined) {
      logf("session {}: client sent a message before the session was ready", s->shortID());
      endWaiting(s, closeReason(websocket::close_code::policy_error, "message before ready"));
    } else {
      auto to = side == Session::Side::Client ? s->agent : s->client;
      // Frames that came in with this one's last bytes leave in the same write.
      std::array<Chunk, kMaxFrames> frames{c};
      std::size_t count = 1, bytes = c.n;
      while (count < kMaxFrames) {
        auto more = from->takeBuffered(limit);
        if (!more) break;
        frames[count++] = *more;
        bytes += more->n;
      }
      auto ec = co_await to->writeFramesInPlace(std::span(frames.data(), count));
      if (ec) {
        if (s->state == Session::State::Joined) sessionEnded(s, otherSide(side), ec, *to);
      } else {
        (side == Session::Side::Client ? s->up : s->down) += std::int64_t(bytes);
        metrics.forwarded[std::size_t(side)].fetch_add(bytes, std::memory_order_relaxed);
      }
      // A message that did not fit: bulk data, which crosses in fewer frames with a bigger buffer.
      if (!c.fin && c.n == limit && limit < cfg.FrameBuffer) limit = cfg.FrameBuffer;
    }
  }
}

}  // namespace tolvane::relay
