// Why the local Remote Desktop or VNC server may be unusable, as the short problem code that
// the agent's status carries to the tray.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/text.h"
#include "platform/registry.h"

namespace tolvane::agentcmd {

// Problem codes; empty means no problem.
inline constexpr std::string_view problemWindowsHome = "windows-home";  // RDP target, no RDP server in this edition
inline constexpr std::string_view problemRDPOff = "rdp-off";            // RDP target, Remote Desktop switched off
inline constexpr std::string_view problemTargetDown = "target-down";    // VNC target, nothing answers

// Registry keys of the local machine hive.
inline constexpr std::string_view currentVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
inline constexpr std::string_view terminalServerKey = R"(SYSTEM\CurrentControlSet\Control\Terminal Server)";

// Whether this is a Home edition of Windows (EditionID begins with "Core"). An unreadable
// registry counts as a full edition.
bool windowsHome(const platform::Registry& reg);
bool windowsHome();
// Whether Remote Desktop connections are refused (fDenyTSConnections is not 0). An unreadable
// registry or a missing value counts as Remote Desktop on.
bool rdpOff(const platform::Registry& reg);
bool rdpOff();

// Whether a TCP connection to target ("host:port") can be made within limit; a connection
// made is closed at once.
boost::asio::awaitable<bool> tcpAnswers(std::string target, base::Duration limit);

// The cached reachability test behind "target-down": one entry for all targets, refreshed
// when more than maxAge has passed since the last test. Concurrent callers during a test wait
// for its result rather than dial again. Callers share one io thread.
class TargetCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    base::Duration maxAge = std::chrono::seconds(30);
    base::Duration dialLimit = std::chrono::seconds(1);
    std::function<Clock::time_point()> now;  // the steady clock when empty
  };

  TargetCache() : TargetCache(Options{}) {}
  explicit TargetCache(Options o);

  boost::asio::awaitable<bool> answers(std::string target);
  int dials() const;  // tests made so far

 private:
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }

  Options opts_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> last_;  // when the last test ended; none before the first
  bool result_ = false;
  bool testing_ = false;
  int dials_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

// The process-wide cache and its test.
TargetCache& targetCache();
boost::asio::awaitable<bool> targetAnswers(std::string target);

// The problem code for the agent's target and proto ("rdp" or "vnc"), or empty. For "rdp" the
// registry decides and the port is not tried; otherwise the cached reachability test does.
// reg and cache must outlive the call.
boost::asio::awaitable<std::string> setupProblem(std::string target, std::string proto,
                                                 const platform::Registry& reg, TargetCache& cache);
boost::asio::awaitable<std::string> setupProblem(std::string target, std::string proto);

}  // namespace tolvane::agentcmd
