// The positions table of the main screen: each position's symbol, quantity,
// cost, cost basis and unrealised P&L, with the total P&L in the title, laid
// out so that no number is ever cut: a column that does not fit whole is
// left out, the least useful first.
//
// Thread rules: user-interface thread only (it reads App and moves the
// table's scroll offset).
#pragma once

#include <cstddef>
#include <term/buffer.hpp>
#include <term/rect.hpp>
#include <term/text.hpp>
#include <vector>

namespace quorell::tui {

struct App;

// The width of each column (0: not drawn) in `width` cells with `spacing`
// cells between drawn neighbours. `needs` holds each column's whole width in
// screen order; `priority` lists the column indexes, most useful first.
// priority[0] is the one column that may be cut: it is always drawn, with
// what is left after priority[1]'s whole width when it does not fit whole.
// Every other column is drawn whole or not at all, in priority order while
// it fits; one that needs no room at all is not drawn. The cells left over are shared equally by
// the drawn columns (the first ones get one more when it does not divide evenly).
std::vector<std::size_t> column_widths(const std::vector<std::size_t>& needs,
                                       const std::vector<std::size_t>& priority, std::size_t width,
                                       std::size_t spacing);

// The table's title in `width` cells: " Positions (3) · P&L +12.50 — Tab:switch ".
// The total covers the positions valued from live quotes; when some open
// position has none, the title says how many were valued ("(1 of 2
// valued)"). What does not fit goes whole, the key hint first, then the
// total: a total is never shown without its note.
term::Line positions_title(const App& app, bool focused, std::size_t width);

void draw_positions(term::Buffer& buf, term::Rect area, App& app);

}  // namespace quorell::tui
