/*
 * Exercises the control channel in two layers: the JSON forms as plain functions, then whole
 * exchanges between a caller and a served listener. The round-trip tests put canned answers into a
 * fake handler, and the shared agent helper serves it on the same io_context that runs the test
 * body, then cancels serving once the body returns. Call shows what a normal client gets, while
 * rawExchange and dial send chosen bytes, so that broken, oversized or unfinished requests can be
 * tried. The remaining tests use the listener, Call and Serve without that helper, to pin down who
 * owns an address and which error a caller sees.
 */
#include "control/control.h"

#include <cstring>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "control/helpers.h"

namespace tolvane::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Context;
using base::Error;

// Whole strings are compared, so a change in member order, spacing or escaping fails here even if
// the result is still equivalent JSON.
TEST(ControlJSON, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(encodeRequest({"status", ""}), R"({"op":"status"})");
  EXPECT_EQ(encodeRequest({"revoke", "Pixel <7>"}), R"({"op":"revoke","device":"Pixel \u003c7\u003e"})");

  // A default Response holds a zero time and empty containers, and none of them may show up, not
  // even as null.
  Response empty;
  EXPECT_EQ(encodeResponse(empty), "{}");

  Response pair;
  // The half second is kept as ".5", without padding zeros, and the "&" between the query
  // parameters is escaped.
  pair.Invite = "tolvane://pair?a=1&b=2";
  pair.Expires = at("2030-01-02T03:04:05.5Z");
  EXPECT_EQ(encodeResponse(pair), R"({"invite":"tolvane://pair?a=1\u0026b=2","expires":"2030-01-02T03:04:05.5Z"})");

  Response status;
  // The last field, Setup, is empty and must be missing from the output.
  status.Status = Status{true, "abc", "desk", "127.0.0.1:3389", "rdp", "wss://r", ""};
  EXPECT_EQ(encodeResponse(status),
            R"({"status":{"online":true,"id":"abc","name":"desk","target":"127.0.0.1:3389","proto":"rdp",)"
            R"("relay":"wss://r"}})");
  // False is still written, unlike an empty Setup: a reader can tell an offline agent from a reply
  // that lacks the member.
  status.Status->Online = false;
  status.Status->Setup = "rdp-off";
  EXPECT_EQ(encodeResponse(status),
            R"({"status":{"online":false,"id":"abc","name":"desk","target":"127.0.0.1:3389","proto":"rdp",)"
            R"("relay":"wss://r","setup":"rdp-off"}})");

  Response devices;
  // An error does not suppress the other members. Both are written, the error first, and a time on
  // a whole second has no fraction.
  devices.Error = "boom";
  devices.Devices = {{"Pixel", "abcdefgh", at("2030-01-02T03:04:05Z")}};
  EXPECT_EQ(encodeResponse(devices),
            R"({"error":"boom","devices":[{"name":"Pixel","fingerprint":"abcdefgh","paired":"2030-01-02T03:04:05Z"}]})");
}

TEST(ControlJSON, ReadsWhatItWritesAndToleratesOtherForms) {
  Response full;
  // Each member is filled, so one lost in either direction breaks the equality below. The
  // nine-digit fraction catches a loss of precision, and two devices one second apart catch a
  // change of order.
  full.Error = "e";
  full.Status = Status{true, "id", "n", "t", "vnc", "r", "target-down"};
  full.Invite = "tolvane://x?a&b";
  full.Expires = at("2030-01-02T03:04:05.123456789Z");
  full.Devices = {{"a", "11111111", at("2029-05-06T07:08:09Z")}, {"b", "22222222", at("2029-05-06T07:08:10Z")}};
  auto back = decodeResponse(boost::json::parse(encodeResponse(full)));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, full);

  // Any case of member names, unknown members, nulls, zone offsets.
  auto other = decodeResponse(boost::json::parse(
      R"({"ERROR":"x","Status":null,"extra":[1,2],"devices":null,"Expires":"2030-01-02T04:04:05+01:00"})"));
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_EQ(other->Error, "x");
  EXPECT_FALSE(other->Status.has_value());
  EXPECT_TRUE(other->Devices.empty());
  // 04:04:05 at +01:00 is the instant 03:04:05 UTC, so the offset has to be applied and not just
  // skipped.
  EXPECT_EQ(other->Expires, at("2030-01-02T03:04:05Z"));

  auto req = decodeRequest(boost::json::parse(R"({"Op":"revoke","DEVICE":"Pixel","x":1})"));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req, (Request{"revoke", "Pixel"}));
  // A bare null counts as a request with nothing set, not as a decoding error. The agent therefore
  // answers it as an unknown operation instead of dropping it.
  auto none = decodeRequest(boost::json::parse("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Request{});

  // Tolerance ends at types: a number is not turned into a string, and apart from null the top
  // level has to be an object.
  for (const char* bad : {R"({"op":5})", R"({"device":["a"]})", "[]", R"("status")", "1"}) {
    EXPECT_FALSE(decodeRequest(boost::json::parse(bad)).has_value()) << bad;
  }
  // One bad nested value fails the whole response; the caller never gets a partly filled one.
  for (const char* bad : {R"({"devices":{}})", R"({"devices":[1]})", R"({"status":"up"})",
                          R"({"status":{"online":"yes"}})", R"({"expires":"tomorrow"})", R"({"error":false})", "[]"}) {
    EXPECT_FALSE(decodeResponse(boost::json::parse(bad)).has_value()) << bad;
  }
}

// Runs the four operations in turn against one agent, and checks that a reply carries the members
// of its own operation and leaves the others at their defaults.
TEST(ControlRoundTrip, AnswersEachOperation) {
  Agent agent;
  agent.handler->status = Status{true, "agentid", "desk", "127.0.0.1:5900", "vnc", "wss://relay", "target-down"};
  agent.handler->invitation = Invitation{"tolvane://pair?k=1&s=2", at("2030-01-02T03:09:05Z")};
  std::vector<Device> two = {{"Pixel", "abcdefgh", at("2029-01-01T00:00:00Z")},
                             {"iPad", "ijklmnop", at("2029-02-01T00:00:00.25Z")}};
  agent.handler->devices = two;
  // The fake returns this list whatever name it is asked to revoke. The reply thus proves that
  // Revoke's result is passed on, and revokeCalls proves that the argument arrived.
  agent.handler->removed = std::vector<Device>{two[1]};

  // The lambdas capture locals by reference, which holds because runIO returns only after the
  // io_context has run out of work.
  runIO([&](asio::io_context& io) {
    return agent.around(io, [&](Context ctx) -> asio::awaitable<void> {
      auto [status, err1] = co_await Call(ctx, agent.addr, {"status", ""});
      EXPECT_FALSE(err1) << err1.text();
      // The optional is dereferenced on the next line, so a missing status has to end the
      // coroutine here.
      CO_ASSERT_TRUE(status.Status.has_value());
      EXPECT_EQ(*status.Status, agent.handler->status);
      EXPECT_EQ(status.Expires, base::Time{});
      EXPECT_TRUE(status.Invite.empty());

      auto [pair, err2] = co_await Call(ctx, agent.addr, {"pair", ""});
      EXPECT_FALSE(err2) << err2.text();
      EXPECT_EQ(pair.Invite, "tolvane://pair?k=1&s=2");
      EXPECT_EQ(pair.Expires, at("2030-01-02T03:09:05Z"));
      EXPECT_FALSE(pair.Status.has_value());

      auto [devices, err3] = co_await Call(ctx, agent.addr, {"devices", ""});
      EXPECT_FALSE(err3) << err3.text();
      EXPECT_EQ(devices.Devices, two);
      EXPECT_EQ(devices.Expires, base::Time{});

      // The Windows form of the address names the same place.
      auto [revoked, err4] = co_await Call(ctx, std::string(R"(\\.\pipe\)") + agent.addr, {"revoke", "iPad"});
      EXPECT_FALSE(err4) << err4.text();
      EXPECT_EQ(revoked.Devices, std::vector<Device>{two[1]});
      EXPECT_EQ(agent.handler->revokeCalls, std::vector<std::string>{"iPad"});

      // The exact bytes on the wire, "&" escaped, one line.
      std::string wire = co_await rawExchange(ctx, agent.addr, "{\"op\":\"pair\"}\n");
      // The doubled backslash is a single one on the wire. The newline closes the reply, and
      // rawExchange has read to the end of the stream, so nothing may follow it.
      EXPECT_EQ(wire, "{\"invite\":\"tolvane://pair?k=1\\u0026s=2\",\"expires\":\"2030-01-02T03:09:05Z\"}\n");
    });
  });
  // The result starts out as the error "still serving", so a value here shows that Serve has
  // returned, and without an error. It can be checked only after runIO, since serving is cancelled
  // when the body ends.
  EXPECT_TRUE(agent.served.has_value()) << agent.served.error().text();
}

TEST(ControlRoundTrip, EmptyListsAreEmptyObjectsAndErrorsComeBackWithTheResponse) {
  Agent agent;
  runIO([&](asio::io_context& io) {
    return agent.around(io, [&](Context ctx) -> asio::awaitable<void> {
      // These requests have no newline at the end: the closing brace is enough for the agent to
      // answer.
      EXPECT_EQ(co_await rawExchange(ctx, agent.addr, R"({"op":"devices"})"), "{}\n");
      EXPECT_EQ(co_await rawExchange(ctx, agent.addr, R"({"op":"revoke","device":"nobody"})"), "{}\n");
      auto [resp, err] = co_await Call(ctx, agent.addr, {"devices", ""});
      EXPECT_FALSE(err);
      EXPECT_EQ(resp, Response{});

      // The fake reads its fields anew for each request, so changing them between calls changes
      // the next answer.
      agent.handler->invitation = Error::make("pairing: the agent is offline");
      agent.handler->devices = Error::make("open devices.json: permission denied");
      auto [pair, perr] = co_await Call(ctx, agent.addr, {"pair", ""});
      // A handler's error travels in the "error" member. Call returns it as its own error and also
      // leaves it in the response, so both have to agree.
      EXPECT_EQ(base::str(perr), "pairing: the agent is offline");
      EXPECT_EQ(pair.Error, "pairing: the agent is offline");
      EXPECT_EQ(pair.Expires, base::Time{});
      auto [devs, derr] = co_await Call(ctx, agent.addr, {"devices", ""});
      EXPECT_EQ(base::str(derr), "open devices.json: permission denied");
      EXPECT_EQ(devs.Error, derr.text());
    });
  });
}

TEST(ControlRoundTrip, UnknownOperations) {
  Agent agent;
  struct Case {
    std::string request;  // raw, as a caller might send it
    std::string error;    // "" for no reply at all
  };
  // Operation names are matched by case although member names are not. A missing operation is an
  // empty string, which is why those messages end in a space.
  std::vector<Case> cases = {
      {R"({"op":"STATUS"})", "unknown request STATUS"},
      {R"({"op":"Pair"})", "unknown request Pair"},
      {R"({"device":"x"})", "unknown request "},
      {"{}", "unknown request "},
      {"null", "unknown request "},
      {R"({"op":"bye & <now>"})", "unknown request bye & <now>"},
  };
  runIO([&](asio::io_context& io) {
    return agent.around(io, [&](Context ctx) -> asio::awaitable<void> {
      for (const auto& c : cases) {
        std::string wire = co_await rawExchange(ctx, agent.addr, c.request);
        auto resp = decodeResponse(boost::json::parse(wire));
        CO_ASSERT_TRUE(resp.has_value());
        EXPECT_EQ(resp->Error, c.error) << c.request;
        EXPECT_FALSE(resp->Status.has_value());
      }
      auto [resp, err] = co_await Call(ctx, agent.addr, {"Status", ""});
      EXPECT_EQ(base::str(err), "unknown request Status");
      EXPECT_EQ(resp.Error, "unknown request Status");
    });
  });
  EXPECT_TRUE(agent.handler->revokeCalls.empty());
}

// A request that is too long, malformed or incomplete is closed without a word, unlike an unknown
// operation, which gets an error. The last case shows that one complete request is answered
// whatever follows it.
TEST(ControlRoundTrip, UnreadableRequestsGetNoReply) {
  Agent agent;
  agent.limit = 200ms;  // requests cut short wait this long for the rest
  // A status request padded with white space to exactly n bytes.
  auto padded = [](std::size_t n) {
    // The spaces go between the colon and the value, so the object is complete only at byte n.
    // Head and tail take 6 and 9 bytes, leaving n - 15 spaces; n must be at least 15, or the
    // unsigned subtraction wraps.
    std::string head = R"({"op":)";
    std::string tail = R"("status"})";
    return head + std::string(n - head.size() - tail.size(), ' ') + tail;
  };
  ASSERT_EQ(padded(maxRequest).size(), maxRequest);
  // What an untouched fake handler yields: the empty strings inside a status are written out, and
  // only "setup" is left out.
  std::string answer = R"({"status":{"online":false,"id":"","name":"","target":"","proto":"","relay":""}})"
                       "\n";
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"largest request", padded(maxRequest), answer},
      {"one byte too many", padded(maxRequest + 1), ""},
      {"long device name", R"({"op":"revoke","device":")" + std::string(5000, 'x') + R"("})", ""},
      {"not JSON", "status\n", ""},
      {"cut short", R"({"op":"sta)", ""},
      {"nothing", "", ""},
      {"not an object", R"(["status"])", ""},
      {"wrong type", R"({"op":true})", ""},
      {"more after the request", "{\"op\":\"status\"}\n{\"op\":\"pair\"}\ngarbage", answer},
  };
  runIO([&](asio::io_context& io) {
    return agent.around(io, [&](Context ctx) -> asio::awaitable<void> {
      for (const auto& c : cases) {
        // An empty string here means an orderly end of the stream, since rawExchange fails the
        // test on any other read error.
        EXPECT_EQ(co_await rawExchange(ctx, agent.addr, c.request), c.reply) << c.name;
      }
      // Call reports the end of the stream for a request the agent drops.
      auto [resp, err] = co_await Call(ctx, agent.addr, {"revoke", std::string(5000, 'x')});
      EXPECT_TRUE(err.is(base::ErrEOF)) << base::str(err);
      EXPECT_EQ(resp, Response{});
    });
  });
  // The overlong revokes must be dropped before they reach the handler, not just left unanswered.
  EXPECT_TRUE(agent.handler->revokeCalls.empty());
}

// One connection stalls in the middle of its request while others come and go on the same
// single-threaded io_context.
TEST(ControlRoundTrip, SlowCallerDoesNotHoldUpOthersAndIsCutOff) {
  Agent agent;
  agent.limit = 300ms;
  runIO([&](asio::io_context& io) {
    return agent.around(io, [&](Context ctx) -> asio::awaitable<void> {
      // A bare connection is needed because Call would send a complete request.
      auto slow = co_await dial(ctx, agent.addr);
      CO_ASSERT_TRUE(slow.has_value());
      EXPECT_TRUE((co_await (*slow)->writeAll(R"({"op":)")).has_value());

      // Others are answered while the slow one has not finished its request.
      for (int i = 0; i < 3; ++i) {
        auto [resp, err] = co_await Call(ctx, agent.addr, {"status", ""});
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(resp.Status.has_value());
      }

      // The slow one is dropped at the deadline, without an answer.
      char buf[64];
      // This read has no time limit of its own: it returns because the agent closes the connection
      // after its 300 ms limit.
      auto n = co_await (*slow)->readSome(buf);
      CO_ASSERT_FALSE(n.has_value());
      EXPECT_TRUE(n.error().is(base::ErrEOF)) << n.error().text();
    });
  });
}

TEST(ControlListen, OnlyOneListenerPerAddressAndNothingLeftBehind) {
  asio::io_context io;
  std::string addr = uniqueAddr();
  auto first = Listen(io.get_executor(), addr);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The probe asks the system itself. Where a second listener is let through, this part would fail
  // without saying anything about Listen, so it is skipped.
  if (systemRefusesSecondListener()) {
    auto second = Listen(io.get_executor(), addr);
    ASSERT_FALSE(second.has_value());
    EXPECT_FALSE(second.error().text().empty());
    EXPECT_FALSE(Listen(io.get_executor(), std::string(R"(\\.\pipe\)") + addr).has_value());
  }

  (*first)->close();
  auto again = Listen(io.get_executor(), addr);
  EXPECT_TRUE(again.has_value()) << again.error().text();
  // The first listener is already closed, the second is not: destroying it has to free the address
  // just as close does, or the Listen below fails.
  first->reset();
  again->reset();
  EXPECT_TRUE(Listen(io.get_executor(), addr).has_value());

  EXPECT_FALSE(Listen(io.get_executor(), "").has_value());
}

TEST(ControlCall, NoAgentIsErrNotRunning) {
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    // No deadline at all: a wait would hang here rather than pass.
    Context ctx = Context::background(io.get_executor());
    auto [resp, err] = co_await Call(ctx, uniqueAddr(), {"status", ""});
    EXPECT_TRUE(err.is(ErrNotRunning));
    EXPECT_EQ(err.text(), "the Tolvane agent is not running");
    // A failed call hands back a default response, so callers need not guard against leftovers.
    EXPECT_EQ(resp, Response{});

    // A listener that was closed leaves no agent behind either.
    std::string addr = uniqueAddr();
    auto ln = Listen(io.get_executor(), addr);
    CO_ASSERT_TRUE(ln.has_value());
    (*ln)->close();
    auto [resp2, err2] = co_await Call(ctx, addr, {"status", ""});
    EXPECT_TRUE(err2.is(ErrNotRunning)) << base::str(err2);
  });
}

TEST(ControlCall, SilentOrClosingAgent) {
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    Context root = Context::background(io.get_executor());
    std::string addr = uniqueAddr();
    auto ln = Listen(io.get_executor(), addr);
    CO_ASSERT_TRUE(ln.has_value());
    // Outlives the accepting coroutine, so the first connection stays open and the caller sees
    // silence instead of an end of stream.
    std::vector<std::unique_ptr<Conn>> held;

    // An agent that takes the connection and never answers: the caller's deadline ends it.
    asio::co_spawn(
        io,
        [&, l = *ln]() -> asio::awaitable<void> {
          // Connections are taken in order, so the silent case has to come before the closing one.
          auto c = co_await l->accept();
          if (c) held.push_back(std::move(*c));
          // The second caller's connection is closed without an answer.
          auto c2 = co_await l->accept();
          if (c2) (*c2)->close();
        },
        asio::detached);
    auto [resp, err] = co_await Call(root.withTimeout(200ms), addr, {"status", ""});
    EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << base::str(err);

    // This caller has no deadline, so the end must come from the agent's close. The connection was
    // made, which is why the error is an end of stream and not ErrNotRunning.
    auto [resp2, err2] = co_await Call(root, addr, {"status", ""});
    EXPECT_TRUE(err2.is(base::ErrEOF)) << base::str(err2);
    EXPECT_FALSE(err2.is(ErrNotRunning));
    (*ln)->close();

    // A cancelled caller does not reach anything.
    Context done = root.withCancel();
    done.cancel();
    auto [resp3, err3] = co_await Call(done, addr, {"status", ""});
    EXPECT_TRUE(err3.is(base::ErrCanceled)) << base::str(err3);
    // The text gains a prefix, yet the check above still recognises the cancellation underneath
    // it.
    EXPECT_EQ(base::str(err3), "cannot reach the Tolvane agent: context canceled");
  });
}


TEST(ControlServe, EndsWithoutErrorWhenCancelledAndFreesTheAddress) {
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    Context ctx = Context::background(io.get_executor()).withCancel();
    std::string addr = uniqueAddr();
    auto ln = Listen(io.get_executor(), addr);
    CO_ASSERT_TRUE(ln.has_value());
    // The timer fires while Serve is waiting for callers. Cancelling the captured copy of the
    // context reaches Serve because copies share their state.
    asio::steady_timer t(io, 50ms);
    t.async_wait([ctx](auto) { ctx.cancel(); });
    auto served = co_await Serve(ctx, *ln, std::make_shared<FakeHandler>());
    EXPECT_TRUE(served.has_value()) << served.error().text();
    // The listener object is still in scope here, so the address must have been freed by Serve
    // ending and not by its destruction.
    EXPECT_TRUE(Listen(io.get_executor(), addr).has_value());
  });
}

}  // namespace
}  // namespace tolvane::control
