/*
 * Computes the pairing window's geometry and text from plain numbers, and encodes the invite as a
 * grid of QR modules. The size of the encoded grid goes into pairFrame(), which fits the code
 * above the space kept for the text. No state is kept between calls, so a repaint or a countdown
 * tick just asks again.
 */
#include "tray/pair_layout.h"

#include <algorithm>

#include <fmt/format.h>
#include <qrcodegen.hpp>

namespace tolvane::tray {

int scale(int v, int dpi) { return static_cast<int>(static_cast<std::int64_t>(v) * dpi / 96); }

// 10 points at 96 DPI give -(960 / 72) = -13.
int fontHeight(int dpi, int points) { return -(dpi * points / 72); }

Rect placement(const Rect& work, int frameWidth, int frameHeight) {
  int x = work.left + std::max(0, (work.width() - frameWidth) / 2);
  int y = work.top + std::max(0, (work.height() - frameHeight) / 2);
  return Rect{x, y, x + frameWidth, y + frameHeight};
}

base::Result<QrModules> encodeQR(const std::string& text) {
  using qrcodegen::QrCode;
  // The encoder throws when the text is too long even for version 40; callers get that as an
  // ordinary error.
  try {
    // Level L exactly: with boostEcl the encoder would raise the level when the text fits.
    QrCode qr = QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()), QrCode::Ecc::LOW, 1, 40, -1,
                                       false);
    QrModules m;
    m.size = qr.getSize();
    m.dark.assign(m.size, std::vector<bool>(m.size));
    for (int y = 0; y < m.size; ++y) {
      for (int x = 0; x < m.size; ++x) m.dark[y][x] = qr.getModule(x, y);
    }
    return m;
  } catch (const std::exception& e) {
    return base::Error::make(e.what());
  }
}

PairFrame pairFrame(int clientWidth, int clientHeight, int dpi, int modules, base::Duration left) {
  PairFrame f;
  int margin = scale(pairMargin, dpi);
  int reserve = scale(pairTextReserve, dpi);
  int qrBottom = margin;
  if (left > base::Duration::zero()) {
    int side = modules + 2 * pairQuietZone;
    f.code = true;
    // Whole pixels per module keep the modules equally wide. At 380 by 500, 96 DPI and 45 modules,
    // the side is 53 with its quiet zone, the room is min(358, 348), and a cell gets 348 / 53 = 6
    // pixels.
    f.cell = std::min(clientHeight - reserve - 2 * margin, clientWidth - 2 * margin) / side;
    // A tiny client area can make the quotient zero or negative; the code then overflows the area
    // rather than vanishing.
    if (f.cell <= 0) f.cell = 1;
    f.originX = (clientWidth - side * f.cell) / 2;
    f.originY = margin;
    qrBottom = margin + side * f.cell;
    // Whole seconds, halves away from zero.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::roundDuration(left, std::chrono::seconds(1)));
    f.body = fmt::format(
        "Scan this with your phone's camera, or in the Tolvane app choose Pair a Computer.\n\n"
        "Works once, for the next {}:{:02}.",
        secs.count() / 60, secs.count() % 60);
  } else {
    f.colour = pairExpiredColour;
    f.body = "This code has expired.\n\nChoose Pair a phone\u2026 from the Tolvane icon for a new one.";
  }
  f.text = Rect{margin, qrBottom + margin / 2, clientWidth - margin, clientHeight - margin};
  return f;
}

}  // namespace tolvane::tray
