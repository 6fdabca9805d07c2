// tolvane-relay: the relay server that agents keep their control connection to and that joins
// clients with agents.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "relay/auth.h"
#include "relay/relay.h"

namespace asio = boost::asio;
using namespace tolvane;

// Turns the command line into a relay::Config, starts the server on it and blocks until the
// server's Run coroutine ends. The stages depend on their order: flags are checked first, then
// tokens and the TLS pair are loaded, the descriptor limit is raised, and only then is the
// listener opened. After that, signals steer the process through one shared context: SIGHUP
// reloads tokens, while SIGINT and SIGTERM lead to cancelling it. The exit status is 2 for a usage
// error, 1 for a failed load, listen or run and for a forced stop, and 0 otherwise.
int main(int argc, char** argv) {
  base::FlagSet flags("tolvane-relay");
  auto* listen = flags.String("listen", "127.0.0.1:8080", "`address` to listen on (host:port; :port for every interface)");
  auto* cert = flags.String("cert", "", "PEM certificate chain `file`; with -key, serve wss");
  auto* key = flags.String("key", "", "PEM private key `file` of -cert");
  auto* tokensFile = flags.String("tokens", "", "`file` of accepted relay access tokens, one per line (# starts a comment)");
  auto* token = flags.String("token", "", "an accepted relay access `token` (default $TOLVANE_RELAY_TOKEN)");
  // A default-built Config supplies the flag defaults, so they have one source and cannot drift
  // from the struct's own.
  const relay::Config defaults;
  auto* skew = flags.DurationFlag("skew", defaults.Skew, "allowed clock skew of agents' signed times");
  auto* skewAhead = flags.DurationFlag("skew-ahead", defaults.SkewAhead,
                                       "how far ahead of the relay's clock an agent's signed time may be (at most -skew; "
                                       "an agent further ahead learns the relay's time from the refusal)");
  auto* proxyFrom = flags.String("proxy-from", "",
                                 "comma-separated `addresses` or networks (10.0.0.0/8) of load balancers whose "
                                 "connections begin with a PROXY header (v1 or v2) naming the client");
  auto* metricsListen = flags.String("metrics-listen", "",
                                     "`address` (host:port) serving /metrics in the Prometheus text format and /healthz");
  auto* drainDelay = flags.DurationFlag("drain-delay", base::Duration::zero(),
                                        "on SIGTERM, answer /healthz with 503 for this long before closing connections");
  // An empty string accepts the value and any other text is the reason for refusing it. Refusing
  // values below 1 also keeps the later casts to std::size_t sound: -1 would otherwise become an
  // enormous cap.
  auto atLeastOne = [](std::int64_t v) { return v < 1 ? std::string("must be at least 1") : std::string(); };
  auto cap = [&](std::string name, std::size_t def, std::string usage) {
    return flags.IntChecked(std::move(name), std::int64_t(def), std::move(usage), atLeastOne);
  };
  auto* maxConns = cap("max-conns", defaults.MaxConnections,
                       "`count` of connections open at once; more are closed when accepted");
  auto* maxHandshakes = cap("max-handshakes", defaults.MaxHandshakes,
                            "`count` of connections still in their TLS handshake or HTTP upgrade");
  auto* maxHandshakesPerIP = cap("max-handshakes-per-ip", defaults.MaxHandshakesPerSource,
                                 "`count` of connections in handshake per source address (IPv6: per /64)");
  auto* maxAgentsPerIP = cap("max-agents-per-ip", defaults.MaxAgentsPerSource,
                             "`count` of agent control connections per source address (IPv6: per /64)");
  auto* maxClientsPerIP = cap("max-clients-per-ip", defaults.MaxClientsPerSource,
                              "`count` of client connections per source address (IPv6: per /64), waiting or joined");
  auto* maxSessionsPerIP = cap("max-sessions-per-ip", defaults.MaxSessionsPerSource,
                               "`count` of session connections per source address (IPv6: per /64), clients' and "
                               "agents' ones, held until each is closed");
  // The ceiling of 90 leaves sessions at least a tenth of the connections: with -max-conns 1000
  // and 90 percent, 900 are held back and 100 remain for them.
  auto* reservePercent = flags.IntChecked(
      "reserve-conns-percent", std::int64_t(defaults.ReservePercent),
      "`percent` of -max-conns that session connections may not take (kept for agents' control connections and "
      "health checks)",
      [](std::int64_t v) { return v < 0 || v > 90 ? std::string("must be from 0 to 90") : std::string(); });
  // 64 << 20 is 67108864, the figure spelled out in the message; change both together.
  auto* sessionBuffer = flags.IntChecked(
      "session-sockbuf", std::int64_t(defaults.SessionSocketBuffer),
      "`bytes` of kernel send and of receive buffer per session connection (0: the system's own sizing)",
      [](std::int64_t v) { return v < 0 || v > (64 << 20) ? std::string("must be from 0 to 67108864") : std::string(); });
  auto* pairInterval = flags.DurationFlag("pair-interval", defaults.PairInterval,
                                         "let one pairing request per source address and agent through per `interval` "
                                         "(more are refused with 429; 0 for no limit)");
  auto* maxRecentAuths = cap("max-recent-auths", defaults.MaxRecentAuths,
                             "`count` of agent authorizations remembered to refuse replays (about 200 bytes each)");
  auto* maxRecentAuthsPerIP = cap("max-recent-auths-per-ip", defaults.MaxRecentAuthsPerSource,
                                  "`count` of agent authorizations remembered per source address (IPv6: per /64): its "
                                  "agent connections within -skew, open or closed");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)flags.parse(args);

  auto& log = base::stderrLogger();
  auto usageError = [&](std::string_view msg) {
    // The "<3>" prefix is the journal's error priority, added only when stderr goes to the
    // journal. The message is a string_view without a promised terminating zero, hence the
    // explicit length.
    std::fprintf(stderr, "%stolvane-relay: %.*s\n", base::isJournalStream(2) ? "<3>" : "", int(msg.size()), msg.data());
    flags.printUsage();
    return 2;
  };
  if (!flags.args().empty()) return usageError("unexpected argument " + base::quote(flags.args().front()));
  // The two differ only when exactly one is given; both or neither pass. Later code relies on this
  // and tests -cert alone.
  if (cert->empty() != key->empty()) return usageError("-cert and -key go together");
  if (*skew <= base::Duration::zero()) return usageError("-skew must be positive");
  if (*skewAhead < base::Duration::zero()) return usageError("-skew-ahead must not be negative");
  if (*pairInterval < base::Duration::zero()) return usageError("-pair-interval must not be negative");
  if (*drainDelay < base::Duration::zero()) return usageError("-drain-delay must not be negative");
  auto balancers = relay::parsePrefixes(*proxyFrom);
  if (!balancers) return usageError("-proxy-from: " + balancers.error().text());

  relay::Config cfg;
  cfg.Listen = *listen;
  cfg.Skew = *skew;
  cfg.SkewAhead = *skewAhead;
  cfg.MaxConnections = std::size_t(*maxConns);
  cfg.MaxHandshakes = std::size_t(*maxHandshakes);
  cfg.MaxHandshakesPerSource = std::size_t(*maxHandshakesPerIP);
  cfg.MaxAgentsPerSource = std::size_t(*maxAgentsPerIP);
  cfg.MaxClientsPerSource = std::size_t(*maxClientsPerIP);
  cfg.MaxSessionsPerSource = std::size_t(*maxSessionsPerIP);
  cfg.ReservePercent = std::size_t(*reservePercent);
  cfg.SessionSocketBuffer = std::size_t(*sessionBuffer);
  cfg.PairInterval = *pairInterval;
  cfg.MaxRecentAuths = std::size_t(*maxRecentAuths);
  cfg.MaxRecentAuthsPerSource = std::size_t(*maxRecentAuthsPerIP);
  cfg.ProxyFrom = *balancers;
  cfg.MetricsListen = *metricsListen;
  std::string one = *token;
  // Asking whether the flag was set, not whether it is empty, lets an explicit -token "" override
  // the environment variable.
  if (!flags.isSet("token")) {
    if (const char* env = std::getenv("TOLVANE_RELAY_TOKEN")) one = env;
  }
  // A token of nothing but white space becomes empty here and so counts as no token below.
  one = std::string(base::trimSpace(one));
  // The tokens of -token (or the environment) and of the -tokens file, read again on SIGHUP.
  auto allTokens = [&]() -> base::Result<std::vector<std::string>> {
    // The single token is fixed at startup, so a reload can change only what the file contributes.
    // Duplicates are kept: a token given both ways is counted twice in the logged totals.
    std::vector<std::string> all;
    if (!one.empty()) all.push_back(one);
    if (!tokensFile->empty()) {
      auto fromFile = relay::loadTokens(*tokensFile);
      // A file error discards the whole list, so callers get a complete set or an error, not just
      // the single token.
      if (!fromFile) return fromFile.error();
      all.insert(all.end(), fromFile->begin(), fromFile->end());
    }
    return all;
  };
  auto loaded = allTokens();
  if (!loaded) {
    log.printf("tolvane-relay: reading tokens: {}", loaded.error().text());
    return 1;
  }
  cfg.Tokens = *loaded;
  if (cfg.Tokens.empty()) {
    return usageError("no relay access token: give -token or -tokens, or set TOLVANE_RELAY_TOKEN");
  }
  if (!cert->empty()) {
    auto tls = relay::loadTLS(*cert, *key);
    if (!tls) {
      log.printf("tolvane-relay: {}", tls.error().text());
      return 1;
    }
    cfg.TLS = *tls;
  }
  // Taken now because cfg is moved into the server below; after that its token list can no longer
  // be relied on.
  std::size_t tokenCount = cfg.Tokens.size();
  cfg.Logf = log.sink();

  // Every connection takes a descriptor: allow as many as the system lets this process have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    rlim_t was = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    // If raising the soft limit fails, the old value is put back so that the check below compares
    // against the limit really in force.
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = was;
  }
  // The margin of 64 is on top of the connections: -max-conns 1000 wants 1064 descriptors, so a
  // limit of 1024 warns. Startup goes on either way.
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < rlim_t(cfg.MaxConnections) + 64) {
    log.printf("open-file limit {} is low for -max-conns {}: connections beyond it are closed when accepted",
               static_cast<unsigned long long>(files.rlim_cur), cfg.MaxConnections);
  }

  // Only this thread runs the context, so handlers run one at a time and can share main's locals
  // by reference without locks. Those declared after it are destroyed before it.
  asio::io_context io(1);
  auto server = relay::Server::Listen(io.get_executor(), std::move(cfg));
  if (!server) {
    log.printf("tolvane-relay: {}", server.error().text());
    return 1;
  }
  log.printf("accepting {} relay access token{}", tokenCount, tokenCount == 1 ? "" : "s");

  auto ctx = base::Context::background(io.get_executor()).withCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  asio::steady_timer drainTimer(io);
  // A named std::function, not a bare lambda, because the handler must refer to itself to wait
  // again.
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec, int sig) {
    // Cancelling the signal set arrives here as an error; returning without a new wait lets the
    // io_context run out of work.
    if (ec) return;
    if (sig == SIGHUP) {
      // A file that fails to load leaves the tokens as they were; nobody connected is dropped.
      auto fresh = allTokens();
      // A load error and a refusal by SetTokens end up in the same result, and tokenCount changes
      // only on success, so the message about keeping tokens still gives the old count.
      base::Result<void> set = fresh ? (*server)->SetTokens(*fresh) : base::Result<void>(fresh.error());
      if (!set) {
        log.printf("hangup: keeping the {} relay access token{} in use: {}", tokenCount, tokenCount == 1 ? "" : "s",
                   set.error().text());
      } else {
        tokenCount = fresh->size();
        log.printf("hangup: accepting {} relay access token{}", tokenCount, tokenCount == 1 ? "" : "s");
      }
    } else if (ctx.done()) {
      log.printf("{}: stopping at once", sig == SIGINT ? "interrupt" : "terminated");
      // Reached by a SIGINT or SIGTERM after the context was cancelled. It skips destructors and
      // exit handlers, so a shutdown that hangs cannot hold the process.
      std::_Exit(1);
    } else if (sig == SIGTERM && *drainDelay > base::Duration::zero() && !(*server)->Draining()) {
      // Health checks fail first, so that balancers send no one new; then the connections close.
      log.printf("terminated: draining for {}, then closing connections", base::formatDuration(*drainDelay));
      (*server)->Drain();
      // The context is not yet cancelled while draining, so another SIGTERM falls through to the
      // last branch and cuts the delay short. With a 30s delay, the first SIGTERM drains, a second
      // closes connections and a third exits at once.
      drainTimer.expires_after(*drainDelay);
      drainTimer.async_wait([&](const boost::system::error_code& tec) {
        // The error covers a cancelled timer; the context check covers one that had already
        // expired, with its handler queued, when a second signal came.
        if (tec || ctx.done()) return;
        log.printf("drained: closing connections");
        ctx.cancel();
      });
    } else {
      log.printf("{}: closing connections", sig == SIGINT ? "interrupt" : "terminated");
      drainTimer.cancel();
      ctx.cancel();
    }
    // Each wait delivers a single signal, so it must be renewed or later signals would go
    // unhandled.
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  int status = 0;
  asio::co_spawn(io, (*server)->Run(ctx), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log.printf("tolvane-relay: {}", x.what());
      }
      status = 1;
    }
    // A pending signal wait or drain timer counts as work, and io.run() would not return while
    // either remained.
    signals.cancel();
    drainTimer.cancel();
  });
  io.run();
  return status;
}
