#include "control/control.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "base/json.h"

namespace tolvane::control {

namespace json = boost::json;
using base::Error;

const Error ErrNotRunning = Error::sentinel("the Tolvane agent is not running");
const Error ErrCallerRefused = Error::sentinel("permission denied");
const Error ErrHeldByOther = Error::sentinel("held by a program of another user");

Error heldByOther(std::string_view addr, std::string_view who) {
  return Error::wrap(base::quote(addr) + " is ", ErrHeldByOther, fmt::format(" ({})", who));
}

namespace {

void writeDevice(base::JsonWriter& w, const Device& d) {
  w.beginObject();
  w.stringMember("name", d.Name);
  w.stringMember("fingerprint", d.Fingerprint);
  w.key("paired").time(d.Paired);
  w.endObject();
}

void writeStatus(base::JsonWriter& w, const Status& s) {
  w.beginObject();
  w.boolMember("online", s.Online);
  w.stringMember("id", s.ID);
  w.stringMember("name", s.Name);
  w.stringMember("target", s.Target);
  w.stringMember("proto", s.Proto);
  w.stringMember("relay", s.Relay);
  w.stringMember("setup", s.Setup, true);
  w.endObject();
}

Result<Device> readDevice(const json::value& v) {
  auto o = base::asObject(v, "control.Device");
  if (!o) return o.error();
  Device d;
  // A JSON null gives a Device with its default values, not an error.
  if (*o == nullptr) return d;
  const json::object& obj = **o;
  if (auto r = base::readMember(obj, "name", d.Name); !r) return r.error();
  if (auto r = base::readMember(obj, "fingerprint", d.Fingerprint); !r) return r.error();
  if (auto r = base::readMember(obj, "paired", d.Paired); !r) return r.error();
  return d;
}

Result<Status> readStatus(const json::object& obj) {
  Status s;
  // Pairs each member name with the address of its field in s, so one loop reads all the strings;
  // the first member of a wrong type ends the read.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"id", &s.ID},
                             {"name", &s.Name},
                             {"target", &s.Target},
                             {"proto", &s.Proto},
                             {"relay", &s.Relay},
                             {"setup", &s.Setup}}) {
    if (auto r = base::readMember(obj, name, *field); !r) return r.error();
  }
  if (auto r = base::readMember(obj, "online", s.Online); !r) return r.error();
  return s;
}

// Reads one JSON value from the connection and nothing after it. With a limit, a value that
// has not ended within that many bytes fails.
asio::awaitable<Result<json::value>> readValue(Conn& conn, std::size_t limit) {
  // Keeps its state between chunks, so a value may be split anywhere across reads.
  json::stream_parser p;
  std::array<char, 1024> buf;
  std::size_t total = 0;
  bool started = false;  // something other than white space has come
  for (;;) {
    std::size_t room = buf.size();
    // A limit of 0 means no limit. Otherwise each read is cut to what remains: with a limit of
    // 1500, at most 1024 bytes and then, after a full read, at most 476. A value that is complete
    // at exactly the limit still passes, as p.done() is tested before the next round.
    if (limit > 0) {
      if (total >= limit) co_return Error::make("message too large");
      room = std::min(room, limit - total);
    }
    auto n = co_await conn.readSome(std::span<char>(buf.data(), room));
    if (!n) {
      if (!n.error().is(base::ErrEOF)) co_return n.error();
      // A value that needs no closing mark (a bare number) may end with the stream.
      boost::system::error_code ec;
      p.finish(ec);
      if (!ec && p.done()) co_return p.release();
      // Tells a peer that closed without sending a value (ErrEOF) from one that stopped in the
      // middle of it.
      co_return started ? Error::make("unexpected EOF") : base::ErrEOF;
    }
    total += *n;
    std::string_view chunk(buf.data(), *n);
    if (!started) started = chunk.find_first_not_of(" \t\r\n") != std::string_view::npos;
    boost::system::error_code ec;
    // Stops at the end of the value without an error; bytes after it in the same chunk are
    // ignored.
    p.write_some(chunk.data(), chunk.size(), ec);
    if (ec) co_return Error::wrap("invalid JSON: ", Error::from(ec));
    if (p.done()) co_return p.release();
  }
}

}  // namespace

std::string encodeRequest(const Request& r) {
  base::JsonWriter w;
  w.beginObject();
  w.stringMember("op", r.Op);
  w.stringMember("device", r.Device, true);
  w.endObject();
  return w.take();
}

std::string encodeResponse(const Response& r) {
  base::JsonWriter w;
  w.beginObject();
  w.stringMember("error", r.Error, true);
  if (r.Status) {
    w.key("status");
    writeStatus(w, *r.Status);
  }
  w.stringMember("invite", r.Invite, true);
  // A default Time, the 1970 epoch, stands for "not set" and is left out; the decoder then leaves
  // the field at that same default.
  if (r.Expires != base::Time{}) w.key("expires").time(r.Expires);
  if (!r.Devices.empty()) {
    w.key("devices").beginArray();
    for (const auto& d : r.Devices) writeDevice(w, d);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

Result<Request> decodeRequest(const json::value& v) {
  auto o = base::asObject(v, "control.Request");
  if (!o) return o.error();
  Request r;
  if (*o == nullptr) return r;
  if (auto e = base::readMember(**o, "op", r.Op); !e) return e.error();
  if (auto e = base::readMember(**o, "device", r.Device); !e) return e.error();
  return r;
}

Result<Response> decodeResponse(const json::value& v) {
  auto o = base::asObject(v, "control.Response");
  if (!o) return o.error();
  Response r;
  if (*o == nullptr) return r;
  const json::object& obj = **o;
  if (auto e = base::readMember(obj, "error", r.Error); !e) return e.error();
  // A null status counts as absent. Excluding it here also means asObject cannot return nullptr,
  // so the double dereference below has an object to read.
  if (const json::value* s = base::findMember(obj, "status"); s != nullptr && !s->is_null()) {
    auto so = base::asObject(*s, "control.Status");
    if (!so) return so.error();
    auto st = readStatus(**so);
    if (!st) return st.error();
    r.Status = std::move(*st);
  }
  if (auto e = base::readMember(obj, "invite", r.Invite); !e) return e.error();
  if (auto e = base::readMember(obj, "expires", r.Expires); !e) return e.error();
  if (const json::value* d = base::findMember(obj, "devices"); d != nullptr) {
    auto arr = base::asArray(*d, "[]control.Device");
    if (!arr) return arr.error();
    // For null, asArray gives nullptr and the list stays empty, the same result as for an absent
    // member.
    if (*arr != nullptr) {
      for (const auto& item : **arr) {
        auto dev = readDevice(item);
        if (!dev) return dev.error();
        r.Devices.push_back(std::move(*dev));
      }
    }
  }
  return r;
}

// Picks the Handler call by operation name. A failed call or an unknown name becomes the text in
// resp.Error, so the client still gets a response.
asio::awaitable<Response> handle(Request req, Handler& h) {
  Response resp;
  if (req.Op == "status") {
    resp.Status = co_await h.Status();
  } else if (req.Op == "pair") {
    auto inv = co_await h.Pair();
    if (inv) {
      resp.Invite = inv->URI;
      resp.Expires = inv->Expires;
    } else {
      resp.Error = inv.error().text();
    }
  } else if (req.Op == "devices" || req.Op == "revoke") {
    // (Not one co_await per branch of ?:, which GCC 12 compiles into a double destruction.)
    Result<std::vector<Device>> list = Error();
    if (req.Op == "devices") {
      list = co_await h.Devices();
    } else {
      // A successful revoke answers with a device list, in the same member as "devices".
      list = co_await h.Revoke(req.Device);
    }
    if (list) {
      resp.Devices = std::move(*list);
    } else {
      resp.Error = list.error().text();
    }
  } else {
    resp.Error = "unknown request " + req.Op;
  }
  co_return resp;
}

// Runs detached, so it takes its context, connection and handler by value: the frame must own them
// because Serve may return first. The limit spans the whole exchange, including the handler's
// work.
asio::awaitable<void> serveOne(base::Context ctx, std::unique_ptr<Conn> conn, std::shared_ptr<Handler> h,
                               base::Duration limit) {
  base::Context cctx = ctx.withTimeout(limit);
  // The callback holds a plain pointer, valid while the frame owns conn. reg is a local and is
  // destroyed before the parameter conn.
  Conn* c = conn.get();
  auto reg = cctx.onCancel([c] { c->close(); });
  if (cctx.done()) co_return;

  auto v = co_await readValue(*c, maxRequest);
  if (!v) co_return;  // unreadable, too long, cut short or too slow: no answer
  auto req = decodeRequest(*v);
  if (!req) co_return;

  Response resp = co_await handle(std::move(*req), *h);
  std::string out = encodeResponse(resp);
  out += '\n';
  (void)co_await c->writeAll(out);
  reg.release();
  c->close();
}

asio::awaitable<Result<void>> Serve(base::Context ctx, std::shared_ptr<Listener> ln, std::shared_ptr<Handler> h,
                                    base::Duration limit) {
  // The callback holds its own share of the listener, so ln is still there whenever it runs.
  auto reg = ctx.onCancel([ln] { ln->close(); });
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await ln->accept();
    if (!conn) {
      ln->close();
      // After cancellation a failed accept is the expected end and counts as success; otherwise
      // its error is returned.
      if (ctx.done()) co_return base::ok();
      co_return conn.error();
    }
    // Not awaited, so a slow client does not hold up the next accept.
    asio::co_spawn(ex, serveOne(ctx, std::move(*conn), h, limit), asio::detached);
  }
}

asio::awaitable<std::pair<Response, Error>> Call(base::Context ctx, std::string addr, Request req,
                                                 std::size_t maxResponse) {
  auto conn = co_await dial(ctx, addr);
  if (!conn) {
    if (conn.error().is(ErrNotRunning)) co_return std::pair{Response{}, ErrNotRunning};
    co_return std::pair{Response{}, Error::wrap("cannot reach the Tolvane agent: ", conn.error())};
  }
  Conn* c = conn->get();

  // The exchange ends with ctx, or after 10 seconds when ctx has no deadline of its own.
  base::Context cctx = ctx.deadline() ? ctx.withCancel() : ctx.withTimeout(serverDeadline);
  auto reg = cctx.onCancel([c] { c->close(); });
  auto fail = [&](Error e) {
    if (e.is(ErrCallerRefused)) return std::pair{Response{}, Error::wrap("cannot reach the Tolvane agent: ", e)};
    if (cctx.done()) e = cctx.err();
    return std::pair{Response{}, std::move(e)};
  };

  std::string out = encodeRequest(req);
  out += '\n';
  if (auto w = co_await c->writeAll(out); !w) co_return fail(w.error());
  auto v = co_await readValue(*c, maxResponse);
  if (!v) co_return fail(v.error());
  auto resp = decodeResponse(*v);
  if (!resp) co_return fail(resp.error());
  c->close();
  if (!resp->Error.empty()) {
    Error e = Error::make(resp->Error);
    co_return std::pair{std::move(*resp), std::move(e)};
  }
  co_return std::pair{std::move(*resp), Error()};
}

}  // namespace tolvane::control
