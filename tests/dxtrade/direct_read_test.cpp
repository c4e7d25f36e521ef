// The direct envelope reader: plain envelopes go straight into their
// messages with the document reader's meaning; anything the document reader
// refuses or words an error for is refused, so that text takes the document
// way. The frame parser uses the direct reader while diagnostics are off.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "decode_support.hpp"
#include "dxtrade/message_read.hpp"
#include "dxtrade/ws.hpp"
#include "json_read.hpp"

namespace quorell::dxtrade {
namespace {

// Mixes fields the quote reader uses with ones it must step over: "extra" nests an array and an
// object, and the fields after it must still be read correctly.
TEST(DirectRead, QuotesAndTradesAsTheDocumentReaderHasThem) {
  auto quotes = read_message_direct(
      R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":189.5,"ask":190,"markPrice":189.75,)"
      R"("date":1700000000000,"extra":{"deep":[1,{"x":null}]}},{"bid":1},)"
      R"({"symbol":"M\u0053FT","bid":null,"date":-0}]})");
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(quotes.has_value());
  const auto& list = std::get<message::Quotes>(*quotes).quotes;
  // Three entries go in and two come out: {"bid":1} has no symbol and is left out without spoiling
  // its neighbours.
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].symbol, "AAPL");
  EXPECT_EQ(list[0].bid, 189.5);
  EXPECT_EQ(list[0].ask, 190.0);
  // A quote's last price comes from "markPrice" and its time from "date"; the trade below takes
  // them from "last" and "time".
  EXPECT_EQ(list[0].last, 189.75);
  EXPECT_EQ(list[0].time, 1700000000000);
  EXPECT_EQ(list[1].symbol, "MSFT");
  EXPECT_FALSE(list[1].bid.has_value());
  // "-0" counts as an integer, so it is accepted for a time and gives 0.
  EXPECT_EQ(list[1].time, 0);

  auto trades = read_message_direct(
      R"({"type":"TRADE","body":[{"symbol":"X","last":2.5,"volume":3,"time":7}]})");
  ASSERT_TRUE(trades.has_value());
  const auto& ticks = std::get<message::Trades>(*trades).quotes;
  ASSERT_EQ(ticks.size(), 1U);
  EXPECT_FALSE(ticks[0].bid.has_value());
  EXPECT_EQ(ticks[0].last, 2.5);
  EXPECT_EQ(ticks[0].time, 7);
}

// Four entries go in. The one with an empty orderId and the one with none are dropped; 101 and
// "X-9" stay, which is enough for the message to be read as orders.
TEST(DirectRead, OrdersAreNormalisedAndOrdersWithoutUsableIdsLeftOut) {
  auto read = read_message_direct(
      R"({"type":"ORDERS","accountId":"ACC-1","body":[)"
      R"({"orderId":101,"quantity":-5,"timeInForce":"DAY","instruments":{"MSFT":2,"AAPL":1},)"
      R"("createdTime":1700000000123,"legs":[{"instrument":"AAPL","price":"NaN","quantity":5}]},)"
      R"({"orderId":"","quantity":1},{"quantity":2},{"orderId":"X-9","account":"OTHER"}]})");
  ASSERT_TRUE(read.has_value());
  const auto& orders = std::get<message::Orders>(*read);
  EXPECT_EQ(orders.account_id, "ACC-1");
  ASSERT_EQ(orders.orders.size(), 2U);
  const Order& first = orders.orders[0];
  // The number 101 becomes the text "101", and the order, naming no account itself, takes ACC-1
  // from the envelope. The second order names OTHER and keeps it.
  EXPECT_EQ(first.order_id, "101");
  EXPECT_EQ(first.account, "ACC-1");
  EXPECT_EQ(first.instrument, "AAPL");
  // The text gives no side; the negative quantity -5 makes it a SELL.
  EXPECT_EQ(first.side, "SELL");
  EXPECT_EQ(first.tif, "DAY");
  // 1700000000123 is in milliseconds; the odd 123 ms are dropped from the formatted time.
  EXPECT_EQ(first.issue_time, "2023-11-14T22:13:20Z");
  ASSERT_TRUE(first.legs.has_value());
  ASSERT_EQ(first.legs->size(), 1U);
  // A price sent as the string "NaN" leaves the leg without a price, while the leg and its
  // quantity are kept.
  EXPECT_FALSE((*first.legs)[0].price.has_value());
  EXPECT_EQ((*first.legs)[0].quantity, 5.0);
  EXPECT_EQ(orders.orders[1].order_id, "X-9");
  EXPECT_EQ(orders.orders[1].account, "OTHER");
}

// The first text also puts "body" before "type", so the reader cannot count on knowing the kind
// when it reaches the body.
TEST(DirectRead, NumbersKeepTheDocumentReadersKinds) {
  // Too large for 64 bits: a real, as the document reader has it.
  auto metrics = read_message_direct(
      R"({"body":{"allMetrics":{"equity":18446744073709551616,"openPl":-9223372036854775809,)"
      R"("dayNetPl":-0}},"type":"ACCOUNT_METRICS","accountId":12})");
  ASSERT_TRUE(metrics.has_value());
  const auto& m = std::get<message::AccountMetrics>(*metrics);
  EXPECT_EQ(m.account_id, "12");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The openPl value
  // is one below the smallest signed one and rounds to -2^63 as a double.
  EXPECT_EQ(m.metrics.equity, 18446744073709551616.0);
  EXPECT_EQ(m.metrics.open_pl, -9223372036854775808.0);
  ASSERT_TRUE(m.metrics.day_net_pl.has_value());
  // Long fractions round as the document reader rounds them.
  auto long_fraction = read_message_direct(
      R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":0.2184467440737095516165,)"
      R"("openPl":0.1000000000000000055511151231257827}}})");
  ASSERT_TRUE(long_fraction.has_value());
  // EXPECT_EQ compares doubles exactly, so a reader that rounded the last bit differently from the
  // compiler's own literal would fail here.
  EXPECT_EQ(std::get<message::AccountMetrics>(*long_fraction).metrics.equity,
            0.2184467440737095516165);
  EXPECT_EQ(std::get<message::AccountMetrics>(*long_fraction).metrics.open_pl,
            0.1000000000000000055511151231257827);
  // "-0" is the integer zero, so no negative zero appears.
  EXPECT_FALSE(std::signbit(*m.metrics.day_net_pl));

  // Values kept as JSON must keep their number kind: 1 and 1.0 are equal in value but have to be
  // written back differently. The time is the largest signed 64-bit integer, which a detour
  // through a double would change.
  auto positions = read_message_direct(
      R"({"type":"POSITIONS","accountId":"A","body":[{"uid":"P","takeProfit":{"p":1,"q":1.0},)"
      R"("positionKey":{"instrumentId":1.5},"time":9223372036854775807}]})");
  ASSERT_TRUE(positions.has_value());
  const auto& p = std::get<message::Positions>(*positions).positions.at(0);
  EXPECT_EQ(p.take_profit->dump(), R"({"p":1,"q":1.0})");
  EXPECT_EQ(p.position_key->instrument_id, "1.5");
  EXPECT_EQ(p.time, 9223372036854775807);
}

// Gives `levels` arrays inside one another, the innermost empty: nested(2) is "[[]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// One text that both readers get. The direct reader must refuse it in each case, and
// document_error selects what is then expected of the document way.
struct RefusedCase {
  const char* name;
  std::string text;
  // What the document way makes of it: its parse error, or "" when it
  // parses and the body falls back to an unknown message.
  std::string document_error;
};

// Refusing is the direct reader's way of handing a text over, so each case also pins what the
// document way then gives: an exact error or an unknown message.
TEST(DirectRead, RefusesWhatTheDocumentReaderRefusesOrWordsAnErrorFor) {
  // The envelope at 1, the body at 2, an entry at 3: the quote's "x" holds
  // containers from 4 on.
  const std::string deep_ok =
      R"({"type":"QUOTE","body":[{"symbol":"A","x":)" + nested(JSON_MAX_DEPTH - 3) + "}]}";
  // Shows that the deepest allowed nesting is read, so the "too deep" case below, one level
  // deeper, is refused for its depth and not for its shape.
  ASSERT_TRUE(read_message_direct(deep_ok).has_value());

  const std::vector<RefusedCase> cases = {
      {"repeated key", R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"bid":2}]})",
       "duplicate field `bid`"},
      {"repeated key in a skipped value",
       R"({"type":"QUOTE","body":[{"symbol":"A","x":{"y":1,"\u0079":2}}]})",
       "duplicate field `y`"},
      {"repeated envelope key", R"({"type":"QUOTE","type":"QUOTE","body":[]})",
       "duplicate field `type`"},
      {"too deep", R"({"type":"QUOTE","body":[{"symbol":"A","x":)" + nested(JSON_MAX_DEPTH - 2) +
                       "}]}",
       "recursion limit exceeded"},
      {"wrong kind", R"({"type":"QUOTE","body":[{"symbol":"A","bid":"1"}]})", ""},
      {"integer past i64", R"({"type":"ORDERS","body":[{"orderId":1,"version":9223372036854775808}]})",
       ""},
      {"real where an integer goes", R"({"type":"QUOTE","body":[{"symbol":"A","date":1.0}]})", ""},
      {"only unusable order ids", R"({"type":"ORDERS","body":[{"orderId":""},{"orderId":1.5}]})",
       ""},
      {"body of the wrong kind", R"({"type":"POSITIONS","body":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_message_direct(c.text).has_value());
    auto document = parse_envelope(c.text);
    if (c.document_error.empty()) {
      ASSERT_TRUE(document.has_value());
      // into_message is called on an rvalue, so the envelope is moved from and not used
      // afterwards.
      EXPECT_TRUE(
          std::holds_alternative<message::Unknown>(std::move(*document).into_message()));
    } else {
      ASSERT_FALSE(document.has_value());
      // text() is the bare wording; display() puts "JSON error: " in front of it.
      EXPECT_EQ(document.error().text(), c.document_error);
    }
  }
}

// Here neither reader may accept the text. Only the refusal is checked, not the wording.
TEST(DirectRead, RefusesBrokenTextTheDocumentReaderRejects) {
  const std::vector<std::string> broken = {
      "{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"\xC3\x28\"}]}",
      "{\"type\":\"QUOTE\",\"body\":[{\"symbol\":\"a\x01\"}]}",
      R"({"type":"QUOTE","body":[{"symbol":"\uD800"}]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","x":1e400}]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","x":nul}]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","x":01}]})",
      R"({"type":"QUOTE","body":[]} x)",
      R"({"type":"QUOTE","body":[]}})",
      R"({"type":"QUOTE","body":[1,]})",
      R"({"type":7,"body":[]})",
      R"({"body":[]})",
      "[]",
      "",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_message_direct(text).has_value());
    auto document = parse_envelope(text);
    EXPECT_FALSE(document.has_value());
  }
}

TEST(DirectRead, TextTheDocumentReaderAloneAcceptsTakesTheDocumentWay) {
  // The JSON library ends a text at a NUL byte; the direct reader refuses
  // it, so such a frame part still decodes as it always did.
  const std::string text = std::string(R"({"type":"SUMMARY","body":[]})") + '\0' + "tail";
  EXPECT_FALSE(read_message_direct(text).has_value());
  ASSERT_TRUE(parse_envelope(text).has_value());
  // The frame parser has to give the summary message although the direct reader refused the same
  // text.
  auto messages = parse_atmosphere_frame(text).second;
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<message::Summaries>(messages[0]));
}

TEST(DirectRead, AByteOrderMarkAndSurroundingSpaceAreAcceptedAsTheDocumentReaderDoes) {
  // \xEF\xBB\xBF is the UTF-8 byte order mark. It is followed by a space, and the text ends in a
  // line feed and a space.
  const std::string text = "\xEF\xBB\xBF {\"type\":\"SUMMARY\",\"body\":[{\"symbol\":\"A\"}]}\n ";
  ASSERT_TRUE(parse_envelope(text).has_value());
  auto read = read_message_direct(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(std::holds_alternative<message::Summaries>(*read));
}

TEST(DirectRead, OtherKindsAreDecodedFromTheDocumentValue) {
  auto read = read_message_direct(
      R"({"type":"USER_SETTINGS","body":{"settings":{"k":"v","w":"x"}}})");
  ASSERT_TRUE(read.has_value());
  const auto& settings = std::get<message::UserSettings>(*read).settings;
  EXPECT_EQ(settings.size(), 2U);
  EXPECT_EQ(settings.at("w"), "x");

  auto unknown = read_message_direct(R"({"type":"NEWS","accountId":[1],"body":{"a":[true]}})");
  ASSERT_TRUE(unknown.has_value());
  const auto& u = std::get<message::Unknown>(*unknown);
  // An accountId that is not a string is kept as its JSON text, here "[1]", and the unknown body
  // stays whole.
  EXPECT_EQ(u.account_id, "[1]");
  EXPECT_EQ(u.body.dump(), R"({"a":[true]})");
}

TEST(DirectRead, InstrumentAnswersGiveTheDocumentReadersRecordOrError) {
  auto plain = instrument_from_text(
      R"({"id":1001,"symbol":"AAPL","precision":2,"additionalFields":{"a":"b"},"open":true})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->id, "1001");
  EXPECT_EQ(plain->precision, 2);
  EXPECT_EQ(plain->additional_fields->at("a"), "b");

  // 2147483648 is 2^31, one more than a signed 32-bit integer holds. The error must name both the
  // value and the field.
  auto wide = instrument_from_text(R"({"precision":2147483648})");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().text(),
            "invalid value: integer `2147483648`, expected i32 at `precision`");
  auto repeated = instrument_from_text(R"({"symbol":"A","symbol":"B"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text(), "duplicate field `symbol`");
}

TEST(DirectRead, FramesWithMultiByteTextKeepTheirLengthsInUtf16Units) {
  // "é" is two bytes and one unit; "😀" four bytes and two units.
  const std::string first = R"({"type":"QUOTE","body":[{"symbol":"é|😀","bid":1}]})";
  const std::string second = R"({"type":"QUOTE","body":[{"symbol":"B","bid":2}]})";
  // The prefix counts UTF-16 units: the first envelope has 54 bytes, less 1 for "é" and 2 for the
  // emoji, so 51. Given 54, the reader would run three characters into the next part's "48|". The
  // bar inside the symbol means that a plain split at "|" would tear the envelope apart.
  const std::string frame = std::to_string(first.size() - 1 - 2) + "|" + first +
                            std::to_string(second.size()) + "|" + second;
  auto messages = parse_atmosphere_frame(frame).second;
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(std::get<message::Quotes>(messages[0]).quotes.at(0).symbol, "é|😀");
  EXPECT_EQ(std::get<message::Quotes>(messages[1]).quotes.at(0).symbol, "B");
}

}  // namespace
}  // namespace quorell::dxtrade
