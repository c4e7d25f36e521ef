// What each pushed envelope means: decoding of every message type, the
// order normalisation, and the events each message becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_support.hpp"
#include "dxtrade/ws.hpp"

namespace quorell::dxtrade {
namespace {

using test::decode;
using test::lines_with;
using test::stderr_of;

// Index of each message kind in DxTradeMessage.
enum Kind : std::size_t {
  // Enumerators count up from 0, so ORDERS is 3 and UNKNOWN is 14. Their order must match the
  // order of the alternatives in DxTradeMessage, because the table test compares them with
  // index(). A kind inserted in one place and not the other shifts every later value.
  ACCOUNTS,
  ACCOUNT_SWITCHED,
  ACCOUNT_METRICS,
  ORDERS,
  POSITIONS,
  INSTRUMENTS,
  QUOTES,
  TRADES,
  SUMMARIES,
  SL_DESTINATIONS,
  // More than one envelope type ends up here: the table below decodes both SHORT_LOCATE_QUOTE and
  // SHORT_LOCATE_STATUS to it. SHORT_LOCATE_ORDER has its own kind, since its body is a list.
  SL_UPDATE,
  SL_ORDERS,
  DEFAULT_ROUTES,
  USER_SETTINGS,
  // Covers two situations: a type that is not recognised, and a known type whose body fails to
  // parse. In the second the reason survives only in the diagnostic line, not in the kind.
  UNKNOWN,
};

// One row of the decoding table: an envelope as raw text, the alternative it must decode to, and
// the exact text it must log.
struct DecodeCase {
  const char* envelope;
  Kind kind;
  // Every "[ws]" line decoding writes (the frame parser's own lines aside).
  std::string diagnostics;
};

// A bad body does not throw; it turns the message into UNKNOWN. One bad element is enough: a
// single account without an id, or a bid sent as text, loses the whole message. Types that echo
// their raw body do so before parsing, so a failing ORDERS body logs two lines, the raw one first.
// A missing body is handled as null, as the POSITIONS row shows, and type names are
// case-sensitive, so "orders" is not ORDERS.
TEST(EnvelopeDecoding, EachTypeDecodesOrFallsBackToUnknownWithItsLine) {
  const std::vector<DecodeCase> cases = {
      {R"({"type":"ACCOUNTS","body":{}})", ACCOUNTS, ""},
      {R"({"type":"ACCOUNTS","body":null})", UNKNOWN,
       "[ws] Failed to parse ACCOUNTS body: invalid type: null, expected struct AccountsBody\n"},
      {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"X"}]}})", UNKNOWN,
       "[ws] Failed to parse ACCOUNTS body: missing field `id`\n"},
      {R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":{"accountId":"B"}})", ACCOUNT_SWITCHED,
       "[ws] ACCOUNT_SWITCHED to B\n"},
      {R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{"equity":1}}})",
       ACCOUNT_METRICS, ""},
      {R"({"type":"ACCOUNT_METRICS","body":{}})", UNKNOWN,
       "[ws] Failed to parse ACCOUNT_METRICS body: missing field `allMetrics`\n"},
      {R"({"type":"ORDERS","body":[]})", ORDERS, "[ws] ORDERS raw body: []\n"},
      {R"({"type":"ORDERS","body":{"a":1}})", UNKNOWN,
       "[ws] ORDERS raw body: {\"a\":1}\n"
       "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence\n"},
      {R"({"type":"POSITIONS","body":[]})", POSITIONS, "[ws] POSITIONS raw body: []\n"},
      {R"({"type":"POSITIONS"})", UNKNOWN,
       "[ws] POSITIONS raw body: null\n"
       "[ws] Failed to parse POSITIONS body: invalid type: null, expected a sequence\n"},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1}]})", QUOTES, ""},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":"1.5"}]})", UNKNOWN,
       "[ws] Failed to parse QUOTE body: invalid type: string \"1.5\", expected a number at "
       "`bid`\n"},
      {R"({"type":"TRADE","body":[{"symbol":"A","last":2,"volume":10}]})", TRADES, ""},
      {R"({"type":"TRADE","body":[{"symbol":"A","time":1.5}]})", UNKNOWN,
       "[ws] Failed to parse TRADE body: invalid type: floating point `1.5`, expected an integer "
       "at `time`\n"},
      {R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":3}]})", SUMMARIES, ""},
      {R"({"type":"SUMMARY","body":{}})", UNKNOWN,
       "[ws] Failed to parse SUMMARY body: invalid type: map, expected a sequence\n"},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["L1"]}})",
       SL_DESTINATIONS, ""},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})", UNKNOWN,
       "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: integer `1`, expected a "
       "string at `destinationCodes`\n"},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":5}]})", SL_ORDERS,
       "[ws] SHORT_LOCATE_ORDER raw body: [{\"orderId\":5}]\n"},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"symbol":"A"}]})", UNKNOWN,
       "[ws] SHORT_LOCATE_ORDER raw body: [{\"symbol\":\"A\"}]\n"
       "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`\n"},
      {R"({"type":"SHORT_LOCATE_QUOTE","body":{"id":"r1"}})", SL_UPDATE,
       "[ws] SHORT_LOCATE_QUOTE raw body: {\"id\":\"r1\"}\n"},
      {R"({"type":"SHORT_LOCATE_STATUS","body":{"requestId":"r1"}})", SL_UPDATE,
       "[ws] SHORT_LOCATE_STATUS raw body: {\"requestId\":\"r1\"}\n"},
      {R"({"type":"SHORT_LOCATE_REQUEST","body":{"quantity":"5"}})", UNKNOWN,
       "[ws] SHORT_LOCATE_REQUEST raw body: {\"quantity\":\"5\"}\n"
       "[ws] Failed to parse SHORT_LOCATE_REQUEST body: invalid type: string \"5\", expected an "
       "integer at `quantity`\n"},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"symbol":"A"}})", UNKNOWN,
       "[ws] SHORT_LOCATE_UPDATE raw body: {\"symbol\":\"A\"}\n"
       "[ws] Failed to convert SHORT_LOCATE_UPDATE body to ShortLocateRequest\n"},
      {R"({"type":"INSTRUMENTS","body":[{"symbol":"A"}]})", INSTRUMENTS, ""},
      {R"({"type":"INSTRUMENTS","body":"x"})", UNKNOWN,
       "[ws] Failed to parse INSTRUMENTS body: invalid type: string \"x\", expected a sequence\n"},
      {R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A1":{"STOCK":"ARCA"},"A0":{}}}})",
       DEFAULT_ROUTES, "[ws] DEFAULT_ROUTES: {\"A0\": {}, \"A1\": {\"STOCK\": \"ARCA\"}}\n"},
      {R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{}})", UNKNOWN,
       "[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`\n"},
      {R"({"type":"USER_SETTINGS","body":{"settings":{"a":"1","b":"2"}}})", USER_SETTINGS,
       "[ws] USER_SETTINGS: 2 keys\n"},
      {R"({"type":"USER_SETTINGS","body":{"settings":{"a":true}}})", UNKNOWN,
       "[ws] Failed to parse USER_SETTINGS: invalid type: boolean `true`, expected a string at "
       "`a`\n"},
      {R"({"type":"orders","body":[]})", UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    // Adds the envelope to any failure message, which would otherwise not say which row of the
    // table broke.
    SCOPED_TRACE(c.envelope);
    DxTradeMessage m;
    // The message is declared outside the lambda and assigned inside it, so it outlives the
    // capture while everything decode writes to stderr still falls within it.
    std::string err = stderr_of([&] { m = decode(c.envelope); });
    EXPECT_EQ(m.index(), static_cast<std::size_t>(c.kind));
    // The kept lines are compared as one string, so their wording, number and order all count, not
    // just their presence.
    EXPECT_EQ(lines_with(err, "[ws]"), c.diagnostics);
  }
}

// Ids sent as numbers become text, and unknown fields such as "extra" are ignored. Account 12345
// appears both as the current account and in the list with different paperMoney values; the two
// are not merged, so current keeps true and the list entry keeps false. A null id is tolerated and
// the entry still counts, whereas a missing id fails the whole body in the table above.
TEST(EnvelopeDecoding, AccountsAreNormalised) {
  auto m = decode(R"({"type":"ACCOUNTS","body":{
      "currentAccount":{"id":12345,"accountCode":"C1","cashType":"MARGIN","currency":"USD",
                        "paperMoney":true,"tradeAssetTypes":["STOCK","OPTION"],"extra":1},
      "availableAccounts":[{"id":"B"},{"id":12345,"paperMoney":false},{"id":null}]}})");
  auto* accounts = std::get_if<message::Accounts>(&m);
  // get_if gives a null pointer when another alternative is held, so the test has to stop here
  // before the pointer is used. The pointer refers into m, which must stay alive.
  ASSERT_NE(accounts, nullptr);
  ASSERT_TRUE(accounts->current.has_value());
  const Account& current = *accounts->current;
  EXPECT_EQ(current.id, "12345");
  EXPECT_EQ(current.account_code, "C1");
  EXPECT_EQ(current.cash_type, "MARGIN");
  EXPECT_EQ(current.currency, "USD");
  EXPECT_EQ(current.paper_money, true);
  EXPECT_EQ(current.trade_asset_types, (std::vector<std::string>{"STOCK", "OPTION"}));
  ASSERT_EQ(accounts->accounts.size(), 3u);
  EXPECT_EQ(accounts->accounts[0].id, "B");
  // An absent paperMoney stays nullopt and is distinct from an explicit false, which the next
  // entry carries.
  EXPECT_EQ(accounts->accounts[0].paper_money, std::nullopt);
  EXPECT_EQ(accounts->accounts[1].paper_money, false);
  EXPECT_EQ(accounts->accounts[2].id, "");

  // A null currentAccount and a left-out availableAccounts are both valid: the message is still
  // ACCOUNTS, with no current account and an empty list.
  auto none = decode(R"({"type":"ACCOUNTS","body":{"currentAccount":null}})");
  auto* empty = std::get_if<message::Accounts>(&none);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->current.has_value());
  EXPECT_TRUE(empty->accounts.empty());
}

// The envelope's accountId "A" is never used as a fallback, whatever shape the body has. Even a
// null, text or wrongly typed body still decodes as AccountSwitched and not as UNKNOWN. The number
// 7 is not turned into text here, unlike the ids in an ACCOUNTS body.
TEST(EnvelopeDecoding, AccountSwitchedTakesTheBodysAccountOnly) {
  struct Case {
    const char* envelope;
    const char* account;
  };
  const Case cases[] = {
      {R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":{"accountId":"B"}})", "B"},
      {R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":null})", ""},
      {R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":{"accountId":7}})", ""},
      {R"({"type":"ACCOUNT_SWITCHED","accountId":"A","body":"B"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto m = decode(c.envelope);
    auto* switched = std::get_if<message::AccountSwitched>(&m);
    ASSERT_NE(switched, nullptr);
    EXPECT_EQ(switched->account_id, c.account);
  }
}

// Text comes out as it is, without JSON quotes, while numbers, booleans, arrays and objects come
// out as compact JSON. That is how 12345 and "12345" end up as the same account id.
TEST(EnvelopeDecoding, EnvelopeAccountIdBecomesText) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json(nullptr), ""},
      {Json("ACC 1"), "ACC 1"},
      {Json(12345), "12345"},
      {Json(-3), "-3"},
      {Json(1.5), "1.5"},
      {Json(true), "true"},
      {Json::array({1, "a"}), "[1,\"a\"]"},
      {Json{{"k", 1}}, "{\"k\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(value_to_string(c.value), c.text);
  }
}

// One normalisation case. Rows are filled by position, and five of the six expectations are often
// nullopt, so a value in the wrong slot still compiles and only shows up as a failing comparison.
struct OrderCase {
  const char* name;
  const char* account_id;  // the envelope's, as JSON
  const char* order;
  // What the decoded order must hold after normalisation. nullopt is a real expectation: the field
  // must stay absent, not merely go unchecked.
  std::optional<std::string> account, instrument, side, tif, issue_time, transaction_time;
};

// A field is derived only when the order lacks its own value. The account comes from the envelope,
// the instrument from the keys of "instruments", the side from the sign of a numeric quantity, tif
// from timeInForce, and the issue time from createdTime. The transaction time takes lastFillTime
// first and modifiedTime only if there was no fill time.
TEST(OrderNormalisation, FillsOnlyWhatThePlatformLeftOut) {
  // Byte order puts capitals first, so AAPL sorts before MSFT and msft. Times are milliseconds
  // since 1970 cut down to whole seconds: 1700000000123 loses its 123 ms and gives 22:13:20.
  // Rounding goes downwards, not towards zero, so -1 becomes 1969-12-31T23:59:59Z instead of the
  // epoch. A lastFillTime of 0 counts as present and still beats modifiedTime.
  const std::vector<OrderCase> cases = {
      {"numeric envelope account fills the order's", "12345", R"({})", "12345", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"order's own account wins", "\"A\"", R"({"account":"B"})", "B", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"no envelope account leaves it absent", "null", R"({})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"instrument is the first name of instruments in byte order", "null",
       R"({"instruments":{"msft":1,"MSFT":2,"AAPL":3}})", std::nullopt, "AAPL", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"instruments that is no object gives nothing", "null", R"({"instruments":["AAPL"]})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"own instrument wins", "null", R"({"instrument":"IBM","instruments":{"AAPL":1}})",
       std::nullopt, "IBM", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"negative quantity sells", "null", R"({"quantity":-5})", std::nullopt, std::nullopt, "SELL",
       std::nullopt, std::nullopt, std::nullopt},
      {"zero quantity buys", "null", R"({"quantity":0})", std::nullopt, std::nullopt, "BUY",
       std::nullopt, std::nullopt, std::nullopt},
      {"own side wins", "null", R"({"quantity":-5,"side":"BUY"})", std::nullopt, std::nullopt,
       "BUY", std::nullopt, std::nullopt, std::nullopt},
      {"loose quantity text gives no side", "null", R"({"quantity":"-5"})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"tif copied from timeInForce", "null", R"({"timeInForce":"GTC"})", std::nullopt,
       std::nullopt, std::nullopt, "GTC", std::nullopt, std::nullopt},
      {"own tif wins", "null", R"({"tif":"DAY","timeInForce":"GTC"})", std::nullopt, std::nullopt,
       std::nullopt, "DAY", std::nullopt, std::nullopt},
      {"issue time from createdTime", "null", R"({"createdTime":1700000000123})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "2023-11-14T22:13:20Z", std::nullopt},
      {"own issue time wins", "null", R"({"issueTime":"x","createdTime":0})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "x", std::nullopt},
      {"last fill time beats modified time", "null",
       R"({"lastFillTime":0,"modifiedTime":1700000000123})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "1970-01-01T00:00:00Z"},
      {"modified time when no fill", "null", R"({"modifiedTime":-1})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "1969-12-31T23:59:59Z"},
      {"own transaction time wins", "null", R"({"transactionTime":"t","lastFillTime":0})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every order carries an id: the connector leaves id-less orders out.
    const std::string given(c.order);
    // The id is spliced in after the opening brace, which substr(1) drops: {"quantity":-5} becomes
    // {"orderId":1,"quantity":-5}. The empty object needs its own branch, because splicing would
    // leave a trailing comma and invalid JSON.
    const std::string order =
        given == "{}" ? R"({"orderId":1})" : R"({"orderId":1,)" + given.substr(1);
    // account_id is inserted without added quotes, so a row chooses the JSON type itself: 12345 is
    // a number, "\"A\"" a string and null is null.
    std::string envelope = std::string(R"({"type":"ORDERS","accountId":)") + c.account_id +
                           R"(,"body":[)" + order + "]}";
    auto m = decode(envelope);
    auto* orders = std::get_if<message::Orders>(&m);
    ASSERT_NE(orders, nullptr);
    // Stops before orders[0] is read, which would be out of bounds if the order had been dropped.
    ASSERT_EQ(orders->orders.size(), 1u);
    const Order& o = orders->orders[0];
    // These compare whole optionals, so a field filled in where nullopt is expected fails just as
    // a wrong value does.
    EXPECT_EQ(o.account, c.account);
    EXPECT_EQ(o.instrument, c.instrument);
    EXPECT_EQ(o.side, c.side);
    EXPECT_EQ(o.tif, c.tif);
    EXPECT_EQ(o.issue_time, c.issue_time);
    EXPECT_EQ(o.transaction_time, c.transaction_time);
  }
}

// All three types carry prices, but they differ in what they pass on. A quote entry gives one
// event each, with markPrice becoming last and date becoming time. Entries without a symbol are
// skipped without harming their neighbours, so three entries here give two events.
TEST(EnvelopeDecoding, QuotesTradesAndSummariesBecomeQuoteEvents) {
  auto quote_events = into_broker_events(decode(R"({"type":"QUOTE","body":[
      {"symbol":"AAPL","bid":1.25,"ask":1.5,"markPrice":1.375,"date":1700000000000},
      {"bid":9},
      {"symbol":"MSFT","ask":3}]})"));
  // The size is asserted first because indexing a shorter vector is undefined; std::get, by
  // contrast, throws if the event is of another kind.
  ASSERT_EQ(quote_events.size(), 2u);
  const auto& aapl = std::get<event::Quote>(quote_events[0]).quote;
  EXPECT_EQ(aapl.symbol, "AAPL");
  // Exact comparison of doubles works because 1.25, 1.5 and 1.375 have exact binary forms. A price
  // such as 0.1 would need more care once arithmetic is involved.
  EXPECT_EQ(aapl.bid, 1.25);
  EXPECT_EQ(aapl.ask, 1.5);
  EXPECT_EQ(aapl.last, 1.375);
  EXPECT_EQ(aapl.time, 1700000000000);
  const auto& msft = std::get<event::Quote>(quote_events[1]).quote;
  EXPECT_EQ(msft.symbol, "MSFT");
  EXPECT_EQ(msft.bid, std::nullopt);
  EXPECT_EQ(msft.ask, 3.0);

  // A trade yields the same event type as a quote but fills only the last price and time. Bid and
  // ask must stay nullopt, so that whoever merges the event can tell "not sent" from a real price.
  // The second entry has no symbol and is skipped.
  auto trade_events = into_broker_events(decode(
      R"({"type":"TRADE","body":[{"symbol":"AAPL","last":2.5,"time":17,"volume":100,"quantity":5,"lastDirection":1},{"last":1}]})"));
  ASSERT_EQ(trade_events.size(), 1u);
  const auto& trade = std::get<event::Quote>(trade_events[0]).quote;
  EXPECT_EQ(trade.symbol, "AAPL");
  EXPECT_EQ(trade.bid, std::nullopt);
  EXPECT_EQ(trade.ask, std::nullopt);
  EXPECT_EQ(trade.last, 2.5);
  EXPECT_EQ(trade.time, 17);

  // A summary decodes successfully, as the table above shows, yet produces no event at all.
  EXPECT_TRUE(into_broker_events(
                  decode(R"({"type":"SUMMARY","body":[{"symbol":"AAPL","dayHigh":3,"dayLow":1}]})"))
                  .empty());
}

// Stored quotes are merged field by field, not replaced. The QUOTE stores bid 1 and ask 2; the
// TRADE brings only last 1.5, and the entry must then hold all three. The order matters: the trade
// has to come second to show that its absent fields do not erase stored ones.
TEST(EnvelopeDecoding, TradeTickKeepsTheStoredBidAndAsk) {
  AppState state;
  apply_message(state, decode(R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1,"ask":2}]})"));
  apply_message(state, decode(R"({"type":"TRADE","body":[{"symbol":"AAPL","last":1.5}]})"));
  // at() throws when the symbol was never stored, where operator[] could not be used on a const
  // map and would otherwise insert an empty entry.
  const PriceQuote& q = state.quotes.at("AAPL");
  EXPECT_EQ(q.bid, 1.0);
  EXPECT_EQ(q.ask, 2.0);
  EXPECT_EQ(q.last, 1.5);
}

// Pins down how many events a message gives and of which kind. ORDERS, POSITIONS and INSTRUMENTS
// give one event for the whole list, even an empty one, while QUOTE gives one per entry and so
// none for an empty list. An unrecognised type gives none.
TEST(BrokerEvents, EachMessageGivesItsEventsInOrder) {
  struct Case {
    const char* envelope;
    // These numbers do not follow the Kind enum above: USER_SETTINGS is 13 there but 10 here,
    // because trades and summaries have no event kind of their own and locate orders share 8 with
    // locate updates. Reordering BrokerEvent means renumbering the rows.
    std::vector<std::size_t> event_kinds;  // BrokerEvent indexes
  };
  const Case cases[] = {
      {R"({"type":"ACCOUNTS","body":{}})", {0}},
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})", {1}},
      {R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{}}})", {2}},
      {R"({"type":"ORDERS","body":[]})", {3}},
      {R"({"type":"POSITIONS","body":[]})", {4}},
      {R"({"type":"INSTRUMENTS","body":[]})", {5}},
      {R"({"type":"QUOTE","body":[{"symbol":"A"},{"symbol":"B"},{"symbol":"C"}]})", {6, 6, 6}},
      {R"({"type":"QUOTE","body":[]})", {}},
      {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[]}})", {7}},
      {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"1"}})", {8}},
      {R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1},{"orderId":2}]})", {8, 8}},
      {R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{}}})", {9}},
      {R"({"type":"USER_SETTINGS","body":{"settings":{}}})", {10}},
      {R"({"type":"HEARTBEAT","body":{}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    std::vector<std::size_t> kinds;
    for (const auto& e : into_broker_events(decode(c.envelope))) kinds.push_back(e.index());
    EXPECT_EQ(kinds, c.event_kinds);
  }
  // Locate orders keep the order of the body and are not sorted by id: 2 comes out before -1. Each
  // orderId becomes the text id of a request, and a negative one is accepted.
  auto events = into_broker_events(
      decode(R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":2},{"orderId":-1}]})"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(events[0]).request.id, "2");
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(events[1]).request.id, "-1");
}

// Follows actual values from envelope to event, where the test above looks only at kinds and
// counts.
TEST(BrokerEvents, PayloadsReachTheEvents) {
  auto metrics = into_broker_events(decode(
      R"({"type":"ACCOUNT_METRICS","accountId":"A1","body":{"allMetrics":{"equity":100.5,"openPl":-2}}})"));
  ASSERT_EQ(metrics.size(), 1u);
  const auto& m = std::get<event::AccountMetrics>(metrics[0]);
  // The account comes from the envelope here; the metrics body does not name one.
  EXPECT_EQ(m.account_id, "A1");
  EXPECT_EQ(m.metrics.equity, 100.5);
  EXPECT_EQ(m.metrics.open_pl, -2.0);

  auto routes = into_broker_events(decode(
      R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A1":{"STOCK":"ARCA"}}}})"));
  ASSERT_EQ(routes.size(), 1u);
  // Routes are nested maps, keyed first by account and then by asset type.
  EXPECT_EQ(std::get<event::DefaultRoutes>(routes[0]).routes.at("A1").at("STOCK"), "ARCA");

  auto settings =
      into_broker_events(decode(R"({"type":"USER_SETTINGS","body":{"settings":{"k":"v"}}})"));
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(std::get<event::UserSettings>(settings[0]).settings,
            (std::map<std::string, std::string>{{"k", "v"}}));

  auto destinations = into_broker_events(
      decode(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["L1","L2"]}})"));
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_EQ(std::get<event::ShortLocateDestinations>(destinations[0]).destinations,
            (std::vector<std::string>{"L1", "L2"}));

  // One event carries the envelope's account together with the full list of positions. The numeric
  // instrumentId 42 becomes text, as account ids do, and a negative quantity keeps its sign.
  auto positions = into_broker_events(decode(
      R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"p1","quantity":-10,"positionKey":{"instrumentId":42}}]})"));
  ASSERT_EQ(positions.size(), 1u);
  const auto& p = std::get<event::Positions>(positions[0]);
  EXPECT_EQ(p.account_id, "A1");
  ASSERT_EQ(p.positions.size(), 1u);
  EXPECT_EQ(p.positions[0].quantity, -10.0);
  // The key is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(p.positions[0].position_key.has_value());
  EXPECT_EQ(p.positions[0].position_key->instrument_id, "42");
}

// The logged body is cut to 200 characters of its JSON form. The opening quote takes one of them,
// leaving 199 of the 300 x's, and the closing quote is cut off with the rest.
TEST(BrokerEvents, UnknownMessagesOnlyLeaveALine) {
  std::string body(300, 'x');
  std::string err;
  std::vector<BrokerEvent> events;
  // Both decoding and conversion run inside the capture, so the line is caught whichever of the
  // two writes it. The events are assigned to an outer variable to be checked afterwards.
  err = stderr_of([&] {
    events = into_broker_events(decode(R"({"type":"HEARTBEAT","body":")" + body + "\"}"));
  });
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(lines_with(err, "[ws] Unhandled"),
            "[ws] Unhandled message type=HEARTBEAT body=\"" + std::string(199, 'x') + "\n");
}

// Orders that arrive before the current account is known cannot be matched to it, so they wait in
// pending_orders. The account list then settles which of them become state.orders.
TEST(ApplyMessage, OrdersParkedBeforeTheAccountListAreInstalledByIt) {
  AppState state;
  apply_message(
      state, decode(R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1},{"orderId":2}]})"));
  apply_message(state, decode(R"({"type":"ORDERS","accountId":"B2","body":[{"orderId":3}]})"));
  // Nothing may be shown yet, even though three orders have arrived for two accounts.
  EXPECT_TRUE(state.orders.empty());
  // B2 is listed as available but A1 is the current account, so only A1's parked orders are
  // installed.
  apply_message(
      state,
      decode(
          R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"},{"id":"B2"}]}})"));
  // Two, not three: order 3 belongs to B2. The orders of A1 keep the sequence in which they
  // arrived.
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].order_id, "1");
  EXPECT_EQ(state.orders[0].account, "A1");
  // Parking is emptied completely, including the entry for B2, so a later account list finds
  // nothing left here to install.
  EXPECT_TRUE(state.pending_orders.empty());
}

}  // namespace
}  // namespace quorell::dxtrade
