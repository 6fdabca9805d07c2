/*
 * Checks a byte stream carried in WebSocket messages, TLS on top of it, and the pipe that joins
 * such a TLS end to a local TCP socket. A connected pair of WebSockets is wrapped in two Streams,
 * then in two TLS ends where a test needs them, and one of those goes into Pipe. Binary messages
 * carry the bytes, and a text marker ends one direction while the other stays open. Ends that wait
 * for one another run as coroutines joined with &&. Tests keep hold of the lower layers so that
 * they can send, read or count messages beneath TLS.
 */
#include "tunnel/stream.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "tunnel/relay_dial.h"
#include "tunnel/tls_conn.h"
#include "asio_tls.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;

// The unit is chosen from the exact count and the number is rounded afterwards. So 1048575, one
// byte short of a MiB, stays in KiB and prints as 1024.0, while one byte over 5 MiB (5242881)
// rounds down to 5.0.
TEST(ByteCount, UnitsAndRounding) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
      {5242881, "5.0 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteCount(c.n), c.want) << c.n;
  EXPECT_EQ((Stats{5242881, 1536, {}}).String(), "up 5.0 MiB, down 1.5 KiB");
}

// Fills a string by formula, so a failing comparison can be repeated, and the seed gives the two
// directions of a test different bytes. With seed 1 the first bytes are 17 >> 3 = 2 and 148 >> 3 =
// 18. Values are cut to one byte, and the sequence repeats after 2048 bytes.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + std::size_t(seed) * 17) >> 3);
  return s;
}

// Reads a Remote or Stream until its end; the error that ended it goes to *end.
template <class R>
asio::awaitable<std::string> readAll(R& r, Error* end, std::size_t bufSize = 32 * 1024) {
  // The buffer size sets the most one Read may return, so a small bufSize makes the reader take a
  // message or a TLS record in several steps.
  std::vector<std::uint8_t> buf(bufSize);
  std::string got;
  for (;;) {
    // The loop ends on an error alone. A clean end also arrives as an error, base::ErrEOF, so
    // callers have to look at *end to tell it from a failure.
    auto n = co_await r.Read(buf);
    if (!n) {
      *end = n.error();
      co_return got;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Which TLS layer runs an end: our own over the Stream (TLSConn, what sessions use), or Asio's
// stream adapter, which stands in for an independent peer.
enum class Layer { Ours, Asio };

// Shared setup for the Stream and TLS tests: one event loop, one server to connect to, and one
// certificate that both TLS sides are configured from.
class StreamTest : public ::testing::Test {
 protected:
  // Comes first because ctx and server are built from it. Members are destroyed in reverse order,
  // so it also outlives them.
  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  TestServer server{io};
  TestCert cert = makeCert({});

  // TLS over two Streams on the two ends of one WebSocket, handshakes done.
  struct TLSPair {
    // The TLS ends, where tests read and write plain bytes.
    RemotePtr client, server;
    // The Streams beneath those ends. Tests use them to reach the WebSocket directly, for example
    // to send bytes that no TLS layer has encrypted.
    StreamPtr clientStream, serverStream;
  };
  // Both handshakes have to run at the same time, since each side waits for messages from the
  // other; awaiting them in turn would hang on the first. A failed handshake throws, so a caller
  // that gets a TLSPair can use both ends at once.
  asio::awaitable<TLSPair> tlsPair(Layer clientLayer = Layer::Ours, Layer serverLayer = Layer::Ours) {
    auto connected = co_await connectPair(ctx, server);
    auto cws = connected.first;
    auto sws = connected.second;
    TLSPair p;
    p.clientStream = NewStream(ctx, cws);
    p.serverStream = NewStream(ctx, sws);
    auto [cec, sec] = co_await (handshake(clientTLS(cert), p.clientStream, ssl::stream_base::client, clientLayer, &p.client) &&
                                handshake(serverTLS(cert), p.serverStream, ssl::stream_base::server, serverLayer, &p.server));
    if (cec || sec) throw std::runtime_error("tls handshake failed: " + (cec ? cec : sec).message());
    co_return p;
  }

  // Runs one side of a handshake and hands the TLS end out through *out. *out is set even when the
  // handshake failed, so the returned error has to be checked before the end is used.
  static asio::awaitable<boost::system::error_code> handshake(std::shared_ptr<ssl::context> tls, StreamPtr s,
                                                              ssl::stream_base::handshake_type t, Layer layer,
                                                              RemotePtr* out) {
    if (layer == Layer::Ours) {
      TLSConfig cfg;
      cfg.ctx = tls;
      auto tc = std::make_unique<TLSConn>(cfg, s, t);
      auto ec = co_await tc->handshake();
      *out = tlsRemote(std::move(tc));
      co_return ec;
    }
    // The adapter is built on *s, a plain reference to the Stream. That is why s and tls are
    // handed on below together with the adapter.
    auto tc = std::make_unique<AsioTLS>(*s, *tls);
    auto [ec] = co_await tc->async_handshake(t, kTuple);
    *out = asioTLSRemote(tls, std::move(tc), s);
    co_return ec;
  }
};

// One pairing of TLS layers for the two ends; the name shows up in the trace of a failing case.
struct LayerCase {
  const char* name;
  Layer client, server;
};
// Our layer is on at least one end of each pairing, and it meets Asio's once as client and once as
// server.
const LayerCase kLayerCases[] = {
    {"ours to ours", Layer::Ours, Layer::Ours},
    {"ours to asio", Layer::Ours, Layer::Asio},
    {"asio to ours", Layer::Asio, Layer::Ours},
};

// Settles which messages count as data, which are skipped and which one ends the stream, and that
// the end of reading leaves the sending side usable.
TEST_F(StreamTest, BytesUntilTheMarkerThenEndOfStream) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair(ctx, server);
    auto cws = connected.first;
    auto peer = connected.second;
    auto s = NewStream(ctx, cws);
    // Expected effect of each message: the hello text is skipped, the marker behind 5000 spaces is
    // ignored, and the empty binary message adds nothing and does not end the stream. The later
    // marker counts in spite of its spaces, its upper-case key and its extra member, so "after the
    // end" must not be delivered.
    for (auto [type, text] : std::initializer_list<std::pair<MessageType, std::string>>{
             {MessageType::Binary, "hello "},
             {MessageType::Text, R"({"type":"hello"})"},
             {MessageType::Text, std::string(5000, ' ') + R"({"type":"eof"})"},  // too long to count
             {MessageType::Binary, ""},
             {MessageType::Binary, "world"},
             {MessageType::Text, R"({ "TYPE" : "eof", "session": "x" })"},
             {MessageType::Binary, "after the end"},
         }) {
      EXPECT_TRUE(co_await peer->write(type, bytesOf(text)));
    }
    Error end;
    // Three bytes at a time is less than either data message holds, so the rest of a message has
    // to be kept for the next Read: "hello " needs at least two reads.
    EXPECT_EQ(co_await readAll(*s, &end, 3), "hello world");
    EXPECT_TRUE(end.is(base::ErrEOF)) << end.text();
    std::array<std::uint8_t, 8> buf;
    // The end has to stay: another Read reports it again and does not go on to the binary message
    // that follows the marker.
    auto again = co_await s->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(base::ErrEOF));
    EXPECT_TRUE(s->ended());

    // An ended stream still sends, each write one binary message, and the marker as text.
    std::string big = pattern(100000, 1);
    // The peer starts reading after this write and the marker are done, so the 100000 bytes have
    // to fit into what the connection buffers. A much larger size may need a reader running
    // alongside.
    auto n = co_await s->Write(bytesOf(big));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, big.size());
    EXPECT_TRUE(co_await s->CloseWrite());
    auto m = co_await readMessage(*peer, kMaxMessage);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MessageType::Binary);
    EXPECT_EQ(m->bytes, big);
    m = co_await readMessage(*peer, kMaxMessage);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MessageType::Text);
    EXPECT_EQ(m->bytes, eofMessage);
  }());
}

// A close with 1000 is a normal end and reads as ErrEOF. With another code, here 1001, the reader
// gets a CloseError that keeps the code and the reason. In both cases the data sent before the
// close is still delivered.
TEST_F(StreamTest, CloseWith1000EndsTheStreamOthersFail) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    for (std::uint16_t code : {1000, 1001}) {
      auto connected = co_await connectPair(ctx, server);
      auto cws = connected.first;
      auto peer = connected.second;
      auto s = NewStream(ctx, cws);
      EXPECT_TRUE(co_await peer->write(MessageType::Binary, bytesOf("data")));
      Error end;
      std::string got;
      auto reader = [&]() -> asio::awaitable<void> { got = co_await readAll(*s, &end); };
      auto closer = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buf;
        // The peer goes on reading while it closes, because the close handshake includes a close
        // frame coming back from the other end. What this read returns does not matter.
        co_await (peer->close(code, "bye") && [&]() -> asio::awaitable<void> { (void)co_await peer->readSome(buf); }());
      };
      co_await (reader() && closer());
      EXPECT_EQ(got, "data");
      if (code == 1000) {
        EXPECT_TRUE(end.is(base::ErrEOF)) << end.text();
      } else {
        const auto* c = end.as<CloseError>();
        ASSERT_NE(c, nullptr) << end.text();
        EXPECT_EQ(c->code, 1001);
        // The text shown to users puts the peer's reason first and the code in brackets after it.
        EXPECT_EQ(describe(end).text(), "relay closed the connection: bye (1001)");
      }
    }
  }());
}

// Cancelling the context has to wake a Read that is already waiting, break the connection for the
// peer, and make later writes fail with the same error.
TEST_F(StreamTest, CancellationDropsTheStream) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair(ctx, server);
    auto cws = connected.first;
    auto peer = connected.second;
    auto sctx = ctx.withCancel();
    auto s = NewStream(sctx, cws);
    Error readErr, peerErr;
    auto reader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf;
      auto r = co_await s->Read(buf);
      if (!r) readErr = r.error();
    };
    auto peerReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf;
      auto r = co_await peer->readSome(buf);
      if (!r) peerErr = r.error();
    };
    auto canceller = [&]() -> asio::awaitable<void> {
      // Going through the executor's queue once lets the two readers start first, so the cancel
      // meets reads that are already waiting.
      co_await asio::post(asio::use_awaitable);
      sctx.cancel();
    };
    co_await (reader() && peerReader() && canceller());
    EXPECT_TRUE(readErr.is(base::ErrCanceled)) << readErr.text();
    EXPECT_TRUE(peerErr) << "the peer should see the connection go";
    // A CloseError would mean that a close frame was sent. Cancellation drops the connection
    // without one, so the peer must see some other error.
    EXPECT_EQ(peerErr.as<CloseError>(), nullptr) << peerErr.text();
    auto w = co_await s->Write(bytesOf("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(base::ErrCanceled));
  }());
}

// Finish sends our marker, waits for the peer's, and closes with 1000. If the peer's marker does
// not come within the limit, the connection is dropped without a close frame.
TEST_F(StreamTest, FinishWaitsForThePeerWithinTheLimit) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    // A peer that answers: it gets the marker, sends the rest and its own marker, and then
    // sees a close with 1000.
    {
      auto connected = co_await connectPair(ctx, server);
      auto cws = connected.first;
      auto peer = connected.second;
      auto s = NewStream(ctx, cws);
      Error peerEnd;
      auto answer = [&]() -> asio::awaitable<void> {
        auto m = co_await readMessage(*peer, 100);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->bytes, eofMessage);
        // This data arrives after our marker went out and ahead of the peer's own, so Finish has
        // to get past it to find the marker.
        EXPECT_TRUE(co_await peer->write(MessageType::Binary, bytesOf("late data")));
        EXPECT_TRUE(co_await peer->write(MessageType::Text, bytesOf(std::string(eofMessage))));
        std::array<std::uint8_t, 16> buf;
        auto r = co_await peer->readSome(buf);
        if (!r) peerEnd = r.error();
      };
      // The limit is far longer than the answer takes, so what ends Finish here is the peer's
      // marker and not the timeout.
      co_await (s->Finish(10s) && answer());
      const auto* c = peerEnd.as<CloseError>();
      ASSERT_NE(c, nullptr) << peerEnd.text();
      EXPECT_EQ(c->code, 1000);
    }
    // A silent peer: dropped when the limit passes.
    {
      auto connected = co_await connectPair(ctx, server);
      auto cws = connected.first;
      auto peer = connected.second;
      auto s = NewStream(ctx, cws);
      Error peerEnd;
      auto silent = [&]() -> asio::awaitable<void> {
        auto m = co_await readMessage(*peer, 100);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->bytes, eofMessage);
        std::array<std::uint8_t, 16> buf;
        auto r = co_await peer->readSome(buf);
        if (!r) peerEnd = r.error();
      };
      // The peer has read our marker and sends nothing back, so these 50 ms run out.
      co_await (s->Finish(50ms) && silent());
      EXPECT_TRUE(peerEnd);
      EXPECT_EQ(peerEnd.as<CloseError>(), nullptr) << peerEnd.text();
    }
  }());
}

// One direction can end while the other still carries data, for each pairing of TLS layers. The
// end must read as ErrEOF and stay that way on a second Read.
TEST_F(StreamTest, TLSOverStreamsHalfClosesEachWay) {
  for (const auto& c : kLayerCases) {
  SCOPED_TRACE(c.name);
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto p = co_await tlsPair(c.client, c.server);
    // Both sizes are well above the 16384 plain bytes a TLS record can hold, so each transfer
    // spans several records: 200000 bytes need at least 13.
    const std::string up = pattern(200000, 2), down = pattern(70000, 3);

    auto n = co_await p.client->Write(bytesOf(up));
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, up.size());
    ASSERT_TRUE(co_await p.client->CloseWrite());
    Error end;
    EXPECT_EQ(co_await readAll(*p.server, &end), up);
    EXPECT_TRUE(end.is(base::ErrEOF)) << end.text();
    std::array<std::uint8_t, 16> buf;
    auto again = co_await p.server->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(base::ErrEOF)) << again.error().text();

    // The other direction still works after the first one ended.
    ASSERT_TRUE(co_await p.server->Write(bytesOf(down)));
    ASSERT_TRUE(co_await p.server->CloseWrite());
    EXPECT_EQ(co_await readAll(*p.client, &end), down);
    EXPECT_TRUE(end.is(base::ErrEOF)) << end.text();

    auto [cc, sc] = co_await (p.client->Close() && p.server->Close());
    EXPECT_TRUE(cc || sc) << "one close handshake should complete";
  }());
  }
}

// The sizes of the binary messages that carried a stream up to its end-of-stream marker.
asio::awaitable<std::vector<std::size_t>> messageSizes(Stream& s) {
  std::vector<std::size_t> sizes;
  for (;;) {
    // Reads from the WebSocket under the Stream, so the sizes are those of encrypted messages.
    // Whatever is taken here is lost to the Stream and to the TLS end above it.
    auto m = co_await readMessage(s.ws(), kMaxMessage);
    if (!m) throw std::runtime_error(m.error().text());
    // A text message of any content counts as the marker here; its bytes are not compared.
    if (m->type == MessageType::Text) co_return sizes;
    sizes.push_back(m->bytes.size());
  }
}

// One write should leave as one WebSocket message for each started kMaxPlain of plain bytes,
// however many TLS records that takes.
TEST_F(StreamTest, OurTLSWriteLeavesAsOneMessagePerMaxPlain) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto p = co_await tlsPair(Layer::Ours, Layer::Ours);
    struct {
      std::size_t write;
      std::size_t messages;
    } cases[] = {{1, 1}, {100000, 1}, {TLSConn::kMaxPlain, 1}, {2 * TLSConn::kMaxPlain + 1000, 3}};
    for (const auto& c : cases) {
      auto n = co_await p.client->Write(bytesOf(pattern(c.write, 6)));
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, c.write);
    }
    ASSERT_TRUE(co_await p.client->CloseWrite());
    auto sizes = co_await messageSizes(*p.serverStream);
    std::size_t i = 0;
    for (const auto& c : cases) {
      std::size_t total = 0;
      // The check against sizes.size() keeps a shortage of messages from reading past the end. The
      // missing bytes then show up as a total that is too small.
      for (std::size_t k = 0; k < c.messages && i < sizes.size(); ++k, ++i) {
        // The 1024 bytes on top leave room for what TLS adds to the plain bytes in its records.
        EXPECT_LT(sizes[i], TLSConn::kMaxPlain + 1024) << "write of " << c.write;
        total += sizes[i];
      }
      // Strictly greater, because encrypted records carry headers and authentication data besides
      // the plain bytes.
      EXPECT_GT(total, c.write) << "write of " << c.write;
    }
    // The count covers all binary messages before the marker, so CloseWrite must not send a binary
    // message of its own either.
    EXPECT_EQ(i, sizes.size()) << "more messages than writes allow";
  }());
}

// An end-of-stream marker in the middle of a record must not pass for a clean end, or a shortened
// transfer would look complete.
TEST_F(StreamTest, TLSReportsAStreamCutInsideARecord) {
  for (Layer serverLayer : {Layer::Ours, Layer::Asio}) {
  SCOPED_TRACE(serverLayer == Layer::Ours ? "ours" : "asio");
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto p = co_await tlsPair(Layer::Ours, serverLayer);
    // Half a record: an application-data header promising 64 bytes, and three of them.
    const std::vector<std::uint8_t> partial = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
    // Sent on the WebSocket directly, past the client's TLS layer, which would otherwise encrypt
    // these bytes as data.
    ASSERT_TRUE(co_await p.clientStream->ws().write(MessageType::Binary, partial));
    // This is the Stream's CloseWrite and not the TLS end's: the marker goes out right behind the
    // incomplete record.
    ASSERT_TRUE(co_await p.clientStream->CloseWrite());
    std::array<std::uint8_t, 64> buf;
    auto r = co_await p.server->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(base::ErrEOF)) << r.error().text();
    EXPECT_TRUE(quiet(r.error())) << "a cut record is not an ordinary ending";
  }());
  }
}

// Passes messages from one WebSocket to another until the marker or an error; binary messages
// are cut into pieces of the sizes in cuts, taken in turn (0: passed whole).
asio::awaitable<void> recut(WebSocketPtr from, WebSocketPtr to, std::vector<std::size_t> cuts) {
  std::size_t turn = 0;
  for (;;) {
    auto m = co_await readMessage(*from, kMaxMessage);
    if (!m) co_return;
    auto bytes = bytesOf(m->bytes);
    if (m->type == MessageType::Text) {
      (void)co_await to->write(MessageType::Text, bytes);
      // The marker is passed on before the loop stops, so one call serves one direction up to its
      // end.
      if (m->bytes == eofMessage) co_return;
      continue;
    }
    while (!bytes.empty()) {
      // The turn runs on across messages and moves on even when a piece comes out short. With cuts
      // 1, 4, 2, 300, 16000, 7, 0, a first message of 500 bytes goes out as 1, 4, 2, 300 and 193,
      // and the next message starts with 7. The list must not be empty, since its size is the
      // divisor.
      std::size_t cut = cuts[turn++ % cuts.size()];
      auto piece = bytes.first(cut == 0 ? bytes.size() : std::min(cut, bytes.size()));
      if (!co_await to->write(MessageType::Binary, piece)) co_return;
      bytes = bytes.subspan(piece.size());
    }
  }
}

// A peer's TLS records may arrive in messages cut anywhere: inside a record header, inside a
// record, or a whole record and the start of the next in one message.
TEST_F(StreamTest, OurTLSReadsRecordsCutAnywhereAcrossMessages) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    // client TLS | c1 -> s1 | recut | c2 -> s2 | server TLS
    auto one = co_await connectPair(ctx, server);
    auto two = co_await connectPair(ctx, server);
    auto ex = co_await asio::this_coro::executor;
    // The way from client to server is cut up, while the way back passes whole. Both run detached,
    // so recut takes its sockets and cuts by value and keeps them in its own frame.
    asio::co_spawn(ex, recut(one.second, two.first, {1, 4, 2, 300, 16000, 7, 0}), asio::detached);
    asio::co_spawn(ex, recut(two.first, one.second, {0}), asio::detached);
    auto cs = NewStream(ctx, one.first);
    auto ss = NewStream(ctx, two.second);
    RemotePtr client, srv;
    auto [cec, sec] = co_await (handshake(clientTLS(cert), cs, ssl::stream_base::client, Layer::Ours, &client) &&
                                handshake(serverTLS(cert), ss, ssl::stream_base::server, Layer::Ours, &srv));
    ASSERT_FALSE(cec || sec) << (cec ? cec : sec).message();

    const std::string up = pattern(120000, 7);
    ASSERT_TRUE(co_await client->Write(bytesOf(up)));
    ASSERT_TRUE(co_await client->CloseWrite());
    Error end;
    // Reading 1000 bytes at a time adds a second mismatch: reads end inside records just as
    // messages do.
    EXPECT_EQ(co_await readAll(*srv, &end, 1000), up);
    EXPECT_TRUE(end.is(base::ErrEOF)) << end.text();
    // The server sends no marker, so the recut for the way back is still waiting for a message.
    // The aborts make that read fail, which ends the coroutine.
    one.first->abort();
    one.second->abort();
    two.first->abort();
    two.second->abort();
  }());
}

// A TLS 1.2 peer that renegotiates while we write a lot: our writes wait for the peer's
// answer, read by our reader, instead of failing on OpenSSL's "wants read", and every byte
// arrives in order.
TEST_F(StreamTest, OurTLSWritesGoOnThroughARenegotiation) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto [cws, sws] = co_await connectPair(ctx, server);
    auto cs = NewStream(ctx, cws);
    auto ss = NewStream(ctx, sws);
    auto serverCtx = serverTLS(cert);
    // TLS 1.3 has no renegotiation, so the version is capped at 1.2. The check after the handshake
    // makes sure both sides settled on it.
    SSL_CTX_set_max_proto_version(serverCtx->native_handle(), TLS1_2_VERSION);
    TLSConfig cfg;
    cfg.ctx = clientTLS(cert);
    TLSConn ours(cfg, cs, ssl::stream_base::client);
    AsioTLS theirs(*ss, *serverCtx);
    boost::system::error_code oursEc, theirsEc;
    // The two closures are temporaries of this co_await expression. Their coroutines reach the
    // captured variables through them, and they last until both handshakes are done.
    co_await ([&]() -> asio::awaitable<void> { oursEc = co_await ours.handshake(); }() &&
              [&]() -> asio::awaitable<void> {
                std::tie(theirsEc) = co_await theirs.async_handshake(ssl::stream_base::server, kTuple);
              }());
    ASSERT_FALSE(oursEc || theirsEc) << (oursEc ? oursEc : theirsEc).message();
    ASSERT_EQ(SSL_version(ours.native_handle()), TLS1_2_VERSION);

    // 32 MiB is far more than the 1 MiB after which the peer asks for new keys, so our writer
    // should still be busy at that point.
    const std::string toThem = pattern(32 << 20, 5);
    constexpr std::size_t kPiece = 16384;
    std::string got;
    Error writeErr;
    std::size_t written = 0;
    std::size_t writtenWhenRenegotiated = 0;  // how far our writer was once the peer had new keys
    auto ourWriter = [&]() -> asio::awaitable<void> {
      while (written < toThem.size()) {
        // subspan needs kPiece bytes to be left. 32 MiB is exactly 2048 pieces of 16384, so this
        // holds as long as each write takes its whole piece.
        auto n = co_await ours.write(bytesOf(toThem).subspan(written, kPiece));
        if (!n) {
          writeErr = n.error();
          co_return;
        }
        written += *n;
      }
    };
    auto ourReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> buf;
      // The peer sends no application data. This loop is here so that the peer's handshake
      // messages get read while our writer waits for them; it ends when the Streams are aborted.
      while (co_await ours.read(buf)) {
      }
    };
    auto theirReader = [&]() -> asio::awaitable<void> {
      std::vector<char> buf(50000);
      bool asked = false;
      while (got.size() < toThem.size()) {
        if (!asked && got.size() >= (1 << 20)) {
          // This call just schedules the renegotiation. The messages go out with the TLS reads
          // that follow in this loop.
          EXPECT_EQ(SSL_renegotiate(theirs.native_handle()), 1);
          asked = true;
        }
        auto [ec, n] = co_await theirs.async_read_some(asio::buffer(buf), kTuple);
        if (ec || writeErr) break;
        got.append(buf.data(), n);
        // Nothing pending any more means the new handshake is complete. The test for zero keeps
        // the first such moment; written is above zero by then, since a MiB has already arrived.
        if (asked && writtenWhenRenegotiated == 0 && SSL_renegotiate_pending(theirs.native_handle()) == 0) {
          writtenWhenRenegotiated = written;
        }
      }
      // Our reader would otherwise wait forever for data. The aborts stand after the loop, so they
      // run both when all bytes have arrived and when the loop broke off early.
      cs->Abort();
      ss->Abort();
    };
    co_await (ourWriter() && ourReader() && theirReader());
    EXPECT_FALSE(writeErr) << writeErr.text();
    // Together with the next check this proves that the renegotiation finished while our writer
    // was still at work.
    EXPECT_GT(writtenWhenRenegotiated, 0u) << "the renegotiation did not complete";
    EXPECT_LT(writtenWhenRenegotiated, toThem.size()) << "our writer was done before the renegotiation";
    EXPECT_TRUE(got == toThem) << got.size() << " of " << toThem.size() << " bytes, or out of order";
  }());
}

// Adds a local TCP connection to the TLS pair, so that a test can play both the app and the device
// with Pipe between them.
class PipeTest : public StreamTest {
 protected:
  // Local app <-> [Pipe: local socket | agent Remote] <-> device Remote.
  struct Rig {
    tcp::socket app;
    // Pipe's end of the local connection. Tests move it into Pipe along with tls.client, and work
    // afterwards with app, tls.server and tls.serverStream.
    tcp::socket local;
    TLSPair tls;
  };
  asio::awaitable<Rig> rig() {
    auto [app, local] = co_await tcpPair();
    auto tls = co_await tlsPair();
    co_return Rig{std::move(app), std::move(local), std::move(tls)};
  }
};

asio::awaitable<std::string> readSocketToEnd(tcp::socket& s, boost::system::error_code* end) {
  std::string got;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Appended before the error is looked at, so bytes reported along with an error are kept. End
    // of file is an error here too, so *end is set whenever this returns.
    got.append(buf.data(), n);
    if (ec) {
      *end = ec;
      co_return got;
    }
  }
}

// When the app finishes first, the device gets the marker, but the session stays open until the
// device has finished as well.
TEST_F(PipeTest, LocalSideFinishesFirstAndWaitsForTheDevice) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto r = co_await rig();
    auto& device = *r.tls.server;
    const std::string up = pattern(300000, 4), down = pattern(250000, 5);
    std::pair<Stats, Error> result;
    bool pipeDone = false;
    auto pipe = [&]() -> asio::awaitable<void> {
      // The 10 s grace is far longer than the test should take, so it cannot be what ends the
      // session.
      result = co_await Pipe(ctx, std::move(r.local), std::move(r.tls.client), {.grace = 10s});
      pipeDone = true;
    };
    auto drive = [&]() -> asio::awaitable<void> {
      auto [wec, wn] = co_await asio::async_write(r.app, asio::buffer(up), kTuple);
      EXPECT_FALSE(wec);
      r.app.shutdown(tcp::socket::shutdown_send);
      Error end;
      EXPECT_EQ(co_await readAll(device, &end), up);
      EXPECT_TRUE(end.is(base::ErrEOF)) << "the device gets the marker: " << end.text();

      // The session stays open for the device's data.
      ASSERT_TRUE(co_await device.Write(bytesOf(down)));
      std::string got(down.size(), '\0');
      // Reads exactly the expected number of bytes and does not wait for the end, because the
      // device has not finished and the pipe must still be running.
      auto [rec, rn] = co_await asio::async_read(r.app, asio::buffer(got), kTuple);
      EXPECT_FALSE(rec);
      EXPECT_EQ(got, down);
      EXPECT_FALSE(pipeDone);

      ASSERT_TRUE(co_await device.CloseWrite());
      boost::system::error_code appEnd;
      EXPECT_EQ(co_await readSocketToEnd(r.app, &appEnd), "");
      EXPECT_EQ(appEnd, asio::error::eof);
      // The session ends with a close 1000 on the device's connection.
      std::array<std::uint8_t, 16> buf;
      // Read from the WebSocket under the TLS layer, where the close code can be seen.
      auto closed = co_await r.tls.serverStream->ws().readSome(buf);
      ASSERT_FALSE(closed);
      const auto* c = closed.error().as<CloseError>();
      ASSERT_NE(c, nullptr) << closed.error().text();
      EXPECT_EQ(c->code, 1000);
    };
    co_await (pipe() && drive());
    EXPECT_FALSE(result.second) << result.second.text();
    // The statistics count plain bytes, so they match the payload sizes exactly and leave out what
    // TLS adds.
    EXPECT_EQ(result.first.Up, std::int64_t(up.size()));
    EXPECT_EQ(result.first.Down, std::int64_t(down.size()));
    EXPECT_GT(result.first.Duration.count(), 0);
  }());
}

// When the device finishes first, the app is given the grace period to finish too. Running out of
// it is a normal end: the result has no error.
TEST_F(PipeTest, LocalSideGetsAGracePeriodAfterTheDeviceFinished) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto r = co_await rig();
    auto& device = *r.tls.server;
    const std::string down = pattern(50000, 6);
    std::pair<Stats, Error> result;
    bool pipeDone = false;
    auto pipe = [&]() -> asio::awaitable<void> {
      result = co_await Pipe(ctx, std::move(r.local), std::move(r.tls.client), {.grace = 100ms});
      pipeDone = true;
    };
    auto drive = [&]() -> asio::awaitable<void> {
      ASSERT_TRUE(co_await device.Write(bytesOf(down)));
      ASSERT_TRUE(co_await device.CloseWrite());
      boost::system::error_code appEnd;
      EXPECT_EQ(co_await readSocketToEnd(r.app, &appEnd), down);
      EXPECT_EQ(appEnd, asio::error::eof);
      // The app never finishes its side; the grace period ends the session.
      Error end;
      (void)co_await readAll(device, &end);
      co_await waitUntil([&] { return pipeDone; });
    };
    co_await (pipe() && drive());
    EXPECT_FALSE(result.second) << result.second.text();
    EXPECT_EQ(result.first.Down, std::int64_t(down.size()));
    EXPECT_EQ(result.first.Up, 0);
  }());
}

// Cancelling under load has to break both connections. The four transfer loops stop on errors
// alone, so the test could not finish if one of the connections stayed open.
TEST_F(PipeTest, CancellationDropsABusySession) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto r = co_await rig();
    auto& device = *r.tls.server;
    auto pipeCtx = ctx.withCancel();
    std::pair<Stats, Error> result;
    std::int64_t appGot = 0, deviceGot = 0;
    bool pipeDone = false;
    const std::string chunk = pattern(32768, 7);
    auto pipe = [&]() -> asio::awaitable<void> {
      result = co_await Pipe(pipeCtx, std::move(r.local), std::move(r.tls.client));
      pipeDone = true;
    };
    auto appWriter = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await asio::async_write(r.app, asio::buffer(chunk), kTuple);
        if (ec) co_return;
      }
    };
    auto appReader = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      std::array<char, 32768> buf;
      while (!ec) {
        std::size_t n;
        std::tie(ec, n) = co_await r.app.async_read_some(asio::buffer(buf), kTuple);
        appGot += std::int64_t(n);
      }
    };
    auto deviceWriter = [&]() -> asio::awaitable<void> {
      while (co_await device.Write(bytesOf(chunk))) {
      }
    };
    auto deviceReader = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(32768);
      for (;;) {
        auto n = co_await device.Read(buf);
        if (!n) co_return;
        deviceGot += std::int64_t(*n);
      }
    };
    auto canceller = [&]() -> asio::awaitable<void> {
      // Waits until more than 1 MiB has gone each way, so the cancel falls into the middle of
      // running transfers and the totals checked at the end have a known lower bound.
      co_await waitUntil([&] { return appGot > (1 << 20) && deviceGot > (1 << 20); });
      EXPECT_FALSE(pipeDone);
      pipeCtx.cancel();
    };
    co_await (pipe() && appWriter() && appReader() && deviceWriter() && deviceReader() && canceller());
    // A cancelled session counts as ended on request, so no error is reported, and the statistics
    // up to that point are still filled in.
    EXPECT_FALSE(result.second) << result.second.text();
    EXPECT_GT(result.first.Up, 1 << 20);
    EXPECT_GT(result.first.Down, 1 << 20);
  }());
}

// A close sent beneath the TLS layer, as a relay would send it, has to come out of Pipe as the
// readable reason and also end the app's connection.
TEST_F(PipeTest, RelayCloseEndsTheSessionWithItsReason) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto r = co_await rig();
    std::pair<Stats, Error> result;
    auto pipe = [&]() -> asio::awaitable<void> {
      result = co_await Pipe(ctx, std::move(r.local), std::move(r.tls.client));
    };
    auto drive = [&]() -> asio::awaitable<void> {
      (void)co_await r.tls.serverStream->ws().close(1001, "going away");
      boost::system::error_code appEnd;
      (void)co_await readSocketToEnd(r.app, &appEnd);
      // How the app's connection ends is left open: end of file and a reset both pass.
      EXPECT_TRUE(appEnd);
    };
    co_await (pipe() && drive());
    EXPECT_EQ(str(result.second), "relay closed the connection: going away (1001)");
  }());
}

}  // namespace
}  // namespace tolvane::tunnel
