// The main screen of quorell-tui, drawn from App once per turn of the loop:
// header, metrics box, quote line with the hotkey legend, the positions and
// orders tables, the status line, and the open popup over everything.
//
// Thread rules: user-interface thread only (it reads App and moves the
// tables' scroll offsets).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <term/buffer.hpp>
#include <term/rect.hpp>
#include <term/style.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quorell::tui {

struct App;

// "12.34", or "--" when absent.
std::string fmt(std::optional<double> value);

// The value with two decimals, green when >= 0 and red otherwise (so NaN is
// red); "--" in dark grey when absent.
std::pair<std::string, term::Color> fmt_colored(std::optional<double> value);

// The statuses after which an order no longer changes.
bool is_terminal_status(const std::optional<std::string>& status);

// Realised profit per closing order, keyed by order chain id (else order
// id): closing fills matched first-in first-out against the opening fills of
// the same instrument.
std::unordered_map<std::string, double> realised_pnl(const std::vector<const Order*>& rows);

// The session's orders in table order (newest first), without copying.
std::vector<const Order*> sorted_order_refs(const std::map<std::string, Order>& session_orders);

// Draws the whole screen into buf over area.
void render(term::Buffer& buf, term::Rect area, App& app);

}  // namespace quorell::tui
