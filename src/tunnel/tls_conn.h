// TLS straight over a Stream, for session data and pairing: the TLS engine (wire/tls_engine.h)
// with the Stream as its transport. The records that one write produces leave as one binary
// message, written by OpenSSL into the buffer that goes to the WebSocket; incoming bytes are
// read from the WebSocket into one buffer that OpenSSL decrypts from. No stream adapter, extra
// buffers or hand-offs between tasks sit in between, and a read takes every whole record that
// has already arrived. Peers see ordinary TLS over the stream, in messages of any split.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include "tunnel/stream.h"
#include "tunnel/tls.h"
#include "wire/shared_fill.h"
#include "wire/tls_engine.h"

typedef struct ssl_st SSL;

namespace tolvane::tunnel {

class TLSConn {
 public:
  // The settings, and the connection's key check, are kept alive as long as the connection.
  TLSConn(const TLSConfig& cfg, StreamPtr s, asio::ssl::stream_base::handshake_type role);
  // A connection whose Stream comes later, by setStream() before handshake().
  TLSConn(const TLSConfig& cfg, asio::ssl::stream_base::handshake_type role) : TLSConn(cfg, nullptr, role) {}
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // The error in the form Asio's TLS stream gives it, for handshakeError: TLS failures in the
  // ssl category (their text names the alert); a failed stream as connection_aborted, with
  // the Stream's own error in streamError().
  asio::awaitable<boost::system::error_code> handshake();
  // Takes the handshake's first step ahead, with no I/O: a client's ClientHello is made (its
  // key share drawn) and kept until handshake() sends it, so that this work is done while
  // the caller still waits until it may send.
  void start();
  void setStream(StreamPtr s) { s_ = std::move(s); }
  // Plaintext: up to p.size() bytes, all that the records already here hold; ErrEOF when the
  // stream ended at a record boundary (a TLS layer over a Stream never sends a closing alert).
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> p);
  // All of p, as one binary message per kMaxPlain bytes.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> p);

  Stream& stream() { return *s_; }
  const StreamPtr& streamPtr() const { return s_; }
  SSL* native_handle() { return tls_.ssl(); }
  // The Stream's failure behind the last connection_aborted of handshake().
  const Error& streamError() const { return streamErr_; }

  // Plaintext bytes per message at most: the records of a write stay far below the relay's
  // 1 MiB message limit.
  static constexpr std::size_t kMaxPlain = 256 * 1024;

 private:
  // Sends what OpenSSL wrote, as one message.
  asio::awaitable<Result<void>> flush();
  // Reads the next bytes of the stream behind what is still unread.
  asio::awaitable<Result<void>> fill();
  // fill() for the reader and the writer, one at a time (wire/shared_fill.h).
  asio::awaitable<Result<void>> fillShared();
  wire::SharedFill& fills();

  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<KeyVerifier> verifier_;
  std::shared_ptr<Error> refusal_;  // the key check's verdict
  StreamPtr s_;
  wire::TLSEngine tls_;  // its records go behind room for the frame header
  std::size_t wantIn_ = 0;  // the last reader's buffer size
  Error streamErr_;
  std::optional<wire::TLSEngine::HandshakeStep> started_;  // the step start() took, for handshake()
  std::optional<wire::SharedFill> fills_;  // on the Stream's executor, once there is one
};

// The far end of a session over a TLSConn, after its handshake: Read and Write through TLS.
// CloseWrite sends the marker on the WebSocket itself (outside TLS), Close closes the
// WebSocket with 1000 (no TLS closing alert), Abort drops it.
RemotePtr tlsRemote(std::unique_ptr<TLSConn> tc);

}  // namespace tolvane::tunnel
