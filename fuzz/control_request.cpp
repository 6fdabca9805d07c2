// The local control channel: the request a console command or another local program sends a
// running agent (served by control::serveOne, read in pieces), and the agent's answer as the
// console reads it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "control/control.h"
#include "control/transport.h"
#include "fuzz_util.h"

using namespace tolvane;
namespace asio = boost::asio;

namespace {

// A connection whose peer has sent `in` (handed out in pieces of `piece` bytes) and then
// closed its side.
class MemConn : public control::Conn {
 public:
  MemConn(std::string_view in, std::size_t piece, std::string& out, std::size_t& taken)
      : in_(in), piece_(piece), out_(out), taken_(taken) {}

  asio::awaitable<base::Result<std::size_t>> readSome(std::span<char> into) override {
    if (closed_ || in_.empty()) co_return base::ErrEOF;
    std::size_t n = std::min({into.size(), piece_, in_.size()});
    std::copy_n(in_.data(), n, into.data());
    in_.remove_prefix(n);
    taken_ += n;
    co_return n;
  }
  asio::awaitable<base::Result<void>> writeAll(std::string_view bytes) override {
    if (closed_) co_return base::Error::make("closed");
    out_.append(bytes);
    co_return base::ok();
  }
  void close() override { closed_ = true; }

 private:
  std::string_view in_;
  std::size_t piece_;
  std::string& out_;
  std::size_t& taken_;
  bool closed_ = false;
};

class StubHandler : public control::Handler {
 public:
  asio::awaitable<control::Status> Status() override {
    co_return control::Status{true, "aaaaaaaaaaaaaaaaaaaaaaaaaa", "host", "127.0.0.1:3389", "rdp", "ws://127.0.0.1:1", ""};
  }
  asio::awaitable<base::Result<control::Invitation>> Pair() override {
    co_return control::Invitation{"tolvane-pair:1?k=AA", base::Time(std::chrono::seconds(1700000000))};
  }
  asio::awaitable<base::Result<std::vector<control::Device>>> Devices() override { co_return devices(); }
  asio::awaitable<base::Result<std::vector<control::Device>>> Revoke(std::string match) override {
    std::vector<control::Device> removed;
    for (auto& d : devices()) {
      if (d.Name == match || d.Fingerprint == match) removed.push_back(d);
    }
    co_return removed;
  }

 private:
  static std::vector<control::Device> devices() {
    return {{"phone", "abcdefgh", base::Time(std::chrono::seconds(1600000000))}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  std::string_view in = fuzz::text(data, size);

  // The agent's side. The piece size varies with the input's length, so a request can arrive
  // whole or cut anywhere.
  static constexpr std::size_t pieces[] = {1024, 1, 7, 100};
  std::string answer;
  std::size_t taken = 0;
  auto conn = std::make_unique<MemConn>(in, pieces[size % 4], answer, taken);
  base::Context ctx = base::Context::background(io.get_executor()).withCancel();
  bool served = false;
  asio::co_spawn(io, control::serveOne(ctx, std::move(conn), std::make_shared<StubHandler>()),
                 [&served](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   served = true;
                 });
  while (!served && io.poll_one() > 0) {
  }
  fuzz::require(served, "a connection is served to its end without waiting for its time limit");
  ctx.cancel();  // its time limit's timer
  io.run();
  io.restart();
  fuzz::require(taken <= control::maxRequest, "the agent reads no more than a request's limit");
  if (!answer.empty()) {
    fuzz::require(answer.back() == '\n' && answer.find('\n') == answer.size() - 1, "an answer is one line");
    auto v = base::parseJSON(answer);
    fuzz::require(v && control::decodeResponse(*v), "an answer is a response");
  }
  if (size < control::maxRequest) {
    // A whole request that is well formed is always answered.
    if (auto v = base::parseJSON(in); v && control::decodeRequest(*v)) {
      fuzz::require(!answer.empty(), "a well-formed request is answered");
    }
  }

  // The console's side: the same bytes as an answer.
  if (auto v = base::parseJSON(in)) {
    if (auto resp = control::decodeResponse(*v)) {
      auto back = base::parseJSON(control::encodeResponse(*resp));
      fuzz::require(back && control::decodeResponse(*back) && *control::decodeResponse(*back) == *resp,
                    "a response survives its encoding");
    }
  }
  return 0;
}
