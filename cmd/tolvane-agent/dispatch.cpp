#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "build_info.h"
#include "platform/system.h"
#include "commands.h"

namespace tolvane::agentcmd {

const Error errReported = Error::sentinel("already reported");

const std::string_view usageLine =
    "usage: tolvane-agent run|pair|devices|revoke|install|uninstall|client|bench|version|status [flags]  (-h on each for "
    "flags)";

void usage() {
  fmt::print(stderr, "{}\n", usageLine);
  std::exit(2);
}

std::string versionLine(std::string_view revision, std::string_view modified, std::string_view time) {
  if (revision.empty() && modified.empty() && time.empty()) return "tolvane-agent (unknown build)";
  std::string line = "tolvane-agent ";
  line += revision.empty() ? std::string_view("unknown") : revision.substr(0, 12);
  if (modified == "true") line += "+changes";
  if (!time.empty()) line.append(" ").append(time);
  return line;
}

std::string version() { return versionLine(buildinfo::revision, buildinfo::modified, buildinfo::time); }

namespace {

Error printVersion(const Args&) {
  fmt::print("{}\n", version());
  std::fflush(stdout);
  return Error();
}

// The handler's coroutine owns copies of what it is given, so nothing it refers to can
// go away while it is suspended.
asio::awaitable<Error> runHandler(Subcommand::WithContext handler, Context ctx, Args args) {
  co_return co_await handler(ctx, args);
}

}  // namespace

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {"run", run, nullptr},
      {"pair", pair, nullptr},
      {"devices", devices, nullptr},
      {"revoke", revoke, nullptr},
      {"install", nullptr, install},
      {"uninstall", nullptr, uninstall},
      {"enable-rdp", nullptr, enableRDP},
      {"service", nullptr, service},
      {"client", client, nullptr},
      {"bench", bench, nullptr},
      {"version", nullptr, printVersion},
      {"status", status, nullptr},
  };
  return table;
}

int dispatch(const Args& args, const std::vector<Subcommand>& table) {
  if (args.empty()) {
    fmt::print(stderr, "{}\n", usageLine);
    return 2;
  }
  const Subcommand* cmd = nullptr;
  for (const auto& c : table) {
    if (c.name == args[0]) {
      cmd = &c;
      break;
    }
  }
  if (cmd == nullptr) {
    fmt::print(stderr, "{}\n", usageLine);
    return 2;
  }
  Args rest(args.begin() + 1, args.end());

  asio::io_context io;
  Context ctx = Context::background(io.get_executor()).withCancel();

  // The first interrupt cancels the handler's context; later ones are caught and dropped,
  // so only the handler decides when the process ends.
  bool interrupted = false;
  asio::signal_set signals(io);
  for (int sig : platform::interruptSignals()) signals.add(sig);
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec,
                                                                            int) {
    if (ec) return;
    if (!interrupted) {
      interrupted = true;
      ctx.cancel();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  Error err;
  if (cmd->withContext) {
    std::exception_ptr failure;
    asio::co_spawn(io, runHandler(cmd->withContext, ctx, std::move(rest)), [&](std::exception_ptr ep, Error e) {
      failure = ep;
      err = std::move(e);
      // The handler's return ends the program: tasks it left behind end with it.
      io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    // Handlers without a cancellation signal run here; interrupts that arrive meanwhile
    // wait in the signal set and are counted afterwards.
    err = cmd->plain(rest);
    io.poll();
  }
  signals.clear();  // release the interrupt handling

  if (!err) return 0;
  if (err.is(errReported)) return 1;
  if (interrupted) return 0;
  base::stderrLogger().print(err.text());
  return 1;
}

int main(int argc, char** argv) {
  platform::initConsole();
  return dispatch(platform::commandLine(argc, argv), subcommands());
}

}  // namespace tolvane::agentcmd
