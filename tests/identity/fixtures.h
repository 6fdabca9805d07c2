// What the identity tests share: a temporary folder, whole-file reads and writes, and keys
// made directly with OpenSSL.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "platform/files.h"

namespace tolvane::identity::testing {

namespace fs = std::filesystem;

// A new private folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    auto made = platform::makeTempDir("identity-test-");
    if (!made) std::abort();
    path_ = *made;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::shared_ptr<EVP_PKEY> keygen(const char* type, const char* param) {
  EVP_PKEY* k = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t(1024))
                : param                          ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (k == nullptr) std::abort();
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The key as a PEM block with the given label.
inline std::string pkcs8PEM(EVP_PKEY* key, std::string_view label) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::string b64 = base::base64Std({der, std::size_t(n)});
  OPENSSL_free(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  return out + "-----END " + std::string(label) + "-----\r\n";
}

}  // namespace tolvane::identity::testing
