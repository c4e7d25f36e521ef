// Atmosphere framing and the shapes of the pushed JSON the simulator writes.
#include <gtest/gtest.h>

#include "dx_messages.hpp"
#include "http_types.hpp"

namespace quorell::sim {
namespace {

TEST(Framing, LengthsCountUtf16CodeUnitsLikeTheBrowser) {
  struct Case {
    std::string text;
    // Expected length in UTF-16 code units, not bytes. The mixed row is 1 + 1 + 2 + 1 = 5 units
    // although its text takes 1 + 3 + 4 + 1 = 9 bytes.
    size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},          // é: two bytes, one unit
      {"\xE2\x82\xAC", 1},      // €: three bytes, one unit
      {"\xF0\x9F\x98\x80", 2},  // an emoji: four bytes, a surrogate pair
      {"a\xE2\x82\xAC\xF0\x9F\x98\x80z", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16_length(c.text), c.units);
  }
  // The number before the bar is the payload's UTF-16 length: eight ASCII characters plus one for
  // the euro sign make 9, where a byte count would give 11.
  EXPECT_EQ(atmosphere_frame("{\"d\":\"\xE2\x82\xAC\"}"), "9|{\"d\":\"\xE2\x82\xAC\"}");
}

TEST(Framing, EnvelopeKeysAreSortedAndOrdersLeaveDerivedFieldsToTheClient) {
  SimOrder o;
  o.id = 42;
  o.account = "SIM-PAPER-1";
  o.symbol = "AAPL";
  o.side = "SELL";
  o.type = "LIMIT";
  o.tif = "GTC";
  o.quantity = 10;
  o.limit_price = 12.5;
  o.created_ms = 1700000000123;
  o.modified_ms = 1700000000123;
  const nlohmann::json j = order_json(o);
  // Direction travels in the sign: a SELL of 10 is written as -10, which is why no separate side
  // key is needed.
  EXPECT_EQ(j["quantity"], -10.0);
  EXPECT_EQ(j["orderId"], 42);
  EXPECT_EQ(j["orderChainId"], 42);
  EXPECT_EQ(j["status"], "WORKING");
  EXPECT_EQ(j["finalStatus"], false);
  EXPECT_EQ(j["timeInForce"], "GTC");
  EXPECT_EQ(j["limitPrice"], 12.5);
  EXPECT_TRUE(j["averagePrice"].is_null());
  for (const char* derived : {"side", "tif", "issueTime", "transactionTime", "lastFillTime"}) {
    EXPECT_FALSE(j.contains(derived)) << derived;
  }
  // The exact text can be compared because nlohmann::json keeps object keys in sorted order,
  // whatever order they were set in.
  const std::string text = envelope("ORDERS", "SIM-PAPER-1", nlohmann::json::array()).dump();
  EXPECT_EQ(text, "{\"accountId\":\"SIM-PAPER-1\",\"body\":[],\"type\":\"ORDERS\"}");
}

TEST(HttpHelpers, QueriesAndCookiesDecode) {
  const ParsedTarget t = parse_target("/api/x?accountId=A%20B&symbol=BRK.B&flag&e=a%2Bb+c");
  EXPECT_EQ(t.path, "/api/x");
  ASSERT_NE(t.param("accountId"), nullptr);
  EXPECT_EQ(*t.param("accountId"), "A B");
  EXPECT_EQ(*t.param("symbol"), "BRK.B");
  // A key without an equals sign is present with an empty value, while an absent key gives a null
  // pointer.
  EXPECT_EQ(*t.param("flag"), "");
  EXPECT_EQ(*t.param("e"), "a+b c");
  EXPECT_EQ(t.param("missing"), nullptr);
  // An incomplete escape is kept as literal text instead of being dropped or failing.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(cookie_value("a=1; JSESSIONID=xyz; b=", "JSESSIONID"), "xyz");
  EXPECT_EQ(cookie_value("a=1;  b = 2 ", "b"), "2");
  // Cookie names must match whole, so "ab" does not answer for "a", and no match gives an empty
  // string.
  EXPECT_EQ(cookie_value("ab=1", "a"), "");
}

}  // namespace
}  // namespace quorell::sim
