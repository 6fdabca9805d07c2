// Which handler an upgrade request goes to, once its path, authorization and caps are checked.
#include <openssl/ssl.h>

#include "base/text.h"
#include "relay/server_impl.h"

namespace tolvane::relay {

namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isSessionID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool earlyDataSafe(http::verb method, std::string_view path, bool recorded) {
  if (method != http::verb::get) return false;
  auto segs = splitPath(path);
  if (segs.size() < 3 || segs[0] != "v1") return false;
  if (segs[1] == "agent") return segs.size() == 5 && segs[3] == "session";
  return recorded && segs[1] == "connect" && segs.size() == 3;
}

bool markedEarly(const http::request<http::empty_body>& req) {
  for (const auto& f : req) {
    if (beast::iequals(f.name_string(), "Early-Data") && base::trimSpace(f.value()) == "1") return true;
  }
  return false;
}

void issueTicket(SSL* ssl, const Route& r) {
  if (ssl == nullptr || SSL_version(ssl) != TLS1_3_VERSION) return;
  if (r.kind == Route::Kind::Client && r.mode != "connect") return;
  if (SSL_is_init_finished(ssl)) {
    SSL_new_session_ticket(ssl);  // leaves with the upgrade's answer
  } else {
    SSL_set_num_tickets(ssl, 1);  // served from early data: sent once the client's Finished is in
  }
}

std::variant<Route, Refusal> Server::Impl::route(const http::request<http::empty_body>& req, std::string_view path,
                                                 ConnHandle& conn, std::optional<PendingSlot>& slot) {
  auto notFound = [] { return Refusal{http::status::not_found, "not found", "", "not_found"}; };
  auto segs = splitPath(path);
  if (segs.size() < 3 || segs[0] != "v1") return notFound();
  std::string_view authorization = req[http::field::authorization];

  if (segs[1] == "agent" && (segs.size() == 3 || (segs.size() == 5 && segs[3] == "session"))) {
    std::string_view id = segs[2];
    if (!isAgentID(id)) return notFound();
    bool control = segs.size() == 3;
    // The per-source cap first: it costs less than checking a signature.
    if (control) {
      auto it = sources.find(conn.source());
      if (it != sources.end() && it->second.agents >= cfg.MaxAgentsPerSource) {
        return Refusal{http::status::service_unavailable, "relay busy: too many agent connections from this address", "",
                       "address_agent_limit"};
      }
    }
    auto t = now();
    AgentAuth a = checkAgentAuth(authorization, path, id, t, cfg.Skew, cfg.SkewAhead);
    if (!a.ok()) {
      return Refusal{http::status::unauthorized, a.refusal(), "TolvaneAgent",
                     a.kind == AgentAuth::Kind::ClockSkew ? "agent_clock_skew" : "agent_unauthorized"};
    }
    if (control) {
      // A session's path names a session that can be joined only once, so only control
      // connections need their values remembered; that happens last, once the request has
      // passed every other check.
      std::string forgotFrom;
      switch (recentAuths.add(id, path, a.stamp, conn.source(), t, cfg.Skew, &forgotFrom)) {
        case RecentAuths::Result::New:
          break;
        case RecentAuths::Result::Seen:
          return Refusal{http::status::unauthorized, AgentAuth{AgentAuth::Kind::Replayed, ""}.refusal(), "TolvaneAgent",
                         "agent_replayed"};
        case RecentAuths::Result::SourceFull:
          return Refusal{http::status::service_unavailable, "relay busy: too many recent agent connections from this address",
                         "", "address_recent_auths"};
      }
      if (!forgotFrom.empty()) {
        logRefusal("authorizations forgotten early", forgotFrom,
                   "replay memory full ({} entries): forgot the oldest authorization from {} early", recentAuths.size(),
                   forgotFrom);
      }
      conn.takeAgentSlot();  // room was checked above, and nothing ran since
      return Route{Route::Kind::Control, std::string(id), "", ""};
    }
    std::string_view sid = segs[4];
    auto it = pending.find(sid);
    if (!isSessionID(sid) || it == pending.end() || it->second->agentID != id ||
        it->second->state != Session::State::Pending) {
      return Refusal{http::status::not_found, "unknown session", "", "unknown_session"};
    }
    if (auto refusal = sessionRoom(conn, false)) {
      // The client waiting for this session hears it at once, not at the join limit.
      auto s = it->second;  // endWaiting takes it out of pending
      endWaiting(s, closeReason(websocket::close_code::try_again_later, refusal->body));
      return *refusal;
    }
    conn.takeSessionSlot(false);
    return Route{Route::Kind::AgentSession, std::string(id), std::string(sid), ""};
  }

  if ((segs[1] == "connect" || segs[1] == "pair") && segs.size() == 3) {
    std::string_view token = bearerToken(authorization);
    if (token.empty()) return Refusal{http::status::unauthorized, "unauthorized: missing token", "Bearer", "client_unauthorized"};
    if (!tokens.contains(token)) {
      return Refusal{http::status::unauthorized, "unauthorized: unknown token", "Bearer", "client_unauthorized"};
    }
    std::string_view id = segs[2];
    if (agents.find(id) == agents.end()) return Refusal{http::status::not_found, "agent not online", "", "agent_not_online"};
    auto count = pendingPerAgent.find(id);
    if (count != pendingPerAgent.end() && count->second >= cfg.MaxPendingPerAgent) {
      return Refusal{http::status::service_unavailable, "agent busy: too many waiting requests", "", "agent_busy"};
    }
    if (auto refusal = sessionRoom(conn, true)) return *refusal;
    if (segs[1] == "pair") {
      if (auto refusal = pairingRoom(conn.source(), id)) return *refusal;
    }
    // Counted from now on, so requests upgrading at the same time cannot pass the caps together.
    conn.takeSessionSlot(true);
    slot.emplace(*this, std::string(id));
    return Route{Route::Kind::Client, std::string(id), "", std::string(segs[1])};
  }
  return notFound();
}

}  // namespace tolvane::relay
