#include "identity/identity.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/text.h"
#include "identity/fixtures.h"

namespace tolvane::identity {
namespace {

namespace fs = std::filesystem;
using namespace testing;

base::Time at(std::string_view rfc3339) { return *base::parseRFC3339(rfc3339); }

TEST(IDs, KnownValue) {
  EXPECT_EQ(IDOf(base::asBytes("abc")), "xj4bnp4pahh6uqkbidpf3lrcem");
  EXPECT_EQ(Fingerprint(base::asBytes("abc")), "xj4bnp4p");
}

TEST(IDs, GeneratedIdentity) {
  for (int i = 0; i < 20; ++i) {
    auto id = Generate();
    ASSERT_TRUE(id) << id.error().text();
    const auto& spki = (*id)->PublicKey();
    EXPECT_EQ(spki.size(), 91u);
    std::string s = (*id)->ID();
    EXPECT_EQ(s, IDOf(spki));
    ASSERT_EQ(s.size(), 26u);
    EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << s;
    EXPECT_EQ(Fingerprint(spki), s.substr(0, 8));
  }
}

TEST(New, RejectsOtherKeys) {
  auto r = New(keygen("EC", "P-384"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a P-256 key");
  EXPECT_FALSE(New(nullptr));
}

// Verifies value's signature directly with OpenSSL, independently of the relay helper.
bool verifyWithOpenSSL(const Identity& id, std::string_view path, std::string_view stamp, std::string_view sigB64) {
  auto raw = base::decodeBase64URL(sigB64);
  if (!raw || raw->size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw->data(), 32, nullptr), BN_bin2bn(raw->data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::string msg = "tolvane-agent-auth-v1\n" + std::string(path) + "\n" + std::string(stamp);
  const unsigned char* p = id.PublicKey().data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(id.PublicKey().size()));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md, der, std::size_t(n), reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  OPENSSL_free(der);
  return ok;
}

TEST(RelayAuth, FormAndSignature) {
  auto id = Generate();
  ASSERT_TRUE(id);
  std::string path = "/v1/agent/" + (*id)->ID();
  // Sub-millisecond parts are dropped, not rounded.
  auto v = (*id)->RelayAuth(path, at("2030-01-02T03:04:05.678999Z"));
  ASSERT_TRUE(v) << v.error().text();
  std::string_view s = *v;
  ASSERT_TRUE(s.starts_with("TolvaneAgent "));
  s.remove_prefix(13);
  ASSERT_EQ(std::count(s.begin(), s.end(), '.'), 2);
  auto d1 = s.find('.'), d2 = s.find('.', d1 + 1);
  std::string_view key = s.substr(0, d1), stamp = s.substr(d1 + 1, d2 - d1 - 1), sig = s.substr(d2 + 1);
  EXPECT_EQ(key.size(), 122u);
  EXPECT_EQ(key, base::base64URL((*id)->PublicKey()));
  EXPECT_EQ(stamp, "1893553445678");
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verifyWithOpenSSL(**id, path, stamp, sig));
  EXPECT_FALSE(verifyWithOpenSSL(**id, path + "x", stamp, sig));
}

TEST(RelayAuth, EachCallSignsAfresh) {
  auto id = Generate();
  ASSERT_TRUE(id);
  auto t = at("2030-01-02T03:04:05.678Z");
  auto a = (*id)->RelayAuth("/v1/agent/x", t), b = (*id)->RelayAuth("/v1/agent/x", t);
  ASSERT_TRUE(a && b);
  auto cut = [](const std::string& v) { return v.rfind('.'); };
  EXPECT_EQ(a->substr(0, cut(*a)), b->substr(0, cut(*b)));
  EXPECT_NE(a->substr(cut(*a)), b->substr(cut(*b)));
  EXPECT_EQ(a->size(), b->size());  // fixed-width r||s even when r or s has leading zeros
  // Signing contexts are copied from one made for the key: each signature still draws its
  // own nonce (a repeated r would give the key away), and each verifies.
  auto r = [&](const std::string& v) {
    auto raw = base::decodeBase64URL(v.substr(cut(v) + 1));
    return raw && raw->size() == 64 ? base::Bytes(raw->begin(), raw->begin() + 32) : base::Bytes();
  };
  auto stamp = [&](const std::string& v) { return v.substr(v.find('.') + 1, cut(v) - v.find('.') - 1); };
  EXPECT_FALSE(r(*a).empty());
  EXPECT_NE(r(*a), r(*b));
  EXPECT_TRUE(verifyWithOpenSSL(**id, "/v1/agent/x", stamp(*a), a->substr(cut(*a) + 1)));
  EXPECT_TRUE(verifyWithOpenSSL(**id, "/v1/agent/x", stamp(*b), b->substr(cut(*b) + 1)));
}

TEST(RelayAuth, SignatureIsAlwaysFixedWidth) {
  // r or s below 2^248 happens once in 128 signatures; the width must not change.
  auto id = Generate();
  ASSERT_TRUE(id);
  for (int i = 0; i < 300; ++i) {
    auto v = (*id)->RelayAuth("/p", base::Time{});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size() - v->rfind('.') - 1, 86u);
  }
}

TEST(LoadOrCreate, CreatesFolderAndFileThenReloads) {
  TempDir dir;
  std::string path = dir / "a/b/identity.pem";
  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().text();

  // Nothing but the key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "a/b"), fs::directory_iterator()), 1);

  // The file is a standard PKCS#8 PEM that OpenSSL reads as the same key.
  std::string text = readFile(path);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << text;
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(k, nullptr);
  auto fromOpenSSL = New(std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free));
  ASSERT_TRUE(fromOpenSSL);
  EXPECT_EQ((*fromOpenSSL)->ID(), (*first)->ID());

  auto again = LoadOrCreate(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->ID(), (*first)->ID());
  EXPECT_EQ(readFile(path), text);  // never rewritten
}

TEST(LoadOrCreate, AnyLabelAndSurroundingText) {
  TempDir dir;
  auto key = keygen("EC", "P-256");
  auto want = New(key);
  ASSERT_TRUE(want);
  for (std::string label : {"PRIVATE KEY", "EC PRIVATE KEY", "WHATEVER"}) {
    std::string path = dir / "key.pem";
    writeFile(path, "some notes\n-----BEGIN broken\nnot a block\n" + pkcs8PEM(key.get(), label) +
                        "trailing text\n" + pkcs8PEM(keygen("RSA", nullptr).get(), "PRIVATE KEY"));
    auto got = LoadOrCreate(path);
    ASSERT_TRUE(got) << label << ": " << got.error().text();
    EXPECT_EQ((*got)->ID(), (*want)->ID()) << label;
  }
}

TEST(LoadOrCreate, BadFiles) {
  TempDir dir;
  std::string path = dir / "identity.pem";
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // the text after "PATH: "
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a PEM file"},
      {"text", "hello\n", "not a PEM file"},
      {"unterminated", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "not a PEM file"},
      {"rsa", pkcs8PEM(keygen("RSA", nullptr).get(), "PRIVATE KEY"), "not a P-256 key"},
      {"p384", pkcs8PEM(keygen("EC", "P-384").get(), "PRIVATE KEY"), "not a P-256 key"},
      {"ed25519", pkcs8PEM(keygen("ED25519", nullptr).get(), "PRIVATE KEY"), "not a P-256 key"},
  };
  for (const auto& c : cases) {
    writeFile(path, c.content);
    auto r = LoadOrCreate(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), path + ": " + c.want) << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name << ": a bad file must be left alone";
  }
}

TEST(LoadOrCreate, ParserErrorIsKeptAsCause) {
  TempDir dir;
  std::string path = dir / "identity.pem";
  writeFile(path, "-----BEGIN PRIVATE KEY-----\n" + base::base64Std(base::asBytes("not der at all")) +
                      "\n-----END PRIVATE KEY-----\n");
  auto r = LoadOrCreate(path);
  ASSERT_FALSE(r);
  Error cause = r.error().cause();
  ASSERT_TRUE(cause);
  EXPECT_EQ(r.error().text(), path + ": " + cause.text());
  EXPECT_TRUE(r.error().code()) << "the OpenSSL code stays reachable";
}

TEST(Certificate, Fields) {
  auto id = Generate();
  ASSERT_TRUE(id);
  auto before = std::time(nullptr);
  auto c = (*id)->getCertificate();
  ASSERT_TRUE(c) << c.error().text();
  auto after = std::time(nullptr);
  const Certificate& cert = **c;

  const unsigned char* p = cert.der.data();
  X509* x = d2i_X509(nullptr, &p, long(cert.der.size()));
  ASSERT_NE(x, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> guard(x, X509_free);
  EXPECT_EQ(X509_cmp(x, cert.x509.get()), 0);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

  // Serial below 2^127 and not negative.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  // Subject and issuer hold only the common name, the ID.
  for (X509_NAME* name : {X509_get_subject_name(x), X509_get_issuer_name(x)}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
    EXPECT_EQ(cn, (*id)->ID());
  }

  // Valid from a day ago for 7300 days.
  int days = 0, secs = 0;
  std::time_t lo = before - 86400, hi = after - 86400;
  ASN1_TIME* t = ASN1_TIME_new();
  ASN1_TIME_set(t, lo);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, t, X509_get0_notBefore(x)), 1);
  EXPECT_TRUE(days == 0 && secs >= 0 && secs <= hi - lo) << days << " " << secs;
  ASN1_TIME_set(t, before);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, t, X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 7300);
  EXPECT_LE(secs, after - before);
  ASN1_TIME_free(t);

  // Exactly two extensions: critical key usage (digital signature), then server and client auth.
  ASSERT_EQ(X509_get_ext_count(x), 2);
  X509_EXTENSION* ku = X509_get_ext(x, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ku)), NID_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(ku), 1);
  EXPECT_EQ(X509_get_key_usage(x), std::uint32_t(KU_DIGITAL_SIGNATURE));
  X509_EXTENSION* eku = X509_get_ext(x, 1);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(eku)), NID_ext_key_usage);
  EXPECT_EQ(X509_EXTENSION_get_critical(eku), 0);
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(eku));
  ASSERT_NE(usages, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usages), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(usages);

  // The identity's key, self-signed with ECDSA over SHA-256.
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  unsigned char* spki = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(x), &spki);
  EXPECT_EQ(Bytes(spki, spki + n), (*id)->PublicKey());
  OPENSSL_free(spki);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_check_private_key(x, cert.key.get()), 1);
}

TEST(Certificate, MadeOnceForAllCallers) {
  auto id = Generate();
  ASSERT_TRUE(id);
  std::vector<std::shared_ptr<const Certificate>> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&slot, &id] {
      auto c = (*id)->getCertificate();
      if (c) slot = *c;
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
  auto again = (*id)->getCertificate();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, got[0]);
  // A second identity gets its own serial.
  auto other = Generate();
  ASSERT_TRUE(other);
  auto oc = (*other)->getCertificate();
  ASSERT_TRUE(oc);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber((*oc)->x509.get()), X509_get0_serialNumber(got[0]->x509.get())),
            0);
}

}  // namespace
}  // namespace tolvane::identity
