/*
 * Turns on TCP Fast Open through setsockopt on Asio's native handles, reporting a refusal by the
 * system as false.
 */
#include "platform/fast_open.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tolvane::platform {

bool fastOpenConnect(boost::asio::ip::tcp::socket& sock) {
#ifdef TCP_FASTOPEN_CONNECT
  int one = 1;
  return ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) == 0;
#else
  (void)sock;
  return false;
#endif
}

bool fastOpenListen(boost::asio::ip::tcp::acceptor& acceptor, int pending) {
  // The value here is the queue limit itself, not an on/off flag.
  return ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &pending, sizeof pending) == 0;
}

}  // namespace tolvane::platform
