#include "platform/fast_open.h"

namespace tolvane::platform {

// Windows takes Fast Open data only through ConnectEx's send buffer, which Asio's connect
// does not fill: dials stay ordinary.
bool fastOpenConnect(boost::asio::ip::tcp::socket&) { return false; }

bool fastOpenListen(boost::asio::ip::tcp::acceptor&, int) { return false; }

}  // namespace tolvane::platform
