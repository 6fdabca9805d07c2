// The control channel on a socket file (see filesocket_posix.h).
#include "control/filesocket_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "control/control.h"
#include "control/refusal_log.h"
#include "control/transport_posix.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace tolvane::control {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using local = asio::local::stream_protocol;

const Error ErrPermissionDenied = Error::sentinel("permission denied");

bool isSocketFile(std::string_view addr) { return addr.starts_with('/'); }

namespace {

Error errnoError(int e) { return Error::from(std::error_code(e, std::system_category())); }

Result<void> checkLength(const std::string& path) {
  if (path.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    return Error::make(fmt::format("the control address {} is too long", base::quote(path)));
  }
  return base::ok();
}

Result<PeerCredentials> peerOf(int fd, bool withGroups) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return errnoError(errno);
  PeerCredentials pc{uc.uid, uc.gid, {}};
  if (!withGroups) return pc;
  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      pc.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE || glen <= groups.size() * sizeof(gid_t)) break;
    groups.resize(glen / sizeof(gid_t));
  }
  return pc;
}

Result<gid_t> groupID(const std::string& name) {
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

class FileConn final : public Conn {
 public:
  explicit FileConn(local::socket s) : s_(std::move(s)) {}
  ~FileConn() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return base::ErrEOF;
    if (ec) co_return failure(ec);
    co_return n;
  }

  asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return failure(ec);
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
  local::socket s_;
};

class FileListener final : public Listener {
 public:
  FileListener(local::acceptor a, std::string path, int lockFd, ino_t ino, AccessRule rule, const ListenOptions& opts)
      : a_(std::move(a)),
        path_(std::move(path)),
        lockFd_(lockFd),
        ino_(ino),
        rule_(rule),
        refusals_(a_.get_executor(), opts.Logf, opts.RefusalInterval) {}
  ~FileListener() override { close(); }

  asio::awaitable<Result<std::unique_ptr<Conn>>> accept() override {
    for (;;) {
      auto [ec, s] = co_await a_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from(ec);
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
      // The file's mode keeps strangers out already; the credentials are checked as well, so
      // that a socket file whose mode was widened by hand still admits only the same callers.
      auto peer = peerOf(s.native_handle(), rule_.group.has_value());
      if (peer && mayConnect(*peer, rule_)) co_return std::unique_ptr<Conn>(new FileConn(std::move(s)));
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
    if (lockFd_ < 0) return;
    boost::system::error_code ec;
    a_.close(ec);
    // Remove the socket file unless somebody has replaced it meanwhile; then let go of the
    // lock, which stays in place for the next agent.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
    refusals_.flush();
  }

 private:
  local::acceptor a_;
  std::string path_;
  int lockFd_;
  ino_t ino_;
  AccessRule rule_;
  RefusalLog refusals_;
};

}  // namespace

Result<std::shared_ptr<Listener>> listenFile(asio::any_io_executor ex, std::string path, const ListenOptions& opts) {
  if (auto r = checkLength(path); !r) return r.error();
  AccessRule rule{::geteuid(), std::nullopt};
  if (!opts.Group.empty()) {
    auto gid = groupID(opts.Group);
    if (!gid) return gid.error();
    rule.group = *gid;
  }

  std::string lockPath = path + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return errnoError(errno);
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    return errnoError(e == EWOULDBLOCK ? EADDRINUSE : e);
  }
  auto fail = [&](int e) {
    ::close(lockFd);
    return errnoError(e);
  };

  // Whatever socket is left at the path belongs to an agent that is gone (we hold the lock).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(lockFd);
      return Error::make(fmt::format("{} exists and is not a socket", path));
    }
    if (::unlink(path.c_str()) != 0) return fail(errno);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  local::acceptor a(ex);
  boost::system::error_code ec;
  a.assign(local(), fd, ec);
  if (ec) {
    ::close(fd);
    ::close(lockFd);
    return Error::from(ec);
  }
  a.bind(local::endpoint(path), ec);
  if (ec) {
    ::close(lockFd);
    return Error::from(ec);
  }
  // Until the mode is set, the socket has whatever the umask left (the service's is 0077), so
  // it only ever opens up to the group, never beyond.
  auto undo = [&](int e) {
    ::unlink(path.c_str());
    return fail(e);
  };
  if (::lstat(path.c_str(), &st) != 0) return undo(errno);
  if (rule.group && st.st_gid != *rule.group && ::chown(path.c_str(), uid_t(-1), *rule.group) != 0) return undo(errno);
  if (::chmod(path.c_str(), 0660) != 0) return undo(errno);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    ::close(lockFd);
    return Error::from(ec);
  }
  return std::shared_ptr<Listener>(new FileListener(std::move(a), std::move(path), lockFd, st.st_ino, rule, opts));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dialFile(base::Context ctx, std::string path) {
  if (auto r = checkLength(path); !r) co_return r.error();
  auto ex = co_await asio::this_coro::executor;
  local::endpoint ep(path);
  for (;;) {
    if (ctx.done()) co_return ctx.err();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return errnoError(errno);
    // A Unix-domain connect completes at once or fails with EAGAIN when the queue is full.
    int err = ::connect(fd, ep.data(), socklen_t(ep.size())) == 0 ? 0 : errno;
    if (err == 0) {
      auto server = peerOf(fd, false);
      if (!server) {
        ::close(fd);
        co_return server.error();
      }
      // The folder's owner is trusted when nobody else can write the folder: then only that
      // owner (or root) can have put the socket there.
      bool trusted = mayServe(server->uid, ::geteuid());
      struct stat dir {};
      std::string folder = std::filesystem::path(path).parent_path().string();
      if (!trusted && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        trusted = server->uid == dir.st_uid;
      }
      if (!trusted) {
        ::close(fd);
        co_return heldByOther(path, fmt::format("uid {}", server->uid));
      }
      local::socket s(ex);
      boost::system::error_code ec;
      s.assign(local(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return Error::from(ec);
      }
      co_return std::unique_ptr<Conn>(new FileConn(std::move(s)));
    }
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) co_return ErrNotRunning;
    if (err == EACCES || err == EPERM) co_return ErrPermissionDenied;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return errnoError(err);
    auto slept = co_await base::sleep(ctx, std::chrono::milliseconds(10));
    if (!slept) co_return slept.error();
  }
}

}  // namespace tolvane::control
