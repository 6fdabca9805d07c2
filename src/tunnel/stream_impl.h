// The Asio stream operations of Stream (included by stream.h): each runs the matching
// coroutine and hands its (error, count) to the completion handler, on the handler's executor.
#pragma once

#include <exception>
#include <tuple>
#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace tolvane::tunnel {

namespace detail {

template <class Buffers, class Buffer>
Buffer firstBuffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return Buffer();
}

// Hands what a coroutine returned to an Asio handler: (error, count) as a pair or tuple, or an
// error alone. A coroutine that threw reports a fault.
template <class Handler>
struct CompleteIO {
  Handler handler;
  template <class R>
  void operator()(std::exception_ptr e, R r) {
    if constexpr (std::is_same_v<R, boost::system::error_code>) {
      if (e) r = asio::error::fault;
      std::move(handler)(r);
    } else {
      if (e) r = R{asio::error::fault, 0};
      std::apply(std::move(handler), std::move(r));
    }
  }
};

template <class Handler>
auto completeIO(Handler&& h, const asio::any_io_executor& fallback) {
  auto ex = asio::get_associated_executor(h, fallback);
  return asio::bind_executor(ex, CompleteIO<std::decay_t<Handler>>{std::forward<Handler>(h)});
}

}  // namespace detail

template <class MutableBuffers, class Token>
auto Stream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [](auto handler, std::shared_ptr<Stream> self, asio::mutable_buffer b) {
        auto ex = self->get_executor();
        asio::co_spawn(ex, readForAsio(std::move(self), b), detail::completeIO(std::move(handler), ex));
      },
      token, shared_from_this(), detail::firstBuffer<MutableBuffers, asio::mutable_buffer>(buffers));
}

template <class ConstBuffers, class Token>
auto Stream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [](auto handler, std::shared_ptr<Stream> self, asio::const_buffer b) {
        auto ex = self->get_executor();
        if (self->gather(b)) {
          asio::post(ex, asio::append(std::move(handler), boost::system::error_code(), b.size()));
          return;
        }
        asio::co_spawn(ex, writeForAsio(std::move(self), b), detail::completeIO(std::move(handler), ex));
      },
      token, shared_from_this(), detail::firstBuffer<ConstBuffers, asio::const_buffer>(buffers));
}

}  // namespace tolvane::tunnel
