// Closing an IBKR position on its own contract: the plan from position,
// contract details and quote (a table), and the whole close against a TWS
// stand-in on 127.0.0.1 — the contract id on the wire, the fresh quote, the
// guards, and a future never traded as the stock of its symbol.
#include "ibkr/close_position.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/handle.hpp"

using namespace quorell;
using ibkr_test::FakeGateway;
using ibkr_test::Scenario;

namespace {

// contractData at server 178 (the stand-in's version) for a stock and a future.
const std::string AAPL_DETAILS =
    "10|{id}|AAPL|STK||0||SMART|USD|AAPL|NMS|NMS|265598|0.01||ACTIVETIM,LMT|SMART|1|0|APPLE "
    "INC|NASDAQ||Technology|Computers|Computers|US/Eastern||||0|0|1|||||COMMON|1|1|100|";
// The close depends on three things that differ from the stock: the exchange CME instead of SMART,
// a tick of 0.25 instead of 0.01, and a multiplier of 50. Fields are read by position, so an empty
// field still needs its bar.
const std::string ES_DETAILS =
    "10|{id}|ES|FUT|20261218|0||CME|USD|ESZ6|ES|ES|495512563|0.25|50|ACTIVETIM,LMT|CME|1|0|E-mini "
    "S&P 500||||||US/Central||||0|0|1||||||1|1|1|";
// Ends a contract details reply. One request may be answered by several details rows, so the
// client learns from this message that no more will come.
const std::string END = "52|1|{id}|";

// The last two fields are the signed size and the average cost, here 100 shares at 150. Account
// and contract id joined by a dash give the position id the tests pass in, DU111-265598.
const std::string AAPL_LONG = "DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150|";
const std::string AAPL_SHORT = "DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|-200|150|";
const std::string ES_LONG = "DU111|495512563|ES|FUT|20261218|0.0||50|CME|USD|ESZ6|ES|2|4500|";

class IbkrCloseTest : public ::testing::Test {
 protected:
  // Takes the config by value, so a caller's limits stay in force while the address and client id
  // 7 are filled in. ADD_FAILURE is used because the ASSERT macros return void and cannot leave a
  // function that returns a session.
  BrokerSession connect_ok(FakeGateway& gw, Config c = {}) {
    c.broker.choose(BrokerType::Ibkr);
    c.broker.settings_of<IbkrSettings>().gateway_address = gw.address();
    c.broker.settings_of<IbkrSettings>().client_id = 7;
    auto s = ibkr::connect(c);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return BrokerSession{};
    }
    return std::move(*s);
  }
};

// The order side is the opposite of the sign of the position and the quantity is its size: 100
// gives SELL 100, -200 gives BUY 200. With the quote at 189.52 by 189.55, the future's sell price
// is 189.52 / 0.25 = 758.08, taken up to 759 ticks, which is 189.75.
TEST_F(IbkrCloseTest, TheWholePositionOnItsOwnContractAtTheTouch) {
  struct Case {
    const char* name;
    std::string row;
    std::string details;
    std::string position_id;
    std::string symbol;
    std::string text;
    std::string wire;  // placeOrder from the contract id through the account
  };
  const Case cases[] = {
      {"a long stock sells at the bid", AAPL_LONG, AAPL_DETAILS, "DU111-265598", "AAPL",
       "Order 1 submitted: SELL 100 AAPL @ 189.52",
       "265598|AAPL|STK||0.0|||SMART|NASDAQ|USD|AAPL|NMS|||SELL|100|LMT|189.52||DAY||DU111|"},
      {"a short stock buys at the ask", AAPL_SHORT, AAPL_DETAILS, "DU111-265598", "AAPL",
       "Order 1 submitted: BUY 200 AAPL @ 189.55",
       "265598|AAPL|STK||0.0|||SMART|NASDAQ|USD|AAPL|NMS|||BUY|200|LMT|189.55||DAY||DU111|"},
      // The future trades as itself, on its own exchange and tick (a sell
      // rounds up onto the quarter-point tick, never below the quote).
      {"a future closes as the future", ES_LONG, ES_DETAILS, "DU111-495512563", "ES",
       "Order 1 submitted: SELL 2 ES (Future) @ 189.75",
       "495512563|ES|FUT|20261218|0.0||50|CME||USD|ESZ6|ES|||SELL|2|LMT|189.75||DAY||DU111|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.position_rows = {c.row};
    s.contract_reply = {c.details, END};
    FakeGateway gw(s);
    auto session = connect_ok(gw);
    // Marks the end of the connect traffic, so the waits below match requests sent by the close
    // itself.
    const std::size_t before = gw.log_size();
    auto closed = session.handle->close_position(c.position_id, c.symbol);
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ(*closed, c.text);
    // The quote was asked for the contract id, not the symbol's stock.
    auto quote = gw.wait_for("1|", before);
    ASSERT_TRUE(quote);
    // substr(6) drops "DU111-", leaving the contract id; for the first case the request must
    // contain "|265598|AAPL|".
    EXPECT_NE(quote->find("|" + c.position_id.substr(6) + "|" + c.symbol + "|"), std::string::npos)
        << *quote;
    auto wire = gw.wait_for("3|", before);
    ASSERT_TRUE(wire);
    // "3|1|" is placeOrder for order id 1 and takes four characters, hence 4 plus the length of
    // the expected part. The fields after the account are not compared.
    EXPECT_EQ(wire->substr(0, 4 + c.wire.size()), "3|1|" + c.wire);
    session.handle->disconnect();
  }
}

// Each case departs from a position that could be closed in one respect, so the exact error text
// shows which check stopped it. The quantity guard reports 100 - 50 = 50 over; the value guard
// reports 100 x 189.52 = 18952, which is 17952 over 1000.
TEST_F(IbkrCloseTest, RefusalsSayWhyAndSendNoOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    bool live_data;
    TradingConfig trading;
    std::string position_id;
    std::string text;
  };
  // Each config sets one limit and leaves the other at its default, so a refusal can be traced to
  // the guard under test.
  TradingConfig small;
  small.max_order_quantity = 50;
  TradingConfig cheap;
  cheap.max_order_value = 1000;
  const Case cases[] = {
      {"a position id without a contract",
       {AAPL_LONG},
       true,
       {},
       "p1",
       "config error: Cannot close AAPL: the position names no contract (\"p1\")"},
      {"a position that is gone",
       {},
       true,
       {},
       "DU111-265598",
       "config error: No open position in AAPL"},
      {"another account's position",
       {"DU999|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|150|"},
       true,
       {},
       "DU111-265598",
       "config error: No open position in AAPL"},
      {"no market data",
       {AAPL_LONG},
       false,
       {},
       "DU111-265598",
       "config error: No quote for AAPL: TWS error 354: Requested market data is not subscribed."},
      {"over the quantity guard",
       {AAPL_LONG},
       true,
       small,
       "DU111-265598",
       "config error: Refused by max_order_quantity: 100 shares is 50 over 50"},
      {"over the value guard",
       {AAPL_LONG},
       true,
       cheap,
       "DU111-265598",
       "config error: Refused by max_order_value: 18952.00 is 17952.00 over 1000.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.position_rows = c.rows;
    // Good contract details are served in every case, so a refusal cannot come from a failed
    // contract lookup.
    s.contract_reply = {AAPL_DETAILS, END};
    s.live_data = c.live_data;
    FakeGateway gw(s);
    Config config;
    config.trading = c.trading;
    auto session = connect_ok(gw, config);
    auto closed = session.handle->close_position(c.position_id, "AAPL");
    ASSERT_FALSE(closed) << *closed;
    EXPECT_EQ(closed.error().display(), c.text);
    // rfind with position 0 is a starts-with test. The whole log is searched, including the
    // connect, because no placeOrder may appear at any point in a refused close.
    for (const auto& request : gw.log()) EXPECT_NE(request.rfind("3|", 0), 0u) << request;
    session.handle->disconnect();
  }
}

TEST_F(IbkrCloseTest, AnOrderNamingAFutureIsNeverSentAsTheStock) {
  Scenario s;
  s.contract_reply = {ES_DETAILS, END};
  FakeGateway gw(s);
  auto session = connect_ok(gw);
  OrderRequest half{.symbol = "ES",
                    .side = trading::Side::Sell,
                    .quantity = 1,
                    .order_type = trading::OrderType::Limit,
                    .limit_price = 4500.25,
                    .time_in_force = trading::TimeInForce::Day,
                    .position_effect = std::nullopt,
                    .instrument_id = "495512563"};
  auto refused = session.handle->place_order(half);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "config error: ES (Future) is contract 495512563, not the stock ES — close it whole "
            "instead");
  // An instrument id must be a number; a symbol in its place is refused rather than looked up by
  // name.
  half.instrument_id = "ES";
  EXPECT_EQ(session.handle->place_order(half).error().display(),
            "config error: Invalid contract id: ES");
  for (const auto& request : gw.log()) EXPECT_NE(request.rfind("3|", 0), 0u) << request;
  session.handle->disconnect();

  // The stock itself passes and goes out as before.
  Scenario stock;
  stock.contract_reply = {AAPL_DETAILS, END};
  FakeGateway gw2(stock);
  auto session2 = connect_ok(gw2);
  OrderRequest aapl{.symbol = "AAPL",
                    .side = trading::Side::Sell,
                    .quantity = 50,
                    .order_type = trading::OrderType::Limit,
                    .limit_price = 189.52,
                    .time_in_force = trading::TimeInForce::Day,
                    .position_effect = std::nullopt,
                    .instrument_id = "265598"};
  auto placed = session2.handle->place_order(aapl);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(*placed, "Order 1 submitted");
  session2.handle->disconnect();
}

// Calls the planner directly, without a gateway: position, details, quote and limits go in, and a
// limit price or a refusal text comes out.
TEST(IbkrClosePlan, TheQuoteGateAndTheTickApply) {
  tws::PositionData row;
  row.account = "DU111";
  row.contract.con_id = 265598;
  // A long position is closed by a sell, so the bid is the price that matters in the cases below.
  row.position = 100;
  tws::ContractData details;
  details.contract.con_id = 265598;
  details.contract.symbol = "AAPL";
  details.contract.sec_type = "STK";
  details.min_tick = 0.01;
  struct Case {
    const char* name;
    // Filled in the order bid, ask, delayed. An absent price is nullopt and is reported
    // differently from a price of zero.
    ibkr::CloseQuote quote;
    std::string expected;  // the price, or the refusal
  };
  const Case cases[] = {
      {"at the bid", {189.60, 189.70, false}, "189.6"},
      {"crossed",
       {189.70, 189.60, false},
       "AAPL quote crossed (bid 189.70 > ask 189.60) — order not priced"},
      {"no bid for a sell", {std::nullopt, 189.70, false}, "No bid for AAPL — order not priced"},
      {"zero bid", {0.0, 189.70, false}, "AAPL bid is 0.00 — not a price"},
      {"delayed", {189.60, 189.70, true}, "AAPL quote is delayed — order not priced"},
      {"nothing came",
       {std::nullopt, std::nullopt, false},
       "No quote for AAPL within 3 s — close not priced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = ibkr::plan_close("AAPL", row, details, c.quote, trading::GuardLimits{});
    // fmt prints the shortest form of a double, so a price of 189.60 is expected as "189.6", while
    // the refusal texts use two decimals.
    EXPECT_EQ(plan ? fmt::format("{}", plan->limit_price) : plan.error(), c.expected);
  }
  // Changes the row shared by the cases above, so it has to come after the loop. The quote is
  // usable here, which leaves the zero size as the reason for the refusal.
  row.position = 0;
  EXPECT_EQ(ibkr::plan_close("AAPL", row, details, {1.0, 1.0, false}, {}).error(),
            "No open position in AAPL");
}

// The contract id is the number after the last dash, or the whole text when there is no dash, so
// "A-B-42" gives 42 even though the account part contains a dash itself.
TEST(IbkrClosePlan, PositionIdsNameTheirContract) {
  EXPECT_EQ(ibkr::con_id_of_position("DU111-265598"), 265598);
  EXPECT_EQ(ibkr::con_id_of_position("265598"), 265598);
  EXPECT_EQ(ibkr::con_id_of_position("A-B-42"), 42);
  // Zero is not accepted as a contract id, trailing letters spoil the whole number instead of
  // being cut off, and 99999999999 does not fit in 32 bits.
  for (const char* bad : {"", "p1", "DU111-", "DU111-0", "DU111-12x", "DU111-99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ibkr::con_id_of_position(bad), std::nullopt);
  }
}

}  // namespace
