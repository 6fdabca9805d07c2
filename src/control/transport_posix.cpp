// The control transport on Linux: a Unix-domain stream socket in the abstract namespace.
// Only one process can bind a name, and the name goes away with the last descriptor, so a
// crashed agent leaves nothing behind. Every descriptor is close-on-exec, so programs the agent
// starts never keep the name alive.
#include "control/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "control/control.h"
#include "control/filesocket_posix.h"
#include "control/unixsocket_posix.h"

namespace tolvane::control {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using local = asio::local::stream_protocol;

const std::string_view PipeName = "tolvane-agent";

namespace {

// The socket address of a control address: the name in the abstract namespace. The Windows
// form \\.\pipe\NAME is accepted too and means NAME.
Result<local::endpoint> endpointOf(std::string_view addr) {
  constexpr std::string_view pipePrefix = R"(\\.\pipe\)";
  std::string_view name = addr;
  if (name.starts_with(pipePrefix)) name.remove_prefix(pipePrefix.size());
  if (name.empty()) return Error::make("the control address is empty");
  if (name.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    return Error::make(fmt::format("the control address {} is too long", base::quote(addr)));
  }
  std::string path(1, '\0');
  path.append(name);
  return local::endpoint(path);
}

// A fresh close-on-exec socket descriptor.
Result<int> newSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno);
  return fd;
}

// The user of the program listening on ep, if one answers.
std::optional<uid_t> holderOf(const local::endpoint& ep) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> uid;
  if (::connect(fd, ep.data(), socklen_t(ep.size())) == 0) {
    if (auto pc = peerCredentials(fd, false)) uid = pc->uid;
  }
  ::close(fd);
  return uid;
}

class SocketListener final : public Listener {
 public:
  SocketListener(local::acceptor a, AccessRule rule, const ListenOptions& opts)
      : a_(std::move(a)), rule_(rule), refusals_(a_.get_executor(), opts.Logf, opts.RefusalInterval) {}
  ~SocketListener() override { close(); }

  asio::awaitable<Result<std::unique_ptr<Conn>>> accept() override {
    for (;;) {
      auto [ec, s] = co_await a_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from(ec);
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
      auto peer = peerCredentials(s.native_handle(), rule_.group.has_value());
      if (peer && mayConnect(*peer, rule_)) co_return unixConn(std::move(s));
      // Not for this caller: say so in one byte and close before reading anything.
      (void)::send(s.native_handle(), &kRefusal, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      noteRefusal(refusals_, peer);
      boost::system::error_code ignored;
      s.close(ignored);
    }
  }

  void close() override {
    boost::system::error_code ec;
    a_.close(ec);
    refusals_.flush();
  }

 private:
  local::acceptor a_;
  AccessRule rule_;
  RefusalLog refusals_;
};

}  // namespace

Result<std::shared_ptr<Listener>> Listen(asio::any_io_executor ex, std::string_view addr, const ListenOptions& opts) {
  if (isSocketFile(addr)) return listenFile(std::move(ex), std::string(addr), opts);
  auto ep = endpointOf(addr);
  if (!ep) return ep.error();
  auto rule = accessRuleFor(opts.Group);
  if (!rule) return rule.error();
  auto fd = newSocket();
  if (!fd) return fd.error();
  local::acceptor a(ex);
  boost::system::error_code ec;
  a.assign(local(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error::from(ec);
  }
  a.bind(*ep, ec);
  if (ec == asio::error::address_in_use) {
    // Whose is it? A name that somebody else took first is not another agent of ours.
    if (auto holder = holderOf(*ep); holder && !mayServe(*holder, ::geteuid())) {
      return heldByOther(addr, fmt::format("uid {}", *holder));
    }
  }
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::from(ec);
  return std::shared_ptr<Listener>(new SocketListener(std::move(a), *rule, opts));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dial(base::Context ctx, std::string addr) {
  if (isSocketFile(addr)) co_return co_await dialFile(std::move(ctx), std::move(addr));
  auto ep = endpointOf(addr);
  if (!ep) co_return ep.error();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (ctx.done()) co_return ctx.err();
    auto fd = newSocket();
    if (!fd) co_return fd.error();
    // A Unix-domain connect either completes at once or, when the listener's queue is full,
    // fails with EAGAIN; it never waits in the background.
    int flags = ::fcntl(*fd, F_GETFL);
    ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(*fd, ep->data(), socklen_t(ep->size()));
    int err = rc == 0 ? 0 : errno;
    if (err == 0) {
      auto server = peerCredentials(*fd, false);
      if (!server) {
        ::close(*fd);
        co_return server.error();
      }
      if (!mayServe(server->uid, ::geteuid())) {
        ::close(*fd);
        co_return heldByOther(addr, fmt::format("uid {}", server->uid));
      }
      local::socket s(ex);
      boost::system::error_code ec;
      s.assign(local(), *fd, ec);
      if (ec) {
        ::close(*fd);
        co_return Error::from(ec);
      }
      co_return unixConn(std::move(s), true);
    }
    ::close(*fd);
    if (err == ECONNREFUSED || err == ENOENT) co_return ErrNotRunning;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return errnoError(err);
    // Busy: try again shortly.
    auto slept = co_await base::sleep(ctx, std::chrono::milliseconds(10));
    if (!slept) co_return slept.error();
  }
}

}  // namespace tolvane::control
