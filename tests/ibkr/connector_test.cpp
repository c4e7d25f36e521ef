// The IBKR connector against a TWS stand-in on 127.0.0.1: connect step by
// step, the streamer's threads, order operations, lookups, disconnect, and
// the account-switch and quote behaviour.
#include <gtest/gtest.h>

#include <thread>

#include "fake_gateway.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/handle.hpp"

using namespace std::chrono_literals;
using namespace quorell;
using ibkr_test::FakeGateway;
using ibkr_test::Scenario;

namespace {

// Passing nullopt as the client id leaves it unconfigured, which makes the connector fall back to
// its own default; 7 is the id the order messages below are written for.
Config config_for(const std::string& address, std::optional<int32_t> client_id = 7) {
  Config c;
  c.broker.choose(BrokerType::Ibkr);
  c.broker.settings_of<IbkrSettings>().gateway_address = address;
  c.broker.settings_of<IbkrSettings>().client_id = client_id;
  return c;
}

// An openOrder of a plain STK order at server 178, placed by client 7 with
// permId 600000000 + id unless told otherwise.
std::string open_order(int id, const std::string& symbol, const std::string& type,
                       const std::string& status, int client = 7, int64_t perm = -1,
                       const std::string& account = "DU111") {
  // The largest double is how TWS writes a number that is not set, so it has to be read as absent
  // and not as a price.
  const std::string dmax = "1.7976931348623157E308|";
  // Gives order 5 the permId 600000005, the same value order_status computes, so the two messages
  // are recognised as one order. Tests about identity pass their own permId instead.
  if (perm < 0) perm = 600000000 + id;
  // The message carries no field names, so every empty field counts: one bar too many or too few
  // would shift all that follows. Contract id, quantity 100 and limit 150.25 are fixed whatever
  // the symbol.
  std::string m = "5|" + std::to_string(id) + "|265598|" + symbol + "|STK||0|?||SMART|USD|" +
                  symbol + "|NMS|BUY|100|" + type + "|150.25|0.0|DAY||" + account + "||0||" +
                  std::to_string(client) + "|" + std::to_string(perm) +
                  "|0|0|0||600745656.0/DU111/100|||"
                  "||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|"
                  "None||0||||?|0|0||0|0||||||0|0|0|"
                  "2147483647|2147483647|||0||IB|0|0||0|0|" +
                  status + "|";
  // Nine unset numbers come here and six more further down. Both counts are part of the layout the
  // decoder walks through.
  for (int i = 0; i < 9; ++i) m += dmax;
  m += "|||||0|0|0|None|";
  for (int i = 0; i < 6; ++i) m += dmax;
  m += "0||||0|1|0|0|0||||0||100|0.02|||";
  return m;
}

// An orderStatus of client 7's order id with its permId 600000000 + id.
std::string order_status(int id, const std::string& status, const std::string& filled,
                         const std::string& remaining, const std::string& avg) {
  // The average price is written twice, as the average and as the last fill price. Client id 7 is
  // fixed, so a test connected under another id would not see this as its own order.
  return "3|" + std::to_string(id) + "|" + status + "|" + filled + "|" + remaining + "|" + avg +
         "|" + std::to_string(600000000 + id) + "|0|" + avg + "|7||0|";
}

// Waits for the next event of type T and drops events of other types on the way. A test that needs
// two types must therefore ask for them in the order they are sent.
template <typename T>
std::optional<T> next_event(Receiver<BrokerEvent>& events, std::chrono::seconds timeout = 20s) {
  // The deadline covers the whole wait, while one receive takes at most 200 ms, so a stream of
  // unrelated events cannot extend it beyond the last slice.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent e;
    auto r = events.recv_for(e, 200ms);
    // A closed channel can deliver nothing more, so the wait ends at once instead of running to
    // the deadline. Callers see nullopt in both cases.
    if (r == TryRecv::Closed) return std::nullopt;
    if (r == TryRecv::Value) {
      if (auto* v = std::get_if<T>(&e)) return *v;
    }
  }
  return std::nullopt;
}

class IbkrConnectorTest : public ::testing::Test {
 protected:
  // Sets just the address, leaving client id, account and the live setting as the caller chose
  // them. A failed connect is recorded as a test failure, so tests that expect a refusal call
  // ibkr::connect directly.
  BrokerSession connect_ok(FakeGateway& gw, Config c) {
    c.broker.settings_of<IbkrSettings>().gateway_address = gw.address();
    auto s = ibkr::connect(c);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return BrokerSession{};
    }
    return std::move(*s);
  }
};

TEST_F(IbkrConnectorTest, FailedConnectsCarryTheAddressClientIdAndHint) {
  // The port is learnt from a listener that is destroyed at the end of the block. Nothing listens
  // there afterwards, so the system refuses the connection at once.
  uint16_t closed_port = 0;
  {
    tws_test::FakeTws gone;
    closed_port = gone.port();
  }
  Scenario rejecting;
  // Accepts the connection and drops it after startApi, which is how a client id already in use
  // looks from outside. The error must therefore carry a different hint from a refused connection.
  rejecting.close_after_start_api = true;
  FakeGateway rejecter(rejecting);
  const std::string refused_at = "127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {refused_at, "config error: Failed to connect to TWS/Gateway at " + refused_at +
                       " (client_id=7): Connection refused (os error connecting to " + refused_at +
                       ") — is TWS/Gateway running and accepting API connections?"},
      {rejecter.address(),
       "config error: Failed to connect to TWS/Gateway at " + rejecter.address() +
           " (client_id=7): failed to fill whole buffer: TWS closed the connection before the "
           "session was ready (is client id 7 already in use?) — TWS/Gateway may have rejected "
           "the connection (duplicate client_id, or handshake failed). Check that TWS is running "
           "and API connections are enabled."},
      {"nowhere",
       "config error: Failed to connect to TWS/Gateway at nowhere (client_id=7): the "
       "address \"nowhere\" is not host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The capture is closed before any assertion runs, so a failed check cannot leave stderr
    // redirected for the tests that follow.
    testing::internal::CaptureStderr();
    auto r = ibkr::connect(config_for(c.address));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().display(), c.expected);
    // The log line is written before the attempt, so it is expected even for an address that
    // cannot be parsed.
    EXPECT_NE(err.find("[ibkr] connecting to " + c.address + " with client_id="), std::string::npos)
        << err;
  }
}

// Mend: every connect uses the configured client id, so orders placed
// under it earlier stay ours to follow and cancel.
TEST_F(IbkrConnectorTest, EveryConnectUsesTheConfiguredClientIdUnlessTwsSaysItIsInUse) {
  FakeGateway first(Scenario{});
  testing::internal::CaptureStderr();
  // Without a configured id the connector uses 2001, seen both in the first request, startApi, and
  // in the log line.
  auto a = ibkr::connect(config_for(first.address(), std::nullopt));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(first.log().at(0), "71|2|2001||");
  EXPECT_NE(err.find("[ibkr] connecting to " + first.address() + " with client_id=2001\n"),
            std::string::npos);
  EXPECT_NE(err.find("[ibkr] connected successfully (server_version=178)\n"), std::string::npos);
  a->handle->disconnect();

  FakeGateway second(Scenario{});
  ASSERT_TRUE(ibkr::connect(config_for(second.address(), 7)));
  EXPECT_FALSE(ibkr::connect(config_for("nowhere", 7)));
  FakeGateway third(Scenario{});
  ASSERT_TRUE(ibkr::connect(config_for(third.address(), 7)));
  EXPECT_EQ(second.log().at(0), "71|2|7||");
  EXPECT_EQ(third.log().at(0), "71|2|7||");

  // TWS's 326 (client id in use) is played by the simulator: see sim_test.cpp.
}

// With nothing configured, the first account TWS lists is taken. A configured account has to match
// a listed one exactly, case included, so "du222" is refused although DU222 is listed.
TEST_F(IbkrConnectorTest, ChoosesTheConfiguredAccountOnlyWhenTwsListsIt) {
  struct Case {
    std::optional<std::string> configured;
    std::string selected;
  };
  const Case cases[] = {
      {std::nullopt, "DU111"},
      {"DU222", "DU222"},
      {"DU999", "config error: Account DU999 is not among the accounts TWS manages: DU111, DU222"},
      {"du222", "config error: Account du222 is not among the accounts TWS manages: DU111, DU222"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("none"));
    Scenario s;
    s.accounts = "DU111,DU222";
    FakeGateway gw(s);
    Config cfg;
    cfg.account.id = c.configured;
    // An expected value that starts with "config error" marks a case where the connect itself must
    // fail, so there is no session to inspect.
    if (c.selected.rfind("config error", 0) == 0) {
      // Mend: a configured account TWS does not list is an error naming the listed ones.
      cfg.broker.settings_of<IbkrSettings>().gateway_address = gw.address();
      auto refused = ibkr::connect(cfg);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(), c.selected);
      continue;
    }
    auto session = connect_ok(gw, cfg);
    ASSERT_TRUE(session.state.current_account);
    EXPECT_EQ(session.state.current_account->id, c.selected);
    ASSERT_EQ(session.state.accounts.size(), 2u);
    EXPECT_EQ(session.state.accounts[1].id, "DU222");
    EXPECT_TRUE(gw.wait_for("92|"));
    // Searching from position 3 skips "92|" and finds the bar after the request id, so
    // "92|5|DU111||" would be compared as "|DU111||" and the id itself does not matter.
    EXPECT_EQ(gw.log().back().substr(gw.log().back().find('|', 3)), "|" + c.selected + "||");
    session.handle->disconnect();
  }
}

// The guard depends on the account and the setting together: a paper account passes with either
// setting, a live one needs allow_live.
TEST_F(IbkrConnectorTest, LiveAccountsNeedAllowLive) {
  struct Case {
    std::string account;
    bool allow_live;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"U1234567", false,
       "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). Set "
       "allow_live = true to trade on live accounts."},
      {"U1234567", true, std::nullopt},
      {"DU111", false, std::nullopt},
      {"DU111", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + (c.allow_live ? " allowed" : " guarded"));
    Scenario s;
    s.accounts = c.account;
    FakeGateway gw(s);
    Config cfg = config_for(gw.address());
    cfg.account.allow_live = c.allow_live;
    auto r = ibkr::connect(cfg);
    // The connect must succeed exactly when the case names no error, which also makes it valid to
    // use r->handle in the second branch.
    ASSERT_EQ(r.has_value(), !c.error);
    if (c.error) {
      // The guard has an error kind of its own, so callers can tell it from a wrong setting
      // without reading the text.
      EXPECT_EQ(r.error().kind(), ErrorKind::LiveAccountGuard);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_TRUE(gw.wait_closed());  // the refused connection is closed at once
    } else {
      r->handle->disconnect();
    }
  }
}

TEST_F(IbkrConnectorTest, NoManagedAccountsIsAnError) {
  Scenario s;
  // An empty account list has to end the connect with an error, because a session needs a current
  // account to ask positions, balances and P&L for.
  s.accounts_on_request = "";
  FakeGateway gw(s);
  auto r = ibkr::connect(config_for(gw.address()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config error: No managed accounts returned by TWS");
}

TEST_F(IbkrConnectorTest, InitialSnapshotFillsTheState) {
  Scenario s;
  s.accounts = "DU111,DU222";
  // One row of three survives for DU111: the IBM row has size 0 and the last belongs to DU222.
  // Cost is the absolute size times the average price, 200 x 12.5 = 2500, so a short position
  // still has a positive cost.
  s.position_rows = {"DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|-200|12.5|",
                     "DU111|8314|IBM|STK||0.0|||NYSE|USD|IBM|IBM|0|100|",
                     "DU222|8314|IBM|STK||0.0|||NYSE|USD|IBM|IBM|50|100|"};
  // The order of these messages is the point. Order 5 gets its status before its openOrder and
  // order 6 after it, and the snapshot treats the two differently.
  s.open_order_messages = {
      order_status(5, "Submitted", "40", "60", "150.1"),
      open_order(5, "AAPL", "LMT", "PreSubmitted"), open_order(6, "MSFT", "MKT", "PreSubmitted"),
      order_status(6, "Filled", "100", "0", "300")};
  // UnrealizedPnL comes twice, per currency and as BASE. The result must be 12, the BASE figure,
  // and neither 10 nor the sum 22. The row of DU222 must not replace the balance of DU111.
  s.summary_rows = {"DU111|AccountType|INDIVIDUAL||", "DU111|NetLiquidation|100000.5|USD|",
                    "DU111|UnrealizedPnL|10|USD|", "DU111|UnrealizedPnL|12|BASE|",
                    "DU222|NetLiquidation|5|USD|"};
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  const auto& state = session.state;
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].uid, "DU111-265598");
  EXPECT_EQ(state.positions[0].cost, 2500.0);
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].status, "WORKING");  // the status that came first
  EXPECT_EQ(state.orders[0].average_price, 150.1);
  EXPECT_EQ(state.orders[1].status, "PENDING");  // a later status does not change it
  EXPECT_EQ(state.orders[1].filled_quantity, std::nullopt);
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->net_liquidation, 100000.5);
  EXPECT_EQ(state.metrics->open_pl, 12.0);
  ASSERT_TRUE(gw.wait_for("92|"));
  const auto log = gw.log();
  // The expected conversation: startApi, managed accounts, next order id, then positions, open
  // orders and account summary, and last the P&L stream. Positions (61) and summary (62) are
  // subscriptions in TWS, so each is cancelled (64, 63) once its snapshot is in.
  const std::vector<std::string> expected_order = {"71|", "17|", "8|",  "61|", "64|",
                                                   "16|", "62|", "63|", "92|"};
  // Must be an ASSERT, since the loop and the checks on entry 6 index into the log.
  ASSERT_GE(log.size(), expected_order.size());
  for (std::size_t i = 0; i < expected_order.size(); ++i) {
    EXPECT_EQ(log[i].substr(0, expected_order[i].size()), expected_order[i]) << i;
  }
  // Entry 6 is the account summary request, as the order check above establishes. Its tag list is
  // checked at both ends; the $LEDGER:ALL tag asks for the balances by currency.
  EXPECT_NE(log[6].find("|All|AccountType,NetLiquidation,"), std::string::npos);
  EXPECT_NE(log[6].find(",DayTradesRemaining,Leverage,$LEDGER:ALL|"), std::string::npos);
  session.handle->disconnect();
}

TEST_F(IbkrConnectorTest, EmptyAccountGivesNoSnapshotEvents) {
  Scenario s;
  // The single balance belongs to an account that is not managed here. It must leave no trace,
  // neither as the current metrics nor in the map by account.
  s.summary_rows = {"DU999|NetLiquidation|5|USD|"};
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  EXPECT_TRUE(session.state.positions.empty());
  EXPECT_TRUE(session.state.orders.empty());
  EXPECT_FALSE(session.state.metrics);
  EXPECT_TRUE(session.state.metrics_by_account.empty());
  EXPECT_TRUE(session.state.pending_positions.empty());
  session.handle->disconnect();
}

TEST_F(IbkrConnectorTest, StreamerThreadsDeliverOrdersPnlAndPositions) {
  Scenario s;
  s.summary_rows = {"DU111|NetLiquidation|100000.5|USD|", "DU111|AvailableFunds|5000|USD|"};
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  // start() is called on an rvalue, so it uses up the streamer and can be called once per session.
  // The receiving end of the event channel comes back in the result.
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started);
  auto& events = started->events;
  // A P&L message is matched by request id, so the one sent below has to carry the id the
  // connector chose.
  const std::string pnl_id = gw.last_id_of("92|").value_or("none");

  gw.send(order_status(5, "Submitted", "40", "60", "150.1"));  // before its openOrder: no event
  // The status kept from before is merged in, so the first event already shows WORKING with 40
  // filled although this openOrder says PreSubmitted.
  gw.send(open_order(5, "AAPL", "LMT", "PreSubmitted"));
  auto orders = next_event<event::Orders>(events);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->account_id, "DU111");
  ASSERT_EQ(orders->orders.size(), 1u);
  EXPECT_EQ(orders->orders[0].status, "WORKING");
  EXPECT_EQ(orders->orders[0].filled_quantity, 40.0);
  // The order is known by now, so a status alone is enough to produce an event, with the price and
  // state replaced.
  gw.send(order_status(5, "Filled", "100", "0", "150.2"));
  orders = next_event<event::Orders>(events);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->orders.at(0).status, "FILLED");
  EXPECT_EQ(orders->orders.at(0).average_price, 150.2);

  // The three numbers are the day's, the unrealized and the realized P&L. The middle one is the
  // unset marker and must come out as absent, not as a huge profit.
  gw.send("94|" + pnl_id + "|-150.5|1.7976931348623157E308|20.25|");
  auto metrics = next_event<event::AccountMetrics>(events);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->account_id, "DU111");
  EXPECT_EQ(metrics->metrics.day_net_pl, -150.5);
  EXPECT_EQ(metrics->metrics.open_pl, std::nullopt);
  EXPECT_EQ(metrics->metrics.day_closed_pl, 20.25);
  // The P&L message holds no balances; these come from the summary read at connect and are merged
  // into the event, so the screen does not lose them.
  EXPECT_EQ(metrics->metrics.net_liquidation, 100000.5);
  EXPECT_EQ(metrics->metrics.available_funds, 5000.0);

  // The first position poll comes ten seconds after start, also when empty.
  auto positions = next_event<event::Positions>(events, 30s);
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->account_id, "DU111");
  EXPECT_TRUE(positions->positions.empty());

  // Capture starts before the disconnect because the threads write their exit lines while they
  // wind down.
  testing::internal::CaptureStderr();
  session.handle->disconnect();
  EXPECT_TRUE(gw.wait_closed());
  // Every thread ends, and with the last sender gone the channel closes.
  BrokerEvent e;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  TryRecv r = TryRecv::Empty;
  // Leftover events are read and thrown away here; an empty wait does not end the loop either.
  // Just the closed channel or the deadline does.
  while (r != TryRecv::Closed && std::chrono::steady_clock::now() < deadline) {
    r = events.recv_for(e, 200ms);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, TryRecv::Closed);
  // Each line is searched for separately, because the threads may end in any order.
  for (const char* line :
       {"[ibkr] disconnect: setting shutdown flag\n",
        "[ibkr] disconnect: client dropped, subscriptions will unblock\n",
        "[ibkr] order stream thread exited\n", "[ibkr] P&L stream thread exited\n",
        "[ibkr] position polling thread exited\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
  }
}

TEST_F(IbkrConnectorTest, PlaceAndCancelOrders) {
  Scenario s;
  // Order ids count up from here, so the three orders below get 40, 41 and 42, and 40 is the one
  // cancelled at the end.
  s.next_id = 40;
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  auto& h = *session.handle;

  OrderRequest market{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 10,
                      .order_type = trading::OrderType::Market,
                      .limit_price = std::nullopt,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
  OrderRequest limit{.symbol = "MSFT",
                     .side = trading::Side::Sell,
                     .quantity = 5,
                     .order_type = trading::OrderType::Limit,
                     .limit_price = 12.5,
                     .time_in_force = trading::TimeInForce::Gtc,
                     .position_effect = std::nullopt,
                     .instrument_id = std::nullopt};
  OrderRequest ioc{.symbol = "IBM",
                   .side = trading::Side::Sell,
                   .quantity = 1,
                   .order_type = trading::OrderType::Limit,
                   .limit_price = 100,
                   .time_in_force = trading::TimeInForce::Ioc,
                   .position_effect = std::nullopt,
                   .instrument_id = std::nullopt};
  struct Placed {
    OrderRequest request;
    std::string text;
    std::string wire;  // fields from the id through the account
  };
  // No instrument id is given, so the contract id goes out as 0 and the stock is named by symbol
  // on SMART in USD. A market order leaves the price field empty, and a whole price is written as
  // 100 without decimals.
  const Placed placed[] = {
      {market, "Order 40 submitted",
       "3|40|0|AAPL|STK||0.0|||SMART||USD|||||BUY|10|MKT|||DAY||DU111|"},
      {limit, "Order 41 submitted",
       "3|41|0|MSFT|STK||0.0|||SMART||USD|||||SELL|5|LMT|12.5||GTC||DU111|"},
      {ioc, "Order 42 submitted",
       "3|42|0|IBM|STK||0.0|||SMART||USD|||||SELL|1|LMT|100||IOC||DU111|"},
  };
  for (const auto& p : placed) {
    SCOPED_TRACE(p.text);
    // Taken anew for each order; otherwise the wait would find the placeOrder of the previous one.
    std::size_t before = gw.log_size();
    auto r = h.place_order(p.request);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, p.text);
    auto wire = gw.wait_for("3|", before);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->substr(0, p.wire.size()), p.wire);
  }

  // Checks come before any contact with TWS.
  OrderRequest no_price = limit;
  no_price.limit_price.reset();
  const std::pair<OrderRequest, std::string> refused[] = {
      {no_price, "config error: Limit price required for LIMIT orders"},
  };
  std::size_t before = gw.log_size();
  for (const auto& [request, text] : refused) {
    auto r = h.place_order(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
  }
  // The id must be one whole 32-bit number: trailing letters, an empty text, a value that is too
  // large, a leading space and a lone sign are refused. A sign followed by digits is accepted, as
  // "+40" shows below.
  for (const char* bad : {"17a", "", "99999999999", " 17", "+"}) {
    SCOPED_TRACE(bad);
    auto r = h.cancel_order("DU111", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("config error: Invalid order ID: ") + bad);
  }
  // The wait gives a wrongly sent cancel 200 ms to show up. The unchanged log size then proves
  // that the refused orders sent nothing either.
  EXPECT_EQ(gw.wait_for("4|", before, 200ms), std::nullopt);
  EXPECT_EQ(gw.log_size(), before);

  // The account argument plays no part in the cancel: the order id alone goes to TWS, with the
  // plus sign gone.
  auto cancelled = h.cancel_order("ignored", "+40");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "Order 40 cancelled");
  EXPECT_EQ(gw.wait_for("4|", before), "4|1|40||");
  session.handle->disconnect();
}

// Mend: a cancel is reported cancelled only when TWS says so; a refusal
// says why, and no answer says the cancel was sent but not confirmed. The
// outcome also reaches the status line as a notice.
TEST_F(IbkrConnectorTest, CancelReportsWhatTwsAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;  // to cancelOrder; {id} is the order id
    std::string outcome;             // the answer, or the error's display text
    // When set, a notice with the same text as the outcome must arrive. When not set, the notices
    // are simply not looked at.
    bool notice;
  };
  // Order 17 was not placed in this session, so the answer alone decides. Code 399 is a warning
  // about the order, not an answer to the cancel, so it must count neither as a confirmation nor
  // as a refusal.
  const Case cases[] = {
      {"confirmed by status", {"3|{id}|Cancelled|0|10|0|1|0|0|7||0|"}, "Order 17 cancelled", true},
      {"confirmed by 202", {"4|2|{id}|202|Order Canceled - reason:||"}, "Order 17 cancelled", true},
      {"already filled",
       {"4|2|{id}|10148|OrderId 17 that needs to be cancelled cannot be cancelled, state: "
        "Filled.||"},
       "config error: Cancel of order 17 refused: TWS error 10148: OrderId 17 that needs to be "
       "cancelled cannot be cancelled, state: Filled.",
       false},
      {"unknown id",
       {"4|2|{id}|10147|OrderId 17 that needs to be cancelled is not found.||"},
       "config error: Cancel of order 17 refused: TWS error 10147: OrderId 17 that needs to be "
       "cancelled is not found.",
       false},
      {"not cancellable",
       {"4|2|{id}|161|Cancel attempted when order is not in a cancellable state.||"},
       "config error: Cancel of order 17 refused: TWS error 161: Cancel attempted when order is "
       "not in a cancellable state.",
       false},
      {"filled meanwhile", {"3|{id}|Filled|10|0|5|1|0|5|7||0|"},
       "config error: Order 17 filled before the cancel", false},
      {"no answer", {"4|2|{id}|399|Order Message: warning only||"},
       "Cancel of order 17 sent, not confirmed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.cancel_reply = c.reply;
    FakeGateway gw(s);
    auto session = connect_ok(gw, Config{});
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    auto r = session.handle->cancel_order("DU111", "17");
    // Success and error are compared through one text. "Sent, not confirmed" is a success value,
    // unlike the refusals, which start with "config error".
    EXPECT_EQ(r ? *r : r.error().display(), c.outcome);
    EXPECT_TRUE(gw.wait_for("4|1|17||"));
    if (c.notice) {
      // Notices travel over the event channel, which is why the streamer is started above although
      // the cancel itself does not need its events.
      auto notice = next_event<event::Notice>(started->events, 5s);
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->text, c.outcome);
    }
    session.handle->disconnect();
  }
}

TEST_F(IbkrConnectorTest, DisconnectTwiceAndOperationsAfterwards) {
  FakeGateway gw(Scenario{});
  auto session = connect_ok(gw, Config{});
  auto& h = *session.handle;
  testing::internal::CaptureStderr();
  h.disconnect();
  h.disconnect();
  std::string err = testing::internal::GetCapturedStderr();
  // The whole output is compared, so the second disconnect may log that the client is gone but do
  // nothing more. No thread lines appear because the streamer was not started.
  EXPECT_EQ(err,
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  EXPECT_TRUE(gw.wait_closed());

  // After the disconnect, each operation that needs TWS must return this error at once instead of
  // waiting for an answer that cannot come.
  const std::string gone = "config error: IBKR client disconnected";
  EXPECT_EQ(h.get_positions().error().display(), gone);
  EXPECT_EQ(h.get_orders().error().display(), gone);
  EXPECT_EQ(h.search_symbol("AAP").error().display(), gone);
  EXPECT_EQ(h.get_instrument_info("AAPL").error().display(), gone);
  EXPECT_EQ(h.cancel_order("DU111", "17").error().display(), gone);
  EXPECT_EQ(h.subscribe_quotes({"AAPL"}).error().display(), gone);
  OrderRequest market{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 1,
                      .order_type = trading::OrderType::Market,
                      .limit_price = std::nullopt,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
  EXPECT_EQ(h.place_order(market).error().display(), gone);
  // The price check runs before the client is looked up, so this order is refused for its missing
  // price even though the connection is gone too.
  market.order_type = trading::OrderType::Limit;
  EXPECT_EQ(h.place_order(market).error().display(),
            "config error: Limit price required for LIMIT orders");
  EXPECT_EQ(h.close_position("DU111-265598", "AAPL").error().display(), gone);
  EXPECT_EQ(h.broker_name(), "ibkr");
}

TEST_F(IbkrConnectorTest, SymbolSearchAndInstrumentLookup) {
  struct Case {
    const char* name;
    std::vector<std::string> symbols_reply;
    std::vector<std::string> contract_reply;
    std::string search;  // the outcome, rendered
    std::string instrument;
  };
  // The second symbol has no company name and an unknown security type, which must survive as
  // Other("XYZ") instead of dropping the row. In the last case an empty search is a success with
  // no rows, whereas a lookup without a contract is an error.
  const Case cases[] = {
      {"answers",
       {"79|{id}|2|265598|AAPL|STK|NASDAQ|USD|1|OPT|APPLE INC||8314|IBM|XYZ|NYSE|USD|0|||"},
       {"10|{id}|AAPL|STK||0||SMART|USD|AAPL|NMS|NMS|265598|0.01||ACTIVETIM,LMT|SMART|1|0|APPLE "
        "INC|NASDAQ||Technology|Computers|Computers|US/"
        "Eastern|20250425:0400-20250425:2000;20250426:"
        "CLOSED|20250425:0930-20250425:1600||0|0|1|||||COMMON|1|1|100|",
        "52|1|{id}|"},
       "265598 AAPL APPLE INC Stock; 8314 IBM - Other(\"XYZ\"); ",
       "265598 AAPL APPLE INC Stock USD 0.01 20250425:0400-20250425:2000; 20250426:CLOSED"},
      {"errors",
       {"4|2|{id}|162|Historical Market Data Service error message||"},
       {"4|2|{id}|200|No security definition has been found for the request||"},
       "config error: Symbol search failed: TWS error 162: Historical Market Data Service error "
       "message",
       "config error: Contract details failed: TWS error 200: No security definition has been "
       "found for the request"},
      {"nothing found",
       {"79|{id}|0|"},
       {"52|1|{id}|"},
       "",
       "config error: No contract found for AAPL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.symbols_reply = c.symbols_reply;
    s.contract_reply = c.contract_reply;
    FakeGateway gw(s);
    auto session = connect_ok(gw, Config{});
    auto found = session.handle->search_symbol("AAP");
    std::string search;
    if (!found) {
      search = found.error().display();
    } else {
      for (const auto& x : *found) {
        // Id, symbol and type are taken as present; the description may be absent and is then
        // shown as "-", as for IBM.
        search += *x.id + " " + *x.symbol + " " + x.description.value_or("-") + " " +
                  *x.instrument_type + "; ";
      }
    }
    EXPECT_EQ(search, c.search);
    auto info = session.handle->get_instrument_info("AAPL");
    std::string instrument;
    if (!info) {
      instrument = info.error().display();
    } else {
      // to_string writes 0.01 as "0.010000", so four characters are kept. The trading hours come
      // back with a blank after each semicolon, unlike on the wire.
      instrument = *info->id + " " + *info->symbol + " " + *info->description + " " +
                   *info->instrument_type + " " + *info->currency + " " +
                   std::to_string(*info->price_increment).substr(0, 4) + " " + *info->trading_hours;
    }
    EXPECT_EQ(instrument, c.instrument);
    EXPECT_TRUE(gw.wait_for("81|"));
    EXPECT_TRUE(gw.wait_for("9|8|"));
    session.handle->disconnect();
  }
}

// Mend: once TWS has gone, the snapshots behind a refresh fail with the
// reason instead of handing the screen empty positions and orders as if the
// account held none.
TEST_F(IbkrConnectorTest, SnapshotsFailOnceTwsHasGone) {
  Scenario s;
  s.position_rows = {"DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150|"};
  s.close_on = "1";  // TWS goes away at the first reqMktData
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  // The result has two layers: the call may fail, and a successful call may still hold no list.
  // This first read shows that the snapshot works while the connection is up.
  auto snapshot = session.handle->get_positions();
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->size(), 1u);

  (void)session.handle->subscribe_quotes({"AAPL"});
  ASSERT_TRUE(gw.wait_closed());
  // The broker interface does not expose the connection state, so the test goes through the
  // concrete handle to its client.
  auto* handle = dynamic_cast<ibkr::IbkrHandle*>(session.handle.get());
  ASSERT_NE(handle, nullptr);
  auto client = handle->client();
  ASSERT_TRUE(client);
  for (int i = 0; i < 1500 && (*client)->is_open(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE((*client)->is_open());

  auto positions = session.handle->get_positions();
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().display(),
            "config error: Failed to fetch positions: the TWS connection is closed");
  auto orders = session.handle->get_orders();
  ASSERT_FALSE(orders);
  EXPECT_EQ(orders.error().display(),
            "config error: Failed to fetch open orders: the TWS connection is closed");
  session.handle->disconnect();
}

// Mend: an account switch reaches the screen as an event, and from then on
// the snapshots, orders and metrics are those of the new account.
TEST_F(IbkrConnectorTest, SwitchAccountMovesEventsSnapshotsAndMetrics) {
  Scenario s;
  s.accounts = "DU111,DU222";
  // The accounts differ in symbol and balance, AAPL and 111 against IBM and 222, so each check
  // below shows whose data was delivered.
  s.position_rows = {"DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150|",
                     "DU222|8314|IBM|STK||0.0|||NYSE|USD|IBM|IBM|50|100|"};
  s.summary_rows = {"DU111|NetLiquidation|111|USD|", "DU222|NetLiquidation|222|USD|"};
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started);
  auto& events = started->events;
  // Has to be read before the switch, because the last P&L id afterwards is that of the new
  // account.
  const std::string old_pnl = gw.last_id_of("92|").value_or("none");

  auto snapshot = session.handle->get_positions();
  ASSERT_TRUE(snapshot && *snapshot);
  ASSERT_EQ((*snapshot)->size(), 1u);
  EXPECT_EQ((*snapshot)->at(0).symbol, "AAPL");

  std::size_t before = gw.log_size();
  ASSERT_TRUE(session.handle->switch_account("DU222"));
  auto switched = next_event<event::AccountSwitched>(events);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->account_id, "DU222");

  // The P&L request moves to the new account; its balances follow at once.
  EXPECT_EQ(gw.wait_for("93|", before), "93|" + old_pnl + "|");
  // The P&L stream belongs to one account, so the switch cancels the old request and opens a new
  // one; the text after the request id must name DU222.
  auto moved = gw.wait_for("92|", before);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->substr(moved->find('|', 3)), "|DU222||");
  auto metrics = next_event<event::AccountMetrics>(events);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->account_id, "DU222");
  // 222 instead of 111 shows that the balances of the old account are not carried over into the
  // new one's metrics.
  EXPECT_EQ(metrics->metrics.net_liquidation, 222.0);

  snapshot = session.handle->get_positions();
  ASSERT_TRUE(snapshot && *snapshot);
  ASSERT_EQ((*snapshot)->size(), 1u);
  EXPECT_EQ((*snapshot)->at(0).symbol, "IBM");

  OrderRequest market{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 1,
                      .order_type = trading::OrderType::Market,
                      .limit_price = std::nullopt,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
  // Moved forward so that the wait finds the order placed after the switch, which must carry DU222
  // without the request naming an account.
  before = gw.log_size();
  ASSERT_TRUE(session.handle->place_order(market));
  auto wire = gw.wait_for("3|", before);
  ASSERT_TRUE(wire);
  EXPECT_NE(wire->find("|DAY||DU222|"), std::string::npos);

  // Each order travels under its own account, whatever account is current.
  gw.send(open_order(9, "AAPL", "MKT", "Submitted", 7, -1, "DU222"));
  auto orders = next_event<event::Orders>(events);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->account_id, "DU222");
  // DU222 is still current here. An order of DU111 must be reported under DU111, or the screen
  // would show it in the wrong account.
  gw.send(open_order(10, "AAPL", "MKT", "Submitted", 7, -1, "DU111"));
  orders = next_event<event::Orders>(events);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->account_id, "DU111");
  session.handle->disconnect();
}

// Mend: streaming quotes, live and with the delayed fallback.
TEST_F(IbkrConnectorTest, QuotesStreamAndFollowTheActiveSymbol) {
  FakeGateway gw(Scenario{});
  auto session = connect_ok(gw, Config{});
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started);
  auto& events = started->events;
  // The list of quoted symbols, checked at the end, is reached through the concrete handle.
  auto* handle = dynamic_cast<ibkr::IbkrHandle*>(session.handle.get());
  ASSERT_NE(handle, nullptr);

  std::size_t before = gw.log_size();
  ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
  auto request = gw.wait_for("1|11|", before);
  ASSERT_TRUE(request);
  const std::string aapl_ticker = gw.last_id_of("1|11|").value_or("none");
  // Contract id 0 with the symbol on SMART asks for the stock by name. The ticker id is read back
  // from the log because the connector chooses it, and the cancel below must name the same one.
  EXPECT_EQ(*request, "1|11|" + aapl_ticker + "|0|AAPL|STK||0.0|||SMART||USD|||0||0|0||");
  // TWS first says which data follows: live.
  auto kind = next_event<event::Quote>(events);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->quote.delayed, false);
  // This first event carries just the live or delayed flag and no price, so a reader must not take
  // an absent bid for a cleared one.
  EXPECT_EQ(kind->quote.bid, std::nullopt);
  auto bid = next_event<event::Quote>(events);
  ASSERT_TRUE(bid);
  EXPECT_EQ(bid->quote.delayed, false);
  EXPECT_EQ(bid->quote.symbol, "AAPL");
  EXPECT_EQ(bid->quote.bid, 189.52);
  // Each price arrives as an event of its own with the other side absent. The reader has to merge
  // them: 189.52 from this event, 189.55 from the next.
  EXPECT_EQ(bid->quote.ask, std::nullopt);
  auto ask = next_event<event::Quote>(events);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->quote.ask, 189.55);
  EXPECT_EQ(ask->quote.bid, std::nullopt);

  // The same symbol again opens nothing new; another symbol replaces it.
  ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
  before = gw.log_size();
  ASSERT_TRUE(session.handle->subscribe_quotes({"MSFT"}));
  // The old subscription is cancelled under its own ticker id, so prices for AAPL stop when MSFT
  // takes over.
  EXPECT_EQ(gw.wait_for("2|1|", before), "2|1|" + aapl_ticker + "|");
  auto msft = gw.wait_for("1|11|", before);
  ASSERT_TRUE(msft);
  EXPECT_NE(msft->find("|MSFT|STK|"), std::string::npos);
  EXPECT_EQ(handle->quoted_symbols(), std::vector<std::string>{"MSFT"});
  session.handle->disconnect();
}

TEST_F(IbkrConnectorTest, QuotesFallBackToDelayedData) {
  Scenario s;
  s.live_data = false;
  FakeGateway gw(s);
  auto session = connect_ok(gw, Config{});
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started);
  std::size_t before = gw.log_size();
  ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
  // Request 59 with type 3 switches the connection to delayed data. It has to go out before the
  // quote is asked for again, or the second request would be refused like the first.
  ASSERT_TRUE(gw.wait_for("59|1|3|", before));
  auto kind = next_event<event::Quote>(started->events);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->quote.delayed, true);  // TWS's marketDataType 3 comes first
  auto last = next_event<event::Quote>(started->events);
  ASSERT_TRUE(last);
  // The price is delivered with the delayed flag still set, so the screen can mark it and an order
  // is not priced from it unnoticed.
  EXPECT_EQ(last->quote.last, 188.5);
  EXPECT_EQ(last->quote.delayed, true);
  // The refused request was replaced by one under a fresh ticker id.
  std::vector<std::string> requests;
  for (const auto& m : gw.log()) {
    if (m.rfind("1|11|", 0) == 0) requests.push_back(m);
  }
  // Exactly two: the refused live request and its replacement. More would mean that the fallback
  // keeps asking again.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0], requests[1]);
  session.handle->disconnect();
}

// Mend: TWS rejects many orders with an error message alone. The order's
// row turns REJECTED with TWS's words, and the status line says it;
// informational codes are notices, never rejections.
TEST_F(IbkrConnectorTest, ErrorsForAnOrderReachItsRowAndTheStatusLine) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;  // sent after placeOrder; {id} is the order id
    std::optional<std::string> status;  // the row's last status, nullopt: no row event
    std::string notice;
  };
  // Codes 201, 110 and 321 turn the row to REJECTED; 399 and 2109 leave it alone and produce just
  // a notice, worded without "rejected". "OPEN" stands for an openOrder sent before the error.
  const Case cases[] = {
      {"error alone",
       {"4|2|{id}|201|Order rejected - reason:Insufficient margin||"},
       "REJECTED",
       "Order 40 rejected: TWS error 201: Order rejected - reason:Insufficient margin"},
      {"off the tick",
       {"4|2|{id}|110|The price does not conform to the minimum price variation for this "
        "contract.||"},
       "REJECTED",
       "Order 40 rejected: TWS error 110: The price does not conform to the minimum price "
       "variation for this contract."},
      {"after its openOrder",
       {"OPEN", "4|2|{id}|321|Error validating request.-'bN' : cause - Invalid account||"},
       "REJECTED",
       "Order 40 rejected: TWS error 321: Error validating request.-'bN' : cause - Invalid "
       "account"},
      {"order warning",
       {"4|2|{id}|399|Order Message: BUY 10 AAPL held until the market opens||"},
       std::nullopt,
       "Order 40: TWS error 399: Order Message: BUY 10 AAPL held until the market opens"},
      {"notice range",
       {"4|2|{id}|2109|Order Event Warning: outside regular trading hours||"},
       std::nullopt,
       "Order 40: TWS error 2109: Order Event Warning: outside regular trading hours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.next_id = 40;
    FakeGateway gw(s);
    auto session = connect_ok(gw, config_for(gw.address()));
    auto started = std::move(*session.streamer).start();
    ASSERT_TRUE(started);
    auto& events = started->events;
    OrderRequest limit{.symbol = "AAPL",
                       .side = trading::Side::Buy,
                       .quantity = 10,
                       .order_type = trading::OrderType::Limit,
                       .limit_price = 150.25,
                       .time_in_force = trading::TimeInForce::Day,
                       .position_effect = std::nullopt,
                       .instrument_id = std::nullopt};
    ASSERT_EQ(session.handle->place_order(limit).value_or("?"), "Order 40 submitted");
    ASSERT_TRUE(gw.wait_for("3|40|"));
    for (const auto& m : c.answer) {
      if (m == "OPEN") {
        gw.send(open_order(40, "AAPL", "LMT", "PreSubmitted"));
        // Takes the PENDING event out of the channel, so the row found further down is the one the
        // error produced.
        auto pending = next_event<event::Orders>(events);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->orders.at(0).status, "PENDING");
      } else {
        // Puts the order id in place of the marker: the first four characters are "4|2|", then
        // comes 40, then what follows the four characters of "{id}".
        gw.send(m.substr(0, 4) + "40" + m.substr(m.find("{id}") + 4));
      }
    }
    // Events come in order: the row (when it changes) before the notice.
    std::optional<Order> row;
    std::optional<std::string> notice;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends at the notice, which comes last, so a row event has been seen by then if there is one.
    // Without a row event the status stays empty, as the two warnings expect.
    while (!notice && std::chrono::steady_clock::now() < deadline) {
      BrokerEvent e;
      if (events.recv_for(e, 200ms) != TryRecv::Value) continue;
      if (auto* o = std::get_if<event::Orders>(&e)) row = o->orders.at(0);
      if (auto* n = std::get_if<event::Notice>(&e)) notice = n->text;
    }
    EXPECT_EQ(notice, c.notice);
    EXPECT_EQ(row ? row->status : std::nullopt, c.status);
    if (c.status) {
      // The row of an order TWS never confirmed is built from what was sent.
      EXPECT_EQ(row->order_id, "40");
      EXPECT_EQ(row->instrument, "AAPL");
      EXPECT_EQ(row->limit_price, 150.25);
      EXPECT_EQ(row->account, "DU111");
      // The row keeps TWS's own words, without the "Order 40 rejected: " that the status line puts
      // in front.
      EXPECT_EQ(row->reject_reason, c.notice.substr(c.notice.find("TWS error")));
    }
    session.handle->disconnect();
  }
}

// Mend: orders are keyed by permId (else client id and order id), so orders
// entered in TWS (order id 0) and orders of other client ids each keep
// their own row, and only this client's orders can be cancelled from here.
TEST_F(IbkrConnectorTest, OrdersKeepTheirOwnIdentity) {
  Scenario s;
  s.open_order_messages = {
      open_order(0, "AAPL", "LMT", "Submitted", 0, 911),  // entered in TWS
      open_order(0, "MSFT", "LMT", "Submitted", 0, 912),  // entered in TWS
      open_order(5, "IBM", "LMT", "Submitted", 3, 913),   // another API client's order 5
      open_order(5, "TSLA", "LMT", "Submitted", 7, 914),  // our order 5
  };
  FakeGateway gw(s);
  auto session = connect_ok(gw, config_for(gw.address()));
  const auto& orders = session.state.orders;
  // Order ids repeat here, 0 twice and 5 twice, so rows keyed by order id alone would shrink to
  // two. The permIds 911 to 914 keep four.
  ASSERT_EQ(orders.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& o : orders) keys.push_back(o.order_chain_id.value_or("?"));
  EXPECT_EQ(keys, (std::vector<std::string>{"911", "912", "913", "914"}));

  struct Cancel {
    std::string key;
    std::string outcome;
  };
  // Cancels are asked for by permId, but TWS wants the order id: key 914 is resolved to order 5 of
  // client 7. Key 913 is also an order 5, of client 3, and must not be confused with it.
  const Cancel cancels[] = {
      {"911", "config error: Order 911 was entered in TWS: cancel it in TWS"},
      {"913", "config error: Order 913 belongs to API client 3: cancel it from that client or in "
              "TWS"},
      {"914", "Order 5 cancelled"},
  };
  for (const auto& c : cancels) {
    SCOPED_TRACE(c.key);
    // Counted anew for each cancel, so the check that nothing was sent covers just the refused
    // one.
    std::size_t before = gw.log_size();
    auto r = session.handle->cancel_order("DU111", c.key);
    EXPECT_EQ(r ? *r : r.error().display(), c.outcome);
    if (!r) {
      EXPECT_EQ(gw.wait_for("4|", before, 200ms), std::nullopt);  // nothing sent
    }
  }
  EXPECT_TRUE(gw.wait_for("4|1|5||"));
  session.handle->disconnect();
}

// Mend: the next order id is TWS's answer to reqIds after connecting, and
// goes above every id of ours TWS reports; others' ids do not move it.
TEST_F(IbkrConnectorTest, OrderIdsStayAboveEveryIdTwsHasSeen) {
  Scenario s;
  // The id given at connect is 1, the answer to reqIds is 50, and our own open order has 60. The
  // next id is one above the highest of these, 61; order 90 belongs to client 3 and does not
  // count.
  s.next_id = 1;
  s.ids_answer = 50;
  s.open_order_messages = {open_order(60, "AAPL", "LMT", "Submitted", 7),
                           open_order(90, "AAPL", "LMT", "Submitted", 3)};
  FakeGateway gw(s);
  auto session = connect_ok(gw, config_for(gw.address()));
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started);
  OrderRequest market{.symbol = "AAPL",
                      .side = trading::Side::Buy,
                      .quantity = 1,
                      .order_type = trading::OrderType::Market,
                      .limit_price = std::nullopt,
                      .time_in_force = trading::TimeInForce::Day,
                      .position_effect = std::nullopt,
                      .instrument_id = std::nullopt};
  EXPECT_EQ(session.handle->place_order(market).value_or("?"), "Order 61 submitted");
  gw.send(open_order(75, "AAPL", "LMT", "Submitted", 7));
  // Waiting for the event makes sure that order 75 has been processed before the next id is taken;
  // otherwise the order below could still get 62 instead of 76.
  ASSERT_TRUE(next_event<event::Orders>(started->events));
  EXPECT_EQ(session.handle->place_order(market).value_or("?"), "Order 76 submitted");
  session.handle->disconnect();
}

}  // namespace
