// The subcommands of tolvane-agent and the settings they share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"

namespace tolvane::agentcmd {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using Args = std::vector<std::string>;

// The process entry: dispatches argv[1] and turns the handler's error into the exit status.
int main(int argc, char** argv);

// "already reported": the handler has shown its failure itself.
extern const Error errReported;

// The version line, from the facts the build recorded about its source.
std::string version();
// The version line for a revision, an uncommitted-changes mark ("true" counts) and a commit
// time, each empty when unknown.
std::string versionLine(std::string_view revision, std::string_view modified, std::string_view time);

// "usage: tolvane-agent run|pair|...  (-h on each for flags)"
extern const std::string_view usageLine;
// Writes the usage line to standard error and ends the process with status 2.
[[noreturn]] void usage();

// The folder that holds keys and paired devices by default.
std::string defaultConfigDir();
// Defines -relay on fs; the parsed value will be found behind the pointer.
std::string* relayURL(base::FlagSet& fs);
// Defines -token (default $TOLVANE_RELAY_TOKEN) and -token-file on fs.
struct TokenFlags {
  std::string* token;
  std::string* file;
};
TokenFlags tokenFlags(base::FlagSet& fs);
// The relay access token once fs is parsed: the first token of -token-file (a line that is not
// empty or a # comment, as in the relay's -tokens file) when it is given, else -token. Both on
// one command line is an error.
base::Result<std::string> relayToken(const base::FlagSet& fs, const TokenFlags& flags);
// Defines -config on fs with defaultConfigDir() joined with sub (none when empty).
std::string* configFlag(base::FlagSet& fs, const std::string& sub);
// A file or folder name joined to a folder, in UTF-8, with the system's separator.
std::string joinPath(std::string_view dir, std::string_view name);
// The computer's name: the host name up to its first ".", or "computer".
std::string hostname();
// The computer name for a host name as the system gave it (empty when unreadable).
std::string computerName(std::string_view host);

// One subcommand: a handler that takes the cancellation signal, or one that does not.
struct Subcommand {
  using WithContext = std::function<asio::awaitable<Error>(const Context&, const Args&)>;
  using Plain = std::function<Error(const Args&)>;
  std::string name;
  WithContext withContext;  // set for handlers that can be interrupted
  Plain plain;              // set for the others
};

// The subcommands of this program, matched exactly (letter case counts).
const std::vector<Subcommand>& subcommands();

// Runs the subcommand named by args[0] from table with the arguments after it and returns
// the exit status: 2 for no or an unknown subcommand (after the usage line), 1 when the
// handler failed (logged unless it reported the failure itself or an interrupt came first),
// else 0. The first SIGINT or SIGTERM fires the handler's context; later ones are swallowed
// until the handler returns.
int dispatch(const Args& args, const std::vector<Subcommand>& table);

// The handlers. Those that run until interrupted take the cancellation signal.
asio::awaitable<Error> run(const Context& ctx, const Args& args);      // the agent in this console
asio::awaitable<Error> pair(const Context& ctx, const Args& args);     // a pairing code from the running agent
asio::awaitable<Error> devices(const Context& ctx, const Args& args);  // the paired phones
asio::awaitable<Error> revoke(const Context& ctx, const Args& args);   // removes a paired phone
asio::awaitable<Error> status(const Context& ctx, const Args& args);   // the running agent's state
asio::awaitable<Error> client(const Context& ctx, const Args& args);   // the desktop client
asio::awaitable<Error> bench(const Context& ctx, const Args& args);    // measures a relay
Error install(const Args& args);    // installs the service and the tray (elevates itself)
Error uninstall(const Args& args);  // asAdmin("uninstall", args, uninstallElevated)
Error enableRDP(const Args& args);  // asAdmin("enable-rdp", args, enableRDPElevated)
Error service(const Args& args);    // the entry used by the service manager

}  // namespace tolvane::agentcmd
