// The cell grid every widget draws into. A Buffer covers a Rect of the screen
// (absolute coordinates); writing outside it is clipped, never an error.
// Rendering into a Buffer is pure, so screens are tested without a terminal.
// One thread at a time (the UI thread in the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/rect.hpp"
#include "term/style.hpp"

namespace term {

struct Line;

// One screen cell: the glyph drawn there (UTF-8 text, normally one code
// point plus any combining marks) and its resolved style. The cell to the
// right of a two-cell glyph holds the empty symbol: it is covered.
struct Cell {
  std::string symbol = " ";
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;

  // Lays `s` over this cell's style.
  void set_style(const Style& s) {
    if (s.fg) fg = *s.fg;
    if (s.bg) bg = *s.bg;
    if (s.bold) bold = *s.bold;
  }
  Style style() const { return Style{fg, bg, bold}; }
  void reset() { *this = Cell{}; }

  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  // A buffer of blank, unstyled cells over `area`.
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Cells in rows, left to right, top to bottom.
  const std::vector<Cell>& content() const { return cells_; }

  // The cell at absolute position (x, y), which must lie inside area().
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index_of(x, y)]; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index_of(x, y)]; }
  std::size_t index_of(std::uint16_t x, std::uint16_t y) const {
    return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width +
           static_cast<std::uint16_t>(x - area_.x);
  }

  // Writes `text` from (x, y) in `style`, at most `max_width` cells and never
  // past the buffer's right edge. A glyph that does not fit whole is left out.
  // Control characters are skipped. Returns the column after the last cell
  // written (x when nothing was written).
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                            std::size_t max_width, const Style& style);
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  // Writes a styled line (each span's style laid over the line's style).
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width);

  // Lays `style` over every cell of `area` (clipped to the buffer).
  void set_style(Rect area, const Style& style);

  // Every cell back to blank and unstyled.
  void reset();
  // Resets the cells of `area` (clipped) to blank and unstyled.
  void reset_area(Rect area);
  // Changes the covered area; all cells become blank.
  void resize(Rect area);

 private:
  Rect area_{};
  std::vector<Cell> cells_;
};

// The buffer as one text per row (covered cells contribute nothing, so a row
// of plain text reads back as written). For tests and debugging.
std::vector<std::string> buffer_lines(const Buffer& buffer);

// A readable description of where two buffers differ: the rows that differ
// as text, then up to `max_cells` cells whose symbol or style differ. Empty
// when the buffers are equal.
std::string describe_difference(const Buffer& expected, const Buffer& actual,
                                std::size_t max_cells = 20);

// The buffer's text against a golden screen written as a block of text, one
// line per row, so a test reads like the screen it expects. A leading line
// break is skipped (the block may start on the line after its opening
// quote), trailing spaces count for nothing on either side, and rows the
// block leaves out at the bottom must be blank. Empty when they match;
// otherwise each differing row, then the whole actual screen to compare by
// eye or paste.
std::string describe_text_difference(std::string_view expected, const Buffer& actual);

}  // namespace term
