/*
 * Converts pairing requests and responses to JSON text and back. Both decoders take the same path:
 * parse the text, view it as an object, then copy the members one by one into a default record.
 * The first error ends the work, and the half-filled record is dropped.
 */
#include "pairing/exchange.h"

#include "base/json.h"

namespace tolvane::pairing {

std::string encodeRequest(const Request& r) {
  base::JsonWriter w;
  w.beginObject().stringMember("secret", r.Secret).stringMember("name", r.Name).endObject();
  return w.take();
}

std::string encodeResponse(const Response& r) {
  base::JsonWriter w;
  // A failure with only the message "x" set comes out as {"ok":false,"error":"x"}.
  w.beginObject()
      .boolMember("ok", r.OK)
      .stringMember("name", r.Name, true)
      .stringMember("proto", r.Proto, true)
      .stringMember("error", r.Error, true)
      .endObject();
  return w.take();
}

base::Result<Request> decodeRequest(std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return v.error();
  auto o = base::asObject(*v, "pairing request");
  if (!o) return o.error();
  Request r;
  // A null pointer here stands for JSON null, so this test must come before **o is used.
  if (*o == nullptr) return r;
  if (auto res = base::readMember(**o, "secret", r.Secret); !res) return res.error();
  if (auto res = base::readMember(**o, "name", r.Name); !res) return res.error();
  return r;
}

base::Result<Response> decodeResponse(std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return v.error();
  auto o = base::asObject(*v, "pairing response");
  if (!o) return o.error();
  Response r;
  // OK is still false here, so a null response never reads as success.
  if (*o == nullptr) return r;
  if (auto res = base::readMember(**o, "ok", r.OK); !res) return res.error();
  if (auto res = base::readMember(**o, "name", r.Name); !res) return res.error();
  if (auto res = base::readMember(**o, "proto", r.Proto); !res) return res.error();
  if (auto res = base::readMember(**o, "error", r.Error); !res) return res.error();
  return r;
}

}  // namespace tolvane::pairing
