#include "tunnel/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tolvane::tunnel {

namespace ssl = boost::asio::ssl;

namespace {

// What the verify callback needs; owned by the settings, alive as long as the SSL_CTX.
struct Verifier {
  KeyCheck check;
  std::shared_ptr<Error> refusal;
};

// Replaces chain verification: only the key of the peer's first certificate matters.
int verifyKey(X509_STORE_CTX* store, void* arg) {
  auto* v = static_cast<Verifier*>(arg);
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
    // Mapped by OpenSSL to the "bad certificate" alert.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

Result<TLSConfig> base(const identity::Identity& id, ssl::context::method method, KeyCheck check) {
  auto cert = id.getCertificate();
  if (!cert) return cert.error();
  TLSConfig cfg;
  // The verifier lives exactly as long as the settings that call it.
  auto verifier = std::make_shared<Verifier>(Verifier{std::move(check), cfg.refusal});
  cfg.ctx = std::shared_ptr<ssl::context>(new ssl::context(method),
                                          [verifier](ssl::context* c) { delete c; });
  SSL_CTX* ctx = cfg.ctx->native_handle();
  // Sessions are never resumed: every connection proves its key afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate(ctx, (*cert)->x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, (*cert)->key.get()) != 1) {
    return Error::make("tls: cannot use the identity certificate");
  }
  SSL_CTX_set_cert_verify_callback(ctx, verifyKey, verifier.get());
  return cfg;
}

}  // namespace

Result<TLSConfig> serverTLSConfig(const identity::Identity& id, KeyCheck check) {
  auto cfg = base(id, ssl::context::tls_server, std::move(check));
  if (!cfg) return cfg;
  SSL_CTX* ctx = cfg->ctx->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return cfg;
}

Result<TLSConfig> clientTLSConfig(const identity::Identity& id, std::vector<std::uint8_t> agentKey, Error wrongKey) {
  auto check = [key = std::move(agentKey), wrongKey](std::span<const std::uint8_t> spki) -> Error {
    if (spki.size() != key.size() || !std::equal(spki.begin(), spki.end(), key.begin())) return wrongKey;
    return Error();
  };
  auto cfg = base(id, ssl::context::tls_client, check);
  if (!cfg) return cfg;
  SSL_CTX* ctx = cfg->ctx->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return cfg;
}

Error handshakeError(const TLSConfig& cfg, const boost::system::error_code& ec) {
  if (*cfg.refusal) return *cfg.refusal;
  if (!ec) return Error();
  return Error::from(ec);
}

}  // namespace tolvane::tunnel
