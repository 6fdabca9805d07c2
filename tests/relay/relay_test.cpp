// The relay with real WebSocket agents and clients on loopback.
#include <regex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "relay_harness.h"

using namespace tolvane;
using namespace relaytest;
using namespace std::chrono_literals;

namespace {

// The reason sits in a fixed-capacity string, so it is copied by its stored length into a
// std::string that compares with literals.
std::string closeReasonText(const websocket::close_reason& cr) { return std::string(cr.reason.data(), cr.reason.size()); }

// Every refusal is a short text with a Date header close to the relay's clock.
void expectRefusal(const Dialed& d, int status, std::string_view body, Time relayNow, const char* what) {
  // A non-null ws means the upgrade was accepted, so a refusal has to leave it empty.
  EXPECT_FALSE(d.ws) << what;
  EXPECT_EQ(d.status, status) << what;
  EXPECT_EQ(d.body, body) << what;
  auto date = parseDate(d.date);
  // ASSERT_TRUE leaves this helper but not the calling test, and it has to come before the
  // optional is dereferenced below.
  ASSERT_TRUE(date) << what << ": Date " << d.date;
  // Date counts whole seconds and relayNow is taken by the caller after the answer came, so the
  // two are compared with 5 seconds of slack. A test that shifts the relay's clock passes its own
  // now() plus that shift.
  EXPECT_LT(std::chrono::abs(*date - relayNow), 5s) << what << ": Date " << d.date;
}

// The expected text tells which check refused a case. B's values, for example, are correctly
// signed for the path they are sent to, so the mismatch between key and agent ID is what remains
// to refuse them.
TEST_F(RelayTest, RefusesAgentsThatDoNotProveTheirID) {
  start();
  Key a = Key::generate();
  Key b = Key::generate();
  // Test bodies use EXPECT_ and not ASSERT_, because the ASSERT_ macros expand to a plain return,
  // which a coroutine cannot contain. The body therefore goes on after a failed check.
  run([&]() -> asio::awaitable<void> {
    auto path = a.controlPath();
    std::string good = a.auth(path, now());
    struct Case {
      const char* name;
      std::string path;
      std::string auth;
      std::string body;
    };
    // For the bad signature the last two characters are replaced by AA, or by BA when they are AA
    // already, so the value differs from the real one in either case. The two clock cases carry
    // genuine signatures made over a shifted time, so the time stamp is what gets them refused.
    std::vector<Case> cases = {
        {"no authorization", path, "", "unauthorized: missing agent authorization"},
        {"client token", path, "Bearer " + kToken, "unauthorized: missing agent authorization"},
        {"bad signature", path, good.substr(0, good.size() - 2) + (good.ends_with("AA") ? "BA" : "AA"),
         "unauthorized: invalid agent authorization: bad signature"},
        {"signed another path", path, a.auth(a.sessionPath("x"), now()),
         "unauthorized: invalid agent authorization: bad signature"},
        {"another agent's ID", path, b.auth(path, now()), "unauthorized: key does not match the agent ID"},
        {"session of another agent's ID", a.sessionPath("x"), b.auth(a.sessionPath("x"), now()),
         "unauthorized: key does not match the agent ID"},
        {"6 minutes ahead", path, a.auth(path, now() + 6min), "unauthorized: clock skew"},
        {"6 minutes behind", path, a.auth(path, now() - 6min), "unauthorized: clock skew"},
        {"garbage", path, "TolvaneAgent x.y.z", "unauthorized: invalid agent authorization: malformed key"},
    };
    for (const auto& c : cases) {
      auto d = co_await dial(c.path, c.auth);
      expectRefusal(d, 401, c.body, now(), c.name);
      // The cases all use agent paths, so the challenge has to name the agents' scheme, even where
      // the caller sent a client's Bearer token.
      EXPECT_EQ(d.authenticate, "TolvaneAgent") << c.name;
    }
    // The signed path is the path as sent, so a query does not change it.
    auto d = co_await dial(path + "?v=1", a.auth(path, now()));
    EXPECT_TRUE(d.ws) << d.status << " " << d.body;
  });
  // Authorization values stay out of the log.
  for (const auto& l : logs()) {
    // 40 base64 characters are the first 30 bytes of the encoded key. Searching for that prefix
    // also finds a header that was cut short before it was logged.
    EXPECT_EQ(l.find(base::base64URL(a.spki).substr(0, 40)), std::string::npos) << l;
    EXPECT_EQ(l.find(base::base64URL(b.spki).substr(0, 40)), std::string::npos) << l;
  }
  EXPECT_TRUE(logged("401 unauthorized: clock skew"));
}

TEST_F(RelayTest, RelayClockAheadRefusesWithItsTime) {
  auto cfg = config();
  // This moves the relay's clock and leaves the test's clock alone, so an agent signing with now()
  // appears 10 minutes late.
  cfg.ClockOffset = 10min;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto d = co_await dial(a.controlPath(), a.auth(a.controlPath(), now()));
    expectRefusal(d, 401, "unauthorized: clock skew", now() + 10min, "local time");
    // Signing again with the relay's time, as agents do, is accepted.
    auto relayTime = parseDate(d.date);
    EXPECT_TRUE(relayTime);
    // The Date header drops fractions of a second, so this stamp can lie slightly behind the
    // relay's clock, which the skew check has to tolerate.
    auto again = co_await dial(a.controlPath(), a.auth(a.controlPath(), *relayTime));
    EXPECT_TRUE(again.ws) << again.status << " " << again.body;
  });
}

TEST_F(RelayTest, RefusesClientsAndAnswersPlainRequests) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    Key offline = Key::generate();
    // The connection is held for the whole body. Destroying it would take the agent offline, and
    // requests for a.id would then be answered as for the offline agent.
    auto control = co_await online(a);
    struct Case {
      const char* name;
      std::string path;
      std::string auth;
      int status;
      std::string body;
    };
    // An unknown token gets 401 even when the agent is offline, so the answer does not reveal to
    // such a caller who is online. The cases with a bad path carry the accepted token, so their
    // 404 comes from the path. The token prefix case shows that the whole token has to match.
    std::vector<Case> cases = {
        {"no token", "/v1/connect/" + a.id, "", 401, "unauthorized: missing token"},
        {"unknown token", "/v1/connect/" + a.id, "Bearer not-" + kToken, 401, "unauthorized: unknown token"},
        {"token prefix", "/v1/pair/" + a.id, "Bearer " + kToken.substr(0, 5), 401, "unauthorized: unknown token"},
        {"agent offline", "/v1/connect/" + offline.id, "Bearer " + kToken, 404, "agent not online"},
        {"unknown token, agent offline", "/v1/connect/" + offline.id, "Bearer nope", 401,
         "unauthorized: unknown token"},
        {"unknown mode", "/v1/watch/" + a.id, "Bearer " + kToken, 404, "not found"},
        {"extra segment", "/v1/connect/" + a.id + "/x", "Bearer " + kToken, 404, "not found"},
        {"other version", "/v2/connect/" + a.id, "Bearer " + kToken, 404, "not found"},
        {"unknown session", a.sessionPath("AAAAAAAAAAAAAAAAAAAAAA"), a.auth(a.sessionPath("AAAAAAAAAAAAAAAAAAAAAA"), now()),
         404, "unknown session"},
    };
    for (const auto& c : cases) {
      auto d = co_await dial(c.path, c.auth);
      expectRefusal(d, c.status, c.body, now(), c.name);
    }
    // The second accepted token works too.
    auto second = co_await dial("/v1/connect/" + a.id, "Bearer another-token");
    // The upgrade succeeds although no agent has joined: a client is accepted first and then waits
    // for its session.
    EXPECT_TRUE(second.ws);

    // Plain HTTP: a health answer at /, and a hint for WebSocket paths.
    for (auto [target, status] : std::vector<std::pair<std::string, int>>{
             {"/", 200}, {"/v1/connect/" + a.id, 426}, {"/favicon.ico", 404}}) {
      // These requests are built by hand on a plain TCP stream, since dial sends an upgrade
      // request.
      beast::tcp_stream s(co_await asio::this_coro::executor);
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "relay");
      req.set(http::field::authorization, "Bearer " + kToken);
      co_await http::async_write(s, req, use);
      beast::flat_buffer b;
      http::response<http::string_body> res;
      // The completion token returns the error as part of a tuple, so a failed read shows up in ec
      // and does not throw out of the body.
      auto [ec, n] = co_await http::async_read(s, b, res, use);
      EXPECT_FALSE(ec) << target;
      EXPECT_EQ(res.result_int(), status) << target;
      EXPECT_TRUE(parseDate(std::string(res[http::field::date]))) << target;
    }

    // An upgrade whose Sec-WebSocket-Key is not 16 bytes in base64 is refused.
    for (auto [key, status] : std::vector<std::pair<std::string, int>>{{"dGhlIHNhbXBsZSBub25jZQ==", 101},
                                                                      {"abc", 400},
                                                                      {"dGhlIHNhbXBsZSBub25jZXh4eHg=", 400},
                                                                      {"dGhlIHNhbXBsZSBub25jZR==", 400}}) {
      // A 16-byte key takes 24 characters, two of them padding. The 28-character key with one
      // padding character holds 20 bytes. The last key has the right length, but its final digit R
      // sets a bit beyond the 16th byte, where the accepted key's Q leaves those bits zero, so a
      // decoder that ignores leftover bits would let it through.
      beast::tcp_stream s(co_await asio::this_coro::executor);
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
      http::request<http::empty_body> req{http::verb::get, "/v1/connect/" + a.id, 11};
      req.set(http::field::host, "relay");
      req.set(http::field::authorization, "Bearer " + kToken);
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, key);
      co_await http::async_write(s, req, use);
      beast::flat_buffer b;
      http::response_parser<http::string_body> res;
      // After a 101 the connection carries WebSocket frames, so the parser is told to expect no
      // HTTP body.
      res.skip(status == 101);
      auto [ec, n] = co_await http::async_read_header(s, b, res, use);
      EXPECT_FALSE(ec) << key;
      EXPECT_EQ(res.get().result_int(), status) << key;
      if (status == 400) {
        // The body is read with the same parser and buffer, because the header read may already
        // have taken some of its bytes from the socket.
        co_await http::async_read(s, b, res, use);
        EXPECT_EQ(res.get().body(), "The WebSocket handshake Sec-WebSocket-Key field is invalid") << key;
      }
    }
  });
  for (const auto& l : logs()) {
    // The 5-character prefix covers the full token, the unknown token built around it and the
    // prefix that was sent alone.
    EXPECT_EQ(l.find(kToken.substr(0, 5)), std::string::npos) << l;
    EXPECT_EQ(l.find("Bearer"), std::string::npos) << l;
  }
  EXPECT_TRUE(logged("401 unauthorized: unknown token"));
}

TEST_F(RelayTest, JoinsSessionsAndPassesMessagesUnchanged) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);

    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    EXPECT_TRUE(c.ws);
    std::string open;
    auto sid = co_await nextOpen(*control, &open);
    // The raw text is compared, so key order and spacing are part of what agents can rely on, not
    // just the parsed values.
    EXPECT_EQ(open, R"({"type":"open","session":")" + sid + R"(","mode":"connect"})");
    // 16 random bytes or more, in a form usable in a path.
    EXPECT_TRUE(std::regex_match(sid, std::regex("[A-Za-z0-9_-]{22,}"))) << sid;

    auto ad = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    EXPECT_TRUE(ad.ws);
    auto& client = *c.ws;
    auto& agent = *ad.ws;
    // The ready message is the relay's own and comes before anything from the agent. It has to be
    // read here, or the loop below would take it for the first forwarded message.
    auto ready = co_await readMsg(client);
    EXPECT_TRUE(ready.text);
    EXPECT_EQ(ready.data, R"({"type":"ready"})");

    // This is exactly 1 MiB, the largest message these tests expect to pass; one byte more ends
    // the session in the oversize test.
    std::string big(1 << 20, '\0');
    // The product repeats every 256 bytes and the shifted index adds one every 512, so byte 0 is 0
    // and byte 512 is 1. Data delivered 512 bytes out of place therefore does not match.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 9));
    // The first text looks like a protocol message but must reach the agent as plain data. The
    // binary string gets an explicit length because its leading zero byte would otherwise end it,
    // and the empty messages check that nothing is dropped or changes type for lack of content.
    std::vector<Message> msgs = {
        {true, R"({"type":"eof"})"}, {false, std::string("\x00\x01\xff", 3)}, {false, ""}, {true, ""},
        {true, "{\"type\":\"hello\"}"}, {false, big},
    };
    for (const auto& m : msgs) {
      co_await sendMsg(client, m.text, m.data);
      auto got = co_await readMsg(agent);
      EXPECT_EQ(got.text, m.text);
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole 1 MiB message.
      EXPECT_TRUE(got.data == m.data) << "client to agent, " << m.data.size() << " bytes";
      co_await sendMsg(agent, m.text, m.data);
      got = co_await readMsg(client);
      EXPECT_EQ(got.text, m.text);
      EXPECT_TRUE(got.data == m.data) << "agent to client, " << m.data.size() << " bytes";
    }

    // Frames go through as they come: the start of a message arrives before its end is sent.
    client.binary(true);
    // Passing false sends a frame without the final flag. If the relay collected whole messages
    // before forwarding, the agent's read below would wait for an end that has not been sent, and
    // the body would run into its time limit.
    co_await client.async_write_some(false, asio::buffer(std::string_view("first part ")), use);
    std::array<char, 64> piece;
    auto [ec, n] = co_await agent.async_read_some(asio::buffer(piece), use);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(piece.data(), n), "first part ");
    EXPECT_FALSE(agent.is_message_done());
    co_await client.async_write_some(true, asio::buffer(std::string_view("and the rest")), use);
    beast::flat_buffer rest;
    // This read continues the message already begun, so the buffer holds just the remainder. The
    // type comes from the first frame and still has to be binary.
    co_await agent.async_read(rest, use);
    EXPECT_EQ(beast::buffers_to_string(rest.data()), "and the rest");
    EXPECT_FALSE(agent.got_text());

    // A normal close passes as a normal close.
    co_await client.async_close(websocket::close_code::normal, use);
    auto end = co_await readToEnd(agent);
    // The closed error means that a close frame was received; a bare disconnect would give a
    // different error.
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(end.cr.code, websocket::close_code::normal);

    // A joined session ID cannot be used again.
    auto again = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    expectRefusal(again, 404, "unknown session", now(), "joined session again");
  });
  EXPECT_TRUE(logged("joined agent"));
}

TEST_F(RelayTest, AnnouncesPairRequests) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto c = co_await dial("/v1/pair/" + a.id, "Bearer " + kToken);
    EXPECT_TRUE(c.ws);
    std::string open;
    auto sid = co_await nextOpen(*control, &open);
    // The mode in the announcement follows the request path, here pair and not connect.
    EXPECT_EQ(open, R"({"type":"open","session":")" + sid + R"(","mode":"pair"})");
  });
}

TEST_F(RelayTest, PassesClosesAndDrops) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);

    // The agent's own code and reason reach the client.
    auto p1 = co_await openSession(*control, a);
    websocket::close_reason cr;
    // Codes from 4000 to 4999 are left to applications by the WebSocket protocol, so the relay has
    // to carry this one through without giving it a meaning.
    cr.code = 4001;
    cr.reason = "agent says bye";
    co_await p1.agent->async_close(cr, use);
    auto e1 = co_await readToEnd(*p1.client);
    EXPECT_EQ(e1.cr.code, 4001);
    EXPECT_EQ(closeReasonText(e1.cr), "agent says bye");

    // A client that drops without a close frame ends the agent's side as going away.
    auto p2 = co_await openSession(*control, a);
    // Closing the TCP layer directly skips the WebSocket closing handshake, so the relay sees the
    // connection end without a close frame.
    beast::get_lowest_layer(*p2.client).close();
    auto e2 = co_await readToEnd(*p2.agent);
    EXPECT_EQ(e2.ec, websocket::error::closed);
    EXPECT_EQ(e2.cr.code, websocket::close_code::going_away);

    // A close without a status counts as normal.
    auto p3 = co_await openSession(*control, a);
    // An empty close_reason sends a close frame without a code. The protocol has no code that may
    // be sent to say so, so the agent is told 1000.
    co_await p3.client->async_close(websocket::close_reason(), use);
    auto e3 = co_await readToEnd(*p3.agent);
    EXPECT_EQ(e3.cr.code, websocket::close_code::normal);

    // The bytes of an unfinished message that arrive together with a close frame reach the
    // agent, and the close after them.
    auto p4 = co_await openSession(*control, a);
    auto ex = co_await asio::this_coro::executor;
    // The client's side is read in the background so that the relay's closing frame is received
    // and answered while this body reads from the agent.
    Background<Ended> p4Client(ex, readToEnd(*p4.client));
    const std::string words(5000, 'w');
    // The frame is built by hand: 0x02 is binary without the final flag, 126 announces a 16-bit
    // length, and 5000 is sent as the bytes 19 and 136 (19 * 256 + 136). The four bytes after that
    // are the mask that client frames must carry.
    std::string frames = {'\x02', char(0x80 | 126), char(words.size() >> 8), char(words.size() & 0xff), 0, 0, 0, 0};
    frames += words;  // binary, not final, masked with a zero key
    frames += {'\x88', char(0x80 | 2), 0, 0, 0, 0, char(4002 >> 8), char(4002 & 0xff)};  // close 4002
    // Writing to the socket under the WebSocket stream hands over both frames in one buffer, and
    // the stream itself does not know that a close was sent.
    co_await asio::async_write(beast::get_lowest_layer(*p4.client).socket(), asio::buffer(frames), use);
    std::string got;
    error_code e4;
    while (!e4) {
      std::array<char, 8192> buf;
      // The message never gets its final frame, so it is collected piece by piece and not as a
      // whole message. The bytes are appended before the error is looked at, so data returned
      // along with an error still counts.
      auto [ec, n] = co_await p4.agent->async_read_some(asio::buffer(buf), use);
      got.append(buf.data(), n);
      e4 = ec;
    }
    EXPECT_EQ(got, words);
    EXPECT_EQ(e4, websocket::error::closed);
    EXPECT_EQ(p4.agent->reason().code, 4002);
    EXPECT_EQ((co_await p4Client.get()).ec, websocket::error::closed);

    // A client that closes with 1000 and then neither reads nor ends its connection: the agent
    // hears 1000 at once, not "went away" once the relay gives up waiting for the client.
    auto p5 = co_await openSession(*control, a);
    // The payload length of 4 covers the two code bytes, 3 and 232 for 1000, and the two letters
    // of the reason.
    const std::string close1000 = {'\x88', char(0x80 | 4), 0, 0, 0, 0, char(1000 >> 8), char(1000 & 0xff), 'o', 'k'};
    co_await asio::async_write(beast::get_lowest_layer(*p5.client).socket(), asio::buffer(close1000), use);
    auto e5 = co_await readToEnd(*p5.agent);
    EXPECT_EQ(e5.cr.code, websocket::close_code::normal);
    EXPECT_EQ(closeReasonText(e5.cr), "ok");

    // 1014 is a code a peer may send, and passes.
    auto p6 = co_await openSession(*control, a);
    // Beast lists 1014 among its reserved codes, so the frame is written by hand here and the
    // client's side is checked as raw bytes.
    const std::string close1014 = {'\x88', char(0x80 | 2), 0, 0, 0, 0, char(1014 >> 8), char(1014 & 0xff)};
    co_await asio::async_write(beast::get_lowest_layer(*p6.agent).socket(), asio::buffer(close1014), use);
    std::string wire;
    // Frames towards a client are not masked, so two header bytes and two code bytes are enough to
    // check. A read may return fewer, hence the loop, and the break keeps it from spinning once
    // the connection has ended.
    while (wire.size() < 4) {
      std::array<char, 64> buf;
      auto [ec, n] = co_await beast::get_lowest_layer(*p6.client).socket().async_read_some(asio::buffer(buf), use);
      wire.append(buf.data(), n);
      if (ec) break;
    }
    EXPECT_EQ(wire.substr(0, 4), std::string({'\x88', 2, char(1014 >> 8), char(1014 & 0xff)}));
  });
  // Each way of ending a session has to release it, including the one whose client never answered
  // the relay's close.
  EXPECT_EQ(server().counts().joined, 0u);
}

TEST_F(RelayTest, EndsConnectionsWithOversizedMessages) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    // Both directions are tried, since the limit has to hold for agents as well as for clients.
    for (bool fromClient : {true, false}) {
      auto p = co_await openSession(*control, a);
      auto& sender = fromClient ? *p.client : *p.agent;
      auto& receiver = fromClient ? *p.agent : *p.client;
      // The receiver is read in the background, so that it takes in what the relay forwards while
      // the large message is still being written.
      Background<Ended> receiving(co_await asio::this_coro::executor, readToEnd(receiver));
      sender.binary(true);
      std::string tooBig((1 << 20) + 1, 'x');
      co_await sender.async_write(asio::buffer(tooBig), use);  // may fail once the relay has closed
      auto senderEnd = co_await readToEnd(sender);
      // The side that broke the limit hears too_big, while the other side, which did nothing
      // wrong, hears internal_error.
      EXPECT_EQ(senderEnd.cr.code, websocket::close_code::too_big) << senderEnd.ec.message();
      auto receiverEnd = co_await receiving.get();
      EXPECT_EQ(receiverEnd.ec, websocket::error::closed);
      EXPECT_EQ(receiverEnd.cr.code, websocket::close_code::internal_error);
    }
    // The agent's control connection is still there for the next request.
    auto p = co_await openSession(*control, a);
    co_await sendMsg(*p.client, false, "still fine");
    EXPECT_EQ((co_await readMsg(*p.agent)).data, "still fine");
  });
}

TEST_F(RelayTest, RejectEndsTheWaitingClientWithTheReason) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    Key b = Key::generate();
    auto control = co_await online(a);
    auto controlB = co_await online(b);

    std::string longReason;
    // The character takes two bytes in UTF-8, so a cut at an odd byte count would split one.
    for (int i = 0; i < 100; ++i) longReason += "\xc3\xa9";  // 200 bytes of "é"
    for (std::string reason : {std::string("target 127.0.0.1:3389 is not answering"), longReason}) {
      auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
      auto sid = co_await nextOpen(*control);
      // Another agent cannot reject it.
      co_await sendMsg(*controlB, true, R"({"type":"reject","session":")" + sid + R"(","reason":"not yours"})");
      // Both rejects name the same session with different reasons, so the reason the client
      // receives shows which one took effect.
      co_await sendMsg(*control, true, R"({"type":"reject","session":")" + sid + R"(","reason":")" + reason + "\"}");
      auto end = co_await readToEnd(*c.ws);
      EXPECT_EQ(end.ec, websocket::error::closed);
      EXPECT_EQ(end.cr.code, websocket::close_code::internal_error);
      std::string got = closeReasonText(end.cr);
      // A close frame holds at most 125 bytes, two of them for the code, which leaves 123 for the
      // reason. Of the 200-byte reason, 61 characters make 122 bytes; a 123rd byte would be half
      // of the next character.
      if (reason.size() <= 123) {
        EXPECT_EQ(got, reason);
      } else {
        EXPECT_EQ(got, reason.substr(0, 122));  // whole characters only
      }
      auto late = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
      expectRefusal(late, 404, "unknown session", now(), "rejected session");
    }
  });
  // The rejects sent by the other agent leave this line: a session is unknown to an agent it was
  // not announced to.
  EXPECT_TRUE(logged("reject for unknown session"));
}

TEST_F(RelayTest, EndsClientsTheAgentDoesNotAnswer) {
  auto cfg = config();
  cfg.JoinLimit = 300ms;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    auto sid = co_await nextOpen(*control);
    // Timing starts once the open message has arrived, when part of the 300 ms may already be
    // gone, so the lower bound below is 200 ms.
    auto started = std::chrono::steady_clock::now();
    auto end = co_await readToEnd(*c.ws);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(end.cr.code, websocket::close_code::internal_error);
    EXPECT_EQ(closeReasonText(end.cr), "agent did not answer in time");
    auto late = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    expectRefusal(late, 404, "unknown session", now(), "timed-out session");
  });
  // A session that ran out of time must also leave the waiting list, or unanswered requests would
  // pile up there.
  EXPECT_EQ(server().counts().pending, 0u);
}

TEST_F(RelayTest, KeepsSessionsApart) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    Key b = Key::generate();
    auto controlA = co_await online(a);
    auto controlB = co_await online(b);
    // Two sessions share one agent and the third belongs to another, so a mix-up within an agent
    // shows as well as one between agents.
    std::vector<Pair> pairs;
    pairs.push_back(co_await openSession(*controlA, a));
    pairs.push_back(co_await openSession(*controlA, a));
    pairs.push_back(co_await openSession(*controlB, b));
    // Interleave traffic on every session in both directions, then check each end got only its own.
    for (int round = 0; round < 20; ++round) {
      // All 120 messages are sent before the first is read. Their texts carry the session index
      // and the round, so a message that is lost, out of order or in the wrong session fails the
      // comparison.
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        co_await sendMsg(*pairs[i].client, false, fmt::format("up {} {}", i, round));
        // Even rounds go as text and odd ones as binary, so the type has to stay with its message
        // while many are queued.
        co_await sendMsg(*pairs[i].agent, round % 2 == 0, fmt::format("down {} {}", i, round));
      }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      for (int round = 0; round < 20; ++round) {
        EXPECT_EQ((co_await readMsg(*pairs[i].agent)).data, fmt::format("up {} {}", i, round));
        auto down = co_await readMsg(*pairs[i].client);
        EXPECT_EQ(down.data, fmt::format("down {} {}", i, round));
        EXPECT_EQ(down.text, round % 2 == 0);
      }
    }
    // Ending one session leaves the others running.
    co_await pairs[0].client->async_close(websocket::close_code::normal, use);
    // Waiting for the agent's end here makes sure that the session is over before the others are
    // tried.
    co_await readToEnd(*pairs[0].agent);
    co_await sendMsg(*pairs[1].client, false, "after");
    EXPECT_EQ((co_await readMsg(*pairs[1].agent)).data, "after");
  });
}

TEST_F(RelayTest, AgentsCannotTakeOverAnotherID) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    Key b = Key::generate();
    auto control = co_await online(a);
    auto controlB = co_await online(b);
    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    auto sid = co_await nextOpen(*control);

    // B signs A's paths with its own key: refused.
    auto takeover = co_await dial(a.controlPath(), b.auth(a.controlPath(), now()));
    expectRefusal(takeover, 401, "unauthorized: key does not match the agent ID", now(), "control");
    auto steal = co_await dial(a.sessionPath(sid), b.auth(a.sessionPath(sid), now()));
    expectRefusal(steal, 401, "unauthorized: key does not match the agent ID", now(), "session");
    // B under its own ID asks for A's session: unknown to B.
    auto wrongAgent = co_await dial(b.sessionPath(sid), b.auth(b.sessionPath(sid), now()));
    expectRefusal(wrongAgent, 404, "unknown session", now(), "session of another agent");

    // A's session is still waiting for A, and A's control connection is still the one in use.
    auto ad = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    EXPECT_TRUE(ad.ws);
    EXPECT_EQ((co_await readMsg(*c.ws)).data, R"({"type":"ready"})");
    auto c2 = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    EXPECT_FALSE((co_await nextOpen(*control)).empty());
  });
}

TEST_F(RelayTest, NewControlConnectionReplacesTheOld) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto first = co_await online(a);
    auto pending = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    // This session is announced on the first connection and left unanswered, so that it is still
    // waiting when the replacement happens.
    auto sid = co_await nextOpen(*first);

    auto second = co_await online(a);
    auto end = co_await readToEnd(*first);
    EXPECT_EQ(end.ec, websocket::error::closed);
    EXPECT_EQ(closeReasonText(end.cr), "replaced by a newer connection");
    // The agent is counted once, so the new connection took the old one's place and was not added
    // beside it.
    EXPECT_EQ(server().counts().agents, 1u);

    // New requests go to the new connection; a session announced on the old one can still join.
    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    EXPECT_FALSE((co_await nextOpen(*second)).empty());
    // A waiting session is tied to the agent's ID and not to the control connection that announced
    // it, so it outlives the replacement.
    auto ad = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    EXPECT_TRUE(ad.ws);
    EXPECT_EQ((co_await readMsg(*pending.ws)).data, R"({"type":"ready"})");
  });
  EXPECT_TRUE(logged("replacing the connection from"));
}

TEST_F(RelayTest, PingsIdlePeersAndDropsDeadOnes) {
  auto cfg = config();
  cfg.IdleTimeout = 400ms;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key live = Key::generate();
    Key dead = Key::generate();
    auto ex = co_await asio::this_coro::executor;
    auto liveControl = co_await online(live);
    auto deadControl = co_await online(dead);  // never reads, so never answers a ping
    int pings = 0;
    // Beast calls this from within a read, so pings are counted while the background read below is
    // running. The callback refers to a local variable, so that read has to end before the body
    // does.
    liveControl->control_callback([&](websocket::frame_type t, beast::string_view) {
      if (t == websocket::frame_type::ping) ++pings;
    });
    // Beast answers pings as part of reading, so this pending read is what keeps the live agent
    // online.
    Background<Ended> reading(ex, readToEnd(*liveControl));
    // 1500 ms spans more than three idle limits of 400 ms, enough for repeated pings to the live
    // agent and for the silent one to be given up.
    co_await sleepFor(1500ms);
    EXPECT_GE(pings, 2);
    auto toDead = co_await dial("/v1/connect/" + dead.id, "Bearer " + kToken);
    expectRefusal(toDead, 404, "agent not online", now(), "dead agent");
    auto toLive = co_await dial("/v1/connect/" + live.id, "Bearer " + kToken);
    EXPECT_TRUE(toLive.ws);
    // Closing the socket ends the background read, which is then awaited because it still uses the
    // connection and the counter.
    beast::get_lowest_layer(*liveControl).close();
    co_await reading.get();
  });
  EXPECT_TRUE(logged("timed out"));
}

TEST_F(RelayTest, BadInputEndsOnlyThatConnection) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto ex = co_await asio::this_coro::executor;
    auto target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port());

    // Not HTTP at all, an oversized header, and a WebSocket upgrade without a key.
    std::vector<std::string> requests = {
        "\x16\x03\x01 not http\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
        "GET /v1/connect/" + a.id + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + kToken + "\r\n\r\n",
    };
    for (const auto& r : requests) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect(target, use);
      co_await asio::async_write(s, asio::buffer(r), use);
      std::string answer;
      // This reads until the connection ends, so ec is expected to be set. A relay that kept the
      // connection open would show up as the body's time limit.
      auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(answer), use);
      // Closing a socket that still has unread input can reset the connection instead of ending it
      // in order. A reset may also discard the answer, so an empty one is accepted below.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 40);
    }

    // A session whose client sends a frame that breaks the protocol: only that session ends.
    auto p = co_await openSession(*control, a);
    auto& raw = beast::get_lowest_layer(*p.client).socket();
    // 0x8F is the final flag with the reserved opcode, 0x80 a masked frame of length zero, and the
    // last four bytes are the mask.
    const unsigned char badFrame[] = {0x8F, 0x80, 1, 2, 3, 4};  // reserved opcode 0xF, masked
    co_await asio::async_write(raw, asio::buffer(badFrame), use);
    Background<Ended> badEnd(ex, readToEnd(*p.client));
    auto end = co_await readToEnd(*p.agent);
    // The agent is told of an internal error with the reason in words, since protocol_error would
    // blame its own frames. The client that sent the frame does get protocol_error.
    EXPECT_EQ(end.cr.code, websocket::close_code::internal_error);
    EXPECT_EQ(closeReasonText(end.cr), "client broke the websocket protocol");
    EXPECT_EQ((co_await badEnd.get()).cr.code, websocket::close_code::protocol_error);

    // And one that disappears mid-message.
    auto q = co_await openSession(*control, a);
    q.client->binary(true);
    co_await q.client->async_write_some(false, asio::buffer(std::string(1000, 'z')), use);
    beast::get_lowest_layer(*q.client).close();
    auto qEnd = co_await readToEnd(*q.agent);
    EXPECT_EQ(qEnd.cr.code, websocket::close_code::going_away);

    // A client that talks before the session is ready is closed as a policy breach.
    auto early = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    // Left unread, this announcement would be the next one found on the control connection, and
    // the session opened below would be matched with the wrong request.
    co_await nextOpen(*control);
    co_await sendMsg(*early.ws, false, "too soon");
    auto earlyEnd = co_await readToEnd(*early.ws);
    EXPECT_EQ(earlyEnd.cr.code, websocket::close_code::policy_error);

    // The agent is still online and sessions still work.
    auto ok = co_await openSession(*control, a);
    co_await sendMsg(*ok.agent, true, "alive");
    EXPECT_EQ((co_await readMsg(*ok.client)).data, "alive");
  });
  EXPECT_TRUE(logged("bad request from"));
  EXPECT_TRUE(logged("client protocol error"));
}

TEST_F(RelayTest, ShutdownClosesEveryConnection) {
  start();
  // The connections are held outside the body so that they are still open when it returns and the
  // relay is stopped.
  Pair pair;
  std::unique_ptr<WS> waiting;
  std::unique_ptr<WS> control;
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    control = co_await online(a);
    pair = co_await openSession(*control, a);
    auto d = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    waiting = std::move(d.ws);
    co_await nextOpen(*control);
  });
  // The results are sized up front because the handlers below write into them by index, in
  // whatever order the connections end.
  std::vector<Ended> ends(4);
  int finished = 0;
  WS* all[] = {control.get(), pair.client.get(), pair.agent.get(), waiting.get()};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value since the loop variable changes before the handler runs. The
    // reads are started before stop so that they can answer the relay's close frames during
    // shutdown.
    asio::co_spawn(io_, readToEnd(*all[i]), [&, i](std::exception_ptr, Ended e) {
      ends[i] = e;
      ++finished;
    });
  }
  stop();
  // A call runs at most one handler and waits at most 50 ms, so a connection that never ends holds
  // the test up for about 5 seconds at most.
  for (int i = 0; i < 100 && finished < 4; ++i) io_.run_one_for(50ms);
  // This is an ordinary function, so ASSERT_ works here, and it stops the test before results that
  // were never filled in are compared.
  ASSERT_EQ(finished, 4);
  for (const auto& e : ends) {
    EXPECT_EQ(e.cr.code, websocket::close_code::going_away);
    EXPECT_EQ(closeReasonText(e.cr), "relay shutting down");
  }
}

}  // namespace
