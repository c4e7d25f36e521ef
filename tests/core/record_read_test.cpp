// Reading the platform's records: field kinds, absent values, exact keys and
// the errors that fail a whole record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "error_printer.hpp"
#include "json_read.hpp"
#include "types.hpp"

namespace quorell {
namespace {

// Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. On a
// parse error the test is marked as failed and carries on with a default Json. The message
// operands are evaluated only on failure, so `error()` is not called on a good result.
Json must_parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().display();
  return parsed ? *parsed : Json();
}

// One document with every key the order reader knows. `tif` and `timeInForce` get different words,
// as do the two text times, so that a swapped pair would show. Whole numbers such as 100 are
// accepted for real fields and become 100.0.
TEST(OrderFromJson, ReadsEveryFieldUnderItsKey) {
  const auto order = order_from_json(must_parse(R"({
    "account": "ACC1", "orderId": 991, "orderCode": "OC-1", "version": 3,
    "clientOrderId": "cli-7", "actionCode": "NEW", "legCount": 1, "type": "LIMIT",
    "instrument": "AAPL", "status": "WORKING", "finalStatus": false, "side": "BUY",
    "tif": "DAY",
    "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 187.25,
              "legRatio": 1, "quantity": 100, "filledQuantity": 40,
              "remainingQuantity": 60, "averagePrice": 187.2}],
    "issueTime": "2023-11-14T22:13:20Z", "transactionTime": "2023-11-14T22:13:21Z",
    "orderChainId": "chain-5", "quantity": 100, "limitPrice": 187.25,
    "averagePrice": 187.2, "filledQuantity": 40.0, "remainingQuantity": 60,
    "timeInForce": "GTC", "instruments": [{"id": 77, "symbol": "AAPL"}],
    "createdTime": 1700000000123, "modifiedTime": -5, "lastFillTime": 0})"));
  ASSERT_TRUE(order.has_value()) << order.error().display();
  const Order& o = *order;
  EXPECT_EQ(o.account, "ACC1");
  // The document has the number 991; ids are kept as text, so it becomes "991".
  EXPECT_EQ(o.order_id, "991");
  EXPECT_EQ(o.order_code, "OC-1");
  EXPECT_EQ(o.version, 3);
  EXPECT_EQ(o.client_order_id, "cli-7");
  EXPECT_EQ(o.action_code, "NEW");
  EXPECT_EQ(o.leg_count, 1);
  EXPECT_EQ(o.order_type, "LIMIT");
  EXPECT_EQ(o.instrument, "AAPL");
  EXPECT_EQ(o.status, "WORKING");
  // Comparing the optional with false passes only if a value is present and is false. An absent
  // flag would fail here.
  EXPECT_EQ(o.final_status, false);
  EXPECT_EQ(o.side, "BUY");
  EXPECT_EQ(o.tif, "DAY");
  ASSERT_TRUE(o.legs.has_value());
  ASSERT_EQ(o.legs->size(), 1u);
  const OrderLeg& leg = o.legs->front();
  EXPECT_EQ(leg.instrument, "AAPL");
  EXPECT_EQ(leg.position_effect, "OPENING");
  EXPECT_EQ(leg.price, 187.25);
  EXPECT_EQ(leg.leg_ratio, 1.0);
  EXPECT_EQ(leg.quantity, 100.0);
  EXPECT_EQ(leg.filled_quantity, 40.0);
  EXPECT_EQ(leg.remaining_quantity, 60.0);
  EXPECT_EQ(leg.average_price, 187.2);
  EXPECT_EQ(o.issue_time, "2023-11-14T22:13:20Z");
  EXPECT_EQ(o.transaction_time, "2023-11-14T22:13:21Z");
  EXPECT_EQ(o.order_chain_id, "chain-5");
  EXPECT_EQ(o.quantity, 100.0);
  EXPECT_EQ(o.limit_price, 187.25);
  EXPECT_EQ(o.average_price, 187.2);
  EXPECT_EQ(o.filled_quantity, 40.0);
  EXPECT_EQ(o.remaining_quantity, 60.0);
  EXPECT_EQ(o.time_in_force, "GTC");
  // `instruments` is kept as parsed JSON and not turned into Instrument records, so it is compared
  // as a JSON value.
  EXPECT_EQ(o.instruments, must_parse(R"([{"id": 77, "symbol": "AAPL"}])"));
  EXPECT_EQ(o.created_time, 1700000000123);
  // Times are taken as plain integers: a negative one is not refused, and the zero below counts as
  // present, not as absent.
  EXPECT_EQ(o.modified_time, -5);
  EXPECT_EQ(o.last_fill_time, 0);
}

// Covers the nested key object, the signed amounts and the two fields kept as raw JSON. A short
// position keeps its minus sign, -200 staying -200.0.
TEST(PositionFromJson, ReadsEveryFieldUnderItsKey) {
  const auto position = position_from_json(must_parse(R"({
    "uid": "p-1", "accountId": "ACC1",
    "positionKey": {"instrumentId": 4412, "positionCode": "PC-9"},
    "quantity": -200, "cost": -37450.5, "costBasis": 187.25, "openCost": 1.5,
    "marginRate": 0.25, "time": 1700000000000, "modifiedTime": 1700000000500,
    "userLogin": "trader", "takeProfit": {"price": 190}, "stopLoss": null,
    "symbol": "AAPL"})"));
  ASSERT_TRUE(position.has_value()) << position.error().display();
  const Position& p = *position;
  EXPECT_EQ(p.uid, "p-1");
  EXPECT_EQ(p.account_id, "ACC1");
  ASSERT_TRUE(p.position_key.has_value());
  // The id inside the nested key follows the same rule as the top-level ids: the number 4412
  // becomes text.
  EXPECT_EQ(p.position_key->instrument_id, "4412");
  EXPECT_EQ(p.position_key->position_code, "PC-9");
  EXPECT_EQ(p.quantity, -200.0);
  EXPECT_EQ(p.cost, -37450.5);
  EXPECT_EQ(p.cost_basis, 187.25);
  EXPECT_EQ(p.open_cost, 1.5);
  EXPECT_EQ(p.margin_rate, 0.25);
  EXPECT_EQ(p.time, 1700000000000);
  EXPECT_EQ(p.modified_time, 1700000000500);
  EXPECT_EQ(p.user_login, "trader");
  // The content of `takeProfit` is not interpreted; the whole object is stored as it was parsed.
  EXPECT_EQ(p.take_profit, must_parse(R"({"price": 190})"));
  // A null here gives an empty optional, not an optional that holds a JSON null, so callers need
  // only one check for absence.
  EXPECT_EQ(p.stop_loss, std::nullopt);
  EXPECT_EQ(p.symbol, "AAPL");
}

// Mixes the kinds an instrument uses: an id given as a number, small integers for the precisions,
// reals for the sizes, a flag and a map of texts.
TEST(InstrumentFromJson, ReadsEveryFieldUnderItsKey) {
  const auto instrument = instrument_from_json(must_parse(R"({
    "id": 4412, "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK",
    "subtype": "COMMON", "currency": "USD", "currencyPrecision": 2, "precision": 4,
    "pipsSize": 0.01, "quantityIncrement": 1, "quantityPrecision": 0,
    "priceIncrement": 0.0001, "lotSize": 1, "multiplier": 1.0, "open": true,
    "tradingHours": "09:30-16:00",
    "additionalFields": {"shortable": "true", "exchange": "NASDAQ"}})"));
  ASSERT_TRUE(instrument.has_value()) << instrument.error().display();
  const Instrument& i = *instrument;
  EXPECT_EQ(i.id, "4412");
  EXPECT_EQ(i.symbol, "AAPL");
  EXPECT_EQ(i.description, "Apple Inc.");
  EXPECT_EQ(i.instrument_type, "STOCK");
  EXPECT_EQ(i.subtype, "COMMON");
  EXPECT_EQ(i.currency, "USD");
  EXPECT_EQ(i.currency_precision, 2);
  EXPECT_EQ(i.precision, 4);
  EXPECT_EQ(i.pips_size, 0.01);
  EXPECT_EQ(i.quantity_increment, 1.0);
  // A precision of 0 is a real value and has to stay distinguishable from an absent one.
  EXPECT_EQ(i.quantity_precision, 0);
  EXPECT_EQ(i.price_increment, 0.0001);
  EXPECT_EQ(i.lot_size, 1.0);
  EXPECT_EQ(i.multiplier, 1.0);
  EXPECT_EQ(i.open, true);
  EXPECT_EQ(i.trading_hours, "09:30-16:00");
  // The values in this map stay text, so "true" is not turned into a flag. The map sorts its keys,
  // so the order in the document does not matter.
  const std::map<std::string, std::string> fields = {{"shortable", "true"}, {"exchange", "NASDAQ"}};
  EXPECT_EQ(i.additional_fields, fields);
}

// The twelve keys carry twelve different values, so a field read from a neighbour's key gives a
// mismatch at its index.
TEST(AccountMetricsFromJson, ReadsTwelveReals) {
  const auto metrics = account_metrics_from_json(must_parse(R"({
    "availableFunds": 1, "openPl": -2.5, "equity": 3, "initialMargin": 4,
    "maintenanceMargin": 5, "netLiquidation": 6, "cashWithoutLoan": 7,
    "stockBuyingPower": 8, "settledFunds": 9, "dayClosedPl": 10, "dayNetPl": 11,
    "dayOpenPl": 12.25})"));
  ASSERT_TRUE(metrics.has_value()) << metrics.error().display();
  const AccountMetrics& m = *metrics;
  // The members are listed in the order of the keys in the document, and `expected` uses the same
  // order. A new metric needs an entry in the document, in both arrays and in the loop bound.
  const std::optional<double> got[] = {m.available_funds,
                                       m.open_pl,
                                       m.equity,
                                       m.initial_margin,
                                       m.maintenance_margin,
                                       m.net_liquidation,
                                       m.cash_without_loan,
                                       m.stock_buying_power,
                                       m.settled_funds,
                                       m.day_closed_pl,
                                       m.day_net_pl,
                                       m.day_open_pl};
  const double expected[] = {1, -2.5, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.25};
  for (std::size_t k = 0; k < 12; ++k) {
    // Adds the index to a failure message, since the comparison itself does not tell which metric
    // it concerns.
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k], expected[k]);
  }
}

// Null and a key that is not there mean the same: the field stays absent and the record still
// reads. Keys match exactly, so `Account` and `order_id` are unknown keys, and unknown keys are
// ignored however deep their content is.
TEST(RecordsFromJson, NullMissingAndUnknownKeysLeaveFieldsAbsent) {
  const auto order = order_from_json(must_parse(R"({
    "account": null, "orderId": null, "version": null, "finalStatus": null, "legs": null,
    "quantity": null, "instruments": null, "createdTime": null,
    "Account": "wrong case", "order_id": "1", "extra": {"deep": [1, {"x": true}]}})"));
  ASSERT_TRUE(order.has_value()) << order.error().display();
  EXPECT_EQ(order->account, std::nullopt);
  EXPECT_EQ(order->order_id, std::nullopt);
  EXPECT_EQ(order->version, std::nullopt);
  EXPECT_EQ(order->final_status, std::nullopt);
  EXPECT_FALSE(order->legs.has_value());
  EXPECT_EQ(order->quantity, std::nullopt);
  EXPECT_FALSE(order->instruments.has_value());
  EXPECT_EQ(order->created_time, std::nullopt);
  // `status` does not occur in the document at all, while the fields checked above it were null or
  // came under a wrong key.
  EXPECT_EQ(order->status, std::nullopt);

  const auto position =
      position_from_json(must_parse(R"({"positionKey": null, "quantity": null, "Symbol": "X"})"));
  ASSERT_TRUE(position.has_value()) << position.error().display();
  // A null key object leaves the whole key absent; it does not produce a key with two empty
  // fields.
  EXPECT_FALSE(position->position_key.has_value());
  EXPECT_EQ(position->quantity, std::nullopt);
  EXPECT_EQ(position->symbol, std::nullopt);

  const auto instrument = instrument_from_json(
      must_parse(R"({"additionalFields": null, "precision": null, "open": null})"));
  ASSERT_TRUE(instrument.has_value()) << instrument.error().display();
  EXPECT_FALSE(instrument->additional_fields.has_value());
  EXPECT_EQ(instrument->precision, std::nullopt);
  EXPECT_EQ(instrument->open, std::nullopt);

  // No field is required: an empty object reads as a record with nothing set.
  const auto metrics = account_metrics_from_json(must_parse("{}"));
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->equity, std::nullopt);
}

// The loose reals of an order never fail it; the plain reals of a position do.
TEST(RecordsFromJson, LooseRealsOfAnOrderTolerateWhatPlainRealsRefuse) {
  // One value is read twice, once as the `quantity` of an order and once as that of a position. If
  // `position_error` is null, both must give `in_order`. Otherwise the order must still read, with
  // the field absent, while the position fails with this message.
  struct Case {
    const char* value;
    std::optional<double> in_order;
    const char* position_error;  // nullptr: the position reads too
  };
  // Digits in quotes are not converted: "12.5" as a string leaves the order's quantity absent,
  // although the bare number 12.5 is read. A wrong kind is thus lost silently in an order and
  // reported in a position.
  const Case cases[] = {
      {"12", 12.0, nullptr},
      {"12.5", 12.5, nullptr},
      {"-0.0", -0.0, nullptr},
      {"\"NaN\"", std::nullopt, "invalid type: string \"NaN\", expected a number at `quantity`"},
      {"\"12.5\"", std::nullopt, "invalid type: string \"12.5\", expected a number at `quantity`"},
      {"\"10\"", std::nullopt, "invalid type: string \"10\", expected a number at `quantity`"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected a number at `quantity`"},
      {"[10]", std::nullopt, "invalid type: sequence, expected a number at `quantity`"},
      {"{}", std::nullopt, "invalid type: map, expected a number at `quantity`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The key has the same name in both records, so the same document serves both readers.
    const std::string doc = std::string(R"({"quantity":)") + c.value + "}";
    const auto order = order_from_json(must_parse(doc));
    ASSERT_TRUE(order.has_value()) << order.error().display();
    EXPECT_EQ(order->quantity, c.in_order);
    const auto position = position_from_json(must_parse(doc));
    if (c.position_error == nullptr) {
      ASSERT_TRUE(position.has_value()) << position.error().display();
      EXPECT_EQ(position->quantity, c.in_order);
    } else {
      ASSERT_FALSE(position.has_value());
      EXPECT_EQ(position.error(), Error::json(c.position_error));
    }
  }
}

// An id may arrive as a string or as a number, and both forms must give the same text so that ids
// can be compared. Other kinds do not fail: true and [1,2] are stored as their JSON text. Only
// null leaves the id absent.
TEST(RecordsFromJson, IdTextsAcceptStringsAndNumbersAlike) {
  struct Case {
    const char* value;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"12345", "12345"}, {"\"12345\"", "12345"}, {"null", std::nullopt},
      {"4.5", "4.5"},     {"true", "true"},       {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A std::string is needed here, because two C strings cannot be joined with `+`.
    const std::string v = c.value;
    // `orderId` and `orderChainId` get the same value, which shows that both follow the loose
    // rule. Other texts of an order, such as `account`, refuse a number.
    const auto order =
        order_from_json(must_parse(R"({"orderId":)" + v + R"(,"orderChainId":)" + v + "}"));
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(order->order_id, c.id);
    EXPECT_EQ(order->order_chain_id, c.id);
    const auto instrument = instrument_from_json(must_parse(R"({"id":)" + v + "}"));
    ASSERT_TRUE(instrument.has_value());
    EXPECT_EQ(instrument->id, c.id);
    const auto position =
        position_from_json(must_parse(R"({"positionKey":{"instrumentId":)" + v + "}}"));
    ASSERT_TRUE(position.has_value());
    ASSERT_TRUE(position->position_key.has_value());
    EXPECT_EQ(position->position_key->instrument_id, c.id);
  }
}

// The limits of both widths must be read exactly. Reading 9223372036854775807 through a double
// would round it up to 2^63, which no longer fits the field.
TEST(RecordsFromJson, IntegersAcceptTheirWholeRange) {
  const auto order = order_from_json(must_parse(
      R"({"version":9223372036854775807,"legCount":-9223372036854775808,"createdTime":0})"));
  ASSERT_TRUE(order.has_value()) << order.error().display();
  EXPECT_EQ(order->version, INT64_MAX);
  EXPECT_EQ(order->leg_count, INT64_MIN);
  // The precisions are 32-bit, so their limits are 2147483647 and -2147483648. One step beyond
  // either limit is an error, as the table of wrong kinds below shows.
  const auto instrument = instrument_from_json(must_parse(
      R"({"precision":2147483647,"currencyPrecision":-2147483648,"quantityPrecision":0})"));
  ASSERT_TRUE(instrument.has_value()) << instrument.error().display();
  EXPECT_EQ(instrument->precision, INT32_MAX);
  EXPECT_EQ(instrument->currency_precision, INT32_MIN);
  EXPECT_EQ(instrument->quantity_precision, 0);
}

using Reader = std::function<std::optional<Error>(const Json&)>;

// The record readers return different result types, which one table cannot hold. This wraps a
// reader in a common form that drops the record and returns only the error, or nullopt on success.
// The record type is deduced from the function passed in.
template <typename T>
Reader reader(Result<T> (*read)(const Json&)) {
  // Captures the function pointer by value, because the lambda is stored and called after this
  // function has returned.
  return [read](const Json& value) -> std::optional<Error> {
    auto result = read(value);
    if (result) return std::nullopt;
    return result.error();
  };
}

// One bad field fails the record as a whole; no partly filled record is returned. The message
// gives the kind found, the kind expected and the path to the field.
TEST(RecordsFromJson, AWrongKindFailsTheWholeRecordNamingTheField) {
  // Each reader gets a name here so that the rows of the table can refer to it.
  const Reader order = reader(order_from_json);
  const Reader leg = reader(order_leg_from_json);
  const Reader position = reader(position_from_json);
  const Reader key = reader(position_key_from_json);
  const Reader instrument = reader(instrument_from_json);
  const Reader metrics = reader(account_metrics_from_json);
  struct Case {
    const char* name;
    // Only a reference, so the reader has to live as long as the table.
    const Reader& read;
    const char* text;
    const char* error;
  };
  // A value of the wrong kind is an "invalid type", while an integer out of range is an "invalid
  // value": 2147483648 is an integer, just not an i32. A real is refused for an integer field even
  // when it is whole, as 1.0 is. Paths count list items from 0, so the second leg is `legs[1]`,
  // and an error in the outermost value has no path. In "first wrong field wins", `status` comes
  // first in the text, yet `account` is the one reported.
  const Case cases[] = {
      {"order text", order, R"({"account":5})",
       "invalid type: integer `5`, expected a string at `account`"},
      {"order integer from fraction", order, R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected i64 at `version`"},
      {"order integer from whole real", order, R"({"createdTime":1.0})",
       "invalid type: floating point `1.0`, expected i64 at `createdTime`"},
      {"order integer from string", order, R"({"legCount":"3"})",
       "invalid type: string \"3\", expected i64 at `legCount`"},
      {"order integer too large", order, R"({"modifiedTime":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at `modifiedTime`"},
      {"order flag", order, R"({"finalStatus":"true"})",
       "invalid type: string \"true\", expected a boolean at `finalStatus`"},
      {"order flag from number", order, R"({"finalStatus":1})",
       "invalid type: integer `1`, expected a boolean at `finalStatus`"},
      {"order legs not a list", order, R"({"legs":{"instrument":"A"}})",
       "invalid type: map, expected a sequence at `legs`"},
      {"order leg field", order, R"({"legs":[{"instrument":"A"},{"instrument":7}]})",
       "invalid type: integer `7`, expected a string at `legs[1].instrument`"},
      {"order leg null", order, R"({"legs":[null]})",
       "invalid type: null, expected an object at `legs[0]`"},
      {"order from list", order, R"([{"account":"A"}])",
       "invalid type: sequence, expected an object"},
      {"order from text", order, R"("ACC\n1")",
       "invalid type: string \"ACC\\n1\", expected an object"},
      {"order from null", order, "null", "invalid type: null, expected an object"},
      {"first wrong field wins", order, R"({"status":1,"account":2})",
       "invalid type: integer `2`, expected a string at `account`"},
      {"leg alone", leg, R"({"positionEffect":false})",
       "invalid type: boolean `false`, expected a string at `positionEffect`"},
      {"position real", position, R"({"cost":"10"})",
       "invalid type: string \"10\", expected a number at `cost`"},
      {"position key not an object", position, R"({"positionKey":5})",
       "invalid type: integer `5`, expected an object at `positionKey`"},
      {"position key field", position, R"({"positionKey":{"positionCode":[1]}})",
       "invalid type: sequence, expected a string at `positionKey.positionCode`"},
      {"position integer", position, R"({"time":-1.25})",
       "invalid type: floating point `-1.25`, expected i64 at `time`"},
      {"position key alone", key, "[]", "invalid type: sequence, expected an object"},
      {"instrument small integer above", instrument, R"({"precision":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at `precision`"},
      {"instrument small integer below", instrument, R"({"quantityPrecision":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at `quantityPrecision`"},
      {"instrument small integer from real", instrument, R"({"currencyPrecision":2.0})",
       "invalid type: floating point `2.0`, expected i32 at `currencyPrecision`"},
      {"instrument flag", instrument, R"({"open":"yes"})",
       "invalid type: string \"yes\", expected a boolean at `open`"},
      {"instrument additional field number", instrument, R"({"additionalFields":{"a":"x","b":1}})",
       "invalid type: integer `1`, expected a string at `additionalFields.b`"},
      {"instrument additional field null", instrument, R"({"additionalFields":{"a":null}})",
       "invalid type: null, expected a string at `additionalFields.a`"},
      {"instrument additional fields list", instrument, R"({"additionalFields":["a"]})",
       "invalid type: sequence, expected a map at `additionalFields`"},
      {"metrics real", metrics, R"({"equity":"100.5"})",
       "invalid type: string \"100.5\", expected a number at `equity`"},
      {"metrics from number", metrics, "3", "invalid type: integer `3`, expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.read(must_parse(c.text));
    // If a bad document were accepted there would be no error to dereference, so the test stops
    // here.
    ASSERT_TRUE(error.has_value());
    // Compares complete errors, so the kind has to be a JSON error and the message has to match in
    // full.
    EXPECT_EQ(*error, Error::json(c.error));
  }
}

// A copied order must own its legs, its raw JSON and its texts. If the copy shared any of these,
// the changes below would show through in the original.
TEST(RecordsFromJson, CopiesAreIndependent) {
  auto order = order_from_json(must_parse(
      R"({"orderId":"1","legs":[{"instrument":"A","price":1}],"instruments":{"k":[1]}})"));
  ASSERT_TRUE(order.has_value());
  // A plain copy of the record; from here on only the copy is changed.
  Order copy = *order;
  (*copy.legs)[0].instrument = "B";
  (*copy.legs)[0].price = 2.0;
  (*copy.instruments)["k"].push_back(2);
  // Turns the copy's id into "19", while the original must still read "1".
  copy.order_id->append("9");
  EXPECT_EQ((*order->legs)[0].instrument, "A");
  EXPECT_EQ((*order->legs)[0].price, 1.0);
  EXPECT_EQ(order->instruments->at("k").size(), 1u);
  EXPECT_EQ(order->order_id, "1");
}

// The text form is the enumerator's own name with its capital letter, not an upper-case word like
// those used for orders. The six values are listed by hand, so a new status needs a row here.
TEST(ShortLocateStatus, TextFormIsTheWord) {
  const std::pair<ShortLocateStatus, const char*> cases[] = {
      {ShortLocateStatus::Pending, "Pending"},   {ShortLocateStatus::Quoted, "Quoted"},
      {ShortLocateStatus::Accepted, "Accepted"}, {ShortLocateStatus::Declined, "Declined"},
      {ShortLocateStatus::Expired, "Expired"},   {ShortLocateStatus::Failed, "Failed"},
  };
  for (const auto& [status, word] : cases) EXPECT_EQ(to_string(status), word);
}

}  // namespace
}  // namespace quorell
