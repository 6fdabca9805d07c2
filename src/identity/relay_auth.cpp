#include "identity/relay_auth.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/encoding.h"
#include "identity/identity.h"
#include "identity/ossl.h"

namespace tolvane::identity {

const base::Error ErrClockSkew = base::Error::sentinel("clock skew");
const base::Error ErrBadRelayAuth = base::Error::sentinel("invalid agent authorization");

namespace {

base::Error bad(std::string_view why) { return base::Error::wrap("", ErrBadRelayAuth, std::string(": ") + std::string(why)); }

// Decimal milliseconds without sign or leading zeros.
std::optional<std::int64_t> parseStamp(std::string_view s) {
  // 18 digits give at most 999999999999999999, well inside int64, so neither the parse nor the
  // later subtraction from the current time can overflow. "0" passes, "007" and an empty stamp do
  // not.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // checked too: "12x" would otherwise read as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Making a key of its bytes costs a quarter of a check, and more on a relay that was idle:
// an agent signs its control connection and the connection of each session with one key, so
// the keys of the agents seen last are kept, by their exact bytes (the same bytes always make
// the same key), each with a verifying context set up for it once: a check copies it instead
// of setting one up. About 3.5 KiB each (0.9 KiB of it the context), for all agents together.
struct KeptKey {
  ossl::PKey key;
  std::mutex mu;        // over prepared, which checks copy
  ossl::MDCtx prepared;  // SHA-256 verification under key; empty when it could not be made
};

class KeyCache {
 public:
  static constexpr std::size_t kKept = 128;

  std::shared_ptr<KeptKey> get(std::span<const std::uint8_t> spki) {
    std::string k(spki.begin(), spki.end());
    {
      std::lock_guard lock(mu_);
      if (auto it = byKey_.find(k); it != byKey_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    auto kept = std::make_shared<KeptKey>();
    kept->key = ossl::p256FromSPKI(spki);
    if (!kept->key) return nullptr;
    kept->prepared.reset(EVP_MD_CTX_new());
    if (kept->prepared && EVP_DigestVerifyInit(kept->prepared.get(), nullptr, EVP_sha256(), nullptr, kept->key.get()) != 1) {
      kept->prepared.reset();
    }
    ERR_clear_error();
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(k); it != byKey_.end()) return it->second->second;
    order_.emplace_front(k, kept);
    byKey_.emplace(std::move(k), order_.begin());
    if (order_.size() > kKept) {
      byKey_.erase(order_.back().first);
      order_.pop_back();
    }
    return kept;
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<KeptKey>>> order_;  // the last used first
  std::unordered_map<std::string, decltype(order_)::iterator> byKey_;
};

KeyCache& keyCache() {
  static KeyCache* cache = new KeyCache();  // never destroyed: checks may run until exit
  return *cache;
}

}  // namespace

base::Result<std::string> verifyRelayAuth(std::string_view value, std::string_view path, base::Time now,
                                          base::Duration skew) {
  constexpr std::string_view scheme = "TolvaneAgent ";
  if (!value.starts_with(scheme)) return bad("not a TolvaneAgent authorization");
  value.remove_prefix(scheme.size());

  std::size_t dot1 = value.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : value.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || value.find('.', dot2 + 1) != std::string_view::npos) {
    return bad("malformed value");
  }
  std::string_view keyText = value.substr(0, dot1);
  std::string_view stampText = value.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigText = value.substr(dot2 + 1);

  auto spki = base::decodeBase64URL(keyText);
  if (!spki || spki->empty()) return bad("malformed key");
  auto stamp = parseStamp(stampText);
  if (!stamp) return bad("malformed time stamp");
  auto rawSig = base::decodeBase64URL(sigText);
  if (!rawSig || rawSig->size() != 64) return bad("malformed signature");

  // The key must be a P-256 SPKI in its one canonical form, so that one key has one ID.
  std::shared_ptr<KeptKey> key = keyCache().get(*spki);
  if (!key) return bad("not a P-256 key");

  ossl::ECDSASig sig(ECDSA_SIG_new());
  ossl::BigNum r(BN_bin2bn(rawSig->data(), 32, nullptr));
  ossl::BigNum s(BN_bin2bn(rawSig->data() + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return ossl::lastError("verifying the agent authorization");
  }
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return ossl::lastError("verifying the agent authorization");

  std::string msg = "tolvane-agent-auth-v1\n";
  msg.append(path).append("\n").append(stampText);
  ossl::MDCtx md(EVP_MD_CTX_new());
  int verified = 0;
  if (md && key->prepared) {
    std::lock_guard lock(key->mu);
    verified = EVP_MD_CTX_copy_ex(md.get(), key->prepared.get());
  }
  if (md && verified != 1) verified = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->key.get());
  if (verified == 1) {
    verified = EVP_DigestVerify(md.get(), der, std::size_t(derLen), reinterpret_cast<const unsigned char*>(msg.data()),
                                msg.size());
  }
  OPENSSL_free(der);
  ERR_clear_error();
  if (verified != 1) return bad("bad signature");

  // In milliseconds: a far-off stamp would overflow a count of nanoseconds.
  std::int64_t nowMs = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t skewMs = std::chrono::duration_cast<std::chrono::milliseconds>(skew).count();
  std::int64_t diff = nowMs - *stamp;
  if (diff > skewMs || diff < -skewMs) return ErrClockSkew;
  return IDOf(*spki);
}

}  // namespace tolvane::identity
