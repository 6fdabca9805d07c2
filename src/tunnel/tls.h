// TLS settings of sessions: the agent is the server and judges the device by its key; the
// device is the client and accepts only the agent key it paired with. Certificates are
// self-signed carriers of keys; no chain is ever verified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "base/error.h"
#include "identity/identity.h"

namespace tolvane::tunnel {

using base::Error;
using base::Result;

// Decides on the raw DER SubjectPublicKeyInfo of the peer's first certificate: no error accepts.
using KeyCheck = std::function<Error(std::span<const std::uint8_t> spki)>;

struct KeyVerifier;

// What a key check returns when it could not decide, for a failure of its own (a device file
// it cannot read) rather than a verdict on the peer's key: the handshake then fails without
// an alert, and the caller drops the connection, so that the peer is not told its key was
// refused.
struct CheckFailedError {
  Error cause;
  std::string text() const { return cause.text(); }
};

// TLS settings of one connection. The OpenSSL context is made once for each identity and
// role and shared; what belongs to the connection is its key check, given to its SSL object
// by attach(), and the check's verdict, kept for the handshake's caller: when the check
// refused a key, `refusal` holds its error (the handshake itself fails with a TLS error).
// Every SSL made from ctx must be attached before its handshake: one that is not refuses
// every peer.
struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::shared_ptr<Error> refusal = std::make_shared<Error>();
  std::shared_ptr<KeyVerifier> verifier;

  void attach(SSL* ssl) const;
};

// Server settings: TLS 1.2 at least (1.3 with every peer that offers it), TLS 1.2 limited to
// the three ECDHE-ECDSA AEAD suites, a client certificate required but never chain-verified,
// the key check run during the handshake ("bad certificate" alert on refusal), no session
// tickets and no resumption.
Result<TLSConfig> serverTLSConfig(const identity::Identity& id, KeyCheck check);

// Client settings: TLS 1.3 only, our certificate as the client certificate, no server name,
// and the server's key must be byte for byte `agentKey` (else `wrongKey` ends the handshake).
Result<TLSConfig> clientTLSConfig(const identity::Identity& id, std::vector<std::uint8_t> agentKey, Error wrongKey);

// The error a finished handshake reports: the key check's refusal when there was one,
// else the TLS error itself.
Error handshakeError(const TLSConfig& cfg, const boost::system::error_code& ec);

}  // namespace tolvane::tunnel
