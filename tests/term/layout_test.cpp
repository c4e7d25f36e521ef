// The layout solving rule: fixed sizes first, Min takes the rest, the last
// piece takes rounding leftovers when there is no Min.
#include "term/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using term::Constraint;
using term::Rect;

// Checks how a length is divided among constraints, first as plain sizes from solve_sizes and then
// as rectangles from Layout, where one split is applied to a piece of another. A last test places
// popups in the middle of an area. The tables include totals too small for the request and empty
// input.
TEST(LayoutTest, SolveSizes) {
  struct Case {
    const char* name;
    std::vector<Constraint> constraints;
    std::uint16_t total;
    std::vector<std::uint16_t> sizes;
  };
  const auto L = Constraint::length;
  const auto M = Constraint::min;
  const auto P = Constraint::percentage;
  // Percentages are rounded down first, then spare cells go back one each by largest lost
  // fraction. In the case of 50 cells, the 7% pieces (3.5) and the 9% piece (4.5) each gain one,
  // which makes 47, and the last piece takes the remaining 3, going from 5 to 8.
  const Case cases[] = {
      {"screen rows at 24", {L(1), L(4), L(1), M(6), L(1)}, 24, {1, 4, 1, 17, 1}},
      {"screen rows at the minimum", {L(1), L(4), L(1), M(6), L(1)}, 13, {1, 4, 1, 6, 1}},
      {"too short: Min gives way first", {L(1), L(4), L(1), M(6), L(1)}, 10, {1, 4, 1, 3, 1}},
      {"too short for the lengths: later pieces are cut", {L(4), L(4), L(4)}, 9, {4, 4, 1}},
      {"percentages filling with rounding to the last", {P(40), P(60)}, 81, {32, 49}},
      {"percentages of an even width", {P(40), P(60)}, 100, {40, 60}},
      {"percentages rounded down get a cell back, largest rounding first",
       {P(10), P(7), P(7), P(7), P(8), P(8), P(9), P(12), P(12), P(10)},
       50,
       {5, 4, 4, 4, 4, 4, 5, 6, 6, 8}},
      {"rounding ties go to the earlier piece", {P(25), P(25), P(25), P(25)}, 6, {2, 2, 1, 1}},
      {"two Min share the rest, the first gets the odd cell", {M(1), L(2), M(1)}, 9, {4, 2, 3}},
      {"lengths short of the total leave the rest to the last", {L(2), L(3)}, 10, {2, 8}},
      {"zero total", {L(2), M(3), P(50)}, 0, {0, 0, 0}},
      {"no constraints", {}, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term::solve_sizes(c.constraints, c.total), c.sizes);
  }
}

TEST(LayoutTest, SplitPlacesPiecesOneAfterTheOtherInsideTheArea) {
  const Rect area{2, 3, 81, 20};
  const auto rows =
      term::Layout::vertical({Constraint::length(1), Constraint::min(6), Constraint::length(1)})
          .split(area);
  EXPECT_EQ(rows, (std::vector<Rect>{{2, 3, 81, 1}, {2, 4, 81, 18}, {2, 22, 81, 1}}));
  // Splits the middle row, so the columns start at its y of 4. Of 81 cells the first gets 32,
  // which puts the second at x = 2 + 32 = 34.
  const auto cols =
      term::Layout::horizontal({Constraint::percentage(40), Constraint::percentage(60)})
          .split(rows[1]);
  EXPECT_EQ(cols, (std::vector<Rect>{{2, 4, 32, 18}, {34, 4, 49, 18}}));
}

// The size is cut to the area first, then half the space left, rounded down, is added to the
// area's corner: a width of 41 in 80 starts at 19, and 20 in an area 40 wide at x = 5 starts at
// 15.
TEST(LayoutTest, PopupsAreCentredAndCutToTheArea) {
  struct Case {
    std::uint16_t width, height;
    Rect area;
    Rect expected;
  };
  const Case cases[] = {
      {40, 10, {0, 0, 80, 24}, {20, 7, 40, 10}}, {41, 9, {0, 0, 80, 24}, {19, 7, 41, 9}},
      {86, 8, {0, 0, 60, 24}, {0, 8, 60, 8}},    {20, 30, {5, 2, 40, 20}, {15, 2, 20, 20}},
      {0, 0, {0, 0, 10, 10}, {5, 5, 0, 0}},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the requested size identifies a failing one.
    SCOPED_TRACE(testing::PrintToString(c.width) + "x" + testing::PrintToString(c.height));
    EXPECT_EQ(term::popup_rect(c.width, c.height, c.area), c.expected);
  }
}

}  // namespace
