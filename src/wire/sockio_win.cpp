#include "wire/sockio.h"

namespace tolvane::wire {

std::size_t writeWithoutWaiting(boost::asio::ip::tcp::socket&, std::span<const boost::asio::const_buffer>,
                                boost::system::error_code&) {
  return 0;
}

bool cheapWaitForRead() { return false; }

}  // namespace tolvane::wire
