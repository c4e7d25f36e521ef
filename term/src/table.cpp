// Table drawing: state clamping and scrolling, column placement, rows.
#include "term/table.hpp"

#include <algorithm>

#include "line_render.hpp"
#include "term/width.hpp"

namespace term {

// Splits `inner` into one rectangle per width in `widths_`. With a selection, room for the
// highlight symbol is kept free at the left for the header and all rows, so the columns stay
// aligned. With width 20, a two-cell symbol and two columns spaced by 1, `solve_sizes` gets 20 - 2
// - 1 = 17 cells to share out.
std::vector<Rect> Table::column_areas(Rect inner, bool has_selection) const {
  const std::size_t indent =
      has_selection ? std::min<std::size_t>(display_width(highlight_symbol_), inner.width) : 0;
  const std::size_t avail = inner.width - indent;
  const std::size_t gaps = widths_.empty() ? 0 : widths_.size() - 1;
  // Capped at `avail`, because the unsigned subtraction below would wrap round if the gaps alone
  // were wider than the area.
  const std::size_t spacing = std::min<std::size_t>(gaps * column_spacing_, avail);
  const auto sizes = solve_sizes(widths_, static_cast<std::uint16_t>(avail - spacing));
  std::vector<Rect> cols;
  cols.reserve(sizes.size());
  std::size_t x = inner.x + indent;
  const std::size_t end = inner.right();
  for (std::uint16_t s : sizes) {
    // Columns that no longer fit start at the right edge with width 0, so `end - start` cannot
    // wrap and nothing is placed outside `inner`.
    const std::size_t start = std::min(x, end);
    const std::size_t w = std::min<std::size_t>(s, end - start);
    cols.push_back(Rect{static_cast<std::uint16_t>(start), inner.y, static_cast<std::uint16_t>(w),
                        inner.height == 0 ? std::uint16_t{0} : std::uint16_t{1}});
    x = start + w + column_spacing_;
  }
  return cols;
}

namespace {

// Draws only the pairs that exist: cells beyond the last column are dropped, and columns without a
// cell are left as they are. The y of `cols` is replaced, so one set of columns serves the whole
// frame.
void draw_row(Buffer& buf, const std::vector<Rect>& cols, std::uint16_t y, const Row& row) {
  const std::size_t n = std::min(cols.size(), row.cells.size());
  for (std::size_t c = 0; c < n; ++c) {
    Rect cell = cols[c];
    cell.y = y;
    cell.height = 1;
    render_line_in(buf, cell, row.cells[c], Alignment::Left);
  }
}

}  // namespace

void Table::render(Rect area, Buffer& buf, TableState& state) const {
  area = buf.area().intersection(area);
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }

  const std::size_t n = row_count();
  const std::size_t header_rows = header_ ? 1 : 0;
  const std::size_t visible = inner.height > header_rows ? inner.height - header_rows : 0;
  if (n == 0) {
    state.selected.reset();
    state.offset = 0;
  } else if (state.selected && *state.selected >= n) {
    state.selected = n - 1;
  }
  // Rows removed since the last frame must not leave blank rows under the
  // last one while earlier rows are scrolled away.
  state.offset = std::min(state.offset, n > visible ? n - visible : 0);
  if (state.selected && visible > 0) {
    const std::size_t sel = *state.selected;
    if (sel < state.offset) {
      state.offset = sel;
    } else if (sel >= state.offset + visible) {
      // Scrolls down just far enough to make the selection the last visible row: with 5 visible
      // rows and row 9 selected, the offset becomes 5 and rows 5 to 9 show.
      state.offset = sel - visible + 1;
    }
  }
  // Comes after the state is clamped, so the selection and offset are valid for the current rows
  // even when there is no room to draw.
  if (inner.is_empty()) return;

  const bool has_selection = state.selected.has_value();
  const auto cols = column_areas(inner, has_selection);
  if (header_) {
    buf.set_style(Rect{inner.x, inner.y, inner.width, 1}, header_->style);
    draw_row(buf, cols, inner.y, *header_);
  }
  const std::size_t last = std::min(n, state.offset + visible);
  for (std::size_t i = state.offset; i < last; ++i) {
    const auto y = static_cast<std::uint16_t>(inner.y + header_rows + (i - state.offset));
    const Rect line{inner.x, y, inner.width, 1};
    const Row row = row_at(i);
    buf.set_style(line, row.style);
    const bool selected = has_selection && *state.selected == i;
    if (selected) buf.set_stringn(inner.x, y, highlight_symbol_, inner.width, row.style);
    draw_row(buf, cols, y, row);
    // Comes after the cells, so the highlight also reaches the text they have just drawn and not
    // only the background.
    if (selected) buf.set_style(line, highlight_style_);
  }
}

}  // namespace term
