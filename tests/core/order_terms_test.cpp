// The order terms' words: every value reads back from its own word, and any
// other text is a configuration error that quotes it and lists the words.
#include <gtest/gtest.h>

#include <string>

#include "order_terms.hpp"

namespace quorell::trading {
namespace {

// The loops check that writing and reading agree, but they would still pass if both sides changed
// a word together. The literal comparisons at the end catch that. The enumerators are listed by
// hand, so a new one is not covered until it is added to its loop.
TEST(OrderTerms, EachWordReadsBackAsItsValue) {
  for (Side side : {Side::Buy, Side::Sell}) {
    auto read = parse_side(side_text(side));
    // This has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(read) << side_text(side);
    EXPECT_EQ(*read, side);
  }
  for (OrderType type : {OrderType::Market, OrderType::Limit}) {
    auto read = parse_order_type(order_type_text(type));
    ASSERT_TRUE(read) << order_type_text(type);
    EXPECT_EQ(*read, type);
  }
  for (TimeInForce tif : {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc}) {
    auto read = parse_time_in_force(time_in_force_text(tif));
    ASSERT_TRUE(read) << time_in_force_text(tif);
    EXPECT_EQ(*read, tif);
  }
  // The words themselves are the brokers' words: a change here changes the wire.
  EXPECT_EQ(side_text(Side::Buy), "BUY");
  EXPECT_EQ(side_text(Side::Sell), "SELL");
  EXPECT_EQ(order_type_text(OrderType::Market), "MARKET");
  EXPECT_EQ(order_type_text(OrderType::Limit), "LIMIT");
  EXPECT_EQ(time_in_force_text(TimeInForce::Day), "DAY");
  EXPECT_EQ(time_in_force_text(TimeInForce::Gtc), "GTC");
  EXPECT_EQ(time_in_force_text(TimeInForce::Ioc), "IOC");
}

// The refused text is quoted exactly as given, without trimming or change of case, so that a stray
// blank shows up in the message.
TEST(OrderTerms, OtherTextsAreConfigurationErrorsNamingTheWordsTaken) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The order in which the words are listed is part of the expected message.
  const std::string sides = "expected one of `BUY`, `SELL`";
  const std::string types = "expected one of `MARKET`, `LIMIT`";
  const std::string tifs = "expected one of `DAY`, `GTC`, `IOC`";
  // Matching is exact over the whole text: `buy` fails on case, `BUY ` and ` DAY` on a blank, and
  // `STOP_LIMIT` even though it ends in a valid word. Empty text is refused like any other and
  // shows as an empty pair of quotes.
  const Case cases[] = {
      {"side", "buy", "unknown order side `buy`, " + sides},
      {"side", "SHORT", "unknown order side `SHORT`, " + sides},
      {"side", "", "unknown order side ``, " + sides},
      {"side", "BUY ", "unknown order side `BUY `, " + sides},
      {"type", "limit", "unknown order type `limit`, " + types},
      {"type", "STOP_LIMIT", "unknown order type `STOP_LIMIT`, " + types},
      {"type", "LMT", "unknown order type `LMT`, " + types},
      {"tif", "gtc", "unknown time in force `gtc`, " + tifs},
      {"tif", " DAY", "unknown time in force ` DAY`, " + tifs},
      {"tif", "FOK", "unknown time in force `FOK`, " + tifs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " '" + c.text + "'");
    // The three parsers return different result types, so the error is copied into one variable
    // for the common checks below. It starts with a kind other than Config, so a value that was
    // never overwritten could not pass.
    Error error = Error::io("not read");
    // `what` is a C string, and comparing it directly with a literal would compare addresses,
    // hence the conversion.
    if (std::string(c.what) == "side") {
      auto read = parse_side(c.text);
      ASSERT_FALSE(read);
      error = read.error();
    } else if (std::string(c.what) == "type") {
      auto read = parse_order_type(c.text);
      ASSERT_FALSE(read);
      error = read.error();
    } else {
      // This branch takes every case whose `what` is neither "side" nor "type", so a misspelt
      // label would also end up here.
      auto read = parse_time_in_force(c.text);
      ASSERT_FALSE(read);
      error = read.error();
    }
    EXPECT_EQ(error.kind(), ErrorKind::Config);
    EXPECT_EQ(error.text(), c.expected);
  }
}

}  // namespace
}  // namespace quorell::trading
