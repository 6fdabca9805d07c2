#include "tray/pair_layout.h"

#include <gtest/gtest.h>

namespace tolvane::tray::testing {
namespace {

using namespace std::chrono_literals;

TEST(PairLayout, TheCodeFillsTheClientAreaAtEveryDPI) {
  struct Case {
    int width, height, dpi, modules;
    int cell, originX, originY;
    Rect text;
  };
  const Case cases[] = {
      // 96 DPI: 348 pixels for 37 modules (29 + quiet zone) gives 9-pixel modules.
      {380, 500, 96, 29, 9, 23, 16, {16, 357, 364, 484}},
      // 150 %: margin 24, text reserve 165.
      {570, 750, 144, 29, 14, 26, 24, {24, 554, 546, 726}},
      // A tall, narrow window: the width decides.
      {200, 900, 96, 21, 5, 27, 16, {16, 169, 184, 884}},
      // Too small for a module of a whole pixel: modules stay 1 pixel wide.
      {60, 130, 96, 25, 1, 13, 16, {16, 57, 44, 114}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.dpi);
    PairFrame f = pairFrame(c.width, c.height, c.dpi, c.modules, 4min);
    EXPECT_TRUE(f.code);
    EXPECT_EQ(f.cell, c.cell);
    EXPECT_EQ(f.originX, c.originX);
    EXPECT_EQ(f.originY, c.originY);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.colour, 0x202020u);
  }
}

TEST(PairLayout, CountdownThenTheExpiredText) {
  struct Case {
    base::Duration left;
    std::string tail;
  };
  const Case cases[] = {
      {5min, "5:00."}, {299500ms, "5:00."}, {299499ms, "4:59."}, {65s, "1:05."}, {1s, "0:01."}, {600ms, "0:01."},
  };
  const std::string head =
      "Scan this with your phone's camera, or in the Tolvane app choose Pair a Computer.\n\nWorks once, for the next ";
  for (const auto& c : cases) {
    EXPECT_EQ(pairFrame(380, 500, 96, 29, c.left).body, head + c.tail);
  }
  for (base::Duration left : {base::Duration::zero(), base::Duration(-3s)}) {
    PairFrame f = pairFrame(380, 500, 96, 29, left);
    EXPECT_FALSE(f.code);
    EXPECT_EQ(f.body, "This code has expired.\n\nChoose Pair a phone… from the Tolvane icon for a new one.");
    EXPECT_EQ(f.colour, 0x404040u);
    EXPECT_EQ(f.text, (Rect{16, 24, 364, 484}));  // the text moves up into the code's place
  }
}

TEST(PairLayout, ScaleFontAndPlacement) {
  EXPECT_EQ(scale(380, 96), 380);
  EXPECT_EQ(scale(16, 120), 20);
  EXPECT_EQ(scale(110, 168), 192);  // 192.5 rounded toward zero
  EXPECT_EQ(fontHeight(96, 10), -13);
  EXPECT_EQ(fontHeight(144, 10), -20);

  EXPECT_EQ(placement({0, 0, 1920, 1040}, 396, 539), (Rect{762, 250, 1158, 789}));
  EXPECT_EQ(placement({-1280, 0, 0, 984}, 397, 540), (Rect{-839, 222, -442, 762}));  // a monitor left of the main one
  EXPECT_EQ(placement({0, 40, 800, 600}, 900, 700), (Rect{0, 40, 900, 740}));        // larger than the work area
}

TEST(PairLayout, InvitesBecomeTheSmallestCodeAtLevelL) {
  // Version 1 at level L holds 17 bytes, version 2 holds 32.
  auto one = encodeQR(std::string(17, 'k'));
  auto two = encodeQR(std::string(18, 'k'));
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(one->size, 21);
  EXPECT_EQ(two->size, 25);
  ASSERT_EQ(one->dark.size(), 21u);
  // The finder pattern's corner modules are dark, the quiet separator after it light.
  EXPECT_TRUE(one->dark[0][0]);
  EXPECT_TRUE(one->dark[0][6]);
  EXPECT_FALSE(one->dark[0][7]);
  EXPECT_FALSE(encodeQR(std::string(3000, 'k')).has_value());  // more than any version holds
}

}  // namespace
}  // namespace tolvane::tray::testing
