// The trading keys' orders planned from the screen's state: what close half
// sends for 0.4, 1, 3 and 101 shares, the quote gate's refusals, the exact
// price shown, and the contract id that keeps a future from being sold as
// the stock.
#include "hotkey_orders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorell::tui {
namespace {

using trading::Side;

// One AAPL position and one AAPL quote. A negative quantity is a short position, and zero still
// leaves a position record in the list, so the planner must look at the quantity and not only at
// whether a record exists.
AppState state_with(double position, std::optional<double> bid, std::optional<double> ask) {
  AppState s;
  Position p;
  p.symbol = "AAPL";
  p.quantity = position;
  p.position_key = PositionKey{"265598", "AAPL"};
  s.positions.push_back(p);
  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = bid;
  q.ask = ask;
  s.quotes["AAPL"] = q;
  return s;
}

// A context that passes the quote gate. The refusal cases copy it and change one fact each, so a
// refusal can be traced to that fact.
QuoteContext live() {
  QuoteContext c;
  c.facts.link_live = true;
  c.facts.arrived_since_subscription = true;
  return c;
}

// Puts a refusal or a planned order into one string. The part before the bar is what the user
// sees, the part after it what is sent, so 189.60 and 189.6 are the same price. A missing limit
// price would show as -1.
std::string outcome(const tl::expected<PlannedOrder, std::string>& plan) {
  if (!plan) return plan.error();
  const OrderRequest& r = plan->request;
  return fmt::format("{} | {} {} {} @ {}", plan->shown, trading::side_text(r.side), r.quantity,
                     r.symbol, r.limit_price.value_or(-1));
}

TEST(CloseHalfPlan, SendsWhatTheRuleSays) {
  struct Case {
    double position;
    std::string expected;
  };
  // Half is rounded down to whole shares: 3 gives 1 and 101 gives 50. Positions of 1 or 0.4 are
  // closed whole, since half of them would round to nothing. A long position sells at the bid; the
  // short one of 7 buys 3 at the ask.
  const Case cases[] = {
      {0.4, "Close ½ AAPL ×0.4 @ 189.60 | SELL 0.4 AAPL @ 189.6"},
      {1, "Close ½ AAPL ×1 @ 189.60 | SELL 1 AAPL @ 189.6"},
      {3, "Close ½ AAPL ×1 @ 189.60 | SELL 1 AAPL @ 189.6"},
      {101, "Close ½ AAPL ×50 @ 189.60 | SELL 50 AAPL @ 189.6"},
      {-7, "Close ½ AAPL ×3 @ 189.70 | BUY 3 AAPL @ 189.7"},
      {0, "No open position in AAPL"},
  };
  // Shared by the cases, which works because planning alone does not hold the symbol. Otherwise
  // the second AAPL case would be refused.
  trading::CloseHolds holds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(outcome(plan_close_half(state_with(c.position, 189.60, 189.70), live(),
                                      TradingConfig{}, holds, "AAPL")),
              c.expected);
  }
}

TEST(CloseHalfPlan, HeldWhileACloseIsInFlightAndNamesTheContractWhereAsked) {
  trading::CloseHolds holds;
  holds.hold("AAPL", 101);
  const AppState s = state_with(101, 189.60, 189.70);
  EXPECT_EQ(outcome(plan_close_half(s, live(), TradingConfig{}, holds, "AAPL")),
            "A close of AAPL is in flight — waiting for the broker");
  // The hold covers AAPL only. MSFT gets past it and is refused because there is no position.
  EXPECT_EQ(outcome(plan_close_half(s, live(), TradingConfig{}, holds, "MSFT")),
            "No open position in MSFT");
  holds.release("AAPL");
  auto plain = plan_close_half(s, live(), TradingConfig{}, holds, "AAPL");
  ASSERT_TRUE(plain.has_value());
  // Without orders_name_contract the order carries only the symbol. With it, as below, the id
  // comes from the position's key.
  EXPECT_EQ(plain->request.instrument_id, std::nullopt);
  QuoteContext ibkr = live();
  ibkr.orders_name_contract = true;
  auto named = plan_close_half(s, ibkr, TradingConfig{}, holds, "AAPL");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->request.instrument_id, "265598");
}

TEST(LimitHotkeyPlan, GateRefusalsAndTheExactPrice) {
  struct Case {
    const char* name;
    AppState state;
    QuoteContext quote;
    Side side;
    std::optional<double> offset;
    std::string expected;
  };
  // Each of these three contexts breaks a single fact of the live one.
  QuoteContext dead = live();
  dead.facts.link_live = false;
  QuoteContext delayed = live();
  delayed.facts.delayed = true;
  QuoteContext resubscribed = live();
  resubscribed.facts.arrived_since_subscription = false;
  // A buy is priced from the ask and a sell from the bid, plus the offset: 10.10 + 0.05 = 10.15.
  // The position is 0 in these cases, which does not stop a limit order.
  const Case cases[] = {
      {"buy at the ask", state_with(0, 189.60, 189.70), live(), Side::Buy, std::nullopt,
       "Buy AAPL ×2 @ 189.70 | BUY 2 AAPL @ 189.7"},
      {"sell at the bid plus an offset, on the tick", state_with(0, 10.10, 10.20), live(),
       Side::Sell, 0.05, "Sell AAPL ×2 @ 10.15 | SELL 2 AAPL @ 10.15"},
      {"a crossed quote", state_with(0, 189.70, 189.60), live(), Side::Buy, std::nullopt,
       "AAPL quote crossed (bid 189.70 > ask 189.60) — order not priced"},
      {"a zero ask", state_with(0, 189.60, 0.0), live(), Side::Buy, std::nullopt,
       "AAPL ask is 0.00 — not a price"},
      {"a dead link", state_with(0, 189.60, 189.70), dead, Side::Buy, std::nullopt,
       "Link not live — AAPL quote not used"},
      {"a delayed quote", state_with(0, 189.60, 189.70), delayed, Side::Sell, std::nullopt,
       "AAPL quote is delayed — order not priced"},
      {"no quote since subscribing", state_with(0, 189.60, 189.70), resubscribed, Side::Buy,
       std::nullopt, "No quote for AAPL — press r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        outcome(plan_limit_hotkey(c.state, c.quote, TradingConfig{}, "AAPL", c.side, 2, c.offset)),
        c.expected);
  }
  // A symbol never quoted.
  EXPECT_EQ(outcome(plan_limit_hotkey(AppState{}, live(), TradingConfig{}, "MSFT", Side::Buy, 1,
                                      std::nullopt)),
            "No quote for MSFT — press r");
  // The broker's tick for the instrument.
  AppState ticked = state_with(0, 4500.00, 4500.25);
  // The ask plus the offset is 4500.25 + 0.1 = 4500.35, which is not a multiple of 0.25, so the
  // order goes out at 4500.25. With a tick of 0.01 it would stay at 4500.35.
  Instrument i;
  i.symbol = "AAPL";
  i.price_increment = 0.25;
  ticked.instruments.push_back(i);
  EXPECT_EQ(outcome(plan_limit_hotkey(ticked, live(), TradingConfig{}, "AAPL", Side::Buy, 1, 0.1)),
            "Buy AAPL ×1 @ 4500.25 | BUY 1 AAPL @ 4500.25");
}

}  // namespace
}  // namespace quorell::tui
