// Widgets rendered into a buffer, compared as whole screens plus the styles
// that carry meaning.
#include "term/widgets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/buffer.hpp"
#include "term/table.hpp"

namespace {

using term::Alignment;
using term::Block;
using term::Buffer;
using term::Color;
using term::Constraint;
using term::Line;
using term::Paragraph;
using term::Rect;
using term::Row;
using term::Style;
using term::Table;
using term::TableState;
using Lines = std::vector<std::string>;

TEST(BlockTest, BorderAndTitleWithInnerArea) {
  Buffer buf(Rect{0, 0, 12, 4});
  // The title is 12 cells long, but a block 10 wide has 8 between its corners, so it is cut to "
  // Orders ".
  const auto block = Block::bordered().title(" Orders (3) ").border_style(term::fg(Color::Cyan));
  block.render(Rect{1, 0, 10, 4}, buf);
  EXPECT_EQ(term::buffer_lines(buf), (Lines{
                                         " ┌ Orders ┐ ",
                                         " │        │ ",
                                         " │        │ ",
                                         " └────────┘ ",
                                     }));
  // One cell is taken from each side: x 1 + 1, y 0 + 1, width 10 - 2, height 4 - 2.
  EXPECT_EQ(block.inner(Rect{1, 0, 10, 4}), (Rect{2, 1, 8, 2}));
  // Two opposite corners, at the first and last cell of the area, stand for the whole border.
  EXPECT_EQ(buf.at(1, 0).fg, Color::Cyan);
  EXPECT_EQ(buf.at(10, 3).fg, Color::Cyan);
  // The title is drawn in the border's style unless its spans set their own.
  EXPECT_EQ(buf.at(3, 0).fg, Color::Cyan);
  // Drawn over the first block, whose cyan corner was on this very cell, so yellow can only come
  // from the title's own span.
  Block::bordered()
      .title(Line({{"T", term::fg(Color::Yellow)}}))
      .border_style(term::fg(Color::Cyan))
      .render(Rect{0, 0, 4, 2}, buf);
  EXPECT_EQ(buf.at(1, 0).fg, Color::Yellow);
}

TEST(BlockTest, TinyAreasDoNotOverflow) {
  Buffer buf(Rect{0, 0, 3, 3});
  // Two columns are both corners, which leaves no cell for the title.
  Block::bordered().title("long title").render(Rect{0, 0, 2, 1}, buf);
  // The area is cut to the buffer before the border is drawn. What is left is the single cell (2,
  // 2), where the four corners fall together and the bottom right one, drawn last, stays. Without
  // that cut the cell would show "┌".
  Block::bordered().render(Rect{2, 2, 5, 5}, buf);  // mostly outside the buffer
  // A block one row high has its top and bottom border on the same row (the
  // bottom corners win); nothing is written outside the areas given.
  EXPECT_EQ(term::buffer_lines(buf), (Lines{"└┘ ", "   ", "  ┘"}));
}

TEST(ParagraphTest, LinesAlignedAndClippedInsideTheBlock) {
  // Inside the border there are 12 x 3 cells for four lines, so the last line is not drawn at all.
  Buffer buf(Rect{0, 0, 14, 5});
  std::vector<Line> lines = {
      Line({{"  Equity ", term::fg(Color::Gray)}, {"-12.50", term::fg(Color::Red).with_bold()}}),
      Line("right").aligned(Alignment::Right),
      Line("mid").aligned(Alignment::Center),
      Line("this line is too long"),
  };
  // Alignment works on the 12 inner cells: "right" gets 7 blanks before it, and "mid" gets 4
  // before and 5 after, the odd cell going to the right. The first line is cut across its spans: 9
  // cells of label leave 3 for the number.
  Paragraph(lines).block(Block::bordered()).render(buf.area(), buf);
  EXPECT_EQ(term::buffer_lines(buf), (Lines{
                                         "┌────────────┐",
                                         "│  Equity -12│",
                                         "│       right│",
                                         "│    mid     │",
                                         "└────────────┘",
                                     }));
  // The second span starts at column 10: 1 for the border and 9 for the label. The cut must not
  // cost it its own style.
  EXPECT_EQ(buf.at(10, 1).style(), (Style{Color::Red, Color::Reset, true}));
  EXPECT_EQ(buf.at(3, 1).style(), (Style{Color::Gray, Color::Reset, false}));
}

TEST(ClearTest, PopupAreaLosesTheGlyphsAndColoursBeneath) {
  Buffer buf(Rect{0, 0, 6, 3});
  for (std::uint16_t y = 0; y < 3; ++y) buf.set_string(0, y, "######", term::bg(Color::Blue));
  // Covers columns 1 to 4 of the middle row. A popup drawn there next would otherwise let the old
  // text and background show through wherever it writes nothing.
  term::Clear{}.render(Rect{1, 1, 4, 1}, buf);
  EXPECT_EQ(term::buffer_lines(buf), (Lines{"######", "#    #", "######"}));
  EXPECT_EQ(buf.at(2, 1).bg, Color::Reset);
  EXPECT_EQ(buf.at(0, 1).bg, Color::Blue);
}

// A small positions-like table: two columns, header, highlight.
Table sample_table(std::size_t rows) {
  std::vector<Row> r;
  // Symbol and quantity both carry the row's index (row 2 is SYM2 with 20), so a screen tells
  // which rows were drawn.
  for (std::size_t i = 0; i < rows; ++i) {
    r.push_back(Row({Line("SYM" + std::to_string(i)), Line(std::to_string(i * 10))}));
  }
  return Table(std::move(r), {Constraint::percentage(50), Constraint::percentage(50)})
      .header(Row({Line("Symbol"), Line("Qty")}, term::fg(Color::Yellow).with_bold()))
      .block(Block::bordered())
      .highlight_style(term::bg(Color::Blue).with_fg(Color::White).with_bold())
      .highlight_symbol("▶ ");
}

TEST(TableTest, HeaderRowsAndSelectionAsAWholeScreen) {
  Buffer buf(Rect{0, 0, 17, 6});
  // The selected row comes first, then the offset, the index of the first visible row.
  TableState state{1, 0};
  sample_table(3).render(buf.area(), buf, state);
  // Inner width 15, indent 2, one gap: 12 cells split 6 and 6.
  EXPECT_EQ(term::buffer_lines(buf), (Lines{
                                         "┌───────────────┐",
                                         "│  Symbol Qty   │",
                                         "│  SYM0   0     │",
                                         "│▶ SYM1   10    │",
                                         "│  SYM2   20    │",
                                         "└───────────────┘",
                                     }));
  // Column 3 is the first header cell: the border and the two cells of indent come before it. The
  // header is indented with the rows so that the columns stay in line.
  EXPECT_EQ(buf.at(3, 1).style(), (Style{Color::Yellow, Color::Reset, true}));
  // Columns 1 to 15 are the full inner width, so the highlight must also cover the symbol, the gap
  // between the columns and the blanks after the text, but not the border.
  for (std::uint16_t x = 1; x < 16; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(buf.at(x, 3).style(), (Style{Color::White, Color::Blue, true}));
  }
  EXPECT_EQ(buf.at(1, 2).bg, Color::Reset);
}

TEST(TableTest, WithoutSelectionColumnsStartAtTheLeftEdge) {
  Buffer buf(Rect{0, 0, 17, 4});
  TableState state;
  sample_table(1).render(buf.area(), buf, state);
  // With nothing selected there is no indent for the symbol: 15 cells less one gap split into 7
  // and 7, which puts the second column 8 cells in.
  EXPECT_EQ(term::buffer_lines(buf)[1], "│Symbol  Qty    │");
  EXPECT_EQ(term::buffer_lines(buf)[2], "│SYM0    0      │");
}

TEST(TableTest, CellTextIsClippedAtItsColumnAndSpansKeepTheirStyle) {
  // Eleven cells less one gap give two columns of 5, so the first text is cut after "ABCDE" and
  // the gap keeps it apart from the second.
  Buffer buf(Rect{0, 0, 11, 1});
  TableState state;
  Table({Row({Line("ABCDEFGH"), Line({{"+1.5", term::fg(Color::Green)}})}, term::fg(Color::Gray))},
        {Constraint::percentage(50), Constraint::percentage(50)})
      .render(buf.area(), buf, state);
  EXPECT_EQ(term::buffer_lines(buf), Lines{"ABCDE +1.5 "});
  // The span's colour wins over the gray of its row.
  EXPECT_EQ(buf.at(6, 0).fg, Color::Green);
  EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
  EXPECT_EQ(buf.at(10, 0).fg, Color::Gray);  // the row style covers the whole row
}

TEST(TableTest, StateIsScrolledAndClampedSoTheSelectionStaysVisible) {
  struct Case {
    const char* name;
    std::size_t rows;
    TableState before;
    TableState after;
    std::string first_row;  // first visible data row
  };
  // A block of height 6 shows the header and 3 rows.
  const Case cases[] = {
      {"selection below the window scrolls down by as little as needed",
       10,
       {5, 0},
       {5, 3},
       "SYM3"},
      {"selection above the window scrolls up to it", 10, {1, 4}, {1, 1}, "SYM1"},
      {"selection inside the window keeps the offset", 10, {5, 4}, {5, 4}, "SYM4"},
      {"selection past the end moves to the last row", 4, {9, 0}, {3, 1}, "SYM1"},
      {"empty table drops the selection and the offset", 0, {2, 2}, {std::nullopt, 0}, ""},
      {"shrunk list leaves no blank rows at the bottom",
       5,
       {std::nullopt, 4},
       {std::nullopt, 2},
       "SYM2"},
      {"nothing selected keeps a valid offset", 10, {std::nullopt, 6}, {std::nullopt, 6}, "SYM6"},
  };
  // With three visible rows a selection below the window needs the offset selection - 3 + 1: row 5
  // gives 3, and row 9 of 4, first clamped to 3, gives 1. Without a selection the offset is held
  // to rows - 3 at most, so 5 rows turn an offset of 4 into 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, 17, 6});
    TableState state = c.before;
    // Rendering writes the corrected selection and offset back into `state`, so the next frame
    // starts from valid values.
    sample_table(c.rows).render(buf.area(), buf, state);
    EXPECT_EQ(state, c.after);
    const std::string row = term::buffer_lines(buf)[2];
    // An empty name would be found in every line, so the empty table looks for a blank row between
    // the borders instead.
    EXPECT_NE(row.find(c.first_row.empty() ? "│               │" : c.first_row), std::string::npos)
        << row;
  }
}

TEST(TableTest, RowBuilderIsAskedOnlyForVisibleRows) {
  std::vector<std::size_t> built;
  Table table;
  table.widths({Constraint::percentage(100)})
      .header(Row({Line("H")}))
      .rows(1000, [&built](std::size_t i) {
        // Records the index of each call, so the list below shows the order and would also show a
        // row built twice.
        built.push_back(i);
        return Row({Line("r" + std::to_string(i))});
      });
  Buffer buf(Rect{0, 0, 6, 4});
  // Four rows less the header leave three, so selecting row 500 moves the offset to 500 - 3 + 1 =
  // 498. The table must work that out before it asks for a row.
  TableState state{500, 0};
  table.render(buf.area(), buf, state);
  EXPECT_EQ(built, (std::vector<std::size_t>{498, 499, 500}));
  // A row is selected, but no highlight symbol was set, so the rows begin at column 0 without an
  // indent.
  EXPECT_EQ(term::buffer_lines(buf), (Lines{"H     ", "r498  ", "r499  ", "r500  "}));
}

}  // namespace
