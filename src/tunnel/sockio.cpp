#include "tunnel/sockio.h"

#if defined(TOLVANE_SHORT_READ_EMPTIES)
#include <optional>
#include <unordered_map>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <sys/epoll.h>
#endif

namespace tolvane::tunnel {

#if defined(TOLVANE_SHORT_READ_EMPTIES)

namespace asio = boost::asio;
using boost::system::error_code;

// The ends of the sockets that SocketReaders read on one io_context: a FIN, a reset or an error.
// They come from an epoll set of its own, which the reactor waits on as one more descriptor. It
// wakes for ends only, so it costs nothing while data flows.
//
// When a socket ends, its reader is marked, so that its reads from then on take what is there
// without waiting, and the socket is made to report its state to the reactor again: a wait for
// an error on it makes Asio re-register it, and epoll then reports what is pending (readable,
// hung up), which wakes a read that waits already.
class HangupWatch final : public asio::execution_context::service {
 public:
  using key_type = HangupWatch;
  static inline asio::execution_context::id id;

  explicit HangupWatch(asio::execution_context& ctx) : service(ctx) {}

  // Registers r's socket; 0 when it could not be, and then r's reads must not rely on this.
  std::uint64_t add(SocketReader& r) {
    auto& s = r.s_;
    if (broken_) return 0;
    if (!set_) {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) {
        broken_ = true;
        return 0;
      }
      error_code ec;
      set_.emplace(s.get_executor());
      set_->assign(ep, ec);
      if (ec) {
        ::close(ep);
        set_.reset();
        broken_ = true;
        return 0;
      }
    }
    const std::uint64_t n = ++count_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;  // errors and hang-ups are always reported
    ev.data.u64 = n;
    if (::epoll_ctl(set_->native_handle(), EPOLL_CTL_ADD, s.native_handle(), &ev) != 0) return 0;
    readers_.emplace(n, &r);
    if (!armed_) arm();
    return n;
  }

  // The set's wait counts as work for the io_context, so it stops when no socket is left: a
  // program's io_context.run() returns once its connections are gone.
  void remove(std::uint64_t n) {
    readers_.erase(n);
    if (readers_.empty() && armed_ && set_) set_->cancel();
  }

  // The set has failed: ends may go unseen, so no read may rely on it.
  bool broken() const { return broken_; }

 private:
  void shutdown() override {
    readers_.clear();
    armed_ = false;
    set_.reset();
  }

  void arm() {
    armed_ = true;
    set_->async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
      armed_ = false;
      if (ec && ec != asio::error::operation_aborted) {
        broken_ = true;
        return;
      }
      if (!ec) drain();
      if (!readers_.empty() && set_) arm();  // cancelled when the last socket left, and one came since
    });
  }

  void drain() {
    std::array<epoll_event, 64> evs;
    for (;;) {
      int k = ::epoll_wait(set_->native_handle(), evs.data(), int(evs.size()), 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      for (int i = 0; i < k; ++i) {
        const std::uint64_t n = evs[std::size_t(i)].data.u64;
        auto it = readers_.find(n);
        if (it == readers_.end()) continue;
        SocketReader& r = *it->second;
        r.ended_ = true;
        if (r.s_.is_open()) r.s_.async_wait(asio::socket_base::wait_error, [](error_code) {});
      }
      if (std::size_t(k) < evs.size()) return;
    }
  }

  std::optional<asio::posix::stream_descriptor> set_;
  std::unordered_map<std::uint64_t, SocketReader*> readers_;
  std::uint64_t count_ = 0;
  bool armed_ = false;
  bool broken_ = false;
};

void SocketReader::watch() {
  tried_ = true;
  hw_ = &asio::use_service<HangupWatch>(asio::query(s_.get_executor(), asio::execution::context));
  watch_ = hw_->add(*this);
  if (watch_ == 0) hw_ = nullptr;
}

bool SocketReader::watched() const { return hw_ != nullptr && !hw_->broken(); }

void SocketReader::unwatch() {
  if (hw_ != nullptr) hw_->remove(watch_);
  hw_ = nullptr;
}

SocketReader::~SocketReader() { unwatch(); }

// After the peer's end a read never finds the socket empty: it returns bytes, the end or the
// error at once. The wait is there only in case an end was reported that is not one.
asio::awaitable<SocketReader::Result> SocketReader::readEnded(ShortReadBuffers b) {
  for (;;) {
    error_code ec;
    if (!s_.non_blocking()) s_.non_blocking(true, ec);
    std::size_t n = ec ? 0 : s_.read_some(b, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Result{ec, n};
    auto [wec] = co_await s_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Result{wec, 0};
  }
}

#else

SocketReader::~SocketReader() = default;

#endif

}  // namespace tolvane::tunnel
