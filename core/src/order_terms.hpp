// The terms of an order besides symbol, size and price: its side, its type
// and its time in force, as the program holds them. Text enters through the
// parse functions (configuration, tests, tools) and leaves through the text
// functions, which only the connectors call to build their wire messages.
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "error.hpp"
#include "trade_side.hpp"

namespace quorell::trading {

// Adding a type or a time in force: a new enumerator here, its word in
// order_terms.cpp, and the compiler points at every connector switch that
// must say how its broker spells it (or refuse it).
enum class OrderType { Market, Limit };
enum class TimeInForce { Day, Gtc, Ioc };

// "MARKET" or "LIMIT".
std::string_view order_type_text(OrderType type);
// "DAY", "GTC" or "IOC".
std::string_view time_in_force_text(TimeInForce tif);

// The inverses of the text functions. Words are upper-case and exact
// ("buy", " DAY" and "STOP_LIMIT" are refused); the error is a
// configuration error that quotes the text and lists the words taken, for
// the caller to put after the name of the entry it came from.
Result<Side> parse_side(std::string_view text);
Result<OrderType> parse_order_type(std::string_view text);
Result<TimeInForce> parse_time_in_force(std::string_view text);

}  // namespace quorell::trading
