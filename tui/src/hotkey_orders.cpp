// Planning the orders of the trading keys (see hotkey_orders.hpp).
#include "hotkey_orders.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tick_rounding.hpp"
#include "try.hpp"

namespace quorell::tui {

namespace {

const Position* position_in(const AppState& state, const std::string& symbol) {
  for (const auto& p : state.positions) {
    // An entry without a symbol never matches, and the first match wins. The pointer refers into
    // `state.positions`, so it is good only while that vector stays unchanged.
    if (p.symbol && *p.symbol == symbol) return &p;
  }
  return nullptr;
}

// Gives null when no quote is stored for the symbol; both planners hand that null on to
// `price_from_quote` instead of checking it themselves.
const PriceQuote* quote_of(const AppState& state, const std::string& symbol) {
  const auto it = state.quotes.find(symbol);
  return it == state.quotes.end() ? nullptr : &it->second;
}

// Fills in the symbol only, not `instrument_id`; a plan that must name a contract adds the id
// afterwards.
OrderRequest limit_request(const std::string& symbol, trading::Side side, double quantity,
                           double price) {
  OrderRequest r;
  r.symbol = symbol;
  r.side = side;
  r.quantity = quantity;
  r.order_type = trading::OrderType::Limit;
  r.limit_price = price;
  r.time_in_force = trading::TimeInForce::Day;
  return r;
}

}  // namespace

std::string quantity_text(double quantity) {
  if (!std::isfinite(quantity)) return fmt::format("{}", quantity);
  // Six fixed decimals, then the padding comes off: 50 goes "50.000000", "50.", "50", and 0.4 goes
  // "0.400000", "0.4". The point stops the zero loop, so the zero of 50 itself survives. A
  // quantity too small for six decimals shows as 0.
  std::string text = fmt::format("{:.6f}", quantity);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::optional<double> tick_increment(const AppState& state, const std::string& symbol) {
  for (const auto& i : state.instruments) {
    // A matching instrument without an increment does not end the search, so a later entry for the
    // same symbol can still supply one.
    if (i.symbol && *i.symbol == symbol && i.price_increment) return i.price_increment;
  }
  return std::nullopt;
}

tl::expected<PlannedOrder, std::string> plan_limit_hotkey(
    const AppState& state, const QuoteContext& quote, const TradingConfig& trading,
    const std::string& symbol, trading::Side side, double quantity, std::optional<double> offset) {
  const trading::PricedOrder priced = QUORELL_TRY(trading::price_from_quote(
      symbol, quote_of(state, symbol), quote.facts, side, offset, quantity,
      tick_increment(state, symbol), trading::guard_limits(trading)));
  // The request and the shown text take the same quantity and `priced.price`, so change them
  // together.
  PlannedOrder plan{limit_request(symbol, side, quantity, priced.price), ""};
  plan.shown = fmt::format("{} {} ×{} @ {}", side == trading::Side::Buy ? "Buy" : "Sell", symbol,
                           quantity_text(quantity), trading::price_text(priced.price));
  return plan;
}

tl::expected<PlannedOrder, std::string> plan_close_half(const AppState& state,
                                                        const QuoteContext& quote,
                                                        const TradingConfig& trading,
                                                        const trading::CloseHolds& holds,
                                                        const std::string& symbol) {
  const Position* position = position_in(state, symbol);
  if (!position) return tl::unexpected(fmt::format("No open position in {}", symbol));
  // Checked before the quantity is halved, so a repeated key press during a close plans no second
  // order from the same position.
  if (holds.held(symbol)) {
    return tl::unexpected(
        fmt::format("A close of {} is in flight — waiting for the broker", symbol));
  }
  // A position without a quantity counts as 0. The helper also picks the order's side, used for
  // both pricing and the request below.
  auto half = trading::close_half_quantity(position->quantity.value_or(0.0));
  if (!half) return tl::unexpected(fmt::format("{} in {}", half.error(), symbol));
  const trading::PricedOrder priced = QUORELL_TRY(trading::price_from_quote(
      symbol, quote_of(state, symbol), quote.facts, half->side, std::nullopt, half->quantity,
      tick_increment(state, symbol), trading::guard_limits(trading)));
  PlannedOrder plan{limit_request(symbol, half->side, half->quantity, priced.price), ""};
  // Without the session flag, a position key and an id in it, the request goes out with the symbol
  // alone.
  if (quote.orders_name_contract && position->position_key &&
      position->position_key->instrument_id) {
    plan.request.instrument_id = position->position_key->instrument_id;
  }
  plan.shown = fmt::format("Close ½ {} ×{} @ {}", symbol, quantity_text(half->quantity),
                           trading::price_text(priced.price));
  return plan;
}

}  // namespace quorell::tui
