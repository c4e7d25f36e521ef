// The styles the main screen's tables and rows share, so the positions table
// and the rest of the screen cannot drift apart. Constants only; any thread.
#pragma once

#include <term/style.hpp>

namespace quorell::tui::screen_style {

// Labels and secondary text.
inline constexpr term::Style GREY = term::fg(term::Color::Gray);
// Placeholders ("no quote", a P&L not known yet) and separators.
inline constexpr term::Style DIM = term::fg(term::Color::DarkGray);
// Values the trader reads first (the account, the last price).
inline constexpr term::Style WHITE = term::fg(term::Color::White);
// The selected row of a table.
inline constexpr term::Style HIGHLIGHT{term::Color::White, term::Color::Blue, true};

}  // namespace quorell::tui::screen_style
