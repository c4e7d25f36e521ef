// The message decoder of the TWS socket protocol (see codec.hpp). Layouts
// depend on the message id and the negotiated server version only, never on
// what a field holds, except for the blocks TWS itself makes conditional
// (delta-neutral, scale, hedge, algo, combo legs, conditions).
#include <string>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace tws {

// Tells apart notices from real failures by error code: the listed codes and the whole range 2100
// to 2199, both ends included, count as warnings. So 2104 and 399 give true, while 200 and 2200
// give false.
bool is_warning_code(int code) {
  switch (code) {
    case 105:
    case 110:
    case 165:
    case 321:
    case 329:
    case 399:
    case 404:
    case 434:
    case 492:
    case 1100:
    case 1101:
    case 1102:
    case 10089:
    case 10090:
    case 10091:
    case 10167:
      return true;
    default:
      return code >= 2100 && code <= 2199;
  }
}

namespace {

// Closes a decode. The decoders read field after field without testing each one, so this single
// check of the reader is what stops a half-filled message from getting out. Any new decoder must
// return through here, or a bad field would pass unnoticed.
template <typename T>
Result<Incoming> finish(FieldReader& r, T&& message) {
  if (!r.ok()) return fail(ErrorKind::Protocol, *r.error());
  return Incoming(std::forward<T>(message));
}

// The layout grows with the message's own version field, not the server version. Version 1 ends
// after the price, 2 adds the size and 3 adds the attribute mask; members whose field is not sent
// keep their default.
Result<Incoming> tick_price(FieldReader& r) {
  int version = r.integer("version");
  TickPrice m;
  m.ticker_id = r.integer("tickerId");
  m.tick_type = r.integer("tickType");
  m.price = r.real_max("price");
  if (version >= 2) m.size = r.decimal("size");
  if (version >= 3) m.attr_mask = r.integer("attrMask");
  return finish(r, m);
}

Result<Incoming> tick_size(FieldReader& r) {
  // The message version is stepped over because nothing below depends on it. It still has to be
  // consumed, or the ticker id would be read from the wrong field.
  r.skip(1);
  TickSize m;
  m.ticker_id = r.integer("tickerId");
  m.tick_type = r.integer("tickType");
  m.size = r.decimal("size");
  return finish(r, m);
}

Result<Incoming> tick_generic(FieldReader& r) {
  r.skip(1);
  TickGeneric m;
  m.ticker_id = r.integer("tickerId");
  m.tick_type = r.integer("tickType");
  m.value = r.real("value");
  return finish(r, m);
}

Result<Incoming> tick_string(FieldReader& r) {
  r.skip(1);
  TickString m;
  m.ticker_id = r.integer("tickerId");
  m.tick_type = r.integer("tickType");
  m.value = r.str("value");
  return finish(r, m);
}

// This layout carries no version field, so the first read is already the order id. Adding a skip
// here, as the tick decoders have, would shift all the values by one.
Result<Incoming> order_status(FieldReader& r) {
  OrderStatus m;
  m.order_id = r.integer("orderId");
  m.status = r.str("status");
  m.filled = r.decimal("filled");
  m.remaining = r.decimal("remaining");
  m.avg_fill_price = r.real("avgFillPrice");
  m.perm_id = r.long_integer("permId");
  m.parent_id = r.integer("parentId");
  m.last_fill_price = r.real("lastFillPrice");
  m.client_id = r.integer("clientId");
  m.why_held = r.str("whyHeld");
  m.mkt_cap_price = r.real("mktCapPrice");
  return finish(r, m);
}

// Two generations of the message share one id. The message version picks between them, while the
// server version decides only about the trailing JSON field.
Result<Incoming> error_message(FieldReader& r, int server_version) {
  int version = r.integer("version");
  ErrorMessage m;
  if (version < 2) {
    // Before version 2 the text is the sole content, so -1 stands for "no request" and the code
    // keeps its default.
    m.id = -1;
    m.message = r.str("errorMsg");
    return finish(r, m);
  }
  m.id = r.integer("id");
  m.code = r.integer("errorCode");
  m.message = r.str("errorMsg");
  // Tolerate a TWS that leaves the trailing JSON field off.
  if (server_version >= 166 && r.remaining() > 0) {
    m.advanced_order_reject_json = r.str("advancedOrderRejectJson");
  }
  return finish(r, m);
}

// Walks the whole order although only part of it is kept. Reads whose result is dropped hold the
// position in the message: fields have no tags, so leaving one out or swapping two of different
// kinds would misread what comes after. Keep the calls in wire order, and place a new field
// exactly where the server sends it.
Result<Incoming> open_order(FieldReader& r, int sv) {
  OpenOrder m;
  m.order_id = r.integer("orderId");
  Contract& c = m.contract;
  c.con_id = r.integer("conId");
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
  c.strike = r.real("strike");
  c.right = r.str("right");
  c.multiplier = r.str("multiplier");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  c.trading_class = r.str("tradingClass");
  m.action = r.str("action");
  m.total_quantity = r.decimal("totalQuantity");
  m.order_type = r.str("orderType");
  m.lmt_price = r.real_max("lmtPrice");
  m.aux_price = r.real_max("auxPrice");
  m.tif = r.str("tif");
  // Dropped values are still read with a typed call where their kind is known, rather than with a
  // bare skip, so the name and the expected type of each position stay visible here.
  r.str("ocaGroup");
  m.account = r.str("account");
  r.str("openClose");
  r.integer("origin");
  m.order_ref = r.str("orderRef");
  m.client_id = r.integer("clientId");
  m.perm_id = r.long_integer("permId");
  m.outside_rth = r.boolean("outsideRth");
  r.integer("hidden");
  r.real("discretionaryAmt");
  r.str("goodAfterTime");
  r.str("sharesAllocation");
  r.str("faGroup");
  r.str("faMethod");
  r.str("faPercentage");
  // Servers from 177 on no longer send this field. Reading it from them would take the model code
  // in its place and push the rest of the order one field off.
  if (sv < 177) r.str("faProfile");
  r.str("modelCode");
  r.str("goodTillDate");
  r.str("rule80A");
  r.real_max("percentOffset");
  r.str("settlingFirm");
  r.integer("shortSaleSlot");
  r.str("designatedLocation");
  r.integer("exemptCode");
  r.integer("auctionStrategy");
  r.real_max("startingPrice");
  r.real_max("stockRefPrice");
  r.real_max("delta");
  r.real_max("stockRangeLower");
  r.real_max("stockRangeUpper");
  r.int_max("displaySize");
  r.boolean("blockOrder");
  r.boolean("sweepToFill");
  r.boolean("allOrNone");
  r.int_max("minQty");
  r.integer("ocaType");
  r.boolean("eTradeOnly");
  r.boolean("firmQuoteOnly");
  r.real_max("nbboPriceCap");
  m.parent_id = r.integer("parentId");
  r.integer("triggerMethod");
  r.real_max("volatility");
  r.integer("volatilityType");
  // Kept in a local because it decides the layout: eight more fields follow the auxiliary price
  // when the type is not empty, and none when it is.
  std::string dn_type = r.str("deltaNeutralOrderType");
  r.real_max("deltaNeutralAuxPrice");
  if (!dn_type.empty()) {
    r.integer("deltaNeutralConId");
    r.str("deltaNeutralSettlingFirm");
    r.str("deltaNeutralClearingAccount");
    r.str("deltaNeutralClearingIntent");
    r.str("deltaNeutralOpenClose");
    r.boolean("deltaNeutralShortSale");
    r.integer("deltaNeutralShortSaleSlot");
    r.str("deltaNeutralDesignatedLocation");
  }
  r.integer("continuousUpdate");
  r.integer("referencePriceType");
  r.real_max("trailStopPrice");
  r.real_max("trailingPercent");
  r.real_max("basisPoints");
  r.int_max("basisPointsType");
  r.str("comboLegsDescrip");
  int legs = r.integer("comboLegsCount");
  // Each leg takes eight fields, so 2 legs need 16 still unread. The negative test must come
  // first, since -1 cast to size_t turns into a huge number. Casting before the multiplication
  // keeps the product out of int arithmetic, where a large count could overflow.
  if (legs < 0 || static_cast<std::size_t>(legs) * 8 > r.remaining()) {
    return fail(ErrorKind::Protocol,
                "openOrder: combo leg count " + std::to_string(legs) + " does not fit the message");
  }
  r.skip(static_cast<std::size_t>(legs) * 8);
  int order_legs = r.integer("orderComboLegsCount");
  // An order leg takes a single field, so the count is compared with the unread fields directly.
  // This list has its own count and is not tied to the number of combo legs above.
  if (order_legs < 0 || static_cast<std::size_t>(order_legs) > r.remaining()) {
    return fail(ErrorKind::Protocol, "openOrder: order combo leg count " +
                                         std::to_string(order_legs) + " does not fit the message");
  }
  r.skip(static_cast<std::size_t>(order_legs));
  int smart_params = r.integer("smartComboRoutingParamsCount");
  // Routing parameters come as tag and value pairs, hence two fields for each: a count of 3 skips
  // 6.
  if (smart_params < 0 || static_cast<std::size_t>(smart_params) * 2 > r.remaining()) {
    return fail(ErrorKind::Protocol, "openOrder: routing parameter count " +
                                         std::to_string(smart_params) +
                                         " does not fit the message");
  }
  r.skip(static_cast<std::size_t>(smart_params) * 2);
  r.int_max("scaleInitLevelSize");
  r.int_max("scaleSubsLevelSize");
  // The price increment switches the scale block on. An unset increment or one that is zero or
  // negative means the seven fields below were not sent; the test for unset has to come before the
  // value is looked at.
  auto increment = r.real_max("scalePriceIncrement");
  if (increment && *increment > 0.0) {
    r.real_max("scalePriceAdjustValue");
    r.int_max("scalePriceAdjustInterval");
    r.real_max("scaleProfitOffset");
    r.boolean("scaleAutoReset");
    r.int_max("scaleInitPosition");
    r.int_max("scaleInitFillQty");
    r.boolean("scaleRandomPercent");
  }
  std::string hedge_type = r.str("hedgeType");
  // The parameter is present only when a hedge type was given; an empty type is followed directly
  // by the smart routing flag.
  if (!hedge_type.empty()) r.str("hedgeParam");
  r.boolean("optOutSmartRouting");
  r.str("clearingAccount");
  r.str("clearingIntent");
  r.boolean("notHeld");
  // Here a flag announces the block, unlike the delta-neutral order type further up, where the
  // text itself does. The three fields exist only when the flag is true.
  if (r.boolean("deltaNeutralContractPresent")) {
    r.integer("deltaNeutralContractConId");
    r.real("deltaNeutralContractDelta");
    r.real("deltaNeutralContractPrice");
  }
  std::string algo = r.str("algoStrategy");
  // Without an algo name even the parameter count is missing, so it must not be read outside this
  // branch. With one, a count of 2 means four fields of tags and values.
  if (!algo.empty()) {
    int params = r.integer("algoParamsCount");
    if (params < 0 || static_cast<std::size_t>(params) * 2 > r.remaining()) {
      return fail(ErrorKind::Protocol, "openOrder: algo parameter count " + std::to_string(params) +
                                           " does not fit the message");
    }
    r.skip(static_cast<std::size_t>(params) * 2);
  }
  r.boolean("solicited");
  r.boolean("whatIf");
  m.status = r.str("status");
  r.skip(9);  // the margin figures before, change and after
  m.commission = r.real_max("commission");
  r.real_max("minCommission");
  r.real_max("maxCommission");
  r.str("commissionCurrency");
  m.warning_text = r.str("warningText");
  r.boolean("randomizeSize");
  r.boolean("randomizePrice");
  // These five fields depend on the order type read near the start of the message, so the
  // comparison needs the exact text as it came off the wire.
  if (m.order_type == "PEG BENCH") {
    r.integer("referenceContractId");
    r.boolean("isPeggedChangeAmountDecrease");
    r.real("peggedChangeAmount");
    r.real("referenceChangeAmount");
    r.str("referenceExchangeId");
  }
  int conditions = r.integer("conditionsCount");
  // Conditions differ in length, so this is just a lower bound of one field each, for the type. It
  // stops absurd counts early; the reader check in the loop covers a message that ends inside a
  // condition.
  if (conditions < 0 || static_cast<std::size_t>(conditions) > r.remaining()) {
    return fail(ErrorKind::Protocol, "openOrder: condition count " + std::to_string(conditions) +
                                         " does not fit the message");
  }
  for (int i = 0; i < conditions && r.ok(); ++i) {
    int type = r.integer("conditionType");
    // The type alone tells how many fields follow it. A price condition, for example, takes seven
    // in all: its type and the six skipped here. These numbers have to match the wire layout
    // exactly, or the next type is read from the middle of a condition.
    switch (type) {
      case 1:  // price
        r.skip(6);
        break;
      case 3:  // time
      case 4:  // margin
        r.skip(3);
        break;
      case 5:  // execution
        r.skip(4);
        break;
      case 6:  // volume
      case 7:  // percent change
        r.skip(5);
        break;
      // The length of an unknown condition can't be worked out, so there is no way to find where
      // the next field starts. The whole message is refused instead of being read out of step.
      default:
        return fail(ErrorKind::Protocol,
                    "openOrder: unknown order condition type " + std::to_string(type));
    }
  }
  // The two flags belong to the list as a whole and come once after the last condition. With a
  // count of 0 they are not sent.
  if (conditions > 0) {
    r.boolean("conditionsIgnoreRth");
    r.boolean("conditionsCancelOrder");
  }
  r.str("adjustedOrderType");
  r.real_max("triggerPrice");
  r.real_max("trailStopPrice");
  r.real_max("lmtPriceOffset");
  r.real_max("adjustedStopPrice");
  r.real_max("adjustedStopLimitPrice");
  r.real_max("adjustedTrailingAmount");
  r.integer("adjustableTrailingUnit");
  r.str("softDollarTierName");
  r.str("softDollarTierValue");
  r.str("softDollarTierDisplayName");
  r.real_max("cashQty");
  r.boolean("dontUseAutoPriceForHedge");
  r.boolean("isOmsContainer");
  r.boolean("discretionaryUpToLimitPrice");
  r.boolean("usePriceMgmtAlgo");
  // From here on the message grows at the end with the server version. A server at 165 sends the
  // duration, the ATS field and the auto-cancel flag but not the block of five that starts at 170.
  // The checks must stay in this ascending order because the fields do.
  if (sv >= 158) r.int_max("duration");
  if (sv >= 160) r.int_max("postToAts");
  if (sv >= 162) r.boolean("autoCancelParent");
  if (sv >= 170) {
    r.int_max("minTradeQty");
    r.int_max("minCompeteSize");
    r.real_max("competeAgainstBestOffset");
    r.real_max("midOffsetAtWhole");
    r.real_max("midOffsetAtHalf");
  }
  return finish(r, m);
}

// Server version 164 changes this layout in three places: the leading version field and the size
// multiplier go away, and the size fields at the end take their later form. The negotiated version
// must be right, since reading a 164 message as 163 would already swallow the request id.
Result<Incoming> contract_data(FieldReader& r, int sv) {
  if (sv < 164) r.skip(1);  // version
  ContractData m;
  m.req_id = r.integer("reqId");
  Contract& c = m.contract;
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  std::string expiry = r.str("lastTradeDateOrContractMonth");
  // "date", "date time", "date time zone" or "date-time".
  std::size_t cut = expiry.find('-');
  // The space is tried only when there is no hyphen. For "20240119 08:30:00 US/Central" the cut is
  // at 8, which leaves "20240119" as the date and "08:30:00 US/Central" as the time. A bare date
  // has no cut and the time stays empty.
  if (cut == std::string::npos) cut = expiry.find(' ');
  if (cut != std::string::npos) {
    // The time has to be copied out before the resize on the next line, which throws that part of
    // the string away.
    m.last_trade_time = expiry.substr(cut + 1);
    expiry.resize(cut);
  }
  c.last_trade_date_or_contract_month = expiry;
  c.strike = r.real("strike");
  c.right = r.str("right");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  m.market_name = r.str("marketName");
  c.trading_class = r.str("tradingClass");
  c.con_id = r.integer("conId");
  m.min_tick = r.real("minTick");
  if (sv < 164) r.integer("mdSizeMultiplier");
  c.multiplier = r.str("multiplier");
  m.order_types = r.str("orderTypes");
  m.valid_exchanges = r.str("validExchanges");
  m.price_magnifier = r.integer("priceMagnifier");
  m.under_con_id = r.integer("underConId");
  m.long_name = r.str("longName");
  c.primary_exchange = r.str("primaryExchange");
  m.contract_month = r.str("contractMonth");
  m.industry = r.str("industry");
  m.category = r.str("category");
  m.subcategory = r.str("subcategory");
  m.time_zone_id = r.str("timeZoneId");
  m.trading_hours = r.str("tradingHours");
  m.liquid_hours = r.str("liquidHours");
  r.str("evRule");
  r.real("evMultiplier");
  int ids = r.integer("secIdListCount");
  // Security ids are pairs of a type and a value, two fields each. They are skipped, not kept, but
  // the count still has to fit because the stock type and sizes come after them.
  if (ids < 0 || static_cast<std::size_t>(ids) * 2 > r.remaining()) {
    return fail(ErrorKind::Protocol, "contractData: security id count " + std::to_string(ids) +
                                         " does not fit the message");
  }
  r.skip(static_cast<std::size_t>(ids) * 2);
  r.int_max("aggGroup");
  r.str("underSymbol");
  r.str("underSecType");
  r.str("marketRuleIds");
  r.str("realExpirationDate");
  m.stock_type = r.str("stockType");
  // Only version 163 has this single field. Earlier servers send nothing here, and later ones send
  // three fields instead, so the two conditions never hold together.
  if (sv == 163) r.decimal("sizeMinTick");
  if (sv >= 164) {
    m.min_size = r.decimal("minSize");
    m.size_increment = r.decimal("sizeIncrement");
    r.decimal("suggestedSizeIncrement");
  }
  return finish(r, m);
}

// Like the order status, this layout starts straight with its ids and has no version field. The
// exchange appears twice: first as part of the contract, then as the exchange of the execution
// itself, and the two are stored apart.
Result<Incoming> exec_details(FieldReader& r, int sv) {
  ExecDetails m;
  m.req_id = r.integer("reqId");
  m.order_id = r.integer("orderId");
  Contract& c = m.contract;
  c.con_id = r.integer("conId");
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
  c.strike = r.real("strike");
  c.right = r.str("right");
  c.multiplier = r.str("multiplier");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  c.trading_class = r.str("tradingClass");
  m.exec_id = r.str("execId");
  m.time = r.str("time");
  m.account = r.str("acctNumber");
  m.exchange = r.str("exchange");
  m.side = r.str("side");
  m.shares = r.decimal("shares");
  m.price = r.real("price");
  m.perm_id = r.long_integer("permId");
  m.client_id = r.integer("clientId");
  r.integer("liquidation");
  m.cum_qty = r.decimal("cumQty");
  m.avg_price = r.real("avgPrice");
  m.order_ref = r.str("orderRef");
  r.str("evRule");
  r.real("evMultiplier");
  m.model_code = r.str("modelCode");
  m.last_liquidity = r.integer("lastLiquidity");
  // Sent last, and only from server version 178 on; with older servers the member keeps its
  // default.
  if (sv >= 178) m.pending_price_revision = r.boolean("pendingPriceRevision");
  return finish(r, m);
}

Result<Incoming> symbol_samples(FieldReader& r, int sv) {
  SymbolSamples m;
  m.req_id = r.integer("reqId");
  int count = r.integer("count");
  // Six fields is the least an entry can take: five for the contract and one for the derivative
  // count. A count of 3 thus needs at least 18 unread fields. Entries may be longer, so the loop
  // also watches the reader.
  if (count < 0 || static_cast<std::size_t>(count) * 6 > r.remaining()) {
    return fail(ErrorKind::Protocol,
                "symbolSamples: count " + std::to_string(count) + " does not fit the message");
  }
  for (int i = 0; i < count && r.ok(); ++i) {
    ContractDescription d;
    d.contract.con_id = r.integer("conId");
    d.contract.symbol = r.str("symbol");
    d.contract.sec_type = r.str("secType");
    d.contract.primary_exchange = r.str("primaryExchange");
    d.contract.currency = r.str("currency");
    int derivs = r.integer("derivativeSecTypesCount");
    // Checked anew for each entry, because this count bounds the loop below, which appends to a
    // vector without asking the reader. The limit keeps a bad count from growing that vector far
    // beyond the message.
    if (derivs < 0 || static_cast<std::size_t>(derivs) > r.remaining()) {
      return fail(ErrorKind::Protocol, "symbolSamples: derivative count " + std::to_string(derivs) +
                                           " does not fit the message");
    }
    for (int k = 0; k < derivs; ++k) d.derivative_sec_types.push_back(r.str("derivativeSecType"));
    // The two texts belong to each entry, not to the end of the message, so the version check sits
    // inside the loop.
    if (sv >= 176) {
      d.description = r.str("description");
      d.issuer_id = r.str("issuerId");
    }
    m.descriptions.push_back(std::move(d));
  }
  return finish(r, m);
}

// Goes by the message version, not the server version. The trading class of version 2 sits in the
// middle, before the position, so misjudging the version would shift the position as well; the
// average cost of version 3 is simply appended.
Result<Incoming> position_data(FieldReader& r) {
  int version = r.integer("version");
  PositionData m;
  m.account = r.str("account");
  Contract& c = m.contract;
  c.con_id = r.integer("conId");
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
  c.strike = r.real("strike");
  c.right = r.str("right");
  c.multiplier = r.str("multiplier");
  c.exchange = r.str("exchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  if (version >= 2) c.trading_class = r.str("tradingClass");
  m.position = r.decimal("position");
  if (version >= 3) m.avg_cost = r.real("avgCost");
  return finish(r, m);
}

// Supplies the name that decode_message hands to the reader. It returns string literals, which
// live for the whole program, so the pointer can be held without copying. Ids without a case,
// including the bond contract one, get the general "message".
const char* message_name(int id) {
  switch (id) {
    case in::TICK_PRICE:
      return "tickPrice";
    case in::TICK_SIZE:
      return "tickSize";
    case in::ORDER_STATUS:
      return "orderStatus";
    case in::ERR_MSG:
      return "error";
    case in::OPEN_ORDER:
      return "openOrder";
    case in::NEXT_VALID_ID:
      return "nextValidId";
    case in::CONTRACT_DATA:
      return "contractData";
    case in::EXECUTION_DATA:
      return "execDetails";
    case in::MANAGED_ACCTS:
      return "managedAccounts";
    case in::TICK_GENERIC:
      return "tickGeneric";
    case in::TICK_STRING:
      return "tickString";
    case in::CURRENT_TIME:
      return "currentTime";
    case in::CONTRACT_DATA_END:
      return "contractDataEnd";
    case in::OPEN_ORDER_END:
      return "openOrderEnd";
    case in::EXECUTION_DATA_END:
      return "execDetailsEnd";
    case in::TICK_SNAPSHOT_END:
      return "tickSnapshotEnd";
    case in::MARKET_DATA_TYPE:
      return "marketDataType";
    case in::COMMISSION_REPORT:
      return "commissionReport";
    case in::POSITION_DATA:
      return "position";
    case in::POSITION_END:
      return "positionEnd";
    case in::ACCOUNT_SUMMARY:
      return "accountSummary";
    case in::ACCOUNT_SUMMARY_END:
      return "accountSummaryEnd";
    case in::SYMBOL_SAMPLES:
      return "symbolSamples";
    case in::TICK_REQ_PARAMS:
      return "tickReqParams";
    case in::PNL:
      return "pnl";
    default:
      return "message";
  }
}

// Picks the layout by message id; short messages are decoded in place, longer ones by the
// functions above. A case that declares a message variable needs its own braces, because C++ does
// not allow a jump to a later case past an initialised variable. A new id also wants an entry in
// message_name.
Result<Incoming> decode_fields(FieldReader& r, int id, int sv) {
  switch (id) {
    case in::TICK_PRICE:
      return tick_price(r);
    case in::TICK_SIZE:
      return tick_size(r);
    case in::ORDER_STATUS:
      return order_status(r);
    case in::ERR_MSG:
      return error_message(r, sv);
    case in::OPEN_ORDER:
      return open_order(r, sv);
    case in::NEXT_VALID_ID: {
      r.skip(1);
      NextValidId m{r.integer("orderId")};
      return finish(r, m);
    }
    case in::CONTRACT_DATA:
      return contract_data(r, sv);
    case in::EXECUTION_DATA:
      return exec_details(r, sv);
    case in::MANAGED_ACCTS: {
      r.skip(1);
      std::string list = r.str("accountsList");
      ManagedAccounts m;
      std::size_t start = 0;
      // Splits at commas and drops empty pieces. "A1,,B2," gives "A1" and "B2": the gap at 3 and
      // the end at 7 have no length. The last piece sets end to the size, so start becomes size
      // plus one and the loop ends; an empty list yields no accounts.
      while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) m.accounts.push_back(list.substr(start, end - start));
        start = end + 1;
      }
      return finish(r, m);
    }
    case in::BOND_CONTRACT_DATA:
      // A known id whose content is not decoded. It returns a result without touching the reader,
      // so it is kept apart from the unknown ids, which are errors.
      return Incoming(Ignored{id});
    case in::TICK_GENERIC:
      return tick_generic(r);
    case in::TICK_STRING:
      return tick_string(r);
    case in::CURRENT_TIME: {
      r.skip(1);
      CurrentTime m{r.long_integer("time")};
      return finish(r, m);
    }
    case in::CONTRACT_DATA_END: {
      r.skip(1);
      ContractDataEnd m{r.integer("reqId")};
      return finish(r, m);
    }
    case in::OPEN_ORDER_END:
      r.skip(1);
      // There is nothing to read after the version, yet the result still goes through finish so
      // that a reader error is reported here too.
      return finish(r, OpenOrderEnd{});
    case in::EXECUTION_DATA_END: {
      r.skip(1);
      ExecDetailsEnd m{r.integer("reqId")};
      return finish(r, m);
    }
    case in::TICK_SNAPSHOT_END: {
      r.skip(1);
      TickSnapshotEnd m{r.integer("tickerId")};
      return finish(r, m);
    }
    case in::MARKET_DATA_TYPE: {
      r.skip(1);
      MarketDataType m;
      m.ticker_id = r.integer("tickerId");
      m.market_data_type = r.integer("marketDataType");
      return finish(r, m);
    }
    case in::COMMISSION_REPORT: {
      r.skip(1);
      CommissionReport m;
      m.exec_id = r.str("execId");
      m.commission = r.real("commission");
      m.currency = r.str("currency");
      // Profit and yield may be unset, so they are read with real_max, while the commission is
      // read as a plain number.
      m.realized_pnl = r.real_max("realizedPNL");
      m.yield = r.real_max("yield");
      m.yield_redemption_date = r.integer("yieldRedemptionDate");
      return finish(r, m);
    }
    case in::POSITION_DATA:
      return position_data(r);
    case in::POSITION_END:
      r.skip(1);
      return finish(r, PositionEnd{});
    case in::ACCOUNT_SUMMARY: {
      r.skip(1);
      AccountSummary m;
      m.req_id = r.integer("reqId");
      m.account = r.str("account");
      m.tag = r.str("tag");
      m.value = r.str("value");
      m.currency = r.str("currency");
      return finish(r, m);
    }
    case in::ACCOUNT_SUMMARY_END: {
      r.skip(1);
      AccountSummaryEnd m{r.integer("reqId")};
      return finish(r, m);
    }
    case in::SYMBOL_SAMPLES:
      return symbol_samples(r, sv);
    case in::TICK_REQ_PARAMS: {
      TickReqParams m;
      m.ticker_id = r.integer("tickerId");
      m.min_tick = r.real("minTick");
      m.bbo_exchange = r.str("bboExchange");
      m.snapshot_permissions = r.integer("snapshotPermissions");
      return finish(r, m);
    }
    // No version field here either. The daily figure is read as a plain number, but the unrealized
    // and realized ones may come unset.
    case in::PNL: {
      Pnl m;
      m.req_id = r.integer("reqId");
      m.daily_pnl = r.real("dailyPnL");
      m.unrealized_pnl = r.real_max("unrealizedPnL");
      m.realized_pnl = r.real_max("realizedPnL");
      return finish(r, m);
    }
    // An id with no case is an error rather than an ignored message, so a new message type has to
    // be added here before it can be received.
    default:
      return fail(ErrorKind::Protocol, "TWS sent a message of unknown id " + std::to_string(id));
  }
}

}  // namespace

// Needs exactly two fields, the version and one text, and checks that before indexing. The text is
// copied into its own string, so the result does not depend on the buffer behind the views.
Result<ServerHello> decode_server_hello(std::span<const std::string_view> fields) {
  if (fields.size() != 2) {
    return fail(ErrorKind::Protocol,
                "the server hello has " + std::to_string(fields.size()) + " fields instead of 2");
  }
  auto version = parse_integer(fields[0]);
  // The range 1 to 100000 is what makes the cast to int below lossless. A failed parse is tested
  // first, because there would be no value to compare.
  if (!version || *version < 1 || *version > 100000) {
    return fail(ErrorKind::Protocol, "the server hello's version \"" +
                                         std::string(fields[0].substr(0, 20)) +
                                         "\" is not a number");
  }
  return ServerHello{static_cast<int>(*version), std::string(fields[1])};
}

// Takes the id from the first field and passes the rest of the work to decode_fields. The empty
// check must come before fields[0] is touched. Passing the range test does not mean the id is
// known: 99999 gets through here and is then refused as unknown unless it has a case.
Result<Incoming> decode_message(std::span<const std::string_view> fields, int server_version) {
  if (fields.empty()) return fail(ErrorKind::Protocol, "TWS sent a message without fields");
  auto id = parse_integer(fields[0]);
  if (!id || *id < 0 || *id > 100000) {
    return fail(ErrorKind::Protocol, "TWS sent a message id \"" +
                                         std::string(fields[0].substr(0, 20)) +
                                         "\" that is not a number");
  }
  FieldReader reader(message_name(static_cast<int>(*id)), fields);
  return decode_fields(reader, static_cast<int>(*id), server_version);
}

// Entry point for a raw payload. An error from the split is handed on unchanged. The field list
// lives in this function and is lent to decode_message as a span, so it has to stay in place until
// that call returns.
Result<Incoming> decode_payload(std::string_view payload, int server_version) {
  auto fields = split_fields(payload);
  if (!fields) return tl::unexpected(fields.error());
  return decode_message(*fields, server_version);
}

}  // namespace tws
