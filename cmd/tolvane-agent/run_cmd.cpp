// tolvane-agent run: the agent in this console.
#include "run_cmd.h"

#include <cerrno>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/flags.h"
#include "invite_print.h"
#include "platform/system.h"
#include "tunnel/agent.h"

namespace tolvane::agentcmd {

struct LineReader::Shared {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  boost::asio::any_io_executor ex;
  std::function<void()> onLine;
};

LineReader::LineReader(int fd, boost::asio::any_io_executor ex, std::function<void()> onLine)
    : s_(std::make_shared<Shared>()) {
  s_->ex = std::move(ex);
  s_->onLine = std::move(onLine);
  int own = platform::duplicateInput(fd);
  if (own < 0) return;  // nothing to read: like an input that has ended
  std::thread([s = s_, own] {
    // Posts one line's call, unless stopped. Holding mu while posting means that once stop()
    // has returned, nothing new reaches the executor.
    auto post = [&s] {
      std::lock_guard lock(s->mu);
      if (s->stopped) return false;
      boost::asio::post(s->ex, [s] {
        bool stopped;
        {
          std::lock_guard lock(s->mu);
          stopped = s->stopped;
        }
        if (!stopped) s->onLine();
      });
      return true;
    };
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(own, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without its line end still counts.
        if (n == 0 && !pending.empty()) post();
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      bool more = true;
      for (std::size_t nl; more && (nl = pending.find('\n')) != std::string::npos;) {
        pending.erase(0, nl + 1);
        more = post();
      }
      if (!more || pending.size() >= maxLine) break;
    }
    ::close(own);
  }).detach();
}

LineReader::~LineReader() { stop(); }

void LineReader::stop() {
  std::function<void()> drop;  // let go of what onLine holds, outside the lock
  std::lock_guard lock(s_->mu);
  s_->stopped = true;
  drop.swap(s_->onLine);
}

asio::awaitable<Error> runWith(Context ctx, Args args, RunIO io) {
  base::FlagSet fs("run");
  std::string* relay = relayURL(fs);
  std::string* config = configFlag(fs, "");
  std::string* target = fs.String("target", "", "local RDP or VNC server (default: 127.0.0.1:3389 if it answers, else :5900)");
  std::string* name = fs.String("name", hostname(), "this computer's name, as the phone will show it");
  bool* pair = fs.Bool("pair", false, "show a QR code to pair a phone (valid 5 minutes)");
  (void)fs.parse(args);
  if (!fs.args().empty()) co_return Error::make("usage: tolvane-agent run [flags]  (-h for flags)");

  base::Logf logf = io.logf ? io.logf : base::stderrLogger().sink();
  auto a = co_await newAgent(ctx, *relay, *config, *target, *name, logf, io.probe);
  if (!a) co_return a.error();
  AgentPtr agent = *a;

  // The control channel first: a second agent on this computer stops here, before it shows a
  // pairing code that could never be used or contacts the relay.
  auto ln = listenControl(ctx, io.controlAddr.empty() ? controlName() : io.controlAddr, logf);
  if (!ln) co_return ln.error();

  if (target->empty()) asio::co_spawn(ctx.executor(), followTarget(ctx, agent, std::chrono::seconds(30), io.probe),
                                      asio::detached);

  std::FILE* out = io.output;
  auto showCode = [agent, out] {
    auto invite = agent->OpenPairing();
    if (!invite) {
      agent->logf("pairing: {}", invite.error().text());
      return;
    }
    printInvite(invite->URI(), out);
  };
  if (*pair) showCode();

  // Declared after the agent, so it stops before anything it calls goes away.
  LineReader enter(io.input, ctx.executor(), showCode);
  agent->logf("press Enter to show a QR code for pairing a phone");

  co_return co_await serveListening(ctx, agent, std::move(*ln));
}

asio::awaitable<Error> run(const Context& ctx, const Args& args) { return runWith(ctx, args, RunIO{}); }

}  // namespace tolvane::agentcmd
