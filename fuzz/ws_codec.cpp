// WebSocket frames as either side of a connection reads them: arbitrary bytes, split into
// arbitrary pieces. Whatever the split, the same messages, control frames and fault come out;
// what is accepted keeps every rule (text and close reasons UTF-8, close codes that may be
// sent, messages within the limit) and reads back the same when written again.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "wire/ws_codec.h"

using namespace tolvane;

namespace {

struct Event {
  std::uint8_t op;
  std::string data;
  std::uint16_t code = 0;
  bool operator==(const Event&) const = default;
};

struct Outcome {
  std::vector<Event> events;
  ws::Fault fault = ws::Fault::None;
  bool operator==(const Outcome&) const = default;
};

// Reads wire in the pieces that sizes gives (cycled; 0 stands for 1).
Outcome readAll(ws::Role role, std::uint64_t limit, std::string_view wire, std::string_view sizes) {
  ws::Decoder d(role, limit);
  Outcome out;
  std::vector<std::uint8_t> buf;
  std::string msg;
  std::uint8_t msgOp = 0;
  auto step = [&]() -> bool {
    while (true) {
      if (d.inFrame()) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(d.payloadLeft(), buf.size()));
        if (n == 0 && d.payloadLeft() > 0) return true;
        if (!d.inMessage()) fuzz::require(false, "a frame's payload outside a message");
        msgOp = d.text() ? ws::Text : ws::Binary;
        auto r = d.payload(buf.data(), n);
        msg.append(reinterpret_cast<const char*>(buf.data()), n);
        buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(n));
        if (r.fault != ws::Fault::None) {
          fuzz::require(r.fault == ws::Fault::BadUTF8, "a payload fails only on UTF-8");
          out.fault = r.fault;
          return false;
        }
        if (r.ended) {
          fuzz::require(limit == 0 || msg.size() <= limit, "a message within the limit");
          if (msgOp == ws::Text) fuzz::require(fuzz::validUTF8(msg), "a text message is UTF-8");
          out.events.push_back({msgOp, std::exchange(msg, {})});
        }
        continue;
      }
      if (buf.empty()) return true;
      auto f = d.next(buf.data(), buf.size());
      switch (f.kind) {
        case ws::Decoder::Frame::Partial:
          fuzz::require(f.need > buf.size() && f.need <= ws::kMaxControlFrame, "a partial frame asks for more, within bounds");
          return true;
        case ws::Decoder::Frame::Bad:
          fuzz::require(f.fault != ws::Fault::None, "a bad frame names its fault");
          out.fault = f.fault;
          return false;
        case ws::Decoder::Frame::Control: {
          fuzz::require(f.size <= buf.size() && f.payload.size() <= ws::kMaxControl, "a control frame is whole and short");
          Event e{f.op, std::string(reinterpret_cast<const char*>(f.payload.data()), f.payload.size())};
          if (f.op == ws::Close) {
            e.code = f.closeCode;
            fuzz::require(f.closeCode == ws::code::kNoStatus || ws::validCloseCode(f.closeCode), "a close code that may be sent");
            fuzz::require(fuzz::validUTF8(f.closeReason), "a close reason is UTF-8");
          }
          out.events.push_back(std::move(e));
          buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(f.size));
          continue;
        }
        case ws::Decoder::Frame::Data:
          fuzz::require(f.size <= buf.size() && f.size <= ws::kMaxHeader, "a data frame header is whole");
          buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(f.size));
          continue;
      }
    }
  };
  std::size_t k = 0;
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t piece = sizes.empty() ? wire.size() : std::max<std::size_t>(1, std::uint8_t(sizes[k++ % sizes.size()]));
    std::size_t n = std::min(piece, wire.size() - at);
    buf.insert(buf.end(), wire.begin() + std::ptrdiff_t(at), wire.begin() + std::ptrdiff_t(at + n));
    at += n;
    if (!step()) return out;
  }
  return out;
}

// The events written as the other side would send them, one frame each.
std::string rewrite(ws::Role writer, const std::vector<Event>& events) {
  std::string wire;
  const std::array<std::uint8_t, 4> key = {1, 2, 3, 4};
  for (const Event& e : events) {
    std::vector<std::uint8_t> f(ws::kMaxControlFrame + e.data.size());
    std::size_t n;
    if (e.op & 0x08) {
      std::string payload = e.data;
      if (e.op == ws::Close && e.code == ws::code::kNoStatus) payload.clear();
      n = ws::putControl(f.data(), writer, e.op, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), key);
    } else {
      n = writer == ws::Role::Client ? ws::putMaskedHeader(f.data(), true, e.op, e.data.size(), key)
                                     : ws::putHeader(f.data(), true, e.op, e.data.size());
      if (!e.data.empty()) std::memcpy(f.data() + n, e.data.data(), e.data.size());
      if (writer == ws::Role::Client) ws::unmask(f.data() + n, e.data.size(), key, 0);
      n += e.data.size();
    }
    wire.append(reinterpret_cast<const char*>(f.data()), n);
  }
  return wire;
}

}  // namespace

// The first byte: the reading role (bit 0), the message limit (bits 1-2) and how many of the
// bytes after it give the sizes of the pieces (bits 3-7); then those sizes, then the wire.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ws::Role role = data[0] & 1 ? ws::Role::Client : ws::Role::Server;
  static constexpr std::uint64_t kLimits[] = {0, 1, 300, 1 << 20};
  const std::uint64_t limit = kLimits[(data[0] >> 1) & 3];
  std::size_t nSizes = std::min<std::size_t>(data[0] >> 3, size - 1);
  std::string_view sizes = fuzz::text(data + 1, nSizes);
  std::string_view wire = fuzz::text(data + 1 + nSizes, size - 1 - nSizes);

  Outcome whole = readAll(role, limit, wire, {});
  Outcome pieces = readAll(role, limit, wire, sizes);
  fuzz::require(whole == pieces, "the same frames whatever the split");
  Outcome bytes = readAll(role, limit, wire, std::string_view("\x01", 1));
  fuzz::require(whole == bytes, "the same frames one byte at a time");

  // What was accepted, written by the other side, reads back the same.
  const ws::Role writer = role == ws::Role::Server ? ws::Role::Client : ws::Role::Server;
  Outcome again = readAll(role, limit, rewrite(writer, whole.events), sizes);
  fuzz::require(again.fault == ws::Fault::None && again.events == whole.events, "accepted frames read back when written again");
  return 0;
}
