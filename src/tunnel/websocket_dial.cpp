// Client side: dialling (name lookup, TCP, proxy tunnel, TLS) and the upgrade request.
#include <ctime>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/wake_event.h"
#include "platform/fast_open.h"
#include "platform/trust.h"
#include "tunnel/net.h"
#include "tunnel/tls.h"
#include "tunnel/websocket_conn.h"
#include "wire/tls_engine.h"

namespace tolvane::tunnel {

namespace {

// Time limits of a dial beyond the caller's context, as a platform HTTP client has them.
constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);
constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
// The part of a refusal's body that is kept.
constexpr std::size_t kRefusalBody = 200;
// The longest upgrade response header read; Beast's own limit for a response header.
constexpr std::size_t kMaxResponseHeader = 8 * 1024;

bool isIP(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// host:port with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Waits for a name lookup; ctx ends the wait at once (the lookup itself may run on).
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Context& ctx, const std::string& host,
                                                             const std::string& port) {
  if (auto lit = literalEndpoint(host, port)) co_return std::move(*lit);
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    base::WakeEvent wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto st = std::make_shared<State>(ctx.executor());
  st->resolver.async_resolve(host, port, [st](error_code ec, tcp::resolver::results_type r) {
    st->done = true;
    st->ec = ec;
    st->results = std::move(r);
    st->wake.notify();
  });
  auto reg = ctx.onCancel([st] {
    st->resolver.cancel();
    st->wake.notify();
  });
  if (!st->done && !ctx.done()) co_await st->wake.wait();
  if (!st->done) co_return ctx.err();
  if (st->ec) co_return Error::from(st->ec);
  co_return st->results;
}

// The error of a dial step: the caller's cancellation, the step's own time limit, or what failed.
Error stepError(const Context& outer, const Context& step, std::string_view prefix, const Error& e) {
  if (outer.done()) return Error::wrap(prefix, outer.err());
  if (step.done()) return Error::make(std::string(prefix) + "i/o timeout");
  return Error::wrap(prefix, e);
}

// The session tickets relays sent (keepRelayTickets): one per relay, the latest, held until it
// expires or the process ends. Each connection names its relay in its ex_data.
class RelayTickets {
 public:
  // Takes over a reference to s.
  void put(const std::string& relay, SSL_SESSION* s) {
    std::lock_guard lock(mu_);
    SSL_SESSION*& slot = byRelay_[relay];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = s;
  }
  // The relay's ticket, taken out (a ticket is used once: the connection that uses it gets the
  // next), or null when there is none or it has expired.
  SSL_SESSION* take(const std::string& relay) {
    std::lock_guard lock(mu_);
    auto it = byRelay_.find(relay);
    if (it == byRelay_.end()) return nullptr;
    SSL_SESSION* s = it->second;
    byRelay_.erase(it);
    if (std::time(nullptr) >= SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) || !SSL_SESSION_is_resumable(s)) {
      SSL_SESSION_free(s);
      return nullptr;
    }
    return s;
  }
  void clear() {
    std::lock_guard lock(mu_);
    for (auto& [relay, s] : byRelay_) SSL_SESSION_free(s);
    byRelay_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> byRelay_;
};

RelayTickets& relayTickets() {
  static auto* t = new RelayTickets;  // left to the end of the process: dials may run until then
  return *t;
}

// The relay of a connection, as ex_data: a string of its own, freed with the connection.
int relayIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                  delete static_cast<std::string*>(ptr);
                                                });
  return index;
}

int keepTicket(SSL* ssl, SSL_SESSION* s) {
  const auto* relay = static_cast<const std::string*>(SSL_get_ex_data(ssl, relayIndex()));
  if (relay == nullptr || SSL_version(ssl) != TLS1_3_VERSION) return 0;
  // A copy: OpenSSL marks the connection's own session unusable when the connection ends
  // without a closing alert, as relay connections do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(s)) relayTickets().put(*relay, copy);
  return 0;
}

// The upgrade request and its key; a value that would end its header line early is refused,
// never sent.
Result<std::pair<std::string, std::string>> upgradeRequest(const WebSocketURL& u, const std::string& authorization) {
  auto unsafe = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; });
  };
  if (unsafe(u.hostHeader) || unsafe(u.target) || unsafe(authorization) || u.target.find(' ') != std::string::npos) {
    return Error::make("websocket: the upgrade request would carry control characters or spaces");
  }
  std::array<std::uint8_t, 16> nonce;
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return Error::make("websocket: no random bytes for the key");
  std::string key = base::base64Std(nonce);
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nAuthorization: {}\r\n\r\n",
      u.target, u.hostHeader, key, authorization);
  return std::pair{std::move(key), std::move(req)};
}

std::string tlsFailure(SSL* ssl, error_code ec) {
  std::string text = ec.message();
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(v));
  return text;
}

}  // namespace

std::shared_ptr<ssl::context> systemTLS() {
  static const std::shared_ptr<ssl::context> ctx = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    platform::loadSystemRoots(c->native_handle());
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    wire::pinKeyExchange(c->native_handle());
    keepRelayTickets(c->native_handle());
    return c;
  }();
  return ctx;
}

void keepRelayTickets(SSL_CTX* ctx) {
  // Only handed to keepTicket: OpenSSL's own client cache would keep every session.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepTicket);
}

void forgetRelayTickets() { relayTickets().clear(); }

template <class Next>
asio::awaitable<Result<void>> Conn<Next>::connectThroughProxy(const WebSocketURL& u, const ProxySetting& p) {
  auto& sock = lowest();
  const std::string target = joinHostPort(u.host, u.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (p.hasAuth) {
    req.set(http::field::proxy_authorization, "Basic " + base::base64Std(base::asBytes(p.user + ":" + p.password)));
  }
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (wec) co_return Error::from(wec);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (rec) co_return Error::from(rec);
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    co_return Error::make(fmt::format("proxy refused the tunnel: {} {}", res.result_int(), std::string(res.reason())));
  }
  // The proxy speaks no more until we do; anything more would be lost here.
  if (buf.size() != 0) co_return Error::make("proxy sent data before the tunnel was open");
  co_return base::ok();
}

template <class Next>
asio::awaitable<Result<UpgradeAnswer>> Conn<Next>::upgrade(const std::string& key, const std::string& req, bool sent) {
  if (!sent) {
    auto [wec, wn] = co_await wire::writeAll(next_, asio::buffer(req));
    if (wec) co_return Error::wrap("websocket: ", Error::from(wec));
  }

  // The answer. Of a refusal no more than the first kRefusalBody bytes of the body are read,
  // whatever length it announces; what a 101 brought past its header is the first frames.
  std::array<char, kRefusalBody> body;
  http::response_parser<http::buffer_body> p;
  p.eager(true);
  p.header_limit(kMaxResponseHeader);
  p.body_limit(boost::none);
  p.get().body().data = body.data();
  p.get().body().size = body.size();
  p.get().body().more = true;
  std::vector<char> in(kMaxResponseHeader + kRefusalBody);
  std::size_t have = 0;
  bool stop = false;
  while (!stop) {
    while (have > 0 && !p.is_done()) {
      error_code ec;
      const std::size_t used = p.put(asio::buffer(in.data(), have), ec);
      std::memmove(in.data(), in.data() + used, have - used);
      have -= used;
      if (ec == http::error::need_buffer) {
        stop = true;  // all of the body that is kept
        break;
      }
      if (ec == http::error::need_more) {
        if (used > 0) continue;
        break;
      }
      if (ec) co_return Error::wrap("websocket: bad upgrade answer: ", Error::from(ec));
      if (used == 0) break;
    }
    if (stop || p.is_done()) break;
    if (have == in.size()) co_return Error::make("websocket: the upgrade answer is too long");
    auto [ec, n] = co_await readNext(std::array{asio::buffer(in.data() + have, in.size() - have)});
    if (ec && p.is_header_done()) {
      error_code ignored;
      p.put_eof(ignored);  // a body that runs to the end of the connection
      break;
    }
    if (ec) co_return Error::wrap("websocket: ", Error::from(ec));
    have += n;
  }

  UpgradeAnswer a;
  const auto& res = p.get();
  a.status = int(res.result_int());
  a.statusText = fmt::format("{} {}", res.result_int(), std::string(res.reason()));
  a.date = std::string(res[http::field::date]);
  if (a.status != 101) {
    a.body.assign(body.data(), body.size() - res.body().size);
    co_return a;
  }
  std::vector<std::string_view> accepts;
  for (auto it = res.find(http::field::sec_websocket_accept); it != res.end() && it->name() == http::field::sec_websocket_accept;
       ++it) {
    accepts.push_back(it->value());
  }
  ws::UpgradeAnswer check;
  check.version = res.version();
  check.connection = res[http::field::connection];
  check.upgrade = res[http::field::upgrade];
  check.accept = accepts;
  check.extensions = res.find(http::field::sec_websocket_extensions) != res.end();
  check.protocol = res.find(http::field::sec_websocket_protocol) != res.end();
  if (auto bad = ws::checkAnswer(check, key); !bad.empty()) co_return Error::make("websocket: " + bad);
  a.after.assign(in.data(), have);
  co_return a;
}

template <class Next>
asio::awaitable<Result<void>> Conn<Next>::dial(const Context& ctx, const WebSocketURL& u,
                                                const std::optional<ProxySetting>& proxy, std::string authorization,
                                                HandshakeResponse* refused, const DialOptions& opts) {
  auto self = this->shared_from_this();
  client_ = true;
  auto request = upgradeRequest(u, authorization);
  if (!request) co_return request.error();
  const auto& [key, req] = *request;
  bool sentEarly = false;  // the request went as early data, and the relay took it
  auto abortOn = [this](const Context& c) {
    return c.onCancel([weak = this->weak_from_this()] {
      if (auto s = weak.lock()) s->abort();
    });
  };
  auto& sock = lowest();
  const std::string dialHost = proxy ? proxy->host : u.host;
  const std::string dialPort = proxy ? proxy->port : u.port;
  // With a Fast Open cookie the connect returns before the server has answered the SYN: a
  // relay that refuses or cannot be reached shows only in the next step, and is reported as
  // the dial's own failure, as without Fast Open.
  std::string dialPrefix;
  auto unanswered = [](const Error& e) -> Error {
    for (auto code : {asio::error::connection_refused, asio::error::host_unreachable, asio::error::network_unreachable}) {
      if (e.hasCode(code)) return Error::from(error_code(code));
    }
    return Error();
  };

  // TCP, and the tunnel through the proxy.
  {
    Context step = ctx.withTimeout(kConnectTimeout);
    auto reg = abortOn(step);
    std::string prefix = fmt::format("dial tcp {}: ", joinHostPort(dialHost, dialPort));
    if (step.done()) co_return stepError(ctx, step, prefix, Error());
    auto found = co_await resolve(step, dialHost, dialPort);
    if (!found) co_return stepError(ctx, step, fmt::format("lookup {}: ", dialHost), found.error());
    Error last = Error::make("no address");
    bool connected = false;
    for (const auto& entry : *found) {
      if (step.done()) break;
      prefix = fmt::format("dial tcp {}: ",
                           joinHostPort(entry.endpoint().address().to_string(), std::to_string(entry.endpoint().port())));
      error_code ignored;
      sock.close(ignored);
      // With a Fast Open cookie from an earlier connection, the upgrade request (or the
      // ClientHello) leaves with the SYN.
      sock.open(entry.endpoint().protocol(), ignored);
      if (!ignored) platform::fastOpenConnect(sock);
      auto [ec] = co_await sock.async_connect(entry.endpoint(), kTuple);
      if (!ec) {
        connected = true;
        break;
      }
      last = Error::from(ec);
    }
    if (!connected || step.done()) co_return stepError(ctx, step, prefix, last);
    dialPrefix = prefix;
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (proxy) {
      auto r = co_await connectThroughProxy(u, *proxy);
      if (!r) co_return stepError(ctx, step, fmt::format("proxy {}: ", joinHostPort(proxy->host, proxy->port)), r.error());
    }
  }

  if constexpr (kTLS) {
    Context step = ctx.withTimeout(kTLSHandshakeTimeout);
    auto reg = abortOn(step);
    auto& tls = next_;
    SSL* handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP(u.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
      SSL_set_tlsext_host_name(handle, u.host.c_str());
    }
    tls.set_verify_mode(ssl::verify_peer);
    if (step.done()) co_return stepError(ctx, step, "tls: ", Error());
    // Tickets this relay sends are kept under its name; a dial that may send early data
    // resumes with the one kept, if any.
    const std::string relay = fmt::format("{}|{}", static_cast<const void*>(SSL_get_SSL_CTX(handle)), joinHostPort(u.host, u.port));
    SSL_SESSION* resume = opts.earlyData ? relayTickets().take(relay) : nullptr;
    if (resume != nullptr) {
      SSL_set_session(handle, resume);
      SSL_SESSION_free(resume);
    }
    auto* named = new std::string(relay);
    if (SSL_set_ex_data(handle, relayIndex(), named) != 1) delete named;
    error_code ec;
    if (resume != nullptr) {
      ec = co_await tls.handshakeSending(base::asBytes(req), sentEarly);
    } else {
      ec = co_await tls.handshake(ssl::stream_base::client);
    }
    if (ec) {
      if (auto e = unanswered(Error::from(ec)); e && !proxy) co_return stepError(ctx, step, dialPrefix, e);
      co_return stepError(ctx, step, "tls: ", Error::make(tlsFailure(handle, ec)));
    }
  }

  // The upgrade, within its own time limit: a relay (or a proxy) that took the connection
  // and never answers must not hold the caller forever.
  {
    Context step = ctx.withTimeout(opts.upgradeLimit);
    auto reg = abortOn(step);
    if (step.done()) co_return stepError(ctx, step, "websocket: ", Error());
    auto answer = co_await upgrade(key, req, sentEarly);
    if (!answer) {
      if (step.done()) co_return stepError(ctx, step, "websocket: ", Error());
      if (auto e = unanswered(answer.error()); e && !proxy) co_return stepError(ctx, step, dialPrefix, e);
      co_return answer.error();
    }
    if (answer->status != 101) {
      if (refused != nullptr) {
        refused->status = answer->status;
        refused->statusText = answer->statusText;
        refused->body = std::move(answer->body);
        refused->date = std::move(answer->date);
      }
      co_return Error::make("websocket: upgrade refused: " + answer->statusText);
    }
    if (opts.sentEarly != nullptr) *opts.sentEarly = sentEarly;
    hb_.resize(std::max(kFrameAhead, answer->after.size()));
    std::memcpy(hb_.data(), answer->after.data(), answer->after.size());
    hbEnd_ = answer->after.size();
    dec_.emplace(ws::Role::Client, kMaxMessage);
    state_ = State::Open;
  }
  co_return base::ok();
}

asio::awaitable<Result<WebSocketPtr>> dialWebSocket(Context ctx, std::string url, std::string authorization,
                                                    HandshakeResponse* refused, DialOptions opts) {
  auto u = parseWebSocketURL(url);
  if (!u) co_return u.error();
  auto proxy = proxyFromEnvironment(u->secure, u->host, u->port);
  if (!proxy) co_return proxy.error();
  if (u->secure) {
    auto tls = opts.tls ? opts.tls : systemTLS();
    HandshakeResponse answer;
    auto c = std::make_shared<Conn<wire::TLSSocket>>(tls, ctx.executor(), *tls);
    auto r = co_await c->dial(ctx, *u, *proxy, authorization, &answer, opts);
    if (!r && opts.earlyData && answer.status == 425) {
      // Too Early (a TLS-terminating proxy passed the early data on, and the relay would not
      // act on it): the request was not served; once more after a full handshake.
      opts.earlyData = false;
      answer = HandshakeResponse();
      c = std::make_shared<Conn<wire::TLSSocket>>(tls, ctx.executor(), *tls);
      r = co_await c->dial(ctx, *u, *proxy, std::move(authorization), &answer, opts);
    }
    if (!r) {
      if (refused != nullptr) *refused = std::move(answer);
      co_return r.error();
    }
    co_return WebSocketPtr(std::move(c));
  }
  auto c = std::make_shared<Conn<tcp::socket>>(nullptr, ctx.executor());
  auto r = co_await c->dial(ctx, *u, *proxy, std::move(authorization), refused, opts);
  if (!r) co_return r.error();
  co_return WebSocketPtr(std::move(c));
}

}  // namespace tolvane::tunnel
