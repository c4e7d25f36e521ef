// Writing text into the cell buffer: clipping by display width, glyph
// widths, styles laid over each other.
#include "term/buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/text.hpp"
#include "term/width.hpp"

namespace {

using term::Buffer;
using term::Color;
using term::Rect;
using term::Style;

// The buffer tests make a small Buffer, write text or styles into it, and then compare either
// whole rows through buffer_lines or single cells through at. ClipCase holds one row of the
// clipping table, which is checked for both the resulting text and the returned column. Later
// tests cover the functions that describe how two screens differ, whose exact wording is compared,
// and the UTF-8 decoding and width counting of plain strings.
struct ClipCase {
  const char* name;
  std::uint16_t x;
  std::size_t max_width;
  std::string text;
  std::string row;        // the buffer's only row afterwards (width 8)
  std::uint16_t end_col;  // what set_stringn returns
};

// The returned column is the one after the last cell written, or the start column if nothing was
// written, even when that start lies outside (9 in a buffer 8 wide). For "a中" at column 6, the
// letter takes column 6 and 中 would need 7 and 8, so it is left out whole, column 7 stays blank
// and 7 is returned.
TEST(BufferTest, SetStringClipsByDisplayWidth) {
  const ClipCase cases[] = {
      {"fits", 0, 99, "abc", "abc     ", 3},
      {"cut at right edge", 5, 99, "abcdef", "     abc", 8},
      {"cut at max width", 1, 2, "abcdef", " ab     ", 3},
      {"screen glyphs are one cell each", 0, 99, "—…▌●½×↑↓", "—…▌●½×↑↓", 8},
      {"arrows and box drawing", 0, 99, "←→│┌─┐", "←→│┌─┐  ", 6},
      {"wide glyph takes two cells", 0, 99, "a中b", "a中b    ", 4},
      {"wide glyph that does not fit whole is left out", 6, 99, "a中", "      a ", 7},
      {"control characters are skipped", 0, 99, "a\tb\nc", "abc     ", 3},
      {"combining mark joins its base", 0, 99, "e\xCC\x81x", "e\xCC\x81x      ", 2},
      {"start past the right edge writes nothing", 9, 99, "abc", "        ", 9},
      {"zero max width writes nothing", 2, 0, "abc", "        ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A wide glyph appears once in the row text with no filler for its second cell, so "a中b" needs
    // only four spaces after it to make up 8 cells.
    Buffer buf(Rect{0, 0, 8, 1});
    EXPECT_EQ(buf.set_stringn(c.x, 0, c.text, c.max_width, Style{}), c.end_col);
    EXPECT_EQ(term::buffer_lines(buf), std::vector<std::string>{c.row});
  }
}

// 中 covers columns 0 and 1, 文 covers 2 and 3, and x stands in 4. Writing a at 1 blanks column 0,
// and writing b at 2 blanks column 3, because half a wide glyph cannot be shown.
TEST(BufferTest, OverwritingHalfOfAWideGlyphBlanksTheOtherHalf) {
  Buffer buf(Rect{0, 0, 6, 1});
  buf.set_string(0, 0, "中文x", Style{});
  buf.set_string(1, 0, "a", Style{});  // over the covered half of 中
  buf.set_string(2, 0, "b", Style{});  // over the first half of 文
  EXPECT_EQ(term::buffer_lines(buf), std::vector<std::string>{" ab x "});
}

TEST(BufferTest, RowsOutsideTheAreaAreIgnoredAndOffsetAreasUseAbsoluteCoordinates) {
  // The area covers columns 10 to 13 and rows 5 and 6, so rows 4 and 7 are the nearest ones
  // outside it on either side.
  Buffer buf(Rect{10, 5, 4, 2});
  buf.set_string(10, 4, "no", Style{});
  buf.set_string(10, 7, "no", Style{});
  // Only columns 12 and 13 are left in the row, so "okay" is cut to "ok".
  buf.set_string(12, 6, "okay", Style{});
  EXPECT_EQ(term::buffer_lines(buf), (std::vector<std::string>{"    ", "  ok"}));
  EXPECT_EQ(buf.at(12, 6).symbol, "o");
}

TEST(BufferTest, StylesArePatchedFieldByField) {
  Buffer buf(Rect{0, 0, 4, 1});
  buf.set_style(Rect{0, 0, 4, 1}, term::bg(Color::Blue).with_fg(Color::White));
  buf.set_string(0, 0, "ab", term::fg(Color::Red));
  // Bold covers columns 1 and 2, one cell with text and one without, to show that each keeps the
  // colours it already had.
  buf.set_style(Rect{1, 0, 2, 1}, term::bold());
  const auto& a = buf.at(0, 0);
  EXPECT_EQ(a.fg, Color::Red);
  EXPECT_EQ(a.bg, Color::Blue);  // kept: the text style sets no background
  EXPECT_FALSE(a.bold);
  const auto& b = buf.at(1, 0);
  EXPECT_EQ(b.style(), (Style{Color::Red, Color::Blue, true}));
  EXPECT_EQ(buf.at(2, 0).style(), (Style{Color::White, Color::Blue, true}));
  EXPECT_EQ(buf.at(3, 0).style(), (Style{Color::White, Color::Blue, false}));
}

TEST(BufferTest, LineSpansLayTheirStyleOverTheLineStyleAndShareTheWidth) {
  Buffer buf(Rect{0, 0, 7, 1});
  term::Line line({{"Bid ", term::fg(Color::Gray)}, {"10.00", term::fg(Color::Green)}},
                  term::bold());
  // The spans hold 9 characters for 7 cells: "Bid " uses 4, which leaves 3 for "10.00".
  EXPECT_EQ(buf.set_line(0, 0, line, 7), 7);
  EXPECT_EQ(term::buffer_lines(buf), std::vector<std::string>{"Bid 10."});
  // Gray comes from the span and bold from the line; the background stays Reset because neither
  // sets one.
  EXPECT_EQ(buf.at(0, 0).style(), (Style{Color::Gray, Color::Reset, true}));
  EXPECT_EQ(buf.at(6, 0).style(), (Style{Color::Green, Color::Reset, true}));
}

TEST(BufferTest, ResetAreaBlanksOnlyTheArea) {
  Buffer buf(Rect{0, 0, 4, 2});
  buf.set_string(0, 0, "abcd", term::fg(Color::Red));
  buf.set_string(0, 1, "efgh", term::fg(Color::Red));
  // The height of 5 runs past the two rows of the buffer and must be cut to them.
  buf.reset_area(Rect{1, 0, 2, 5});
  EXPECT_EQ(term::buffer_lines(buf), (std::vector<std::string>{"a  d", "e  h"}));
  EXPECT_EQ(buf.at(1, 1).fg, Color::Reset);
  EXPECT_EQ(buf.at(3, 1).fg, Color::Red);
}

TEST(BufferTest, DescribeDifferenceNamesTheRowAndTheCell) {
  Buffer a(Rect{0, 0, 3, 2});
  Buffer b(Rect{0, 0, 3, 2});
  // Equal buffers give an empty string, so a test can compare the result with "" and show the full
  // description on failure.
  EXPECT_EQ(term::describe_difference(a, b), "");
  b.set_string(1, 1, "x", term::fg(Color::Red));
  EXPECT_EQ(term::describe_difference(a, b),
            "row 1:\n  expected \"   \"\n  actual   \" x \"\n"
            "cell (1,1): expected \" \" fg=Reset bg=Reset, actual \"x\" fg=Red bg=Reset\n");
}

TEST(BufferTest, DescribeTextDifferenceReadsAGoldenScreenBlock) {
  Buffer buf(Rect{0, 0, 5, 3});
  buf.set_string(0, 0, "ab", Style{});
  buf.set_string(1, 1, "中", term::fg(Color::Red));  // styles are not compared
  // Trailing spaces, the leading line break and blank rows left out at the
  // bottom all match.
  EXPECT_EQ(term::describe_text_difference("\nab   \n 中\n", buf), "");
  EXPECT_EQ(term::describe_text_difference("ab\n 中", buf), "");
  EXPECT_EQ(term::describe_text_difference("\nab\n 中x\n", buf),
            "row 1:\n  expected \" 中x\"\n  actual   \" 中\"\n"
            "actual screen:\nab\n 中\n\n");
  // A row the screen does not have, and a row left out that is not blank.
  EXPECT_EQ(term::describe_text_difference("ab\n 中\n\nmore", buf),
            "row 3:\n  expected \"more\"\n  actual   \"<none>\"\n"
            "actual screen:\nab\n 中\n\n");
  // A left-out row counts as blank, which fails here because row 1 of the screen holds 中.
  EXPECT_EQ(term::describe_text_difference("ab", buf),
            "row 1:\n  expected \"\"\n  actual   \" 中\"\n"
            "actual screen:\nab\n 中\n\n");
}

TEST(WidthTest, DecodesMalformedUtf8AsReplacementOneByteAtATime) {
  struct Case {
    const char* name;
    std::string text;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC2\xBD", U'½', 2},
      {"three bytes", "\xE2\x80\x94", U'—', 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"truncated", "\xE2\x80", 0xFFFD, 1},
      {"bad continuation", "\xE2\x41\x41", 0xFFFD, 1},
      {"overlong slash", "\xC0\xAF", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"stray continuation", "\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Receives the number of bytes used. It is 1 for malformed input, so a caller moves on by one
    // byte and looks at the following ones afresh: after the bad \xE2 in "\xE2\x41\x41", both
    // letters can still be read.
    std::size_t len = 0;
    EXPECT_EQ(term::decode_utf8(c.text, 0, len), c.cp);
    EXPECT_EQ(len, c.len);
  }
  // The text has 20 characters of one column each; ½, × and → take several bytes but count once.
  EXPECT_EQ(term::display_width("Close ½ AAPL ×3 → ok"), 20u);
}

}  // namespace
