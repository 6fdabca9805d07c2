// A relay server's state without its sockets, for the relay fuzz programs: one agent online,
// one of its clients waiting, and a second agent with a waiting client of its own.
#pragma once

#include <openssl/pem.h>

#include <boost/asio/io_context.hpp>

#include "fuzz_util.h"
#include "identity/identity.h"
#include "relay/server_impl.h"

namespace tolvane::fuzz {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A WebSocket peer that has nothing to say and notes how it was closed.
class FakePeer : public relay::SessionPeer {
 public:
  explicit FakePeer(asio::any_io_executor ex) : SessionPeer(std::move(ex), "192.0.2.1:40000") {}

  asio::awaitable<relay::Chunk> readChunk(std::size_t) override { co_return relay::Chunk{asio::error::eof}; }
  std::optional<relay::Chunk> takeBuffered(std::size_t) override { return std::nullopt; }
  asio::awaitable<relay::Piece> readMessage(beast::flat_buffer&) override {
    co_return relay::Piece{asio::error::eof};
  }
  relay::websocket::close_reason received() const override { return {}; }
  void abort() override {}

  bool closed = false;
  relay::websocket::close_reason closedWith;
  std::size_t writes = 0;

 protected:
  asio::awaitable<relay::error_code> doWrite(bool, bool, asio::const_buffer) override {
    ++writes;
    co_return relay::error_code{};
  }
  asio::awaitable<void> doClose(relay::websocket::close_reason cr) override {
    closed = true;
    closedWith = cr;
    co_return;
  }
};

inline constexpr std::string_view kToken = "fuzz-token";
inline constexpr std::string_view kSession = "q0f9y2XhT1qkq8yQ3m1Z5w";       // of the agent
inline constexpr std::string_view kOtherSession = "Zb7kQm2pLx9cV4nR8tW1yA";  // of the other agent

struct RelayFixture {
  std::shared_ptr<relay::Server::Impl> impl;
  identity::IdentityPtr agent;  // online, with kSession waiting
  std::string otherID;          // online, with kOtherSession waiting
  std::shared_ptr<relay::Session> session, otherSession;
  std::shared_ptr<FakePeer> client, otherClient;
};

// Every line the relay logs is one line: nothing a peer sends may start a line of its own.
inline void checkLogLine(std::string_view line) {
  require(line.find_first_of("\r\n") == std::string_view::npos, "a log line is one line");
}

// The online agent's key: fixed, so that the seed inputs can name its ID.
inline constexpr std::string_view kAgentKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnO75Lqlnp/gt22eh
W1kBBghHeqwn+T/i/7Mzcuguc9KhRANCAASgSBtjmw+rO37Ry3xXvdVgYvjenF6T
9Yf45rEcGoHSj6QKnu6tBu0E2WBqdNGMz4hCiK7iOjIICFDsk0FOfB4i
-----END PRIVATE KEY-----
)";
inline constexpr std::string_view kAgentID = "5f2mycdptrzjg5b4ijn5ue6hwi";

inline const identity::IdentityPtr& agentIdentity() {
  static identity::IdentityPtr id = [] {
    BIO* bio = BIO_new_mem_buf(kAgentKeyPEM.data(), int(kAgentKeyPEM.size()));
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    require(key != nullptr, "the agent's key reads");
    auto made = identity::New(key);
    require(made && (*made)->ID() == kAgentID, "the agent's identity is made");
    return *made;
  }();
  return id;
}

inline RelayFixture makeRelay(asio::io_context& io) {
  RelayFixture f;
  relay::Config cfg;
  cfg.Tokens = {std::string(kToken)};
  cfg.Logf = checkLogLine;
  f.impl = std::make_shared<relay::Server::Impl>(io.get_executor(), std::move(cfg));
  f.agent = agentIdentity();
  f.otherID = std::string(26, 'b');

  auto waiting = [&](std::string_view sid, const std::string& agentID, std::shared_ptr<FakePeer>& client) {
    client = std::make_shared<FakePeer>(io.get_executor());
    auto s = std::make_shared<relay::Session>(io.get_executor());
    s->id = std::string(sid);
    s->agentID = agentID;
    s->mode = "connect";
    s->client = client;
    f.impl->pending.emplace(s->id, s);
    ++f.impl->pendingPerAgent[agentID];
    return s;
  };
  for (const auto& id : {f.agent->ID(), f.otherID}) {
    f.impl->agents.emplace(id, std::make_shared<relay::AgentConn>(
                                   relay::AgentConn{id, std::make_shared<FakePeer>(io.get_executor())}));
  }
  f.session = waiting(kSession, f.agent->ID(), f.client);
  f.otherSession = waiting(kOtherSession, f.otherID, f.otherClient);
  return f;
}

}  // namespace tolvane::fuzz
