// Pricing an order from the quote on screen, end to end: the quote gate,
// the offset, the tick, and the trader's guards, in that order. The price it
// gives is the exact price to send and to show.
//
// Thread rules: pure function over its inputs; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error.hpp"
#include "order_guards.hpp"
#include "quote_gate.hpp"
#include "trade_side.hpp"
#include "types.hpp"

namespace quorell::trading {

// What the quote gate needs to know besides the quote itself.
struct QuoteFacts {
  bool link_live = false;
  bool arrived_since_subscription = false;
  bool delayed = false;
  std::optional<std::chrono::milliseconds> age;
  std::optional<std::chrono::milliseconds> max_age;
};

struct PricedOrder {
  double price = 0.0;      // on the tick: the price sent and shown
  double reference = 0.0;  // the quote side it was priced from
};

// The limit price for `quantity` of `symbol` on `side`: the quote's ask (buy)
// or bid (sell) plus `offset`, moved onto the tick in the trader's favour,
// checked against the guards. Fails with the text the status line shows.
tl::expected<PricedOrder, std::string> price_from_quote(
    const std::string& symbol, const PriceQuote* quote, const QuoteFacts& facts, Side side,
    std::optional<double> offset, double quantity, std::optional<double> tick_increment,
    const GuardLimits& guards);

}  // namespace quorell::trading
