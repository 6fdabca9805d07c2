// The control channel on a socket file (see filesocket_posix.h).
#include "control/filesocket_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "control/control.h"
#include "control/refusal_log.h"
#include "control/unixsocket_posix.h"

namespace tolvane::control {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using local = asio::local::stream_protocol;

const Error ErrPermissionDenied = Error::sentinel("permission denied");

// Only the first byte decides: "/run/a.sock" is a file, while "tolvane-agent", a relative
// "run/a.sock" and an empty address are names for the abstract namespace.
bool isSocketFile(std::string_view addr) { return addr.starts_with('/'); }

namespace {

// The added 1 is the terminating NUL: with Linux's 108-byte sun_path, 107 characters pass and 108
// fail. listenFile and dialFile check this before they build an endpoint, because Asio's endpoint
// constructor throws on a path that does not fit.
Result<void> checkLength(const std::string& path) {
  if (path.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    return Error::make(fmt::format("the control address {} is too long", base::quote(path)));
  }
  return base::ok();
}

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
      auto peer = peerCredentials(s.native_handle(), rule_.group.has_value());
      if (peer && mayConnect(*peer, rule_)) co_return unixConn(std::move(s));
      noteRefusal(refusals_, peer);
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
  auto ruleOr = accessRuleFor(opts.Group);
  if (!ruleOr) return ruleOr.error();
  AccessRule rule = *ruleOr;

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
      auto server = peerCredentials(fd, false);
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
      co_return unixConn(std::move(s));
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
