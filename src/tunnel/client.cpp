/*
 * Reaches an agent through the relay, runs TLS as the client on top and has the agent's key
 * compared with the expected one. Pair sends one line with the invite's secret and reads one line
 * back; Open waits for a one-byte greeting and returns the connection for further use. Time limits
 * work by cancelling contexts, so errors that follow from a timeout are replaced by the context's
 * own, unless the key check had refused the agent.
 */
#include "tunnel/client.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "tunnel/tls_conn.h"

namespace tolvane::tunnel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

const Error ErrNotPaired = Error::sentinel("this device is not paired with that computer (pair it again)");
const Error ErrWrongAgent = Error::sentinel("the computer's key does not match the one paired with");

namespace {
// Lets relay addresses with and without a final slash compare equal. The result points into the
// argument's text and must not outlive it.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

Result<TLSConfig> Client::tlsConfig(const base::Bytes& agentKey) const {
  return clientTLSConfig(*Identity, agentKey, ErrWrongAgent);
}

// The error is empty only when the computer accepted. When it answered with a refusal both parts
// are set: the response with OK false, and an error made from its text.
asio::awaitable<std::pair<pairing::Response, Error>> Client::Pair(base::Context parent, pairing::Invite inv,
                                                                  std::string deviceName) const {
  using R = std::pair<pairing::Response, Error>;
  // Checked before anything is sent, because the connection goes to the configured relay and not
  // to the one in the invite.
  if (withoutTrailingSlashes(inv.Relay) != withoutTrailingSlashes(relay.URL)) {
    co_return R{{}, Error::make(fmt::format("this QR code is for another relay ({})", inv.Relay))};
  }
  base::Context ctx = parent.withTimeout(timings.pairingLimit);
  auto end = base::onExit([ctx] { ctx.cancel(); });

  auto tell = [this](const std::string& line) {
    if (Progress) Progress(line);
  };
  std::string who = inv.Name.empty() ? "the computer " + inv.AgentID() : inv.Name;
  tell(fmt::format("connecting to the relay at {}", relay.URL));
  // The callback may capture locals by reference, since Connect is awaited right here.
  auto ws = co_await Connect(ctx, relay, "pair", inv.AgentID(), timings.ready, timings.upgrade, [&] {
    tell(fmt::format("relay reached; waiting for {} to answer (its agent must be running)", who));
  });
  if (!ws) co_return R{{}, ws.error()};
  tell("the computer answered; checking its key and sending the pairing request");
  auto stream = std::make_shared<Stream>(ctx, *ws);

  R result{{}, Error()};
  auto cfg = tlsConfig(inv.AgentKey);
  if (!cfg) {
    result.second = cfg.error();
  } else {
    TLSConn tc(*cfg, stream, ssl::stream_base::client);
    auto ec = co_await tc.handshake();
    if (Error err = handshakeError(*cfg, ec)) {
      // A refusal recorded by the key check outranks an expired ctx: a wrong key is the real cause
      // even if the time ran out too.
      result.second = ctx.done() && !cfg->refusal->operator bool() ? ctx.err() : err;
    } else {
      pairing::Request req{base::base64URL(inv.Secret), deviceName};
      std::string line = pairing::encodeRequest(req) + "\n";
      auto w = co_await tc.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
      if (!w) {
        result.second = w.error();
      } else {
        tell("waiting for the computer to accept the pairing");
        // One answer line of at most 4096 bytes, line feed included.
        std::array<char, 4096> buf;
        std::size_t have = 0;
        std::string answer;
        Error readErr;
        for (;;) {
          // Also keeps the read below from being asked for zero bytes.
          if (have == buf.size()) {
            readErr = base::ErrEOF;
            break;
          }
          auto n = co_await tc.read({reinterpret_cast<std::uint8_t*>(buf.data()) + have, buf.size() - have});
          if (!n) {
            readErr = ctx.done() ? ctx.err() : n.error();
            break;
          }
          auto* nl = static_cast<char*>(std::memchr(buf.data() + have, '\n', *n));
          have += *n;
          if (nl != nullptr) {
            answer.assign(buf.data(), std::size_t(nl - buf.data()) + 1);
            break;
          }
        }
        if (readErr) {
          result.second = Error::wrap("no answer from the computer: ", readErr);
        } else if (auto resp = pairing::decodeResponse(answer); !resp) {
          result.second = resp.error();
        } else {
          result.first = *resp;
          if (!resp->OK) result.second = Error::make(resp->Error);
        }
      }
    }
  }
  // Reached on every path once the stream exists, failures included, with the result already
  // settled.
  co_await stream->Finish(timings.finish);
  co_return result;
}

asio::awaitable<Result<RemotePtr>> Client::Open(base::Context ctx, base::Bytes agentKey) const {
  auto cfg = tlsConfig(agentKey);
  if (!cfg) co_return cfg.error();
  // The connection and its ClientHello are made while the relay reaches the agent (once the
  // relay took the request), and the ClientHello leaves once the relay said "ready".
  std::unique_ptr<TLSConn> tc;
  auto ws = co_await Connect(ctx, relay, "connect", identity::IDOf(agentKey), timings.ready, timings.upgrade, [&] {
    // Built without a stream, as there is none yet; setStream supplies it below, before the
    // handshake.
    tc = std::make_unique<TLSConn>(*cfg, ssl::stream_base::client);
    tc->start();
  });
  if (!ws) co_return ws.error();
  // Covers a Connect that succeeded without having called back.
  if (!tc) tc = std::make_unique<TLSConn>(*cfg, ssl::stream_base::client);
  auto stream = std::make_shared<Stream>(ctx, *ws);
  tc->setStream(stream);

  Error err;
  {
    // The handshake and the greeting must be done in time, or the stream is dropped.
    base::Context guard = ctx.withTimeout(timings.greeting);
    auto reg = guard.onCancel([stream] { stream->Abort(); });
    if (guard.done()) {
      err = guard.err();
    } else {
      auto ec = co_await tc->handshake();
      err = handshakeError(*cfg, ec);
      if (!err) {
        std::uint8_t greeting = 0;
        std::span<std::uint8_t> g(&greeting, 1);
        // A finished handshake alone does not mean acceptance: the agent looks the key up once
        // more before it sends this byte.
        auto r = co_await tc->read(g);
        if (!r) {
          err = r.error();
        } else if (greeting != 0x01) {
          err = Error::make(fmt::format("unexpected greeting {:#x}", greeting));
        }
      }
      if (err && guard.done() && !*cfg->refusal) err = Error::wrap("", guard.err(), "");
    }
  }
  if (err) {
    stream->Abort();
    // The agent's refusal of this device's key is recognised by the alert's wording in the error
    // text, so a change to that text would turn it into a general error.
    if (err.text().find("bad certificate") != std::string::npos) co_return ErrNotPaired;
    co_return err;
  }
  stream->watch(timings.sessionIdle, timings.sessionPongLimit);
  // The returned remote takes over the TLS connection, and guard's limit no longer applies to it.
  co_return tlsRemote(std::move(tc));
}

}  // namespace tolvane::tunnel
