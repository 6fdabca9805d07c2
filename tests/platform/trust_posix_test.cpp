/*
 * Checks which root certificates a TLS context gets as SSL_CERT_FILE and SSL_CERT_DIR change, and
 * whether a leaf then verifies. For each test the fixture makes a new root and a leaf signed by
 * it, and stores the root both in a hashed folder and as a plain bundle file. A test sets the
 * variables and calls load, which starts from an empty context. The variables belong to the whole
 * process, so SetUp saves them and TearDown puts them back.
 */
#include "platform/trust.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

using Cert = std::shared_ptr<X509>;
using Key = std::shared_ptr<EVP_PKEY>;

// A P-256 certificate for cn, signed by issuer (itself when none), a CA when ca.
std::pair<Cert, Key> makeCert(const char* cn, bool ca, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert c(X509_new(), X509_free);
  X509* x = c.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  // Valid from an hour ago until a day ahead, so the check passes at the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  // The subject must be filled in before this: a self-signed certificate takes its own subject as
  // issuer.
  X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  // Without CA:TRUE the root would not be accepted as the issuer of the leaf.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256());
  return {c, key};
}

void writePEM(const fs::path& p, X509* x) {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  std::fclose(f);
}

class SystemRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(n);
      // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can unset
      // it again.
      saved.emplace_back(n, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    char tmpl[] = "/tmp/tolvane-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "hashed");
    fs::create_directories(root / "plain");
    std::tie(ca, caKey) = makeCert("Tolvane Test Root", true);
    std::tie(leaf, std::ignore) = makeCert("relay.test", false, ca.get(), caKey.get());
    // As update-ca-certificates leaves them: the root under its subject hash, beside other files.
    writePEM(root / "hashed" / fmt::format("{:08x}.0", X509_subject_name_hash(ca.get())), ca.get());
    // A file whose name is no hash must not stop the folder from counting as hashed.
    writePEM(root / "hashed" / "README.pem", leaf.get());
    writePEM(root / "plain" / "roots.pem", ca.get());
  }
  void TearDown() override {
    for (auto& [n, v] : saved) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    fs::remove_all(root);
  }

  // Loads the roots into a fresh context; returns how many certificates its store holds
  // before any chain is checked, and whether the leaf then verifies.
  std::pair<int, bool> load() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    loadSystemRoots(ctx.get());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    // Has to be counted before the check: a folder lookup adds the certificates it finds to the
    // store, so afterwards a hashed folder would show roots as well.
    int held = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(check.get(), store, leaf.get(), nullptr);
    // Only 1 means verified; 0 and negative values are failures.
    bool verified = X509_verify_cert(check.get()) == 1;
    return {held, verified};
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  fs::path root;
  Cert ca, leaf;
  Key caKey;
};

TEST_F(SystemRootsTest, AHashedFolderIsReadOnlyAsChainsNeedIt) {
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", (root / "hashed").c_str(), 1);
  auto [held, verified] = load();
  // Zero held but a verified leaf: the root was found by its subject hash during the check.
  EXPECT_EQ(held, 0) << "roots were parsed up front";
  EXPECT_TRUE(verified);
}

TEST_F(SystemRootsTest, ABundleFileIsUsedWhenNamedOrWhenNoFolderIsHashed) {
  // Named by SSL_CERT_FILE, even beside a hashed folder.
  ::setenv("SSL_CERT_FILE", (root / "plain" / "roots.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (root / "hashed").c_str(), 1);
  auto [held, verified] = load();
  EXPECT_GE(held, 1);
  EXPECT_TRUE(verified);

  // A folder without hashed names holds nothing OpenSSL could look up: the file is read.
  ::setenv("SSL_CERT_DIR", (root / "plain").c_str(), 1);
  std::tie(held, verified) = load();
  EXPECT_GE(held, 1);
  EXPECT_TRUE(verified);

  // Neither: nothing trusts the test root.
  ::setenv("SSL_CERT_FILE", (root / "missing.pem").c_str(), 1);
  std::tie(held, verified) = load();
  // SSL_CERT_DIR still names the plain folder from the step before. The root is in it, but not
  // under a hashed name, so the lookup cannot find it.
  EXPECT_FALSE(verified);
}

}  // namespace
}  // namespace tolvane::platform
