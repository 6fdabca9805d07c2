#include "tunnel/control_message.h"

#include "base/json.h"

namespace tolvane::tunnel {

std::string encodeControl(const ControlMessage& m) {
  base::JsonWriter w;
  w.beginObject();
  w.stringMember("type", m.Type);
  w.stringMember("session", m.Session, true);
  w.stringMember("mode", m.Mode, true);
  w.stringMember("reason", m.Reason, true);
  w.endObject();
  return w.take();
}

Result<ControlMessage> decodeControl(std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return v.error();
  auto o = base::asObject(*v, "control message");
  if (!o) return o.error();
  ControlMessage m;
  if (*o == nullptr) return m;  // null leaves everything empty
  for (auto [name, field] : {std::pair{"type", &m.Type}, std::pair{"session", &m.Session}, std::pair{"mode", &m.Mode},
                             std::pair{"reason", &m.Reason}}) {
    if (auto r = base::readMember(**o, name, *field); !r) return r.error();
  }
  return m;
}

}  // namespace tolvane::tunnel
