/*
 * Turns the agent's target and protocol into a problem code, or an empty string when nothing is
 * wrong. For "rdp" two registry reads decide; for any other protocol a TCP dial does, with its
 * result shared through TargetCache. The cache's mutex guards its state only between suspension
 * points, while testing_ marks a dial in progress.
 */
#include "setup_checks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "tunnel/net.h"

namespace tolvane::agentcmd {

namespace asio = boost::asio;
using asio::ip::tcp;

bool windowsHome(const platform::Registry& reg) {
  auto key = reg.openKey(currentVersionKey, platform::KeyAccess::Read);
  if (!key) return false;
  auto edition = (*key)->readString("EditionID");
  // "Core" and "CoreN" match, "Professional" does not; a failed read gives false.
  return edition && edition->starts_with("Core");
}

bool windowsHome() { return windowsHome(*platform::localMachine()); }

bool rdpOff(const platform::Registry& reg) {
  auto key = reg.openKey(terminalServerKey, platform::KeyAccess::Read);
  if (!key) return false;
  auto deny = (*key)->readDWORD("fDenyTSConnections");
  return deny && *deny != 0;
}

bool rdpOff() { return rdpOff(*platform::localMachine()); }

asio::awaitable<bool> tcpAnswers(std::string target, base::Duration limit) {
  auto ctx = base::Context::background(co_await asio::this_coro::executor);
  auto sock = co_await tunnel::dialTCP(ctx, target, limit);
  co_return sock.has_value();
}

TargetCache::TargetCache(Options o) : opts_(std::move(o)) {}

int TargetCache::dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

asio::awaitable<bool> TargetCache::answers(std::string target) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> wait;
  {
    std::lock_guard lock(mu_);
    if (testing_) {
      // Someone is testing right now: wait for that result.
      wait = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      // Registered under the same lock that saw testing_ set, so the running test cannot finish
      // without finding this timer.
      waiters_.push_back(wait);
    } else if (last_ && now() - *last_ <= opts_.maxAge) {
      // With the default maxAge of 30 s, a test that ended at 100 s still serves a call at 130 s;
      // one at 131 s dials again.
      co_return result_;
    } else {
      testing_ = true;
    }
  }
  if (wait) {
    // Moving the expiry cancels the wait with an error code; as_tuple returns that code instead of
    // throwing it.
    co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    co_return result_;
  }

  bool ok = co_await tcpAnswers(std::move(target), opts_.dialLimit);
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mu_);
    result_ = ok;
    last_ = now();  // taken after the dial
    testing_ = false;
    ++dials_;
    // Emptied in the same locked step that clears testing_, so later callers join the next test's
    // list.
    woken.swap(waiters_);
  }
  // An expiry in the past also wakes a wait that has not quite started yet.
  for (auto& t : woken) {
    // The lambda's copy of the pointer keeps the timer alive until the posted call has run.
    asio::post(t->get_executor(), [t] { t->expires_at(asio::steady_timer::time_point::min()); });
  }
  co_return ok;
}

TargetCache& targetCache() {
  static TargetCache cache;
  return cache;
}

asio::awaitable<bool> targetAnswers(std::string target) { return targetCache().answers(std::move(target)); }

asio::awaitable<std::string> setupProblem(std::string target, std::string proto, const platform::Registry& reg,
                                          TargetCache& cache) {
  if (proto == "rdp") {
    // Checked first, so a Home edition is reported as such even when fDenyTSConnections is also
    // set.
    if (windowsHome(reg)) co_return std::string(problemWindowsHome);
    if (rdpOff(reg)) co_return std::string(problemRDPOff);
    co_return std::string();
  }
  bool up = co_await cache.answers(std::move(target));
  co_return up ? std::string() : std::string(problemTargetDown);
}

asio::awaitable<std::string> setupProblem(std::string target, std::string proto) {
  auto reg = platform::localMachine();
  // Awaited here rather than handed back, because reg must live in this frame until the inner call
  // ends.
  co_return co_await setupProblem(std::move(target), std::move(proto), *reg, targetCache());
}

}  // namespace tolvane::agentcmd
