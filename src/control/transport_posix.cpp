// The control transport on Linux: a Unix-domain stream socket in the abstract namespace.
// Only one process can bind a name, and the name goes away with the last descriptor, so a
// crashed agent leaves nothing behind. Every descriptor is close-on-exec, so programs the agent
// starts never keep the name alive.
#include "control/transport_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "control/control.h"
#include "control/refusal_log.h"
#include "control/filesocket_posix.h"
#include "control/transport.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace tolvane::control {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using local = asio::local::stream_protocol;

const std::string_view PipeName = "tolvane-agent";

namespace {
// The one byte a turned-away caller receives before the agent closes; no answer starts so.
constexpr char kRefusal = '\x15';
}  // namespace

bool mayConnect(const PeerCredentials& peer, const AccessRule& rule) {
  if (peer.uid == 0 || peer.uid == rule.owner) return true;
  if (!rule.group) return false;
  return peer.gid == *rule.group || std::find(peer.groups.begin(), peer.groups.end(), *rule.group) != peer.groups.end();
}

bool mayServe(uid_t server, uid_t self) { return server == 0 || server == self; }

namespace {

Error errnoError(int e) { return Error::from(std::error_code(e, std::system_category())); }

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

Result<PeerCredentials> peerCredentials(int fd, bool withGroups) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return errnoError(errno);
  PeerCredentials pc{uc.uid, uc.gid, {}};
  if (withGroups) {
    std::vector<gid_t> groups(32);
    for (int tries = 0; tries < 4; ++tries) {
      socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
        groups.resize(glen / sizeof(gid_t));
        pc.groups = std::move(groups);
        break;
      }
      // Too small: the kernel said how much it needs. Anything else (an old kernel): the
      // primary group is all we know.
      if (errno != ERANGE || glen <= groups.size() * sizeof(gid_t)) break;
      groups.resize(glen / sizeof(gid_t));
    }
  }
  return pc;
}

Result<gid_t> lookupGroup(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    group g{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Error::wrap(fmt::format("looking up group {}: ", base::quote(name)), errnoError(rc));
    if (found == nullptr) return Error::make(fmt::format("unknown group {}", base::quote(name)));
    return g.gr_gid;
  }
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

class SocketConn final : public Conn {
 public:
  // dialled: our end of a call, which learns from the agent's first byte whether it was let in.
  explicit SocketConn(local::socket s, bool dialled = false) : s_(std::move(s)), dialled_(dialled) {}
  ~SocketConn() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // A Unix socket whose peer closed with bytes left unread reports a reset instead of the end:
    // for us both mean the other side is gone.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return refusedOr(base::ErrEOF);
    if (ec) co_return failure(ec);
    if (dialled_ && !answered_ && n > 0) {
      answered_ = true;
      if (into[0] == kRefusal) co_return ErrCallerRefused;
    }
    co_return n;
  }

  asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return refusedOr(failure(ec));
    co_return base::ok();
  }

  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  Error failure(boost::system::error_code ec) const {
    if (!s_.is_open() || ec == asio::error::operation_aborted) return base::ErrClosedConn;
    return Error::from(ec);
  }
  // A call whose agent hung up may find the refusal byte still waiting to be read.
  Error refusedOr(Error e) {
    if (!dialled_ || answered_ || !s_.is_open()) return e;
    char b = 0;
    if (::recv(s_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && b == kRefusal) return ErrCallerRefused;
    return e;
  }
  local::socket s_;
  bool dialled_ = false;
  bool answered_ = false;
};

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
      if (peer && mayConnect(*peer, rule_)) co_return std::unique_ptr<Conn>(new SocketConn(std::move(s)));
      // Not for this caller: say so in one byte and close before reading anything.
      (void)::send(s.native_handle(), &kRefusal, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (peer) {
        refusals_.refused(fmt::format("uid {}", peer->uid),
                          fmt::format("control channel: refused a connection from uid {}", peer->uid));
      } else {
        refusals_.refused("an unknown caller",
                          fmt::format("control channel: refused a connection: {}", peer.error().text()));
      }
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
  AccessRule rule{::geteuid(), std::nullopt};
  if (!opts.Group.empty()) {
    auto gid = lookupGroup(opts.Group);
    if (!gid) return gid.error();
    rule.group = *gid;
  }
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
  return std::shared_ptr<Listener>(new SocketListener(std::move(a), rule, opts));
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
      co_return std::unique_ptr<Conn>(new SocketConn(std::move(s), true));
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
