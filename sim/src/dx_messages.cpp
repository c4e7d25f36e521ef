// Builders of the DXtrade push messages and the Atmosphere framing.
#include "dx_messages.hpp"

#include <cmath>

namespace quorell::sim {

using nlohmann::json;

// Works on the bytes without decoding them: a byte that is not a continuation byte adds one unit,
// and a four-byte lead adds a second. The 7 bytes of "aé😀" (1 + 2 + 4) give 1 + 1 + 2 = 4. The
// input has to be valid UTF-8, since malformed bytes are counted rather than reported.
size_t utf16_length(const std::string& utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts one code point
    if (c >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// The length leaves out its own digits and the bar, so "é" becomes "1|é" although it takes two
// bytes. DxPlatform::orders_frame builds the same prefix by hand and has to stay in step with
// this.
std::string atmosphere_frame(const std::string& message) {
  return std::to_string(utf16_length(message)) + "|" + message;
}

// The account id is passed as JSON so that a message tied to no account can carry null. The
// library writes object keys in sorted order (accountId, body, type), and DxPlatform::orders_frame
// depends on that order when it writes the same envelope as text.
json envelope(const std::string& type, const json& account_id, json body) {
  return json{{"accountId", account_id}, {"body", std::move(body)}, {"type", type}};
}

json account_json(const SimAccount& a) {
  return json{{"id", a.id},
              {"accountCode", a.code},
              {"cashType", "MARGIN"},
              {"currency", "USD"},
              {"paperMoney", a.paper},
              {"tradeAssetTypes", json::array({"STOCK", "ETF"})}};
}

json metrics_json(const SimMetrics& m) {
  // Rounds to whole cents: 1234.567 becomes 123456.7, then 123457, then 1234.57. Sums are rounded
  // after the addition, so dayNetPl can differ by a cent from its two rounded parts: 0.004 + 0.004
  // shows as 0.01 beside two zeros.
  auto r = [](double v) { return std::round(v * 100.0) / 100.0; };
  return json{{"availableFunds", r(m.available_funds)},
              {"openPl", r(m.open_pl)},
              {"equity", r(m.equity)},
              {"initialMargin", r(m.initial_margin)},
              {"maintenanceMargin", r(m.maintenance_margin)},
              {"netLiquidation", r(m.equity)},
              {"cashWithoutLoan", r(m.cash)},
              {"stockBuyingPower", r(m.buying_power)},
              {"settledFunds", r(m.cash)},
              {"dayClosedPl", r(m.realized_today)},
              {"dayNetPl", r(m.realized_today + m.open_pl)},
              {"dayOpenPl", r(m.open_pl)}};
}

// The switch has no default, so a compiler can warn when a new state is left out; the return after
// it only covers a value outside the enumerators.
std::string order_status_word(OrderState state) {
  switch (state) {
    case OrderState::Working:
      return "WORKING";
    case OrderState::Filled:
      return "COMPLETED";
    case OrderState::Cancelled:
      return "CANCELED";
    case OrderState::Rejected:
      return "REJECTED";
  }
  return "WORKING";
}

json order_json(const SimOrder& o) {
  // Only the order's quantity is signed. A working SELL of 50 with 20 filled gives quantity -50,
  // filledQuantity 20 and remainingQuantity 30.
  const double signed_qty = o.side == "SELL" ? -o.quantity : o.quantity;
  // A finished order has nothing left to fill: if 50 shares are cancelled after 20 filled, this is
  // 0, not 30.
  const double remaining = o.state == OrderState::Working ? o.quantity - o.filled : 0.0;
  json leg{{"instrument", o.symbol},
           {"positionEffect", o.position_effect},
           {"legRatio", 1},
           {"quantity", signed_qty},
           {"filledQuantity", o.filled},
           {"remainingQuantity", remaining}};
  leg["price"] = o.limit_price ? json(*o.limit_price) : json(nullptr);
  // Null until something has filled, so that a client does not take 0 for a real price.
  leg["averagePrice"] = o.filled > 0 ? json(o.average_price) : json(nullptr);
  // The platform leaves side, tif and the ISO times to the client: they are
  // derived from quantity, timeInForce and the epoch times.
  json j{{"account", o.account},
         {"orderId", o.id},
         {"orderCode", "SIM" + std::to_string(o.id)},
         {"version", o.version},
         {"clientOrderId", o.client_order_id},
         {"actionCode", "NEW"},
         {"legCount", 1},
         {"type", o.type},
         {"instrument", o.symbol},
         {"status", order_status_word(o.state)},
         {"finalStatus", o.state != OrderState::Working},
         {"legs", json::array({leg})},
         {"orderChainId", o.id},
         {"quantity", signed_qty},
         {"filledQuantity", o.filled},
         {"remainingQuantity", remaining},
         {"timeInForce", o.tif},
         {"instruments", json{{o.symbol, json{{"symbol", o.symbol}}}}},
         {"createdTime", o.created_ms},
         {"modifiedTime", o.modified_ms}};
  j["limitPrice"] = o.limit_price ? json(*o.limit_price) : json(nullptr);
  j["averagePrice"] = o.filled > 0 ? json(o.average_price) : json(nullptr);
  // Unlike the prices, this member is left out altogether until there is a fill time.
  if (o.last_fill_ms > 0) j["lastFillTime"] = o.last_fill_ms;
  return j;
}

// The market is needed only to look up the instrument id, which falls back to 0 when the symbol is
// not found.
json position_json(const SimPosition& p, const Market& market) {
  const SymbolInfo* s = market.find_symbol(p.symbol);
  // The cost is positive for shorts too: -40 shares at 192.505 cost 7700.20, while quantity keeps
  // its minus sign.
  const double cost = std::round(std::abs(p.quantity) * p.average_price * 100.0) / 100.0;
  return json{{"uid", p.code},
              {"accountId", p.account},
              {"positionKey", json{{"instrumentId", s != nullptr ? s->instrument_id : 0},
                                   {"positionCode", p.code}}},
              {"quantity", p.quantity},
              {"cost", cost},
              {"costBasis", p.average_price},
              {"openCost", cost},
              {"marginRate", 0.25},
              {"time", p.opened_ms},
              {"modifiedTime", p.modified_ms},
              {"userLogin", "demo"},
              {"takeProfit", nullptr},
              {"stopLoss", nullptr},
              {"symbol", p.symbol}};
}

json instrument_json(const SymbolInfo& s) {
  return json{{"id", s.instrument_id},
              {"symbol", s.symbol},
              {"description", s.description},
              {"type", "STOCK"},
              {"subtype", "COMMON"},
              {"currency", "USD"},
              {"currencyPrecision", 2},
              {"precision", 2},
              {"pipsSize", 0.01},
              {"quantityIncrement", 1.0},
              {"quantityPrecision", 0},
              {"priceIncrement", 0.01},
              {"lotSize", 1.0},
              {"multiplier", 1.0},
              {"open", true},
              {"tradingHours", "09:30-16:00"},
              {"additionalFields", json{{"exchange", s.exchange}}}};
}

json quote_json(const SymbolInfo& s) {
  return json{{"symbol", s.symbol},
              {"bid", s.bid},
              {"ask", s.ask},
              {"markPrice", s.last},
              {"date", s.time_ms}};
}

json trade_json(const SymbolInfo& s) {
  return json{{"symbol", s.symbol}, {"last", s.last},    {"volume", s.volume},
              {"quantity", 100},    {"time", s.time_ms}, {"lastDirection", 0}};
}

json locate_order_json(const SimLocate& l) {
  std::string state = "PRICE_INQUIRED";
  switch (l.state) {
    case LocateState::PriceInquired:
      state = "PRICE_INQUIRED";
      break;
    case LocateState::OfferReceived:
      state = "LOCATE_OFFER_RECEIVED";
      break;
    case LocateState::Filled:
      state = "LOCATE_FILLED";
      break;
    case LocateState::Declined:
      state = "REJECTED";
      break;
    case LocateState::Expired:
      state = "EXPIRED";
      break;
  }
  // Computed from the offer, whatever the state: 200 shares at 0.0125 total 2.5, while
  // filledQuantity and fillPrice stay 0 until the state is Filled.
  const double total = static_cast<double>(l.offer_quantity) * l.offer_price;
  return json{{"orderId", l.id},
              {"accountId", l.account},
              {"accountCode", l.account},
              {"state", state},
              {"symbol", l.symbol},
              {"provider", l.provider},
              {"createdTime", l.created_ms},
              {"requestedQuantity", l.requested},
              {"offerQuantity", l.offer_quantity},
              {"filledQuantity", l.state == LocateState::Filled ? l.offer_quantity : 0},
              {"expiresIn", l.expires_ms},
              {"offerPrice", l.offer_price},
              {"fillPrice", l.state == LocateState::Filled ? l.offer_price : 0.0},
              {"totalPrice", std::round(total * 100.0) / 100.0}};
}

}  // namespace quorell::sim
