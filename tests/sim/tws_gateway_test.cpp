// The simulated TWS gateway over a real socket: handshake and version
// negotiation, startApi replies, orders acted on by the market across the
// server versions whose layouts differ, account data, lookups, streaming
// quotes (live and delayed), and the defensive handling of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim_process.hpp"
#include "tws_test_client.hpp"

namespace quorell::testing {
namespace {

// The largest double as Python prints it, kept as text because message fields are compared and
// sent as strings.
const char* DBL_MAX_PY = "1.7976931348623157e+308";

// A placeOrder for a plain SMART/USD stock order rendered like IB's Python
// client for a fresh Order at server 178, then cut to the version's layout.
TwsFields place_order(int version, int64_t order_id, const std::string& symbol,
                      const std::string& action, const std::string& quantity,
                      const std::string& type, const std::string& limit,
                      const std::string& account) {
  // These are fields 0 to 41. Later fields are found by position alone, so adding or dropping one
  // here would shift everything behind it.
  TwsFields f{"3",    std::to_string(order_id),
              "0",    symbol,
              "STK",  "",
              "0.0",  "",
              "",     "SMART",
              "",     "USD",
              "",     "",
              "",     "",
              action, quantity,
              type,   limit,
              "",     "DAY",
              "",     account,
              "",     "0",
              "",     "1",
              "0",    "0",
              "0",    "0",
              "0",    "0",
              "0",    "",
              "0",    "",
              "",     "",
              "",     ""};
  // fields 42.. (modelCode) to 108 (usePriceMgmtAlgo)
  const TwsFields middle{
      "",         "0",        "",         "-1",       "0", "",  "",  "0", "",         "",
      "0",        "0",        "",         "0",        "",  "",  "",  "",  "",         "0",
      "",         "",         "",         "",         "0", "",  "",  "",  "",         "",
      "",         "",         "",         "",         "",  "0", "",  "",  "0",        "0",
      "",         "",         "0",        "",         "0", "0", "0", "0", "",         DBL_MAX_PY,
      DBL_MAX_PY, DBL_MAX_PY, DBL_MAX_PY, DBL_MAX_PY, "0", "",  "",  "",  DBL_MAX_PY, "",
      "",         "",         "",         "0",        "0", "0", ""};
  f.insert(f.end(), middle.begin(), middle.end());
  // Below 177 this takes position 42 and moves the middle block up by one.
  if (version < 177) f.insert(f.begin() + 42, "");   // faProfile placeholder
  // The remaining fields go at the end in the order the versions introduced them. The total is 42
  // + 67 = 109 plus these: 110 fields at 157, 115 at 176, and 114 at 178, where the placeholder is
  // gone.
  if (version >= 158) f.emplace_back("2147483647");  // duration
  if (version >= 160) f.emplace_back("2147483647");  // postToAts
  if (version >= 162) f.emplace_back("0");           // autoCancelParent
  if (version >= 166) f.emplace_back("");            // advancedErrorOverride
  if (version >= 169) f.emplace_back("");            // manualOrderTime
  return f;
}

// openOrder fields by version: 135 at 178, faProfile below 177, the PEG
// fields from 170, duration 158, postToAts 160, autoCancelParent 162.
size_t open_order_size(int v) {
  // Each comparison adds 0 or 1. At 157 this gives 127 + 1 = 128, at 169 it gives 127 + 1 + 3 =
  // 131, and at 176 it gives 127 + 1 + 3 + 5 = 136.
  return 127 + (v < 177) + (v >= 158) + (v >= 160) + (v >= 162) + 5 * (v >= 170);
}

// Runs each test once per server version listed at the suite's instantiation, with a new simulator
// process each time. The helpers hide the layout differences that several tests share.
class TwsGateway : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto started = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0",
                                      "--tws-version", std::to_string(GetParam())});
    ASSERT_TRUE(started.has_value()) << started.error().text();
    sim = std::move(*started);
    ASSERT_TRUE(sim->tws_port().has_value());
  }

  // Connects and completes the handshake with the given client id, checking that the configured
  // version was agreed. The gateway's connection notices are still unread afterwards. They carry
  // message id 4 like errors do, so a test should wait for some other reply before it expects an
  // error.
  TwsTestClient client(int64_t client_id) {
    auto c = TwsTestClient::connect(*sim->tws_port());
    EXPECT_TRUE(c.has_value());
    auto version = c->handshake(client_id);
    EXPECT_TRUE(version.has_value()) << (version ? "" : version.error().text());
    EXPECT_EQ(version.value_or(0), GetParam());
    return std::move(*c);
  }

  // Captures the id by value because the returned function outlives the argument.
  static std::function<bool(const TwsFields&)> id_is(const std::string& id) {
    return [id](const TwsFields& f) { return !f.empty() && f[0] == id; };
  }

  // Reads on to the next message with this id and passes over the others. Calls therefore have to
  // follow the order in which the gateway answers: waiting for a later message first loses the
  // earlier ones.
  TwsFields expect_next(TwsTestClient& c, const std::string& id) {
    auto f = c.read_until(id_is(id));
    EXPECT_TRUE(f.has_value()) << "message " << id;
    return f.value_or(TwsFields{});
  }

  TwsFields error_fields(int64_t id, int code, const std::string& text) const {
    TwsFields f{"4", "2", std::to_string(id), std::to_string(code), text};
    // From 166 an error message carries one more field, empty here.
    if (GetParam() >= 166) f.emplace_back("");
    return f;
  }

  std::unique_ptr<SimProcess> sim;
};

TEST_P(TwsGateway, HandshakeNegotiatesTheVersionAndAnnouncesTheLogin) {
  auto c = TwsTestClient::connect(*sim->tws_port());
  ASSERT_TRUE(c.has_value());
  // Done by hand instead of through the client helper, so that the raw hello and every reply after
  // it can be inspected.
  ASSERT_TRUE(c->send_hello("v157..178"));
  auto hello = c->read();
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->size(), 2u);
  EXPECT_EQ((*hello)[0], std::to_string(GetParam()));
  EXPECT_NE((*hello)[1].find(" Greenwich Mean Time"), std::string::npos);
  // The third field is the client id, and this message is what sets off the five replies below.
  ASSERT_TRUE(c->send({"71", "2", "7", ""}));
  std::vector<TwsFields> replies;
  // Plain reads, not searches, so the order is checked too: accounts, next order id, then three
  // farm notices.
  for (int i = 0; i < 5; ++i) {
    auto f = c->read();
    ASSERT_TRUE(f.has_value());
    replies.push_back(*f);
  }
  EXPECT_EQ(replies[0], (TwsFields{"15", "1", "DU1234567,U7654321"}));
  EXPECT_EQ(replies[1], (TwsFields{"9", "1", "1"}));
  EXPECT_EQ(replies[2], error_fields(-1, 2104, "Market data farm connection is OK:usfarm"));
  EXPECT_EQ(replies[4], error_fields(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
  auto received = sim->tws_received();
  ASSERT_TRUE(received.has_value());
  // The simulator's own record shows the hello and one message, so nothing else was received on
  // this connection.
  EXPECT_EQ(*received, nlohmann::json::parse(R"([["API","v157..178"],["71","2","7",""]])"));
}

TEST_P(TwsGateway, OrdersRestFillAndCancelWithTheVersionsLayout) {
  const int v = GetParam();
  // With the ask at 190.02, a buy limited to 150.25 has to rest, and the market sell further down
  // should get the bid of 189.98.
  ASSERT_TRUE(sim->set_quote("AAPL", 189.98, 190.02, 190.00));
  TwsTestClient c = client(3);
  ASSERT_TRUE(c.send(place_order(v, 1, "AAPL", "BUY", "100", "LMT", "150.25", "DU1234567")));
  const TwsFields open = expect_next(c, "5");
  ASSERT_EQ(open.size(), open_order_size(v));
  EXPECT_EQ(open[1], "1");
  EXPECT_EQ(open[2], "265598");
  EXPECT_EQ(open[3], "AAPL");
  EXPECT_EQ(open[13], "BUY");
  EXPECT_EQ(open[14], "100");
  EXPECT_EQ(open[15], "LMT");
  EXPECT_EQ(open[16], "150.25");
  EXPECT_EQ(open[20], "DU1234567");
  EXPECT_EQ(open[24], "3");
  // The placeholder sent below 177 lies before this field, so the status sits one place later
  // there.
  EXPECT_EQ(open[v < 177 ? 94 : 93], "Submitted");
  const TwsFields status = expect_next(c, "3");
  ASSERT_EQ(status.size(), 12u);
  EXPECT_EQ(status[1], "1");
  EXPECT_EQ(status[2], "Submitted");
  EXPECT_EQ(status[3], "0");
  // Filled is 0 and remaining is the full 100, as nothing has traded. Field 9 repeats the client
  // id used in the handshake.
  EXPECT_EQ(status[4], "100");
  EXPECT_EQ(status[9], "3");

  // From 169 a cancel request has one more field, sent empty here.
  ASSERT_TRUE(c.send(v >= 169 ? TwsFields{"4", "1", "1", ""} : TwsFields{"4", "1", "1"}));
  // The Submitted status was already consumed, so the next status message must come from the
  // cancel.
  const TwsFields cancelled = expect_next(c, "3");
  EXPECT_EQ(cancelled[2], "Cancelled");
  EXPECT_EQ(expect_next(c, "4"), error_fields(1, 202, "Order Canceled - reason:"));
  // Cancelling again gives a different code: 202 confirmed the first cancel, while 10147 says
  // there is no longer such an order to cancel.
  ASSERT_TRUE(c.send(v >= 169 ? TwsFields{"4", "1", "1", ""} : TwsFields{"4", "1", "1"}));
  EXPECT_EQ(expect_next(c, "4"),
            error_fields(1, 10147, "OrderId 1 that needs to be cancelled is not found."));

  ASSERT_TRUE(c.send(place_order(v, 2, "AAPL", "SELL", "40", "MKT", "", "DU1234567")));
  // Waits for the Filled status itself, so any earlier status of the same order does not matter.
  // The size is checked before fields are read, as shorter messages may pass by.
  const TwsFields filled = c.read_until([](const TwsFields& f) {
                              return f.size() > 2 && f[0] == "3" && f[2] == "Filled";
                            }).value_or(TwsFields{});
  ASSERT_EQ(filled.size(), 12u);
  EXPECT_EQ(filled[1], "2");
  EXPECT_EQ(filled[3], "40");
  EXPECT_EQ(filled[5], "189.98");
  const TwsFields exec = expect_next(c, "11");
  // At 178 the execution message is one field longer. The fields checked here come before any
  // difference and keep their positions.
  ASSERT_EQ(exec.size(), v >= 178 ? 32u : 31u);
  EXPECT_EQ(exec[18], "SLD");
  EXPECT_EQ(exec[19], "40");
  EXPECT_EQ(exec[20], "189.98");
  const TwsFields commission = expect_next(c, "59");
  // The commission report names its execution by the same id, which is how a client matches the
  // two.
  EXPECT_EQ(commission[2], exec[14]);

  // An id at or below one already used is refused.
  ASSERT_TRUE(c.send(place_order(v, 2, "MSFT", "BUY", "1", "MKT", "", "DU1234567")));
  EXPECT_EQ(expect_next(c, "4"), error_fields(2, 103, "Duplicate order id"));
  ASSERT_TRUE(c.send(place_order(v, 1, "MSFT", "BUY", "1", "MKT", "", "DU1234567")));
  EXPECT_EQ(expect_next(c, "4"), error_fields(1, 103, "Duplicate order id"));
}

TEST_P(TwsGateway, OpenOrdersPositionsSummaryAndPnl) {
  // Bid, ask and last are all 400, so the purchase fills at 400 and starts with no profit or loss.
  ASSERT_TRUE(sim->set_quote("MSFT", 400.0, 400.0, 400.0));
  TwsTestClient c = client(5);
  ASSERT_TRUE(c.send(place_order(GetParam(), 10, "MSFT", "BUY", "10", "MKT", "", "DU1234567")));
  ASSERT_TRUE(c.send(place_order(GetParam(), 11, "MSFT", "BUY", "5", "LMT", "300", "DU1234567")));
  // Waits until order 11 has been answered, so both orders are in place before the second client
  // asks about them. The limit of 300 keeps this one resting.
  ASSERT_TRUE(
      c.read_until([](const TwsFields& f) { return f.size() > 2 && f[0] == "3" && f[1] == "11"; }));
  // Another client sees the working order in reqAllOpenOrders.
  TwsTestClient other = client(6);
  ASSERT_TRUE(other.send({"16", "1"}));
  const TwsFields open = expect_next(other, "5");
  // Order 10 has filled and is no longer open, so the first order listed is 11.
  EXPECT_EQ(open[1], "11");
  EXPECT_EQ(expect_next(other, "3")[2], "Submitted");
  EXPECT_EQ(expect_next(other, "53"), (TwsFields{"53", "1"}));

  // Requests and replies are numbered separately: 61 asks for positions and is also the id of each
  // position row, while 62 ends the list here and requests the account summary below.
  ASSERT_TRUE(other.send({"61", "1"}));
  EXPECT_EQ(expect_next(other, "61"),
            (TwsFields{"61", "3", "DU1234567", "272093", "MSFT", "STK", "", "0.0", "", "", "NASDAQ",
                       "USD", "MSFT", "NMS", "10", "400.0"}));
  EXPECT_EQ(expect_next(other, "62"), (TwsFields{"62", "1"}));

  ASSERT_TRUE(other.send({"62", "1", "9001", "All",
                          "AccountType,NetLiquidation,TotalCashValue,BuyingPower,$LEDGER:ALL"}));
  // Summary rows grouped by account, which is field 3, keeping their arrival order within each
  // account.
  std::map<std::string, std::vector<TwsFields>> rows;
  // Reads until the end message, 64. Anything other than a summary row before it fails the test,
  // so no message is skipped unnoticed.
  for (;;) {
    auto f = other.read();
    ASSERT_TRUE(f.has_value());
    if ((*f)[0] == "64") {
      EXPECT_EQ(*f, (TwsFields{"64", "1", "9001"}));
      break;
    }
    ASSERT_EQ((*f)[0], "63");
    ASSERT_EQ(f->size(), 7u);
    rows[(*f)[3]].push_back(*f);
  }
  // Four plain tags give one row each, and the ledger request gives two blocks of six rows, so 16
  // in all.
  ASSERT_EQ(rows["DU1234567"].size(), 4u + 2 * 6);
  EXPECT_EQ(rows["DU1234567"][0],
            (TwsFields{"63", "1", "9001", "DU1234567", "AccountType", "INDIVIDUAL", ""}));
  EXPECT_EQ(rows["DU1234567"][1],
            (TwsFields{"63", "1", "9001", "DU1234567", "NetLiquidation", "100000.00", "USD"}));
  // Buying 10 at 400 took 4000 out of the cash of 100000, while the net liquidation value above is
  // unchanged because the shares are still worth 4000.
  EXPECT_EQ(rows["DU1234567"][2],
            (TwsFields{"63", "1", "9001", "DU1234567", "TotalCashValue", "96000.00", "USD"}));
  // Row 1 is the net liquidation value and field 5 its amount, showing that the second account is
  // untouched by the trade.
  EXPECT_EQ(rows["U7654321"][1][5], "25000.00");
  const auto& ledger = rows["DU1234567"];
  // This tag occurs once per ledger block, so a count of 2 confirms two blocks and not just the
  // right number of rows.
  EXPECT_EQ(std::count_if(ledger.begin(), ledger.end(),
                          [](const TwsFields& f) { return f[4] == "UnrealizedPnL"; }),
            2);

  ASSERT_TRUE(other.send({"92", "77", "DU1234567", ""}));
  EXPECT_EQ(expect_next(other, "94"), (TwsFields{"94", "77", "0.0", "0.0", "0.0"}));
  ASSERT_TRUE(sim->set_quote("MSFT", 410.0, 410.0, 410.0));
  // A rise from 400 to 410 on 10 shares gives 100 of daily and unrealized profit. Nothing was
  // sold, so realized stays 0. The message arrives without a new request, since the first one
  // subscribed.
  EXPECT_EQ(expect_next(other, "94"), (TwsFields{"94", "77", "100.0", "100.0", "0.0"}));
  ASSERT_TRUE(other.send({"92", "78", "U999", ""}));
  EXPECT_EQ(expect_next(other, "4"),
            error_fields(78, 321, "Error validating request.-'bN' : cause - Invalid account U999"));
}

TEST_P(TwsGateway, LookupsAnswerWithTheVersionsLayout) {
  const int v = GetParam();
  TwsTestClient c = client(8);
  // Part of a symbol in lower case is enough to find MSFT.
  ASSERT_TRUE(c.send({"81", "12", "ms"}));
  TwsFields want{"79", "12", "1", "272093", "MSFT", "STK", "NASDAQ", "USD", "2", "CFD", "OPT"};
  // From 176 each match carries two more fields, the second of them empty here.
  if (v >= 176) {
    want.emplace_back("Microsoft Corporation");
    want.emplace_back("");
  }
  EXPECT_EQ(expect_next(c, "79"), want);

  TwsFields details{"9", "8",     "13", "0",   "AAPL", "STK", "",  "0.0", "",
                    "",  "SMART", "",   "USD", "",     "",    "0", "",    ""};
  // From 176 the request needs one more field: 19 instead of 18.
  if (v >= 176) details.emplace_back("");
  ASSERT_TRUE(c.send(details));
  const TwsFields data = expect_next(c, "10");
  // 42 fields from 164; below it the version field and mdSizeMultiplier
  // replace the three size fields, and at 163 one sizeMinTick comes back.
  const size_t want_size = v >= 163 ? 42u : 41u;
  EXPECT_EQ(data.size(), want_size);
  // Below 164 a version field comes before the request id, so everything behind it sits one place
  // later.
  const size_t at = v >= 164 ? 1 : 2;
  EXPECT_EQ(data[at], "13");
  EXPECT_EQ(data[at + 1], "AAPL");
  EXPECT_EQ(data[at + 11], "265598");
  EXPECT_EQ(expect_next(c, "52"), (TwsFields{"52", "1", "13"}));
  // The same request is reused with a new id and an unknown symbol. The id has to change so that
  // the error can be told from the first answer.
  details[2] = "14";
  details[4] = "ZZZZ";
  ASSERT_TRUE(c.send(details));
  EXPECT_EQ(expect_next(c, "4"),
            error_fields(14, 200, "No security definition has been found for the request"));
  // Removing the last field makes the request one short at any version, because the list was built
  // for the version under test.
  details.pop_back();  // one field short
  ASSERT_TRUE(c.send(details));
  const TwsFields refused = expect_next(c, "4");
  EXPECT_EQ(refused[3], "321");
}

TEST_P(TwsGateway, QuotesStreamLiveOrDelayed) {
  TwsTestClient c = client(9);
  // Builds a market data request for a stock. The ticker id is chosen by the caller and comes back
  // in each tick, so it has to be unique among active subscriptions.
  auto req = [](const std::string& ticker, const std::string& symbol) {
    return TwsFields{"1",     "11", ticker, "0", symbol, "STK", "", "0.0", "",  "",
                     "SMART", "",   "USD",  "",  "",     "0",   "", "0",   "0", ""};
  };
  ASSERT_TRUE(sim->set_quote("AAPL", 189.52, 189.55, 189.53));
  ASSERT_TRUE(c.send(req("1001", "AAPL")));
  EXPECT_EQ(expect_next(c, "81"), (TwsFields{"81", "1001", "0.01", "a6", "3"}));
  EXPECT_EQ(expect_next(c, "58"), (TwsFields{"58", "1", "1001", "1"}));
  // Field 3 is the tick type: 1 is the bid, 2 the ask and 4 the last price. The size message
  // between them has type 0, the bid size, and repeats the 300 from the bid.
  EXPECT_EQ(expect_next(c, "1"), (TwsFields{"1", "6", "1001", "1", "189.52", "300", "1"}));
  EXPECT_EQ(expect_next(c, "2"), (TwsFields{"2", "6", "1001", "0", "300"}));
  EXPECT_EQ(expect_next(c, "1"), (TwsFields{"1", "6", "1001", "2", "189.55", "200", "1"}));
  EXPECT_EQ(expect_next(c, "1"), (TwsFields{"1", "6", "1001", "4", "189.53", "100", "0"}));
  ASSERT_TRUE(sim->set_quote("AAPL", 190.0, 190.05, 190.01));
  // Matches the new bid exactly, so leftover ticks from the first quote are passed over.
  auto update = c.read_until([](const TwsFields& f) {
    return f.size() == 7 && f[0] == "1" && f[3] == "1" && f[4] == "190.0";
  });
  EXPECT_TRUE(update.has_value());
  // The first subscription is still active, so the id is refused even though symbol and request
  // are the same.
  ASSERT_TRUE(c.send(req("1001", "AAPL")));
  EXPECT_EQ(
      expect_next(c, "4"),
      error_fields(1001, 322, "Error processing request.-'bO' : cause - Duplicate ticker id"));

  // TSLA has no live permission: refused until delayed data is asked for.
  ASSERT_TRUE(sim->post("/__sim/tws/delayed", R"({"symbol":"TSLA"})"));
  ASSERT_TRUE(c.send(req("1002", "TSLA")));
  const TwsFields refused = expect_next(c, "4");
  EXPECT_EQ(refused[2], "1002");
  EXPECT_EQ(refused[3], "354");
  // Type 3 asks for delayed data. It is a separate message that affects requests sent after it, so
  // the refused one is not revived and a new ticker id is used.
  ASSERT_TRUE(c.send({"59", "1", "3"}));
  ASSERT_TRUE(c.send(req("1003", "TSLA")));
  // The data type now reads 3 where the live subscription had 1. The error that follows is only a
  // notice, as ticks still arrive.
  EXPECT_EQ(expect_next(c, "58"), (TwsFields{"58", "1", "1003", "3"}));
  EXPECT_EQ(
      expect_next(c, "4"),
      error_fields(1003, 10167,
                   "Requested market data is not subscribed. Displaying delayed market data."));
  std::vector<std::string> price_ticks;
  for (int i = 0; i < 3; ++i) {
    // The filter on the ticker id keeps AAPL's ticks out of the list.
    auto tick = c.read_until([](const TwsFields& f) { return f[0] == "1" && f[2] == "1003"; });
    ASSERT_TRUE(tick.has_value());
    price_ticks.push_back((*tick)[3]);
  }
  // Delayed bid, ask and last have their own tick types, 66, 67 and 68, in place of 1, 2 and 4.
  EXPECT_EQ(price_ticks, (std::vector<std::string>{"66", "67", "68"}));

  // The first cancel ends the subscription without an error, so the next message 4 belongs to the
  // second cancel, which no longer finds the id.
  ASSERT_TRUE(c.send({"2", "2", "1001"}));
  ASSERT_TRUE(c.send({"2", "1", "1001"}));
  EXPECT_EQ(expect_next(c, "4"), error_fields(1001, 300, "Can't find EId with tickerId:1001"));
  ASSERT_TRUE(c.send(req("1004", "NOPE")));
  EXPECT_EQ(expect_next(c, "4"),
            error_fields(1004, 200, "No security definition has been found for the request"));
}

// The versions lie on both sides of most layout changes, such as 157 and 158, 169 and 170, or 176
// and 177. The suffix becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(ServerVersions, TwsGateway,
                         ::testing::Values(157, 158, 162, 163, 164, 166, 169, 170, 176, 177, 178),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Starts the gateway without choosing a version, and the tests rely on it then agreeing to 178.
class TwsGatewayDefence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tws-port", "0"});
    ASSERT_TRUE(started.has_value()) << started.error().text();
    sim = std::move(*started);
  }
  std::unique_ptr<SimProcess> sim;
};

TEST_F(TwsGatewayDefence, RefusesBadHellosDuplicateClientsAndMalformedRequests) {
  {
    auto c = TwsTestClient::connect(*sim->tws_port());
    // Bytes that do not begin like a hello end the connection without any reply.
    ASSERT_TRUE(c->send_raw(std::string("GET / HTTP/1.1\r\n\r\n")));
    auto f = c->read();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), "closed");
  }
  {
    auto c = TwsTestClient::connect(*sim->tws_port());
    // A well-formed hello whose version range does not reach the server's is closed in the same
    // way, with no error message.
    ASSERT_TRUE(c->send_hello("v100..150"));
    auto f = c->read();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), "closed");
  }
  // Stays connected through the rest of the test. It keeps client id 2001 in use and later shows
  // whether the gateway survives bad requests.
  auto first = TwsTestClient::connect(*sim->tws_port());
  ASSERT_EQ(first->handshake(2001).value_or(0), 178);
  for (const char* notice : {"2104", "2106", "2158"}) {
    // The notices have to be read off here, because the checks below take the very next message.
    // The four-field fallback keeps index 3 valid if a read fails.
    EXPECT_EQ(first->read().value_or(TwsFields{"", "", "", ""})[3], notice);
  }
  auto second = TwsTestClient::connect(*sim->tws_port());
  ASSERT_TRUE(second->send_hello("v157..178"));
  // Takes the hello reply, so the next read sees the answer to the client id. The id is only
  // checked at that later message, not during the hello.
  ASSERT_TRUE(second->read());
  ASSERT_TRUE(second->send({"71", "2", "2001", ""}));
  auto refused = second->read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (TwsFields{"4", "2", "-1", "326",
                                 "Unable to connect as the client id is already in use. Retry "
                                 "with a unique client id.",
                                 ""}));
  // After the error the gateway closes the second connection, while the first is unaffected.
  EXPECT_EQ(second->read().error().text(), "closed");

  // Five fields, numbered 0 to 4, so the message ends where field 5 should begin. The order id was
  // still readable and comes back in the error.
  ASSERT_TRUE(first->send({"3", "5", "0", "AAPL", "STK"}));
  EXPECT_EQ(
      first->read().value_or(TwsFields{}),
      (TwsFields{"4", "2", "5", "321",
                 "Error validating request.-'bN' : cause - placeOrder ends early at field 5", ""}));
  ASSERT_TRUE(first->send({"250", "1"}));
  // With an unknown message the gateway cannot tell which field holds a request id, so the error
  // carries -1.
  EXPECT_EQ(first->read().value_or(TwsFields{}),
            (TwsFields{"4", "2", "-1", "321",
                       "Error validating request.-'bN' : cause - unknown message id 250", ""}));
  // A known message that lacks its version field: one field arrived and two are needed.
  ASSERT_TRUE(first->send({"61"}));
  EXPECT_EQ(first->read().value_or(TwsFields{}),
            (TwsFields{"4", "2", "-1", "321",
                       "Error validating request.-'bN' : cause - message 61 has 1 fields, 2 "
                       "expected at version 178",
                       ""}));
  // The gateway is still serving this client after all of that.
  ASSERT_TRUE(first->send({"49", "1"}));
  // A normal answer shows that the three refusals above did not end the connection or leave it out
  // of step.
  EXPECT_EQ(first->read().value_or(TwsFields{})[0], "49");
  ASSERT_TRUE(sim->drop());
  // Dropping from the simulator's side is seen by the client as a plain close.
  EXPECT_EQ(first->read().error().text(), "closed");
}

// A hostile message dribbled a byte at a time shares the socket with the
// gateway's own answers; an answer written meanwhile would land inside it
// and garble the stream for a client that reads correctly.
TEST_F(TwsGatewayDefence, ADribbledMessageReachesTheClientWholeBeforeAnswersWrittenMeanwhile) {
  auto c = TwsTestClient::connect(*sim->tws_port());
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->handshake(2002).value_or(0), 178);
  for (const char* notice : {"2104", "2106", "2158"}) {
    // Clears the connection notices first, since the dribbled message also has code 2104 and could
    // otherwise be confused with them.
    EXPECT_EQ(c->read().value_or(TwsFields{"", "", "", ""})[3], notice);
  }
  auto played = sim->post("/__sim/hostile", R"({"kind":"tws_slow_loris"})");
  ASSERT_TRUE(played.has_value()) << played.error().text();
  ASSERT_EQ(played->status, 200) << played->body;
  // reqPositions while the dribble is on the wire (it lasts seconds).
  ASSERT_TRUE(c->send({"61", "1"}));
  // The dribbled message must come out complete and first. If the positions answer were written
  // before its last byte, those bytes would be read as part of it and this comparison would fail.
  EXPECT_EQ(c->read().value_or(TwsFields{}),
            (TwsFields{"4", "2", "-1", "2104", "slow farm:usfarm", ""}));
  // Then the positions answer, whole: its rows (if any) and positionEnd.
  auto end = c->read_until([](const TwsFields& f) { return !f.empty() && f[0] != "61"; });
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, (TwsFields{"62", "1"}));
}

}  // namespace
}  // namespace quorell::testing
