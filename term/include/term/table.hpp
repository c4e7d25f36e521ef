// A table with a header row, column widths by constraints, a selected row
// with a highlight style and symbol, and scrolling that keeps the selection
// visible. The selection and the scroll offset live in the caller's
// TableState, which render() adjusts.
//
// Rows can be given all at once, or as a count plus a function that builds
// row i: then only the rows that are visible are ever built, which keeps the
// cost of a frame independent of the number of rows.
// Pure rendering; one thread at a time per Buffer and TableState.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "term/layout.hpp"
#include "term/style.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"

namespace term {

struct TableState {
  std::optional<std::size_t> selected;
  // The first row drawn.
  std::size_t offset = 0;

  void select(std::optional<std::size_t> index) {
    selected = index;
    if (!index) offset = 0;
  }
  friend bool operator==(const TableState&, const TableState&) = default;
};

// One table row: one Line per column (its spans keep their styles) and the
// row style laid under all of them.
struct Row {
  std::vector<Line> cells;
  Style style{};

  Row() = default;
  Row(std::vector<Line> c, Style s = {}) : cells(std::move(c)), style(s) {}
};

class Table {
 public:
  using RowBuilder = std::function<Row(std::size_t)>;

  Table() = default;
  Table(std::vector<Row> rows, std::vector<Constraint> widths)
      : rows_(std::move(rows)), widths_(std::move(widths)) {}

  // Rows built on demand: `count` rows, row i made by `build(i)` when drawn.
  Table& rows(std::size_t count, RowBuilder build) {
    rows_.clear();
    row_count_ = count;
    build_ = std::move(build);
    return *this;
  }
  Table& rows(std::vector<Row> r) {
    rows_ = std::move(r);
    build_ = nullptr;
    return *this;
  }
  Table& widths(std::vector<Constraint> w) {
    widths_ = std::move(w);
    return *this;
  }
  Table& header(Row h) {
    header_ = std::move(h);
    return *this;
  }
  Table& block(Block b) {
    block_ = std::move(b);
    return *this;
  }
  // Laid over the whole area before anything is drawn.
  Table& style(Style s) {
    style_ = s;
    return *this;
  }
  // Laid over the selected row, across its full width.
  Table& highlight_style(Style s) {
    highlight_style_ = s;
    return *this;
  }
  // Drawn at the start of the selected row. While a row is selected every row
  // is indented by the symbol's width, so the columns do not move.
  Table& highlight_symbol(std::string s) {
    highlight_symbol_ = std::move(s);
    return *this;
  }
  Table& column_spacing(std::uint16_t n) {
    column_spacing_ = n;
    return *this;
  }

  std::size_t row_count() const { return build_ ? row_count_ : rows_.size(); }

  // Draws the block, the header on the first inner row and as many rows as
  // fit below it, starting at state.offset. Before drawing, the state is made
  // consistent: a selection past the last row moves to the last row (or to
  // none for an empty table); the offset is lowered so no empty space is left
  // below the last row when rows were removed, and moved so the selected row
  // is visible (scrolling by as little as needed).
  //
  // Columns: the width left after the highlight indent is reduced by the
  // column spacing between columns, split by the width constraints (the
  // layout rule of layout.hpp), and the columns are placed left to right with
  // the spacing between them. A cell's text is clipped at its column width.
  void render(Rect area, Buffer& buf, TableState& state) const;

  // The column rectangles (x and width) a row in `inner` would use, with or
  // without a selection. Exposed for tests of the placement rule.
  std::vector<Rect> column_areas(Rect inner, bool has_selection) const;

 private:
  Row row_at(std::size_t i) const { return build_ ? build_(i) : rows_[i]; }

  std::vector<Row> rows_;
  std::size_t row_count_ = 0;
  RowBuilder build_;
  std::vector<Constraint> widths_;
  std::optional<Row> header_;
  std::optional<Block> block_;
  Style style_{};
  Style highlight_style_{};
  std::string highlight_symbol_;
  std::uint16_t column_spacing_ = 1;
};

}  // namespace term
