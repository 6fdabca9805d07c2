/*
 * Keeps a list of paired computers in a JSON file and tunnels local TCP connections to one of them
 * through a relay. With -pair, client() resolves the invite URI, pairs over the relay, saves the
 * result and ends without listening. Without it, client() picks one saved computer, listens on the
 * local address and starts a clientSession for each accepted connection. Both modes load the same
 * identity file from the config folder, so the identity used to connect is the one that was
 * paired. Cancelling the context closes the listener, which ends the accept loop.
 */
#include "client_cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "commands.h"
#include "identity/identity.h"
#include "pairing/window.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tunnel/client.h"
#include "tunnel/net.h"
#include "tunnel/stream.h"

namespace tolvane::agentcmd {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Result;

namespace {

// An empty dir leaves the name relative to the current folder; "cfg" and "cfg/" both give
// "cfg/identity.pem".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// The four member names must stay those decodePairings reads, or files already saved lose their
// values.
std::string encodePairings(const std::vector<pairedAgent>& list) {
  base::JsonWriter w(true);
  w.beginArray();
  for (const auto& p : list) {
    w.beginObject();
    w.key("id").string(p.ID);
    w.key("key").bytes(p.Key);
    w.key("name").string(p.Name);
    w.key("proto").string(p.Proto);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

// Where the text stops being JSON, as "line L, column C" (both from 1); empty when it parses.
std::string whereJSONBreaks(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  // Text that merely ends too early, such as "[1,", passes write_some and fails only in finish, so
  // the position reported is then the end of the text.
  if (!ec) {
    p.finish(ec);
    if (!ec) return {};
    used = text.size();
  }
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < used && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

Result<std::vector<pairedAgent>> decodePairings(std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) {
    std::string where = whereJSONBreaks(text);
    // This parser may accept text that parseJSON refused; the first error is then returned without
    // a position.
    if (where.empty()) return v.error();
    return base::Error::wrap("", v.error(), " (" + where + ")");
  }
  auto arr = base::asArray(*v, "[]main.pairedAgent");
  if (!arr) return arr.error();
  std::vector<pairedAgent> out;
  // A null array pointer counts as an empty list, not as an error.
  if (*arr == nullptr) return out;
  for (const auto& item : **arr) {
    auto obj = base::asObject(item, "main.pairedAgent");
    if (!obj) return obj.error();
    pairedAgent p;
    // A null object pointer still adds an entry, with all four fields empty.
    if (*obj != nullptr) {
      const auto& o = **obj;
      // All four members are read before the loop looks at the results; the first failure in this
      // order is returned and the whole list is given up.
      for (auto r : {base::readMember(o, "id", p.ID), base::readMember(o, "key", p.Key),
                     base::readMember(o, "name", p.Name), base::readMember(o, "proto", p.Proto)}) {
        if (!r) return r.error();
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Only a missing file counts as "nothing paired yet". Other read failures and bad JSON are
// returned, so that savePairing does not mistake them for an empty list and replace the file.
Result<std::vector<pairedAgent>> loadPairings(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) {
    if (platform::isMissing(text.error())) return std::vector<pairedAgent>{};
    return text.error();
  }
  auto list = decodePairings(*text);
  if (!list) return base::Error::wrap(path + ": ", list.error());
  return list;
}

Result<void> savePairing(const std::string& path, const pairedAgent& p) {
  // One pairing run at a time reads, changes and replaces the file, so two runs at once both
  // keep their pairing.
  auto lock = platform::lockFile(path + ".lock");
  // The lock object lives until the function returns, so it spans both the read and the
  // replacement. It is taken on a file beside the list, not on the list itself, which gets
  // replaced.
  if (!lock) return lock.error();
  auto list = loadPairings(path);
  if (!list) return list.error();
  std::vector<pairedAgent> kept;
  for (auto& q : *list) {
    // Pairing again with the same ID drops the old entry, so a new key, name or protocol takes its
    // place at the end of the list.
    if (q.ID != p.ID) kept.push_back(std::move(q));
  }
  kept.push_back(p);
  return platform::replaceFile(path, encodePairings(kept));
}

// Succeeds only when exactly one entry matches. An empty `to` matches every entry, so -to can be
// left out while a single computer is paired.
Result<pairedAgent> choosePairing(const std::string& path, const std::string& to) {
  auto list = loadPairings(path);
  if (!list) return list.error();
  if (list->empty()) {
    return base::Error::make(
        "not paired with any computer: run `tolvane-agent run -pair` there, then `client -pair URI` here");
  }
  // Only ASCII letters are lowered, and only on this side: the ID prefix test finds an ID with
  // letters only if it is stored in lower case.
  std::string lowerTo;
  for (char c : to) lowerTo += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  std::vector<const pairedAgent*> matches;
  for (const auto& p : *list) {
    // A name must match in full, an ID by its beginning. An exact name has no priority: with "ab"
    // given, a computer named "ab" and another whose ID starts with "ab" are two matches and so an
    // error.
    if (to.empty() || base::equalFold(p.Name, to) || p.ID.starts_with(lowerTo)) matches.push_back(&p);
  }
  // The pointers lead into the local list, so the entry is copied out before the list goes away.
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) return base::Error::make("several computers are paired; choose one with -to NAME");
  return base::Error::make(fmt::format("no paired computer matches {}", base::quote(to)));
}

std::string errText(const base::Error& err) { return err ? err.text() : std::string(); }

Result<std::string> pairingURI(const std::string& value, std::istream& in, bool inIsTerminal, std::FILE* promptTo,
                               const base::Logf& warn) {
  if (value == "-") {
    if (inIsTerminal && promptTo != nullptr) {
      std::fprintf(promptTo, "Pairing URI (printed by tolvane-agent run -pair): ");
      std::fflush(promptTo);
    }
    std::string line;
    // End of input or a read failure leaves the line empty and ends in the error below.
    std::getline(in, line);
    std::string_view uri = base::trimSpace(line);
    if (uri.empty()) return base::Error::make("-pair -: no pairing URI on standard input");
    return std::string(uri);
  }
  if (value.starts_with('@')) {
    std::string path = value.substr(1);
    auto text = platform::readFile(path);
    if (!text) return base::Error::wrap("-pair @FILE: ", text.error());
    // The whole file is trimmed, not its first line: line breaks between two lines of text would
    // stay in the URI.
    std::string_view uri = base::trimSpace(*text);
    if (uri.empty()) return base::Error::make(fmt::format("-pair @FILE: {} holds no pairing URI", path));
    return std::string(uri);
  }
  if (warn) {
    warn("warning: other users of this computer can read the pairing URI on the command line; "
         "give it with -pair - (standard input) or -pair @FILE instead");
  }
  return value;
}

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return s;
}

// Runs detached, so it takes everything by value: references to the caller's variables could
// dangle once client() has returned. A failed Open closes only this local connection, and the
// listener goes on.
asio::awaitable<void> clientSession(tunnel::Client client, base::Context ctx, pairedAgent agent, tcp::socket conn) {
  auto& log = base::stderrLogger();
  auto remote = co_await client.Open(ctx, agent.Key);
  if (!remote) {
    log.printf("connect: {}", remote.error().text());
    boost::system::error_code ignored;
    conn.close(ignored);
    co_return;
  }
  log.printf("tunnel to {} open", base::safeText(agent.Name));
  tunnel::PipeOptions options;
  auto [stats, err] = co_await tunnel::Pipe(ctx, std::move(conn), std::move(*remote), options);
  log.printf("tunnel closed after {} ({}) {}",
             base::formatDuration(base::roundDuration(stats.Duration, std::chrono::milliseconds(1))), stats.String(),
             errText(err));
}

}  // namespace

// The flag values behind the pointers count only after parse. The token and identity are checked
// before the modes split, since pairing and connecting both need them.
asio::awaitable<base::Error> client(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("client");
  std::string* relay = relayURL(fs);
  TokenFlags tokens = tokenFlags(fs);
  std::string* config = configFlag(fs, "client");
  std::string* pairURI =
      fs.String("pair", "", "pairing `URI` printed by tolvane-agent run -pair (- reads it from standard input, @FILE from a file)");
  std::string* to = fs.String("to", "", "computer to connect to, by name or ID (needed when several are paired)");
  std::string* listen = fs.String("listen", "127.0.0.1:13389", "local address to accept RDP/VNC clients on");
  if (auto r = fs.parse(args); !r) co_return r.error();
  // A forgotten -pair leaves the URI as an argument; client takes none.
  if (!fs.args().empty()) {
    co_return base::Error::make(fmt::format("client takes no arguments, got {} (to pair, use -pair - and give the URI on standard input)",
                                            base::quote(fs.args().front())));
  }

  auto token = relayToken(fs, tokens);
  if (!token) co_return token.error();
  if (token->empty()) co_return base::Error::make("-token (or $TOLVANE_RELAY_TOKEN) is required");

  auto id = identity::LoadOrCreate(joinPath(*config, "identity.pem"));
  if (!id) co_return id.error();
  tunnel::Client c;
  c.relay = tunnel::Relay{*relay, *token};
  c.Identity = *id;
  std::string pairingsPath = joinPath(*config, "pairings.json");

  if (!pairURI->empty()) {
    auto uri = pairingURI(*pairURI, std::cin, platform::isTerminal(0), stderr,
                          [](std::string_view m) { base::stderrLogger().print(m); });
    if (!uri) co_return uri.error();
    auto inv = pairing::ParseURI(*uri);
    if (!inv) co_return inv.error();
    std::string name = hostname() + " (tolvane-agent client)";
    // Pairing can wait up to a minute on the relay and the computer: say what for.
    c.Progress = [](std::string_view line) { base::stderrLogger().printf("{}", line); };
    auto [resp, err] = co_await c.Pair(ctx, *inv, name);
    if (err) co_return base::Error::wrap("pairing failed: ", err);
    // The ID and key saved are those of the invite, while the name and protocol are what the
    // computer answered. Nothing is written unless Pair succeeded.
    if (auto saved = savePairing(pairingsPath, pairedAgent{inv->AgentID(), inv->AgentKey, resp.Name, resp.Proto});
        !saved) {
      co_return saved.error();
    }
    // The name and protocol come from the computer: shown without control characters.
    std::printf("Paired with %s (%s, %s).\n", base::safeText(resp.Name).c_str(), inv->AgentID().c_str(),
                base::safeText(resp.Proto).c_str());
    std::fflush(stdout);
    co_return base::Error();
  }

  // Chosen once at start: a pairing saved while this command runs has no effect until it is
  // started again.
  auto chosen = choosePairing(pairingsPath, *to);
  if (!chosen) co_return chosen.error();

  auto hp = tunnel::splitHostPort(*listen);
  if (!hp) co_return base::Error::make(fmt::format("listen tcp {}: missing port in address", *listen));
  tcp::acceptor acceptor(ctx.executor());
  {
    // Each step runs only while ec is clear, so the first failure is the one reported. Only the
    // first resolved address is bound, and an empty host such as ":13389" listens on all IPv4
    // interfaces.
    boost::system::error_code ec;
    tcp::resolver resolver(ctx.executor());
    auto eps = resolver.resolve(hp->first.empty() ? "0.0.0.0" : hp->first, hp->second, ec);
    if (!ec && eps.empty()) ec = asio::error::host_not_found;
    if (!ec) acceptor.open(eps.begin()->endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(eps.begin()->endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return base::Error::wrap(fmt::format("listen tcp {}: ", *listen), base::Error::from(ec));
  }
  // Closing the acceptor makes a waiting async_accept complete with an error, which wakes the loop
  // below. The callback refers to the acceptor, so reg is declared after it and destroyed first.
  auto reg = ctx.onCancel([&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  // Read back from the socket, so that port 0 in -listen shows the port the system picked.
  auto local = acceptor.local_endpoint();
  std::string shown = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                              : fmt::format("{}:{}", local.address().to_string(), local.port());
  base::stderrLogger().printf("point an {} client at {} to reach {}", upper(base::safeText(chosen->Proto)), shown,
                              base::safeText(chosen->Name));

  for (;;) {
    if (ctx.done()) co_return ctx.err();
    auto [ec, conn] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The accept error after a cancellation is only the closed listener, so the context's error
      // is returned in its place.
      if (ctx.done()) co_return ctx.err();
      co_return base::Error::wrap("accept: ", base::Error::from(ec));
    }
    boost::system::error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    // Sessions run side by side, each with its own copies of the client settings and the chosen
    // computer; the loop does not wait for them.
    asio::co_spawn(ctx.executor(), clientSession(c, ctx, *chosen, std::move(conn)), asio::detached);
  }
}

}  // namespace tolvane::agentcmd
