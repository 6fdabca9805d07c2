// What the pairing window draws and where, as plain arithmetic: the window's place on the
// monitor, the QR code's module size and position, the text and its rectangle, at any DPI.
// The window itself (its thread, GDI drawing) only asks these functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tolvane::tray {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// Sizes at 96 DPI.
inline constexpr int pairClientWidth = 380;
inline constexpr int pairClientHeight = 500;
inline constexpr int pairMargin = 16;
inline constexpr int pairTextReserve = 110;
inline constexpr int pairQuietZone = 4;  // modules on each side
inline constexpr int pairFontPoints = 10;
inline constexpr std::uint32_t pairTextColour = 0x202020;
inline constexpr std::uint32_t pairExpiredColour = 0x404040;

// v at this DPI (v × dpi ÷ 96, rounded toward zero).
int scale(int v, int dpi);
// The height to ask of a font of these points at this DPI: negative, for the character height.
int fontHeight(int dpi, int points);

// The window's frame centred on the work area; a frame larger than the work area starts at its
// top-left corner.
Rect placement(const Rect& work, int frameWidth, int frameHeight);

// An encoded invite: modules per side, and rows of modules (true = dark).
struct QrModules {
  int size = 0;
  std::vector<std::vector<bool>> dark;
};
// QR code at error-correction level L exactly, in the smallest version that holds the text.
base::Result<QrModules> encodeQR(const std::string& text);

// Everything paint needs for one frame.
struct PairFrame {
  bool code = false;  // draw the QR code (the invite has not expired)
  int cell = 0;       // module side in pixels
  int originX = 0;    // left of the quiet zone
  int originY = 0;    // top of the quiet zone
  Rect text;          // where the text goes, word-wrapped and centred line by line
  std::string body;   // "\n" breaks lines
  std::uint32_t colour = pairTextColour;  // a grey, the same as an RGB or a GDI colour value
};
// The frame for a client area of this size at this DPI, for a code of `modules` per side, with
// `left` until the code expires.
PairFrame pairFrame(int clientWidth, int clientHeight, int dpi, int modules, base::Duration left);

}  // namespace tolvane::tray
