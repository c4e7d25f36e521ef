// Short-locate messages: the two status vocabularies and the conversions of
// both wire forms into requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "decode_support.hpp"

namespace quorell::dxtrade {
namespace {

using S = ShortLocateStatus;

TEST(ShortLocateStatusWords, OrderStates) {
  const std::pair<const char*, S> cases[] = {
      {"PRICE_INQUIRED", S::Pending},
      {"LOCATE_OFFER_RECEIVED", S::Quoted},
      {"LOCATE_OFFER_ACCEPTED", S::Accepted},
      {"LOCATE_FILLED", S::Accepted},
      {"REJECTED", S::Failed},
      {"EXPIRED", S::Expired},
      {"expired", S::Pending},
      {"", S::Pending},
      {"DECLINED", S::Pending},
  };
  for (const auto& [word, status] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(short_locate_order_status(word), status);
  }
}

TEST(ShortLocateStatusWords, UpdateStatuses) {
  const std::pair<const char*, S> cases[] = {
      {"PENDING", S::Pending},
      {"SUBMITTED", S::Pending},
      {"PROCESSING", S::Pending},
      {"QUOTED", S::Quoted},
      {"OFFER", S::Quoted},
      {"AVAILABLE", S::Quoted},
      {"ACCEPTED", S::Accepted},
      {"FILLED", S::Accepted},
      {"CONFIRMED", S::Accepted},
      {"DECLINED", S::Declined},
      {"REJECTED_BY_USER", S::Declined},
      {"EXPIRED", S::Expired},
      {"TIMEOUT", S::Expired},
      {"FAILED", S::Failed},
      {"REJECTED", S::Failed},
      {"ERROR", S::Failed},
      {"rejected", S::Pending},
      {"LOCATE_FILLED", S::Pending},
      {"", S::Pending},
  };
  for (const auto& [word, status] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(short_locate_update_status(word), status);
  }
}

constexpr int64_t NOW = 1700000000123;
constexpr const char* NOW_ISO = "2023-11-14T22:13:20Z";

std::optional<ShortLocateRequest> from_update_body(const char* body) {
  auto json = parse_json(body);
  EXPECT_TRUE(json.has_value());
  auto wire = short_locate_update_body_from_json(*json);
  EXPECT_TRUE(wire.has_value()) << (wire ? "" : wire.error().text());
  if (!wire) return std::nullopt;
  return to_short_locate_request(*wire, NOW);
}

ShortLocateRequest from_order_wire(const char* body) {
  auto json = parse_json(body);
  EXPECT_TRUE(json.has_value());
  auto wire = short_locate_order_wire_from_json(*json);
  EXPECT_TRUE(wire.has_value()) << (wire ? "" : wire.error().text());
  return wire ? to_short_locate_request(*wire, NOW) : ShortLocateRequest{};
}

struct Expected {
  std::string id, symbol, destination, created_time;
  int64_t quantity;
  S status;
  std::optional<ShortLocateQuote> quote;
};

void expect_request(const ShortLocateRequest& got, const Expected& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.symbol, want.symbol);
  EXPECT_EQ(got.destination, want.destination);
  EXPECT_EQ(got.created_time, want.created_time);
  EXPECT_EQ(got.quantity, want.quantity);
  EXPECT_EQ(got.status, want.status);
  ASSERT_EQ(got.quote.has_value(), want.quote.has_value());
  if (want.quote) {
    EXPECT_EQ(got.quote->expires_at, want.quote->expires_at);
    EXPECT_EQ(got.quote->available_quantity, want.quote->available_quantity);
    EXPECT_DOUBLE_EQ(got.quote->rate_per_share, want.quote->rate_per_share);
    EXPECT_DOUBLE_EQ(got.quote->total_cost, want.quote->total_cost);
  }
}

TEST(ShortLocateConversion, OrderWireEntries) {
  struct Case {
    const char* body;
    Expected want;
  };
  const Case cases[] = {
      {R"({"orderId":77,"symbol":"GME","provider":"LOC1","state":"LOCATE_OFFER_RECEIVED",
           "createdTime":0,"requestedQuantity":500,"offerQuantity":400,"expiresIn":1700000000999,
           "offerPrice":0.02,"totalPrice":8.5,"accountId":"A","accountCode":"C",
           "filledQuantity":3,"fillPrice":1,"rejectReason":"no"})",
       {"77", "GME", "LOC1", NOW_ISO, 500, S::Quoted,
        ShortLocateQuote{"2023-11-14T22:13:20Z", 400, 0.02, 8.5}}},
      {R"({"orderId":-5,"createdTime":1,"offerQuantity":0,"state":"EXPIRED"})",
       {"-5", "", "", "1970-01-01T00:00:00Z", 0, S::Expired, std::nullopt}},
      {R"({"orderId":6,"offerQuantity":1,"expiresIn":0,"symbol":null})",
       {"6", "", "", NOW_ISO, 0, S::Pending, ShortLocateQuote{"", 1, 0.0, 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_request(from_order_wire(c.body), c.want);
  }
}

TEST(ShortLocateConversion, UpdateBodies) {
  struct Case {
    const char* body;
    Expected want;
  };
  const Case cases[] = {
      {R"({"id":"r1","requestId":"r0","symbol":"GME","destination":"LOC1","status":"QUOTED",
           "requestedQuantity":100,"quantity":50,"availableQuantity":80,"rate":0.5,
           "ratePerShare":0.25,"totalCost":19,"expiresAt":"soon","expirationTime":0,
           "createdTime":-1,"message":"m"})",
       {"r1", "GME", "LOC1", "1969-12-31T23:59:59Z", 100, S::Quoted,
        ShortLocateQuote{"soon", 80, 0.25, 19.0}}},
      {R"({"requestId":"r0","quantity":50,"rate":0.5,"expirationTime":0})",
       {"r0", "", "", NOW_ISO, 50, S::Pending,
        ShortLocateQuote{"1970-01-01T00:00:00Z", 50, 0.5, 25.0}}},
      {R"({"id":"r2","availableQuantity":10,"status":"TIMEOUT"})",
       {"r2", "", "", NOW_ISO, 0, S::Expired, ShortLocateQuote{"", 10, 0.0, 0.0}}},
      {R"({"id":"r3","ratePerShare":0.1,"requestedQuantity":30,"status":"rejected"})",
       {"r3", "", "", NOW_ISO, 30, S::Pending, ShortLocateQuote{"", 30, 0.1, 3.0}}},
      {R"({"id":"r4","quantity":30,"totalCost":5,"expiresAt":"x"})",
       {"r4", "", "", NOW_ISO, 30, S::Pending, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = from_update_body(c.body);
    ASSERT_TRUE(request.has_value());
    expect_request(*request, c.want);
  }
  EXPECT_FALSE(from_update_body(R"({"symbol":"GME","status":"QUOTED"})").has_value());
}

TEST(ShortLocateConversion, WireErrorsNameTheField) {
  struct Case {
    const char* body;
    bool order_wire;
    const char* error;
  };
  const Case cases[] = {
      {R"({"orderId":1.5})", true,
       "invalid type: floating point `1.5`, expected an integer at `orderId`"},
      {R"({"orderId":1,"offerPrice":"0.1"})", true,
       "invalid type: string \"0.1\", expected a number at `offerPrice`"},
      {R"({"orderId":1,"symbol":5})", true,
       "invalid type: integer `5`, expected a string at `symbol`"},
      {R"([])", true, "invalid type: sequence, expected struct ShortLocateOrderWire"},
      {R"({"rate":true})", false, "invalid type: boolean `true`, expected a number at `rate`"},
      {R"({"id":1})", false, "invalid type: integer `1`, expected a string at `id`"},
      {R"({"createdTime":18446744073709551615})", false,
       "invalid value: integer `18446744073709551615`, expected i64 at `createdTime`"},
      {R"("x")", false, "invalid type: string \"x\", expected struct ShortLocateUpdateBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto json = parse_json(c.body);
    ASSERT_TRUE(json.has_value());
    std::optional<Error> error;
    if (c.order_wire) {
      auto r = short_locate_order_wire_from_json(*json);
      if (!r) error = r.error();
    } else {
      auto r = short_locate_update_body_from_json(*json);
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), std::string("JSON error: ") + c.error);
  }
}

}  // namespace
}  // namespace quorell::dxtrade
