// The record readers: which JSON key feeds which field, and with which kind.
#include "json_read.hpp"
#include "types.hpp"

namespace quorell {
namespace {

// Turns JSON values into order, position, instrument and account-metrics records. Each reader sets
// up a FieldReader over one value, hands it every key together with the field to fill, and passes
// the filled record to finish, whose Result is the reader's answer. No call in between is checked,
// so a failure can reach the caller only through finish. The two readers that take a path also
// serve as callbacks for nested values: order_from_json gives one to list, position_from_json
// gives the other to record.
Result<OrderLeg> read_order_leg(const Json& value, std::string path) {
  FieldReader r(value, std::move(path));
  OrderLeg leg;
  r.text("instrument", leg.instrument);
  r.text("positionEffect", leg.position_effect);
  r.loose_real("price", leg.price);
  r.loose_real("legRatio", leg.leg_ratio);
  r.loose_real("quantity", leg.quantity);
  r.loose_real("filledQuantity", leg.filled_quantity);
  r.loose_real("remainingQuantity", leg.remaining_quantity);
  r.loose_real("averagePrice", leg.average_price);
  return r.finish(std::move(leg));
}

Result<PositionKey> read_position_key(const Json& value, std::string path) {
  FieldReader r(value, std::move(path));
  PositionKey key;
  // Read with id_text, as is Instrument's "id": fill_missing_symbols in state.cpp compares the two
  // as exact strings, so both have to be read with the same kind for a position to find its
  // instrument.
  r.id_text("instrumentId", key.instrument_id);
  r.text("positionCode", key.position_code);
  return r.finish(std::move(key));
}

}  // namespace

Result<Order> order_from_json(const Json& value) {
  FieldReader r(value);
  Order o;
  r.text("account", o.account);
  r.id_text("orderId", o.order_id);
  r.text("orderCode", o.order_code);
  r.integer("version", o.version);
  r.text("clientOrderId", o.client_order_id);
  r.text("actionCode", o.action_code);
  r.integer("legCount", o.leg_count);
  r.text("type", o.order_type);
  r.text("instrument", o.instrument);
  r.text("status", o.status);
  r.flag("finalStatus", o.final_status);
  r.text("side", o.side);
  // "tif" here and "timeInForce" below are separate keys with separate fields; neither fills in
  // for the other.
  r.text("tif", o.tif);
  // Each leg goes through read_order_leg, so a leg inside an order and one read alone by
  // order_leg_from_json follow the same key list.
  r.list("legs", o.legs, read_order_leg);
  r.text("issueTime", o.issue_time);
  r.text("transactionTime", o.transaction_time);
  r.id_text("orderChainId", o.order_chain_id);
  // The order's amounts and prices use loose_real, as the leg's do, while Position, Instrument and
  // AccountMetrics use real. Keep the kind that belongs to each key when adding or moving fields.
  r.loose_real("quantity", o.quantity);
  r.loose_real("limitPrice", o.limit_price);
  r.loose_real("averagePrice", o.average_price);
  r.loose_real("filledQuantity", o.filled_quantity);
  r.loose_real("remainingQuantity", o.remaining_quantity);
  r.text("timeInForce", o.time_in_force);
  r.any("instruments", o.instruments);
  r.integer("createdTime", o.created_time);
  r.integer("modifiedTime", o.modified_time);
  r.integer("lastFillTime", o.last_fill_time);
  return r.finish(std::move(o));
}

// The empty path marks the leg as the outermost value; the path parameter exists for legs read
// inside an order.
Result<OrderLeg> order_leg_from_json(const Json& value) { return read_order_leg(value, {}); }

Result<PositionKey> position_key_from_json(const Json& value) {
  return read_position_key(value, {});
}

Result<Position> position_from_json(const Json& value) {
  FieldReader r(value);
  Position p;
  r.text("uid", p.uid);
  r.text("accountId", p.account_id);
  r.record("positionKey", p.position_key, read_position_key);
  r.real("quantity", p.quantity);
  r.real("cost", p.cost);
  r.real("costBasis", p.cost_basis);
  r.real("openCost", p.open_cost);
  r.real("marginRate", p.margin_rate);
  r.integer("time", p.time);
  r.integer("modifiedTime", p.modified_time);
  r.text("userLogin", p.user_login);
  r.any("takeProfit", p.take_profit);
  r.any("stopLoss", p.stop_loss);
  r.text("symbol", p.symbol);
  return r.finish(std::move(p));
}

Result<Instrument> instrument_from_json(const Json& value) {
  FieldReader r(value);
  Instrument i;
  r.id_text("id", i.id);
  r.text("symbol", i.symbol);
  r.text("description", i.description);
  r.text("type", i.instrument_type);
  r.text("subtype", i.subtype);
  r.text("currency", i.currency);
  r.small_integer("currencyPrecision", i.currency_precision);
  r.small_integer("precision", i.precision);
  r.real("pipsSize", i.pips_size);
  r.real("quantityIncrement", i.quantity_increment);
  r.small_integer("quantityPrecision", i.quantity_precision);
  r.real("priceIncrement", i.price_increment);
  r.real("lotSize", i.lot_size);
  r.real("multiplier", i.multiplier);
  r.flag("open", i.open);
  r.text("tradingHours", i.trading_hours);
  r.text_map("additionalFields", i.additional_fields);
  return r.finish(std::move(i));
}

Result<AccountMetrics> account_metrics_from_json(const Json& value) {
  FieldReader r(value);
  // The record starts fresh on each call, so nothing carries over from metrics read earlier.
  AccountMetrics m;
  r.real("availableFunds", m.available_funds);
  r.real("openPl", m.open_pl);
  r.real("equity", m.equity);
  r.real("initialMargin", m.initial_margin);
  r.real("maintenanceMargin", m.maintenance_margin);
  r.real("netLiquidation", m.net_liquidation);
  r.real("cashWithoutLoan", m.cash_without_loan);
  r.real("stockBuyingPower", m.stock_buying_power);
  r.real("settledFunds", m.settled_funds);
  r.real("dayClosedPl", m.day_closed_pl);
  r.real("dayNetPl", m.day_net_pl);
  r.real("dayOpenPl", m.day_open_pl);
  return r.finish(std::move(m));
}

}  // namespace quorell
