// Small helpers around OpenSSL for the identity code: owning pointers and errors as values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace tolvane::identity::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ECDSASig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using P8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// The first error on OpenSSL's queue as "what: reason", clearing the queue; the code stays
// reachable through Error::code().
base::Error lastError(std::string_view what);

// Whether key is an EC key on the P-256 curve (named, not explicit parameters).
bool isP256(EVP_PKEY* key);

// The key of a P-256 SubjectPublicKeyInfo in its one canonical DER form (named curve,
// uncompressed point on the curve), or none for anything else. Several times faster than
// OpenSSL's general decoder, which the relay would otherwise run for every agent connection.
PKey p256FromSPKI(std::span<const std::uint8_t> spki);

}  // namespace tolvane::identity::ossl
