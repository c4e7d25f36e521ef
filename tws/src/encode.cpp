// Request encoders of the TWS socket protocol (see codec.hpp). TWS parses
// requests positionally by message id and negotiated server version, so the
// version fields and placeholders below are part of each layout.
#include <string>

#include "tws/codec.hpp"
#include "tws/wire.hpp"

namespace tws {

namespace {

// The contract block shared by placeOrder, reqContractDetails and reqMktData,
// from conId through tradingClass.
void contract_block(FieldWriter& w, const Contract& c) {
  // The strike goes through real_point, so a whole strike of 150 is sent as "150.0", while an
  // order quantity sent with real goes as "100". Empty contract strings still write an empty
  // field; dropping one would shift every later field for all three callers.
  w.num(c.con_id)
      .str(c.symbol)
      .str(c.sec_type)
      .str(c.last_trade_date_or_contract_month)
      .real_point(c.strike)
      .str(c.right)
      .str(c.multiplier)
      .str(c.exchange)
      .str(c.primary_exchange)
      .str(c.currency)
      .str(c.local_symbol)
      .str(c.trading_class);
}

// Spelled out because FieldWriter::real writes fixed notation, which would turn a number this
// large into 309 digits.
constexpr const char* UNSET_DOUBLE_TEXT = "1.7976931348623157e+308";

}  // namespace

// Like every encoder here, this returns the bare payload; the length prefix comes from frame() in
// wire.cpp. Empty capabilities still take up their field, so client 7 without any sends the
// message id, "2", "7" and an empty field.
Result<std::string> encode_start_api(int client_id, std::string_view optional_capabilities) {
  FieldWriter w;
  w.num(out::START_API).num(2).num(client_id).str(optional_capabilities);
  // finish() consumes the writer and is where a bad character or number met in any earlier field
  // surfaces, which is why the encoders don't check after each write.
  return std::move(w).finish();
}

Result<std::string> encode_req_ids(int num_ids) {
  FieldWriter w;
  w.num(out::REQ_IDS).num(1).num(num_ids);
  return std::move(w).finish();
}

Result<std::string> encode_req_managed_accounts() {
  FieldWriter w;
  w.num(out::REQ_MANAGED_ACCTS).num(1);
  return std::move(w).finish();
}

Result<std::string> encode_req_current_time() {
  FieldWriter w;
  w.num(out::REQ_CURRENT_TIME).num(1);
  return std::move(w).finish();
}

// The tags travel as one field, passed on exactly as given, with no splitting or checking against
// known tag names.
Result<std::string> encode_req_account_summary(int req_id, std::string_view group,
                                               std::string_view tags) {
  FieldWriter w;
  w.num(out::REQ_ACCOUNT_SUMMARY).num(1).num(req_id).str(group).str(tags);
  return std::move(w).finish();
}

// The id has to be the one given to encode_req_account_summary, since nothing else in the message
// identifies the subscription.
Result<std::string> encode_cancel_account_summary(int req_id) {
  FieldWriter w;
  w.num(out::CANCEL_ACCOUNT_SUMMARY).num(1).num(req_id);
  return std::move(w).finish();
}

Result<std::string> encode_req_positions() {
  FieldWriter w;
  w.num(out::REQ_POSITIONS).num(1);
  return std::move(w).finish();
}

// Neither the positions request nor this cancel carries a request id, so a cancel cannot single
// out one of several requests.
Result<std::string> encode_cancel_positions() {
  FieldWriter w;
  w.num(out::CANCEL_POSITIONS).num(1);
  return std::move(w).finish();
}

Result<std::string> encode_req_all_open_orders() {
  FieldWriter w;
  w.num(out::REQ_ALL_OPEN_ORDERS).num(1);
  return std::move(w).finish();
}

Result<std::string> encode_req_open_orders() {
  FieldWriter w;
  w.num(out::REQ_OPEN_ORDERS).num(1);
  return std::move(w).finish();
}

// Filter members left empty are written as empty fields rather than left out, which keeps the ones
// after them in position.
Result<std::string> encode_req_executions(int req_id, const ExecutionFilter& filter) {
  FieldWriter w;
  w.num(out::REQ_EXECUTIONS).num(3).num(req_id).num(filter.client_id).str(filter.account);
  w.str(filter.time).str(filter.symbol).str(filter.sec_type).str(filter.exchange).str(filter.side);
  return std::move(w).finish();
}

// This layout has no version field: the request id directly follows the message id, here and in
// encode_cancel_pnl and encode_req_matching_symbols. Adding the usual 1 would make TWS read it as
// the request id.
Result<std::string> encode_req_pnl(int req_id, std::string_view account,
                                   std::string_view model_code) {
  FieldWriter w;
  w.num(out::REQ_PNL).num(req_id).str(account).str(model_code);
  return std::move(w).finish();
}

Result<std::string> encode_cancel_pnl(int req_id) {
  FieldWriter w;
  w.num(out::CANCEL_PNL).num(req_id);
  return std::move(w).finish();
}

Result<std::string> encode_req_matching_symbols(int req_id, std::string_view pattern) {
  FieldWriter w;
  w.num(out::REQ_MATCHING_SYMBOLS).num(req_id).str(pattern);
  return std::move(w).finish();
}

Result<std::string> encode_req_contract_details(int req_id, const Contract& contract,
                                                int server_version) {
  FieldWriter w;
  w.num(out::REQ_CONTRACT_DATA).num(8).num(req_id);
  contract_block(w, contract);
  w.boolean(false).str("").str("");      // includeExpired, secIdType, secId
  // A server below 176 does not expect this field, so it is left out entirely rather than sent
  // empty.
  if (server_version >= 176) w.str("");  // issuerId
  return std::move(w).finish();
}

// Only action, quantity, type, the two prices, tif, account, transmit and outside_rth come from
// the order; every other order field is a fixed default. To support another one, replace its
// placeholder in place, without moving its neighbours.
Result<std::string> encode_place_order(int order_id, const Contract& contract, const Order& order,
                                       int server_version) {
  // Checked before anything is written, because the fields other order types depend on are
  // constants below and would go out without the caller's values. The match is exact, so "lmt" is
  // refused too.
  if (order.order_type != "LMT" && order.order_type != "MKT") {
    return fail(ErrorKind::Invalid,
                "only LMT and MKT orders can be encoded, not \"" + order.order_type + "\"");
  }
  FieldWriter w;
  w.num(out::PLACE_ORDER).num(order_id);
  contract_block(w, contract);
  w.str("").str("");  // secIdType, secId
  w.str(order.action).real(order.total_quantity).str(order.order_type);
  // An absent price becomes an empty field, while a price of zero is sent as "0", so the two stay
  // distinct on the wire.
  w.opt_real(order.lmt_price).opt_real(order.aux_price);
  w.str(order.tif).str("").str(order.account).str("");  // ocaGroup, account, openClose
  w.num(0).str("").boolean(order.transmit).num(0);      // origin, orderRef, transmit, parentId
  w.num(0).num(0).num(0).num(0);              // blockOrder, sweepToFill, displaySize, triggerMethod
  w.boolean(order.outside_rth).num(0);        // outsideRth, hidden
  w.str("").num(0);                           // sharesAllocation, discretionaryAmt
  w.str("").str("").str("").str("").str("");  // goodAfterTime, goodTillDate, faGroup/Method/Pct
  // This gate runs the opposite way to the ones at the end: the field exists only for servers
  // below 177.
  if (server_version < 177) w.str("");        // faProfile
  w.str("").num(0).str("").num(-1);  // modelCode, shortSaleSlot, designatedLocation, exemptCode
  w.num(0).str("").str("").num(0);   // ocaType, rule80A, settlingFirm, allOrNone
  w.str("").str("").num(0).num(0).str("");  // minQty, percentOffset, eTrade, firmQuote, nbbo
  w.num(0);                                 // auctionStrategy
  for (int i = 0; i < 5; ++i) w.str("");    // startingPrice .. stockRangeUpper
  w.num(0);                                 // overridePercentageConstraints
  w.str("").str("").str("").str("");        // volatility, volatilityType, dnOrderType, dnAux
  w.num(0);                                 // continuousUpdate
  for (int i = 0; i < 10; ++i) w.str("");   // referencePriceType .. hedgeType
  w.num(0).str("").str("").num(0);          // optOutSmartRouting, clearing*, notHeld
  // The zero and the empty algoStrategy also tell TWS that no delta neutral details and no algo
  // parameters follow. Setting either to a real value means writing its extra fields as well.
  w.num(0).str("").str("").num(0);          // deltaNeutralContract, algoStrategy, algoId, whatIf
  w.str("").num(0).num(0).num(0);           // orderMiscOptions, solicited, randomizeSize/Price
  // With a count of 0, no condition entries come between these two fields.
  w.num(0).str("");                         // conditions count, adjustedOrderType
  // These fields are marked as unset with the largest double as text, unlike the empty strings
  // used for most unset values above.
  for (int i = 0; i < 5; ++i) w.str(UNSET_DOUBLE_TEXT);  // triggerPrice .. adjustedTrailingAmount
  w.num(0).str("").str("").str("");                      // adjustableTrailingUnit, extOperator, sdt
  w.str(UNSET_DOUBLE_TEXT);                              // cashQty
  w.str("").str("").str("").str("");                     // mifid2 fields
  w.num(0).num(0).num(0).str("");  // dontUseAutoPriceForHedge, isOms, discUpTo, usePriceMgmtAlgo
  // Newer fields are appended in the order of these gates. A server at version 165 gets the first
  // three and neither of the last two.
  if (server_version >= 158) w.num(UNSET_INT);  // duration
  if (server_version >= 160) w.num(UNSET_INT);  // postToAts
  if (server_version >= 162) w.num(0);          // autoCancelParent
  if (server_version >= 166) w.str("");         // advancedErrorOverride
  if (server_version >= 169) w.str("");         // manualOrderTime
  return std::move(w).finish();
}

Result<std::string> encode_cancel_order(int order_id, std::string_view manual_cancel_time,
                                        int server_version) {
  // Refused rather than dropped silently, so a caller never believes the time was sent. At version
  // 168 a cancel without a time still passes.
  if (!manual_cancel_time.empty() && server_version < 169) {
    return fail(ErrorKind::Version, "TWS server version " + std::to_string(server_version) +
                                        " cannot take a manual cancel time");
  }
  FieldWriter w;
  w.num(out::CANCEL_ORDER);
  // From 192 on the version field is gone and the order id directly follows the message id.
  if (server_version < 192) w.num(1);
  w.num(order_id);
  if (server_version >= 169) w.str(manual_cancel_time);
  // The tail differs by version range: 187 to 189 take three more fields, 190 and 191 none, and
  // 192 upward two. For example, version 191 ends with the cancel time, while 192 adds an empty
  // string and UNSET_INT after it.
  if (server_version >= 187 && server_version < 190) w.str("").str("").num(UNSET_INT);
  if (server_version >= 192) w.str("").num(UNSET_INT);
  return std::move(w).finish();
}

Result<std::string> encode_req_mkt_data(int ticker_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot) {
  FieldWriter w;
  w.num(out::REQ_MKT_DATA).num(11).num(ticker_id);
  contract_block(w, contract);
  // In order: no delta neutral contract, the generic tick list, the snapshot flag, no regulatory
  // snapshot, and empty options.
  w.boolean(false).str(generic_ticks).boolean(snapshot).boolean(false).str("");
  return std::move(w).finish();
}

// Takes the ticker id that was passed to encode_req_mkt_data.
Result<std::string> encode_cancel_mkt_data(int ticker_id) {
  FieldWriter w;
  w.num(out::CANCEL_MKT_DATA).num(1).num(ticker_id);
  return std::move(w).finish();
}

Result<std::string> encode_req_market_data_type(int market_data_type) {
  // Both ends are included; 0 and 5 fail before any field is written.
  if (market_data_type < 1 || market_data_type > 4) {
    return fail(ErrorKind::Invalid,
                "market data type " + std::to_string(market_data_type) + " is not 1 to 4");
  }
  FieldWriter w;
  w.num(out::REQ_MARKET_DATA_TYPE).num(1).num(market_data_type);
  return std::move(w).finish();
}

}  // namespace tws
