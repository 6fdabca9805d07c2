// The P-256 key pair of an agent or a client: its ID, fingerprint, self-signed certificate
// and the agent's signed relay authorization.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace tolvane::identity {

using base::Bytes;
using base::Error;
using base::Result;

// The SHA-256 of the SPKI cut to 16 bytes, in lower-case base32 without padding: 26 characters.
std::string IDOf(std::span<const std::uint8_t> spki);
// The first 8 characters of the ID.
std::string Fingerprint(std::span<const std::uint8_t> spki);

// A self-signed certificate with its private key, ready for TLS.
struct Certificate {
  Bytes der;                                   // the one DER certificate of the chain
  std::shared_ptr<X509> x509;                  // the same, parsed
  std::shared_ptr<EVP_PKEY> key;               // the private key
};

class Identity {
 public:
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  std::string ID() const { return id_; }
  // DER SubjectPublicKeyInfo (91 bytes for P-256); shared, not copied.
  const Bytes& PublicKey() const { return spki_; }
  // Made once, on first use; every call returns the same certificate or the same error.
  Result<std::shared_ptr<const Certificate>> getCertificate() const;
  // "TolvaneAgent " + b64(spki) + "." + millis + "." + b64(r||s), signed over
  // "tolvane-agent-auth-v1\n" + path + "\n" + millis.
  Result<std::string> RelayAuth(std::string_view path, base::Time now) const;

  // The private key (shared, read-only).
  EVP_PKEY* key() const { return key_.get(); }

 private:
  friend Result<std::shared_ptr<Identity>> New(std::shared_ptr<EVP_PKEY> key);
  Identity() = default;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes spki_;
  std::string id_;
  // A signing context set up once for key_, copied for each authorization: setting one up
  // costs more than the signature. Null when that failed; each signature then sets up its own.
  std::shared_ptr<EVP_MD_CTX> signer_;
  mutable std::mutex signerMu_;
  mutable std::once_flag certOnce_;
  mutable std::shared_ptr<const Certificate> cert_;
  mutable Error certErr_;
};

using IdentityPtr = std::shared_ptr<Identity>;

// Loads the identity file, or creates it (folder 0700, file 0600, exclusively) when missing.
Result<IdentityPtr> LoadOrCreate(const std::string& path);
// An identity around a P-256 private key.
Result<IdentityPtr> New(std::shared_ptr<EVP_PKEY> key);
// A new identity held only in memory.
Result<IdentityPtr> Generate();

}  // namespace tolvane::identity
