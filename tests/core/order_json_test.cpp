// The JSON text of an Order as the journal stores it, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "error_printer.hpp"
#include "json_read.hpp"
#include "json_write.hpp"
#include "types.hpp"

namespace quorell {
namespace {

// An unset field still gets its key, with null as the value, so the 23 keys and their order hold
// for an order of any content. `tif` and `timeInForce` are two separate keys. A `rejectReason` key
// does not appear here because it is the one that is left out when unset.
TEST(OrderToJson, EmptyOrderWritesAll23KeysAsNull) {
  EXPECT_EQ(order_to_json(Order{}),
            R"({"account":null,"orderId":null,"orderCode":null,"version":null,)"
            R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
            R"("instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
            R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
            R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
            R"("remainingQuantity":null,"timeInForce":null})");
}

// Fills the fields behind the 23 fixed keys with values that are awkward to write: quotes, a
// backslash, control characters, a negative integer, NaN and infinity. Two tests share it, so a
// changed value here must also be changed in the expected text of FullOrderByteForByte.
Order full_order() {
  Order o;
  o.account = "ACC1";
  o.order_id = "42";
  o.order_code = "OC \"quoted\"";
  o.version = -3;
  // The string holds three characters, c, a backslash and 1. The writer doubles the backslash, so
  // the JSON shows two.
  o.client_order_id = "c\\1";
  o.action_code = "NEW";
  o.leg_count = 2;
  o.order_type = "LIMIT";
  o.instrument = "AAPL";
  o.status = "PARTIALLY_FILLED";
  o.final_status = true;
  o.side = "SELL";
  o.tif = "DAY";
  OrderLeg first;
  first.instrument = "AAPL";
  first.position_effect = "CLOSING";
  first.price = 187.25;
  first.leg_ratio = 1.0;
  first.quantity = 100.0;
  first.filled_quantity = 0.0;
  first.remaining_quantity = 100.0;
  // JSON has no NaN, so this comes out as null, just like a field that was never set.
  first.average_price = std::numeric_limits<double>::quiet_NaN();
  // The second leg is left empty to show that a leg also writes its eight keys as null and does
  // not shrink to an empty object.
  o.legs = std::vector<OrderLeg>{first, OrderLeg{}};
  o.issue_time = "2023-11-14T22:13:20Z";
  o.transaction_time = "line\nbreak\ttab";
  o.order_chain_id = "7";
  o.quantity = 100.0;
  // The sum is not exactly 0.3 in binary. It has to be written as 0.30000000000000004, because
  // fewer digits would read back as a different double.
  o.limit_price = 0.1 + 0.2;
  o.average_price = std::numeric_limits<double>::infinity();
  // A whole real keeps its decimal point and gets no exponent: 1e6 is written as 1000000.0.
  o.filled_quantity = 1e6;
  o.remaining_quantity = -0.5;
  o.time_in_force = "GTC";
  // Never written.
  o.instruments = Json::array({1, 2});
  // The reader does fill these times and `instruments`, but the writer leaves them out, so setting
  // them here proves that they do not leak into the text.
  o.created_time = 1;
  o.modified_time = 2;
  o.last_fill_time = 3;
  return o;
}

// Inside the raw strings a backslash stands for itself, so `\n` below means the two characters the
// writer must emit, not a line break. The pieces join with nothing between them, which also fixes
// that the text has no blanks after commas or colons.
TEST(OrderToJson, FullOrderByteForByte) {
  EXPECT_EQ(order_to_json(full_order()),
            R"({"account":"ACC1","orderId":"42","orderCode":"OC \"quoted\"","version":-3,)"
            R"("clientOrderId":"c\\1","actionCode":"NEW","legCount":2,"type":"LIMIT",)"
            R"("instrument":"AAPL","status":"PARTIALLY_FILLED","finalStatus":true,"side":"SELL",)"
            R"("tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"CLOSING","price":187.25,)"
            R"("legRatio":1.0,"quantity":100.0,"filledQuantity":0.0,"remainingQuantity":100.0,)"
            R"("averagePrice":null},{"instrument":null,"positionEffect":null,"price":null,)"
            R"("legRatio":null,"quantity":null,"filledQuantity":null,"remainingQuantity":null,)"
            R"("averagePrice":null}],"issueTime":"2023-11-14T22:13:20Z",)"
            R"("transactionTime":"line\nbreak\ttab","orderChainId":"7","quantity":100.0,)"
            R"("limitPrice":0.30000000000000004,"averagePrice":null,"filledQuantity":1000000.0,)"
            R"("remainingQuantity":-0.5,"timeInForce":"GTC"})");
}

// A broker's rejection reason follows the fixed keys, only when there is one.
TEST(OrderToJson, RejectReasonOnlyWhenPresent) {
  Order o;
  o.status = "REJECTED";
  // Without a reason the key itself is absent, unlike the fixed keys, which would show null.
  EXPECT_EQ(order_to_json(o).find("rejectReason"), std::string::npos);
  o.reject_reason = "TWS error 201: Order rejected - reason:\"margin\"";
  const std::string text = order_to_json(o);
  // The tail starts at the last fixed key and ends with the closing brace, so a match proves that
  // the reason comes directly after `timeInForce` and that nothing follows it.
  const std::string tail = R"("timeInForce":null,"rejectReason":"TWS error 201: Order rejected - reason:\"margin\""})";
  // The sizes are unsigned: if the text were shorter than the tail, the subtraction below would
  // wrap round and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Values that are easily confused with an absent field: false must stay false and an empty list
// must stay `[]`, while NaN and minus infinity do become null.
TEST(OrderToJson, NonFiniteRealsAndEmptyLegs) {
  Order o;
  o.limit_price = std::nan("");
  o.quantity = -std::numeric_limits<double>::infinity();
  o.final_status = false;
  o.legs = std::vector<OrderLeg>{};
  const std::string text = order_to_json(o);
  EXPECT_NE(text.find(R"("limitPrice":null)"), std::string::npos) << text;
  // The opening quote in the pattern matters: it keeps the search from matching the end of a
  // longer key. The legs are empty, so no leg can supply a `quantity` key either.
  EXPECT_NE(text.find(R"("quantity":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("finalStatus":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("legs":[])"), std::string::npos) << text;
}

// What the journal stores must read back as the same order.
TEST(OrderToJson, WrittenTextReadsBackToTheSameText) {
  // The comparison is between two texts, not two orders, because NaN and infinity are written as
  // null and come back as absent fields. Writing those absent fields gives null again, so the
  // texts agree.
  Order o = full_order();
  // The writer skips these four fields, so they are cleared to leave in the order only what the
  // text can carry.
  o.instruments.reset();
  o.created_time.reset();
  o.modified_time.reset();
  o.last_fill_time.reset();
  using namespace std::string_literals;
  // The `s` suffix keeps the whole literal. As a plain C string it would end at the zero byte and
  // the account would be just "nul".
  o.account = "nul\0byte \x01 \x7f caf\xC3\xA9 \xF0\x9F\x93\x88"s;
  const std::string text = order_to_json(o);
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  const auto again = order_from_json(*parsed);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Equal texts alone would not notice a character lost in the first write, so the account is also
  // compared with the original string.
  EXPECT_EQ(again->account, o.account);
  EXPECT_EQ(order_to_json(*again), text);
}

// Each case gives the raw bytes and the complete JSON string, quotes included, that must be
// appended to an empty buffer.
TEST(AppendJsonString, EscapesControlsAndRepairsBrokenUtf8) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // Whatever the input bytes were, the result must be JSON that the project's own parser
    // accepts.
    EXPECT_TRUE(parse_json(out).has_value());
  }
}

}  // namespace
}  // namespace quorell
