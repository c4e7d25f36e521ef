// IBKR conversions: accounts, statuses, orders, positions, metrics,
// instruments, suggestions, quote ticks and order ids.
#include "ibkr/types.hpp"

#include <gtest/gtest.h>

#include "ibkr/handle.hpp"
#include "ibkr/order_book.hpp"
#include "ibkr/order_ids.hpp"
#include "ibkr/quotes.hpp"

using namespace quorell;
using namespace quorell::ibkr;

namespace {

// The prefix is matched exactly, with its case and at the start: "du111" and "XDU1" count as live.
// The bare "DU" counts as paper, so nothing is required to follow the prefix. The flag matters
// because live accounts are held back at connect unless allowed.
TEST(AccountFromIbkr, PaperExactlyForDuPrefix) {
  struct Case {
    std::string id;
    bool paper;
  };
  for (const auto& c : {Case{"DU111", true}, Case{"U1234567", false}, Case{"du111", false},
                        Case{"XDU1", false}, Case{"DU", true}}) {
    SCOPED_TRACE(c.id);
    Account a = account_from_ibkr(c.id);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(a.account_code, c.id);
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.paper_money, c.paper);
    // Fields that the id alone cannot tell have to stay absent rather than be filled with a guess.
    EXPECT_EQ(a.cash_type, std::nullopt);
    EXPECT_EQ(a.trade_asset_types, std::nullopt);
  }
}

// Known statuses are matched with their exact case and mapped to the program's own words. Others
// pass through in upper case: "PendingCancel" becomes "PENDINGCANCEL", and "submitted" becomes
// "SUBMITTED", not WORKING. An empty status stays empty.
TEST(NormalizeOrderStatus, EveryTwsStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"submitted", "SUBMITTED"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_order_status(in), out);
  }
}

// Builds the message that the order tests start from. Two details drive their expectations: a
// limit price is set for type "LMT" alone, so "STP LMT" has none here, and the status is
// PreSubmitted, which reads as PENDING unless a separate status message says otherwise.
tws::OpenOrder open_order(const std::string& type, const std::string& tif,
                          const std::string& action) {
  tws::OpenOrder d;
  d.order_id = 17;
  d.contract.symbol = "AAPL";
  d.action = action;
  d.total_quantity = 100;
  d.order_type = type;
  d.lmt_price = type == "LMT" ? std::optional<double>(150.25) : std::nullopt;
  d.tif = tif;
  d.account = "DU111";
  d.status = "PreSubmitted";
  return d;
}

// The rows also cover what happens outside the known values. FOK, OPG and DTC come out as DAY, and
// TRAIL keeps its name. Just the exact text "BUY" gives a buy: "SSHORT", "SLONG" and the
// lower-case "buy" come out as SELL.
TEST(OrderFromIbkr, MapsTypeSideAndTimeInForce) {
  struct Case {
    std::string type, tif, action;
    std::string order_type, order_tif, side;
  };
  const Case cases[] = {
      {"MKT", "DAY", "BUY", "MARKET", "DAY", "BUY"},
      {"LMT", "GTC", "SELL", "LIMIT", "GTC", "SELL"},
      {"STP", "IOC", "SSHORT", "STOP", "IOC", "SELL"},
      {"STP LMT", "GTD", "SLONG", "STOP_LIMIT", "GTD", "SELL"},
      {"TRAIL", "FOK", "BUY", "TRAIL", "DAY", "BUY"},
      {"LMT", "OPG", "buy", "LIMIT", "DAY", "SELL"},
      {"LMT", "DTC", "BUY", "LIMIT", "DAY", "BUY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.tif + " " + c.action);
    // The null pointer stands for no status message yet. Filled, remaining and average are then
    // absent and not 0, because the order message does not tell them.
    Order o = order_from_ibkr(open_order(c.type, c.tif, c.action), nullptr);
    EXPECT_EQ(o.order_type, c.order_type);
    EXPECT_EQ(o.tif, c.order_tif);
    // The time in force is reported under two names, and both have to hold the same converted
    // value.
    EXPECT_EQ(o.time_in_force, c.order_tif);
    EXPECT_EQ(o.side, c.side);
    EXPECT_EQ(o.account, "DU111");
    EXPECT_EQ(o.order_id, "17");
    // With nothing but the order message to go on, the chain id equals the order id, so such an
    // order can be addressed by either.
    EXPECT_EQ(o.order_chain_id, "17");
    EXPECT_EQ(o.instrument, "AAPL");
    EXPECT_EQ(o.quantity, 100.0);
    EXPECT_EQ(o.limit_price, c.type == "LMT" ? std::optional<double>(150.25) : std::nullopt);
    EXPECT_EQ(o.status, "PENDING");
    EXPECT_EQ(o.filled_quantity, std::nullopt);
    EXPECT_EQ(o.remaining_quantity, std::nullopt);
    EXPECT_EQ(o.average_price, std::nullopt);
    EXPECT_EQ(o.version, std::nullopt);
    EXPECT_EQ(o.legs, std::nullopt);
  }
}

// The same order is converted with a status message beside it. The order says PreSubmitted, so
// without the message the result would be PENDING; the first two cases expect WORKING, which can
// come only from the message.
TEST(OrderFromIbkr, TheStatusMessageWinsOverTheOrderState) {
  struct Case {
    const char* name;
    // In the rows below, the values after the status text are the filled quantity, the remaining
    // quantity and the average price: 40, 60 and 150.1 in the first.
    tws::OrderStatus status;
    std::string expected_status;
    std::optional<double> average;
  };
  // An average of 0 with nothing filled means there is no average yet, so it becomes absent. The
  // quantities are kept even when they are 0.
  const Case cases[] = {
      {"partly filled", {17, "Submitted", 40, 60, 150.1, 0, 0, 0, 0, "", 0}, "WORKING", 150.1},
      {"nothing filled", {17, "Submitted", 0, 100, 0, 0, 0, 0, 0, "", 0}, "WORKING", std::nullopt},
      {"cancelled", {17, "ApiCancelled", 0, 100, 0, 0, 0, 0, 0, "", 0}, "CANCELLED", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Order o = order_from_ibkr(open_order("LMT", "DAY", "BUY"), &c.status);
    EXPECT_EQ(o.status, c.expected_status);
    EXPECT_EQ(o.filled_quantity, c.status.filled);
    EXPECT_EQ(o.remaining_quantity, c.status.remaining);
    EXPECT_EQ(o.average_price, c.average);
  }
}

// Starts from one row that is accepted and then changes one thing at a time, so each refusal below
// has a single cause.
TEST(PositionFromIbkr, SkipsOtherAccountsAndFlatRows) {
  tws::PositionData row;
  row.account = "DU111";
  row.contract.con_id = 265598;
  row.contract.symbol = "AAPL";
  // A short position. The quantity keeps its sign while the cost does not: 200 × 12.5 = 2500, with
  // the price per unit left as cost_basis.
  row.position = -200;
  row.avg_cost = 12.5;
  auto p = position_from_ibkr(row, "DU111");
  ASSERT_TRUE(p);
  // The uid joins account and contract id, so the same contract held in two accounts gives two
  // different rows.
  EXPECT_EQ(p->uid, "DU111-265598");
  EXPECT_EQ(p->account_id, "DU111");
  EXPECT_EQ(p->position_key->instrument_id, "265598");
  EXPECT_EQ(p->position_key->position_code, "AAPL");
  EXPECT_EQ(p->symbol, "AAPL");
  EXPECT_EQ(p->quantity, -200.0);
  EXPECT_EQ(p->cost, 2500.0);
  EXPECT_EQ(p->cost_basis, 12.5);
  EXPECT_EQ(p->open_cost, std::nullopt);
  EXPECT_EQ(p->time, std::nullopt);

  EXPECT_FALSE(position_from_ibkr(row, "DU222"));
  // Account ids are compared with their case, as the paper prefix is.
  EXPECT_FALSE(position_from_ibkr(row, "du111"));
  // A quantity of 0 is a closed position and gives no row. An unset quantity, tried next, is
  // treated the same way instead of being read as some amount.
  row.position = 0;
  EXPECT_FALSE(position_from_ibkr(row, "DU111"));
  row.position.reset();
  EXPECT_FALSE(position_from_ibkr(row, "DU111"));
}

TEST(SecTypeText, NamedCodesAndOthers) {
  const std::pair<std::string, std::string> cases[] = {
      {"STK", "Stock"},          {"OPT", "Option"},
      {"FUT", "Future"},         {"IND", "Index"},
      {"FOP", "FuturesOption"},  {"CASH", "ForexPair"},
      {"BAG", "Spread"},         {"WAR", "Warrant"},
      {"BOND", "Bond"},          {"CMDTY", "Commodity"},
      {"NEWS", "News"},          {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},      {"CFD", "CFD"},
      {"XYZ", "Other(\"XYZ\")"}, {"", "Other(\"\")"},
      {"stk", "Other(\"stk\")"}, {"A\"B\\", "Other(\"A\\\"B\\\\\")"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(sec_type_text(code), text);
  }
}

// An empty set of tags gives no metrics at all, while a set holding just an unknown tag, such as
// Cushion, gives metrics with their fields absent. Callers can thus tell "nothing received" from
// "nothing known".
TEST(Metrics, FromSummaryTags) {
  EXPECT_EQ(metrics_from_summary({}), std::nullopt);
  // Ten different values, so that two swapped tags cannot go unnoticed. SettledCash is passed in
  // but has no place in the result: settled_funds stays absent, as do the day figures for which no
  // tag is given.
  auto m = metrics_from_summary({{"AvailableFunds", 1},
                                 {"UnrealizedPnL", 2},
                                 {"EquityWithLoanValue", 3},
                                 {"InitMarginReq", 4},
                                 {"MaintMarginReq", 5},
                                 {"NetLiquidation", 6},
                                 {"TotalCashValue", 7},
                                 {"BuyingPower", 8},
                                 {"RealizedPnL", 9},
                                 {"SettledCash", 10}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->available_funds, 1);
  EXPECT_EQ(m->open_pl, 2);
  EXPECT_EQ(m->equity, 3);
  EXPECT_EQ(m->initial_margin, 4);
  EXPECT_EQ(m->maintenance_margin, 5);
  EXPECT_EQ(m->net_liquidation, 6);
  EXPECT_EQ(m->cash_without_loan, 7);
  EXPECT_EQ(m->stock_buying_power, 8);
  EXPECT_EQ(m->day_closed_pl, 9);
  EXPECT_EQ(m->settled_funds, std::nullopt);
  EXPECT_EQ(m->day_net_pl, std::nullopt);
  EXPECT_EQ(m->day_open_pl, std::nullopt);
  auto only = metrics_from_summary({{"Cushion", 0.5}});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->net_liquidation, std::nullopt);
}

// Profit and loss come from the update and balances from the summary. The summary's own open_pl
// and day_closed_pl are set to odd values, 999 and 888, so that using them by mistake would show
// at once.
TEST(Metrics, ComposedFromPnlAndSummary) {
  AccountMetrics summary;
  summary.net_liquidation = 100000;
  summary.available_funds = 50000;
  summary.open_pl = 999;        // not used: the update's unrealized P&L wins
  summary.day_closed_pl = 888;  // not used either
  struct Case {
    const char* name;
    tws::Pnl update;
    // Absent when no summary has arrived yet. The composed metrics then still carry the profit and
    // loss, with the balances absent.
    std::optional<AccountMetrics> summary;
  };
  // The largest finite double, which TWS sends for a number that is not set. It has to be
  // recognised before it reaches a display or a sum.
  constexpr double UNSET = 1.7976931348623157e308;
  struct Expected {
    std::optional<double> open, closed, net;
  };
  // In an update, the values after the request id are the daily, unrealized and realized figures.
  // In the first row -150.5, 20 and 30 therefore become net -150.5, open 20 and closed 30. When
  // the realized part is missing, closed is absent: the summary's 888 does not step in.
  const std::pair<Case, Expected> cases[] = {
      {{"all parts", {1, -150.5, 20.0, 30.0}, summary}, {20.0, 30.0, -150.5}},
      // Mend: an unset value (absent, or TWS's DBL_MAX) shows as "--", never 0 or 1.8e308.
      {{"no realized", {1, 10.0, 20.0, std::nullopt}, summary}, {20.0, std::nullopt, 10.0}},
      {{"no unrealized, no summary", {1, 10.0, std::nullopt, 5.0}, std::nullopt},
       {std::nullopt, 5.0, 10.0}},
      {{"all unset", {1, UNSET, UNSET, UNSET}, summary}, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& [c, want] : cases) {
    SCOPED_TRACE(c.name);
    AccountMetrics m = compose_metrics(c.update, c.summary);
    EXPECT_EQ(m.net_liquidation, c.summary ? c.summary->net_liquidation : std::nullopt);
    EXPECT_EQ(m.available_funds, c.summary ? c.summary->available_funds : std::nullopt);
    EXPECT_EQ(m.open_pl, want.open);
    EXPECT_EQ(m.day_closed_pl, want.closed);
    EXPECT_EQ(m.day_net_pl, want.net);
    EXPECT_EQ(m.settled_funds, std::nullopt);
    EXPECT_EQ(m.day_open_pl, std::nullopt);
  }
}

// One details message is converted three times, with fields emptied or spoiled in between, to show
// which of them turn absent and which keep an empty value.
TEST(InstrumentFromIbkr, DetailsBecomeAnInstrument) {
  tws::ContractData d;
  d.contract = stock_contract("AAPL");
  d.contract.con_id = 265598;
  d.long_name = "APPLE INC";
  d.min_tick = 0.01;
  d.trading_hours = "20250425:0400-20250425:2000;20250426:CLOSED;";
  Instrument i = instrument_from_ibkr(d);
  EXPECT_EQ(i.id, "265598");
  EXPECT_EQ(i.symbol, "AAPL");
  EXPECT_EQ(i.description, "APPLE INC");
  EXPECT_EQ(i.instrument_type, "Stock");
  EXPECT_EQ(i.currency, "USD");
  // The semicolons become "; " between the days, and the one at the end leaves no empty entry
  // behind.
  EXPECT_EQ(i.trading_hours, "20250425:0400-20250425:2000; 20250426:CLOSED");
  EXPECT_EQ(i.price_increment, 0.01);
  // The multiplier has not been set at this point, so it is absent and not 0 or 1; a caller that
  // multiplies by it has to decide what absence means.
  EXPECT_EQ(i.multiplier, std::nullopt);
  EXPECT_EQ(i.lot_size, std::nullopt);

  // A minimum tick of 0 cannot be a price step, so it is expected to come out absent below. Passed
  // on as 0 it would break rounding or division by the step.
  d.min_tick = 0;
  d.contract.multiplier = "100";
  d.trading_hours = "";
  d.long_name = "";
  i = instrument_from_ibkr(d);
  EXPECT_EQ(i.price_increment, std::nullopt);
  EXPECT_EQ(i.multiplier, 100.0);
  EXPECT_EQ(i.trading_hours, std::nullopt);
  // An empty name stays an empty string here, while empty trading hours become absent.
  EXPECT_EQ(i.description, "");
  // Text that is not a number gives no multiplier rather than an error or 0.
  d.contract.multiplier = "n/a";
  EXPECT_EQ(instrument_from_ibkr(d).multiplier, std::nullopt);
}

// Unlike an instrument's description, an empty one in a suggestion becomes absent. The test then
// fills it in to show that the text is otherwise passed on unchanged.
TEST(SuggestFromIbkr, EmptyDescriptionIsAbsent) {
  tws::ContractDescription d;
  d.contract.con_id = 8314;
  d.contract.symbol = "IBM";
  d.contract.sec_type = "STK";
  d.derivative_sec_types = {"OPT"};
  SymbolSuggest s = suggest_from_ibkr(d);
  EXPECT_EQ(s.id, "8314");
  EXPECT_EQ(s.symbol, "IBM");
  EXPECT_EQ(s.description, std::nullopt);
  EXPECT_EQ(s.instrument_type, "Stock");
  d.description = "INTL BUSINESS MACHINES";
  EXPECT_EQ(suggest_from_ibkr(d).description, "INTL BUSINESS MACHINES");
}

// One tick gives a quote holding just the part it changed, so that it can be merged into a stored
// quote. An absent field means unchanged; clearing a price needs the separate withdrawn flags,
// because absence could not express it.
TEST(QuoteFromTick, OnlyTheChangedPart) {
  struct Case {
    const char* name;
    tws::Incoming tick;
    std::optional<double> bid, ask, last;
    std::optional<int64_t> time;
    // Whether the tick yields a quote at all. Where this is false the other expectations of the
    // row are not looked at.
    bool some;
    // Absent for ticks that do not tell live from delayed, such as the two trade times. A false
    // there would claim live data that the tick does not prove.
    std::optional<bool> delayed = std::nullopt;
    bool bid_withdrawn = false;
    bool ask_withdrawn = false;
  };
  // For a bid or ask, a size of 0 withdraws the side whatever the price says: the ask of 189.0 is
  // dropped just like the bid of -1. The last price follows another rule: -1 without size is
  // ignored, while 0 without size is kept as a price. Trade times arrive in seconds and leave in
  // milliseconds, 1714060800 becoming 1714060800000. A time that is not a number gives no quote.
  const Case cases[] = {
      {"bid", tws::TickPrice{1, 1, 189.52, 300, 1}, 189.52, {}, {}, {}, true, false},
      {"delayed ask", tws::TickPrice{1, 67, 189.55, 200, 0}, {}, 189.55, {}, {}, true, true},
      {"last", tws::TickPrice{1, 4, 189.53, 100, 0}, {}, {}, 189.53, {}, true, false},
      {"delayed last", tws::TickPrice{1, 68, 188.5, 100, 0}, {}, {}, 188.5, {}, true, true},
      // Mend: a side TWS withdraws (size 0) clears the stored price.
      {"bid without size is withdrawn", tws::TickPrice{1, 1, -1.0, 0, 0}, {}, {}, {}, {}, true,
       false, true},
      {"ask without size is withdrawn", tws::TickPrice{1, 2, 189.0, 0, 0}, {}, {}, {}, {}, true,
       false, false, true},
      {"delayed bid withdrawn", tws::TickPrice{1, 66, -1.0, 0, 0}, {}, {}, {}, {}, true, true,
       true},
      {"live data follows", tws::MarketDataType{1, 1}, {}, {}, {}, {}, true, false},
      {"delayed data follows", tws::MarketDataType{1, 3}, {}, {}, {}, {}, true, true},
      {"last -1 without size", tws::TickPrice{1, 4, -1.0, 0, 0}, {}, {}, {}, {}, false},
      {"last 0 without size is a price", tws::TickPrice{1, 4, 0.0, 0, 0}, {}, {}, 0.0, {}, true,
       false},
      {"empty price", tws::TickPrice{1, 1, std::nullopt, 100, 0}, {}, {}, {}, {}, false},
      {"close is not a quote part", tws::TickPrice{1, 9, 188.1, 0, 0}, {}, {}, {}, {}, false},
      {"trade time", tws::TickString{1, 45, "1714060800"}, {}, {}, {}, 1714060800000, true},
      {"delayed trade time", tws::TickString{1, 88, "1761922139"}, {}, {}, {}, 1761922139000, true},
      {"bad trade time", tws::TickString{1, 45, "soon"}, {}, {}, {}, {}, false},
      {"bid exchange", tws::TickString{1, 32, "Q"}, {}, {}, {}, {}, false},
      {"size alone", tws::TickSize{1, 0, 300}, {}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = quote_from_tick("AAPL", c.tick);
    // This has to be fatal: with a quote expected but missing, going on would hide the failure
    // behind the skip below.
    ASSERT_EQ(q.has_value(), c.some);
    if (!q) continue;
    EXPECT_EQ(q->symbol, "AAPL");
    EXPECT_EQ(q->bid, c.bid);
    EXPECT_EQ(q->ask, c.ask);
    EXPECT_EQ(q->last, c.last);
    EXPECT_EQ(q->time, c.time);
    EXPECT_EQ(q->delayed, c.delayed);
    EXPECT_EQ(q->bid_withdrawn, c.bid_withdrawn);
    EXPECT_EQ(q->ask_withdrawn, c.ask_withdrawn);
  }
}

// Traces one sequence through each kind of input. The rule it keeps is that the next id only moves
// up, since TWS refuses an order whose id has been used.
TEST(OrderIdSequence, StartsAtTwsAnswerAndStaysAboveEveryIdSeen) {
  OrderIdSequence ids;
  ids.start_at(40);
  ids.saw(12);  // below: changes nothing
  EXPECT_EQ(ids.take(), 40);
  // Another order with id 70 has been seen, so the next id jumps from 41 to 71.
  ids.saw(70);
  EXPECT_EQ(ids.take(), 71);
  ids.start_at(50);  // a late, lower nextValidId never goes back
  EXPECT_EQ(ids.take(), 72);
  ids.saw(0);
  ids.saw(-3);
  ids.saw(2147483647);  // no id above it exists; the sequence stays usable
  // peek() shows the next id without using it up. It is 73 after the take of 72, which proves that
  // 0, -3 and the largest 32-bit id left the sequence alone; following that last one would have
  // overflowed.
  EXPECT_EQ(ids.peek(), 73);
}

// The kind decides what becomes of the order. A Rejection ends it, Cancelled confirms a cancel,
// and CancelRefused says that the cancel failed and not the order. A Notice leaves it as it is, so
// reading 399 or 404 as a rejection would show a live order as dead.
TEST(ClassifyOrderError, RejectionsCancelsAndNotices) {
  const std::pair<int, OrderErrorKind> cases[] = {
      {201, OrderErrorKind::Rejection},     {200, OrderErrorKind::Rejection},
      {103, OrderErrorKind::Rejection},     {110, OrderErrorKind::Rejection},
      {321, OrderErrorKind::Rejection},     {2148, OrderErrorKind::Notice},
      {202, OrderErrorKind::Cancelled},     {161, OrderErrorKind::CancelRefused},
      {10147, OrderErrorKind::CancelRefused}, {10148, OrderErrorKind::CancelRefused},
      {399, OrderErrorKind::Notice},        {2100, OrderErrorKind::Notice},
      {2169, OrderErrorKind::Notice},       {404, OrderErrorKind::Notice},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(classify_order_error(code), kind);
  }
}

// The whole text has to be a number: a sign is accepted, but spaces, trailing letters, a sign on
// its own and hexadecimal are not. Values outside 32 bits are refused and not cut down, so that a
// mistyped id cannot end up naming another order.
TEST(ParseOrderId, SignedThirtyTwoBitDecimal) {
  // 2147483647 is the largest value accepted, and 2147483648, one more, is refused. The smallest
  // is written as -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit int, even
  // with a minus in front.
  const std::pair<std::string, std::optional<int32_t>> cases[] = {
      {"17", 17},
      {"+17", 17},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"17a", {}},
      {"", {}},
      {"99999999999", {}},
      {"2147483648", {}},
      {"+", {}},
      {" 17", {}},
      {"1 7", {}},
      {"0x11", {}},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_order_id(text), id);
  }
}

}  // namespace
