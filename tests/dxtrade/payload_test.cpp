// The bytes of the DXtrade order, close and subscription bodies and the
// request ids, compared whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "dxtrade/order_payload.hpp"

namespace quorell::dxtrade {
namespace {

using ::testing::MatchesRegex;

OrderRequest limit_buy() {
  OrderRequest r;
  r.symbol = "AAPL";
  r.side = trading::Side::Buy;
  r.quantity = 100;
  r.order_type = trading::OrderType::Limit;
  r.limit_price = 187.25;
  r.time_in_force = trading::TimeInForce::Day;
  return r;
}

TEST(OrderPayload, WholeBodiesForTheOrderVariants) {
  struct Case {
    const char* name;
    OrderRequest request;
    std::string account;
    std::optional<std::string> route;
    std::string expected;
  };
  auto with = [](auto change) {
    OrderRequest r = limit_buy();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"limit buy with route", limit_buy(), "ACC1", "SMART",
       R"({"accountId":"ACC1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","route":"SMART","timeInForce":"DAY"})"},
      {"no account, no route", limit_buy(), "", std::nullopt,
       R"({"accountId":"","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
      {"market ignores the limit price",
       with([](OrderRequest& r) { r.order_type = trading::OrderType::Market; }), "A", std::nullopt,
       R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
      {"good till cancelled", with([](OrderRequest& r) {
         r.time_in_force = trading::TimeInForce::Gtc;
         r.limit_price = 10.0;
       }),
       "A", std::nullopt,
       R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":10.0,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"GTC"})"},
      {"immediate or cancel",
       with([](OrderRequest& r) { r.time_in_force = trading::TimeInForce::Ioc; }), "A",
       std::nullopt,
       R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":187.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"IOC"})"},
      {"limit without a price has none", with([](OrderRequest& r) { r.limit_price.reset(); }), "A",
       std::nullopt,
       R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
      {"sell is negative, instrument id and position effect", with([](OrderRequest& r) {
         r.side = trading::Side::Sell;
         r.instrument_id = "+42";
         r.position_effect = "CLOSING";
         r.limit_price = 0.1 + 0.2;
       }),
       "A", std::nullopt,
       R"({"accountId":"A","directExchange":false,"legs":[{"instrumentId":42,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":0.30000000000000004,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
      {"texts are escaped", with([](OrderRequest& r) {
         r.symbol = "A\"B\\";
         r.order_type = trading::OrderType::Market;
       }),
       "x\ny", std::nullopt,
       R"({"accountId":"x\ny","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"A\"B\\"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
      {"a limit price that is not finite is null",
       with([](OrderRequest& r) { r.limit_price = std::nan(""); }), "A", std::nullopt,
       R"({"accountId":"A","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":null,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-T","timeInForce":"DAY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_payload_json(c.request, c.account, "gwt-uid-1234-T", c.route), c.expected);
  }
}

TEST(OrderPayload, QuantitySignAndForm) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct Case {
    double quantity;
    trading::Side side;
    const char* expected;
  };
  constexpr auto BUY = trading::Side::Buy;
  constexpr auto SELL = trading::Side::Sell;
  const Case cases[] = {
      {100, SELL, "-100"},  {100, BUY, "100"},   {-100, BUY, "100"},
      {-100, SELL, "-100"}, {2.5, BUY, "2.5"},   {2.5, SELL, "-2.5"},
      {0, BUY, "0.0"},      {0, SELL, "0.0"},    {0.125, SELL, "-0.125"},
      {NAN, BUY, "null"},   {INF, SELL, "null"}, {1e15, BUY, "1000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(trading::side_text(c.side)) + " " + std::to_string(c.quantity));
    EXPECT_EQ(quantity_json(c.quantity, c.side), c.expected);
  }
}

TEST(OrderPayload, InstrumentIdParsing) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"42a", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-4", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_instrument_id(text), expected);
  }
}

TEST(OrderPayload, InvalidInstrumentIdsLeaveTheKeyOut) {
  for (const char* id : {"42a", "", "+", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    OrderRequest r = limit_buy();
    r.instrument_id = id;
    EXPECT_EQ(order_payload_json(r, "A", "R", std::nullopt).find("instrumentId"),
              std::string::npos);
  }
}

TEST(RequestId, NumberIsTheUuidModulo9000Plus1000) {
  struct Case {
    Uuid uuid;
    int expected;
  };
  Uuid max;
  max.fill(0xff);
  const Case cases[] = {
      {Uuid{}, 1000},
      {max, 8455},
      {{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40,
        0x00},
       8576},
      {{0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, 9352},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(uuid_text(c.uuid));
    EXPECT_EQ(request_number(c.uuid), c.expected);
  }
}

TEST(RequestId, UuidsAreVersion4InTheirUsualText) {
  EXPECT_EQ(uuid_text({0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14,
                       0x17, 0x40, 0x00}),
            "123e4567-e89b-42d3-a456-426614174000");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string text = uuid_text(random_uuid());
    EXPECT_THAT(
        text, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_THAT(make_request_id("trk"), MatchesRegex("gwt-uid-[1-9][0-9]{3}-trk"));
  EXPECT_THAT(make_request_id(""), MatchesRegex("gwt-uid-[1-9][0-9]{3}-"));
}

TEST(ClosePositionBody, MembersInTheirFixedOrder) {
  EXPECT_EQ(
      close_position_json("ACC1", "POS-9", "MSFT", "gwt-uid-1000-u"),
      R"({"positionKey":{"accountId":"ACC1","positionCode":"POS-9","symbol":"MSFT"},"requestId":"gwt-uid-1000-u"})");
  EXPECT_EQ(close_position_json(std::nullopt, "POS-9", "MSFT", "R"),
            R"({"positionKey":{"positionCode":"POS-9","symbol":"MSFT"},"requestId":"R"})");
}

TEST(SubscriptionBodies, SymbolsAsArrays) {
  EXPECT_EQ(instrument_subscription_json({"AAPL", "BRK.B"}), R"({"instruments":["AAPL","BRK.B"]})");
  EXPECT_EQ(instrument_subscription_json({}), R"({"instruments":[]})");
  EXPECT_EQ(marketdata_subscription_json({"AAPL"}),
            R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
  EXPECT_EQ(marketdata_subscription_json({}), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
}

}  // namespace
}  // namespace quorell::dxtrade
