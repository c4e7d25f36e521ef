// The rules an order passes before it leaves the program: prices on the
// tick, close-half quantities and the in-flight close hold, the quote gate,
// the trader's guards and the second-press confirmation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "bulk_actions.hpp"
#include "close_quantity.hpp"
#include "order_guards.hpp"
#include "order_pricing.hpp"
#include "quote_gate.hpp"
#include "tick_rounding.hpp"

namespace quorell::trading {
namespace {

using std::chrono::milliseconds;
// NaN compares false with every number, so a check written only as "refuse when x <= 0" would let
// it through. The tests feed it in as a price, increment, quantity and position for that reason.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Without an increment the price picks the tick: 0.01 from one dollar up, 0.0001 below. A usable
// increment replaces that choice whatever the price is.
TEST(TickSize, UsEquityRuleUnlessTheBrokerGivesAnIncrement) {
  EXPECT_EQ(tick_size(1.0, std::nullopt), 0.01);
  EXPECT_EQ(tick_size(189.7, std::nullopt), 0.01);
  EXPECT_EQ(tick_size(0.9999, std::nullopt), 0.0001);
  EXPECT_EQ(tick_size(189.7, 0.05), 0.05);
  EXPECT_EQ(tick_size(4500.0, 0.25), 0.25);
  // A zero, negative or unreadable increment is no increment.
  EXPECT_EQ(tick_size(189.7, 0.0), 0.01);
  EXPECT_EQ(tick_size(189.7, -0.01), 0.01);
  // The unreadable increment falls back to the rule for the price, so 0.5 gets the sub-dollar tick
  // and not a fixed 0.01.
  EXPECT_EQ(tick_size(0.5, NaN), 0.0001);
}

// Rounding works on the number of ticks, down for a buy and up for a sell, but has to tolerate
// binary noise first. A sum such as 10.10 - 0.05 can land just beside 10.05, and a bare floor or
// ceiling could then move the price by a whole tick.
TEST(RoundToTick, BuysRoundDownSellsRoundUpAndOnTickPricesStay) {
  struct Case {
    double price;
    Side side;
    std::optional<double> increment;
    double expected;
  };
  // Worked rows: 189.705 is 18970.5 ticks of 0.01, so a buy takes 18970 (189.70) and a sell 18971
  // (189.71). 4500.10 is 18000.4 ticks of 0.25, giving 4500.00 or 4500.25. The tick is chosen
  // before rounding: 0.99995 uses 0.0001 and reaches 1.00 from below.
  const Case cases[] = {
      // Already on the tick, including the binary noise of an added offset.
      {189.70, Side::Buy, std::nullopt, 189.70},
      {189.70, Side::Sell, std::nullopt, 189.70},
      {10.10 - 0.05, Side::Sell, std::nullopt, 10.05},
      {189.60 + 0.05, Side::Buy, std::nullopt, 189.65},
      // Off the tick: a buy never pays more than asked, a sell never takes less.
      {189.705, Side::Buy, std::nullopt, 189.70},
      {189.705, Side::Sell, std::nullopt, 189.71},
      {189.7049, Side::Buy, std::nullopt, 189.70},
      {189.7001, Side::Sell, std::nullopt, 189.71},
      // Below a dollar the tick is a hundredth of a cent.
      {0.12345, Side::Buy, std::nullopt, 0.1234},
      {0.12345, Side::Sell, std::nullopt, 0.1235},
      {0.5, Side::Buy, std::nullopt, 0.5},
      // At the dollar boundary the tick of the price itself applies.
      {1.00005, Side::Buy, std::nullopt, 1.00},
      {0.99995, Side::Sell, std::nullopt, 1.00},
      {1.005, Side::Sell, std::nullopt, 1.01},
      // The broker's own increment.
      {4500.10, Side::Buy, 0.25, 4500.00},
      {4500.10, Side::Sell, 0.25, 4500.25},
      {4500.25, Side::Sell, 0.25, 4500.25},
      {12.34, Side::Buy, 0.05, 12.30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.price << (c.side == Side::Buy ? " buy" : " sell"));
    auto rounded = round_to_tick(c.price, c.side, c.increment);
    // The assertion leaves the test on a refusal, so the value is not read from a result that
    // holds an error.
    ASSERT_TRUE(rounded.has_value()) << rounded.error();
    // Exactly the nearest binary real of the decimal price, so the wire text
    // is the short one ("189.7", not "189.70000000000002").
    EXPECT_EQ(*rounded, c.expected);
    // The 1e-9 slack covers only binary noise in the input, far below the smallest tick in the
    // table. The direction of the rounding is still checked for each side.
    if (c.side == Side::Buy) EXPECT_LE(*rounded, c.price + 1e-9);
    if (c.side == Side::Sell) EXPECT_GE(*rounded, c.price - 1e-9);
  }
}

// The refused price is quoted in the debug form of reals, which is why 0.00005 appears as 5e-5 and
// the non-finite values as NaN and inf. The tick and the price are both named when rounding leaves
// nothing.
TEST(RoundToTick, RefusesWhatIsNotAPositivePrice) {
  EXPECT_EQ(round_to_tick(0.0, Side::Buy, std::nullopt).error(),
            "Price 0.0 is not a positive price");
  EXPECT_EQ(round_to_tick(-1.5, Side::Sell, std::nullopt).error(),
            "Price -1.5 is not a positive price");
  EXPECT_EQ(round_to_tick(NaN, Side::Buy, std::nullopt).error(),
            "Price NaN is not a positive price");
  EXPECT_EQ(round_to_tick(INF, Side::Buy, std::nullopt).error(),
            "Price inf is not a positive price");
  // A buy below the first tick would go out at 0.
  EXPECT_EQ(round_to_tick(0.00005, Side::Buy, std::nullopt).error(),
            "Price 5e-5 rounds to nothing on a tick of 0.0001");
  // The same half tick is valid for a sell, since rounding up gives one whole tick instead of
  // zero.
  EXPECT_EQ(*round_to_tick(0.00005, Side::Sell, std::nullopt), 0.0001);
}

// At least two decimals are shown and more only when the value has them, so 189.7 gains a zero
// while 0.1234 and 189.705 keep all their digits. Padding must not hide a sub-cent part, because
// the text stands for the price being sent.
TEST(PriceText, ExactlyTheValueSent) {
  EXPECT_EQ(price_text(189.7), "189.70");
  EXPECT_EQ(price_text(10.10 - 0.05), "10.05");
  EXPECT_EQ(price_text(4500.25), "4500.25");
  EXPECT_EQ(price_text(0.1234), "0.1234");
  EXPECT_EQ(price_text(1.0), "1.00");
  EXPECT_EQ(price_text(189.705), "189.705");
  EXPECT_EQ(price_text(NaN), "NaN");
}

// The side is opposite to the sign of the position. Below one share the whole fraction is closed;
// otherwise half is rounded down to whole shares with a minimum of one. So -7 gives 3.5, then a
// buy of 3, and 1.5 gives 0.75, then 0, raised to 1.
TEST(CloseHalf, NeverOpensOrFlipsAPosition) {
  struct Case {
    double position;
    double quantity;
    Side side;
  };
  const Case cases[] = {
      {0.4, 0.4, Side::Sell},  // a fraction closes whole, not as a one-share short
      {-0.4, 0.4, Side::Buy},  //
      {1, 1, Side::Sell},      // at least one share when one is held
      {1.5, 1, Side::Sell},    //
      {3, 1, Side::Sell},      // half rounded down, whole shares
      {-7, 3, Side::Buy},      //
      {101, 50, Side::Sell},   //
      {100, 50, Side::Sell},   //
      {2.9999999, 1, Side::Sell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    auto order = close_half_quantity(c.position);
    ASSERT_TRUE(order.has_value()) << order.error();
    EXPECT_EQ(order->quantity, c.quantity);
    EXPECT_EQ(order->side, c.side);
    // The minimum of one share could exceed a fractional holding, and this bound is what rules
    // that out.
    EXPECT_LE(order->quantity, std::fabs(c.position));
  }
  // Zero of either sign and non-finite positions get the same refusal, so a caller never receives
  // a quantity computed from them.
  for (double flat : {0.0, -0.0, NaN, INF}) {
    SCOPED_TRACE(flat);
    EXPECT_EQ(close_half_quantity(flat).error(), "No open position");
  }
}

TEST(CloseHalf, TwoPressesNeverCloseMoreThanThePosition) {
  // Each press halves what the position holds after the previous close
  // filled: three shares become 2, 1, then 0 — never a short.
  double position = 3;
  // The presses sell 1, 1 and 1. The loop has to stop at zero because a further call would return
  // an error and fail the assertion, and the limit of five ends it if the position stopped
  // shrinking.
  for (int press = 0; press < 5 && position > 0; ++press) {
    auto order = close_half_quantity(position);
    ASSERT_TRUE(order.has_value());
    position -= order->quantity;
    EXPECT_GE(position, 0.0);
  }
  EXPECT_EQ(position, 0.0);
}

// Closing everything does no rounding: 0.4 stays 0.4. The quantity is the absolute size and the
// direction is carried by the side alone, so -250 becomes a buy of 250.
TEST(CloseAll, TheWholePositionOnTheOppositeSide) {
  EXPECT_EQ(*close_all_quantity(0.4), (CloseOrder{0.4, Side::Sell}));
  EXPECT_EQ(*close_all_quantity(-250), (CloseOrder{250, Side::Buy}));
  EXPECT_EQ(close_all_quantity(0).error(), "No open position");
}

// A hold is kept per symbol together with the position at the time of the close. It blocks a
// second close while the first is in flight, and three kinds of event can lift it: a different
// position, the end of an order, or an explicit release.
TEST(CloseHolds, HoldUntilThePositionChangesOrTheOrderEnds) {
  CloseHolds holds;
  EXPECT_FALSE(holds.held("AAPL"));
  holds.hold("AAPL", 100);
  EXPECT_TRUE(holds.held("AAPL"));
  EXPECT_FALSE(holds.held("MSFT"));
  // The same position again (a refresh, a poll) keeps the hold.
  holds.position_seen("AAPL", 100);
  EXPECT_TRUE(holds.held("AAPL"));
  // 50 differs from the 100 recorded with the hold, which shows that the close has at least partly
  // filled.
  holds.position_seen("AAPL", 50);
  EXPECT_FALSE(holds.held("AAPL"));

  // Once the close order is known, only its end releases the hold.
  holds.hold("AAPL", 50);
  // Attaching the chain id narrows the release: the end of chain-1 is now ignored although it
  // belongs to the same symbol.
  holds.attach_order("AAPL", "chain-9");
  holds.order_ended("AAPL", "chain-1");
  EXPECT_TRUE(holds.held("AAPL"));
  holds.order_ended("AAPL", "chain-9");
  EXPECT_FALSE(holds.held("AAPL"));

  // Before it is known, any ended order of the symbol does.
  holds.hold("AAPL", 50);
  // The looser rule for an unattached hold is still bound to the symbol, so an ended MSFT order
  // leaves AAPL held.
  holds.order_ended("MSFT", "chain-2");
  EXPECT_TRUE(holds.held("AAPL"));
  holds.order_ended("AAPL", "chain-3");
  EXPECT_FALSE(holds.held("AAPL"));

  // A failed send releases it; a gone position (0) too.
  holds.hold("AAPL", 50);
  holds.release("AAPL");
  EXPECT_FALSE(holds.held("AAPL"));
  // The recorded position is signed, so shorts are held in the same way; going from -10 to 0
  // counts as a change.
  holds.hold("MSFT", -10);
  holds.position_seen("MSFT", 0);
  EXPECT_FALSE(holds.held("MSFT"));

  // A whole positions list: unchanged keeps, changed or gone releases.
  Position aapl;
  aapl.symbol = "AAPL";
  aapl.quantity = 100;
  holds.hold("AAPL", 100);
  holds.hold("MSFT", 5);
  holds.hold("TSLA", 3);
  Position tsla = aapl;
  tsla.symbol = "TSLA";
  tsla.quantity = 2;
  // The list is taken as complete. AAPL is still at 100 and stays held, TSLA shows 2 against the
  // recorded 3, and MSFT is absent, which counts as a position of zero.
  holds.positions_now({aapl, tsla});
  EXPECT_TRUE(holds.held("AAPL"));
  EXPECT_FALSE(holds.held("MSFT"));
  EXPECT_FALSE(holds.held("TSLA"));
}

// The helpers build an input that passes the gate, and each test then spoils one field, so a
// refusal can be traced to that field alone.
class QuoteGateTest : public ::testing::Test {
 protected:
  // The input keeps a pointer to the quote, not a copy. The quote must outlive the input, so the
  // tests hold their quotes in named locals and do not pass a temporary.
  QuoteGateInput input(const PriceQuote& q) {
    QuoteGateInput in;
    in.symbol = "AAPL";
    in.link_live = true;
    in.quote = &q;
    in.arrived_since_subscription = true;
    return in;
  }
  // The last price is set even when a side is missing. The "no bid" refusal therefore also shows
  // that the gate does not fall back to the last trade.
  static PriceQuote quote(std::optional<double> bid, std::optional<double> ask) {
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = bid;
    q.ask = ask;
    q.last = 189.65;
    return q;
  }
};

// A buy is priced from the ask and a sell from the bid, the side each would trade against.
TEST_F(QuoteGateTest, ASaneLiveQuoteGivesTheSideItUses) {
  const PriceQuote q = quote(189.60, 189.70);
  EXPECT_EQ(*gate_quote(input(q), Side::Buy), 189.70);
  EXPECT_EQ(*gate_quote(input(q), Side::Sell), 189.60);
  // A locked quote (bid = ask) is not crossed.
  const PriceQuote locked = quote(189.70, 189.70);
  EXPECT_EQ(*gate_quote(input(locked), Side::Buy), 189.70);
  // Age refuses nothing unless a maximum is set.
  QuoteGateInput old = input(q);
  // Ten minutes old, yet accepted, because max_age is left unset in this input.
  old.age = milliseconds(600'000);
  EXPECT_EQ(*gate_quote(old, Side::Buy), 189.70);
}

TEST_F(QuoteGateTest, EachRefusalNamesItsReason) {
  const PriceQuote sane = quote(189.60, 189.70);
  const PriceQuote crossed = quote(189.70, 189.60);
  const PriceQuote zero_ask = quote(189.60, 0.0);
  const PriceQuote negative_bid = quote(-1.0, 189.70);
  const PriceQuote nan_ask = quote(189.60, NaN);
  const PriceQuote no_bid = quote(std::nullopt, 189.70);
  // Delay can be reported in two places, on the stored quote and on the gate input. Either one
  // alone must refuse, so each has its own row.
  PriceQuote flagged = quote(189.60, 189.70);
  flagged.delayed = true;  // the broker's own flag on the stored quote

  struct Case {
    const char* name;
    QuoteGateInput in;
    Side side;
    const char* expected;
  };
  QuoteGateInput dead = input(sane);
  dead.link_live = false;
  QuoteGateInput none = input(sane);
  none.quote = nullptr;
  QuoteGateInput stale_subscription = input(sane);
  // The quote is still present here and only its arrival flag is cleared. A leftover from before
  // the subscription is treated as if there were no quote at all.
  stale_subscription.arrived_since_subscription = false;
  QuoteGateInput delayed = input(sane);
  delayed.delayed = true;
  QuoteGateInput too_old = input(sane);
  too_old.age = milliseconds(45'000);
  too_old.max_age = milliseconds(30'000);

  // A crossed quote refuses both sides, while a bad value refuses only the side that uses it. The
  // zero ask lies below its bid of 189.60, yet the message speaks of the ask and not of a cross,
  // so the cross test must apply only when both values are real prices.
  const Case cases[] = {
      {"dead link", dead, Side::Buy, "Link not live — AAPL quote not used"},
      {"no quote", none, Side::Buy, "No quote for AAPL — press r"},
      {"resubscribed", stale_subscription, Side::Sell, "No quote for AAPL — press r"},
      {"crossed buy", input(crossed), Side::Buy,
       "AAPL quote crossed (bid 189.70 > ask 189.60) — order not priced"},
      {"crossed sell", input(crossed), Side::Sell,
       "AAPL quote crossed (bid 189.70 > ask 189.60) — order not priced"},
      {"zero ask", input(zero_ask), Side::Buy, "AAPL ask is 0.00 — not a price"},
      {"negative bid", input(negative_bid), Side::Sell, "AAPL bid is -1.00 — not a price"},
      {"NaN ask", input(nan_ask), Side::Buy, "AAPL ask is NaN — not a price"},
      {"no bid", input(no_bid), Side::Sell, "No bid for AAPL — order not priced"},
      {"delayed", delayed, Side::Buy, "AAPL quote is delayed — order not priced"},
      {"flagged delayed", input(flagged), Side::Sell, "AAPL quote is delayed — order not priced"},
      {"too old", too_old, Side::Buy, "AAPL quote is 45 s old (max 30 s) — order not priced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gated = gate_quote(c.in, c.side);
    ASSERT_FALSE(gated.has_value()) << *gated;
    EXPECT_EQ(gated.error(), c.expected);
  }
  // The side not used may be absent or zero without refusing the other.
  EXPECT_EQ(gate_quote(input(no_bid), Side::Buy).value_or(0), 189.70);
  EXPECT_EQ(gate_quote(input(zero_ask), Side::Sell).value_or(0), 189.60);
}

// Every call takes its time as an argument, so the test moves along offsets from t0 without
// sleeping. What counts is the order of subscription and arrival for each symbol, not merely that
// a quote was once seen.
TEST(QuoteArrivals, AQuoteCountsOnlyAfterTheLatestSubscription) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  QuoteArrivals arrivals;
  EXPECT_FALSE(arrivals.arrived_since_subscription("AAPL"));
  EXPECT_EQ(arrivals.age("AAPL", t0), std::nullopt);
  arrivals.subscribed("AAPL", t0);
  EXPECT_FALSE(arrivals.arrived_since_subscription("AAPL"));
  arrivals.quote_arrived("AAPL", t0 + milliseconds(5));
  EXPECT_TRUE(arrivals.arrived_since_subscription("AAPL"));
  // The age runs from the arrival at 5 ms, not from the subscription at 0, hence 1005 - 5 = 1000
  // ms.
  EXPECT_EQ(arrivals.age("AAPL", t0 + milliseconds(1005)), milliseconds(1000));
  // Subscribing again (a reconnect, a new link) needs a new quote.
  arrivals.subscribed("AAPL", t0 + milliseconds(10));
  EXPECT_FALSE(arrivals.arrived_since_subscription("AAPL"));
  arrivals.quote_arrived("AAPL", t0 + milliseconds(20));
  EXPECT_TRUE(arrivals.arrived_since_subscription("AAPL"));
  // A subscription that replaces the set drops every other symbol.
  arrivals.quote_arrived("MSFT", t0 + milliseconds(20));
  // MSFT stays subscribed, but its quote from 20 ms is older than this subscription at 30 ms and
  // no longer counts.
  arrivals.subscribed_only({"MSFT"}, t0 + milliseconds(30));
  EXPECT_TRUE(arrivals.subscribed_now("MSFT"));
  EXPECT_FALSE(arrivals.subscribed_now("AAPL"));
  EXPECT_FALSE(arrivals.arrived_since_subscription("AAPL"));
  EXPECT_FALSE(arrivals.arrived_since_subscription("MSFT"));
  // A late push for a symbol dropped from the set must not revive it. AAPL counts again only after
  // it is subscribed at 50 ms and a quote follows at 60 ms.
  arrivals.quote_arrived("AAPL", t0 + milliseconds(40));
  EXPECT_FALSE(arrivals.arrived_since_subscription("AAPL"));
  arrivals.subscribed_only({"AAPL"}, t0 + milliseconds(50));
  arrivals.quote_arrived("AAPL", t0 + milliseconds(60));
  EXPECT_TRUE(arrivals.arrived_since_subscription("AAPL"));
  // Clearing also forgets which symbols the set was limited to. Otherwise the MSFT quote below
  // would be ignored, as the dropped AAPL quote was.
  arrivals.clear();
  // A quote pushed for a symbol nobody subscribed here still counts.
  arrivals.quote_arrived("MSFT", t0);
  EXPECT_TRUE(arrivals.arrived_since_subscription("MSFT"));
  arrivals.clear();
  EXPECT_FALSE(arrivals.arrived_since_subscription("AAPL"));
}

// Below ten seconds one decimal is shown and it is cut, not rounded: 9999 ms reads 9.9 s and never
// 10.0 s. Longer ages use whole seconds, minutes or hours, and a negative age is shown as zero.
TEST(AgeText, ShortFormsForTheQuoteLine) {
  EXPECT_EQ(age_text(milliseconds(0)), "0.0 s");
  EXPECT_EQ(age_text(milliseconds(420)), "0.4 s");
  EXPECT_EQ(age_text(milliseconds(9'999)), "9.9 s");
  EXPECT_EQ(age_text(milliseconds(12'000)), "12 s");
  EXPECT_EQ(age_text(milliseconds(180'000)), "3 min");
  EXPECT_EQ(age_text(milliseconds(7'200'000)), "2 h");
  EXPECT_EQ(age_text(milliseconds(-5)), "0.0 s");
}

TEST(OrderGuards, EachRefusalNamesTheGuardAndByHowMuch) {
  // The values are, in order, the maximum quantity, the maximum order value and the maximum
  // distance from the quote in percent.
  const GuardLimits limits{1000.0, 100000.0, 5.0};
  struct Case {
    const char* name;
    GuardedOrder order;
    const char* expected;  // nullptr: passes
  };
  // Each order is quantity, price and reference quote. Limits are inclusive, so 1000 shares and
  // exactly 5 % pass. Worked rows: 600 x 189.70 = 113820, which is 13820 over; 10 / 189.70 = 5.27
  // %, which is 0.27 points over. The distance counts in both directions, and without a reference
  // that guard is skipped.
  const Case cases[] = {
      {"inside every limit", {100, 189.70, 189.70}, nullptr},
      {"at the quantity limit", {1000, 10.0, 10.0}, nullptr},
      {"too many shares",
       {1500, 10.0, 10.0},
       "Refused by max_order_quantity: 1500 shares is 500 over 1000"},
      {"fractional excess",
       {1000.5, 10.0, 10.0},
       "Refused by max_order_quantity: 1000.5 shares is 0.5 over 1000"},
      {"too much value",
       {600, 189.70, 189.70},
       "Refused by max_order_value: 113820.00 is 13820.00 over 100000.00"},
      {"exactly 5 % away", {10, 105.0, 100.0}, nullptr},
      {"too far above the quote",
       {10, 199.70, 189.70},
       "Refused by max_price_distance_pct: 199.70 is 5.27% from the quote 189.70 (0.27 "
       "percentage points over 5%)"},
      {"too far below the quote",
       {10, 90.0, 100.0},
       "Refused by max_price_distance_pct: 90.00 is 10.00% from the quote 100.00 (5.00 "
       "percentage points over 5%)"},
      {"no quote, no distance check", {10, 500.0, std::nullopt}, nullptr},
      {"zero quantity", {0, 10.0, 10.0}, "Refused: quantity 0 is not a positive number of shares"},
      {"NaN quantity",
       {NaN, 10.0, 10.0},
       "Refused: quantity NaN is not a positive number of shares"},
      {"negative price", {1, -10.0, 10.0}, "Refused: price -10 is not a positive price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_order_guards(limits, c.order);
    // A null expectation marks a row that must pass; it has to be tested first because there is no
    // text to compare with.
    if (c.expected == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
  // Without limits only the sanity of the order itself is checked.
  EXPECT_TRUE(check_order_guards(GuardLimits{}, {1e9, 1e6, 1.0}).has_value());
}

// A configured 0 has to become an absent limit. Kept as a number, it would refuse every order with
// a positive value or any distance from the quote.
TEST(OrderGuards, ZeroInTheConfigurationSwitchesAGuardOff) {
  TradingConfig trading;
  EXPECT_EQ(guard_limits(trading), (GuardLimits{10000.0, 250000.0, 5.0}));
  trading.max_order_value = 0;
  trading.max_price_distance_pct = 0;
  EXPECT_EQ(guard_limits(trading), (GuardLimits{10000.0, std::nullopt, std::nullopt}));
}

// The first press arms a key and returns false; a second press of that key inside 2000 ms returns
// true and disarms it. A press that does not confirm becomes the new first press.
TEST(PressConfirm, OnlyASecondPressOfTheSameKeyWithinTheWindowConfirms) {
  using Clock = PressConfirm::Clock;
  const Clock::time_point t0 = Clock::now();
  PressConfirm confirm(milliseconds(2000));
  EXPECT_FALSE(confirm.confirm("close AAPL", t0));
  // Asking whether a key is armed does not use it up, as the successful press at 1500 ms shows.
  EXPECT_TRUE(confirm.armed("close AAPL", t0 + milliseconds(10)));
  EXPECT_TRUE(confirm.confirm("close AAPL", t0 + milliseconds(1500)));
  // Used up: a third press arms again.
  EXPECT_FALSE(confirm.confirm("close AAPL", t0 + milliseconds(1600)));
  // Too late: arms afresh.
  EXPECT_FALSE(confirm.confirm("close AAPL", t0 + milliseconds(4000)));
  // Another key in between disarms.
  EXPECT_FALSE(confirm.confirm("flatten", t0 + milliseconds(4100)));
  // The press at 4000 ms lies only 200 ms back and would have confirmed this one, had flatten not
  // taken its place. This press arms again, so the next one at 4300 ms confirms.
  EXPECT_FALSE(confirm.confirm("close AAPL", t0 + milliseconds(4200)));
  EXPECT_TRUE(confirm.confirm("close AAPL", t0 + milliseconds(4300)));
  confirm.confirm("flatten", t0 + milliseconds(5000));
  // Only the reset keeps the flatten press 100 ms later from confirming.
  confirm.reset();
  EXPECT_FALSE(confirm.confirm("flatten", t0 + milliseconds(5100)));
}

// The order of the steps matters. Rounding follows the offset so that the sum is on the tick, and
// the guards come last so that they judge the price that would be sent. The reference they compare
// with is the quoted side before the offset.
TEST(PriceFromQuote, GateThenOffsetThenTickThenGuards) {
  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = 189.60;
  q.ask = 189.70;
  QuoteFacts live;
  live.link_live = true;
  live.arrived_since_subscription = true;
  const GuardLimits guards{1000.0, 100000.0, 5.0};
  struct Case {
    const char* name;
    Side side;
    std::optional<double> offset;
    double quantity;
    std::optional<double> increment;
    std::string expected;  // "price/reference" or the refusal
  };
  // Worked rows: 189.70 + 0.005 = 189.705 goes down to 189.70 for a buy, and 189.60 - 0.005 =
  // 189.595 goes up to 189.60 for a sell. With a tick of 0.05, 189.82 becomes 189.80. An offset of
  // 20 gives 209.70, or 10.54 % away, and is stopped by the distance guard.
  const Case cases[] = {
      {"buy at the ask", Side::Buy, std::nullopt, 1, std::nullopt, "189.7/189.7"},
      {"sell at the bid plus 0.05", Side::Sell, 0.05, 1, std::nullopt, "189.65/189.6"},
      {"sell with a negative offset", Side::Sell, -0.05, 1, std::nullopt, "189.55/189.6"},
      {"a sub-tick offset never worsens a buy", Side::Buy, 0.005, 1, std::nullopt, "189.7/189.7"},
      {"a sub-tick offset never worsens a sell", Side::Sell, -0.005, 1, std::nullopt,
       "189.6/189.6"},
      {"the broker's tick", Side::Buy, 0.12, 1, 0.05, "189.8/189.7"},
      {"a fat-finger offset", Side::Buy, 20.0, 1, std::nullopt,
       "Refused by max_price_distance_pct: 209.70 is 10.54% from the quote 189.70 (5.54 "
       "percentage points over 5%)"},
      {"too many shares", Side::Buy, std::nullopt, 1001, std::nullopt,
       "Refused by max_order_quantity: 1001 shares is 1 over 1000"},
      {"an offset down to nothing", Side::Sell, -189.60, 1, std::nullopt,
       "Price 0.0 is not a positive price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto priced =
        price_from_quote("AAPL", &q, live, c.side, c.offset, c.quantity, c.increment, guards);
    // Success and refusal are reduced to one string, so a row that ends the wrong way shows the
    // actual price or message.
    EXPECT_EQ(priced ? fmt::format("{}/{}", priced->price, priced->reference) : priced.error(),
              c.expected);
  }
  QuoteFacts dead = live;
  // The quote itself is still good, so this shows that the gate's refusal reaches the caller
  // unchanged and before any pricing.
  dead.link_live = false;
  EXPECT_EQ(
      price_from_quote("AAPL", &q, dead, Side::Buy, std::nullopt, 1, std::nullopt, guards).error(),
      "Link not live — AAPL quote not used");
}

Order order(std::optional<std::string> account, std::optional<std::string> chain,
            std::string status) {
  Order o;
  o.account = std::move(account);
  o.order_chain_id = std::move(chain);
  // The id is built from the stored field because the chain parameter has already been moved from.
  // Without a chain the order becomes "id-none", which makes the fallback key recognisable in the
  // cancel test.
  o.order_id = "id-" + o.order_chain_id.value_or("none");
  o.status = std::move(status);
  return o;
}

// Orders are filtered by account and by a predicate the caller supplies. Each one kept is
// identified by its chain id, or by its order id when it has no chain.
TEST(CancelAll, OnlyTheWorkingOrdersOfTheCurrentAccount) {
  const auto working = [](const Order& o) { return o.status == "WORKING"; };
  const std::vector<Order> orders = {
      order("DU1", "c1", "WORKING"),         order("DU1", "c2", "FILLED"),
      order("DU2", "c3", "WORKING"),         order(std::nullopt, "c4", "WORKING"),
      order("DU1", std::nullopt, "WORKING"), order("DU1", "c6", "WORKING"),
  };
  // With false as the last argument, an order that names no account is left out, so c4 is not
  // cancelled on a guess. The filled c2 and the DU2 order drop out too, which leaves three keys in
  // list order.
  auto plan = plan_cancel_all(orders, std::string("DU1"), working, false);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->order_keys, (std::vector<std::string>{"c1", "id-none", "c6"}));
  EXPECT_EQ(plan->prompt, "Cancel 3 working orders on DU1? press again");
  // A connector that lists one account's orders: unnamed ones are ours.
  auto per_account = plan_cancel_all(orders, std::string("DU1"), working, true);
  ASSERT_TRUE(per_account.has_value());
  // The fourth key is c4; the order of DU2 stays excluded, since the flag affects only orders
  // without an account.
  EXPECT_EQ(per_account->order_keys.size(), 4u);

  auto one = plan_cancel_all({order("DU2", "c3", "WORKING")}, std::string("DU2"), working, false);
  ASSERT_TRUE(one.has_value());
  // The count decides between "order" and "orders", and the prompt names the account so that the
  // second press confirms a known scope.
  EXPECT_EQ(one->prompt, "Cancel 1 working order on DU2? press again");
  EXPECT_EQ(plan_cancel_all(orders, std::string("DU9"), working, false).error(),
            "No working orders on DU9");
  EXPECT_EQ(plan_cancel_all(orders, std::nullopt, working, false).error(), "No account selected");
}

// A position without an account is included here with no flag to ask for it, unlike in the cancel
// plan. Zero and NaN quantities are not open positions, and a short such as -3 is.
TEST(Flatten, EveryOpenPositionOfTheCurrentAccount) {
  auto position = [](std::optional<std::string> account, const char* symbol, double q) {
    Position p;
    p.account_id = std::move(account);
    p.symbol = symbol;
    p.quantity = q;
    return p;
  };
  const std::vector<Position> positions = {
      position("DU1", "AAPL", 100), position("DU2", "MSFT", 5), position("DU1", "TSLA", 0),
      position(std::nullopt, "IBM", -3), position("DU1", "ES", NaN)};
  auto plan = plan_flatten(positions, std::string("DU1"));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(plan->positions.size(), 2u);
  EXPECT_EQ(plan->positions[0].symbol, "AAPL");
  EXPECT_EQ(plan->positions[1].symbol, "IBM");
  EXPECT_EQ(plan->prompt, "Flatten 2 positions on DU1 at marketable limits? press again");
  EXPECT_EQ(plan_flatten({position("DU1", "TSLA", 0)}, std::string("DU1")).error(),
            "No open positions on DU1");
  EXPECT_EQ(plan_flatten(positions, std::string()).error(), "No account selected");
}

}  // namespace
}  // namespace quorell::trading
