// An in-process relay, agent and devices on one io_context, with the test body as a coroutine.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "identity/identity.h"
#include "pairing/store.h"
#include "relay/relay.h"
#include "tunnel/agent.h"
#include "tunnel/client.h"

namespace agenttest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tolvane::base::Context;
using tolvane::base::Error;

inline constexpr auto use = asio::as_tuple(asio::use_awaitable);
inline const std::string kToken = "agent-test-token";

// Log lines collected from any task.
class LogSink {
 public:
  tolvane::base::Logf logf() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(std::string_view part) const;
  bool has(std::string_view part) const { return count(part) > 0; }
  std::string all() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A local server standing in for RDP: greets every connection with `hello` and then echoes.
struct Target {
  explicit Target(asio::any_io_executor ex);
  std::string address() const;
  // Stops listening; the port stays bound (not listening), so that connections to it are
  // refused and no other server, nor a connection that picks it as its own port, takes it.
  void stop();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<asio::ip::tcp::socket> holder;  // the port, once stopped
  std::string hello = "RFB 003.008\n";
  int accepted = 0;
  int resets = 0;  // connections that ended with a reset from the agent
};

// A TCP proxy to a port on loopback, standing in for the network: it can stop passing bytes
// (a partition: connections stay up, nothing gets through) and close new connections at once.
class Proxy {
 public:
  Proxy(asio::any_io_executor ex, unsigned short to);
  ~Proxy();
  std::string url() const;
  void partition(bool on);
  void refuseNew(bool on);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest();
  ~AgentTest() override;

  // Starts the relay (again, on the same port after a restart).
  void startRelay(tolvane::relay::Config cfg);
  void stopRelay();
  tolvane::relay::Config relayConfig();

  // An agent with short waits, a store in the test folder, forwarding to the target.
  std::shared_ptr<tolvane::tunnel::Agent> makeAgent();
  void startAgent(std::shared_ptr<tolvane::tunnel::Agent> a);
  tolvane::tunnel::Client makeDevice();

  // Waits (polling) until pred holds or the limit passes.
  asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5s);

  // Runs body on the io_context, then stops everything; fails the test after `limit`.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s);

  // Pairs the device through the agent's current invite; returns the error of Pair.
  asio::awaitable<Error> pair(tolvane::tunnel::Client& device, tolvane::tunnel::Agent& a, std::string name = "test phone");

  asio::io_context io;
  Context root;
  Context relayCtx;
  Context agentCtx;
  std::shared_ptr<tolvane::relay::Server> relay;
  unsigned short relayPort = 0;
  std::string relayURL;
  std::filesystem::path dir;
  LogSink log;
  std::unique_ptr<Target> target;
};

}  // namespace agenttest
