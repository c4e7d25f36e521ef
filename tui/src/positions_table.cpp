// The positions table and its title (see positions_table.hpp).
#include "positions_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <term/layout.hpp>
#include <term/table.hpp>
#include <term/widgets.hpp>
#include <term/width.hpp>

#include "app.hpp"
#include "render.hpp"
#include "screen_memory.hpp"
#include "screen_styles.hpp"

namespace quorell::tui {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

using screen_style::DIM;
using screen_style::GREY;
using screen_style::HIGHLIGHT;
using screen_style::WHITE;
constexpr std::size_t COLUMN_SPACING = 1;

enum Column : std::size_t { SYMBOL, QTY, COST, BASIS, OPEN_PNL, ACTION, COLUMNS };

constexpr std::array<const char*, COLUMNS> HEADERS = {"Symbol",     "Qty",      "Cost",
                                                      "Cost Basis", "Open P&L", ""};
constexpr const char* ACTION_HINT = "x:close";

// Most useful first. The symbol may be cut (it comes after the quantity's
// whole width); the P&L is what the table is looked at for; the cost is the
// quantity times the cost basis and goes first when room is short.
const std::vector<std::size_t> PRIORITY = {SYMBOL, QTY, OPEN_PNL, BASIS, ACTION, COST};

// One position's cells as text, made once per frame: the column widths
// depend on all of them.
struct PositionCells {
  std::array<std::string, COLUMNS> text;
  double quantity = 0;
  std::optional<double> open_pnl;
  bool active = false;
};

std::string signed_amount(double value) { return fmt::format("{:+.2f}", value); }

PositionCells position_cells(const App& app, const Position& p) {
  PositionCells cells;
  const std::string symbol = position_symbol(p);
  cells.active = app.active_symbol && symbol == *app.active_symbol;
  cells.quantity = p.quantity.value_or(0.0);
  cells.open_pnl = unrealised_pnl(app, p);
  const bool open = cells.quantity != 0.0;
  cells.text[SYMBOL] = symbol;
  cells.text[QTY] = fmt::format("{:.1f}", cells.quantity);
  cells.text[COST] = fmt(p.cost);
  cells.text[BASIS] = fmt(p.cost_basis);
  // A flat position has nothing open; an open one without a live quote
  // shows that its P&L is not known.
  cells.text[OPEN_PNL] = cells.open_pnl ? signed_amount(*cells.open_pnl) : open ? "--" : "";
  cells.text[ACTION] = open ? ACTION_HINT : "";
  return cells;
}

Span cell_span(const PositionCells& cells, std::size_t column, bool focused) {
  const std::string& text = cells.text[column];
  switch (column) {
    case SYMBOL:
      return Span(text, term::fg(cells.active ? Color::Cyan : Color::White).with_bold());
    case QTY:
      return Span(text, term::fg(cells.quantity >= 0 ? Color::Green : Color::Red).with_bold());
    case OPEN_PNL:
      if (!cells.open_pnl) return Span(text, DIM);
      return Span(text, term::fg(*cells.open_pnl >= 0 ? Color::Green : Color::Red));
    case ACTION:
      // The hint is for the focused table; its room is kept either way so
      // the columns do not move when the focus does.
      return Span(focused ? text : std::string(), GREY);
    default:
      return Span(text, WHITE);
  }
}

}  // namespace

std::vector<std::size_t> column_widths(const std::vector<std::size_t>& needs,
                                       const std::vector<std::size_t>& priority, std::size_t width,
                                       std::size_t spacing) {
  std::vector<std::size_t> widths(needs.size(), 0);
  std::vector<bool> drawn(needs.size(), false);
  std::size_t used = 0;
  std::size_t count = 0;
  // The cells a further column takes: its own and the gap before it.
  const auto cost = [&](std::size_t w) { return w + (count > 0 ? spacing : 0); };
  const auto take = [&](std::size_t column, std::size_t w) {
    used += cost(w);
    widths[column] = w;
    drawn[column] = true;
    ++count;
  };
  if (priority.empty()) return widths;
  const std::size_t cut = priority[0];
  if (priority.size() > 1 && needs[priority[1]] <= width) take(priority[1], needs[priority[1]]);
  // The column that may be cut: whole when it fits, else what is left.
  if (used + cost(needs[cut]) <= width) {
    take(cut, needs[cut]);
  } else if (used + cost(0) < width) {
    take(cut, width - used - cost(0));
  }
  for (std::size_t i = 2; i < priority.size(); ++i) {
    const std::size_t column = priority[i];
    if (needs[column] > 0 && used + cost(needs[column]) <= width) take(column, needs[column]);
  }
  if (count == 0 || used >= width) return widths;
  const std::size_t left = width - used;
  std::size_t nth = 0;
  for (std::size_t column = 0; column < needs.size(); ++column) {
    if (!drawn[column]) continue;
    widths[column] += left / count + (nth < left % count ? 1 : 0);
    ++nth;
  }
  return widths;
}

Line positions_title(const App& app, bool focused, std::size_t width) {
  const Line count(fmt::format(" Positions ({}) ", app.state.positions.size()));
  const Span hint("— Tab:switch ");
  Line with_total = count;
  const OpenPnlSummary open = unrealised_pnl(app);
  if (open.valued > 0) {
    with_total.push(Span("· P&L ", GREY));
    with_total.push(Span(signed_amount(open.total),
                         term::fg(open.total >= 0 ? Color::Green : Color::Red).with_bold()));
    with_total.push(
        Span(open.valued == open.positions.size()
                 ? std::string(" ")
                 : fmt::format(" ({} of {} valued) ", open.valued, open.positions.size()),
             GREY));
  }
  // The longest form that fits whole.
  std::vector<Line> forms;
  if (focused) forms.push_back(Line(with_total).push(hint));
  forms.push_back(with_total);
  if (focused) forms.push_back(Line(count).push(hint));
  for (const Line& form : forms) {
    if (form.width() <= width) return form;
  }
  return count;
}

void draw_positions(term::Buffer& buf, term::Rect area, App& app) {
  const bool focused = app.focus == Focus::PositionsTable;
  std::vector<PositionCells> rows;
  rows.reserve(app.state.positions.size());
  for (const Position& p : app.state.positions) rows.push_back(position_cells(app, p));

  std::vector<std::size_t> needs(COLUMNS);
  for (std::size_t c = 0; c < COLUMNS; ++c) {
    needs[c] = term::display_width(HEADERS[c]);
    for (const PositionCells& row : rows)
      needs[c] = std::max(needs[c], term::display_width(row.text[c]));
  }
  const term::Block block =
      term::Block::bordered().border_style(term::fg(focused ? Color::Cyan : Color::Gray));
  const term::Rect inner = block.inner(area);
  const std::vector<std::size_t> widths =
      column_widths(needs, PRIORITY, inner.width, COLUMN_SPACING);
  std::vector<std::size_t> shown;
  std::vector<term::Constraint> constraints;
  std::vector<Line> headings;
  for (std::size_t c = 0; c < COLUMNS; ++c) {
    if (widths[c] == 0) continue;
    shown.push_back(c);
    constraints.push_back(term::Constraint::length(static_cast<std::uint16_t>(widths[c])));
    headings.emplace_back(HEADERS[c]);
  }
  const std::size_t title_width = area.width > 2 ? area.width - 2 : 0;
  term::Table table(std::vector<term::Row>{}, std::move(constraints));
  table.rows(rows.size(), [&rows, &shown, focused](std::size_t i) {
    std::vector<Line> cells;
    cells.reserve(shown.size());
    for (std::size_t c : shown)
      cells.emplace_back(std::vector<Span>{cell_span(rows[i], c, focused)});
    return term::Row(std::move(cells));
  });
  table.header(term::Row(headings, term::fg(Color::Yellow).with_bold()))
      .block(term::Block(block).title(positions_title(app, focused, title_width)))
      .column_spacing(COLUMN_SPACING)
      .highlight_style(HIGHLIGHT);
  table.render(area, buf, app.positions_table);
}

}  // namespace quorell::tui
