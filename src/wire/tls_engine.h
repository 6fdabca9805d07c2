// TLS with no I/O of its own, run by OpenSSL over the engine's own buffers: its transport puts
// the bytes it read behind what OpenSSL has not taken yet (room, received), and sends the
// records OpenSSL wrote (takeOutput). The memory BIO between them makes no copies or hand-offs
// of its own; reading with nothing left asks OpenSSL to retry, so the steps below report
// "wants read" until the transport has read more.
//
// The transports: TLSSocket (wire/tls_socket.h) over a TCP connection, for the relay link on
// both ends, and the session's TLS over a Stream (tunnel/tls_conn.h).
//
// Errors are given as Asio's TLS stream gives them: TLS failures in the ssl category (their
// text names the alert), a closing alert as asio::error::eof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include "wire/byte_buffer.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tolvane::wire {

// The largest record: header, 16 KiB of plaintext and what TLS adds.
inline constexpr std::size_t kMaxRecord = 16384 + 256 + 5;

// The key exchange every TLS context of ours offers, in this order, whatever the machine's
// OpenSSL configuration prefers: X25519, then P-256 (which every TLS 1.3 peer has). A
// TLS 1.3 client sends its key share for the first only.
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256";
// Sets kKeyExchangeGroups on ctx; false when OpenSSL refused it.
bool pinKeyExchange(SSL_CTX* ctx);

class TLSEngine {
 public:
  // A connection of ctx; name is the BIO's. headroom: bytes left free in front of each batch
  // of records, for the transport's own header (a WebSocket frame's). Without memory the
  // engine has no connection (ssl() is null), and every step fails.
  TLSEngine(SSL_CTX* ctx, const char* name, std::size_t headroom = 0);
  // Only while nothing runs on either.
  TLSEngine(TLSEngine&& o) noexcept;
  TLSEngine& operator=(TLSEngine&&) = delete;
  TLSEngine(const TLSEngine&) = delete;
  TLSEngine& operator=(const TLSEngine&) = delete;
  ~TLSEngine();

  SSL* ssl() const { return ssl_; }
  void setRole(boost::asio::ssl::stream_base::handshake_type role);

  // Input. room makes the buffer at least size bytes and moves what OpenSSL has not taken to
  // its front; the transport reads into the room behind it and says how much came.
  std::span<std::uint8_t> room(std::size_t size);
  void received(std::size_t n) { inEnd_ += n; }
  // All that was read has been taken by OpenSSL.
  bool inputTaken() const { return inPos_ == inEnd_; }
  std::size_t inputSize() const { return in_.size(); }
  bool inputFull() const { return inEnd_ == in_.size(); }
  void growInput(std::size_t n) { in_.grow(n); }
  // For a transport that holds no buffer while its connection is idle: once everything was
  // taken, the buffer (made afresh of size when there is none) to read into from its start,
  // and its release.
  std::span<std::uint8_t> freshInput(std::size_t size);
  void releaseInput();
  // Bytes of a record that has not come whole: what the end of the transport cuts short.
  bool midRecord() const;

  // Output: the records OpenSSL wrote, behind the headroom.
  bool hasOutput() const { return out_.size() > headroom_; }
  // The records so far, headroom in front; records written meanwhile collect afresh and are
  // taken next. giveBack returns the batch's memory for the next records when none came.
  std::vector<std::uint8_t> takeOutput();
  void giveBack(std::vector<std::uint8_t>&& batch);
  // The records behind the headroom, for a transport that sends part of them at once, and
  // the part it sent.
  std::span<const std::uint8_t> output() const;
  void consumed(std::size_t n);
  void dropOutput() { out_.clear(); }

  // One step of the handshake: done, waiting for the peer's bytes, or failed with ec.
  struct HandshakeStep {
    bool done = false;
    bool wantRead = false;
    boost::system::error_code ec;
  };
  HandshakeStep handshake();

  // What a read or write did: n bytes, and when that is short of what was asked, whether
  // OpenSSL waits for the peer's bytes or failed (ec; asio::error::eof for a closing alert).
  struct Step {
    std::size_t n = 0;
    bool wantRead = false;
    boost::system::error_code ec;
  };
  // Plaintext into p: all that whole records already here hold, up to p.size().
  Step read(std::span<std::uint8_t> p);
  // p encrypted into records in the output, all at once (n == p.size()) unless it failed or
  // waits for the peer (a TLS 1.2 renegotiation under way).
  Step write(std::span<const std::uint8_t> p);
  // The closing alert into the output; done when the peer's is in already.
  struct ShutdownStep {
    bool done = false;
    boost::system::error_code ec;
  };
  ShutdownStep shutdown();

 private:
  struct BIOMethods;
  void appendRecords(const std::uint8_t* p, std::size_t n);

  SSL* ssl_ = nullptr;
  ByteBuffer in_;  // bytes read by the transport: [inPos_, inEnd_) not yet taken by OpenSSL
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::vector<std::uint8_t> out_;  // records written by OpenSSL, behind the headroom, not yet taken
  std::size_t headroom_ = 0;
};

// What SSL_get_error said about ret, as Asio's TLS stream reports it. To be taken before any
// co_await: the error queue is per thread.
boost::system::error_code sslError(SSL* ssl, int ret);

// Empties this thread's OpenSSL error queue before a call whose failure SSL_get_error reads.
void clearErrors();

}  // namespace tolvane::wire
