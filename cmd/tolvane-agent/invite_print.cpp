#include "invite_print.h"

#include <optional>

#include <qrcodegen.hpp>

namespace tolvane::agentcmd {

namespace {

constexpr int quietZone = 4;

}  // namespace

std::string qrHalfBlocks(std::string_view text) {
  using qrcodegen::QrCode;
  std::string data(text);
  std::optional<QrCode> qr;
  try {
    // Level L exactly: without boostEcl=false the encoder would raise the level when it fits.
    qr.emplace(QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(data.c_str()), QrCode::Ecc::LOW, 1, 40, -1,
                                      false));
  } catch (const qrcodegen::data_too_long&) {
    return {};
  }
  const int size = qr->getSize();
  const int edge = size + 2 * quietZone;
  // Dark modules are the code's own; the quiet zone is light; below the last row is dark.
  auto dark = [&](int x, int y) {
    if (y >= edge) return true;
    return qr->getModule(x - quietZone, y - quietZone);  // false outside the code
  };
  std::string out;
  out.reserve(static_cast<std::size_t>((edge + 1) / 2) * (static_cast<std::size_t>(edge) * 3 + 1));
  for (int y = 0; y < edge; y += 2) {
    for (int x = 0; x < edge; ++x) {
      bool top = dark(x, y), bottom = dark(x, y + 1);
      if (!top && !bottom) {
        out += "\u2588";  // █
      } else if (!top) {
        out += "\u2580";  // ▀
      } else if (!bottom) {
        out += "\u2584";  // ▄
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

std::string inviteText(std::string_view uri) {
  std::string out = "\nScan with the phone's camera, or in Tolvane with Pair a Computer (valid 5 minutes, one phone):\n";
  out += qrHalfBlocks(uri);
  out += "\nOr pair a desktop client with:\n  ";
  out += uri;
  out += "\n\n";
  return out;
}

void printInvite(std::string_view uri, std::FILE* out) {
  std::string text = inviteText(uri);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tolvane::agentcmd
