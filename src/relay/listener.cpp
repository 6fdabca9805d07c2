// The listeners: their set-up, the accept loop with its caps at accept and descriptor shedding,
// the PROXY header and TLS set-up of a new connection, and shutdown.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>

#include "base/encoding.h"
#include "platform/fast_open.h"
#include "relay/server_impl.h"
#include "wire/tls_engine.h"

namespace tolvane::relay {

namespace {

Result<tcp::endpoint> resolveListen(asio::any_io_executor ex, const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Error::make(fmt::format("listen address {}: missing port", base::quote(listen)));
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error::make(fmt::format("listen address {}: bad port", base::quote(listen)));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), std::uint16_t(portNum));
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, std::uint16_t(portNum));
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return Error::wrap(fmt::format("listen address {}: ", base::quote(listen)), Error::from(ec));
  }
  return results.begin()->endpoint();
}



// The 503 of a connection refused as it is accepted, on its descriptor. What the request
// already sent is read first, so that the close is an orderly one and the answer is not lost
// to a reset; nothing here ever waits.
void answerBusy(int fd, std::string_view over) {
  std::array<char, 4096> sink;
  for (int i = 0; i < 4 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  std::string body = fmt::format("relay busy: {}", over);
  std::string res = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nServer: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kServerName, body.size(), body);
  (void)::send(fd, res.data(), res.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}


}  // namespace

void refuseAtAccept(tcp::socket& sock, std::string_view over) {
  answerBusy(sock.native_handle(), over);
  error_code ignored;
  sock.close(ignored);
}

Server::Impl::~Impl() {
  if (reserveFd >= 0) ::close(reserveFd);
}

bool Server::Impl::shedConnection() {
  if (reserveFd < 0) {
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return false;
  }
  // Give up the reserved descriptor for a moment: the connection is accepted into it, told
  // why and closed, so the client learns at once and the listener stops reporting it.
  ::close(reserveFd);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    answerBusy(fd, "out of file descriptors");
    ::close(fd);
    ++refusedConnections;
    countRefusal("out_of_descriptors");
    std::string source = "unknown";
    if ((addr.ss_family == AF_INET || addr.ss_family == AF_INET6) && len <= sizeof addr) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, ep.capacity()));
      ep.resize(std::min<std::size_t>(len, ep.capacity()));
      source = sourceOf(ep.address());
    }
    tallyRefusal("out of file descriptors", source);
  }
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

void Server::Impl::stop() {
  if (stopping) return;
  stopping = true;
  logf("shutting down");
  error_code ignored;
  acceptor.close(ignored);
  metricsAcceptor.close(ignored);
  refusalTimer.cancel();
  std::vector<std::shared_ptr<Session>> waiting;
  for (auto& [id, s] : pending) waiting.push_back(s);
  for (auto& s : waiting) endWaiting(s, closeReason(websocket::close_code::going_away, "relay shutting down"));
  std::vector<std::function<void()>> stops;
  for (auto& [id, c] : conns) {
    if (c.stop) stops.push_back(c.stop);
  }
  for (auto& f : stops) f();
}

void Server::Impl::abortAll() {
  std::vector<std::function<void()>> aborts;
  for (auto& [id, c] : conns) {
    if (c.abort) aborts.push_back(c.abort);
  }
  for (auto& f : aborts) f();
}

asio::awaitable<void> Server::Impl::drain() {
  if (tasks > 0) {
    drained.reset();
    co_await drained.waitFor(cfg.ShutdownGrace);
  }
  if (tasks > 0) {
    logf("dropping {} connections still open after {}", conns.size(), base::formatDuration(cfg.ShutdownGrace));
    abortAll();
  }
  while (tasks > 0) {
    drained.reset();
    co_await drained.wait();
  }
}

bool Server::Impl::isBalancer(const asio::ip::address& a) const {
  return std::any_of(cfg.ProxyFrom.begin(), cfg.ProxyFrom.end(), [&](const AddressPrefix& p) { return p.contains(a); });
}

void Server::Impl::accepted(tcp::socket sock, const tcp::endpoint& ep) {
  std::string source = sourceOf(ep.address());
  // A balancer's connections come from many clients: the per-address cap applies once its
  // header has named the client.
  bool viaBalancer = isBalancer(ep.address());
  const char* over = nullptr;
  const char* reason = nullptr;
  if (conns.size() >= cfg.MaxConnections) {
    over = "over the connection limit";
    reason = "connection_limit";
  } else if (handshaking >= cfg.MaxHandshakes) {
    over = "over the handshake limit";
    reason = "handshake_limit";
  } else if (auto it = sources.find(source);
             !viaBalancer && it != sources.end() && it->second.handshakes >= cfg.MaxHandshakesPerSource) {
    over = "over the per-address handshake limit";
    reason = "address_handshake_limit";
  }
  if (over) {
    refuseAtAccept(sock, over);
    ++refusedConnections;
    countRefusal(reason);
    tallyRefusal(over, source);
    return;
  }
  // Counted from here, before the next connection is accepted.
  spawn(serveTCP(std::move(sock), ep, std::make_unique<ConnHandle>(*this, std::move(source)), viaBalancer));
}

asio::awaitable<bool> Server::Impl::readProxyHeader(beast::tcp_stream& stream, std::string& remote, ConnHandle& handle) {
  auto close = [s = &stream] { s->close(); };
  handle.set(close, close);
  std::array<std::uint8_t, 16 + kMaxProxyV2Body> buf;
  std::size_t have = 0;
  stream.expires_at(handle.handshakeDeadline());
  while (true) {
    auto p = parseProxyHeader(std::span<const std::uint8_t>(buf.data(), have));
    if (p.state == ProxyParse::State::Bad) {
      countRefusal("proxy_header");
      logRefusal("bad proxy headers", handle.source(), "bad PROXY header from {}: {}", remote, p.error);
      co_return false;
    }
    if (p.state == ProxyParse::State::Done) {
      if (!p.source) co_return true;  // the balancer's own connection (a health check)
      std::string client = endpointText(*p.source);
      if (!handle.moveSource(sourceOf(p.source->address()))) {
        ++refusedConnections;
        countRefusal("address_handshake_limit");
        tallyRefusal("over the per-address handshake limit", sourceOf(p.source->address()));
        co_return false;
      }
      remote = std::move(client);
      co_return true;
    }
    // Exactly what the header still needs: the bytes after it belong to TLS or HTTP.
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buf.data() + have, p.need - have), use);
    have += n;
    if (ec) {
      if (stopping || (ec == asio::error::eof && have == 0)) co_return false;
      countRefusal("proxy_header");
      if (ec == beast::error::timeout) {
        logRefusal("no proxy header in time", handle.source(), "bad PROXY header from {}: none within {}", remote,
                   base::formatDuration(cfg.HandshakeLimit));
      } else {
        logRefusal("bad proxy headers", handle.source(), "bad PROXY header from {}: {}", remote, ec.message());
      }
      co_return false;
    }
  }
}

asio::awaitable<void> Server::Impl::serveTCP(tcp::socket sock, tcp::endpoint ep, std::unique_ptr<ConnHandle> conn,
                                             bool viaBalancer) {
  auto self = shared_from_this();
  error_code ec;
  std::string remote = endpointText(ep);
  sock.set_option(tcp::no_delay(true), ec);
  ConnHandle& handle = *conn;
  beast::tcp_stream stream(std::move(sock));
  if (viaBalancer && !co_await readProxyHeader(stream, remote, handle)) co_return;
  if (cfg.TLS) {
    co_await serveTLS(std::move(stream), std::move(remote), handle);
  } else {
    co_await serveHTTP(std::move(stream), std::move(remote), handle);
  }
}

namespace {

// Early data (TLS 1.3 0-RTT) can be replayed: whoever saw a ClientHello with its early data can
// send both again, and the relay cannot tell them from the first by their bytes. OpenSSL takes
// early data only while the ticket age the client gives is within 10 s of the ticket's real
// age, so a ClientHello can bring early data that is accepted for about 11 s after it was first
// sent. This record remembers, for longer than that, each ClientHello whose early data was
// accepted (by its random, which the PSK binder covers: a changed one breaks the resumption),
// and refuses early data to the same ClientHello a second time. A refused connection goes on
// without early data: its client sends the request again once the handshake is done, which a
// replay cannot do. Only connections that resume and send early data cost an entry, for
// kEarlyRecordFor; when kEarlyRecordMax are in use, early data is refused until some expire.
constexpr auto kEarlyRecordFor = std::chrono::seconds(30);
constexpr std::size_t kEarlyRecordMax = 65536;

class EarlyDataRecord {
 public:
  bool firstTime(std::string_view random) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    while (!order_.empty() && now - order_.front().first >= kEarlyRecordFor) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    if (seen_.size() >= kEarlyRecordMax) return false;
    auto [it, added] = seen_.emplace(random);
    if (!added) return false;
    order_.emplace_back(now, *it);
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

int recordIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<EarlyDataRecord*>(ptr);
      });
  return index;
}

int allowEarlyData(SSL* ssl, void* arg) {
  std::array<unsigned char, SSL3_RANDOM_SIZE> random;
  if (SSL_get_client_random(ssl, random.data(), random.size()) != random.size()) return 0;
  auto* record = static_cast<EarlyDataRecord*>(arg);
  return record->firstTime(std::string_view(reinterpret_cast<const char*>(random.data()), random.size())) ? 1 : 0;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> loadTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Error::wrap(certFile + ": ", Error::from(ec));
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Error::wrap(keyFile + ": ", Error::from(ec));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error::make(fmt::format("{}: the key does not belong to the certificate in {}", keyFile, certFile));
  }
  SSL_CTX* c = ctx->native_handle();
  if (!wire::pinKeyExchange(c)) return Error::make("tls: cannot set the key exchange groups");
  // Session tickets only where resumption is used: none with the handshake; the relay asks for
  // one on the connections whose next ones send early data (see issueTicket). Tickets are
  // stateless (the session travels in them, sealed with this context's key), so the relay keeps
  // nothing per ticket; OpenSSL's own replay guard would keep each ticket in a session cache,
  // and the record above takes its place.
  SSL_CTX_clear_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_options(c, SSL_OP_NO_ANTI_REPLAY);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(c, long(std::chrono::duration_cast<std::chrono::seconds>(kTicketLifetime).count()));
  // Early data: at most an upgrade request's header, and only where the record lets it in;
  // which requests it may carry is decided once the request is read (serveHTTP).
  SSL_CTX_set_max_early_data(c, std::uint32_t(kMaxRequestHeader));
  SSL_CTX_set_recv_max_early_data(c, std::uint32_t(kMaxRequestHeader));
  auto* record = new EarlyDataRecord;
  if (SSL_CTX_set_ex_data(c, recordIndex(), record) != 1) {
    delete record;
    return Error::make("tls: cannot keep the early data record");
  }
  SSL_CTX_set_allow_early_data_cb(c, allowEarlyData, record);
  return ctx;
}

Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor ex, Config cfg) {
  if (cfg.Tokens.empty()) return Error::make("no relay access token");
  for (const auto& t : cfg.Tokens) {
    if (t.empty()) return Error::make("empty relay access token");
  }
  if (cfg.Skew <= base::Duration::zero()) return Error::make("the allowed clock skew must be positive");
  if (cfg.SkewAhead < base::Duration::zero()) return Error::make("the allowed clock skew ahead must not be negative");
  if (cfg.FrameBuffer == 0) cfg.FrameBuffer = 64 << 10;
  if (cfg.ReservePercent > 90) return Error::make("the connection reserve must be at most 90 percent");
  auto ep = resolveListen(ex, cfg.Listen);
  if (!ep) return ep.error();
  std::optional<tcp::endpoint> metricsEp;
  if (!cfg.MetricsListen.empty()) {
    auto m = resolveListen(ex, cfg.MetricsListen);
    if (!m) return m.error();
    metricsEp = *m;
  }
  auto impl = std::make_shared<Impl>(ex, std::move(cfg));
  error_code ec;
  auto listenOn = [&](tcp::acceptor& acc, const tcp::endpoint& e) {
    error_code err;
    acc.close(err);
    acc.open(e.protocol(), err);
    if (!err && e.address().is_v6() && e.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), err);
    if (!err) acc.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) acc.bind(e, err);
    if (!err) acc.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  auto listenAnyFamily = [&](tcp::acceptor& acc, const tcp::endpoint& e) {
    auto err = listenOn(acc, e);
    if (err && e.address().is_v6() && e.address().is_unspecified()) {
      // No IPv6 here: every IPv4 interface instead.
      err = listenOn(acc, tcp::endpoint(asio::ip::address_v4::any(), e.port()));
    }
    return err;
  };
  ec = listenAnyFamily(impl->acceptor, *ep);
  if (ec) return Error::wrap(fmt::format("listen on {}: ", impl->cfg.Listen), Error::from(ec));
  // Where the host allows it (net.ipv4.tcp_fastopen=3), a client with a good cookie sends its
  // upgrade request or ClientHello with its SYN; such a connection is accepted at once and then
  // counts against the caps like any other.
  platform::fastOpenListen(impl->acceptor, int(std::clamp<std::size_t>(impl->cfg.MaxHandshakes, 1, 4096)));
  if (metricsEp) {
    ec = listenAnyFamily(impl->metricsAcceptor, *metricsEp);
    if (ec) return Error::wrap(fmt::format("metrics: listen on {}: ", impl->cfg.MetricsListen), Error::from(ec));
  }
  impl->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (impl->reserveFd < 0) {
    return Error::wrap("reserving a descriptor: ", Error::from(std::error_code(errno, std::generic_category())));
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

asio::awaitable<void> Server::Run(base::Context ctx) {
  auto self = impl_;
  auto reg = ctx.onCancel([self] { self->stop(); });
  if (ctx.done()) self->stop();
  if (!self->stopping) {
    self->logf("listening on {}", URL());
    if (self->metricsAcceptor.is_open()) {
      self->logf("metrics on http://{}/metrics", endpointText(MetricsEndpoint()));
      self->spawn(self->acceptMetrics());
    }
  }
  asio::steady_timer backoff(self->ex);
  while (!self->stopping) {
    tcp::endpoint ep;
    auto [ec, sock] = co_await self->acceptor.async_accept(ep, use);
    if (self->stopping) break;
    if (ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category())) {
      // The connection waits in the listen queue and would be reported again at once.
      if (self->shedConnection()) continue;
    } else if (ec == asio::error::connection_aborted) {
      continue;  // the client left before it was accepted
    }
    if (ec) {
      // Out of memory and the like, or no reserved descriptor: wait a moment instead of spinning.
      self->countRefusal("accept_failed");
      self->tallyRefusal(fmt::format("accept failed ({})", ec.message()), "unknown");
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use);
      continue;
    }
    self->accepted(std::move(sock), ep);
  }
  self->logRefusalSummary();
  co_await self->drain();
  self->logf("stopped");
}

}  // namespace tolvane::relay
