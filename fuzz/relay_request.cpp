// How the relay routes an upgrade request: its target (/v1/agent/ID, /v1/agent/ID/session/S,
// /v1/connect/ID, /v1/pair/ID) and its Authorization header (an agent's signed value or a
// client's Bearer token).
//
// Input: the request target on the first line, the Authorization value on the second. A second
// line "sign SECONDS [PATH]" stands for a value the online agent signed for PATH (by default
// the request's path) at the relay's time plus SECONDS, so that what lies behind the signature
// check is reached too.
#include <charconv>
#include <optional>

#include "relay_fixture.h"

using namespace tolvane;

namespace {

// What Beast's request parser lets through: no white space or control bytes in the target,
// no line breaks or NUL in a header value, which arrives without surrounding blanks.
bool parsable(std::string_view target, std::string_view& value) {
  if (target.empty()) return false;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  std::string_view in = fuzz::text(data, size);
  std::string_view target = fuzz::takeLine(in);
  std::string_view value = fuzz::takeLine(in);
  if (!parsable(target, value)) return 0;
  std::string_view path = target.substr(0, target.find('?'));

  auto f = fuzz::makeRelay(io);
  std::string authorization(value);
  bool signedByAgent = false, signedForPath = false;
  std::int64_t offset = 0;
  if (value.starts_with("sign ")) {
    std::string_view rest = value.substr(5);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
    if (ec != std::errc() || offset < -100000 || offset > 100000) return 0;
    rest.remove_prefix(std::size_t(end - rest.data()));
    std::string_view signedPath = path;
    if (rest.starts_with(" ")) signedPath = rest.substr(1);
    auto made = f.agent->RelayAuth(signedPath, f.impl->now() + std::chrono::seconds(offset));
    fuzz::require(bool(made), "the agent signs");
    authorization = *made;
    signedByAgent = true;
    signedForPath = signedPath == path;
  }

  boost::beast::http::request<boost::beast::http::empty_body> req{boost::beast::http::verb::get, target, 11};
  if (!value.empty()) req.set(boost::beast::http::field::authorization, authorization);
  // A connection from one address, holding whatever place the decision gives it until the end
  // of this input.
  relay::Server::Impl::ConnHandle conn(*f.impl, "192.0.2.1");
  std::optional<relay::Server::Impl::PendingSlot> slot;
  auto decision = f.impl->route(req, path, conn, slot);

  if (auto* r = std::get_if<relay::Route>(&decision)) {
    switch (r->kind) {
      case relay::Route::Kind::Control:
      case relay::Route::Kind::AgentSession:
        fuzz::require(signedByAgent && signedForPath, "only the agent's signature for this path lets an agent in");
        fuzz::require(offset >= -300 && offset <= 300, "an agent's time is within the skew");
        fuzz::require(r->agentID == f.agent->ID(), "an agent connects under its own ID");
        if (r->kind == relay::Route::Kind::AgentSession) {
          fuzz::require(r->sessionID == fuzz::kSession, "an agent joins only its own waiting session");
        }
        break;
      case relay::Route::Kind::Client:
        fuzz::require(relay::bearerToken(authorization) == fuzz::kToken, "a client needs an accepted token");
        fuzz::require(r->mode == "connect" || r->mode == "pair", "a client asks to connect or pair");
        fuzz::require(f.impl->agents.count(r->agentID) == 1, "a client asks for an agent that is online");
        break;
    }
  } else {
    const auto& refusal = std::get<relay::Refusal>(decision);
    fuzz::require(!refusal.body.empty(), "a refusal says why");
    fuzz::require(fuzz::validUTF8(refusal.body) && refusal.body.find_first_of("\r\n") == std::string::npos,
                  "a refusal's body is one line of text");
    if (refusal.status == boost::beast::http::status::unauthorized) {
      fuzz::require(!refusal.authenticate.empty(), "a 401 names its scheme");
    }
  }
  return 0;
}
