#include "invite_print.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qrcodegen.hpp>

namespace tolvane::agentcmd {
namespace {

namespace fs = std::filesystem;

// The module rows a half-block drawing stands for (true = dark), two per text line. Fails the
// test on any character other than the four the drawing may use or on ragged lines.
std::vector<std::vector<bool>> modules(const std::string& art) {
  std::vector<std::vector<bool>> rows;
  std::size_t pos = 0;
  while (pos < art.size()) {
    std::size_t end = art.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "last line has no line end";
    if (end == std::string::npos) break;
    std::string_view line(art.data() + pos, end - pos);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(true), bottom.push_back(true), i += 1;
      } else if (line.substr(i, 3) == "\u2588") {
        top.push_back(false), bottom.push_back(false), i += 3;
      } else if (line.substr(i, 3) == "\u2580") {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else if (line.substr(i, 3) == "\u2584") {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else {
        ADD_FAILURE() << "unexpected character in line " << rows.size() / 2 << ": " << line.substr(i);
        return {};
      }
    }
    if (!rows.empty()) {
      EXPECT_EQ(top.size(), rows.front().size()) << "ragged line " << rows.size() / 2;
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
    pos = end + 1;
  }
  return rows;
}

// What zbarimg reads from the grid drawn as an image (light modules white), or nullopt when
// zbarimg is not installed.
std::optional<std::string> decodeWithZbar(const std::vector<std::vector<bool>>& grid) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) return std::nullopt;
  const int scale = 6;
  const int n = static_cast<int>(grid.front().size());
  fs::path dir = fs::temp_directory_path() / ("tolvane-qr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path img = dir / "code.pgm";
  {
    std::ofstream out(img, std::ios::binary);
    out << "P5\n" << n * scale << " " << n * scale << "\n255\n";
    for (int y = 0; y < n * scale; ++y) {
      for (int x = 0; x < n * scale; ++x) out.put(grid[y / scale][x / scale] ? char(0) : char(255));
    }
  }
  std::string cmd = "/usr/bin/zbarimg -q --raw '" + img.string() + "' 2>/dev/null";
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  fs::remove_all(dir);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The error-correction level from the format bits next to the top-left finder (1 = L).
int formatLevel(const std::vector<std::vector<bool>>& grid, int quiet) {
  auto at = [&](int x, int y) { return grid[quiet + y][quiet + x] ? 1 : 0; };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6;
  bits |= at(8, 8) << 7;
  bits |= at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  return (bits ^ 0x5412) >> 13;
}

const std::string uri =
    "tolvane-pair:1?k=MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6V1i0y4m3cX6zT0kq3bJrY9fCkR8p3yQ2hQd0d3sH2uXQ8yTz0ZbE8j1rH"
    "oX8sU5vXyZk3fL4pQ2m1nR7tW0aA&n=Kitchen+PC+%26+%C3%A9t%C3%A9&p=rdp&r=wss%3A%2F%2Frelay.example.net&s="
    "q83vEjRWeJq8s7zN3v8AEQ";

TEST(PrintInvite, CodeDecodesToTheTextAtLevelLWithAQuietZoneOfFour) {
  // A real invite, and a short text that would fit a higher level in the same version.
  for (const std::string& text : {uri, std::string("tolvane")}) {
    SCOPED_TRACE(text);
    std::string art = qrHalfBlocks(text);
    auto grid = modules(art);
    ASSERT_FALSE(grid.empty());
    const int edge = static_cast<int>(grid.front().size());
    const int size = edge - 8;
    ASSERT_EQ((size - 17) % 4, 0) << "not a QR code size: " << size;
    const int version = (size - 17) / 4;
    // Half blocks: ceil(edge / 2) lines; the half row below the last one is drawn dark.
    ASSERT_EQ(static_cast<int>(grid.size()), edge + 1);
    for (bool m : grid.back()) EXPECT_TRUE(m);
    grid.pop_back();

    for (int i = 0; i < edge; ++i) {
      for (int q = 0; q < 4; ++q) {
        EXPECT_FALSE(grid[q][i]) << "top quiet zone";
        EXPECT_FALSE(grid[edge - 1 - q][i]) << "bottom quiet zone";
        EXPECT_FALSE(grid[i][q]) << "left quiet zone";
        EXPECT_FALSE(grid[i][edge - 1 - q]) << "right quiet zone";
      }
    }
    // The code starts right inside the quiet zone: the finders' dark corners.
    EXPECT_TRUE(grid[4][4]);
    EXPECT_TRUE(grid[4][edge - 5]);
    EXPECT_TRUE(grid[edge - 5][4]);

    EXPECT_EQ(formatLevel(grid, 4), 1) << "error correction is not level L";
    // Smallest version: one version less cannot hold the text at level L.
    if (version > 1) {
      EXPECT_THROW(qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                                     qrcodegen::QrCode::Ecc::LOW, 1, version - 1, -1, false),
                   qrcodegen::data_too_long);
    }

    auto decoded = decodeWithZbar(grid);
    if (!decoded) GTEST_SKIP() << "zbarimg is not installed";
    EXPECT_EQ(*decoded, text);
  }
}

TEST(PrintInvite, WritesTheTextsAroundTheCode) {
  std::string text = inviteText(uri);
  const std::string head =
      "\nScan with the phone's camera, or in Tolvane with Pair a Computer (valid 5 minutes, one phone):\n";
  const std::string tail = "\nOr pair a desktop client with:\n  " + uri + "\n\n";
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()), qrHalfBlocks(uri));

  // printInvite writes exactly that.
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  printInvite(uri, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), text);
  std::free(buf);
}

TEST(PrintInvite, TextTooLongForAnyCodeStillShowsTheURI) {
  std::string huge = "tolvane-pair:1?n=" + std::string(8000, 'x');
  EXPECT_EQ(qrHalfBlocks(huge), "");
  std::string text = inviteText(huge);
  EXPECT_NE(text.find("  " + huge + "\n\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::agentcmd
