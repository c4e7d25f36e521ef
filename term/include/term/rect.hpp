// Rectangles of terminal cells. Pure values; any thread.
#pragma once

#include <algorithm>
#include <cstdint>

namespace term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr bool is_empty() const { return width == 0 || height == 0; }
  constexpr std::uint16_t left() const { return x; }
  // One past the last column / row (saturating at the 16-bit limit).
  constexpr std::uint16_t right() const {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{x} + width, 0xFFFF));
  }
  constexpr std::uint16_t top() const { return y; }
  constexpr std::uint16_t bottom() const {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{y} + height, 0xFFFF));
  }
  constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
    return px >= x && px < right() && py >= y && py < bottom();
  }
  // The overlap of two rectangles; empty (width or height 0) when they do not meet.
  constexpr Rect intersection(const Rect& o) const {
    std::uint16_t x1 = std::max(x, o.x);
    std::uint16_t y1 = std::max(y, o.y);
    std::uint16_t x2 = std::min(right(), o.right());
    std::uint16_t y2 = std::min(bottom(), o.bottom());
    if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
    return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
  }
  // The rectangle shrunk by `m` cells on every side (never below zero size).
  constexpr Rect inner(std::uint16_t m) const {
    if (width < 2 * m || height < 2 * m) {
      return Rect{static_cast<std::uint16_t>(x + std::min<std::uint16_t>(m, width / 2)),
                  static_cast<std::uint16_t>(y + std::min<std::uint16_t>(m, height / 2)), 0, 0};
    }
    return Rect{static_cast<std::uint16_t>(x + m), static_cast<std::uint16_t>(y + m),
                static_cast<std::uint16_t>(width - 2 * m),
                static_cast<std::uint16_t>(height - 2 * m)};
  }

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace term
