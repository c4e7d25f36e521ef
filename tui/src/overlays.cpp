// Help, message log and chart overlays: text built from App, drawn in a
// bordered box centred over the screen.
#include "overlays.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <term/chart.hpp>
#include <term/layout.hpp>
#include <term/widgets.hpp>
#include <term/width.hpp>

#include "app.hpp"
#include "real_text.hpp"
#include "render.hpp"
#include "screen_memory.hpp"

namespace quorell::tui {
namespace {

const term::Style TEXT = term::fg(term::Color::White);
const term::Style TITLE = term::fg(term::Color::Cyan).with_bold();
const term::Style HINT = term::fg(term::Color::Gray);

// Drops a trailing ".0" so whole amounts read as integers: "100.0" becomes "100", while "0.25" is
// kept. The size test keeps a bare ".0" from being cut to an empty string.
std::string number(double value) {
  std::string text = real_text(value, RealLayout::Debug);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// Builds one help row, with the key padded to 12 columns so the actions line up. Only the two
// limit actions get a quantity and price: limit_buy with quantity 2 and offset -0.05 ends in
// "limit_buy ×2 at the ask − 0.05". Any other action is shown by its configured name alone.
std::string describe_hotkey(const HotkeyBinding& binding) {
  std::string text = fmt::format("  {:<12} {}", binding.key, binding.action);
  if (binding.action == "limit_buy" || binding.action == "limit_sell") {
    // A binding without a quantity is described as ×1.
    text += fmt::format(" ×{}", number(binding.quantity.value_or(1.0)));
    const bool buy = binding.action == "limit_buy";
    // A missing offset and an offset of zero read the same: the plain ask or bid.
    if (binding.price_offset && *binding.price_offset != 0) {
      // The sign is written as its own word, so the number goes in as an absolute value; otherwise
      // a negative offset would show two minus signs.
      text += fmt::format(" at the {} {} {}", buy ? "ask" : "bid",
                          *binding.price_offset > 0 ? "+" : "−",
                          number(std::fabs(*binding.price_offset)));
    } else {
      text += fmt::format(" at the {}", buy ? "ask" : "bid");
    }
  }
  return text;
}

// A bordered box as large as the lines need (cut to the screen), with a hint
// on its last inner row.
void draw_box(term::Buffer& buf, term::Rect area, const std::string& title,
              const std::vector<std::string>& lines, const std::string& hint) {
  // Lines are measured in screen cells, title and hint in bytes. Bytes are never fewer than cells
  // for the texts passed here, so a "·" can only widen the box. The added 2 is for the side
  // borders.
  std::size_t width = title.size() + 4;
  for (const std::string& line : lines) width = std::max(width, term::display_width(line) + 2);
  width = std::max(width, hint.size() + 2);
  // The clamp to the screen comes before the cast, as a larger count would wrap in 16 bits. The 3
  // extra rows are two borders and the hint: 10 lines ask for 13 rows.
  const term::Rect popup = term::popup_rect(
      static_cast<std::uint16_t>(std::min<std::size_t>(width, area.width)),
      static_cast<std::uint16_t>(std::min<std::size_t>(lines.size() + 3, area.height)), area);
  term::Clear{}.render(popup, buf);
  const term::Block block = term::Block::bordered().title(term::Line(title)).border_style(TITLE);
  block.render(popup, buf);
  const term::Rect inner = block.inner(popup);
  // Must come before the subtraction below: with an inner height of 0, height - 1u would wrap to a
  // huge number and no line would be held back.
  if (inner.is_empty()) return;
  // Keeps the last inner row for the hint. With 6 inner rows and 10 lines, the first 5 are drawn
  // and the rest dropped, as there is no scrolling.
  const std::size_t rows = std::min<std::size_t>(lines.size(), inner.height - 1u);
  for (std::size_t i = 0; i < rows; ++i)
    buf.set_stringn(static_cast<std::uint16_t>(inner.x), static_cast<std::uint16_t>(inner.y + i),
                    lines[i], inner.width, TEXT);
  buf.set_stringn(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), hint, inner.width, HINT);
}

// The price chart (label, braille rows) over the realised-P&L bars (label,
// two rows) in `inner`.
void draw_price_and_pnl(term::Buffer& buf, term::Rect inner, const App& app) {
  // The caller must pass at least 6 rows, so that the chart gets one or more.
  const std::vector<double> prices = price_series(app);
  const std::vector<double>& pnl = app.session_orders.realised_pnl_series();
  // The empty case returns first because the dereferences and back() need an element. The values
  // 1, 3, 2 give "1.00 … 3.00, now 2.00".
  auto range = [](const std::vector<double>& v) {
    if (v.empty()) return std::string("no data yet");
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.2f} … {:.2f}, now {:.2f}", *lo, *hi, v.back());
  };
  // The 5 rows held back are two labels, two rows of bars and one blank at the bottom. For 12 rows
  // the chart gets 7.
  const std::uint16_t price_rows = static_cast<std::uint16_t>(inner.height - 5);
  buf.set_stringn(inner.x, inner.y,
                  fmt::format("Price, last {} min: {}", PRICE_WINDOW.count(), range(prices)),
                  inner.width, HINT);
  term::BrailleChart(prices)
      .style(term::fg(term::Color::Cyan))
      .render(term::Rect{inner.x, static_cast<std::uint16_t>(inner.y + 1), inner.width, price_rows},
              buf);
  const auto pnl_y = static_cast<std::uint16_t>(inner.y + 1 + price_rows);
  buf.set_stringn(inner.x, pnl_y, fmt::format("Realised P&L this session: {}", range(pnl)),
                  inner.width, HINT);
  // The latest value alone colours all the bars; an empty series or exactly zero counts as green.
  const bool up = pnl.empty() || pnl.back() >= 0;
  term::Sparkline(pnl)
      .style(term::fg(up ? term::Color::Green : term::Color::Red))
      .render(term::Rect{inner.x, static_cast<std::uint16_t>(pnl_y + 1), inner.width, 2}, buf);
}

}  // namespace

// The key list is fixed text, so a changed key binding must be edited here too; the hotkeys and
// guards below it are read from the configuration on each call.
std::vector<std::string> help_lines(const App& app) {
  std::vector<std::string> lines = {
      "Keys",
      "  ↑ ↓  k j     select a row in the focused table",
      "  Tab          switch between positions and orders",
      "  c  d         connect, disconnect",
      "  r            refresh positions and orders",
      "  b  s         order form: buy, sell",
      "  x            close the selected position / cancel the selected order",
      "  a            switch account",
      "  Esc          configuration editor",
      "  ?            this help",
      "  m            message log",
      "  g            chart of the active symbol and the realised P&L",
      "  q            quit",
      "",
      "Hotkeys (on the active symbol, when connected)",
  };
  if (app.config.hotkeys.empty()) lines.emplace_back("  none configured");
  for (const HotkeyBinding& binding : app.config.hotkeys) lines.push_back(describe_hotkey(binding));
  lines.emplace_back("");
  lines.emplace_back("Guards");
  lines.emplace_back(app.config.account.allow_live
                         ? "  live accounts: ALLOWED (allow_live = true)"
                         : "  live accounts: refused; paper accounts only (allow_live = false)");
  lines.emplace_back(app.config.account.id
                         ? fmt::format("  account at connect: {}", *app.config.account.id)
                         : std::string("  account at connect: the platform's current one"));
  lines.emplace_back("  hotkeys fire only when connected, on the active symbol, at a live quote");
  return lines;
}

std::vector<std::string> message_log_lines(const App& app) {
  std::vector<std::string> lines;
  // Walks from the back of the log, so the order is newest first as long as messages are appended
  // at the end.
  for (auto it = app.memory.status_log.rbegin(); it != app.memory.status_log.rend(); ++it) {
    const std::time_t t = std::chrono::system_clock::to_time_t(it->at);
    std::tm local{};
    // Fills the caller's own struct, unlike localtime, which returns a shared static one.
    localtime_r(&t, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    lines.push_back(fmt::format("{}  {}", clock, it->text));
  }
  if (lines.empty()) lines.emplace_back("no messages yet");
  return lines;
}

void HelpOverlay::draw(term::Buffer& buf, term::Rect area, const App& app) const {
  draw_box(buf, area, " Help ", help_lines(app), " any key: close");
}

void MessageLogOverlay::draw(term::Buffer& buf, term::Rect area, const App& app) const {
  // The title counts the whole log, including messages that do not fit in the box.
  draw_box(buf, area, fmt::format(" Messages ({}) ", app.memory.status_log.size()),
           message_log_lines(app), " newest first · any key: close");
}

void ChartOverlay::draw(term::Buffer& buf, term::Rect area, const App& app) const {
  const term::Rect popup = term::popup_rect(std::min<std::uint16_t>(area.width, 70),
                                            std::min<std::uint16_t>(area.height, 16), area);
  term::Clear{}.render(popup, buf);
  const std::string symbol = app.active_symbol.value_or("no active symbol");
  const term::Block block = term::Block::bordered()
                                .title(term::Line(fmt::format(" Chart · {} ", symbol)))
                                .border_style(TITLE);
  block.render(popup, buf);
  const term::Rect inner = block.inner(popup);
  // Eight rows are the P&L line, the hint and the 6 that draw_price_and_pnl needs. With fewer, its
  // 16-bit row count could wrap below zero. A smaller box shows just its frame and title.
  if (inner.height < 8 || inner.width < 10) return;
  // Unrealised P&L on the first row: the total over the positions valued,
  // then each position ("--" without a live quote or a cost basis: the
  // broker streams the active symbol only, and a symbol left behind keeps a
  // frozen quote).
  const OpenPnlSummary open = unrealised_pnl(app);
  // The total stands before the positions because the line is cut at the right edge. One valued
  // position out of two reads "Unrealised P&L +12.50 (1 of 2 valued):  AAA +12.50  BBB --".
  std::string open_text = open.positions.empty()
                              ? std::string("Unrealised P&L: no open positions")
                              : fmt::format("Unrealised P&L {:+.2f} ({} of {} valued):", open.total,
                                            open.valued, open.positions.size());
  for (const OpenPnl& p : open.positions)
    open_text +=
        p.pnl ? fmt::format("  {} {:+.2f}", p.symbol, *p.pnl) : fmt::format("  {} --", p.symbol);
  buf.set_stringn(inner.x, inner.y, open_text, inner.width,
                  term::fg(open.total >= 0 ? term::Color::Green : term::Color::Red));
  // Leaves out the P&L line above and the hint row below: a full 16-row popup has 14 inner rows
  // and passes on 12.
  const term::Rect rest{inner.x, static_cast<std::uint16_t>(inner.y + 1), inner.width,
                        static_cast<std::uint16_t>(inner.height - 2)};
  draw_price_and_pnl(buf, rest, app);
  buf.set_stringn(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), " any key: close",
                  inner.width, HINT);
}

}  // namespace quorell::tui
