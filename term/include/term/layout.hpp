// Splitting a rectangle into rows or columns by constraints.
//
// The solving rule, in this order:
//  1. Every Length(n) takes n cells and every Percentage(p) takes
//     floor(total * p / 100) cells, in the order given, each cut to what is
//     still left of the area.
//  2. Every Min(n) then takes n cells, in order, each cut to what is left.
//  3. Whatever is still left goes to the Min constraints, shared equally
//     (the first ones get one more cell when it does not divide evenly). When
//     there is no Min, each Percentage whose share was rounded down gets one
//     more cell, largest rounding first (ties: the earlier piece), and what is
//     then still left goes to the last piece, so the pieces always fill the
//     area (40% and 60% of 81 columns give 32 and 49; percentages that add up
//     to 90% leave the last tenth to the last piece).
// Pieces are placed one after the other from the area's start, so the
// result always lies inside the area; a piece can have size 0.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "term/rect.hpp"

namespace term {

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind;
  std::uint16_t value;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }

  friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Sizes for `total` cells by the rule above (exposed for the table columns).
std::vector<std::uint16_t> solve_sizes(const std::vector<Constraint>& constraints,
                                       std::uint16_t total);

class Layout {
 public:
  Layout(Direction direction, std::vector<Constraint> constraints)
      : direction_(direction), constraints_(std::move(constraints)) {}
  static Layout vertical(std::vector<Constraint> c) {
    return Layout(Direction::Vertical, std::move(c));
  }
  static Layout horizontal(std::vector<Constraint> c) {
    return Layout(Direction::Horizontal, std::move(c));
  }

  // One rectangle per constraint: rows (vertical) or columns (horizontal).
  std::vector<Rect> split(Rect area) const;

 private:
  Direction direction_;
  std::vector<Constraint> constraints_;
};

// A width x height rectangle (each cut to the area) centred in `area`; when
// it is wider or taller than the area it starts at the area's edge. Where
// popups go.
Rect popup_rect(std::uint16_t width, std::uint16_t height, Rect area);

}  // namespace term
