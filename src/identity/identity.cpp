#include "identity/identity.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/asio/ssl/error.hpp>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "identity/ossl.h"
#include "platform/files.h"

namespace tolvane::identity {

namespace ossl {

// Reports the oldest entry of OpenSSL's queue, usually the root cause, and drops the rest. With an
// empty queue the text is just what followed by ": failed".
base::Error lastError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string prefix = std::string(what) + ": ";
  if (code == 0) return base::Error::make(std::string(what) + ": failed");
  boost::system::error_code ec(static_cast<int>(code), boost::asio::error::get_ssl_category());
  return base::Error::wrap(prefix, base::Error::from(ec));
}

// A null key or one of another type gives false, so callers need no check of their own first. The
// curve is compared by its OpenSSL name.
bool isP256(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

// Accepts one encoding only: the fixed header for an uncompressed point on this curve. Compressed
// points and other curves give null, with no error left in the queue.
PKey p256FromSPKI(std::span<const std::uint8_t> spki) {
  // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 X Y } }
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                             0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                             0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  constexpr std::size_t kPoint = 65;  // 04 X Y, at the end of the prefix's last byte
  // The prefix is 27 bytes and its last one, 04, is also the first of the 65-byte point, hence 27
  // - 1 + 65 = 91. The size is tested first because std::equal reads 27 bytes from spki.
  if (spki.size() != sizeof kPrefix - 1 + kPoint || !std::equal(std::begin(kPrefix), std::end(kPrefix), spki.begin())) {
    return nullptr;
  }
  std::array<std::uint8_t, kPoint> point;
  std::copy(spki.end() - kPoint, spki.end(), point.begin());
  // The parameters point into the local point array rather than copying it, so it must live until
  // EVP_PKEY_fromdata returns. Length 0 for the group name means it is measured as a C string.
  std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(SN_X9_62_prime256v1), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Building the key checks that the point is on the curve.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.data()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return PKey(key);
}

}  // namespace ossl

namespace {

constexpr std::string_view kPEMLabel = "PRIVATE KEY";

std::shared_ptr<EVP_PKEY> share(ossl::PKey key) { return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free); }


bool atLineStart(std::string_view text, std::size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// The next occurrence of what at the start of a line, from pos on.
std::size_t findLineStart(std::string_view text, std::string_view what, std::size_t pos) {
  // A match in the middle of a line is stepped over by one character and the search goes on.
  while ((pos = text.find(what, pos)) != std::string_view::npos) {
    if (atLineStart(text, pos)) return pos;
    ++pos;
  }
  return std::string_view::npos;
}

// Returns the line without its line break or trailing blanks, and sets next to the start of the
// following line, or to the text's size at the end. For "ab\r\ncd" from 0 it returns "ab" and sets
// next to 4.
std::string_view lineAt(std::string_view text, std::size_t pos, std::size_t* next) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  *next = end == text.size() ? end : end + 1;
  std::string_view line = text.substr(pos, end - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The extra 5 keeps the closing dashes from overlapping head, so the shortest BEGIN line accepted
// has 16 characters and an empty label.
bool isLabelLine(std::string_view line, std::string_view head) {
  return line.size() >= head.size() + 5 && line.starts_with(head) && line.ends_with("-----");
}

// The bytes of the first well-formed PEM block in text, whatever its label. Header lines
// ("Name: value") before the body are skipped; a malformed block is passed over, as a
// lenient reader does, and the search goes on after its first line.
std::optional<Bytes> firstPEMBlock(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = findLineStart(text, "-----BEGIN ", pos);
    if (begin == std::string_view::npos) return std::nullopt;
    std::size_t bodyStart = 0;
    std::string_view beginLine = lineAt(text, begin, &bodyStart);
    // Set before any check, so each retry starts past this BEGIN line: the loop always advances,
    // and a block inside the rejected text can still be found.
    pos = bodyStart;
    if (!isLabelLine(beginLine, "-----BEGIN ")) continue;

    std::size_t end = findLineStart(text, "-----END ", bodyStart);
    // With no END line from here on, a later BEGIN could not have one either, so the search stops.
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t afterEnd = 0;
    if (!isLabelLine(lineAt(text, end, &afterEnd), "-----END ")) continue;

    std::string body;
    bool inHeaders = true;
    std::size_t lineStart = bodyStart;
    while (lineStart < end) {
      std::size_t next = 0;
      std::string_view line = lineAt(text, lineStart, &next);
      lineStart = next;
      // The first line without a colon, even a blank one, ends the headers; a colon after that is
      // kept as part of the body.
      if (inHeaders && line.find(':') != std::string_view::npos) continue;
      inHeaders = false;
      for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') body += c;
      }
    }
    if (auto bytes = base::decodeBase64Std(body)) return bytes;
  }
}

std::string encodePEM(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64 = base::base64Std(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Cuts the text into lines of 64 characters; append stops at the end of the string, so 136
  // characters become lines of 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

Result<ossl::PKey> generateKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return ossl::lastError("generating a P-256 key");
  return ossl::PKey(key);
}

Result<Bytes> marshalPKCS8(EVP_PKEY* key) {
  ossl::P8Info p8(EVP_PKEY2PKCS8(key));
  if (!p8) return ossl::lastError("encoding the private key");
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself. It holds the private key, so it is
  // wiped as it is freed once the bytes are copied.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return ossl::lastError("encoding the private key");
  Bytes out(der, der + n);
  OPENSSL_clear_free(der, std::size_t(n));
  return out;
}

// The parser's error for bytes that are not an unencrypted PKCS#8 private key.
Result<ossl::PKey> parsePKCS8(const Bytes& der) {
  // The decoder moves this pointer forward as it reads, so it gets a copy of the address.
  const unsigned char* p = der.data();
  ossl::P8Info p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
  if (!p8) return ossl::lastError("not a PKCS#8 private key");
  ossl::PKey key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return ossl::lastError("unusable PKCS#8 private key");
  return key;
}

// Declared ahead because load and create call each other; depth counts the rounds.
Result<IdentityPtr> create(const std::string& path, int depth);

Result<IdentityPtr> load(const std::string& path, int depth) {
  auto text = platform::readFile(path);
  if (!text) {
    // Only a missing file leads to a new key. One that cannot be read or parsed is an error, so an
    // existing identity is not silently replaced.
    if (platform::isMissing(text.error())) return create(path, depth);
    return text.error();
  }
  auto der = firstPEMBlock(*text);
  if (!der) return Error::make(path + ": not a PEM file");
  auto key = parsePKCS8(*der);
  // Wiped before the parse result is looked at, so the failure path is covered too.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key) return Error::wrap(path + ": ", key.error());
  if (!ossl::isP256(key->get())) return Error::make(path + ": not a P-256 key");
  return New(share(std::move(*key)));
}

Result<IdentityPtr> create(const std::string& path, int depth) {
  auto key = generateKey();
  if (!key) return key.error();
  auto der = marshalPKCS8(key->get());
  if (!der) return der.error();
  std::string pem = encodePEM(kPEMLabel, *der);
  OPENSSL_cleanse(der->data(), der->size());
  auto made = platform::makePrivateDirs(std::filesystem::path(path).parent_path().string());
  // A failed folder step is carried on as the result instead of returning at once, so that the PEM
  // text is wiped on both paths. The value false means the file already existed.
  auto created = made ? platform::createFile(path, pem) : Result<bool>(boost::system::in_place_error, made.error());
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!created) return created.error();
  if (!*created) {
    // Another process won the race: use its key. A file that keeps vanishing under us
    // is an error rather than a loop.
    if (depth >= 3) return Error::make(path + ": the file keeps being replaced");
    // The key generated here is dropped in favour of the one on disk. Starting from depth 0,
    // create can lose at depths 0, 1 and 2 and still retry; losing at 3 ends in the error above.
    return load(path, depth + 1);
  }
  return New(share(std::move(*key)));
}

Result<std::shared_ptr<const Certificate>> makeCertificate(EVP_PKEY* key, const std::string& id) {
  // Serial: uniform in [0, 2^127): 16 random bytes with the top bit cleared.
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return ossl::lastError("drawing a serial number");
  // ASN.1 integers are signed: clearing the top bit keeps the serial within 16 bytes, where a set
  // bit would need a leading zero byte.
  serialBytes[0] &= 0x7f;
  ossl::BigNum serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial) return ossl::lastError("drawing a serial number");

  ossl::X509Ptr x(X509_new());
  if (!x) return ossl::lastError("creating the certificate");
  auto fail = [] { return ossl::lastError("creating the certificate"); };
  // Extensions, added below, are allowed only in version 3 certificates.
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return fail();
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) return fail();

  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(id.data()), int(id.size()), -1, 0) != 1) {
    return fail();
  }
  // Issuer equal to subject marks the certificate as self-issued. The name is copied, and the
  // original still belongs to x.
  if (X509_set_issuer_name(x.get(), name) != 1) return fail();

  std::time_t now = std::time(nullptr);
  constexpr long kDay = 24 * 60 * 60;
  // Starting a day back lets peers whose clocks run slow accept a fresh certificate. The end is
  // 7300 days ahead, 20 years of 365 days.
  if (X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -kDay, &now) == nullptr) return fail();
  if (X509_time_adj_ex(X509_getm_notAfter(x.get()), 7300, 0, &now) == nullptr) return fail();

  if (X509_set_pubkey(x.get(), key) != 1) return fail();

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth,clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return fail();
    // The certificate takes a copy of the extension, so ours is freed whether or not adding it
    // worked.
    int added = X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) return fail();
  }

  // Signing comes last because the signature covers all the fields set above. Success returns the
  // signature's length, so zero or less is failure.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return ossl::lastError("signing the certificate");

  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return ossl::lastError("encoding the certificate");
  auto cert = std::make_shared<Certificate>();
  cert->der.assign(der, der + n);
  OPENSSL_free(der);
  cert->x509 = std::shared_ptr<X509>(x.release(), X509_free);
  // The caller keeps its own reference to the key. This extra one is what the certificate's
  // pointer releases; without it the key would be freed twice.
  if (EVP_PKEY_up_ref(key) != 1) return ossl::lastError("creating the certificate");
  cert->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return std::shared_ptr<const Certificate>(std::move(cert));
}

}  // namespace

std::string IDOf(std::span<const std::uint8_t> spki) {
  // Fetched once: EVP_sha256() looks the digest up again on every use, which after an idle
  // moment is a good part of an ID's cost (and IDs are taken on each session's way).
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept until exit
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(spki.data(), spki.size(), digest, &len, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  return base::base32Lower(std::span<const std::uint8_t>(digest, 16));
}

std::string Fingerprint(std::span<const std::uint8_t> spki) { return IDOf(spki).substr(0, 8); }

Result<std::shared_ptr<const Certificate>> Identity::getCertificate() const {
  // Concurrent first callers wait here until one has built the certificate. A failure is stored
  // too and not retried, and both fields stay unchanged afterwards, so reading them below needs no
  // lock.
  std::call_once(certOnce_, [this] {
    auto made = makeCertificate(key_.get(), id_);
    if (made) {
      cert_ = std::move(*made);
    } else {
      certErr_ = made.error();
    }
  });
  if (certErr_) return certErr_;
  return cert_;
}

Result<std::string> Identity::RelayAuth(std::string_view path, base::Time now) const {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string stamp = std::to_string(ms);
  std::string msg = "tolvane-agent-auth-v1\n";
  msg.append(path).append("\n").append(stamp);

  ossl::MDCtx md(EVP_MD_CTX_new());
  if (!md) return ossl::lastError("signing the relay authorization");
  bool copied = false;
  if (signer_) {
    std::lock_guard lock(signerMu_);
    copied = EVP_MD_CTX_copy_ex(md.get(), signer_.get()) == 1;
  }
  if (!copied) ERR_clear_error();
  unsigned char der[128];
  std::size_t derLen = sizeof der;
  if ((!copied && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) ||
      EVP_DigestSign(md.get(), der, &derLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return ossl::lastError("signing the relay authorization");
  }
  const unsigned char* p = der;
  ossl::ECDSASig sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)));
  if (!sig) return ossl::lastError("signing the relay authorization");
  std::uint8_t raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return ossl::lastError("signing the relay authorization");
  }
  return "TolvaneAgent " + base::base64URL(spki_) + "." + stamp + "." + base::base64URL(raw);
}

Result<IdentityPtr> New(std::shared_ptr<EVP_PKEY> key) {
  if (!ossl::isP256(key.get())) return Error::make("not a P-256 key");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return ossl::lastError("encoding the public key");
  IdentityPtr id(new Identity());
  id->spki_.assign(der, der + n);
  OPENSSL_free(der);
  id->key_ = std::move(key);
  id->id_ = IDOf(id->spki_);
  std::shared_ptr<EVP_MD_CTX> signer(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (signer && EVP_DigestSignInit(signer.get(), nullptr, EVP_sha256(), nullptr, id->key_.get()) == 1) {
    id->signer_ = std::move(signer);
  } else {
    ERR_clear_error();
  }
  return id;
}

Result<IdentityPtr> Generate() {
  auto key = generateKey();
  if (!key) return key.error();
  return New(share(std::move(*key)));
}

Result<IdentityPtr> LoadOrCreate(const std::string& path) { return load(path, 0); }

}  // namespace tolvane::identity
