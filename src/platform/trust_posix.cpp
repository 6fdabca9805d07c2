#include "platform/trust.h"

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace tolvane::platform {

namespace {

// Whether dir holds certificates under their subject-hash names ("9d04f354.0"), as
// update-ca-certificates and c_rehash leave them.
bool hasHashedCerts(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    auto dot = n.find('.');
    found = dot == 8 && n.size() > 9 && n.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
            n.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
  }
  ::closedir(d);
  return found;
}

}  // namespace

void loadSystemRoots(SSL_CTX* ctx) {
  // Where the system keeps its roots in a hashed folder, they are looked up there by subject
  // when a chain is checked: only the few a relay's chain needs are ever read and kept. The
  // whole bundle file (some 150 roots, close to 1 MiB once parsed, held as long as the agent
  // runs) is read only where there is no such folder, or when SSL_CERT_FILE names a file.
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  std::string dir = dirs != nullptr && *dirs != '\0' ? dirs : X509_get_default_cert_dir();
  if ((file == nullptr || *file == '\0') && hasHashedCerts(dir.substr(0, dir.find(':'))) &&
      SSL_CTX_load_verify_dir(ctx, dir.c_str()) == 1) {
    return;
  }
  SSL_CTX_set_default_verify_paths(ctx);
}

}  // namespace tolvane::platform
