// Drawing of the main screen. Only the orders that fit in their table are
// built; the orders table's rows and their realised P&L come ready from the
// session's orders. The positions table has its own file.
#include "render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <term/layout.hpp>
#include <term/table.hpp>
#include <term/text.hpp>
#include <term/widgets.hpp>
#include <term/width.hpp>

#include "app.hpp"
#include "cli.hpp"
#include "link_view.hpp"
#include "positions_table.hpp"
#include "screen_styles.hpp"

namespace quorell::tui {

using term::Color;
using term::Constraint;
using term::Line;
using term::Span;
using term::Style;

namespace {

using screen_style::DIM;
using screen_style::GREY;
using screen_style::HIGHLIGHT;
using screen_style::WHITE;

// "Shift+" -> "S-", "Alt+" -> "M-", "Ctrl+" -> "C-".
std::string short_key(std::string key) {
  const std::pair<const char*, const char*> names[] = {
      {"Shift+", "S-"}, {"Alt+", "M-"}, {"Ctrl+", "C-"}};
  for (const auto& [from, to] : names) {
    const std::string f = from;
    // The search resumes behind the text just put in, so a replacement is not scanned again.
    // Prefixes keep their order in the key: "Ctrl+Shift+a" becomes "Ctrl+S-a" and then "C-S-a".
    for (std::size_t at = key.find(f); at != std::string::npos; at = key.find(f, at))
      key.replace(at, f.size(), to), at += std::string(to).size();
  }
  return key;
}

// Builds the line left to right: broker, account, link state, then a journal warning. A live
// session supplies the broker's name; without one the label comes from the configured broker type.
Line header_line(const App& app) {
  const bool connected = app.handle != nullptr;
  const std::string label =
      connected ? app.broker_name : std::string(broker_label(app.config.broker.type()));
  Line line;
  line.push(Span(" " + label + " ", Style{Color::Black, Color::Cyan, true}));
  std::string account;
  if (const auto& current = app.state.current_account) {
    // An absent paper flag counts as false, so an account of unknown kind gets the LIVE marker
    // rather than passing for paper.
    const bool paper = current->paper_money.value_or(false);
    account = fmt::format("  {}  ", current->account_code.value_or(current->id));
    if (paper) {
      account += "PAPER";
    } else {
      // Real money: the marker must be impossible to miss.
      line.push(Span(account, WHITE));
      line.push(Span("LIVE", Style{Color::White, Color::Red, true}));
      // The code is already on the line in its own span. Emptying the text keeps the shared push
      // below from showing it twice, while the switch hint can still be added.
      account.clear();
    }
    if (app.state.accounts.size() >= 2)
      account += fmt::format("  ({} accounts — a:switch)", app.state.accounts.size());
  } else if (!connected) {
    account = "  press c to connect";
  }
  line.push(Span(account, WHITE));
  line.push(Span("  "));
  // Tested before the connection itself, so an attempt in progress shows as CONNECTING even while
  // there is no handle.
  if (app.connecting) {
    line.push(Span(" CONNECTING… ", Style{Color::Black, Color::Yellow, true}));
  } else if (!connected) {
    line.push(Span(" DISCONNECTED ", Style{Color::White, Color::Red, true}));
  } else {
    LinkBadge badge = link_badge(app.state.link, epoch_now_ms());
    line.push(Span(std::move(badge.text), badge.style));
  }
  if (app.order_logger && app.order_logger->failed_rows() > 0) {
    line.push(Span("  "));
    line.push(Span(fmt::format(" JOURNAL: {} rows not written ", app.order_logger->failed_rows()),
                   Style{Color::White, Color::Red, true}));
  }
  return line;
}

// The colour follows the sign through fmt_colored, for balances as well as P&L: equity of 100 is
// green, a missing figure is a dark grey "--".
void push_metric(Line& line, const char* label, std::optional<double> value) {
  auto [text, colour] = fmt_colored(value);
  line.push(Span(label, GREY));
  line.push(Span(std::move(text), term::fg(colour).with_bold()));
}

void draw_metrics(term::Buffer& buf, term::Rect area, const App& app) {
  // Stands in until metrics arrive, so the box keeps its labels. It has to live as long as m,
  // which may refer to it.
  const AccountMetrics none;
  const AccountMetrics& m = app.state.metrics ? *app.state.metrics : none;
  Line first;
  push_metric(first, "  Equity ", m.equity);
  push_metric(first, "     BP ", m.stock_buying_power);
  push_metric(first, "     Open P&L ", m.open_pl);
  Line second;
  push_metric(second, "  Day RPL ", m.day_closed_pl);
  push_metric(second, "     Margin ", m.initial_margin);
  // Two lines of text and two of border make up the four rows that render sets aside for this box.
  term::Paragraph({first, second}).block(term::Block::bordered()).render(area, buf);
}

// The symbol's part and the hotkey legend are independent: the legend follows even when no symbol
// is active or the symbol has no quote.
Line quote_line(const App& app) {
  Line line;
  if (!app.active_symbol) {
    line.push(
        Span("  navigate to a position or order — that symbol becomes active for hotkeys", DIM));
  } else {
    line.push(Span("  "));
    line.push(Span(*app.active_symbol, WHITE.with_bold()));
    line.push(Span("  "));
    auto quote = app.state.quotes.find(*app.active_symbol);
    if (quote == app.state.quotes.end()) {
      line.push(Span("no quote", DIM));
      line.push(Span("  "));
    } else {
      const PriceQuote& q = quote->second;
      const std::tuple<const char*, std::optional<double>, Style> sides[] = {
          {"Bid ", q.bid, term::fg(Color::Green).with_bold()},
          {"Ask ", q.ask, term::fg(Color::Red).with_bold()},
          {"Last ", q.last, WHITE}};
      for (const auto& [label, value, style] : sides) {
        // A missing price drops its label too, so a quote with only bid and last shows "Bid 10.00"
        // and then "Last 10.05", with no gap for the ask.
        if (!value) continue;
        line.push(Span(label, DIM));
        line.push(Span(fmt::format("{:.2f}", *value), style));
        line.push(Span("  "));
      }
      if (auto age = quote_age(app.state, *app.active_symbol, epoch_now_ms())) {
        line.push(Span(*age, term::fg(Color::Yellow).with_bold()));
        line.push(Span("  "));
      }
    }
  }
  if (!app.hotkeys.empty()) {
    line.push(Span("│  ", DIM));
    bool first = true;
    for (const Hotkey& binding : app.hotkeys) {
      if (!first) line.push(Span("  ", DIM));
      first = false;
      line.push(Span(fmt::format("{}:{}", short_key(binding.key_text), hotkey_label(binding)),
                     term::fg(Color::Cyan)));
    }
  }
  return line;
}

term::Row header_row(std::vector<Line> cells) {
  return term::Row(std::move(cells), term::fg(Color::Yellow).with_bold());
}

term::Block table_block(std::string title, bool focused) {
  return term::Block::bordered()
      .title(Line(std::move(title)))
      .border_style(term::fg(focused ? Color::Cyan : Color::Gray));
}

// The table gets the row count and a callback that builds one row by its index. App is not const
// here because drawing updates the scroll state kept in orders_table.
void draw_orders(term::Buffer& buf, term::Rect area, App& app) {
  const bool focused = app.focus == Focus::OrdersTable;
  const SessionOrders& rows = app.session_orders;
  // An order with the broker and not yet answered shows in the title until
  // its answer: it has no row before the broker names it.
  const std::string sending =
      app.orders_in_flight > 0 ? fmt::format(" · ⧗ {} sending", app.orders_in_flight) : "";
  // The count covers rows only; orders in flight are added beside it. With 12 rows and one order
  // on its way, the unfocused title is " Orders (12) · ⧗ 1 sending ".
  const std::string title = focused
                                ? fmt::format(" Orders ({}){} — Tab:switch ", rows.size(), sending)
                                : fmt::format(" Orders ({}){} ", rows.size(), sending);
  term::Table table;
  table
      .rows(rows.size(),
            [&](std::size_t i) {
              const Order& o = rows.row(i);
              const std::string& key = rows.key_at(i);
              const bool terminal = is_terminal_status(o.status);
              // A finished order is all grey: its cells carry no colour of
              // their own, the row style gives it.
              const auto plain = [&](Style live) { return terminal ? Style{} : live; };
              std::string time = o.transaction_time ? *o.transaction_time
                                 : o.issue_time     ? *o.issue_time
                                                    : "--";
              // In a text shaped YYYY-MM-DDTHH:MM:SS the eight characters from index 11 are
              // HH:MM:SS. The length test keeps the cut within the text; anything shorter, such as
              // "--", is shown whole.
              if (time.size() >= 19) time = time.substr(11, 8);
              const std::string side = o.side.value_or("?");
              Span pnl_span;
              // No value leaves the cell blank, unlike the "--" of a missing price. The colour
              // does not go through plain, so a finished close keeps its green or red in an
              // otherwise grey row. Zero shows as "+0.00".
              if (const std::optional<double> pnl = rows.realised_pnl_at(i)) {
                const double v = *pnl;
                pnl_span = v >= 0 ? Span(fmt::format("+{:.2f}", v), term::fg(Color::Green))
                                  : Span(fmt::format("{:.2f}", v), term::fg(Color::Red));
              }
              std::vector<Line> cells;
              // Cells are matched to headings and widths by position, so a column added here needs
              // its entry at the same place in both lists below.
              cells.reserve(10);
              cells.emplace_back(std::vector<Span>{Span(o.instrument.value_or("?"), plain(WHITE))});
              cells.emplace_back(std::vector<Span>{Span(
                  side, plain(term::fg(side == "BUY" ? Color::Green : Color::Red).with_bold()))});
              cells.emplace_back(std::vector<Span>{Span(o.order_type.value_or("?"), plain(WHITE))});
              cells.emplace_back(std::vector<Span>{
                  Span(fmt::format("{:.1f}", std::fabs(o.quantity.value_or(0.0))), plain(WHITE))});
              cells.emplace_back(std::vector<Span>{Span(fmt(o.limit_price), plain(WHITE))});
              cells.emplace_back(std::vector<Span>{Span(fmt(o.average_price), plain(WHITE))});
              cells.emplace_back(std::vector<Span>{std::move(pnl_span)});
              // A cancel sent and not yet answered marks its row.
              const bool cancelling = app.cancels_in_flight.count(key) > 0;
              cells.emplace_back(std::vector<Span>{
                  cancelling ? Span("⧗ " + o.status.value_or("?"), term::fg(Color::Yellow))
                             : Span(o.status.value_or("?"), plain(term::fg(Color::Cyan)))});
              cells.emplace_back(std::vector<Span>{Span(time, plain(WHITE))});
              // A rejected order says why where a working one offers cancel.
              cells.emplace_back(std::vector<Span>{
                  Span(!terminal && focused ? "x:cancel" : o.reject_reason.value_or(""), GREY)});
              return term::Row(std::move(cells), terminal ? GREY : Style{});
            })
      .widths({Constraint::percentage(10), Constraint::percentage(7), Constraint::percentage(7),
               Constraint::percentage(7), Constraint::percentage(8), Constraint::percentage(8),
               Constraint::percentage(9), Constraint::percentage(12), Constraint::percentage(12),
               Constraint::percentage(10)})
      .header(header_row(
          {"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""}))
      .block(table_block(title, focused))
      .highlight_style(HIGHLIGHT);
  // The row callback holds rows, focused and app by reference, so the table must be drawn before
  // this function returns.
  table.render(area, buf, app.orders_table);
}

void draw_status(term::Buffer& buf, term::Rect area, const App& app) {
  const char* help = app.handle
                         ? " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  K:cancel all  "
                           "F:flatten  a:accounts  r:refresh  Esc:config  q:quit"
                     : app.connecting ? " connecting…  q:quit"
                                      : " c:connect  Esc:config  q:quit";
  Line line;
  if (app.status_message.empty()) {
    line.push(Span(help, GREY));
  } else {
    std::string_view trimmed = help;
    // If the text held nothing but spaces the search would give npos; min turns that into the full
    // length, so remove_prefix cannot go past the end.
    trimmed.remove_prefix(std::min(trimmed.find_first_not_of(' '), trimmed.size()));
    line.push(Span(" " + app.status_message + " ", Style{Color::White, Color::DarkGray, {}}));
    line.push(Span("  " + std::string(trimmed), GREY));
  }
  // The version takes the right end only while the message still fits
  // beside it: a long message is never covered (the help text may be).
  const std::string version = "v" + version_text() + " ";
  // Measured in cells, since a character may take several bytes or two columns. The 2 stands for
  // the spaces around the message.
  const std::size_t message_cells =
      app.status_message.empty() ? 0 : term::display_width(app.status_message) + 2;
  term::Rect text_area = area;
  // With a 40-cell message (42 with its spaces) and a 7-character version, the version appears
  // from a width of 49. The test also keeps the subtraction below from going under zero.
  if (message_cells + version.size() <= area.width) {
    term::Paragraph(Line({Span(version, DIM)})).alignment(term::Alignment::Right).render(area, buf);
    text_area.width = static_cast<std::uint16_t>(area.width - version.size());
  }
  term::Paragraph(line).render(text_area, buf);
}

}  // namespace

// Inside this namespace a plain fmt call finds this function, while fmt:: still names the library,
// because the lookup of a name before :: ignores functions.
std::string fmt(std::optional<double> value) {
  return value ? fmt::format("{:.2f}", *value) : std::string("--");
}

// The colour is judged on the value before rounding: -0.004 prints as "-0.00" and is red.
std::pair<std::string, term::Color> fmt_colored(std::optional<double> value) {
  if (!value) return {"--", Color::DarkGray};
  return {fmt::format("{:.2f}", *value), *value >= 0 ? Color::Green : Color::Red};
}

// The fixed rows take 1 + 4 + 1 + 1 = 7 lines and the tables ask for at least 6, so the layout
// wants 13 lines or more. The indexes into rows follow the order of the constraints.
void render(term::Buffer& buf, term::Rect area, App& app) {
  const auto rows =
      term::Layout::vertical({Constraint::length(1), Constraint::length(4), Constraint::length(1),
                              Constraint::min(6), Constraint::length(1)})
          .split(area);
  term::Paragraph(header_line(app)).render(rows[0], buf);
  draw_metrics(buf, rows[1], app);
  term::Paragraph(quote_line(app)).render(rows[2], buf);
  const auto tables =
      term::Layout::horizontal({Constraint::percentage(40), Constraint::percentage(60)})
          .split(rows[3]);
  draw_positions(buf, tables[0], app);
  draw_orders(buf, tables[1], app);
  draw_status(buf, rows[4], app);

  // Drawn last so that it lies on top; any earlier and the tables would cover it. It gets the
  // whole area, not one of the rows.
  app.popup.draw(buf, area, app);
}

}  // namespace quorell::tui
