// Hands what a coroutine returned to an Asio completion handler, for the Asio operations that
// run as coroutines of their own (co_spawn with this as the completion).
#pragma once

#include <exception>
#include <tuple>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane::wire {

// (error, count) as a pair or tuple, or an error alone, handed to the handler on its own
// executor. A coroutine that threw reports a fault.
template <class Handler>
struct CompleteIO {
  Handler handler;
  template <class R>
  void operator()(std::exception_ptr e, R r) {
    if constexpr (std::is_same_v<R, boost::system::error_code>) {
      if (e) r = boost::asio::error::fault;
      std::move(handler)(r);
    } else {
      if (e) r = R{boost::asio::error::fault, 0};
      std::apply(std::move(handler), std::move(r));
    }
  }
};

template <class Handler>
auto completeIO(Handler&& h, const boost::asio::any_io_executor& fallback) {
  auto ex = boost::asio::get_associated_executor(h, fallback);
  return boost::asio::bind_executor(ex, CompleteIO<std::decay_t<Handler>>{std::forward<Handler>(h)});
}

}  // namespace tolvane::wire
