// Request encoders: the exact fields of every request we send, by server version.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fake_tws.hpp"
#include "tws/codec.hpp"

using tws_test::piped;

namespace {

// Each test calls a tws encoder, turns the NULs of the result into '|' with piped and compares the
// whole text or chosen parts of it with literals, so no socket is involved. The stock and
// limit_buy helpers supply the fresh contract and order that the cases start from, and
// PLACE_LMT_178 is the reference text for placeOrder. The first test fixes complete messages, the
// second follows the placeOrder layout across server versions, and the third checks the error kind
// and text when an encoder refuses its input. The expected texts carry no length prefix, because
// the encoders return only the message body.
tws::Contract stock(const std::string& symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Leaves the account unset, so its field is empty in PLACE_LMT_178. Changing a value here also
// changes the text that constant has to match. Every call returns a new object, so a test may
// alter its copy freely.
tws::Order limit_buy() {
  tws::Order o;
  o.action = "BUY";
  o.total_quantity = 100;
  o.order_type = "LMT";
  o.lmt_price = 150.25;
  o.tif = "DAY";
  return o;
}

// BUY 100 AAPL LMT 150.25 DAY on SMART/USD, order 7, at server 178, as
// IB's own Python client renders a fresh order.
const std::string PLACE_LMT_178 =
    "3|7|0|AAPL|STK||0.0|||SMART||USD|||||BUY|100|LMT|150.25||DAY||||0||1|0|0|0|0|0|0|0||0|||||||"
    "0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|"
    "1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+"
    "308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|||";

// The encoder runs while the table is being built, so a row stores its finished result, either
// text or error, beside the text it must equal.
struct EncodeCase {
  const char* name;
  tws::Result<std::string> actual;
  std::string expected;
};

TEST(Encode, EveryRequestFieldByField) {
  tws::Order mkt = limit_buy();
  mkt.order_type = "MKT";
  // An order without a limit price must still send the field, only empty. Dropping it would shift
  // every later field by one.
  mkt.lmt_price.reset();
  mkt.action = "SELL";
  mkt.total_quantity = 0.5;
  mkt.tif = "GTC";
  mkt.account = "DU111";
  std::string place_mkt = PLACE_LMT_178;
  // The length 27 is exactly the size of the searched text, which spans nine fields from BUY to
  // the third empty field after DAY. The replacement also has nine fields, with DU111 in the
  // second place after GTC, so the rest of the message keeps its position. Both the search text
  // and the 27 must change together.
  place_mkt.replace(place_mkt.find("BUY|100|LMT|150.25||DAY||||"), 27,
                    "SELL|0.5|MKT|||GTC||DU111||");

  // The cancelOrder rows sit on both sides of each layout change: 168 has no time field, 169 adds
  // an empty one, 188 adds three more fields, 190 has just the time again, and 192 loses the 1
  // after the message id. The reqContractDetails rows differ by a single empty field at the end.
  const EncodeCase cases[] = {
      {"startApi", tws::encode_start_api(7, ""), "71|2|7||"},
      {"startApi with capabilities", tws::encode_start_api(2001, "+PACEAPI"),
       "71|2|2001|+PACEAPI|"},
      {"reqIds", tws::encode_req_ids(-1), "8|1|-1|"},
      {"reqManagedAccts", tws::encode_req_managed_accounts(), "17|1|"},
      {"reqCurrentTime", tws::encode_req_current_time(), "49|1|"},
      {"reqAccountSummary",
       tws::encode_req_account_summary(9001, "All", "NetLiquidation,$LEDGER:ALL"),
       "62|1|9001|All|NetLiquidation,$LEDGER:ALL|"},
      {"cancelAccountSummary", tws::encode_cancel_account_summary(9001), "63|1|9001|"},
      {"reqPositions", tws::encode_req_positions(), "61|1|"},
      {"cancelPositions", tws::encode_cancel_positions(), "64|1|"},
      {"reqAllOpenOrders", tws::encode_req_all_open_orders(), "16|1|"},
      {"reqOpenOrders", tws::encode_req_open_orders(), "5|1|"},
      {"reqExecutions, every fill", tws::encode_req_executions(15, {}), "7|3|15|0|||||||"},
      {"reqExecutions, filtered",
       tws::encode_req_executions(15, {2001, "DU111", "20261215-14:30:00", "AAPL", "STK", "SMART",
                                       "BUY"}),
       "7|3|15|2001|DU111|20261215-14:30:00|AAPL|STK|SMART|BUY|"},
      {"reqPnL", tws::encode_req_pnl(12, "DU111", ""), "92|12|DU111||"},
      {"cancelPnL", tws::encode_cancel_pnl(12), "93|12|"},
      {"reqMatchingSymbols", tws::encode_req_matching_symbols(13, "AAP"), "81|13|AAP|"},
      {"reqContractDetails 178", tws::encode_req_contract_details(14, stock("AAPL"), 178),
       "9|8|14|0|AAPL|STK||0.0|||SMART||USD|||0||||"},
      {"reqContractDetails 175 has no issuerId",
       tws::encode_req_contract_details(14, stock("AAPL"), 175),
       "9|8|14|0|AAPL|STK||0.0|||SMART||USD|||0|||"},
      {"placeOrder LMT 178", tws::encode_place_order(7, stock("AAPL"), limit_buy(), 178),
       PLACE_LMT_178},
      {"placeOrder MKT 178", tws::encode_place_order(7, stock("AAPL"), mkt, 178), place_mkt},
      {"cancelOrder 157", tws::encode_cancel_order(17, "", 157), "4|1|17|"},
      {"cancelOrder 168", tws::encode_cancel_order(17, "", 168), "4|1|17|"},
      {"cancelOrder 169", tws::encode_cancel_order(17, "", 169), "4|1|17||"},
      {"cancelOrder 178 with time", tws::encode_cancel_order(17, "20250425-15:23:54", 178),
       "4|1|17|20250425-15:23:54|"},
      {"cancelOrder 188", tws::encode_cancel_order(17, "", 188), "4|1|17||||2147483647|"},
      {"cancelOrder 190", tws::encode_cancel_order(17, "", 190), "4|1|17||"},
      {"cancelOrder 192", tws::encode_cancel_order(17, "", 192), "4|17|||2147483647|"},
      {"reqMktData", tws::encode_req_mkt_data(1001, stock("AAPL"), "", false),
       "1|11|1001|0|AAPL|STK||0.0|||SMART||USD|||0||0|0||"},
      {"reqMktData snapshot with ticks", tws::encode_req_mkt_data(1002, stock("MSFT"), "233", true),
       "1|11|1002|0|MSFT|STK||0.0|||SMART||USD|||0|233|1|0||"},
      {"cancelMktData", tws::encode_cancel_mkt_data(1001), "2|1|1001|"},
      {"reqMarketDataType", tws::encode_req_market_data_type(3), "59|1|3|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the dereference below, since a refused request has no text. ASSERT ends the
    // whole test here, while the EXPECT after it lets the remaining rows run.
    ASSERT_TRUE(c.actual.has_value()) << c.actual.error().text;
    EXPECT_EQ(piped(*c.actual), c.expected);
  }
}

// Fields are only added at the end up to 169, then one disappears from the middle at 177. Checking
// the total, the tail and the middle separately shows which part moved.
TEST(Encode, PlaceOrderLayoutFollowsTheServerVersion) {
  // Field count, and the fields that move with the version gates.
  struct Case {
    int version;
    // Counts empty fields too. It equals 110 plus the fields in the tail, less one when fa_profile
    // is false: 169 gives 110 + 5 = 115, and 178 gives 110 + 5 - 1 = 114.
    std::size_t fields;
    std::string tail;  // the fields after usePriceMgmtAlgo
    bool fa_profile;
  };
  const Case cases[] = {
      {157, 110, "", true},
      {158, 111, "2147483647|", true},
      {160, 112, "2147483647|2147483647|", true},
      {162, 113, "2147483647|2147483647|0|", true},
      {166, 114, "2147483647|2147483647|0||", true},
      {169, 115, "2147483647|2147483647|0|||", true},
      {176, 115, "2147483647|2147483647|0|||", true},
      {177, 114, "2147483647|2147483647|0|||", false},
      {178, 114, "2147483647|2147483647|0|||", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = tws::encode_place_order(7, stock("AAPL"), limit_buy(), c.version);
    ASSERT_TRUE(r);
    std::string text = piped(*r);
    // Each field ends with its own '|', including the last, so counting the bars counts the
    // fields.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '|')), c.fields);
    const std::string before_tail = "1.7976931348623157e+308|||||0|0|0||";
    // The long number occurs several times in the message, so the search uses the fields after it
    // as well and starts from the end.
    auto at = text.rfind(before_tail);
    // Without this stop, adding to npos would wrap around and the tail would be cut from a
    // meaningless position.
    ASSERT_NE(at, std::string::npos);
    // At version 157 the marker ends the message, so substr starts exactly at the end and gives
    // the empty tail the row expects.
    EXPECT_EQ(text.substr(at + before_tail.size()), c.tail);
    // faPercentage is followed by the faProfile placeholder, then modelCode and shortSaleSlot 0.
    const std::string fa = "||0|" + std::string(c.fa_profile ? 7 : 6, '|') + "0||-1|";
    // The bars differ by one between the two layouts, 7 with the placeholder and 6 without. The
    // text on both sides is part of the search, so a missing or extra field in between cannot
    // match.
    EXPECT_NE(text.find("DAY||||0||1|0|0|0|0|0|0|0" + fa), std::string::npos) << text;
  }
}

// Each row is valid except for one value, so the reported error can come only from that value.
TEST(Encode, RefusesWhatTheWireCannotCarry) {
  tws::Order stop = limit_buy();
  stop.order_type = "STP";
  tws::Order nan_price = limit_buy();
  nan_price.lmt_price = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    tws::Result<std::string> actual;
    tws::ErrorKind kind;
    std::string text;
  };
  // The symbol is built with an explicit length of 5, since a plain literal would stop at the NUL
  // and become "AA". Types 0 and 5 lie just outside the accepted range of 1 to 4. A cancel time at
  // 168 is refused, although the same version accepts an empty one in the first test.
  const Case cases[] = {
      {"order type", tws::encode_place_order(1, stock("AAPL"), stop, 178), tws::ErrorKind::Invalid,
       "only LMT and MKT orders can be encoded, not \"STP\""},
      {"NaN price", tws::encode_place_order(1, stock("AAPL"), nan_price, 178),
       tws::ErrorKind::Invalid, "a number to send is not finite"},
      {"symbol with NUL",
       tws::encode_place_order(1, stock(std::string("AA\0PL", 5)), limit_buy(), 178),
       tws::ErrorKind::Invalid,
       "the text \"" + std::string("AA\0PL", 5) + "\" holds a character TWS does not accept"},
      {"cancel time before 169", tws::encode_cancel_order(1, "20250425-15:23:54", 168),
       tws::ErrorKind::Version, "TWS server version 168 cannot take a manual cancel time"},
      {"market data type 5", tws::encode_req_market_data_type(5), tws::ErrorKind::Invalid,
       "market data type 5 is not 1 to 4"},
      {"market data type 0", tws::encode_req_market_data_type(0), tws::ErrorKind::Invalid,
       "market data type 0 is not 1 to 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the error below needs a failed result, so a row that unexpectedly encodes ends the
    // test here.
    ASSERT_FALSE(c.actual.has_value());
    EXPECT_EQ(c.actual.error().kind, c.kind);
    EXPECT_EQ(c.actual.error().text, c.text);
  }
}

}  // namespace
