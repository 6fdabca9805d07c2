/*
 * Test clients and the relay under test share one io_context, and it advances only while run() or
 * stop() pumps it, so a test never needs a second thread. start() spawns the relay's Run on it.
 * run() then drives a test coroutine to its end, and stop() cancels the context and pumps until
 * Run returns. Inside a test, openSession() builds on dial() and nextOpen(), with paths and
 * signatures taken from a Key. Most helpers throw on failure, and run() turns that into a test
 * failure.
 */
#include "relay_harness.h"

#include <ctime>
#include <stdexcept>

#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "identity/identity.h"
#include "relay/auth.h"

namespace relaytest {

using namespace tolvane;

Time now() { return std::chrono::system_clock::now(); }

namespace {

// Takes ownership of p before anything else can throw, so a later failure still frees it. The null
// check catches a failed generation, since both callers pass the result of EVP_EC_gen straight in.
Key fromPkey(EVP_PKEY* p) {
  if (p == nullptr) throw std::runtime_error("key generation failed");
  Key k;
  k.pkey.reset(p, EVP_PKEY_free);
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is copied out and
  // released with OPENSSL_free. The id is computed from these same DER bytes.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(p, &der);
  if (n <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  k.spki.assign(der, der + n);
  OPENSSL_free(der);
  k.id = identity::IDOf(k.spki);
  return k;
}

}  // namespace

Key Key::generate() { return fromPkey(EVP_EC_gen("P-256")); }
Key Key::generateP384() { return fromPkey(EVP_EC_gen("P-384")); }

std::string Key::auth(std::string_view path, Time t) const {
  // A path and millisecond pair is used once per stamps set: two calls for one path at 1000 ms are
  // signed as 1000 and 1001. Without the step, headers made within one millisecond would carry the
  // same stamp.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  while (!stamps->emplace(std::string(path), millis).second) ++millis;
  std::string stamp = std::to_string(millis);
  std::string msg = "tolvane-agent-auth-v1\n" + std::string(path) + "\n" + stamp;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  // len goes in as the capacity and comes back as the real size. A DER signature varies in length,
  // at most 72 bytes for P-256, so 128 leaves room.
  std::vector<unsigned char> der(128);
  len = der.size();
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
            EVP_DigestSign(md, der.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("signing failed");
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
  if (sig == nullptr) throw std::runtime_error("bad signature encoding");
  // The header carries r and s as two fixed 32-byte halves, not as DER. DER drops leading zeros,
  // so a 31-byte r has to be padded to 32 or s would start at the wrong offset.
  Bytes rs(64);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  BN_bn2binpad(r, rs.data(), 32);
  BN_bn2binpad(s, rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return "TolvaneAgent " + base::base64URL(spki) + "." + stamp + "." + base::base64URL(rs);
}

RelayTest::RelayTest() = default;

// Run has to end while the fixture's members still exist, because the relay logs into logs_ and
// runs on io_. The log is printed only for a failed test.
RelayTest::~RelayTest() {
  if (running_) stop();
  if (HasFailure()) {
    for (const auto& l : logs_) std::fprintf(stderr, "relay log: %s\n", l.c_str());
  }
}

relay::Config RelayTest::config() {
  relay::Config c;
  // Port 0 lets the system pick a free port, so tests can run side by side; clients ask port() for
  // the real one.
  c.Listen = "127.0.0.1:0";
  c.Tokens = {kToken, "another-token"};
  c.JoinLimit = std::chrono::seconds(5);
  c.IdleTimeout = std::chrono::seconds(30);
  c.HandshakeLimit = std::chrono::seconds(2);
  c.ShutdownGrace = std::chrono::seconds(2);
  c.Logf = [this](std::string_view m) { logs_.emplace_back(m); };
  return c;
}

void RelayTest::start(relay::Config cfg) {
  // An io_context that has run out of work counts as stopped, and run_one_for would return at once
  // until it is restarted.
  io_.restart();  // after a stop() that ran out of work
  auto s = relay::Server::Listen(io_.get_executor(), std::move(cfg));
  if (!s) throw std::runtime_error("listen: " + s.error().text());
  server_ = *s;
  ctx_ = base::Context::background(io_.get_executor()).withCancel();
  // Set before the spawn, because the completion handler is what clears it. stop() waits on this
  // flag.
  running_ = true;
  asio::co_spawn(io_, server_->Run(*ctx_), [this](std::exception_ptr e) {
    running_ = false;
    if (e) ADD_FAILURE() << "relay Run threw";
  });
}

void RelayTest::stop() {
  if (!ctx_) return;
  ctx_->cancel();
  // Pumps in slices of at most 100 ms so that the deadline is noticed even when no event arrives.
  // Clearing running_ after a timeout keeps the destructor from waiting another 10 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running_ && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(running_) << "relay did not stop";
  running_ = false;
}

// For test code outside a coroutine. The result is empty when the request fails, with the failure
// already recorded by run().
std::string RelayTest::metricsText() {
  std::string text;
  run([&]() -> asio::awaitable<void> {
    auto a = co_await httpGet(server_->MetricsEndpoint().port(), "/metrics");
    EXPECT_EQ(a.status, 200);
    text = a.body;
  });
  return text;
}

// Blocks until body finishes or limit passes. On a timeout the relay is stopped as well, so the
// test cannot go on using it.
void RelayTest::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(100));
  if (!done) {
    ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
    stop();
    return;
  }
  // Rethrowing is the way to reach the message inside an exception_ptr. Anything not derived from
  // std::exception passes on to the caller.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test body failed: " << e.what();
    }
  }
}

// Searches every line since the fixture was made, so a match may come from before the step being
// tested.
bool RelayTest::logged(std::string_view part) const {
  for (const auto& l : logs_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A refusal is a result, not an error: a 401 comes back with its status and body and a null ws.
// Callers that need the connection must check ws.
asio::awaitable<Dialed> RelayTest::dial(std::string target, std::string authorization, std::string from,
                                        std::string preamble) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WS>(ex);
  // The socket must be open before it can be bound, and connecting keeps that binding, so the
  // relay sees from as the peer address. Port 0 leaves the source port to the system.
  if (!from.empty()) {
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.open(asio::ip::tcp::v4());
    sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
  }
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
  if (cec) throw std::runtime_error("connect: " + cec.message());
  // Sent raw on the socket ahead of the upgrade request, so these are the first bytes the relay
  // reads.
  if (!preamble.empty()) {
    auto [wec, wn] = co_await asio::async_write(beast::get_lowest_layer(*ws).socket(), asio::buffer(preamble), use);
    if (wec) throw std::runtime_error("write: " + wec.message());
  }
  ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, "127.0.0.1", target, use);
  Dialed d;
  d.status = static_cast<int>(res.result_int());
  d.body = res.body();
  d.date = std::string(res[http::field::date]);
  d.authenticate = std::string(res[http::field::www_authenticate]);
  if (!ec) {
    d.ws = std::move(ws);
  } else if (d.status == 0) {
    throw std::runtime_error("handshake: " + ec.message());
  }
  co_return d;
}

// The signature covers the path, so the path signed must be the one dialed. The caller has to keep
// the returned stream, as destroying it closes the agent's connection.
asio::awaitable<std::unique_ptr<WS>> RelayTest::online(const Key& k) {
  auto d = co_await dial(k.controlPath(), k.auth(k.controlPath(), now()));
  if (!d.ws) throw std::runtime_error("agent refused: " + std::to_string(d.status) + " " + d.body);
  co_return std::move(d.ws);
}

// Takes the next unread message as the announcement, so with several requests waiting, calls
// return their session ids in arrival order. A message without a session field throws.
asio::awaitable<std::string> RelayTest::nextOpen(WS& control, std::string* raw) {
  auto m = co_await readMsg(control);
  if (!m.text) throw std::runtime_error("binary message on the control connection");
  if (raw) *raw = m.data;
  auto v = boost::json::parse(m.data);
  co_return std::string(v.as_object().at("session").as_string());
}

// The order matters: the client's request makes the relay announce a session id on control, and
// the agent can dial only once it knows that id. The ready message is consumed here so that the
// caller's first read on client gets session data.
asio::awaitable<RelayTest::Pair> RelayTest::openSession(WS& control, const Key& k, std::string mode) {
  Pair p;
  auto c = co_await dial("/v1/" + mode + "/" + k.id, "Bearer " + kToken);
  if (!c.ws) throw std::runtime_error("client refused: " + std::to_string(c.status) + " " + c.body);
  p.client = std::move(c.ws);
  p.sid = co_await nextOpen(control);
  auto a = co_await dial(k.sessionPath(p.sid), k.auth(k.sessionPath(p.sid), now()));
  if (!a.ws) throw std::runtime_error("agent session refused: " + std::to_string(a.status) + " " + a.body);
  p.agent = std::move(a.ws);
  auto ready = co_await readMsg(*p.client);
  if (!ready.text || ready.data != R"({"type":"ready"})") throw std::runtime_error("expected ready, got " + ready.data);
  co_return p;
}

asio::awaitable<HTTPAnswer> httpGet(std::uint16_t port, std::string target) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  // Set once, so the 10 s cover connect, write and read together.
  s.expires_after(std::chrono::seconds(10));
  auto [cec] = co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  if (cec) throw std::runtime_error("connect: " + cec.message());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  auto [wec, wn] = co_await http::async_write(s, req, use);
  if (wec) throw std::runtime_error("write: " + wec.message());
  beast::flat_buffer b;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(s, b, res, use);
  if (rec) throw std::runtime_error("read: " + rec.message());
  co_return HTTPAnswer{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
}

asio::awaitable<Message> readMsg(WS& ws) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, use);
  if (ec) {
    // The close code and reason go into the message, so a failed test shows why the peer ended the
    // connection.
    throw std::runtime_error("read: " + ec.message() + " (close " + std::to_string(ws.reason().code) + " " +
                             std::string(ws.reason().reason.data(), ws.reason().reason.size()) + ")");
  }
  co_return Message{ws.got_text(), beast::buffers_to_string(b.data())};
}

// Data still queued ahead of the close is read and discarded; emptying the buffer each time keeps
// it from growing. Reading on also lets the stream answer the peer's close frame.
asio::awaitable<Ended> readToEnd(WS& ws) {
  beast::flat_buffer b;
  while (true) {
    auto [ec, n] = co_await ws.async_read(b, use);
    if (ec) co_return Ended{ec, ws.reason()};
    b.consume(b.size());
  }
}

asio::awaitable<void> sendMsg(WS& ws, bool text, std::string_view data) {
  // The text or binary choice sticks to the stream, so it is set for each message.
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), use);
  if (ec) throw std::runtime_error("write: " + ec.message());
}

// Suspends only this coroutine. A blocking sleep would stop the relay too, as it shares the
// thread.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use);
}

std::optional<Time> parseDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole string must match, so trailing characters give nullopt. timegm reads the fields as
  // UTC where mktime would apply the local zone: "Thu, 01 Jan 1970 00:01:00 GMT" is 60 s after the
  // epoch.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(timegm(&tm)));
}

}  // namespace relaytest
