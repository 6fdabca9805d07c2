// A relay running in-process on the test's own io_context, with real WebSocket clients for
// agents and devices. Test bodies are coroutines run on that io_context under a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/wake_event.h"
#include "relay/relay.h"

namespace relaytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tolvane::base::Bytes;
using tolvane::base::Time;
using error_code = boost::system::error_code;
using WS = websocket::stream<beast::tcp_stream>;

inline constexpr auto use = asio::as_tuple(asio::use_awaitable);
inline const std::string kToken = "test-token-0123456789";

Time now();

// A P-256 key that signs agent authorizations the way agents do.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  Bytes spki;
  std::string id;
  // The time stamps signed so far, by path: like an agent, a key never signs a path twice with
  // the same time stamp (the relay refuses a value it has seen).
  std::shared_ptr<std::set<std::pair<std::string, std::int64_t>>> stamps =
      std::make_shared<std::set<std::pair<std::string, std::int64_t>>>();

  static Key generate();
  static Key generateP384();  // not a key the relay accepts
  // "TolvaneAgent <b64 spki>.<millis>.<b64 r||s>" signed over path and t (a millisecond later
  // when this path was signed with t's time stamp before).
  std::string auth(std::string_view path, Time t) const;
  std::string controlPath() const { return "/v1/agent/" + id; }
  std::string sessionPath(std::string_view sid) const { return "/v1/agent/" + id + "/session/" + std::string(sid); }
};

// The result of an upgrade request: the WebSocket when it was accepted, else the refusal.
struct Dialed {
  std::unique_ptr<WS> ws;
  int status = 0;
  std::string body;
  std::string date;
  std::string authenticate;
};

struct Message {
  bool text = false;
  std::string data;
};

// How a connection ended as seen by a reader: the error and the close frame received.
struct Ended {
  error_code ec;
  websocket::close_reason cr;
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest();
  ~RelayTest() override;

  // Test settings: one token, short limits.
  tolvane::relay::Config config();
  void start(tolvane::relay::Config cfg);
  void start() { start(config()); }
  // Runs body on the io_context; fails the test when it throws or takes longer than limit.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(20));
  // Ends the relay and waits for Run to return.
  void stop();

  std::uint16_t port() const { return server_->Endpoint().port(); }
  tolvane::relay::Server& server() { return *server_; }
  // The figures of /metrics, read from the metrics listener (cfg.MetricsListen must be set).
  std::string metricsText();
  std::vector<std::string> logs() const { return logs_; }
  bool logged(std::string_view part) const;

  // An upgrade request from the local address from (127.0.0.1 when empty), after the bytes of
  // preamble (a PROXY header) when given.
  asio::awaitable<Dialed> dial(std::string target, std::string authorization, std::string from = "",
                               std::string preamble = "");
  // An agent's control connection, signed now; throws when refused.
  asio::awaitable<std::unique_ptr<WS>> online(const Key& k);
  // The session ID of the next "open" message on a control connection (its whole text in *raw).
  asio::awaitable<std::string> nextOpen(WS& control, std::string* raw = nullptr);
  // A client request that the agent answers: both ends of a joined session.
  struct Pair {
    std::unique_ptr<WS> client;
    std::unique_ptr<WS> agent;
    std::string sid;
  };
  asio::awaitable<Pair> openSession(WS& control, const Key& k, std::string mode = "connect");

  asio::io_context io_;

 private:
  std::shared_ptr<tolvane::relay::Server> server_;
  std::optional<tolvane::base::Context> ctx_;
  bool running_ = false;
  std::vector<std::string> logs_;
};

// A task started now, whose result is awaited later.
template <class T>
class Background {
 public:
  Background(asio::any_io_executor ex, asio::awaitable<T> task) : st_(std::make_shared<State>(ex)) {
    asio::co_spawn(ex, std::move(task), [st = st_](std::exception_ptr e, T v) {
      st->value = std::move(v);
      st->error = e;
      st->done.notify();
    });
  }
  asio::awaitable<T> get() {
    while (!st_->done.notified()) co_await st_->done.wait();
    if (st_->error) std::rethrow_exception(st_->error);
    co_return std::move(st_->value);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : done(ex) {}
    tolvane::base::WakeEvent done;
    T value{};
    std::exception_ptr error;
  };
  std::shared_ptr<State> st_;
};

// A plain HTTP GET of target from 127.0.0.1:port: the status and the body.
struct HTTPAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
};
asio::awaitable<HTTPAnswer> httpGet(std::uint16_t port, std::string target);

// Reads one whole message; throws when the connection ends instead.
asio::awaitable<Message> readMsg(WS& ws);
// Reads until the connection ends and reports how.
asio::awaitable<Ended> readToEnd(WS& ws);
asio::awaitable<void> sendMsg(WS& ws, bool text, std::string_view data);
asio::awaitable<void> sleepFor(std::chrono::milliseconds d);
// Parses an IMF-fixdate.
std::optional<Time> parseDate(const std::string& text);

}  // namespace relaytest
