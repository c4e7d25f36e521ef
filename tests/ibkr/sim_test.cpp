// The IBKR connector end to end against the simulator's TWS gateway, at the
// boundary versions of the window: connect, snapshot, orders placed and
// cancelled through to their events, lookups and quotes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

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
  // Waiting in 200 ms slices lets the deadline be checked even when nothing arrives. Events that
  // do not match are taken off the channel and lost, so a test has to wait for events in the order
  // they arrive: waiting for a later one first discards the earlier one.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent e;
    auto r = events.recv_for(e, 200ms);
    // A closed channel can bring nothing more, so the wait ends here at once instead of running
    // out the 20 s.
    if (r == TryRecv::Closed) return std::nullopt;
    if (r != TryRecv::Value) continue;
    if (auto* v = std::get_if<T>(&e); v && pred(*v)) return *v;
  }
  return std::nullopt;
}

// The test parameter is the version number handed to the simulator. Googletest builds a fresh
// fixture for each test and value, so no orders or positions carry over from one run to the next.
class IbkrAgainstSim : public ::testing::TestWithParam<int> {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the bodies can use sim and
  // config without checking them again. The zero ports leave the choice to the system; the TWS
  // port really in use is read back from sim.
  void SetUp() override {
    auto started = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0",
                                      "--tws-version", std::to_string(GetParam())});
    ASSERT_TRUE(started) << started.error().display();
    sim = std::move(*started);
    // The port is optional and is dereferenced for the gateway address below, so its absence has
    // to stop the setup here.
    ASSERT_TRUE(sim->tws_port());
    config.broker.choose(BrokerType::Ibkr);
    config.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:" + std::to_string(*sim->tws_port());
  }

  std::unique_ptr<SimProcess> sim;
  Config config;
};

// One session is carried through the whole trading path, and the steps build on each other: the
// first order is cancelled before the second is sent, so the later wait for a fill can have just
// one source.
TEST_P(IbkrAgainstSim, TradesThroughTheGateway) {
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_TRUE(session->state.current_account);
  EXPECT_EQ(session->state.current_account->id, "DU1234567");
  EXPECT_EQ(session->state.current_account->paper_money, true);
  // This is a reference into session, so session has to stay alive until the disconnect at the
  // end. Moving the streamer out below leaves the handle usable.
  auto& handle = *session->handle;
  // start() is called on an rvalue: the streamer is used up by it and hands back the event
  // receiver, which the waits below read from.
  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started);
  auto& events = started->events;

  // A limit far below the market rests; cancelling it is confirmed.
  OrderRequest resting{.symbol = "AAPL",
                       .side = trading::Side::Buy,
                       .quantity = 10,
                       .order_type = trading::OrderType::Limit,
                       .limit_price = 100.0,
                       .time_in_force = trading::TimeInForce::Day,
                       .position_effect = std::nullopt,
                       .instrument_id = std::nullopt};
  auto placed = handle.place_order(resting);
  ASSERT_TRUE(placed) << placed.error().display();
  // Cuts the id out of the answer. "Order " is six characters long, so in "Order 7 submitted" the
  // id starts at 6, the next space is at 7, and the length is 7 - 6 = 1, giving "7".
  const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
  EXPECT_EQ(*placed, "Order " + id + " submitted");
  // The predicate looks at the first order of the event alone. at(0) throws on an empty list, so
  // an Orders event without orders fails the test instead of being skipped.
  auto working = wait_event<event::Orders>(events, [&](const event::Orders& o) {
    return o.orders.at(0).order_id == id && o.orders.at(0).status == "WORKING";
  });
  ASSERT_TRUE(working);
  EXPECT_EQ(working->account_id, "DU1234567");
  EXPECT_EQ(working->orders[0].limit_price, 100.0);
  EXPECT_EQ(working->orders[0].order_type, "LIMIT");

  // The answer to the call and the event on the stream are checked separately: the caller learns
  // of the cancel from the string, other readers from the CANCELLED row.
  auto cancelled = handle.cancel_order("DU1234567", id);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, "Order " + id + " cancelled");
  EXPECT_TRUE(wait_event<event::Orders>(events, [&](const event::Orders& o) {
    return o.orders.at(0).order_id == id && o.orders.at(0).status == "CANCELLED";
  }));

  // A market order fills and shows up in the next position snapshot.
  OrderRequest market{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 10,
                      .order_type = trading::OrderType::Market,
                      .limit_price = std::nullopt,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
  auto filled_id = handle.place_order(market);
  ASSERT_TRUE(filled_id);
  // No id is compared here because the one earlier order has already been reported CANCELLED,
  // which leaves the market order as the one that can fill. Waiting for the fill before asking for
  // positions keeps the request from overtaking it.
  EXPECT_TRUE(wait_event<event::Orders>(
      events, [&](const event::Orders& o) { return o.orders.at(0).status == "FILLED"; }));
  auto positions = handle.get_positions();
  // There are two layers to check: the Result may hold an error, and the value inside it may be an
  // absent list. Both are dereferenced in the loop below.
  ASSERT_TRUE(positions && *positions);
  bool has_aapl = false;
  // The quantity is compared as a minimum, so shares the account may have held before the order of
  // 10 do not break the check.
  for (const auto& p : **positions) has_aapl |= p.symbol == "AAPL" && p.quantity >= 10.0;
  EXPECT_TRUE(has_aapl);

  auto info = handle.get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->instrument_type, "Stock");
  // An unknown symbol has to come back with the TWS code and text inside the connector's own
  // error, not as an empty instrument.
  EXPECT_EQ(handle.get_instrument_info("NOPE").error().display(),
            "config error: Contract details failed: TWS error 200: No security definition has "
            "been found for the request");

  ASSERT_TRUE(handle.subscribe_quotes({"AAPL"}));
  // A quote event may carry just the part that changed, so the wait passes over events without a
  // bid. Taking the first quote as it comes could leave nothing to compare with 189.98.
  auto quote = wait_event<event::Quote>(
      events, [](const event::Quote& q) { return q.quote.bid.has_value(); });
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->quote.symbol, "AAPL");
  EXPECT_EQ(quote->quote.bid, 189.98);
  handle.disconnect();
}

// An account id without the DU prefix counts as live. Connecting to one has to fail with its own
// error kind until the configuration allows it; the second half repeats the same connect with just
// that one setting changed, which pins the refusal on the guard.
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

// Two tests at four versions give eight runs, each with its own simulator process. A message
// layout that depends on the version shows up as a failure at some of these values and not at
// others.
INSTANTIATE_TEST_SUITE_P(Versions, IbkrAgainstSim, ::testing::Values(157, 166, 176, 178));

// What a real gateway does that a perfect peer never does, played by the
// simulator's control API against the connector.
class IbkrGatewayTruth : public ::testing::Test {
 protected:
  // No TWS version is passed here, so these tests run at the simulator's default one.
  void SetUp() override {
    auto started = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0"});
    ASSERT_TRUE(started) << started.error().display();
    sim = std::move(*started);
    config.broker.choose(BrokerType::Ibkr);
    config.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:" + std::to_string(*sim->tws_port());
    // The client id is fixed because control bodies below name it: id-floor and occupy-client-id
    // both act on 31. Changing it here means changing it there and in the expected texts that
    // mention 31 and 32.
    config.broker.settings_of<IbkrSettings>().client_id = 31;
  }

  // Sends one control request and insists on status 200, so a misspelt control is reported at its
  // source. The fatal assertions need a function returning void and leave just this helper: the
  // calling test goes on with the failure recorded.
  void control(const std::string& name, const std::string& body) {
    auto r = sim->post("/__sim/tws/" + name, body);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // A counter that cannot be read comes back as -1, which no expectation here accepts. For a check
  // against 0 that is the point: a default of 0 would pass without having measured anything. With
  // before = -1, the check for before + 1 compares -1 with 0 and fails too.
  int64_t state_number(const char* key) {
    auto st = sim->state();
    return st ? st->value(key, int64_t{-1}) : -1;
  }

  std::unique_ptr<SimProcess> sim;
  Config config;
};

// A rejection that arrives as an error message alone still has to become a REJECTED order row. The
// three cases differ in where it comes from: one is armed by control, two are the simulator's own
// checks on the price.
TEST_F(IbkrGatewayTruth, ErrorOnlyRejectionsShowAsRejectedWithTwsText) {
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started);
  struct Case {
    const char* name;
    // When this is empty nothing is armed, and the price itself has to provoke the rejection.
    std::optional<std::string> armed;  // a reject-next body
    double price;
    std::string reason;
  };
  const Case cases[] = {
      {"armed 201", R"({"code": 201, "text": "Order rejected - reason:Margin"})", 150.0,
       "TWS error 201: Order rejected - reason:Margin"},
      {"off the tick", std::nullopt, 150.005,
       "TWS error 110: The price does not conform to the minimum price variation for this "
       "contract."},
      {"beyond the price band", std::nullopt, 10.0,
       "TWS error 201: Order rejected - reason:The price 10.0 is too far from the market price "
       "190.0"},
  };
  // Set once, ahead of the loop, so the band applies to all three cases. Against the market price
  // of 190.0, a limit of 150 is about 21 % away and stays inside a fraction of 0.5, while 10 is
  // about 95 % away. The first two cases therefore fail for their own reasons and not for the
  // band.
  control("price-band", R"({"fraction": 0.5})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed directly before the order, after the previous case is finished, so the rejection meets
    // the order it is meant for.
    if (c.armed) control("reject-next", *c.armed);
    OrderRequest buy{.symbol = "AAPL",
                     .side = trading::Side::Buy,
                     .quantity = 5,
                     .order_type = trading::OrderType::Limit,
                     .limit_price = c.price,
                     .time_in_force = trading::TimeInForce::Day,
                     .position_effect = std::nullopt,
                     .instrument_id = std::nullopt};
    auto placed = session->handle->place_order(buy);
    // Placing succeeds even for an order that will be rejected: the call reports that it was
    // submitted, and the refusal follows as an event. Expecting an error here would be wrong.
    ASSERT_TRUE(placed) << placed.error().display();
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    // Matching the id keeps a late event of an earlier case from being taken for this one, since
    // all three cases share one session and one event channel.
    auto rejected = wait_event<event::Orders>(started->events, [&](const event::Orders& o) {
      return o.orders.at(0).order_id == id && o.orders.at(0).status == "REJECTED";
    });
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->orders[0].reject_reason, c.reason);
    // The rejected row still has to carry the order's own price; an error message alone brings
    // just a code and a text, so the rest has to come from what the connector kept.
    EXPECT_EQ(rejected->orders[0].limit_price, c.price);
  }
  session->handle->disconnect();
}

TEST_F(IbkrGatewayTruth, OrdersEnteredInTwsAreRowsOfTheirOwnAndNotOursToCancel) {
  // Both orders exist before the connect, so they have to appear in the state the session starts
  // with; no event is awaited.
  control("manual-order", R"({"symbol": "AAPL", "quantity": 3, "limit": 150})");
  control("manual-order", R"({"symbol": "MSFT", "quantity": 4, "limit": 300})");
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  // A set shows whether the two rows can be told apart. Two orders sharing one key, or both
  // without a key and so both "?", would leave a single entry and fail the size check.
  std::set<std::string> keys;
  for (const auto& o : session->state.orders) keys.insert(o.order_chain_id.value_or("?"));
  ASSERT_EQ(keys.size(), 2u);
  // The key from the snapshot is what a user would pass to cancel. The refusal has to name that
  // same key and say where the order can be cancelled.
  auto refused = session->handle->cancel_order("DU1234567", *keys.begin());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: Order " + *keys.begin() + " was entered in TWS: cancel it in TWS");
  session->handle->disconnect();
}

TEST_F(IbkrGatewayTruth, AnOrderPlacedBeforeAReconnectCanBeCancelledAfterIt) {
  // Set before the connect so that the first id handed out is predictable: 500 here, and 501 for
  // the order after the reconnect.
  control("id-floor", R"({"clientId": 31, "next": 500})");
  auto first = ibkr::connect(config);
  ASSERT_TRUE(first) << first.error().display();
  OrderRequest resting{.symbol = "AAPL",
                       .side = trading::Side::Buy,
                       .quantity = 2,
                       .order_type = trading::OrderType::Limit,
                       .limit_price = 150.0,
                       .time_in_force = trading::TimeInForce::Day,
                       .position_effect = std::nullopt,
                       .instrument_id = std::nullopt};
  auto placed = first->handle->place_order(resting);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, "Order 500 submitted");  // above every id TWS saw for client 31
  // The first session lets go of client id 31 before the second asks for it. Were it still held,
  // the second would connect under 32, which cannot cancel orders placed under 31.
  first->handle->disconnect();

  // Nothing is handed over from the first session, so whatever the second knows about order 500
  // comes from its own snapshot.
  auto second = ibkr::connect(config);
  ASSERT_TRUE(second) << second.error().display();
  std::string key;
  for (const auto& o : second->state.orders) {
    // The order is found by its TWS id, but cancelled by its chain id, which is the key the row
    // offers. The key stays empty if the order is missing from the snapshot or has no chain id,
    // and the assertion below stops on both.
    if (o.order_id == "500") key = o.order_chain_id.value_or("");
  }
  ASSERT_FALSE(key.empty());
  auto cancelled = second->handle->cancel_order("DU1234567", key);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(*cancelled, "Order 500 cancelled");
  // The next order goes above the earlier connection's id, never error 103.
  EXPECT_EQ(second->handle->place_order(resting).value_or("?"), "Order 501 submitted");
  second->handle->disconnect();
}

TEST_F(IbkrGatewayTruth, ClientIdInUseMovesToTheNextAndSaysSo) {
  control("occupy-client-id", R"({"clientId": 31})");
  ::testing::internal::CaptureStderr();
  // The capture covers just the connect and is ended before the first assertion, so a failing
  // connect cannot leave stderr captured when the test returns.
  auto session = ibkr::connect(config);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_NE(err.find("[ibkr] client id 31 is in use at TWS; trying 32\n"), std::string::npos);
  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started);
  // The move to another id happens during the connect, before there is a reader. It is therefore
  // checked again as an event, which has to wait until the streamer is started.
  auto notice = wait_event<event::Notice>(started->events, [](const auto&) { return true; });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            "Client id 31 is in use at TWS: connected as 32; orders placed under 31 cannot be "
            "cancelled from here");
  session->handle->disconnect();
}

// Subscribes 200 times in a row without a pause, going round four symbols, with a position request
// at i = 0, 40, 80, 120 and 160. The connector has to spread the resulting messages itself,
// because the test does nothing to slow them down.
TEST_F(IbkrGatewayTruth, ABurstOfQuoteChangesAndRefreshesNeverDrawsPacingErrors) {
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started);
  const char* symbols[] = {"AAPL", "MSFT", "TSLA", "SPY"};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(session->handle->subscribe_quotes({symbols[i % 4]}));
    if (i % 40 == 0) ASSERT_TRUE(session->handle->get_positions());
  }
  ASSERT_TRUE(session->handle->get_orders());
  EXPECT_EQ(state_number("twsPacingViolations"), 0);
  // A single connection shows that the burst was served on the original link. A reconnect in
  // between would otherwise go unnoticed, since the calls might still succeed.
  EXPECT_EQ(state_number("twsConnections"), 1);
  session->handle->disconnect();
}

TEST_F(IbkrGatewayTruth, OnePositionRequestServesOverlappingReadersAndPartialListsFail) {
  control("position", R"({"account": "DU1234567", "conId": 495512563, "symbol": "ES",
                          "secType": "FUT", "expiry": "20270319", "multiplier": "50",
                          "exchange": "CME", "quantity": 2, "avgCost": 250000})");
  // Slows the position list down so that the second reader, 100 ms later, comes while the first
  // request is still being answered. Without the delay the two calls would simply follow one
  // another.
  control("positions", R"({"paceMs": 200})");
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  // Taken after the connect, so that position requests made while connecting are not counted
  // against the two readers.
  const int64_t before = state_number("twsPositionRequests");
  std::optional<Result<std::optional<std::vector<Position>>>> a;
  std::optional<Result<std::optional<std::vector<Position>>>> b;
  // The thread writes a and the test's own thread writes b, so the two need no lock. a may be read
  // only after join().
  std::thread other([&] { a = session->handle->get_positions(); });
  std::this_thread::sleep_for(100ms);
  b = session->handle->get_positions();
  other.join();
  for (auto* r : {&a, &b}) {
    // r points to an optional holding a Result holding an optional list: *r is whether the call
    // returned, **r whether it succeeded, ***r whether there is a list. The order of the checks
    // matters, since each makes the next dereference valid.
    ASSERT_TRUE(*r && **r && ***r);
    ASSERT_EQ((***r)->size(), 1u);
    EXPECT_EQ((***r)->at(0).position_key->instrument_id, "495512563");
    EXPECT_EQ((***r)->at(0).symbol, "ES");
  }
  // Two readers, one request: the second joined the one under way. A separate request for each
  // would give before + 2.
  EXPECT_EQ(state_number("twsPositionRequests"), before + 1);

  // The rows still come but the end marker does not, so the connector cannot know that the list is
  // complete. It has to fail rather than pass a partial list off as the whole account, and this
  // call lasts until the 10 s limit named in the error.
  control("positions", R"({"end": false})");
  auto partial = session->handle->get_positions();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().display(),
            "config error: Failed to fetch positions: TWS did not finish the position list "
            "within 10 s");
  session->handle->disconnect();
}

TEST_F(IbkrGatewayTruth, UnsetPnlShowsAsAbsentAndWithdrawnQuotesClear) {
  // Switched before the connect, so that the first metrics event already carries the unset values;
  // the wait below takes that first event whatever it holds.
  control("pnl", R"({"unset": true})");
  auto session = ibkr::connect(config);
  ASSERT_TRUE(session) << session.error().display();
  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started);
  auto metrics = wait_event<event::AccountMetrics>(started->events, [](const auto&) {
    return true;
  });
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->metrics.day_net_pl, std::nullopt);
  EXPECT_EQ(metrics->metrics.open_pl, std::nullopt);
  EXPECT_EQ(metrics->metrics.day_closed_pl, std::nullopt);
  EXPECT_TRUE(metrics->metrics.net_liquidation);  // the balances stay

  // The bid has to be seen before it is withdrawn. Otherwise a withdrawal could be ordered while
  // there is no price to clear.
  ASSERT_TRUE(session->handle->subscribe_quotes({"AAPL"}));
  ASSERT_TRUE(wait_event<event::Quote>(started->events,
                                       [](const event::Quote& q) { return q.quote.bid.has_value(); }));
  control("withdraw", R"({"symbol": "AAPL", "side": "bid"})");
  EXPECT_TRUE(wait_event<event::Quote>(started->events,
                                       [](const event::Quote& q) { return q.quote.bid_withdrawn; }));
  control("delayed", R"({"symbol": "TSLA"})");
  ASSERT_TRUE(session->handle->subscribe_quotes({"TSLA"}));  // delayed only at the simulator
  // The symbol is compared because AAPL may still be sending quotes. delayed is an optional flag:
  // comparing it with true also passes over events that say nothing about it.
  EXPECT_TRUE(wait_event<event::Quote>(started->events, [](const event::Quote& q) {
    return q.quote.symbol == "TSLA" && q.quote.bid && q.quote.delayed == true;
  }));
  session->handle->disconnect();
}

}  // namespace
