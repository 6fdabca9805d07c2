#include "tunnel/tls.h"

#include <deque>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "wire/tls_engine.h"

namespace tolvane::tunnel {

namespace ssl = boost::asio::ssl;

// What the verify callback needs for one connection; kept alive by its TLSConfig.
struct KeyVerifier {
  KeyCheck check;
  std::shared_ptr<Error> refusal;
};

namespace {

// The slot of an SSL object that holds its connection's KeyVerifier.
int verifierIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces chain verification: only the key of the peer's first certificate matters, judged
// by the connection's own check.
int verifyKey(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* v = ssl != nullptr ? static_cast<KeyVerifier*>(SSL_get_ex_data(ssl, verifierIndex())) : nullptr;
  if (v == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    *v->refusal = Error::make("no certificate");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (n <= 0) {
    *v->refusal = Error::make("certificate has no usable public key");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  Error err = v->check(std::span<const std::uint8_t>(der, std::size_t(n)));
  OPENSSL_free(der);
  if (err) {
    *v->refusal = err;
    // Mapped by OpenSSL to the "bad certificate" alert (which TLSConn holds back when the
    // check could not decide).
    X509_STORE_CTX_set_error(store, err.as<CheckFailedError>() != nullptr ? X509_V_ERR_UNSPECIFIED : X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

using Context = std::shared_ptr<ssl::context>;

// The settings both roles share, for one identity's certificate.
Result<Context> makeContext(const identity::Certificate& cert, ssl::context::method method) {
  auto c = std::make_shared<ssl::context>(method);
  SSL_CTX* ctx = c->native_handle();
  // Sessions are never resumed: every connection proves its key afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // The certificate is self-signed and goes alone: no chain is looked for on each handshake
  // (which costs a chain verification of one's own certificate every time).
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  if (!wire::pinKeyExchange(ctx)) return Error::make("tls: cannot set the key exchange groups");
  if (SSL_CTX_use_certificate(ctx, cert.x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) {
    return Error::make("tls: cannot use the identity certificate");
  }
  SSL_CTX_set_cert_verify_callback(ctx, verifyKey, nullptr);
  if (method == ssl::context::tls_server) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return c;
}

// Making an OpenSSL context costs more than a whole session's other TLS set-up but one
// handshake, and some 15 KiB: one is made for each certificate and role, and kept. The
// entries hold their certificates, so an address is never reused while it is a key here; a
// process uses one identity, and a few more are kept for tests and commands that make others.
Result<Context> sharedContext(const std::shared_ptr<const identity::Certificate>& cert, ssl::context::method method) {
  struct Entry {
    std::shared_ptr<const identity::Certificate> cert;
    ssl::context::method method;
    Context ctx;
  };
  static std::mutex mu;
  static std::deque<Entry> entries;
  constexpr std::size_t kKept = 8;
  std::lock_guard lock(mu);
  for (const auto& e : entries) {
    if (e.cert == cert && e.method == method) return e.ctx;
  }
  auto made = makeContext(*cert, method);
  if (!made) return made;
  if (entries.size() == kKept) entries.pop_front();
  entries.push_back(Entry{cert, method, *made});
  return made;
}

Result<TLSConfig> base(const identity::Identity& id, ssl::context::method method, KeyCheck check) {
  auto cert = id.getCertificate();
  if (!cert) return cert.error();
  auto ctx = sharedContext(*cert, method);
  if (!ctx) return ctx.error();
  TLSConfig cfg;
  cfg.ctx = std::move(*ctx);
  cfg.verifier = std::make_shared<KeyVerifier>(KeyVerifier{std::move(check), cfg.refusal});
  return cfg;
}

}  // namespace

void TLSConfig::attach(SSL* ssl) const { SSL_set_ex_data(ssl, verifierIndex(), verifier.get()); }

Result<TLSConfig> serverTLSConfig(const identity::Identity& id, KeyCheck check) {
  return base(id, ssl::context::tls_server, std::move(check));
}

Result<TLSConfig> clientTLSConfig(const identity::Identity& id, std::vector<std::uint8_t> agentKey, Error wrongKey) {
  auto check = [key = std::move(agentKey), wrongKey](std::span<const std::uint8_t> spki) -> Error {
    if (spki.size() != key.size() || !std::equal(spki.begin(), spki.end(), key.begin())) return wrongKey;
    return Error();
  };
  return base(id, ssl::context::tls_client, check);
}

Error handshakeError(const TLSConfig& cfg, const boost::system::error_code& ec) {
  if (*cfg.refusal) return *cfg.refusal;
  if (!ec) return Error();
  return Error::from(ec);
}

}  // namespace tolvane::tunnel
