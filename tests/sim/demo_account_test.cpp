// The lively demo account: the morning it writes on each paper account, the
// quotes it moves, and the sweeps that fill resting orders one by one.
#include "demo_account.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace quorell::sim {
namespace {

bool on_the_cent(double price) {
  return std::abs(price * 100.0 - std::round(price * 100.0)) < 1e-6;
}

class DemoAccountTest : public ::testing::Test {
 protected:
  DemoAccountTest() : market(7, false, [this] { return clock.now_ms(); }), demo(market, &clock, 7) {
    for (const auto& s : market.symbols()) start[s.symbol] = s;
  }

  std::vector<SimOrder> orders_of(const std::string& account, OrderState state) const {
    std::vector<SimOrder> out;
    for (const auto& o : market.orders()) {
      if (o.account == account && o.state == state) out.push_back(o);
    }
    return out;
  }

  // Updates a symbol until its sweep is over (or a bound is reached).
  void run_sweep(const std::string& symbol) {
    for (int i = 0; i < 60; ++i) demo.step(symbol);
  }

  DemoClock clock;
  Market market;
  DemoAccount demo;
  std::map<std::string, SymbolInfo> start;
};

TEST_F(DemoAccountTest, SeedWritesATradingMorningOnEachPaperAccount) {
  const int64_t before = clock.now_ms();
  ASSERT_TRUE(demo.seed());
  struct Case {
    const char* account;
    bool tws;
  };
  for (const Case& c : {Case{DEMO_DX_ACCOUNT, false}, Case{DEMO_TWS_ACCOUNT, true}}) {
    SCOPED_TRACE(c.account);
    const auto positions = market.positions(c.account);
    bool longs = false;
    bool shorts = false;
    bool fractional = false;
    for (const auto& p : positions) {
      longs = longs || p.quantity > 0;
      shorts = shorts || p.quantity < 0;
      fractional = fractional || p.quantity != std::round(p.quantity);
      EXPECT_LT(p.opened_ms, before) << p.symbol;
    }
    EXPECT_GE(positions.size(), 4u);
    EXPECT_TRUE(longs);
    EXPECT_TRUE(shorts);
    // Only the platform trades fractions of a share in the demo.
    EXPECT_EQ(fractional, !c.tws);

    const auto filled = orders_of(c.account, OrderState::Filled);
    const auto cancelled = orders_of(c.account, OrderState::Cancelled);
    const auto working = orders_of(c.account, OrderState::Working);
    EXPECT_GE(filled.size(), 3u);
    EXPECT_GE(cancelled.size(), 1u);
    EXPECT_GE(working.size(), 3u);
    std::set<int64_t> tws_ids;
    for (const auto* list : {&filled, &cancelled, &working}) {
      for (const auto& o : *list) {
        // Earlier today, and not all at once.
        EXPECT_LT(o.created_ms, before - 60'000) << o.id;
        ASSERT_TRUE(o.limit_price.has_value());
        EXPECT_TRUE(on_the_cent(*o.limit_price)) << *o.limit_price;
        if (c.tws) {
          EXPECT_EQ(o.tws_client_id, DEMO_TWS_CLIENT_ID);
          EXPECT_TRUE(tws_ids.insert(o.tws_order_id).second)
              << "order id reused " << o.tws_order_id;
          EXPECT_GT(o.tws_order_id, 0);
        } else {
          EXPECT_EQ(o.tws_order_id, 0);
          EXPECT_FALSE(o.client_order_id.empty());
        }
      }
    }
    // A closing sale of the morning left a realised gain.
    EXPECT_GT(market.find_account(c.account)->realized_today, 0.0);
  }
  // The live accounts stay as they were, for the live-account guard.
  for (const char* live : {"SIM-LIVE-1", "U7654321"}) {
    EXPECT_TRUE(market.positions(live).empty()) << live;
    for (const auto& o : market.orders()) EXPECT_NE(o.account, live);
  }
  // The quotes are back where the market stands now.
  for (const auto& s : market.symbols()) {
    EXPECT_EQ(s.bid, start[s.symbol].bid) << s.symbol;
    EXPECT_EQ(s.ask, start[s.symbol].ask) << s.symbol;
  }
}

TEST_F(DemoAccountTest, QuotesMoveOnTheCentWithoutWanderingOffOrFillingFarOrders) {
  ASSERT_TRUE(demo.seed());
  const size_t working_before = orders_of(DEMO_DX_ACCOUNT, OrderState::Working).size();
  std::map<std::string, int> changes;
  for (int i = 0; i < 1000; ++i) {
    for (const auto& [symbol, s0] : start) {
      const SymbolInfo before = *market.find_symbol(symbol);
      demo.step(symbol);
      const SymbolInfo& s = *market.find_symbol(symbol);
      ASSERT_LT(s.bid, s.ask) << symbol;
      ASSERT_TRUE(on_the_cent(s.bid) && on_the_cent(s.ask)) << symbol << " " << s.bid;
      ASSERT_LE(std::round((s.ask - s.bid) * 100), std::round((s0.ask - s0.bid) * 100) + 1)
          << symbol;
      ASSERT_TRUE(s.last == s.bid || s.last == s.ask) << symbol;
      if (s.bid != before.bid) ++changes[symbol];
    }
  }
  for (const auto& [symbol, s0] : start) {
    SCOPED_TRACE(symbol);
    const SymbolInfo& s = *market.find_symbol(symbol);
    EXPECT_GT(changes[symbol], 300);
    EXPECT_LT(std::abs(s.bid - s0.bid) / s0.bid, 0.02);
  }
  // Without sweeps the near orders may fill; the far ones never do.
  const auto working = orders_of(DEMO_DX_ACCOUNT, OrderState::Working);
  EXPECT_LE(working.size(), working_before);
  int far = 0;
  for (const auto& o : working) {
    const double mid = (start[o.symbol].bid + start[o.symbol].ask) / 2;
    if (std::abs(*o.limit_price - mid) / mid > 0.02) ++far;
  }
  EXPECT_EQ(far, 2);
}

TEST_F(DemoAccountTest, EachSweepFillsTheNearestRestingOrderOnBothAccounts) {
  ASSERT_TRUE(demo.seed());
  const size_t near = orders_of(DEMO_DX_ACCOUNT, OrderState::Working).size() - 2;
  ASSERT_GE(near, 3u);
  for (size_t round = 0; round < near; ++round) {
    SCOPED_TRACE(round);
    const size_t dx_filled = orders_of(DEMO_DX_ACCOUNT, OrderState::Filled).size();
    const size_t tws_filled = orders_of(DEMO_TWS_ACCOUNT, OrderState::Filled).size();
    const auto symbol = demo.sweep();
    ASSERT_TRUE(symbol.has_value());
    run_sweep(*symbol);
    // The same near order rests on both accounts, so both fill together.
    EXPECT_EQ(orders_of(DEMO_DX_ACCOUNT, OrderState::Filled).size(), dx_filled + 1);
    EXPECT_EQ(orders_of(DEMO_TWS_ACCOUNT, OrderState::Filled).size(), tws_filled + 1);
    // A limit order fills at its limit or better.
    for (const auto& o : market.orders()) {
      if (o.symbol != *symbol || o.state != OrderState::Filled) continue;
      ASSERT_TRUE(o.limit_price.has_value());
      if (o.side == "BUY") {
        EXPECT_LE(o.average_price, *o.limit_price);
      } else {
        EXPECT_GE(o.average_price, *o.limit_price);
      }
    }
  }
  // The take-profit and the dip-buying orders are out of reach.
  EXPECT_FALSE(demo.sweep().has_value());
  EXPECT_EQ(orders_of(DEMO_DX_ACCOUNT, OrderState::Working).size(), 2u);
  EXPECT_EQ(orders_of(DEMO_TWS_ACCOUNT, OrderState::Working).size(), 2u);
}

TEST_F(DemoAccountTest, ASweepReachesAnOrderTheTraderPlacedNearTheMarket) {
  ASSERT_TRUE(demo.seed());
  for (int round = 0; round < 20; ++round) {
    auto symbol = demo.sweep();
    if (!symbol) break;
    run_sweep(*symbol);
  }
  const SymbolInfo& msft = *market.find_symbol("MSFT");
  OrderTicket t;
  t.account = DEMO_DX_ACCOUNT;
  t.symbol = "MSFT";
  t.side = "SELL";
  t.type = "LIMIT";
  t.quantity = 2;
  t.limit_price = round_cents(msft.ask + 0.25);
  auto id = market.place(t);
  ASSERT_TRUE(id);
  EXPECT_EQ(demo.sweep(), std::optional<std::string>("MSFT"));
  run_sweep("MSFT");
  EXPECT_EQ(market.find_order(*id)->state, OrderState::Filled);
}

}  // namespace
}  // namespace quorell::sim
