// The certificate authorities this computer trusts, for checking a relay's TLS certificate.
#pragma once

#include <openssl/ssl.h>

namespace tolvane::platform {

// Adds the system's trusted root certificates to ctx's store: OpenSSL's default paths on
// Linux, the Windows "ROOT" certificate store on Windows.
void loadSystemRoots(SSL_CTX* ctx);

}  // namespace tolvane::platform
