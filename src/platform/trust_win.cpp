#include "platform/trust.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace tolvane::platform {

void loadSystemRoots(SSL_CTX* ctx) {
  // OpenSSL has no default certificate folder on Windows: copy the system's roots into the store.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(roots, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, long(c->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  ::CertCloseStore(roots, 0);
}

}  // namespace tolvane::platform
