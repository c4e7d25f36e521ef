// The chart widgets rendered into buffers and compared as whole screens:
// scaling, right alignment of the newest value, multi-row bars, braille dots
// joined across a jump, flat series, skipped non-finite values and clipping.
#include "term/chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "term/buffer.hpp"

namespace {

using term::Buffer;
using term::Rect;
using Lines = std::vector<std::string>;

// The helpers draw a series into an empty buffer and return its rows, which the tests compare with
// screens written out as text. The drawing area and the screen are separate arguments, so a chart
// that writes outside its area, or an area that reaches past the buffer, shows up in the
// comparison. One test looks at cell colours instead, which the row text does not carry.
Lines spark(std::vector<double> values, Rect area, Rect screen) {
  Buffer buf(screen);
  term::Sparkline(values).render(area, buf);
  return term::buffer_lines(buf);
}

Lines braille(std::vector<double> values, Rect area, Rect screen) {
  Buffer buf(screen);
  term::BrailleChart(values).render(area, buf);
  return term::buffer_lines(buf);
}

// The lowest drawn value still gets one eighth and the highest fills the height, so 0, 4, 8 in one
// row become levels 1, 5 and 8. Values too old to fit do not affect the scale, but those cut off
// by the buffer do: of 0 to 3, the visible 1 stands at level 3.
TEST(SparklineTest, WholeScreens) {
  // Skipped values leave no gap: the two finite ones move together to the right edge.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;
    Rect area;
    Rect screen;
    Lines expected;
  };
  const Case cases[] = {
      {"eight levels", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 8, 1}, {0, 0, 8, 1}, {"▁▂▃▄▅▆▇█"}},
      {"newest at the right", {0, 1}, {0, 0, 3, 2}, {0, 0, 3, 2}, {"  █", " ▁█"}},
      {"only the last values fit", {9, 9, 0, 4, 8}, {1, 0, 3, 1}, {0, 0, 5, 1}, {" ▁▅█ "}},
      {"flat stands at half height", {5, 5, 5}, {0, 0, 3, 1}, {0, 0, 3, 1}, {"▄▄▄"}},
      {"two rows, eighths in the top row", {0, 10, 20}, {0, 0, 3, 2}, {0, 0, 3, 2}, {" ▁█", "▁██"}},
      {"not-a-number is skipped", {1, nan, 2, INFINITY}, {0, 0, 3, 1}, {0, 0, 3, 1}, {" ▁█"}},
      {"nothing to draw", {}, {0, 0, 3, 1}, {0, 0, 3, 1}, {"   "}},
      {"clipped by the buffer", {0, 1, 2, 3}, {2, 0, 4, 1}, {0, 0, 4, 1}, {"  ▁▃"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spark(c.values, c.area, c.screen), c.expected);
  }
}

TEST(SparklineTest, StyleOnDrawnCellsOnly) {
  Buffer buf(Rect{0, 0, 3, 1});
  const std::vector<double> values{1, 2};
  term::Sparkline(values).style(term::fg(term::Color::Green)).render(Rect{0, 0, 3, 1}, buf);
  // Two values in three columns leave column 0 undrawn, so it must keep the colour of a default
  // cell.
  EXPECT_EQ(buf.at(0, 0).fg, term::Cell{}.fg);
  EXPECT_EQ(buf.at(1, 0).fg, term::Color::Green);
  EXPECT_EQ(buf.at(2, 0).fg, term::Color::Green);
}

// A braille cell is two dots wide and four high, so two cells take four points. In a jump, the
// later point's column is filled towards the earlier one: for 0 then 7 over eight dot rows, the
// left column has only its bottom dot and the right one has all but the bottom.
TEST(BrailleChartTest, WholeScreens) {
  struct Case {
    const char* name;
    std::vector<double> values;
    Rect area;
    Lines expected;
  };
  const Case cases[] = {
      {"a rising line, two points per cell", {0, 1, 2, 3}, {0, 0, 2, 1}, {"⡠⠊"}},
      {"a jump is joined", {0, 7}, {0, 0, 1, 2}, {"⢸", "⡸"}},
      {"flat lies in the middle", {3, 3}, {0, 0, 1, 1}, {"⠤"}},
      {"a short series starts one dot in, joined downwards", {5, 0, 3}, {0, 0, 2, 1}, {"⠈⡶"}},
      {"only the last two values per column fit", {0, 9, 9, 9, 0, 1, 2, 3}, {0, 0, 2, 1}, {"⡠⠊"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(braille(c.values, c.area, c.area), c.expected);
  }
}

// Only the last four values fit in two cells, and 4 to 7 scaled among themselves give the same
// line as 0 to 3.
TEST(BrailleChartTest, StaysInsideItsArea) {
  // A chart in the middle of a larger screen writes nothing around it.
  EXPECT_EQ(braille({0, 1, 2, 3, 4, 5, 6, 7}, Rect{1, 1, 2, 1}, Rect{0, 0, 4, 3}),
            (Lines{"    ", " ⡠⠊ ", "    "}));
}

}  // namespace
