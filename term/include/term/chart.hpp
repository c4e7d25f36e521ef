// Small charts of a series of numbers: Sparkline (vertical bars of block
// characters, one column per value, eight levels per row) and BrailleChart (a
// line drawn with braille dots, two points per column and four levels per
// row). Both scale the values they show between their lowest and highest,
// draw the newest value at the right edge, and never write outside the Rect
// they are given. Values that are not finite are skipped.
// Pure rendering; one thread at a time per Buffer.
#pragma once

#include <span>

#include "term/buffer.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"

namespace term {

class Sparkline {
 public:
  explicit Sparkline(std::span<const double> values) : values_(values) {}
  Sparkline& style(Style s) {
    style_ = s;
    return *this;
  }
  // The last `area.width` values, one per column, right-aligned. The lowest
  // shown value gets one eighth of a row, the highest the full height; equal
  // values all stand at half height.
  void render(Rect area, Buffer& buf) const;

 private:
  std::span<const double> values_;
  Style style_{};
};

class BrailleChart {
 public:
  explicit BrailleChart(std::span<const double> values) : values_(values) {}
  BrailleChart& style(Style s) {
    style_ = s;
    return *this;
  }
  // The last `2 * area.width` values, two per column, right-aligned; each is
  // a dot at its scaled height, and the dots of neighbours are joined by a
  // vertical run so the line has no gaps. Equal values lie on the middle row.
  void render(Rect area, Buffer& buf) const;

 private:
  std::span<const double> values_;
  Style style_{};
};

}  // namespace term
