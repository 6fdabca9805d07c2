// What an agent sends the relay on its control connection ("reject" ends a waiting client's
// request), and the relay's messages ("open", "ready", "eof") as the agent and the client read them.
#include "relay_fixture.h"
#include "tunnel/control_message.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  std::string_view text = fuzz::text(data, size);

  // The relay's side; Beast hands over only text messages that are UTF-8.
  if (fuzz::validUTF8(text)) {
    auto f = fuzz::makeRelay(io);
    f.impl->onControlMessage(f.agent->ID(), text);
    io.run();
    io.restart();
    fuzz::require(f.otherSession->state == relay::Session::State::Pending && !f.otherClient->closed &&
                      f.impl->pending.count(fuzz::kOtherSession) == 1,
                  "an agent cannot end another agent's session");
    bool ended = f.session->state == relay::Session::State::Ended;
    fuzz::require(ended == f.client->closed, "an ended request closes its client");
    fuzz::require(ended == (f.impl->pending.count(fuzz::kSession) == 0), "an ended request stops waiting");
    if (ended) {
      const auto& cr = f.client->closedWith;
      std::string_view reason(cr.reason.data(), cr.reason.size());
      fuzz::require(cr.code == relay::websocket::close_code::internal_error, "a rejected client is told with 1011");
      fuzz::require(!reason.empty() && reason.size() <= 123, "a close reason fits a close frame");
      fuzz::require(fuzz::validUTF8(reason), "a close reason is UTF-8");
    }
    fuzz::require(f.client->writes == 0, "a rejected client gets no message");
  }

  // The agent's and the client's side.
  if (auto m = tunnel::decodeControl(text)) {
    auto back = tunnel::decodeControl(tunnel::encodeControl(*m));
    fuzz::require(back && back->Type == m->Type && back->Session == m->Session && back->Mode == m->Mode &&
                      back->Reason == m->Reason,
                  "a control message survives its encoding");
  }
  return 0;
}
