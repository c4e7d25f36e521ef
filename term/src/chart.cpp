// The chart widgets: scaling a window of values and turning levels into
// block and braille characters.
#include "term/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "term/width.hpp"

namespace term {
namespace {

// The last `count` finite values (fewer when there are fewer).
std::vector<double> window(std::span<const double> values, std::size_t count) {
  std::vector<double> shown;
  for (auto it = values.rbegin(); it != values.rend() && shown.size() < count; ++it)
    if (std::isfinite(*it)) shown.push_back(*it);
  std::reverse(shown.begin(), shown.end());
  return shown;
}

// Each value as a level in [0, levels - 1]; all equal values sit in the middle.
std::vector<int> scale(const std::vector<double>& values, int levels) {
  std::vector<int> out;
  if (values.empty() || levels <= 0) return out;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double span = *high - *low;
  for (double v : values) {
    if (span <= 0) {
      out.push_back((levels - 1) / 2);
    } else {
      out.push_back(static_cast<int>(std::lround((v - *low) / span * (levels - 1))));
    }
  }
  return out;
}

std::string utf8(char32_t code) {
  std::string out;
  append_utf8(out, code);
  return out;
}

void put(Buffer& buf, Rect area, std::uint16_t x, std::uint16_t y, const std::string& glyph,
         const Style& style) {
  const Rect clip = area.intersection(buf.area());
  if (x < clip.left() || x >= clip.right() || y < clip.top() || y >= clip.bottom()) return;
  Cell& cell = buf.at(x, y);
  cell.symbol = glyph;
  cell.set_style(style);
}

}  // namespace

void Sparkline::render(Rect area, Buffer& buf) const {
  if (area.is_empty()) return;
  static const char32_t BARS[] = {U'▁', U'▂', U'▃', U'▄', U'▅', U'▆', U'▇', U'█'};
  const std::vector<double> shown = window(values_, area.width);
  // Level 0 is one eighth of the bottom row; the top level fills every row.
  const std::vector<int> levels = scale(shown, area.height * 8);
  const std::uint16_t first = static_cast<std::uint16_t>(area.x + area.width - shown.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const int eighths = levels[i] + 1;
    const auto x = static_cast<std::uint16_t>(first + i);
    for (int row = 0; row < area.height; ++row) {
      const int in_row = std::clamp(eighths - row * 8, 0, 8);
      if (in_row == 0) break;
      const auto y = static_cast<std::uint16_t>(area.y + area.height - 1 - row);
      put(buf, area, x, y, utf8(BARS[in_row - 1]), style_);
    }
  }
}

void BrailleChart::render(Rect area, Buffer& buf) const {
  if (area.is_empty()) return;
  const std::size_t columns = std::size_t{area.width} * 2;
  const std::vector<double> shown = window(values_, columns);
  const int rows = area.height * 4;
  const std::vector<int> levels = scale(shown, rows);
  // Dot bits of a braille cell by (column within the cell, row from the top).
  static const std::uint8_t DOTS[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};
  std::vector<std::uint8_t> cells(std::size_t{area.width} * area.height, 0);
  const std::size_t first = columns - shown.size();
  auto dot = [&](std::size_t column, int level) {
    const int from_top = rows - 1 - level;
    const std::size_t cell = std::size_t(from_top / 4) * area.width + column / 2;
    cells[cell] |= DOTS[column % 2][from_top % 4];
  };
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::size_t column = first + i;
    dot(column, levels[i]);
    // Join to the previous point: fill this column up or down to one short
    // of its level, so a jump reads as a line rather than two dots.
    if (i > 0 && std::abs(levels[i] - levels[i - 1]) > 1) {
      const int step = levels[i] > levels[i - 1] ? 1 : -1;
      for (int level = levels[i - 1] + step; level != levels[i]; level += step) dot(column, level);
    }
  }
  for (std::uint16_t row = 0; row < area.height; ++row) {
    for (std::uint16_t col = 0; col < area.width; ++col) {
      const std::uint8_t bits = cells[std::size_t{row} * area.width + col];
      if (bits == 0) continue;
      put(buf, area, static_cast<std::uint16_t>(area.x + col),
          static_cast<std::uint16_t>(area.y + row), utf8(static_cast<char32_t>(0x2800 + bits)),
          style_);
    }
  }
}

}  // namespace term
