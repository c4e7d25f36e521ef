// The constraint solver behind Layout and the table columns (rule in layout.hpp).
#include "term/layout.hpp"

#include <algorithm>
#include <utility>

namespace term {

// Shares `total` cells among the constraints in passes: lengths and percentages claim theirs
// first, then minimums, and what remains goes to the minimums or, without any, to rounded
// percentages and the last piece. Unless the list is empty, the sizes add up to exactly `total`.
std::vector<std::uint16_t> solve_sizes(const std::vector<Constraint>& constraints,
                                       std::uint16_t total) {
  std::vector<std::uint16_t> sizes(constraints.size(), 0);
  std::uint32_t left = total;
  // Grants no more than is left, so `left` cannot wrap below zero and late claims may get 0.
  const auto take = [&left](std::uint32_t want) {
    const std::uint32_t got = std::min(want, left);
    left -= got;
    return static_cast<std::uint16_t>(got);
  };
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    if (c.kind == Constraint::Kind::Length) {
      sizes[i] = take(c.value);
    } else if (c.kind == Constraint::Kind::Percentage) {
      sizes[i] = take(static_cast<std::uint32_t>(total) * c.value / 100);
    }
  }
  // Minimums wait for the second pass, wherever they stand: with 10 cells, Min 8 before Length 5
  // ends up as 5 and 5.
  std::vector<std::size_t> mins;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::Min) {
      mins.push_back(i);
      sizes[i] = take(constraints[i].value);
    }
  }
  if (left == 0 || constraints.empty()) return sizes;
  if (mins.empty()) {
    // Rounding: percentages cut short by the floor get one more cell each,
    // largest cut first, before the last piece takes what is left.
    std::vector<std::pair<std::uint32_t, std::size_t>> cuts;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      const Constraint& c = constraints[i];
      const std::uint32_t rem = std::uint32_t{total} * c.value % 100;
      if (c.kind == Constraint::Kind::Percentage && rem != 0 &&
          sizes[i] == std::uint32_t{total} * c.value / 100) {
        cuts.emplace_back(rem, i);
      }
    }
    // Stable, so equal cuts favour the earlier piece: three 33% pieces of 10 cells start at 3
    // each, and the first becomes 4.
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [rem, i] : cuts) {
      if (left == 0) break;
      sizes[i] = static_cast<std::uint16_t>(sizes[i] + 1);
      --left;
    }
    // The last piece grows whatever its kind: Length 3 and Length 4 in 10 cells give 3 and 7.
    sizes.back() = static_cast<std::uint16_t>(sizes.back() + left);
    return sizes;
  }
  const std::uint32_t share = left / mins.size();
  // With 11 cells left and three minimums, they gain 4, 4 and 3.
  std::uint32_t extra = left % mins.size();
  for (std::size_t i : mins) {
    std::uint32_t add = share;
    if (extra > 0) {
      ++add;
      --extra;
    }
    sizes[i] = static_cast<std::uint16_t>(sizes[i] + add);
  }
  return sizes;
}

std::vector<Rect> Layout::split(Rect area) const {
  const bool vertical = direction_ == Direction::Vertical;
  // Only the split direction is solved; the pieces then lie end to end in constraint order, each
  // spanning the full other side.
  const auto sizes = solve_sizes(constraints_, vertical ? area.height : area.width);
  std::vector<Rect> out;
  out.reserve(sizes.size());
  std::uint16_t pos = vertical ? area.y : area.x;
  for (std::uint16_t s : sizes) {
    if (vertical) {
      out.push_back(Rect{area.x, pos, area.width, s});
    } else {
      out.push_back(Rect{pos, area.y, s, area.height});
    }
    pos = static_cast<std::uint16_t>(pos + s);
  }
  return out;
}

Rect popup_rect(std::uint16_t width, std::uint16_t height, Rect area) {
  const std::uint16_t w = std::min(width, area.width);
  const std::uint16_t h = std::min(height, area.height);
  // An oversized popup starts at the area's edge, since halving a negative gap would move it
  // outside. An odd gap leaves its spare cell on the right: width 4 in 9 starts at offset 2.
  const auto x =
      static_cast<std::uint16_t>(area.x + (width <= area.width ? (area.width - width) / 2 : 0));
  const auto y =
      static_cast<std::uint16_t>(area.y + (height <= area.height ? (area.height - height) / 2 : 0));
  return Rect{x, y, w, h};
}

}  // namespace term
