// The IBKR connector against a gateway that misbehaves on purpose: every TWS
// kind of the simulator's hostile catalogue on a live session. For each kind
// the connector must neither crash nor hang, must make up no order from
// garbage, and must either keep working (a quote set afterwards still
// arrives, an order still goes through) or end: the gateway's connection is
// gone and a trading call fails instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "hostile.hpp"
#include "ibkr/connect.hpp"
#include "sim_process.hpp"

namespace quorell::ibkr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorell::sim::find_hostile;
using quorell::sim::hostile_catalogue;
using quorell::sim::HostileTarget;
using quorell::testing::SimProcess;

std::vector<std::string> tws_kinds() {
  std::vector<std::string> names;
  for (const auto& k : hostile_catalogue()) {
    if (k.target == HostileTarget::Tws) names.push_back(k.name);
  }
  return names;
}

OrderRequest resting_buy() {
  return OrderRequest{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 1,
                      .order_type = trading::OrderType::Limit,
                      .limit_price = 1.0,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
}

struct Watched {
  bool sentinel = false;
  std::vector<Order> orders;
};

class IbkrHostile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0"});
    ASSERT_TRUE(sim.has_value()) << sim.error().display();
    sim_ = std::move(*sim);
    Config c;
    c.broker.choose(BrokerType::Ibkr);
    c.broker.settings_of<IbkrSettings>().gateway_address =
        "127.0.0.1:" + std::to_string(*sim_->tws_port());
    auto session = connect(c);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    handle_ = session->handle;
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    events_.emplace(std::move(stream->events));
    ASSERT_TRUE(handle_->subscribe_quotes({"AAPL"}).has_value());
    // A real order first: order-based kinds disguise garbage as it.
    auto placed = handle_->place_order(resting_buy());
    ASSERT_TRUE(placed.has_value()) << placed.error().display();
    ASSERT_TRUE(wait_for_order(*placed));
    ASSERT_EQ(gateway_order_ids().size(), 1u);
    ASSERT_TRUE(watch(100.01).sentinel);
  }

  // The session ends as the program ends it at quit: the connection is
  // closed and its reader thread joined before the process exits.
  void TearDown() override {
    if (handle_) handle_->disconnect();
  }

  // TWS takes an order without answering the call: the order shows up as
  // an Orders event. `placed` is the call's "Order N submitted".
  bool wait_for_order(const std::string& placed) {
    const std::string id = placed.substr(6, placed.find(' ', 6) - 6);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      BrokerEvent e;
      auto r = events_->recv_for(e, 200ms);
      if (r == TryRecv::Closed) return false;
      if (r != TryRecv::Value) continue;
      if (auto* orders = std::get_if<event::Orders>(&e)) {
        for (const auto& o : orders->orders) {
          if (o.order_id == id) return true;
        }
      }
    }
    return false;
  }

  std::set<std::string> gateway_order_ids() {
    std::set<std::string> ids;
    auto state = sim_->state();
    EXPECT_TRUE(state.has_value());
    if (!state) return ids;
    for (const auto& o : (*state)["orders"]) {
      if (o["twsOrderId"].get<int64_t>() > 0) {
        ids.insert(std::to_string(o["twsOrderId"].get<int64_t>()));
      }
    }
    return ids;
  }

  size_t gateway_connections() {
    auto state = sim_->state();
    EXPECT_TRUE(state.has_value());
    return state ? (*state)["twsConnections"].get<size_t>() : 0;
  }

  void play(const std::string& kind) {
    auto reply = sim_->post("/__sim/hostile", json{{"kind", kind}}.dump());
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  // Waits until no dribble is going: the gateway's own messages would land
  // inside the dribbled one.
  void wait_for_quiet_wire() {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto reply = sim_->get("/__sim/hostile");
      ASSERT_TRUE(reply.has_value()) << reply.error().display();
      if (json::parse(reply->body)["busy"] == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the dribble never ended";
  }

  // Sets AAPL's bid and reads events until that quote arrives. The gateway
  // writes the ticks after everything the kind sent. The bound only keeps
  // a hung connector from hanging the run.
  Watched watch(double bid, std::chrono::seconds bound = 60s) {
    Watched out;
    auto set = sim_->set_quote("AAPL", bid, bid + 0.02, bid + 0.01);
    EXPECT_TRUE(set.has_value());
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
      BrokerEvent e;
      auto r = events_->recv_for(e, 200ms);
      if (r == TryRecv::Closed) return out;
      if (r != TryRecv::Value) continue;
      if (auto* orders = std::get_if<event::Orders>(&e)) {
        out.orders.insert(out.orders.end(), orders->orders.begin(), orders->orders.end());
      }
      if (auto* q = std::get_if<event::Quote>(&e);
          q && q->quote.symbol == "AAPL" && q->quote.bid == bid) {
        out.sentinel = true;
        return out;
      }
    }
    return out;
  }

  void expect_only_real_orders(const Watched& w) {
    const auto real = gateway_order_ids();
    for (const Order& o : w.orders) {
      ASSERT_TRUE(o.order_id.has_value()) << "an order without an id was reported";
      EXPECT_TRUE(real.count(*o.order_id)) << "made-up order id " << *o.order_id;
    }
  }

  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<BrokerHandle> handle_;
  std::optional<Receiver<BrokerEvent>> events_;
};

TEST_P(IbkrHostile, SurvivesOrEndsCleanlyAndInventsNoOrder) {
  const auto* kind = find_hostile(GetParam());
  ASSERT_NE(kind, nullptr);
  play(kind->name);
  wait_for_quiet_wire();
  if (kind->ends_connection) {
    // The reader stops at a stream it cannot trust; the gateway sees the
    // connection close, and trading answers with an error.
    Watched w = watch(101.01, 5s);
    expect_only_real_orders(w);
    EXPECT_FALSE(w.sentinel) << "the reader went on after a stream it cannot trust";
    EXPECT_EQ(gateway_connections(), 0u);
    auto placed = handle_->place_order(resting_buy());
    ASSERT_FALSE(placed.has_value()) << *placed;
    EXPECT_EQ(placed.error().display(),
              "config error: Failed to place order: the TWS connection is closed");
    EXPECT_EQ(gateway_order_ids().size(), 1u);
    return;
  }
  Watched w = watch(101.01);
  expect_only_real_orders(w);
  EXPECT_TRUE(w.sentinel) << "the quote after the kind never arrived";
  auto placed = handle_->place_order(resting_buy());
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  EXPECT_TRUE(wait_for_order(*placed)) << "the new order was not reported";
  EXPECT_EQ(gateway_order_ids().size(), 2u);
  Watched after = watch(102.01);
  EXPECT_TRUE(after.sentinel);
  expect_only_real_orders(after);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, IbkrHostile, ::testing::ValuesIn(tws_kinds()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorell::ibkr
