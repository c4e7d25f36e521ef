// The IBKR connector end to end against the simulator's TWS gateway, at the
// boundary versions of the window: connect, snapshot, orders placed and
// cancelled through to their events, lookups and quotes.
#include <gtest/gtest.h>

#include "ibkr/connect.hpp"
#include "ibkr/handle.hpp"
#include "sim_process.hpp"

using namespace std::chrono_literals;
using namespace quorell;
using quorell::testing::SimProcess;

namespace {

// The first event of kind T whose predicate holds, waiting a bounded time.
template <typename T, typename Pred>
std::optional<T> wait_event(Receiver<BrokerEvent>& events, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent e;
    auto r = events.recv_for(e, 200ms);
    if (r == TryRecv::Closed) return std::nullopt;
    if (r != TryRecv::Value) continue;
    if (auto* v = std::get_if<T>(&e); v && pred(*v)) return *v;
  }
  return std::nullopt;
}

class IbkrAgainstSim : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto started = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0",
                                      "--tws-version", std::to_string(GetParam())});
    ASSERT_TRUE(started) << started.error().display();
    sim = std::move(*started);
    ASSERT_TRUE(sim->tws_port());
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(*sim->tws_port());
  }

  std::unique_ptr<SimProcess> sim;
  Config config;
};

TEST_P(IbkrAgainstSim, TradesThroughTheGateway) {
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(session->state.current_account);
  EXPECT_EQ(session->state.current_account->id, "DU1234567");
  EXPECT_EQ(session->state.current_account->paper_money, true);
  auto& handle = *session->handle;
  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started);
  auto& events = started->events;

  // A limit far below the market rests; cancelling it is confirmed.
  OrderRequest resting{"AAPL", "BUY", 10, "LIMIT", 100.0, "DAY", std::nullopt, std::nullopt};
  auto placed = handle.place_order(resting);
  ASSERT_TRUE(placed) << placed.error().display();
  const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
  EXPECT_EQ(*placed, "Order " + id + " submitted");
  auto working = wait_event<event::Orders>(events, [&](const event::Orders& o) {
    return o.orders.at(0).order_id == id && o.orders.at(0).status == "WORKING";
  });
  ASSERT_TRUE(working);
  EXPECT_EQ(working->account_id, "DU1234567");
  EXPECT_EQ(working->orders[0].limit_price, 100.0);
  EXPECT_EQ(working->orders[0].order_type, "LIMIT");

  auto cancelled = handle.cancel_order("DU1234567", id);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
  EXPECT_TRUE(wait_event<event::Orders>(events, [&](const event::Orders& o) {
    return o.orders.at(0).order_id == id && o.orders.at(0).status == "CANCELLED";
  }));

  // A market order fills and shows up in the next position snapshot.
  OrderRequest market{"AAPL", "BUY", 10, "MARKET", std::nullopt, "DAY", std::nullopt, std::nullopt};
  auto filled_id = handle.place_order(market);
  ASSERT_TRUE(filled_id);
  EXPECT_TRUE(wait_event<event::Orders>(
      events, [&](const event::Orders& o) { return o.orders.at(0).status == "FILLED"; }));
  auto positions = handle.get_positions();
  ASSERT_TRUE(positions && *positions);
  bool has_aapl = false;
  for (const auto& p : **positions) has_aapl |= p.symbol == "AAPL" && p.quantity >= 10.0;
  EXPECT_TRUE(has_aapl);

  auto info = handle.get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->instrument_type, "Stock");
  EXPECT_EQ(handle.get_instrument_info("NOPE").error().display(),
            "config error: Contract details failed: TWS error 200: No security definition has "
            "been found for the request");

  ASSERT_TRUE(handle.subscribe_quotes({"AAPL"}));
  auto quote = wait_event<event::Quote>(
      events, [](const event::Quote& q) { return q.quote.bid.has_value(); });
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->quote.symbol, "AAPL");
  EXPECT_EQ(quote->quote.bid, 189.98);
  handle.disconnect();
}

TEST_P(IbkrAgainstSim, LiveAccountIsGuarded) {
  config.account.id = "U7654321";
  auto refused = ibkr::connect(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::LiveAccountGuard);
  config.account.allow_live = true;
  auto allowed = ibkr::connect(config);
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_EQ(allowed->state.current_account->id, "U7654321");
  allowed->handle->disconnect();
}

INSTANTIATE_TEST_SUITE_P(Versions, IbkrAgainstSim, ::testing::Values(157, 166, 176, 178));

}  // namespace
