// Pricing an order from the quote on screen (see order_pricing.hpp).
#include "order_pricing.hpp"

#include "tick_rounding.hpp"
#include "try.hpp"

namespace quorell::trading {

tl::expected<PricedOrder, std::string> price_from_quote(
    const std::string& symbol, const PriceQuote* quote, const QuoteFacts& facts, Side side,
    std::optional<double> offset, double quantity, std::optional<double> tick_increment,
    const GuardLimits& guards) {
  QuoteGateInput gate;
  gate.symbol = symbol;
  gate.link_live = facts.link_live;
  gate.quote = quote;
  gate.arrived_since_subscription = facts.arrived_since_subscription;
  gate.delayed = facts.delayed;
  gate.age = facts.age;
  gate.max_age = facts.max_age;
  // The gate runs first, so a refused quote ends the pricing with the gate's own text and no
  // offset is ever added to it.
  const double reference = QUORELL_TRY(gate_quote(gate, side));
  // The offset is added before rounding, so the sum is what lands on the tick; an absent offset
  // counts as 0.
  const double price =
      QUORELL_TRY(round_to_tick(reference + offset.value_or(0.0), side, tick_increment));
  GuardedOrder guarded;
  guarded.quantity = quantity;
  // The guards see the rounded price, the same one returned below, and measure its distance from
  // the quote before the offset.
  guarded.price = price;
  guarded.reference = reference;
  QUORELL_TRY(check_order_guards(guards, guarded));
  return PricedOrder{price, reference};
}

}  // namespace quorell::trading
