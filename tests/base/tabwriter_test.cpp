#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/capture.h"
#include "base/tabwriter.h"

namespace tolvane::base {
namespace {

TEST(AlignColumns, DeviceTable) {
  EXPECT_EQ(alignColumns("NAME\tFINGERPRINT\tPAIRED\n"
                         "phone\tabcd1234\t2030-01-02 03:04\n"
                         "my long phone name\tzzzz9999\t2030-01-02 03:05\n"),
            "NAME                FINGERPRINT  PAIRED\n"
            "phone               abcd1234     2030-01-02 03:04\n"
            "my long phone name  zzzz9999     2030-01-02 03:05\n");
}

TEST(AlignColumns, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      {"no newline", "no newline"},
      {"a\tb", "a  b"},  // the text after the last tab is never padded
      {"a\tb\n", "a  b\n"},
      // Each column is measured over the consecutive lines that have it.
      {"a\tb\tc\naaa\tbbbb\nx\naa\tb\n", "a    b  c\naaa  bbbb\nx\naa  b\n"},
      // A line without the column ends the block, even when later lines have it again.
      {"aaaa\tb\nc\td\te\nf\n\ng\th\n", "aaaa  b\nc     d  e\nf\n\ng  h\n"},
      // The second column only spans the lines that reach it.
      {"a\tb\tc\naa\tbbb\tc\naaa\tb\n", "a    b    c\naa   bbb  c\naaa  b\n"},
      // Empty cells still take the padding.
      {"\tx\nyy\tz\n", "    x\nyy  z\n"},
      {"\t\tx\n", "    x\n"},
      {"a\t\nbbb\t\n", "a    \nbbb  \n"},
      // Widths count characters, not bytes.
      {"\u00e9t\u00e9\tx\nabcd\ty\n", "\u00e9t\u00e9   x\nabcd  y\n"},
      {"\u65e5\u672c\tx\nab\ty\n", "\u65e5\u672c  x\nab  y\n"},
      // The last line keeps its missing line break.
      {"a\tb\nccc\td", "a    b\nccc  d"},
  };
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.in), c.want) << c.in;
  EXPECT_EQ(alignColumns("a\tb\nccc\td\n", 1), "a   b\nccc d\n");
  EXPECT_EQ(alignColumns("a\tb\nccc\td\n", 0), "a  b\ncccd\n");
}

TEST(TabWriter, PiecesGiveTheSameTextAndBlocksGoOutEarly) {
  std::string out;
  std::vector<std::string> chunks;
  TabWriter w([&](std::string_view s) -> Result<void> {
    chunks.emplace_back(s);
    out.append(s);
    return ok();
  });
  const std::string text = "NAME\tID\nphone\tabc\nmy tablet\tx\n-- end of block --\nk\tv\nkey\tvalue";
  for (char c : text) ASSERT_TRUE(w.write(std::string_view(&c, 1)));
  // The first block is out once the line without tabs has ended; the rest waits.
  EXPECT_EQ(out, "NAME       ID\nphone      abc\nmy tablet  x\n-- end of block --\n");
  ASSERT_TRUE(w.printf("{}\n", "!"));  // ends the last line, which has a tab: still held
  EXPECT_EQ(out, "NAME       ID\nphone      abc\nmy tablet  x\n-- end of block --\n");
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(out, alignColumns(text + "!\n"));
  EXPECT_EQ(chunks.size(), 2u);
  ASSERT_TRUE(w.flush());  // nothing left
  EXPECT_EQ(chunks.size(), 2u);
}

TEST(TabWriter, OutputErrorsAreReturnedAndKept) {
  int calls = 0;
  TabWriter w([&](std::string_view) -> Result<void> {
    ++calls;
    return Error::make("disk full");
  });
  ASSERT_TRUE(w.write("a\tb\n"));  // still buffered
  auto r = w.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  EXPECT_FALSE(w.write("c\n"));
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(calls, 1);
}

TEST(TabWriter, WritesToAFile) {
  testing::Capture out;
  ASSERT_NE(out.file(), nullptr);
  {
    TabWriter w(out.file());
    ASSERT_TRUE(w.printf("{}\t{}\t{}\n", "NAME", "FINGERPRINT", "PAIRED"));
    ASSERT_TRUE(w.printf("{}\t{}\t{}\n", "phone", "abcd1234", "2030-01-02 03:04"));
    ASSERT_TRUE(w.flush());
  }
  EXPECT_EQ(out.text(),
            "NAME   FINGERPRINT  PAIRED\n"
            "phone  abcd1234     2030-01-02 03:04\n");
}

}  // namespace
}  // namespace tolvane::base
