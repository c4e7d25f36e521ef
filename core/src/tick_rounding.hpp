// Prices on the instrument's tick. A US equity trades in whole cents at or
// above one dollar and in hundredths of a cent below it, unless the broker
// names the instrument's own increment. A price taken from a quote plus an
// offset is moved onto the tick in the trader's favour only: a buy is never
// rounded up past the price asked for, a sell never down past it.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "trade_side.hpp"

namespace quorell::trading {

// The tick for a US equity at `price`: 0.01 at or above 1.00, 0.0001 below.
inline constexpr double CENT_TICK = 0.01;
inline constexpr double SUB_DOLLAR_TICK = 0.0001;

// The tick that applies at `price`: the broker's increment when it gives a
// positive finite one, else the US equity rule above.
double tick_size(double price, std::optional<double> broker_increment);

// `price` moved onto the tick: down for a buy, up for a sell, unchanged when
// it already lies on it. Fails with a text naming the price when it is not
// finite or not positive, or when rounding leaves nothing above zero.
tl::expected<double, std::string> round_to_tick(double price, Side side,
                                                std::optional<double> broker_increment);

// A price as the status line shows it: exactly the value sent, with two
// decimals when it lies on whole cents (189.70) and every decimal it has
// otherwise (0.1234, 4500.25).
std::string price_text(double price);

}  // namespace quorell::trading
