// One client request and the agent connection it is joined with, as the session broker
// keeps them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "relay/peer.h"

namespace tolvane::relay {

struct AgentConn {
  std::string id;
  std::shared_ptr<Peer> peer;
};

// One client request, from its arrival to the end of the joined pair.
struct Session {
  enum class State { Pending, Claimed, Joined, Ended };
  enum class Side { Client, Agent };

  Session(asio::any_io_executor ex) : timer(std::move(ex)) {}

  std::string id;
  std::string agentID;
  std::string mode;
  std::shared_ptr<SessionPeer> client;
  std::shared_ptr<SessionPeer> agent;
  State state = State::Pending;
  asio::steady_timer timer;                 // the join limit
  websocket::close_reason endReason;        // given to an agent connection that comes too late
  std::chrono::steady_clock::time_point requestedAt;  // the client's request was accepted
  std::chrono::steady_clock::time_point joinedAt;
  std::int64_t up = 0;    // client to agent
  std::int64_t down = 0;  // agent to client

  std::string_view shortID() const { return std::string_view(id).substr(0, 8); }
  SessionPeer& peer(Side s) { return s == Side::Client ? *client : *agent; }
};

const char* sideName(Session::Side s);
Session::Side otherSide(Session::Side s);
// How a connection ended, for log lines.
std::string endText(const error_code& ec, const Peer& p);

}  // namespace tolvane::relay
