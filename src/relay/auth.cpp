#include "relay/auth.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/encoding.h"

namespace tolvane::relay {

namespace {

constexpr std::string_view kAgentScheme = "TolvaneAgent";
constexpr std::string_view kSignedPrefix = "tolvane-agent-auth-v1\n";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool asciiLower(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

// Whether value starts with scheme (any letter case) followed by one or more spaces; on
// success rest holds what follows the spaces.
bool takeScheme(std::string_view value, std::string_view scheme, std::string_view& rest) {
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char want = scheme[i];
    char lower = (want >= 'A' && want <= 'Z') ? char(want - 'A' + 'a') : want;
    if (!(value[i] == want || asciiLower(value[i], lower))) return false;
  }
  rest = value.substr(scheme.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return true;
}

// A P-256 public key from its DER SPKI; the bytes must be exactly one SPKI and nothing else.
std::unique_ptr<EVP_PKEY, PkeyFree> parseP256(const base::Bytes& spki) {
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, long(spki.size())));
  if (!key || p != spki.data() + spki.size()) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return nullptr;
  }
  if (std::string_view(group, len) != SN_X9_62_prime256v1) return nullptr;
  return key;
}

// Decimal milliseconds without leading zeros.
bool parseMillis(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 15) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool verify(EVP_PKEY* key, std::span<const std::uint8_t> rs, std::string_view message) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), der, std::size_t(derLen),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace

std::string_view refusalText(AgentAuth a) {
  switch (a) {
    case AgentAuth::Ok:
      return "";
    case AgentAuth::Missing:
      return "unauthorized: missing agent authorization";
    case AgentAuth::Malformed:
      return "unauthorized: malformed agent authorization";
    case AgentAuth::WrongKey:
      return "unauthorized: key does not match the agent ID";
    case AgentAuth::BadSignature:
      return "unauthorized: bad signature";
    case AgentAuth::ClockSkew:
      return "unauthorized: clock skew";
  }
  return "unauthorized";
}

AgentAuth checkAgentAuth(std::string_view authorization, std::string_view path, std::string_view agentID,
                         base::Time now, base::Duration skew) {
  std::string_view value;
  if (!takeScheme(authorization, kAgentScheme, value)) return AgentAuth::Missing;

  std::size_t dot1 = value.find('.');
  if (dot1 == std::string_view::npos) return AgentAuth::Malformed;
  std::size_t dot2 = value.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || value.find('.', dot2 + 1) != std::string_view::npos) {
    return AgentAuth::Malformed;
  }
  std::string_view keyText = value.substr(0, dot1);
  std::string_view millisText = value.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigText = value.substr(dot2 + 1);

  auto spki = base::decodeBase64URL(keyText);
  std::int64_t millis = 0;
  auto rs = base::decodeBase64URL(sigText);
  if (!spki || !rs || rs->size() != 64 || !parseMillis(millisText, millis)) return AgentAuth::Malformed;
  auto key = parseP256(*spki);
  if (!key) return AgentAuth::Malformed;

  // The ID is what the relay knows the agent by: a key that is not the one behind the ID in
  // the path cannot speak for that agent, whatever it signed.
  if (idOf(*spki) != agentID) return AgentAuth::WrongKey;

  std::string message;
  message.reserve(kSignedPrefix.size() + path.size() + 1 + millisText.size());
  message.append(kSignedPrefix).append(path).append("\n").append(millisText);
  if (!verify(key.get(), *rs, message)) return AgentAuth::BadSignature;

  auto signedAt = std::chrono::milliseconds(millis);
  auto relayNow = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  auto diff = signedAt > relayNow ? signedAt - relayNow : relayNow - signedAt;
  if (diff > skew) return AgentAuth::ClockSkew;
  return AgentAuth::Ok;
}

std::string idOf(std::span<const std::uint8_t> spki) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki.data(), spki.size(), digest);
  return base::base32Lower(std::span<const std::uint8_t>(digest, 16));
}

bool isAgentID(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

TokenSet::TokenSet(const std::vector<std::string>& tokens) {
  for (const auto& t : tokens) {
    std::array<std::uint8_t, 32> d;
    SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d.data());
    digests_.push_back(d);
  }
}

bool TokenSet::contains(std::string_view token) const {
  std::array<std::uint8_t, 32> d;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  // Every accepted token is compared, so the time taken says nothing about which one matched.
  bool found = false;
  for (const auto& want : digests_) {
    found |= CRYPTO_memcmp(want.data(), d.data(), d.size()) == 0;
  }
  return found;
}

std::string_view bearerToken(std::string_view authorization) {
  std::string_view rest;
  if (!takeScheme(authorization, "Bearer", rest)) return {};
  return base::trimSpace(rest);
}

std::vector<std::string> parseTokens(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

Result<std::vector<std::string>> loadTokens(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return Error::wrap(path + ": ", Error::from(std::error_code(err ? err : ENOENT, std::generic_category())));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error::make(path + ": read failed");
  return parseTokens(buf.str());
}

std::string httpDate(base::Time t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace tolvane::relay
