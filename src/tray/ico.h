// Reading ICO files as the tray's badges come: a directory of images, each a PNG (or a
// bitmap) of its own size. The icon layer picks the image for the size the shell wants and
// hands its bytes to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tolvane::tray {

struct IcoImage {
  int width = 0;   // pixels; 256 where the directory says 0
  int height = 0;
  int bitCount = 0;
  std::span<const std::byte> bytes;  // the image as stored: a PNG file or a bitmap without its file header
  bool png() const;
};

// The images of an ICO file, in directory order, pointing into `file`. Fails on anything that
// is not an icon directory or whose entries point outside the file.
base::Result<std::vector<IcoImage>> parseIco(std::span<const std::byte> file);

// The image to draw at `pixels` square: the smallest that is at least that big, else the
// biggest. Images must not be empty.
const IcoImage& imageFor(const std::vector<IcoImage>& images, int pixels);

}  // namespace tolvane::tray
