// TCP Fast Open: the first bytes of a connection to a server that handed this host a cookie
// before ride in the SYN, so they arrive a round trip sooner. A server gives cookies only
// where its system allows it (on Linux net.ipv4.tcp_fastopen with the value 2 set, as in 3)
// and its listener asks for it; a client without a cookie, or a server without the setting,
// just makes an ordinary connection. Where Asio's sockets have no such form (Windows), both do
// nothing and say so.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tolvane::platform {

// On a socket that is open and not connected yet: its connect returns at once when a cookie
// is known, and the first write goes out with the SYN. False when it was not set.
bool fastOpenConnect(boost::asio::ip::tcp::socket& sock);

// On a listening socket: SYNs with data are taken at once, at most `pending` of them with
// their handshake still unfinished (beyond that, ordinary handshakes). False when not set.
bool fastOpenListen(boost::asio::ip::tcp::acceptor& acceptor, int pending);

}  // namespace tolvane::platform
