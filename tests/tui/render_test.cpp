// The main screen drawn into the toolkit's in-memory buffer, compared as
// whole lines plus the styles a trader reads (colours of prices, the
// selected row), and the realised P&L rules.
#include "render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <term/buffer.hpp>

#include "app.hpp"
#include "cli.hpp"
#include "fake_broker.hpp"
#include "keys.hpp"
#include "positions_table.hpp"
#include "records.hpp"

namespace quorell::tui {
namespace {

using term::Color;

// Each call starts from a blank buffer, so no cell of an earlier drawing can make a later check
// pass. The returned lines carry text only; a test that also checks colours passes `out`.
std::vector<std::string> draw(App& app, std::uint16_t width, std::uint16_t height,
                              term::Buffer* out = nullptr) {
  // The area starts at 0,0, so `lines[y]` and `buf.at(x, y)` speak of the same row and no test
  // needs an offset.
  term::Buffer buf(term::Rect{0, 0, width, height});
  render(buf, buf.area(), app);
  // Copies the cells, since `buf` dies on return. A caller that later draws without `out` keeps
  // the previous picture in its own buffer, so colour checks after such a draw would read old
  // cells.
  if (out) *out = buf;
  return term::buffer_lines(buf);
}

// A golden screen, written as the screen reads; on a mismatch the toolkit
// prints the rows that differ and the whole screen drawn.
void expect_screen(const term::Buffer& buf, const std::string& want) {
  EXPECT_EQ(term::describe_text_difference(want, buf), "");
}

// An order filled whole at its limit price: the filled quantity equals the quantity and the
// average price equals the limit. `effect` goes on the order's single leg, because that is where
// OPENING or CLOSING is carried, not on the order itself.
Order fill(std::string id, std::string effect, std::string side, double qty, double price,
           std::string time, std::string instrument = "AAPL") {
  Order o;
  o.order_id = id;
  // A chain id of its own for each order id, so the fills are not tied together as steps of one
  // order.
  o.order_chain_id = "chain-" + id;
  o.instrument = std::move(instrument);
  o.side = std::move(side);
  o.order_type = "LIMIT";
  o.status = "FILLED";
  o.quantity = qty;
  o.filled_quantity = qty;
  o.limit_price = price;
  o.average_price = price;
  o.transaction_time = std::move(time);
  OrderLeg leg;
  leg.position_effect = std::move(effect);
  o.legs = std::vector<OrderLeg>{leg};
  return o;
}

using quorell::testing::account;

// A connected session with an account, metrics, a quote, three positions
// and four orders (two opening fills, one closing fill, one working order).
App trading_app() {
  // The screen most tests start from. It is returned by value, so a test may change its copy
  // freely; the golden rows depend on almost every number here, so a change to one moves several
  // expected texts.
  App app;
  // The handle is what makes the header say CONNECTED; an App without one draws DISCONNECTED, as
  // the first screen test shows.
  app.handle = std::make_shared<testing::FakeBroker>("dxtrade");
  app.broker_name = "dxtrade";
  app.state.current_account = account("ACC-1", "DX-PAPER-1", true);
  // The current account is also the first in the list, so the header counts three accounts, not
  // two plus the current one.
  app.state.accounts = {*app.state.current_account, account("ACC-2", std::nullopt, false),
                        account("ACC-3", std::nullopt, false)};
  AccountMetrics m;
  m.equity = 10250.5;
  m.stock_buying_power = 20501;
  m.open_pl = -12.25;
  m.day_closed_pl = 14;
  app.state.metrics = m;
  app.active_symbol = "AAPL";
  app.state.quotes["AAPL"] = testing::quote("AAPL", 189.5, 189.55, std::nullopt);
  // A stored quote and its arrival are separate records. The quote line reads the stored prices,
  // while the positions' P&L also asks whether the symbol is still streaming, so the fixture has
  // to set both.
  app.quote_arrivals.quote_arrived("AAPL", std::chrono::steady_clock::now());
  // Quantities show as whole numbers in the legend, cut and not rounded: 2.9 appears as `sell×2`.
  app.config.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
                        {"Alt+2", "limit_sell", 2.9, 0.05},
                        {"Ctrl+Shift+C", "close_half", std::nullopt, std::nullopt},
                        {"Shift+Z", "close_position", std::nullopt, std::nullopt}};
  // The compiled hotkeys are separate from the ones in the config, so this has to come after the
  // config list is filled; tests that set their own bindings repeat the step.
  app.hotkeys = compile_hotkeys(app.config.hotkeys);
  Position aapl;
  aapl.symbol = "AAPL";
  aapl.quantity = 10;
  aapl.cost = 1895;
  aapl.cost_basis = 189.5;
  // A short position with a total cost but no cost basis: it has a quantity and so counts among
  // the positions to value, yet it cannot be valued. This is what makes the total "1 of 2 valued".
  Position msft;
  msft.symbol = "MSFT";
  msft.quantity = -5;
  msft.cost = -2100.75;
  // Neither symbol nor quantity is set, so the name on screen has to come from the position key.
  // The quantity reads 0.0, which makes the row flat: it has no P&L, no close hint and no place in
  // the "of 2".
  Position coded;
  coded.position_key = PositionKey{std::nullopt, "XYZ"};
  app.state.positions = {aapl, msft, coded};
  // The closing sale takes the oldest shares first: 4 bought at 10 give 4 × 2 = 8, then 6 of the
  // 10 bought at 11 give 6 × 1 = 6, so its row shows +14.00. Taking the newest first would give
  // 10, and an average price about 12.86, so these numbers tell the three methods apart.
  const Order orders[] = {
      fill("1", "OPENING", "BUY", 4, 10, "2024-05-01T14:00:00Z"),
      fill("2", "OPENING", "BUY", 10, 11, "2024-05-01T14:01:00Z"),
      fill("3", "CLOSING", "SELL", 10, 12, "2024-05-01T14:03:27Z"),
  };
  // Goes in oldest first, while the table shows the latest on top: the working order added last
  // ends up on screen row 8 and fill 1 on row 11.
  for (const Order& o : orders) app.session_orders.upsert(o);
  Order working;
  working.order_id = "4";
  working.instrument = "MSFT";
  working.side = "BUY";
  working.order_type = "LIMIT";
  working.status = "NEW";
  // The sign is dropped on screen: this row reads 3.0, with the side column alone saying which way
  // the order goes.
  working.quantity = -3;
  working.limit_price = 401.1;
  // There is no transaction time on this order, so its Time column falls back to the issue time
  // and shows 14:05:00.
  working.issue_time = "2024-05-01T14:05:00Z";
  app.session_orders.upsert(working);
  app.focus = Focus::OrdersTable;
  // Index 0 is the top row of the table, here the working order, which is why the selection
  // colours and the `x:cancel` hint are expected there.
  app.orders_table.selected = 0;
  app.status_message = "Connected to dxtrade";
  return app;
}

// The cell where `text` starts on row y (the first match).
const term::Cell& cell_of(const term::Buffer& buf, std::uint16_t y, const std::string& text) {
  // Box-drawing characters, arrows and dashes take several bytes but one cell, so a byte position
  // in the joined row is not a column. `starts[x]` keeps the byte where cell x begins, to turn the
  // match back into a column.
  std::string row;
  std::vector<std::size_t> starts;
  for (std::uint16_t x = 0; x < buf.area().width; ++x) {
    starts.push_back(row.size());
    row += buf.at(x, y).symbol;
  }
  const std::size_t at = row.find(text);
  // This cannot be an ASSERT, because the function returns a value. The failure is recorded and
  // the last line hands back the row's first cell, so the caller goes on with a valid reference.
  // That reference points into `buf` and must not outlive it.
  EXPECT_NE(at, std::string::npos) << "no \"" << text << "\" in row " << y << ": " << row;
  for (std::uint16_t x = 0; x < starts.size(); ++x)
    if (starts[x] == at) return buf.at(x, y);
  return buf.at(0, y);
}

// The trailing blank is part of the tail: the version stops one column short of the right edge.
std::string version_tail() { return "v" + version_text() + " "; }

// The status row: the left text, blanks, then the version at the right edge,
// drawn over the end of a left text too long to leave it room.
std::string status_row(const std::string& left, std::size_t width) {
  // The tail is ASCII, so its size in bytes is its width in cells. `width` must be at least that
  // size, or the unsigned subtraction below wraps round. With a tail of 7, width 80 leaves 73
  // cells; a left text of 30 cells is then followed by 43 blanks.
  const std::string tail = version_tail();
  const std::size_t room = width - tail.size();
  // Every character of these lines takes one cell: count the code points.
  std::size_t cells = 0;
  std::size_t bytes = 0;
  for (; bytes < left.size(); ++bytes) {
    // A byte of the form 10xxxxxx continues a character already counted. Skipping it before the
    // room check matters: the loop then stops at the start of the next character, so the cut never
    // splits one such as ↑ and leaves broken text.
    if ((left[bytes] & 0xC0) == 0x80) continue;
    if (cells == room) break;
    ++cells;
  }
  // The count stops at `room`, so the number of blanks cannot go below zero; a text that fills the
  // room gets none.
  return left.substr(0, bytes) + std::string(room - cells, ' ') + tail;
}

// This screen shows the layout the later tests index into: row 0 is the header, 1 to 4 the metrics
// box, 5 the quote line, 6 the tables' top borders with titles, 7 the column names, 8 onwards the
// data, and 23 the status. With no positions the Cost column is left out, since symbol 6, quantity
// 3, cost basis 10 and P&L 8 plus three gaps already fill the 30 inner cells.
TEST(Screen, DisconnectedAt80x24) {
  App app;
  // The status row ends with the program's version.
  const std::string want = R"(
 dxTrade   press c to connect   DISCONNECTED
┌──────────────────────────────────────────────────────────────────────────────┐
│  Equity --     BP --     Open P&L --                                         │
│  Day RPL --     Margin --                                                    │
└──────────────────────────────────────────────────────────────────────────────┘
  navigate to a position or order — that symbol becomes active for hotkeys
┌ Positions (0) — Tab:switch ──┐┌ Orders (0) ──────────────────────────────────┐
│Symbol Qty Cost Basis Open P&L││Symb Sid Typ Qty Lim Fil P&L  Statu Time      │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
└──────────────────────────────┘└──────────────────────────────────────────────┘
)" + status_row(" c:connect  Esc:config  q:quit", 80);
  term::Buffer buf;
  draw(app, 80, 24, &buf);
  expect_screen(buf, want);
  // Labels are grey, absent values dark grey; the badge is white on red.
  EXPECT_EQ(cell_of(buf, 2, "Equity").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 2, "--").fg, Color::DarkGray);
  const term::Cell& badge = cell_of(buf, 0, "DISCONNECTED");
  // The three parts of a Style are foreground, background and bold. Comparing the whole style also
  // catches a background or bold that should not be there, which a check of `fg` alone lets
  // through.
  EXPECT_EQ(badge.style(), (term::Style{Color::White, Color::Red, true}));
  EXPECT_EQ(cell_of(buf, 0, "dxTrade").style(), (term::Style{Color::Black, Color::Cyan, true}));
  // Help without a status message has no badge of its own.
  EXPECT_EQ(cell_of(buf, 23, "c:connect").style(), (term::Style{Color::Gray, Color::Reset, false}));
  // Unlike the golden text, which builds its tail from `version_text()`, this line spells the
  // version out, so it has to be changed together with the program's version.
  EXPECT_EQ(cell_of(buf, 23, "v0.1.0").fg, Color::DarkGray);
  // The focused table's border is cyan, the other grey.
  EXPECT_EQ(cell_of(buf, 6, "┌ Positions").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 6, "┌ Orders").fg, Color::Gray);
}

// The orders table has the focus here, so its title carries the Tab hint and the positions show no
// `x:close`. The positions total counts two of the three rows, because the flat XYZ has nothing to
// value.
TEST(Screen, TradingSessionWide) {
  App app = trading_app();
  const std::string want = R"(
 dxtrade   DX-PAPER-1  PAPER  (3 accounts — a:switch)   CONNECTED
┌──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┐
│  Equity 10250.50     BP 20501.00     Open P&L -12.25                                                                                                         │
│  Day RPL 14.00     Margin --                                                                                                                                 │
└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘
  AAPL  Bid 189.50  Ask 189.55  │  S-!:buy×1  M-2:sell×2  C-S-C:½close  S-Z:close
┌ Positions (3) · P&L +0.25 (1 of 2 valued) ───────────────────┐┌ Orders (4) — Tab:switch ─────────────────────────────────────────────────────────────────────┐
│Symbol    Qty     Cost       Cost Basis   Open P&L            ││Symbol    Side   Type   Qty    Limit   Fill    P&L      Status      Time                      │
│AAPL      10.0    1895.00    189.50       +0.25               ││MSFT      BUY    LIMIT  3.0    401.10  --               NEW         14:05:00    x:cancel      │
│MSFT      -5.0    -2100.75   --           --                  ││AAPL      SELL   LIMIT  10.0   12.00   12.00   +14.00   FILLED      14:03:27                  │
│XYZ       0.0     --         --                               ││AAPL      BUY    LIMIT  10.0   11.00   11.00            FILLED      14:01:00                  │
│                                                              ││AAPL      BUY    LIMIT  4.0    10.00   10.00            FILLED      14:00:00                  │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
│                                                              ││                                                                                              │
└──────────────────────────────────────────────────────────────┘└──────────────────────────────────────────────────────────────────────────────────────────────┘
)" +
      status_row(" Connected to dxtrade   ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  "
                 "K:cancel all  F:flatten  a:accounts  r:refresh  Esc:config  q:quit",
                 160);
  term::Buffer buf;
  draw(app, 160, 24, &buf);
  expect_screen(buf, want);

  EXPECT_EQ(cell_of(buf, 0, "CONNECTED").style(), (term::Style{Color::Black, Color::Green, true}));
  EXPECT_EQ(cell_of(buf, 0, "DX-PAPER-1").fg, Color::White);
  EXPECT_EQ(cell_of(buf, 2, "10250.50").style(), (term::Style{Color::Green, Color::Reset, true}));
  EXPECT_EQ(cell_of(buf, 2, "-12.25").style(), (term::Style{Color::Red, Color::Reset, true}));
  EXPECT_EQ(cell_of(buf, 5, "AAPL").style(), (term::Style{Color::White, Color::Reset, true}));
  EXPECT_EQ(cell_of(buf, 5, "Bid").fg, Color::DarkGray);
  EXPECT_EQ(cell_of(buf, 5, "189.50").style(), (term::Style{Color::Green, Color::Reset, true}));
  EXPECT_EQ(cell_of(buf, 5, "189.55").style(), (term::Style{Color::Red, Color::Reset, true}));
  // `cell_of` gives the cell where the text starts, so this looks at the separator bar and the
  // next line at the key after it. The longer text is needed to find this bar and no other.
  EXPECT_EQ(cell_of(buf, 5, "│  S-!").fg, Color::DarkGray);
  EXPECT_EQ(cell_of(buf, 5, "S-!:buy").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 7, "Symbol").style(), (term::Style{Color::Yellow, Color::Reset, true}));
  // Positions: the active symbol in cyan, quantities green or red.
  EXPECT_EQ(cell_of(buf, 8, "AAPL").style(), (term::Style{Color::Cyan, Color::Reset, true}));
  // Both tables share a screen row, and the first match from the left wins. On row 9 the positions
  // hold MSFT and the orders AAPL, so a bare symbol is enough to pick the table.
  EXPECT_EQ(cell_of(buf, 9, "MSFT").style(), (term::Style{Color::White, Color::Reset, true}));
  EXPECT_EQ(cell_of(buf, 9, "-5.0").style(), (term::Style{Color::Red, Color::Reset, true}));
  // The orders side of this row contains "0.0" too, inside 10.0; the leftmost match is the XYZ
  // quantity. Zero is coloured like a gain, green.
  EXPECT_EQ(cell_of(buf, 10, "0.0").style(), (term::Style{Color::Green, Color::Reset, true}));
  // Orders: the selected working order is white on blue; finished orders
  // are grey but keep the colour of their P&L.
  for (const char* text : {"MSFT      BUY", "NEW", "x:cancel"})
    EXPECT_EQ(cell_of(buf, 8, text).bg, Color::Blue) << text;
  EXPECT_EQ(cell_of(buf, 8, "MSFT      BUY").style(),
            (term::Style{Color::White, Color::Blue, true}));
  EXPECT_EQ(cell_of(buf, 9, "AAPL      SELL").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 9, "SELL").style(), (term::Style{Color::Gray, Color::Reset, false}));
  EXPECT_EQ(cell_of(buf, 9, "FILLED").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 9, "+14.00").fg, Color::Green);
  EXPECT_EQ(cell_of(buf, 23, "Connected to dxtrade").style(),
            (term::Style{Color::White, Color::DarkGray, false}));
  EXPECT_EQ(cell_of(buf, 23, "↑↓/jk").fg, Color::Gray);
}

TEST(Screen, WorkingOrderColoursWithoutSelection) {
  App app = trading_app();
  // Both changes are needed: dropping the selection removes the blue that hides the working
  // order's own colours, and moving the focus swaps the cancel hint for the close hints.
  app.orders_table.selected.reset();
  app.focus = Focus::PositionsTable;
  term::Buffer buf;
  draw(app, 160, 24, &buf);
  EXPECT_EQ(cell_of(buf, 8, "MSFT").style(), (term::Style{Color::White, Color::Reset, false}));
  EXPECT_EQ(cell_of(buf, 8, "BUY").style(), (term::Style{Color::Green, Color::Reset, true}));
  EXPECT_EQ(cell_of(buf, 8, "NEW").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 8, "401.10").fg, Color::White);
  // Hints follow the focus: close on positions with a quantity, no cancel.
  EXPECT_EQ(cell_of(buf, 8, "x:close").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 9, "x:close").fg, Color::Gray);
  const auto lines = term::buffer_lines(buf);
  // XYZ is flat, so there is nothing to close and it gets no hint even while its table has the
  // focus.
  EXPECT_EQ(lines[10].find("x:close"), std::string::npos) << lines[10];
  EXPECT_EQ(lines[8].find("x:cancel"), std::string::npos) << lines[8];
  EXPECT_NE(lines[6].find("┌ Positions (3) · P&L +0.25 (1 of 2 valued) — Tab:switch ─"),
            std::string::npos)
      << lines[6];
  EXPECT_NE(lines[6].find("┐┌ Orders (4) ─"), std::string::npos) << lines[6];
}

// The positions part of a screen row: between the left border and the
// border where the orders table starts.
std::string positions_part(const std::string& line) {
  // The tables stand side by side, so the right border of one and the left border of the other
  // form the first "││" in the row. The blanks before it are kept, which lets callers compare the
  // column padding as well. Where no such pair is found, the row is returned to its end.
  const std::size_t end = line.find("││");
  const std::string left = line.substr(0, end);
  // The border is one cell but three bytes, so its byte length is what has to be cut off.
  return left.rfind("│", 0) == 0 ? left.substr(std::string("│").size()) : left;
}

// Splits at any run of blanks, so a column name such as "Cost Basis" comes back as two words.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The positions table's top border with its title.
std::string positions_top(const std::string& line) { return line.substr(0, line.find("┐┌")); }

// Each open position's unrealised P&L from its live quote, and their total
// in the title with how many were valued; a quote the broker no longer
// streams values nothing.
TEST(Screen, PositionsShowUnrealisedPnlFromLiveQuotes) {
  App app = trading_app();
  app.focus = Focus::PositionsTable;
  term::Buffer buf;
  auto lines = draw(app, 160, 24, &buf);
  // AAPL: (189.525 − 189.50) × 10 from the middle of bid and ask; MSFT has
  // no cost basis; XYZ is flat.
  EXPECT_EQ(positions_top(lines[6]),
            "┌ Positions (3) · P&L +0.25 (1 of 2 valued) — Tab:switch ──────");
  // Each line is the full 62 cells inside the box. The widths are those of the first case in the
  // column test below: 9, 7, 10, 12, 10 and 9, with five gaps of one.
  const std::vector<std::string> want = {
      "Symbol    Qty     Cost       Cost Basis   Open P&L            ",
      "AAPL      10.0    1895.00    189.50       +0.25      x:close  ",
      "MSFT      -5.0    -2100.75   --           --         x:close  ",
      "XYZ       0.0     --         --                               "};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(positions_part(lines[7 + i]), want[i]);
  EXPECT_EQ(cell_of(buf, 8, "+0.25").fg, Color::Green);
  EXPECT_EQ(cell_of(buf, 6, "+0.25").style(), (term::Style{Color::Green, Color::Reset, true}));
  // The MSFT row has "--" under Cost Basis too. Including the gap and the hint makes the search
  // skip that one and land on the P&L.
  EXPECT_EQ(cell_of(buf, 9, "--         x:close").fg, Color::DarkGray);  // the P&L

  // Both valued, one at a loss: the total alone, red when below zero.
  app.state.positions[1].cost_basis = 420.0;
  // The last price wins over the middle of bid and ask when there is one: 421.5 gives −7.50, where
  // the middle, 421.1, would give −5.50. Together with AAPL's +0.25 the total is −7.25.
  app.state.quotes["MSFT"] = testing::quote("MSFT", 421.0, 421.2, 421.5);
  app.quote_arrivals.quote_arrived("MSFT", std::chrono::steady_clock::now());
  lines = draw(app, 160, 24, &buf);
  EXPECT_EQ(positions_top(lines[6]),
            "┌ Positions (3) · P&L -7.25 — Tab:switch ──────────────────────");
  EXPECT_EQ(
      positions_part(lines[9]),
      "MSFT      -5.0    -2100.75   420.00       -7.50      x:close  ");  // (421.5 − 420) × −5
  EXPECT_EQ(cell_of(buf, 9, "-7.50").fg, Color::Red);
  EXPECT_EQ(cell_of(buf, 6, "-7.25").style(), (term::Style{Color::Red, Color::Reset, true}));

  // Only AAPL streams now: MSFT's stored quote is frozen.
  app.quote_arrivals.subscribed_only({"AAPL"}, std::chrono::steady_clock::now());
  // The arrival comes after the new subscription, so AAPL is live under it. MSFT's quote is still
  // stored, but being off the list it must not be used for a value.
  app.quote_arrivals.quote_arrived("AAPL", std::chrono::steady_clock::now());
  // This draw does not fill `buf`, which still holds the earlier screen; from here on only the
  // returned lines are checked.
  lines = draw(app, 160, 24);
  EXPECT_EQ(positions_top(lines[6]),
            "┌ Positions (3) · P&L +0.25 (1 of 2 valued) — Tab:switch ──────");
  EXPECT_EQ(positions_part(lines[9]),
            "MSFT      -5.0    -2100.75   420.00       --         x:close  ");

  // Nothing live: the title is the count alone.
  app.quote_arrivals.subscribed_only({"TSLA"}, std::chrono::steady_clock::now());
  lines = draw(app, 160, 24);
  EXPECT_EQ(positions_top(lines[6]),
            "┌ Positions (3) — Tab:switch ──────────────────────────────────");
}

// Where the title has no room for all of it, the key hint goes first, then
// the total: a partial total never shows without its note.
TEST(Screen, PositionsTitleKeepsWhatFitsWhole) {
  // `want` is the whole top border up to the corner, dashes included, so it also fixes how much
  // room the title was given.
  struct Case {
    const char* name;
    std::function<void(App&)> set_up;
    std::uint16_t width;
    bool focused;
    std::string want;
  };
  // With MSFT given a cost basis and a live quote, both open positions are valued and the total
  // needs no note.
  const auto all_valued = [](App& app) {
    app.state.positions[1].cost_basis = 420.0;
    app.state.quotes["MSFT"] = testing::quote("MSFT", 421.0, 421.2, 421.5);
    app.quote_arrivals.quote_arrived("MSFT", std::chrono::steady_clock::now());
  };
  // Nothing to set up: the fixture already has one valued position and one that cannot be valued.
  const auto partial = [](App&) {};
  const Case cases[] = {
      {"partial, wide, focused", partial, 160, true,
       "┌ Positions (3) · P&L +0.25 (1 of 2 valued) — Tab:switch ──────"},
      {"partial, wide", partial, 160, false,
       "┌ Positions (3) · P&L +0.25 (1 of 2 valued) ───────────────────"},
      {"partial, 120 columns, focused: the hint goes", partial, 120, true,
       "┌ Positions (3) · P&L +0.25 (1 of 2 valued) ───"},
      {"partial, 80 columns, focused: no room for the note, so no total", partial, 80, true,
       "┌ Positions (3) — Tab:switch ──"},
      {"partial, 80 columns", partial, 80, false, "┌ Positions (3) ───────────────"},
      {"all valued, 80 columns, focused: the total before the hint", all_valued, 80, true,
       "┌ Positions (3) · P&L -7.25 ───"},
      {"all valued, 80 columns", all_valued, 80, false, "┌ Positions (3) · P&L -7.25 ───"},
  };
  // The positions box is 30 cells inside at width 80, 46 at 120 and 62 at 160. The title with
  // total and note takes 43 cells and with the hint 56, so 120 columns lose the hint and 80 lose
  // the total. The complete total alone takes 27 and still fits at 80. The count with the hint
  // takes 28, so the hint can stay where the total had to go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app = trading_app();
    c.set_up(app);
    app.focus = c.focused ? Focus::PositionsTable : Focus::OrdersTable;
    EXPECT_EQ(positions_top(draw(app, c.width, 24)[6]), c.want);
  }
}

TEST(PositionsTable, ColumnsFitWholeOrNotAtAll) {
  // Screen order: symbol, quantity, cost, cost basis, P&L, key hint; the
  // symbol may be cut, after the quantity.
  const std::vector<std::size_t> priority = {0, 1, 4, 3, 5, 2};
  // `needs` and `want` are in screen order, while `priority` lists the same indexes by importance:
  // symbol, quantity, P&L, cost basis, key hint, cost. A wanted width of 0 means the column is not
  // drawn.
  struct Case {
    const char* name;
    std::vector<std::size_t> needs;
    std::size_t width;
    std::vector<std::size_t> want;
  };
  // In the first case the needs add up to 43 and five gaps make 48, leaving 14 of 62: two for each
  // column and one more for the first two. In the second, symbol, quantity and P&L take 20 with
  // gaps. Cost basis would need 31 of 30 and is left out, but the key hint still fits at 28. The
  // two spare cells go to the first two columns.
  const Case cases[] = {
      {"everything fits, the rest shared from the left",
       {6, 4, 8, 10, 8, 7},
       62,
       {9, 7, 10, 12, 10, 9}},
      {"a column that does not fit is left out; a smaller later one still comes",
       {6, 4, 8, 10, 8, 7},
       30,
       {7, 5, 0, 0, 8, 7}},
      {"a column that needs no room is not drawn", {6, 3, 4, 10, 8, 0}, 30, {6, 3, 0, 10, 8, 0}},
      {"the symbol is cut, never the quantity", {20, 8, 4, 4, 4, 4}, 15, {6, 8, 0, 0, 0, 0}},
      {"too narrow for the quantity: the symbol alone", {6, 4, 4, 4, 4, 4}, 3, {3, 0, 0, 0, 0, 0}},
      {"no room at all", {6, 4, 4, 4, 4, 4}, 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the gap between columns. It counts when the symbol is cut: at width 15
    // the quantity keeps its 8, one cell goes to the gap, and the symbol gets the remaining 6.
    const auto got = column_widths(c.needs, priority, c.width, 1);
    EXPECT_EQ(got, c.want);
    // Drawn columns and their gaps fill the width exactly.
    std::size_t used = 0;
    std::size_t drawn = 0;
    for (std::size_t w : got) {
      used += w;
      drawn += w > 0 ? 1 : 0;
    }
    // There is one gap fewer than there are drawn columns. With none drawn the unsigned
    // subtraction would wrap, so that case is left to the comparison with `want` above.
    if (drawn > 0) EXPECT_EQ(used + drawn - 1, c.width);
  }
}

// At every width the table shows each value whole or not at all: every word
// of a row is one of that position's texts, and the quantity is always
// there; a total in the title always says when it is partial.
TEST(Screen, PositionsNeverCutAValue) {
  App app = trading_app();
  app.focus = Focus::PositionsTable;
  // Long values, to put the columns under pressure at narrow widths. The P&L becomes 12340 × 0.025
  // = 308.50, and the cost matches 12340 × 189.50.
  app.state.positions[0].quantity = 12340;
  app.state.positions[0].cost = 2338430;
  app.state.positions[1].quantity = -250;
  const std::set<std::string> header_words = {"Symbol", "Qty", "Cost", "Basis", "Open", "P&L"};
  // What each row may contain, in the order of the positions. MSFT keeps no cost basis, so its P&L
  // stays "--". A shortened number such as "12340." is in no set and fails.
  const std::vector<std::set<std::string>> row_words = {
      {"AAPL", "12340.0", "2338430.00", "189.50", "+308.50", "x:close"},
      {"MSFT", "-250.0", "-2100.75", "--", "x:close"},
      {"XYZ", "0.0", "--"}};
  for (std::uint16_t width = 40; width <= 200; width += 5) {
    SCOPED_TRACE(width);
    const auto lines = draw(app, width, 24);
    for (const std::string& w : words(positions_part(lines[7])))
      EXPECT_EQ(header_words.count(w), 1u) << "header word cut: " << w << " in " << lines[7];
    // The word check alone cannot see this, as "Cost" is a column name by itself. If "Basis" is in
    // the row, it must follow "Cost" directly.
    EXPECT_EQ(positions_part(lines[7]).find("Basis") == std::string::npos,
              positions_part(lines[7]).find("Cost Basis") == std::string::npos)
        << lines[7];
    for (std::size_t r = 0; r < row_words.size(); ++r) {
      const std::vector<std::string> got = words(positions_part(lines[8 + r]));
      for (const std::string& w : got)
        EXPECT_EQ(row_words[r].count(w), 1u) << "value cut: " << w << " in " << lines[8 + r];
    }
    const std::vector<std::string> aapl = words(positions_part(lines[8]));
    const std::vector<std::string> msft = words(positions_part(lines[9]));
    // Stops the test before the index below runs past the end. Word 1 is the quantity only as long
    // as the symbol comes first and is a single word.
    ASSERT_GE(aapl.size(), 2u) << lines[8];
    ASSERT_GE(msft.size(), 2u) << lines[9];
    EXPECT_EQ(aapl[1], "12340.0") << lines[8];
    EXPECT_EQ(msft[1], "-250.0") << lines[9];
    const std::string title = lines[6].substr(0, lines[6].find("┐"));
    // A title without a total is fine at narrow widths. With one, the note has to follow it whole,
    // and the final blank in the pattern shows that the closing bracket was not cut off.
    if (title.find("P&L") != std::string::npos)
      EXPECT_NE(title.find("P&L +308.50 (1 of 2 valued) "), std::string::npos) << title;
  }
}

// The positions drop whole columns while the orders table cuts its texts, so 401.10 reads 401. The
// close hint keeps its 7 cells although the positions are not focused. Without that, Cost would
// fit: 6 + 4 + 8 + 8 and three gaps make 29 of 30.
TEST(Screen, TradingSessionAt80x24) {
  App app = trading_app();
  // The version is drawn over the end of a long status line.
  const std::string want = R"(
 dxtrade   DX-PAPER-1  PAPER  (3 accounts — a:switch)   CONNECTED
┌──────────────────────────────────────────────────────────────────────────────┐
│  Equity 10250.50     BP 20501.00     Open P&L -12.25                         │
│  Day RPL 14.00     Margin --                                                 │
└──────────────────────────────────────────────────────────────────────────────┘
  AAPL  Bid 189.50  Ask 189.55  │  S-!:buy×1  M-2:sell×2  C-S-C:½close  S-Z:clos
┌ Positions (3) ───────────────┐┌ Orders (4) — Tab:switch ─────────────────────┐
│Symbol  Qty   Open P&L        ││Symb Sid Typ Qty Lim Fil P&L  Statu Time      │
│AAPL    10.0  +0.25           ││MSFT BUY LIM 3.0 401 --       NEW   14:05 x:ca│
│MSFT    -5.0  --              ││AAPL SEL LIM 10. 12. 12. +14. FILLE 14:03     │
│XYZ     0.0                   ││AAPL BUY LIM 10. 11. 11.      FILLE 14:01     │
│                              ││AAPL BUY LIM 4.0 10. 10.      FILLE 14:00     │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
│                              ││                                              │
└──────────────────────────────┘└──────────────────────────────────────────────┘
)" +
      std::string(" Connected to dxtrade   ↑↓/jk:select  Tab:focus  b:buy  s:sell") +
      version_tail();
  term::Buffer buf;
  draw(app, 80, 24, &buf);
  expect_screen(buf, want);
}

// A status message too long to share the row with the version keeps the
// whole row; the version comes back once the message fits again.
TEST(Screen, TheVersionNeverCoversTheMessage) {
  App app;
  // The message ends in words of its own, because a version drawn over it would hide the end
  // first.
  app.status_message = "Buy error: " + std::string(50, 'e') + " the end";
  // Holds the App by reference, so each call draws the message as it is at that moment.
  auto last_row = [&]() { return draw(app, 80, 24).back(); };
  std::string row = last_row();
  EXPECT_NE(row.find(" the end "), std::string::npos) << row;
  // The version has to be gone altogether, not moved or cut short.
  EXPECT_EQ(row.find(version_tail()), std::string::npos) << row;
  app.status_message = "Refreshed";
  row = last_row();
  // The last match must end exactly at the end of the row, which puts the version at the right
  // edge.
  EXPECT_EQ(row.rfind(version_tail()), row.size() - version_tail().size()) << row;
}

TEST(Formatting, ValuesAndColours) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> value;
    std::string text;
    std::string coloured;
    Color colour;
  };
  // The colour follows the value itself, not its rounded text: −0.004 prints as "-0.00" and is
  // still red, while 0.0 is green. NaN compares false with everything, so it falls on the red side
  // with the losses.
  const Case cases[] = {
      {std::nullopt, "--", "--", Color::DarkGray},    {0.0, "0.00", "0.00", Color::Green},
      {1234.567, "1234.57", "1234.57", Color::Green}, {-0.004, "-0.00", "-0.00", Color::Red},
      {-12.5, "-12.50", "-12.50", Color::Red},        {nan, "nan", "nan", Color::Red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt(c.value), c.text);
    EXPECT_EQ(fmt_colored(c.value), std::make_pair(c.coloured, c.colour));
  }
}

TEST(Screen, HeaderAndStatusFollowTheConnectionState) {
  struct Case {
    const char* name;
    std::function<void(App&)> setup;
    std::string header;
    std::string status;
  };
  // Before a connection the header takes the broker's name from the config, hence "IBKR" in the
  // first case. Once there is a handle it shows `broker_name` as it stands, hence "ibkr". A single
  // account gets no account count, and one without a code is shown by its id.
  const Case cases[] = {
      {"connecting to IBKR",
       [](App& a) {
         a.connecting = true;
         a.config.broker.choose(BrokerType::Ibkr);
         a.status_message = "Connecting to IBKR…";
       },
       " IBKR   press c to connect   CONNECTING… ", " Connecting to IBKR…   connecting…  q:quit"},
      {"one live account without a code",
       [](App& a) {
         a.handle = std::make_shared<testing::FakeBroker>("dxtrade");
         a.broker_name = "ibkr";
         a.state.current_account = account("U123", std::nullopt, std::nullopt);
         a.state.accounts = {*a.state.current_account};
       },
       " ibkr   U123  LIVE   CONNECTED ",
       // The version at the right edge covers the rest.
       " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  K:cancel all  F:flatten  "
       "a:accounts"},
      {"connected before any account is known",
       [](App& a) {
         a.handle = std::make_shared<testing::FakeBroker>("dxtrade");
         a.broker_name = "dxtrade";
       },
       " dxtrade    CONNECTED ",
       " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  K:cancel all  F:flatten  "
       "a:accounts"},
      {"failure shown with the help",
       [](App& a) { a.status_message = "Connection failed: login failed: no"; },
       " dxTrade   press c to connect   DISCONNECTED ",
       " Connection failed: login failed: no   c:connect  Esc:config  q:quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    c.setup(app);
    const auto lines = draw(app, 120, 24);
    EXPECT_EQ(lines[0].substr(0, c.header.size()), c.header);
    // Past the expected header the row must be blank, so an extra marker or count would fail here.
    // The status is compared by its beginning alone, because the version stands at its right end.
    EXPECT_EQ(lines[0].find_first_not_of(' ', c.header.size()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[23].substr(0, c.status.size()), c.status);
  }
}

// A live account's marker is white on red and bold, every cell of it;
// PAPER keeps the header's plain white.
TEST(Screen, LiveMarkerIsUnmistakable) {
  struct Case {
    std::optional<bool> paper;
    const char* marker;
    term::Style style;
  };
  // An account that does not say whether it is paper is shown as LIVE: the unknown case gets the
  // warning, so a real account is not taken for a practice one.
  const Case cases[] = {
      {false, "LIVE", term::Style{Color::White, Color::Red, true}},
      {std::nullopt, "LIVE", term::Style{Color::White, Color::Red, true}},
      {true, "PAPER", term::Style{Color::White, Color::Reset, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    App app;
    app.handle = std::make_shared<testing::FakeBroker>("dxtrade");
    app.broker_name = "ibkr";
    app.state.current_account = account("U123", std::nullopt, c.paper);
    app.state.accounts = {*app.state.current_account, account("U456", std::nullopt, false)};
    term::Buffer buf;
    const auto lines = draw(app, 120, 24, &buf);
    const std::string header =
        std::string(" ibkr   U123  ") + c.marker + "  (2 accounts — a:switch)   CONNECTED ";
    EXPECT_EQ(lines[0].substr(0, header.size()), header);
    // A byte position is used as a column here. That holds because the text before the marker is
    // plain ASCII; the first wider character, the dash in the account count, comes after it.
    const std::size_t at = lines[0].find(c.marker);
    for (std::size_t i = 0; i < std::string(c.marker).size(); ++i) {
      EXPECT_EQ(buf.at(static_cast<std::uint16_t>(at + i), 0).style(), c.style) << i;
    }
    // The account id next to the marker keeps the plain style, so the red does not spread beyond
    // the marker.
    EXPECT_EQ(cell_of(buf, 0, "U123").style(), (term::Style{Color::White, Color::Reset, false}));
  }
}

TEST(Screen, QuoteLineShowsOnlyTheSidesPresent) {
  struct Case {
    std::optional<PriceQuote> quote;
    std::string expected;
  };
  // A side without a price is left out together with its label, not drawn as "--". "no quote" is
  // for a symbol with no stored quote.
  const Case cases[] = {
      {std::nullopt, "  TSLA  no quote  "},
      {testing::quote("TSLA", std::nullopt, std::nullopt, 250.0),
       "  TSLA  Last 250.00  "},
      {testing::quote("TSLA", 1.0, std::nullopt, 2.0), "  TSLA  Bid 1.00  Last 2.00  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    App app;
    app.active_symbol = "TSLA";
    // No arrival is recorded, yet the prices are expected on screen: this line shows what is
    // stored, unlike the positions' P&L, which wants a live quote.
    if (c.quote) app.state.quotes["TSLA"] = *c.quote;
    const auto lines = draw(app, 80, 24);
    // Compares the row to its last cell, so the padding also proves that no separator or legend is
    // drawn when there are no hotkeys.
    EXPECT_EQ(lines[5], c.expected + std::string(80 - c.expected.size(), ' '));
  }
}

TEST(Screen, HotkeyLegendNamesKeysShortAndQuantitiesWhole) {
  App app;
  // Quantities are cut toward zero, so 2.9 gives 2 and −1.5 gives −1, where rounding down would
  // give −2. A missing quantity on a buy reads as 1, and a close shows none.
  app.config.hotkeys = {{"Ctrl+Alt+x", "limit_buy", 2.9, std::nullopt},
                        {"Shift+Alt+Y", "limit_sell", -1.5, std::nullopt},
                        {"Tab", "limit_buy", std::nullopt, std::nullopt},
                        {"z", "close_position", std::nullopt, std::nullopt}};
  app.hotkeys = compile_hotkeys(app.config.hotkeys);
  // Wide enough for the whole legend; at 80 columns the fixture's shorter one already loses its
  // end.
  const auto lines = draw(app, 200, 24);
  const std::string legend = "│  C-M-x:buy×2  S-M-Y:sell×-1  Tab:buy×1  z:close";
  EXPECT_NE(lines[5].find(legend), std::string::npos) << lines[5];
}

TEST(Screen, OrderTimesAndMissingFields) {
  App app;
  // An order with nothing but an id: missing texts show as "?", prices and time as "--", and the
  // quantity as 0.0, while the P&L column stays blank.
  Order bare;
  bare.order_id = "b";
  Order short_time;
  short_time.order_id = "s";
  // A time with no date part, shorter than the usual form, must be shown as it is and not cut by
  // fixed positions past its end.
  short_time.issue_time = "14:03";
  Order negative;
  negative.order_id = "n";
  // Only the clock part is shown, without fraction or zone: 09:30:00, with the hours as written.
  negative.transaction_time = "2024-05-01T09:30:00.123Z";
  negative.quantity = -7;
  // The rows come out in the reverse of this order: `negative` on row 8, `short_time` on row 9 and
  // `bare` on row 10.
  for (const Order& o : {bare, short_time, negative}) app.session_orders.upsert(o);
  const auto lines = draw(app, 160, 24);
  // The border in the pattern ties the match to the start of the orders table; the positions are
  // empty here, so a "?" right after a border can only be an order's symbol.
  EXPECT_NE(lines[8].find(
                "│?         ?      ?      7.0    --      --               ?           09:30:00"),
            std::string::npos)
      << lines[8];
  EXPECT_NE(
      lines[9].find("│?         ?      ?      0.0    --      --               ?           14:03 "),
      std::string::npos)
      << lines[9];
  EXPECT_NE(
      lines[10].find("│?         ?      ?      0.0    --      --               ?           --"),
      std::string::npos)
      << lines[10];
}

}  // namespace
}  // namespace quorell::tui
