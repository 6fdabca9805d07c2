// What the control sockets on Linux share (see unixsocket_posix.h).
#include "control/unixsocket_posix.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "control/control.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace tolvane::control {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using local = asio::local::stream_protocol;

bool mayConnect(const PeerCredentials& peer, const AccessRule& rule) {
  if (peer.uid == 0 || peer.uid == rule.owner) return true;
  if (!rule.group) return false;
  return peer.gid == *rule.group || std::find(peer.groups.begin(), peer.groups.end(), *rule.group) != peer.groups.end();
}

bool mayServe(uid_t server, uid_t self) { return server == 0 || server == self; }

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

Result<AccessRule> accessRuleFor(const std::string& group) {
  AccessRule rule{::geteuid(), std::nullopt};
  if (!group.empty()) {
    auto gid = lookupGroup(group);
    if (!gid) return gid.error();
    rule.group = *gid;
  }
  return rule;
}

void noteRefusal(RefusalLog& refusals, const Result<PeerCredentials>& peer) {
  if (peer) {
    refusals.refused(fmt::format("uid {}", peer->uid),
                     fmt::format("control channel: refused a connection from uid {}", peer->uid));
  } else {
    refusals.refused("an unknown caller",
                     fmt::format("control channel: refused a connection: {}", peer.error().text()));
  }
}

namespace {

class UnixConn final : public Conn {
 public:
  UnixConn(local::socket s, bool dialled) : s_(std::move(s)), dialled_(dialled) {}
  ~UnixConn() override { close(); }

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

}  // namespace

std::unique_ptr<Conn> unixConn(local::socket s, bool dialled) {
  return std::unique_ptr<Conn>(new UnixConn(std::move(s), dialled));
}

}  // namespace tolvane::control
