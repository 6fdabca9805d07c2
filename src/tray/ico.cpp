/*
 * Turns the bytes of an ICO file into a list of images and picks the one to draw at a given size.
 * parseIco() checks the header and each entry's range before it makes a span, so png() reads only
 * bytes inside the file. No pixels are copied: the file's bytes must outlive the images.
 */
#include "tray/ico.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tolvane::tray {

namespace {

// Least significant byte first, so the bytes 0x20 0x01 give 0x0120. The caller has checked the
// range.
std::uint32_t le(std::span<const std::byte> b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | std::to_integer<std::uint32_t>(b[at + i]);
  return v;
}

}  // namespace

bool IcoImage::png() const {
  static constexpr unsigned char sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= sizeof sig && std::memcmp(bytes.data(), sig, sizeof sig) == 0;
}

base::Result<std::vector<IcoImage>> parseIco(std::span<const std::byte> file) {
  if (file.size() < 6 || le(file, 0, 2) != 0 || le(file, 2, 2) != 1) return base::Error::make("not an icon file");
  std::size_t count = le(file, 4, 2);
  if (count == 0 || file.size() < 6 + 16 * count) return base::Error::make("icon directory cut short");
  std::vector<IcoImage> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t e = 6 + 16 * i;
    std::size_t size = le(file, e + 8, 4);
    std::size_t offset = le(file, e + 12, 4);
    // The offset is checked first so that the subtraction can't wrap; offset + size could overflow
    // a 32-bit size_t.
    if (size == 0 || offset > file.size() || size > file.size() - offset) {
      return base::Error::make(fmt::format("icon image {} lies outside the file", i));
    }
    IcoImage img;
    img.width = le(file, e, 1) == 0 ? 256 : static_cast<int>(le(file, e, 1));
    img.height = le(file, e + 1, 1) == 0 ? 256 : static_cast<int>(le(file, e + 1, 1));
    img.bitCount = static_cast<int>(le(file, e + 6, 2));
    img.bytes = file.subspan(offset, size);
    out.push_back(img);
  }
  return out;
}

// Only widths are compared: from 16, 32 and 48, asking for 20 gives 32 and asking for 64 gives 48.
const IcoImage& imageFor(const std::vector<IcoImage>& images, int pixels) {
  const IcoImage* atLeast = nullptr;
  const IcoImage* biggest = nullptr;
  for (const auto& img : images) {
    if (biggest == nullptr || img.width > biggest->width) biggest = &img;
    if (img.width >= pixels && (atLeast == nullptr || img.width < atLeast->width)) atLeast = &img;
  }
  return atLeast != nullptr ? *atLeast : *biggest;
}

}  // namespace tolvane::tray
