// The simulator's market: fills, positions, cash, rejects, cancels, closes,
// the seeded random walk and short-locate offers.
#include "market.hpp"

#include <gtest/gtest.h>

namespace quorell::sim {
namespace {

// A fixed clock in milliseconds, so fill and expiry times can be compared exactly.
constexpr int64_t NOW = 1700000000000;

// Gives each test its own quiet market with a fixed seed, so prices move only through set_quote.
// Each change the market publishes is appended to the recorded list in order, which lets a test
// check the sequence of notifications as well as the end state.
class MarketTest : public ::testing::Test {
 protected:
  MarketTest() : market(7, true, [] { return NOW; }) {
    market.subscribe([this](const MarketChange& c) { changes.push_back(c); });
  }

  // Places an order for the paper account and returns its id. The type follows from the limit:
  // none makes a MARKET order, a value makes a LIMIT order. Despite the name it also sells when
  // the side says so. A refused order is recorded as a test failure and gives 0.
  int64_t buy(const std::string& symbol, double qty, std::optional<double> limit = {},
              const std::string& side = "BUY") {
    OrderTicket t;
    t.account = "SIM-PAPER-1";
    t.symbol = symbol;
    t.side = side;
    t.type = limit ? "LIMIT" : "MARKET";
    t.quantity = qty;
    t.limit_price = limit;
    auto id = market.place(t);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
    return id.value_or(0);
  }

  // Null means the account holds nothing in that symbol, since a position closed to zero
  // disappears from the list. Tests look it up again after each trade rather than keep the
  // pointer.
  const SimPosition* position(const std::string& symbol) {
    for (const auto& p : market.all_positions()) {
      if (p.account == "SIM-PAPER-1" && p.symbol == symbol) return &p;
    }
    return nullptr;
  }

  Market market;
  std::vector<MarketChange> changes;
};

TEST_F(MarketTest, MarketOrderFillsAtTheTouchAndReportsEveryVersion) {
  ASSERT_TRUE(market.set_quote("AAPL", 99.0, 101.0, 100.0));
  // Drops whatever was recorded while the quote was set, so the four changes counted below belong
  // to the order alone.
  changes.clear();
  const int64_t id = buy("AAPL", 10);
  const SimOrder* o = market.find_order(id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->state, OrderState::Filled);
  EXPECT_EQ(o->average_price, 101.0);
  EXPECT_EQ(o->filled, 10.0);
  // Two versions, matching the two Order changes checked below, which come before the position and
  // metrics changes they lead to.
  EXPECT_EQ(o->version, 2);
  EXPECT_EQ(o->last_fill_ms, NOW);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].kind, MarketChange::Kind::Order);
  EXPECT_EQ(changes[1].kind, MarketChange::Kind::Order);
  EXPECT_EQ(changes[2].kind, MarketChange::Kind::Positions);
  EXPECT_EQ(changes[3].kind, MarketChange::Kind::Metrics);
  EXPECT_EQ(market.find_account("SIM-PAPER-1")->cash, 100000.0 - 1010.0);
  const SimMetrics m = market.metrics("SIM-PAPER-1");
  EXPECT_DOUBLE_EQ(m.open_pl, -10.0);  // marked at last 100 after buying at 101
  // Equity is the remaining cash plus the position at the last price: 98990 + 10 x 100 = 99990,
  // which is the starting 100000 less the open loss of 10.
  EXPECT_DOUBLE_EQ(m.equity, 100000.0 - 1010.0 + 1000.0);
}

TEST_F(MarketTest, LimitOrderRestsUntilTheMarketReachesItThenFillsAtTheBetterPrice) {
  ASSERT_TRUE(market.set_quote("MSFT", 99.0, 101.0, 100.0));
  // The limit of 100 is below the ask of 101, so the order cannot fill yet and no position may
  // appear.
  const int64_t id = buy("MSFT", 5, 100.0);
  EXPECT_EQ(market.find_order(id)->state, OrderState::Working);
  EXPECT_EQ(position("MSFT"), nullptr);
  // The ask falls to 99.50, under the limit, and setting the quote is enough to trigger the fill.
  // The buyer pays the ask of 99.50, not the limit of 100.
  ASSERT_TRUE(market.set_quote("MSFT", 99.40, 99.50, 99.45));
  const SimOrder* o = market.find_order(id);
  EXPECT_EQ(o->state, OrderState::Filled);
  EXPECT_EQ(o->average_price, 99.50);
  ASSERT_NE(position("MSFT"), nullptr);
  EXPECT_EQ(position("MSFT")->quantity, 5.0);
}

TEST_F(MarketTest, PositionsAverageRealiseAndFlip) {
  struct Step {
    const char* side;
    double qty;
    double price;
    double want_qty;  // 0 means the position is gone
    double want_avg;
    // A running total over all steps so far, not the result of the single trade. The first sale
    // adds (15 - 11) x 50 = 200. The second closes 150 at 9 for -300, giving -100, and its other
    // 50 open a short at 9. Buying those back at 8 adds 50 and leaves -50.
    double want_realized;
  };
  const Step steps[] = {
      {"BUY", 100, 10.0, 100, 10.0, 0},
      {"BUY", 100, 12.0, 200, 11.0, 0},
      {"SELL", 50, 15.0, 150, 11.0, 200},
      {"SELL", 200, 9.0, -50, 9.0, -100},  // closes 150 at a loss of 2, flips short
      {"BUY", 50, 8.0, 0, 0, -50},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.side << " " << s.qty << " @ " << s.price);
    // Bid, ask and last are equal, so buys and sells both fill at exactly the step's price.
    ASSERT_TRUE(market.set_quote("TSLA", s.price, s.price, s.price));
    buy("TSLA", s.qty, {}, s.side);
    const SimPosition* p = position("TSLA");
    // Quantities here are exact whole numbers, so comparing with zero is reliable. The position
    // must be gone, not merely hold zero.
    if (s.want_qty == 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_DOUBLE_EQ(p->quantity, s.want_qty);
      EXPECT_DOUBLE_EQ(p->average_price, s.want_avg);
    }
    EXPECT_DOUBLE_EQ(market.find_account("SIM-PAPER-1")->realized_today, s.want_realized);
  }
  // Cash only moved by the trades: 100k - 1000 - 1200 + 750 + 1800 - 400.
  EXPECT_DOUBLE_EQ(market.find_account("SIM-PAPER-1")->cash, 99950.0);
}

TEST_F(MarketTest, RejectsGiveThePlatformsReason) {
  struct Case {
    OrderTicket ticket;
    const char* error;
  };
  // Builds a ticket from its arguments without checking them, so invalid values reach the market
  // unchanged.
  auto ticket = [](std::string account, std::string symbol, std::string side, std::string type,
                   double qty, std::optional<double> limit) {
    OrderTicket t;
    t.account = std::move(account);
    t.symbol = std::move(symbol);
    t.side = std::move(side);
    t.type = std::move(type);
    t.quantity = qty;
    t.limit_price = limit;
    return t;
  };
  // Each row has one fault, so the expected text shows which check refused it. Sides are case
  // sensitive, as "buy" is refused, and a LIMIT order without a price gets a different reason from
  // one with a negative price.
  const Case cases[] = {
      {ticket("NOPE", "AAPL", "BUY", "MARKET", 1, {}), "Unknown account NOPE"},
      {ticket("SIM-PAPER-1", "ZZZZ", "BUY", "MARKET", 1, {}), "Unknown symbol ZZZZ"},
      {ticket("SIM-PAPER-1", "AAPL", "buy", "MARKET", 1, {}), "Invalid order side buy"},
      {ticket("SIM-PAPER-1", "AAPL", "BUY", "MARKET", 0, {}), "Quantity must be positive"},
      {ticket("SIM-PAPER-1", "AAPL", "BUY", "MARKET", -3, {}), "Quantity must be positive"},
      {ticket("SIM-PAPER-1", "AAPL", "BUY", "LIMIT", 1, {}),
       "Limit price required for LIMIT orders"},
      {ticket("SIM-PAPER-1", "AAPL", "BUY", "LIMIT", 1, -2.0), "Limit price must be positive"},
      {ticket("SIM-PAPER-1", "AAPL", "BUY", "STOP", 1, {}), "Unsupported order type STOP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto placed = market.place(c.ticket);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().text(), c.error);
  }
  // A refused ticket leaves no trace: it is not kept as an order in some rejected state.
  EXPECT_TRUE(market.orders().empty());
}

TEST_F(MarketTest, CancelOnlyWorkingOrdersOfTheirOwnAccount) {
  ASSERT_TRUE(market.set_quote("SPY", 500.0, 500.02, 500.01));
  // A limit of 400 is far below the ask of 500.02, so the order stays working and can be
  // cancelled.
  const int64_t id = buy("SPY", 1, 400.0);
  // Another account gets the same "not found" answer as for an id that does not exist, and the
  // order is left working for the real cancel that follows.
  auto wrong = market.cancel("SIM-LIVE-1", id);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "Order " + std::to_string(id) + " not found");
  ASSERT_TRUE(market.cancel("SIM-PAPER-1", id).has_value());
  EXPECT_EQ(market.find_order(id)->state, OrderState::Cancelled);
  EXPECT_EQ(market.find_order(id)->version, 2);
  // A repeated cancel is an error with its own text, because the order still exists but is in a
  // final state.
  auto again = market.cancel("SIM-PAPER-1", id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Order " + std::to_string(id) + " is already final");
  // A cancelled order never fills later.
  ASSERT_TRUE(market.set_quote("SPY", 300.0, 300.01, 300.0));
  EXPECT_EQ(market.find_order(id)->state, OrderState::Cancelled);
}

TEST_F(MarketTest, ClosePositionSendsTheOppositeMarketOrder) {
  ASSERT_TRUE(market.set_quote("AAPL", 100.0, 100.0, 100.0));
  // Selling 30 from flat opens a short position, so closing it has to buy.
  buy("AAPL", 30, {}, "SELL");
  const SimPosition* p = position("AAPL");
  ASSERT_NE(p, nullptr);
  // Copied because the position vanishes once closed, while its code is still needed for the last
  // attempt.
  const std::string code = p->code;
  // The code alone is not enough: the symbol has to agree with it. This has to run while the
  // position is open, since afterwards the answer would be "not found".
  auto wrong_symbol = market.close_position("SIM-PAPER-1", code, "MSFT", "r1");
  ASSERT_FALSE(wrong_symbol.has_value());
  EXPECT_EQ(wrong_symbol.error().text(), "Position " + code + " is not a MSFT position");
  auto closed = market.close_position("SIM-PAPER-1", code, "AAPL", "r2");
  ASSERT_TRUE(closed.has_value());
  // The close is an ordinary order whose side and size come from the position: -30 becomes a BUY
  // of 30. The request id passed in is kept as the client order id.
  const SimOrder* o = market.find_order(*closed);
  EXPECT_EQ(o->side, "BUY");
  EXPECT_EQ(o->quantity, 30.0);
  EXPECT_EQ(o->position_effect, "CLOSING");
  EXPECT_EQ(o->client_order_id, "r2");
  EXPECT_EQ(position("AAPL"), nullptr);
  auto gone = market.close_position("SIM-PAPER-1", code, "AAPL", "r3");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "Position " + code + " not found");
}

TEST(MarketWalk, SeedDecidesThePathAndAQuietMarketStandsStill) {
  // Ticks a new market 20 times and returns bid, ask and last for each symbol in listing order, so
  // two runs can be compared as whole vectors. On the way it checks that the spread stays positive
  // and that bid and ask are whole cents.
  auto run = [](uint64_t seed, bool quiet) {
    Market m(seed, quiet, [] { return NOW; });
    for (int i = 0; i < 20; ++i) m.tick();
    std::vector<double> prices;
    for (const auto& s : m.symbols()) {
      EXPECT_LT(s.bid, s.ask) << s.symbol;
      EXPECT_DOUBLE_EQ(s.bid, round_cents(s.bid)) << s.symbol;
      EXPECT_DOUBLE_EQ(s.ask, round_cents(s.ask)) << s.symbol;
      prices.push_back(s.bid);
      prices.push_back(s.ask);
      prices.push_back(s.last);
    }
    return prices;
  };
  EXPECT_EQ(run(42, false), run(42, false));
  EXPECT_NE(run(42, false), run(43, false));
  // A market that was never ticked supplies the baseline. With the quiet flag set, 20 ticks must
  // leave exactly these prices.
  Market fresh(42, true, [] { return NOW; });
  std::vector<double> start;
  for (const auto& s : fresh.symbols()) {
    start.push_back(s.bid);
    start.push_back(s.ask);
    start.push_back(s.last);
  }
  EXPECT_EQ(run(42, true), start);
}

TEST_F(MarketTest, ShortLocateIsPricedThenAcceptedOrDeclined) {
  auto first = market.issue_locate("SIM-PAPER-1", "TSLA", 300);
  auto second = market.issue_locate("SIM-PAPER-1", "AAPL", 100);
  // Tests whether both requests succeeded, not the ids inside them.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(market.find_locate(*first)->state, LocateState::PriceInquired);
  // Issuing only records the inquiry. The offer with its price and expiry appears when this call
  // runs, so it has to come before accepting or declining.
  market.quote_pending_locates();
  const SimLocate* l = market.find_locate(*first);
  EXPECT_EQ(l->state, LocateState::OfferReceived);
  EXPECT_EQ(l->offer_quantity, 300);
  EXPECT_GT(l->offer_price, 0.0);
  EXPECT_EQ(l->expires_ms, NOW + 60000);
  ASSERT_TRUE(market.accept_locate("SIM-PAPER-1", *first));
  EXPECT_EQ(market.find_locate(*first)->state, LocateState::Filled);
  // Accepting is final: the filled locate cannot be declined afterwards, even by its own account.
  auto late = market.decline_locate("SIM-PAPER-1", *first);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Locate " + std::to_string(*first) + " can no longer be declined");
  // As with orders, another account's locate is reported as not found, and the refused attempt
  // leaves it open for the decline below.
  auto other = market.accept_locate("SIM-LIVE-1", *second);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "Locate " + std::to_string(*second) + " not found");
  ASSERT_TRUE(market.decline_locate("SIM-PAPER-1", *second));
  EXPECT_EQ(market.find_locate(*second)->state, LocateState::Declined);
  auto bad = market.issue_locate("SIM-PAPER-1", "TSLA", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Quantity must be positive");
}

}  // namespace
}  // namespace quorell::sim
