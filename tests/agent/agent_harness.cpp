#include "agent_harness.h"

#include <cstdlib>

namespace agenttest {

// Counts lines, not occurrences: a line holding part twice adds one, and an empty part matches
// each line.
int LogSink::count(std::string_view part) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) ++n;
  }
  return n;
}

std::string LogSink::all() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

namespace {
asio::awaitable<void> serveTarget(std::shared_ptr<asio::ip::tcp::acceptor> acc, Target* t) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(use);
    if (ec) co_return;
    ++t->accepted;
    asio::co_spawn(
        acc->get_executor(),
        [s = std::move(sock), hello = t->hello, t]() mutable -> asio::awaitable<void> {
          co_await asio::async_write(s, asio::buffer(hello), use);
          std::array<char, 16384> buf;
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use);
            if (n > 0) co_await asio::async_write(s, asio::buffer(buf.data(), n), use);
            if (rec == asio::error::connection_reset) ++t->resets;
            if (rec) {
              boost::system::error_code ignored;
              s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
              co_return;
            }
          }
        },
        asio::detached);
  }
}
}  // namespace

struct Proxy::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}
  asio::ip::tcp::acceptor acceptor;
  unsigned short to = 0;
  bool partitioned = false;
  bool refusing = false;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> socks;
};

namespace {
// One direction: bytes read are held while partitioned, then written on.
asio::awaitable<void> proxyPump(std::shared_ptr<Proxy::State> st, std::shared_ptr<asio::ip::tcp::socket> from,
                                std::shared_ptr<asio::ip::tcp::socket> to) {
  std::array<char, 16384> buf;
  asio::steady_timer t(from->get_executor());
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use);
    while (st->partitioned) {
      t.expires_after(5ms);
      co_await t.async_wait(use);
    }
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use);
      if (wec) ec = wec;
    }
    if (ec) {
      boost::system::error_code ignored;
      from->close(ignored);
      to->close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> proxyAccept(std::shared_ptr<Proxy::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(use);
    if (ec) co_return;
    if (st->refusing) continue;  // closed at once
    auto in = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    auto out = std::make_shared<asio::ip::tcp::socket>(st->acceptor.get_executor());
    auto [cec] = co_await out->async_connect({asio::ip::make_address("127.0.0.1"), st->to}, use);
    if (cec) continue;
    st->socks.push_back(in);
    st->socks.push_back(out);
    asio::co_spawn(st->acceptor.get_executor(), proxyPump(st, in, out), asio::detached);
    asio::co_spawn(st->acceptor.get_executor(), proxyPump(st, out, in), asio::detached);
  }
}
}  // namespace

Proxy::Proxy(asio::any_io_executor ex, unsigned short to) : st_(std::make_shared<State>(ex)) {
  st_->to = to;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  asio::co_spawn(ex, proxyAccept(st_), asio::detached);
}

Proxy::~Proxy() {
  boost::system::error_code ignored;
  st_->acceptor.close(ignored);
  st_->partitioned = false;
  for (auto& w : st_->socks) {
    if (auto s = w.lock()) s->close(ignored);
  }
}

std::string Proxy::url() const { return "ws://127.0.0.1:" + std::to_string(st_->acceptor.local_endpoint().port()); }
void Proxy::partition(bool on) { st_->partitioned = on; }
void Proxy::refuseNew(bool on) { st_->refusing = on; }

Target::Target(asio::any_io_executor ex) : acceptor(std::make_shared<asio::ip::tcp::acceptor>(ex)) {
  // Port 0 lets the system pick a free port, which address() reads back. local_endpoint() throws
  // on a closed acceptor, so take the address before stop().
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(ep.protocol());
  acceptor->bind(ep);
  acceptor->listen();
  asio::co_spawn(ex, serveTarget(acceptor, this), asio::detached);
}

std::string Target::address() const { return "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()); }

void Target::stop() {
  boost::system::error_code ec;
  auto ep = acceptor->local_endpoint(ec);
  acceptor->close(ec);
  if (holder || ep.port() == 0) return;
  holder = std::make_shared<asio::ip::tcp::socket>(acceptor->get_executor());
  holder->open(ep.protocol(), ec);
  if (!ec) holder->bind(ep, ec);  // best effort: a port still in use by its connections stays as it is
}

AgentTest::AgentTest()
    : root(Context::background(io.get_executor())), relayCtx(root.withCancel()), agentCtx(root.withCancel()) {
  char templ[] = "/tmp/tolvane-agent-test-XXXXXX";
  dir = ::mkdtemp(templ);
  target = std::make_unique<Target>(io.get_executor());
}

AgentTest::~AgentTest() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

tolvane::relay::Config AgentTest::relayConfig() {
  tolvane::relay::Config cfg;
  cfg.Listen = "127.0.0.1:" + std::to_string(relayPort);
  cfg.Tokens = {kToken};
  cfg.JoinLimit = 5s;
  cfg.PairInterval = {};  // the tests pair quickly in a row from one address
  return cfg;
}

// Keeps the bound port in relayPort, so a relayConfig() built afterwards asks for the same port
// and agents can keep their RelayURL across a restart. The context is renewed because stopRelay()
// cancels the previous one.
void AgentTest::startRelay(tolvane::relay::Config cfg) {
  relayCtx = root.withCancel();
  auto r = tolvane::relay::Server::Listen(io.get_executor(), cfg);
  ASSERT_TRUE(r) << r.error().text();
  relay = *r;
  relayPort = relay->Endpoint().port();
  relayURL = relay->URL();
  asio::co_spawn(io, relay->Run(relayCtx), asio::detached);
}

void AgentTest::stopRelay() { relayCtx.cancel(); }

std::shared_ptr<tolvane::tunnel::Agent> AgentTest::makeAgent() {
  auto a = std::make_shared<tolvane::tunnel::Agent>();
  auto id = tolvane::identity::Generate();
  EXPECT_TRUE(id);
  a->RelayURL = relayURL;
  a->Identity = *id;
  a->Devices = std::make_shared<tolvane::pairing::Store>((dir / "devices.json").string());
  a->Target = target->address();
  a->Name = "desk";
  a->Proto = "rdp";
  a->Logf = log.logf();
  a->timings.backoffStart = 20ms;
  a->timings.backoffMax = 200ms;
  a->timings.backoffSpread = 0;  // waits the tests can read off exactly
  a->timings.handshake = 3s;
  a->timings.pairingLimit = 5s;
  a->timings.finish = 1s;
  a->timings.pipeGrace = 1s;
  return a;
}

void AgentTest::startAgent(std::shared_ptr<tolvane::tunnel::Agent> a) {
  asio::co_spawn(io, [a, ctx = agentCtx]() -> asio::awaitable<void> { co_await a->Run(ctx); }, asio::detached);
}

tolvane::tunnel::Client AgentTest::makeDevice() {
  tolvane::tunnel::Client c;
  c.relay = {relayURL, kToken};
  auto id = tolvane::identity::Generate();
  EXPECT_TRUE(id);
  c.Identity = *id;
  c.timings.greeting = 3s;
  c.timings.ready = 5s;
  c.timings.pairingLimit = 5s;
  c.timings.finish = 1s;
  return c;
}

// Tests pred before the deadline, so a condition that already holds succeeds without waiting. With
// a limit of 25ms, pred is tried at about 0, 10, 20 and 30ms, and only then does the call give up.
asio::awaitable<bool> AgentTest::eventually(std::function<bool()> pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(io);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(10ms);
    co_await t.async_wait(use);
  }
  co_return true;
}

asio::awaitable<Error> AgentTest::pair(tolvane::tunnel::Client& device, tolvane::tunnel::Agent& a, std::string name) {
  auto inv = a.OpenPairing();
  if (!inv) co_return inv.error();
  auto [resp, err] = co_await device.Pair(root, *inv, name);
  co_return err;
}

void AgentTest::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
        root.cancel();
        target->stop();
      },
      [](std::exception_ptr e) {
        // Rethrowing here carries an exception from the body out through io.run_one() to the
        // caller of run().
        if (e) std::rethrow_exception(e);
      });
  // The pending timer also keeps work in io, so run_one() blocks instead of stopping the context
  // when all other tasks are idle.
  asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    ADD_FAILURE() << "test did not finish in time; log:\n" << log.all();
    root.cancel();
    target->stop();
    io.stop();
  });
  // Run until the body is done, then give tasks a moment to wind down.
  while (!finished && !io.stopped()) io.run_one();
  // Without this the timer could hold run_for() for its full three seconds; cancelled, its handler
  // returns on ec. After a timeout io is already stopped, so run_for() returns at once.
  guard.cancel();
  io.run_for(3s);
  EXPECT_TRUE(finished);
}

}  // namespace agenttest
