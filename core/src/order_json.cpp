// The JSON text of an Order that the order journal stores: a fixed key
// order and every key present, so rows compare and diff as plain text.
// "instruments" and the three integer times are never written.
#include <string_view>

#include "json_write.hpp"
#include "types.hpp"

namespace quorell {
namespace {

// The comma depends on the last character written: right after '{' none is needed, after a
// finished value one is. `out` must therefore already hold the opening brace, since back() on an
// empty string is undefined. The key is copied without escaping, so pass only names that need
// none.
void append_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out.append(key);
  out += "\":";
}

// An absent value becomes null, while a stored zero is written as 0, so the two stay distinct in
// the text.
void append_integer(std::string& out, const std::optional<int64_t>& value) {
  out += value ? std::to_string(*value) : "null";
}

// The brace written here restarts the comma test in append_key, so the leg's first key gets no
// comma even though the order around it already has keys.
void append_leg(std::string& out, const OrderLeg& leg) {
  out += '{';
  append_key(out, "instrument");
  append_json_string_or_null(out, leg.instrument);
  append_key(out, "positionEffect");
  append_json_string_or_null(out, leg.position_effect);
  append_key(out, "price");
  append_json_real(out, leg.price);
  append_key(out, "legRatio");
  append_json_real(out, leg.leg_ratio);
  append_key(out, "quantity");
  append_json_real(out, leg.quantity);
  append_key(out, "filledQuantity");
  append_json_real(out, leg.filled_quantity);
  append_key(out, "remainingQuantity");
  append_json_real(out, leg.remaining_quantity);
  append_key(out, "averagePrice");
  append_json_real(out, leg.average_price);
  out += '}';
}

}  // namespace

std::string order_to_json(const Order& o) {
  std::string out;
  // Only saves reallocations while the text grows; a longer text is still written whole.
  out.reserve(512);
  out += '{';
  append_key(out, "account");
  append_json_string_or_null(out, o.account);
  append_key(out, "orderId");
  append_json_string_or_null(out, o.order_id);
  append_key(out, "orderCode");
  append_json_string_or_null(out, o.order_code);
  append_key(out, "version");
  append_integer(out, o.version);
  append_key(out, "clientOrderId");
  append_json_string_or_null(out, o.client_order_id);
  append_key(out, "actionCode");
  append_json_string_or_null(out, o.action_code);
  append_key(out, "legCount");
  append_integer(out, o.leg_count);
  append_key(out, "type");
  append_json_string_or_null(out, o.order_type);
  append_key(out, "instrument");
  append_json_string_or_null(out, o.instrument);
  append_key(out, "status");
  append_json_string_or_null(out, o.status);
  append_key(out, "finalStatus");
  // Three outcomes: the outer test asks whether the flag is present, the inner one reads it.
  // Testing the optional alone would write true for a stored false.
  out += o.final_status ? (*o.final_status ? "true" : "false") : "null";
  append_key(out, "side");
  append_json_string_or_null(out, o.side);
  append_key(out, "tif");
  append_json_string_or_null(out, o.tif);
  append_key(out, "legs");
  // An absent list gives null and an empty one gives [], so a reader can tell "no legs given" from
  // "no legs".
  if (o.legs) {
    out += '[';
    for (std::size_t i = 0; i < o.legs->size(); ++i) {
      // The array places its own commas, because append_key separates only the keys inside an
      // object.
      if (i > 0) out += ',';
      append_leg(out, (*o.legs)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  append_key(out, "issueTime");
  append_json_string_or_null(out, o.issue_time);
  append_key(out, "transactionTime");
  append_json_string_or_null(out, o.transaction_time);
  append_key(out, "orderChainId");
  append_json_string_or_null(out, o.order_chain_id);
  append_key(out, "quantity");
  append_json_real(out, o.quantity);
  append_key(out, "limitPrice");
  append_json_real(out, o.limit_price);
  append_key(out, "averagePrice");
  append_json_real(out, o.average_price);
  append_key(out, "filledQuantity");
  append_json_real(out, o.filled_quantity);
  append_key(out, "remainingQuantity");
  append_json_real(out, o.remaining_quantity);
  append_key(out, "timeInForce");
  append_json_string_or_null(out, o.time_in_force);
  // Written only when a reason is set, so an order without one has no such key at all instead of a
  // null.
  if (o.reject_reason) {
    append_key(out, "rejectReason");
    append_json_string_or_null(out, o.reject_reason);
  }
  out += '}';
  return out;
}

}  // namespace quorell
