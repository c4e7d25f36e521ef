// The orders the trading keys send, planned from what the screen shows
// before anything goes to the broker: an offset buy or sell at the quote,
// and close half. Each plan passes the quote gate, the tick and the trader's
// guards, and says exactly what it will send ("Buy AAPL ×1 @ 189.70"); a
// refusal is the status line's text.
//
// Thread rules: pure functions over the state they are given; the screen's
// thread calls them.
#pragma once

#include <optional>
#include <string>

#include "broker.hpp"
#include "close_quantity.hpp"
#include "config.hpp"
#include "order_pricing.hpp"
#include "state.hpp"

namespace quorell::tui {

// What the key handler knows about the symbol's quote and the session.
struct QuoteContext {
  trading::QuoteFacts facts;
  // The broker trades a position's contract by the id the position carries
  // (IBKR): close half names it, so a future is never sold as the stock.
  bool orders_name_contract = false;
};

struct PlannedOrder {
  OrderRequest request;
  // "Buy AAPL ×1 @ 189.70", "Close ½ AAPL ×50 @ 189.60": the status text
  // before the broker's answer, with the real quantity and the exact price.
  std::string shown;
};

// The tick increment the broker gave for the symbol's instrument, if any.
std::optional<double> tick_increment(const AppState& state, const std::string& symbol);

// A limit order at the quote's ask (buy) or bid (sell) plus the offset.
tl::expected<PlannedOrder, std::string> plan_limit_hotkey(
    const AppState& state, const QuoteContext& quote, const TradingConfig& trading,
    const std::string& symbol, trading::Side side, double quantity, std::optional<double> offset);

// Half of the symbol's position (close_half_quantity) at the touch. Refused
// while a close of the symbol is in flight.
tl::expected<PlannedOrder, std::string> plan_close_half(const AppState& state,
                                                        const QuoteContext& quote,
                                                        const TradingConfig& trading,
                                                        const trading::CloseHolds& holds,
                                                        const std::string& symbol);

// A quantity as the status line shows it: 1, 50, 0.4.
std::string quantity_text(double quantity);

}  // namespace quorell::tui
