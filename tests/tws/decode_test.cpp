// The message decoder: every incoming message by server version, and the
// short, malformed and unknown messages it must refuse without harm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tws.hpp"
#include "tws/codec.hpp"
#include "tws/wire.hpp"

using tws_test::nul;

namespace {

// Feeds the decoder with complete messages and with damaged ones, and compares the result or the
// exact error text. Messages are written as fields with a bar after each, and nul() turns them
// into the payload form before they are decoded. For the long messages, builder functions lay out
// the fields for a given server version, and a matching expected struct is compared with the
// result. The shorter ones sit in one table that is reused for plain decoding, for truncation and
// for single-byte changes.
std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += f + "|";
  return out;
}

// The payload made by nul() is a temporary that is gone when this returns, so a decoded message
// must own its strings and not point into the payload.
tws::Result<tws::Incoming> decode(const std::string& piped_payload, int version = 178) {
  return tws::decode_payload(nul(piped_payload), version);
}

// The largest double, written as text, is how TWS marks a number that is not set. The decoder must
// give an empty value for it and not a huge amount.
const std::string DBL_MAX_TEXT = "1.7976931348623157E308";

// The optional blocks of an openOrder that shift every later field when a
// decoder gets them wrong.
struct OrderBlocks {
  bool algo = false;
  bool condition = false;
  bool scale = false;
  bool hedge = false;
  bool dn_contract = false;
  bool combo_legs = false;
  bool delta_neutral = true;  // TWS sends "None" as the type, so the block is normally there
};

// An openOrder as TWS sends it for a plain STK order, for a server version.
std::vector<std::string> open_order_fields(int v, const OrderBlocks& b = {}) {
  // The first "5" is the message number and the second the order id. These 34 fields run up to the
  // place where faProfile stood before version 177, and later index arithmetic relies on that
  // count.
  std::vector<std::string> f = {"5",
                                "5",
                                "265598",
                                "AAPL",
                                "STK",
                                "",
                                "0",
                                "?",
                                "",
                                "SMART",
                                "USD",
                                "AAPL",
                                "NMS",
                                "BUY",
                                "100",
                                "LMT",
                                "150.25",
                                "0.0",
                                "DAY",
                                "",
                                "DU1234567",
                                "",
                                "0",
                                "ref-1",
                                "28",
                                "600745656",
                                "1",
                                "0",
                                "0",
                                "",
                                "600745656.0/DU1234567/100",
                                "",
                                "",
                                ""};
  if (v < 177) f.push_back("");  // faProfile
  f.insert(f.end(), {"",           "",  "",  "",  "", "0", "",  "-1", "0", "",  "",  "", "", "",
                     "2147483647", "0", "0", "0", "", "3", "0", "0",  "",  "0", "0", "", "0"});
  // With a type the block has ten fields, without one only two. A decoder that ignores the
  // difference reads everything after it eight places off.
  if (b.delta_neutral) {
    f.insert(f.end(), {"None", "", "0", "", "", "", "?", "0", "0", ""});
  } else {
    f.insert(f.end(), {"", ""});
  }
  f.insert(f.end(), {"0", "0", "", "", "", "", ""});
  if (b.combo_legs) {
    // Three counted lists follow one another: one leg with its eight fields, one per-leg price,
    // and one name and value pair. Without legs each list shrinks to its count, hence the three
    // zeros below.
    f.insert(f.end(), {"1", "8314", "1", "BUY", "SMART", "0", "0", "", "-1", "1", "0.5", "1",
                       "NonGuaranteed", "1"});
  } else {
    f.insert(f.end(), {"0", "0", "0"});
  }
  f.insert(f.end(), {"2147483647", "2147483647"});
  if (b.scale) {
    // The first value is a price increment. Only when it is set do the seven further scale fields
    // follow; an empty one stands alone.
    f.insert(f.end(), {"0.05", "0.01", "60", "0.1", "1", "100", "0", "0"});
  } else {
    f.push_back("");
  }
  if (b.hedge) {
    // A hedge type is followed by its parameter, while an empty type has none.
    f.insert(f.end(), {"D", "0.5"});
  } else {
    f.push_back("");
  }
  f.insert(f.end(), {"0", "", "IB", "0"});
  if (b.dn_contract) {
    // The leading 1 announces the three contract fields, and a 0 stands alone.
    f.insert(f.end(), {"1", "8314", "0.5", "120.25"});
  } else {
    f.push_back("0");
  }
  if (b.algo) {
    // An algo name brings a parameter count and that many name and value pairs. An empty name
    // brings not even the count.
    f.insert(f.end(), {"Adaptive", "1", "adaptivePriority", "Normal"});
  } else {
    f.push_back("");
  }
  f.insert(f.end(), {"0", "0", "PreSubmitted"});
  for (int i = 0; i < 9; ++i) f.push_back(DBL_MAX_TEXT);
  f.insert(f.end(), {"1.25", "", "", "USD", "check margin", "0", "0"});
  if (b.condition) {
    // Two conditions of different length: a price condition (type 1) with six more fields and a
    // time condition (type 3) with three. The last two flags are sent only when the count is not
    // zero, so the plain case is a single "0".
    f.insert(f.end(), {"2", "1", "a", "1", "150.5", "265598", "SMART", "0", "3", "o", "0",
                       "20250425 15:00:00", "0", "1"});
  } else {
    f.push_back("0");
  }
  f.push_back("None");
  for (int i = 0; i < 6; ++i) f.push_back(DBL_MAX_TEXT);
  f.insert(f.end(), {"0", "", "", "", "0", "1", "0", "0", "0"});
  // Newer servers add fields at the end: one each from 158, 160 and 162, and five from 170. Thus
  // 157 ends at the fields above, and 178 has eight more.
  if (v >= 158) f.push_back("");
  if (v >= 160) f.push_back("");
  if (v >= 162) f.push_back("0");
  if (v >= 170) f.insert(f.end(), {"", "100", "0.02", "", ""});
  return f;
}

// One expected value serves all versions and all optional blocks, because the decoder walks over
// the blocks without storing them. If a later field such as the status, commission or warning text
// differs, the walk has lost its place.
tws::OpenOrder expected_open_order() {
  tws::OpenOrder o;
  o.order_id = 5;
  o.contract.con_id = 265598;
  o.contract.symbol = "AAPL";
  o.contract.sec_type = "STK";
  // The "?" that TWS sends for a stock is kept as it is and not turned into an empty text.
  o.contract.right = "?";
  o.contract.exchange = "SMART";
  o.contract.currency = "USD";
  o.contract.local_symbol = "AAPL";
  o.contract.trading_class = "NMS";
  o.action = "BUY";
  o.total_quantity = 100;
  o.order_type = "LMT";
  o.lmt_price = 150.25;
  // The message carries an explicit 0.0 here, so the field is set to zero rather than left at its
  // default.
  o.aux_price = 0.0;
  o.tif = "DAY";
  o.account = "DU1234567";
  o.order_ref = "ref-1";
  o.client_id = 28;
  o.perm_id = 600745656;
  o.outside_rth = true;
  o.status = "PreSubmitted";
  o.commission = 1.25;
  o.warning_text = "check margin";
  return o;
}

TEST(DecodeOpenOrder, ReadsEveryVersionOfTheWindow) {
  // The last field of each layout: a decoder that reads one field too few
  // would still accept the message cut by one.
  struct Case {
    int version;
    std::size_t fields;
    const char* last;
  };
  // The window's edges and both sides of the later layout changes. From 176 to 177 the count falls
  // from 136 to 135 because faProfile disappears from the middle, while the last field stays the
  // same.
  const Case cases[] = {
      {157, 128, "usePriceMgmtAlgo"}, {158, 129, "duration"},         {160, 130, "postToAts"},
      {162, 131, "autoCancelParent"}, {169, 131, "autoCancelParent"}, {170, 136, "midOffsetAtHalf"},
      {176, 136, "midOffsetAtHalf"},  {177, 135, "midOffsetAtHalf"},  {178, 135, "midOffsetAtHalf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto fields = open_order_fields(c.version);
    EXPECT_EQ(fields.size(), c.fields);
    auto full = decode(join(fields), c.version);
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(std::get<tws::OpenOrder>(*full), expected_open_order());

    fields.pop_back();
    auto cut = decode(join(fields), c.version);
    ASSERT_FALSE(cut);
    // Fields are counted from 0, with the message number as field 0. A message of 135 fields cut
    // by one therefore lacks field 134.
    EXPECT_EQ(cut.error().text, "openOrder: the message ends before field " +
                                    std::to_string(c.fields - 1) + " (" + c.last + ")");
  }
}

TEST(DecodeOpenOrder, ConditionalBlocksKeepLaterFieldsInPlace) {
  struct Case {
    const char* name;
    OrderBlocks blocks;
  };
  // Each block is switched on alone first, so a failure names its cause. The last case then checks
  // that the blocks also follow one another correctly.
  const Case cases[] = {
      {"no delta-neutral type", {.delta_neutral = false}},
      {"algo parameters", {.algo = true}},
      {"price and time conditions", {.condition = true}},
      {"scale fields", {.scale = true}},
      {"hedge parameter", {.hedge = true}},
      {"delta-neutral contract", {.dn_contract = true}},
      {"combo legs", {.combo_legs = true}},
      {"all at once",
       {.algo = true,
        .condition = true,
        .scale = true,
        .hedge = true,
        .dn_contract = true,
        .combo_legs = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One version without the added tail, one with both the tail and faProfile, and one with the
    // tail after faProfile was dropped.
    for (int version : {157, 176, 178}) {
      SCOPED_TRACE(version);
      auto fields = open_order_fields(version, c.blocks);
      auto full = decode(join(fields), version);
      ASSERT_TRUE(full) << full.error().text;
      EXPECT_EQ(std::get<tws::OpenOrder>(*full), expected_open_order());
      fields.pop_back();
      // Decoding the full message could also succeed with one field left unread. That the cut
      // message fails shows the walk reaches the very last field.
      EXPECT_FALSE(decode(join(fields), version));
    }
  }
}

TEST(DecodeOpenOrder, RefusesCountsThatDoNotFit) {
  auto fields = open_order_fields(178);
  // comboLegsCount sits right after comboLegsDescrip.
  std::size_t legs_at = 34 + 27 + 10 + 7;
  ASSERT_EQ(fields[legs_at], "0");
  // A count comes from the peer, so it is compared with the fields that remain before it is used.
  // 1000 legs cannot fit into a message of 135 fields, and the error names the count instead of a
  // missing field far behind.
  fields[legs_at] = "1000";
  auto r = decode(join(fields));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "openOrder: combo leg count 1000 does not fit the message");
  // A negative count must be caught as well; converted to an unsigned size it would become
  // enormous.
  fields[legs_at] = "-1";
  r = decode(join(fields));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "openOrder: combo leg count -1 does not fit the message");
}

std::vector<std::string> contract_data_fields(int v) {
  std::vector<std::string> f = {"10"};
  // Below 164 the message carries its own version as a second field and a size multiplier after
  // the minimum tick. Both are gone from 164 on, which moves every later field.
  if (v < 164) f.push_back("8");
  f.insert(f.end(), {"14", "AAPL", "STK", "20250620 08:30 US/Central", "0", "", "SMART", "USD",
                     "AAPL", "NMS", "NMS", "265598", "0.01"});
  if (v < 164) f.push_back("1");  // mdSizeMultiplier
  f.insert(f.end(), {"",
                     "ACTIVETIM,AD,LMT,MKT",
                     "SMART,NASDAQ",
                     "1",
                     "0",
                     "APPLE INC",
                     "NASDAQ",
                     "",
                     "Technology",
                     "Computers",
                     "Computers",
                     "US/Eastern",
                     "20250425:0400-20250425:2000;20250426:CLOSED",
                     "20250425:0930-20250425:1600",
                     "",
                     "0",
                     "1",
                     "ISIN",
                     "US0378331005",
                     "1",
                     "",
                     "",
                     "26,240",
                     "",
                     "COMMON"});
  // Version 163 has a layout of its own with one size field at the end. From 164 on three fields
  // take its place.
  if (v == 163) f.push_back("0.0001");
  if (v >= 164) f.insert(f.end(), {"1", "1", "100"});
  return f;
}

TEST(DecodeContractData, ReadsEveryLayoutOfTheWindow) {
  tws::ContractData expected;
  expected.req_id = 14;
  expected.contract.symbol = "AAPL";
  expected.contract.sec_type = "STK";
  // TWS sends date, time and zone in one field. It is split at the first space: "20250620" goes to
  // the contract and "08:30 US/Central" to the time.
  expected.contract.last_trade_date_or_contract_month = "20250620";
  expected.last_trade_time = "08:30 US/Central";
  expected.contract.exchange = "SMART";
  expected.contract.currency = "USD";
  expected.contract.local_symbol = "AAPL";
  expected.market_name = "NMS";
  expected.contract.trading_class = "NMS";
  expected.contract.con_id = 265598;
  expected.min_tick = 0.01;
  expected.order_types = "ACTIVETIM,AD,LMT,MKT";
  expected.valid_exchanges = "SMART,NASDAQ";
  expected.price_magnifier = 1;
  expected.long_name = "APPLE INC";
  expected.contract.primary_exchange = "NASDAQ";
  expected.industry = "Technology";
  expected.category = "Computers";
  expected.subcategory = "Computers";
  expected.time_zone_id = "US/Eastern";
  expected.trading_hours = "20250425:0400-20250425:2000;20250426:CLOSED";
  expected.liquid_hours = "20250425:0930-20250425:1600";
  expected.stock_type = "COMMON";
  // The first and last version of the window, and the two next to the layout change at 164.
  for (int v : {157, 163, 164, 178}) {
    SCOPED_TRACE(v);
    auto e = expected;
    // The size fields are expected only from 164 on. The single value sent at 163 is read past and
    // not stored.
    if (v >= 164) {
      e.min_size = 1;
      e.size_increment = 1;
    }
    auto fields = contract_data_fields(v);
    auto r = decode(join(fields), v);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(std::get<tws::ContractData>(*r), e);
    fields.pop_back();
    EXPECT_FALSE(decode(join(fields), v));
  }
}

// version is the server version the payload is laid out for, which matters for messages that
// gained fields inside the window.
struct MessageCase {
  const char* name;
  std::string payload;
  int version;
  tws::Incoming expected;
};

// Three tests run over this table, so an entry added here is decoded, cut at each field and
// altered byte by byte without further code. Payloads must be complete and well formed, since the
// other tests derive their damage from them.
std::vector<MessageCase> message_cases() {
  tws::ExecDetails exec;
  exec.req_id = -1;
  exec.order_id = 7;
  exec.contract = {265598, "AAPL", "STK", "", 0, "", "", "SMART", "", "USD", "AAPL", "NMS"};
  exec.exec_id = "0001f4e8.1.01";
  exec.time = "20250425 15:23:54 US/Eastern";
  exec.account = "DU111";
  exec.exchange = "ISLAND";
  exec.side = "BOT";
  exec.shares = 100;
  exec.price = 150.25;
  exec.perm_id = 600745656;
  exec.client_id = 28;
  exec.cum_qty = 100;
  exec.avg_price = 150.25;
  exec.last_liquidity = 2;
  // Version 178 appends one field to the execution row. The same text with "1|" added must
  // therefore set this flag and change nothing else.
  auto exec_178 = exec;
  exec_178.pending_price_revision = true;
  const std::string exec_fields =
      "11|-1|7|265598|AAPL|STK||0|||SMART|USD|AAPL|NMS|0001f4e8.1.01|20250425 15:23:54 "
      "US/Eastern|DU111|ISLAND|BOT|100|150.25|600745656|28|0|100|150.25|||0||2|";

  tws::SymbolSamples samples;
  samples.req_id = 13;
  // The first symbol has two derivative types and the second has none. A decoder that misreads the
  // inner count would start the second symbol at the wrong field.
  samples.descriptions = {
      {{265598, "AAPL", "STK", "", 0, "", "", "", "NASDAQ", "USD", "", ""},
       {"OPT", "WAR"},
       "APPLE INC",
       "IS1"},
      {{8314, "IBM", "STK", "", 0, "", "", "", "NYSE", "USD", "", ""}, {}, "", ""}};
  // At 175 the message has neither description nor issuer id, so both stay empty although the rest
  // of the row is the same.
  auto samples_175 = samples;
  samples_175.descriptions[0].description = "";
  samples_175.descriptions[0].issuer_id = "";

  tws::PositionData position;
  position.account = "DU111";
  position.contract = {265598, "AAPL", "STK", "", 0, "", "", "NASDAQ", "", "USD", "AAPL", "NMS"};
  position.position = -200;
  position.avg_cost = 12.5;

  // Several entries differ only in how a value is missing. A price of -1 stays -1, whereas an
  // empty price, the largest 64-bit integer as a size and the largest double become empty values.
  // A version 2 tickPrice has no attribute field and gets 0, and a version 1 error has only text,
  // so its id becomes -1 and its code 0.
  return {
      {"tickPrice", "1|6|1001|1|189.52|300|1|", 178, tws::TickPrice{1001, 1, 189.52, 300, 1}},
      {"tickPrice without a price", "1|6|1001|1|-1|0|0|", 178,
       tws::TickPrice{1001, 1, -1.0, 0.0, 0}},
      {"tickPrice empty price", "1|6|1001|4||0|0|", 178, tws::TickPrice{1001, 4, {}, 0.0, 0}},
      {"tickPrice version 2 has no mask", "1|2|1001|2|189.55|200|", 178,
       tws::TickPrice{1001, 2, 189.55, 200, 0}},
      {"tickSize", "2|6|1001|0|300|", 178, tws::TickSize{1001, 0, 300}},
      {"tickSize unset", "2|6|1001|5|9223372036854775807|", 178, tws::TickSize{1001, 5, {}}},
      {"tickGeneric", "45|6|1001|49|1.0|", 178, tws::TickGeneric{1001, 49, 1.0}},
      {"tickString", "46|6|1001|45|1714060800|", 178, tws::TickString{1001, 45, "1714060800"}},
      {"tickSnapshotEnd", "57|1|1001|", 178, tws::TickSnapshotEnd{1001}},
      {"marketDataType", "58|1|1001|3|", 178, tws::MarketDataType{1001, 3}},
      {"tickReqParams", "81|1001|0.01|a6|3|", 178, tws::TickReqParams{1001, 0.01, "a6", 3}},
      {"orderStatus", "3|7|Submitted|0|100|0|1234567890|0|0|28||0|", 178,
       tws::OrderStatus{7, "Submitted", 0, 100, 0, 1234567890, 0, 0, 28, "", 0}},
      {"orderStatus filled", "3|7|Filled|100|0|150.25|1234567890|0|150.25|28|locate|0|", 178,
       tws::OrderStatus{7, "Filled", 100, 0, 150.25, 1234567890, 0, 150.25, 28, "locate", 0}},
      {"error 178", "4|2|-1|2104|Market data farm connection is OK:usfarm||", 178,
       tws::ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", ""}},
      {"error with reject json", "4|2|7|201|Order rejected|{\"reason\":\"x\"}|", 178,
       tws::ErrorMessage{7, 201, "Order rejected", "{\"reason\":\"x\"}"}},
      {"error 165 has no json", "4|2|7|202|Order Canceled - reason:|", 165,
       tws::ErrorMessage{7, 202, "Order Canceled - reason:", ""}},
      {"error version 1", "4|1|something broke|", 178,
       tws::ErrorMessage{-1, 0, "something broke", ""}},
      {"nextValidId", "9|1|42|", 178, tws::NextValidId{42}},
      {"managedAccounts drops empty items", "15|1|DU111,,DU222,|", 178,
       tws::ManagedAccounts{{"DU111", "DU222"}}},
      {"managedAccounts empty", "15|1||", 178, tws::ManagedAccounts{}},
      {"execDetails 177", exec_fields, 177, exec},
      {"execDetails 178", exec_fields + "1|", 178, exec_178},
      {"currentTime", "49|1|1714060800|", 178, tws::CurrentTime{1714060800}},
      {"contractDataEnd", "52|1|14|", 178, tws::ContractDataEnd{14}},
      {"openOrderEnd", "53|1|", 178, tws::OpenOrderEnd{}},
      {"execDetailsEnd", "55|1|3|", 178, tws::ExecDetailsEnd{3}},
      {"commissionReport", "59|1|0001f4e8.1.01|1.0|USD|" + DBL_MAX_TEXT + "|" + DBL_MAX_TEXT + "||",
       178, tws::CommissionReport{"0001f4e8.1.01", 1.0, "USD", {}, {}, 0}},
      {"commissionReport realized", "59|1|x.1|1.5|USD|-20.5||20260115|", 178,
       tws::CommissionReport{"x.1", 1.5, "USD", -20.5, {}, 20260115}},
      {"position", "61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|-200|12.5|", 178,
       position},
      {"positionEnd", "62|1|", 178, tws::PositionEnd{}},
      {"accountSummary", "63|1|9001|DU111|NetLiquidation|100000.50|USD|", 178,
       tws::AccountSummary{9001, "DU111", "NetLiquidation", "100000.50", "USD"}},
      {"accountSummaryEnd", "64|1|9001|", 178, tws::AccountSummaryEnd{9001}},
      {"symbolSamples 178",
       "79|13|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|APPLE INC|IS1|8314|IBM|STK|NYSE|USD|0|||", 178,
       samples},
      {"symbolSamples 175", "79|13|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|8314|IBM|STK|NYSE|USD|0|",
       175, samples_175},
      {"pnl", "94|12|-150.5|" + DBL_MAX_TEXT + "|20.25|", 178, tws::Pnl{12, -150.5, {}, 20.25}},
      {"bond contract data is recognised", "18|1|14|x|", 178, tws::Ignored{18}},
  };
}

TEST(Decode, EveryMessageTheClientReads) {
  for (const auto& c : message_cases()) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.payload, c.version);
    ASSERT_TRUE(r) << r.error().text;
    // The comparison covers the kind of message as well as its fields.
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(Decode, TruncatedMessagesAreRefused) {
  for (const auto& c : message_cases()) {
    SCOPED_TRACE(c.name);
    // The split fields are views into this string, so it needs a name and must outlive them.
    const std::string payload = nul(c.payload);
    auto fields = *tws::split_fields(payload);
    // The error's trailing JSON field may be absent; bond data is never walked.
    const bool tolerant = c.payload.rfind("4|", 0) == 0 || c.payload.rfind("18|", 0) == 0;
    // Starts at 1 because the message number has to be there for the decoder to choose a layout.
    for (std::size_t keep = 1; keep < fields.size(); ++keep) {
      std::vector<std::string_view> cut(fields.begin(), fields.begin() + keep);
      auto r = tws::decode_message(cut, c.version);
      // These messages are still decoded at every length, so a crash would show, but either
      // outcome is accepted.
      if (tolerant) continue;
      ASSERT_FALSE(r) << "kept " << keep << " fields";
      // Either the walk runs out of fields, or a count is seen not to fit first.
      const auto& text = r.error().text;
      // Fields count from 0, so the first missing one has the number of fields kept: an
      // orderStatus cut to three fields reports field 3.
      EXPECT_TRUE(text.find("the message ends before field " + std::to_string(keep)) !=
                      std::string::npos ||
                  text.find("does not fit the message") != std::string::npos)
          << text;
    }
  }
}

TEST(Decode, MalformedAndUnknownMessages) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // Each error names the message, the field and the text it found. "-4" is a valid integer but is
  // refused as a message number, and "18,52" must not be read as 18. Without a final terminator
  // the last field may be incomplete, so the whole message is refused.
  const Case cases[] = {
      {"unknown id", "999|1|", "TWS sent a message of unknown id 999"},
      {"id is text", "abc|1|", "TWS sent a message id \"abc\" that is not a number"},
      {"negative id", "-4|1|", "TWS sent a message id \"-4\" that is not a number"},
      {"bad order id", "9|1|x|", "nextValidId: field 2 (orderId) \"x\" is not a 32-bit integer"},
      {"short orderStatus", "3|7|Submitted|",
       "orderStatus: the message ends before field 3 (filled)"},
      {"bad price", "1|6|1001|1|18,52|300|1|",
       "tickPrice: field 4 (price) \"18,52\" is not a number"},
      {"oversized samples count", "79|13|99|1|X|STK|N|USD|0|",
       "symbolSamples: count 99 does not fit the message"},
      {"oversized security ids", "10|14|A|STK||0||SMART|USD|A|N|N|1|0.01||||1|0|||||||||||0|500|",
       "contractData: security id count 500 does not fit the message"},
      {"unterminated", std::string("9|1|42"),
       "TWS sent a message whose last field is not terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.payload);
    ASSERT_FALSE(r);
    // Whatever the damage, the kind is Protocol, so a caller can tell bad content from a lost
    // connection without reading the text.
    EXPECT_EQ(r.error().kind, tws::ErrorKind::Protocol);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(Decode, ServerHelloNeedsTwoFieldsAndANumber) {
  // The hello has no message number, only these two fields, and so has a decoder of its own.
  const std::vector<std::string_view> ok = {"178", "20250425 15:23:54 Greenwich Mean Time"};
  auto h = tws::decode_server_hello(ok);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->server_version, 178);
  EXPECT_EQ(h->connection_time, "20250425 15:23:54 Greenwich Mean Time");
  const std::vector<std::string_view> bad = {"v178", "x"};
  EXPECT_EQ(tws::decode_server_hello(bad).error().text,
            "the server hello's version \"v178\" is not a number");
  // The exact count matters: an ordinary message arriving before the hello has more fields, and
  // must not be taken for it because its first field is a number.
  const std::vector<std::string_view> three = {"178", "x", "y"};
  EXPECT_EQ(tws::decode_server_hello(three).error().text,
            "the server hello has 3 fields instead of 2");
}

// Every single-byte change of every known message decodes or is refused;
// none may crash or read past the payload (the sanitizer builds watch).
TEST(Decode, SurvivesEverySingleByteChange) {
  std::vector<std::string> payloads;
  for (const auto& c : message_cases()) payloads.push_back(nul(c.payload));
  // Adds the long messages, which the table leaves out, with the algo and condition blocks
  // switched on so that their inner counts are altered too.
  payloads.push_back(nul(join(open_order_fields(178, {.algo = true, .condition = true}))));
  payloads.push_back(nul(join(contract_data_fields(178))));
  // Each byte aims at something different: a zero byte splits a field, '9' and '1' change counts
  // and type numbers, '-' makes numbers negative, and 'x' makes them unreadable. Any of the last
  // four written over a terminator joins two fields.
  const char replacements[] = {'\0', '9', '-', 'x', '1'};
  std::size_t refused = 0;
  for (const auto& p : payloads) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      for (char r : replacements) {
        std::string m = p;
        m[i] = r;
        // All payloads are decoded as version 178, including the few written for older servers, so
        // a mismatch of layout and version is covered as well.
        if (!tws::decode_payload(m, 178)) ++refused;
      }
    }
  }
  // If nothing were refused, the changes would not be reaching the decoder's checks and the loops
  // above would prove little.
  EXPECT_GT(refused, 0u);
}

}  // namespace
