#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

#include "wire/sockio.h"

namespace tolvane::wire {

std::size_t writeWithoutWaiting(boost::asio::ip::tcp::socket& s, std::span<const boost::asio::const_buffer> bufs,
                                boost::system::error_code& ec) {
  constexpr std::size_t kMaxBufs = 4;
  std::array<iovec, kMaxBufs> iov;
  std::size_t count = std::min(bufs.size(), kMaxBufs);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
  return std::size_t(n);
}

bool cheapWaitForRead() { return true; }

}  // namespace tolvane::wire
