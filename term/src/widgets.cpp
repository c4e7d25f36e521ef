// Block, Paragraph and the aligned-line helper they and the table share.
#include "term/widgets.hpp"

#include <algorithm>

#include "line_render.hpp"

namespace term {

// A line as wide as the row or wider skips the alignment and starts at the left edge, so its
// beginning is what stays visible and the limit given to `set_line` cuts off the end.
void render_line_in(Buffer& buf, Rect row, const Line& line, Alignment fallback) {
  if (row.is_empty()) return;
  const std::size_t w = line.width();
  std::uint16_t x = row.x;
  if (w < row.width) {
    const auto spare = static_cast<std::uint16_t>(row.width - w);
    switch (line.alignment.value_or(fallback)) {
      case Alignment::Left:
        break;
      case Alignment::Center:
        // An odd spare cell goes to the right: a line of 7 in a row of 10 leaves 3 and starts 1
        // cell in.
        x = static_cast<std::uint16_t>(x + spare / 2);
        break;
      case Alignment::Right:
        x = static_cast<std::uint16_t>(x + spare);
        break;
    }
  }
  buf.set_line(x, row.y, line, static_cast<std::size_t>(row.right() - x));
}

void Block::render(Rect area, Buffer& buf) const {
  area = buf.area().intersection(area);
  if (area.is_empty()) return;
  buf.set_style(area, style_);
  if (borders_) {
    const std::uint16_t l = area.x;
    const std::uint16_t r = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t t = area.y;
    const std::uint16_t b = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint16_t x = l; x <= r; ++x) {
      buf.set_string(x, t, "─", border_style_);
      buf.set_string(x, b, "─", border_style_);
    }
    for (std::uint16_t y = t; y <= b; ++y) {
      buf.set_string(l, y, "│", border_style_);
      buf.set_string(r, y, "│", border_style_);
    }
    // The corners come last because both loops above also draw on the corner cells. In an area one
    // row high, top and bottom coincide and the bottom corners win.
    buf.set_string(l, t, "┌", border_style_);
    buf.set_string(r, t, "┐", border_style_);
    buf.set_string(l, b, "└", border_style_);
    buf.set_string(r, b, "┘", border_style_);
  }
  // With borders the title needs at least 3 columns, which also keeps `width - 2` from reaching
  // zero or wrapping. It is drawn over the top edge between the corners: an area 10 wide at x = 3
  // gives it 8 cells from x = 4.
  if (title_ && area.width > (borders_ ? 2 : 0)) {
    const std::uint16_t inset = borders_ ? 1 : 0;
    const Rect row{static_cast<std::uint16_t>(area.x + inset), area.y,
                   static_cast<std::uint16_t>(area.width - 2 * inset), 1};
    render_line_in(buf, row, *title_, Alignment::Left);
  }
}

void Paragraph::render(Rect area, Buffer& buf) const {
  area = buf.area().intersection(area);
  if (area.is_empty()) return;
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }
  // Lines are neither wrapped nor scrolled; those beyond the inner height are not drawn.
  const std::size_t rows = std::min<std::size_t>(lines_.size(), inner.height);
  for (std::size_t i = 0; i < rows; ++i) {
    const Rect row{inner.x, static_cast<std::uint16_t>(inner.y + i), inner.width, 1};
    render_line_in(buf, row, lines_[i], alignment_.value_or(Alignment::Left));
  }
}

}  // namespace term
