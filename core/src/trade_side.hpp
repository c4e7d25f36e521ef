// The two directions of a trade, for the pricing and safety rules that act
// before an order reaches a connector (wire texts stay in the connectors).
#pragma once

#include <string_view>

namespace quorell::trading {

enum class Side { Buy, Sell };

// "BUY" or "SELL": the word the configuration and the order form use, and
// the one both brokers take on the wire.
constexpr std::string_view side_text(Side side) {
  switch (side) {
    case Side::Buy:
      return "BUY";
    case Side::Sell:
      return "SELL";
  }
  return "";
}

// The side that closes a position of this signed quantity.
constexpr Side closing_side(double position_quantity) {
  return position_quantity < 0 ? Side::Buy : Side::Sell;
}

}  // namespace quorell::trading
