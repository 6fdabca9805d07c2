#include "relay/auth.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "identity/relay_auth.h"

namespace tolvane::relay {

namespace {

// Whether value starts with scheme (any letter case) followed by one or more spaces; on
// success rest holds what follows the spaces.
bool takeScheme(std::string_view value, std::string_view scheme, std::string_view& rest) {
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(value[i]) != lower(scheme[i])) return false;
  }
  rest = value.substr(scheme.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return true;
}

}  // namespace

std::string AgentAuth::refusal() const {
  switch (kind) {
    case Kind::Ok:
      return "";
    case Kind::Missing:
      return "unauthorized: missing agent authorization";
    case Kind::Invalid:
      return "unauthorized: " + detail;
    case Kind::WrongKey:
      return "unauthorized: key does not match the agent ID";
    case Kind::ClockSkew:
      return "unauthorized: clock skew";
    case Kind::Replayed:
      return "unauthorized: authorization already used";
  }
  return "unauthorized";
}

AgentAuth checkAgentAuth(std::string_view authorization, std::string_view path, std::string_view agentID,
                         base::Time now, base::Duration skew, base::Duration ahead) {
  std::string_view value;
  if (!takeScheme(authorization, "TolvaneAgent", value) || value.empty()) return {AgentAuth::Kind::Missing, ""};
  auto id = identity::verifyRelayAuth("TolvaneAgent " + std::string(value), path, now, skew);
  if (!id) {
    if (id.error().is(identity::ErrClockSkew)) return {AgentAuth::Kind::ClockSkew, ""};
    return {AgentAuth::Kind::Invalid, id.error().text()};
  }
  // The ID is what the relay knows the agent by: a key that is not the one behind the ID in
  // the path cannot speak for that agent, whatever it signed.
  if (*id != agentID) return {AgentAuth::Kind::WrongKey, ""};
  // Verified, so the value has exactly two dots and a decimal time stamp between them.
  std::size_t dot1 = value.find('.');
  std::string_view stampText = value.substr(dot1 + 1, value.find('.', dot1 + 1) - dot1 - 1);
  AgentAuth ok{AgentAuth::Kind::Ok, ""};
  std::from_chars(stampText.data(), stampText.data() + stampText.size(), ok.stamp);
  // A time stamp ahead of the relay's clock stays acceptable, and so remembered, for longer:
  // agents learn the relay's time from a clock-skew refusal, so little is allowed that way.
  std::int64_t nowMs = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t aheadMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(ahead, skew)).count();
  if (ok.stamp > nowMs + aheadMs) return {AgentAuth::Kind::ClockSkew, ""};
  return ok;
}

std::size_t RecentAuths::KeyHash::operator()(const Key& k) const {
  // The key is a digest already; its first bytes are as good a hash as any.
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::size_t RecentAuths::held(std::string_view source) const {
  auto it = sources_.find(std::string(source));
  return it == sources_.end() ? 0 : it->second->entries.size();
}

void RecentAuths::resized(Source* s, std::size_t was) {
  if (was > 0) bySize_.erase({was, s});
  if (!s->entries.empty()) {
    bySize_.emplace(s->entries.size(), s);
  } else {
    sources_.erase(s->name);  // s is gone from here on
  }
}

void RecentAuths::forget(const Key& key) {
  auto it = seen_.find(key);
  if (it == seen_.end()) return;
  Source* s = it->second.source;
  Expiry e{it->second.expiry, key};
  expiries_.erase(e);
  std::size_t was = s->entries.size();
  s->entries.erase(e);
  seen_.erase(it);
  resized(s, was);
}

RecentAuths::Result RecentAuths::add(std::string_view agentID, std::string_view path, std::int64_t stampMs,
                                     std::string_view source, base::Time now, base::Duration skew,
                                     std::string* forgotFrom) {
  std::int64_t nowMs = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t skewMs = std::chrono::duration_cast<std::chrono::milliseconds>(skew).count();
  while (!expiries_.empty() && expiries_.begin()->first < nowMs) forget(expiries_.begin()->second);

  std::string text;
  text.reserve(agentID.size() + path.size() + 24);
  text.append(agentID).append("\n").append(path).append("\n").append(std::to_string(stampMs));
  std::array<std::uint8_t, 32> digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  Key key;
  std::memcpy(key.data(), digest.data(), key.size());

  if (seen_.contains(key)) return Result::Seen;
  if (held(source) >= perSource_) return Result::SourceFull;
  while (!seen_.empty() && seen_.size() >= capacity_) {
    // The source holding the most gives up the entry closest to its end anyway.
    Source* most = bySize_.rbegin()->second;
    if (forgotFrom) *forgotFrom = most->name;
    forget(most->entries.begin()->second);
    ++forgottenEarly_;
  }
  auto& src = sources_[std::string(source)];
  if (!src) src = std::make_unique<Source>(Source{std::string(source), {}});
  Expiry e{stampMs + skewMs, key};
  std::size_t was = src->entries.size();
  src->entries.insert(e);
  expiries_.insert(e);
  seen_.emplace(key, Entry{e.first, src.get()});
  resized(src.get(), was);
  return Result::New;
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
  // To the nearest second: agents that learn the relay's clock from it are then off by at
  // most half a second either way, not by up to a whole second behind.
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(t + std::chrono::milliseconds(500))));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace tolvane::relay
