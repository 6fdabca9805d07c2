// The badges the generator draws, read back as the icon layer will read them.
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tray/ico.h"

namespace tolvane::tray::testing {
namespace {

std::vector<std::byte> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

std::uint32_t be32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | std::to_integer<std::uint32_t>(b[at + i]);
  return v;
}

TEST(TrayIcons, EachBadgeHoldsTenPNGImagesFrom16To256) {
  std::vector<std::byte> files[2];
  int i = 0;
  for (const char* name : {"online.ico", "offline.ico"}) {
    SCOPED_TRACE(name);
    files[i] = readFile(std::string(TOLVANE_TRAY_ICONS) + "/" + name);
    auto images = parseIco(files[i++]);
    ASSERT_TRUE(images.has_value()) << images.error().text();
    std::vector<int> sizes;
    for (const auto& img : *images) {
      sizes.push_back(img.width);
      EXPECT_EQ(img.height, img.width);
      EXPECT_EQ(img.bitCount, 32);
      ASSERT_TRUE(img.png());
      // IHDR: the PNG's own size, 8 bits per channel, RGBA.
      EXPECT_EQ(be32(img.bytes, 16), static_cast<std::uint32_t>(img.width));
      EXPECT_EQ(be32(img.bytes, 20), static_cast<std::uint32_t>(img.width));
      EXPECT_EQ(std::to_integer<int>(img.bytes[24]), 8);
      EXPECT_EQ(std::to_integer<int>(img.bytes[25]), 6);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
    EXPECT_EQ(imageFor(*images, 16).width, 16);
    EXPECT_EQ(imageFor(*images, 30).width, 32);   // 125 % of 24
    EXPECT_EQ(imageFor(*images, 300).width, 256);
  }
  EXPECT_NE(files[0], files[1]);
}

TEST(TrayIcons, BrokenFilesAreRefused) {
  auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v) out.push_back(static_cast<std::byte>(b));
    return out;
  };
  // One entry of 4 bytes at offset 22, in a file of 26 bytes; then the same pointing past the end.
  auto good = bytes({0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4});
  auto images = parseIco(good);
  ASSERT_TRUE(images.has_value());
  EXPECT_EQ(images->at(0).bytes.size(), 4u);
  auto past = good;
  past[18] = std::byte{23};
  EXPECT_FALSE(parseIco(past).has_value());
  EXPECT_FALSE(parseIco(bytes({0, 0, 2, 0, 1, 0})).has_value());  // a cursor file
  EXPECT_FALSE(parseIco(bytes({0, 0, 1, 0, 3, 0})).has_value());  // directory cut short
}

}  // namespace
}  // namespace tolvane::tray::testing
