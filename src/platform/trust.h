// The certificate authorities this computer trusts, for checking a relay's TLS certificate.
#pragma once

#include <openssl/ssl.h>

namespace tolvane::platform {

// Adds the system's trusted root certificates to ctx's store: on Linux the hashed folder of
// OpenSSL's default paths, read as certificates are needed (the bundle file where there is no
// such folder, or when SSL_CERT_FILE is set); the Windows "ROOT" certificate store on Windows.
void loadSystemRoots(SSL_CTX* ctx);

}  // namespace tolvane::platform
