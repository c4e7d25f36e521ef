// The platform's two short-locate wire forms (the order list and the update
// body) and their translation into the broker-neutral ShortLocateRequest.
#include <fmt/format.h>

#include "dxtrade/types.hpp"
#include "dxtrade/wire_read.hpp"
#include "try.hpp"

namespace quorell::dxtrade {

namespace {

// Missing and null read as the given default.
template <typename T, typename Reader>
Result<void> read_or(const Json& object, std::string_view key, T& out, Reader read) {
  auto value = QUORELL_TRY(read(object, key));
  if (value) out = std::move(*value);
  return {};
}

}  // namespace

// Only orderId is required. The other fields keep the struct's initial values when missing, but a
// value its reader rejects fails the whole order.
Result<ShortLocateOrderWire> short_locate_order_wire_from_json(const Json& value) {
  QUORELL_TRY(wire::require_object(value, "struct ShortLocateOrderWire"));
  ShortLocateOrderWire out;
  // Checked by hand because there are two ways to fail: the reader's own error, and a missing or
  // null id, which the reader reports as an empty optional.
  auto order_id = wire::opt_int(value, "orderId");
  if (!order_id) return fail(order_id.error());
  if (!*order_id) return fail(wire::missing_field("orderId"));
  out.order_id = **order_id;
  struct TextField {
    const char* key;
    std::string* field;
  };
  // Each entry pairs a JSON key with a pointer into out, so the loop fills the struct in place and
  // stops at the first field that fails.
  for (auto [key, field] :
       {TextField{"accountId", &out.account_id}, TextField{"accountCode", &out.account_code},
        TextField{"state", &out.state}, TextField{"symbol", &out.symbol},
        TextField{"provider", &out.provider}}) {
    QUORELL_TRY(read_or(value, key, *field, wire::opt_text));
  }
  struct IntField {
    const char* key;
    int64_t* field;
  };
  for (auto [key, field] :
       {IntField{"createdTime", &out.created_time},
        IntField{"requestedQuantity", &out.requested_quantity},
        IntField{"offerQuantity", &out.offer_quantity},
        IntField{"filledQuantity", &out.filled_quantity}, IntField{"expiresIn", &out.expires_in}}) {
    QUORELL_TRY(read_or(value, key, *field, wire::opt_int));
  }
  struct RealField {
    const char* key;
    double* field;
  };
  for (auto [key, field] :
       {RealField{"offerPrice", &out.offer_price}, RealField{"fillPrice", &out.fill_price},
        RealField{"totalPrice", &out.total_price}}) {
    QUORELL_TRY(read_or(value, key, *field, wire::opt_real));
  }
  // Stays optional, so an order without a reason can be told from one with an empty reason.
  out.reject_reason = QUORELL_TRY(wire::opt_text(value, "rejectReason"));
  return out;
}

// Requires no field at all, not even an id; to_short_locate_request drops a body without one.
// Every field keeps its absence, because the translation picks fallbacks by which fields are
// present.
Result<ShortLocateUpdateBody> short_locate_update_body_from_json(const Json& value) {
  QUORELL_TRY(wire::require_object(value, "struct ShortLocateUpdateBody"));
  ShortLocateUpdateBody out;
  struct TextField {
    const char* key;
    std::optional<std::string>* field;
  };
  for (auto [key, field] :
       {TextField{"id", &out.id}, TextField{"requestId", &out.request_id},
        TextField{"symbol", &out.symbol}, TextField{"destination", &out.destination},
        TextField{"status", &out.status}, TextField{"expiresAt", &out.expires_at},
        TextField{"message", &out.message}}) {
    *field = QUORELL_TRY(wire::opt_text(value, key));
  }
  struct IntField {
    const char* key;
    std::optional<int64_t>* field;
  };
  for (auto [key, field] :
       {IntField{"requestedQuantity", &out.requested_quantity}, IntField{"quantity", &out.quantity},
        IntField{"availableQuantity", &out.available_quantity},
        IntField{"expirationTime", &out.expiration_time},
        IntField{"createdTime", &out.created_time}}) {
    *field = QUORELL_TRY(wire::opt_int(value, key));
  }
  struct RealField {
    const char* key;
    std::optional<double>* field;
  };
  for (auto [key, field] :
       {RealField{"rate", &out.rate}, RealField{"ratePerShare", &out.rate_per_share},
        RealField{"totalCost", &out.total_cost}}) {
    *field = QUORELL_TRY(wire::opt_real(value, key));
  }
  return out;
}

// Exact, case-sensitive match on the order list's own words, which differ from those of the update
// body. An unknown state counts as Pending, so it neither ends the request nor shows it as
// accepted.
ShortLocateStatus short_locate_order_status(std::string_view state) {
  if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") {
    return ShortLocateStatus::Accepted;
  }
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;
}

// The words are compared whole, so "REJECTED_BY_USER" gives Declined while "REJECTED" gives
// Failed. An unknown word or an empty status gives Pending.
ShortLocateStatus short_locate_update_status(std::string_view status) {
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (status == w) return true;
    }
    return false;
  };
  if (any({"PENDING", "SUBMITTED", "PROCESSING"})) return ShortLocateStatus::Pending;
  if (any({"QUOTED", "OFFER", "AVAILABLE"})) return ShortLocateStatus::Quoted;
  if (any({"ACCEPTED", "FILLED", "CONFIRMED"})) return ShortLocateStatus::Accepted;
  if (any({"DECLINED", "REJECTED_BY_USER"})) return ShortLocateStatus::Declined;
  if (any({"EXPIRED", "TIMEOUT"})) return ShortLocateStatus::Expired;
  if (any({"FAILED", "REJECTED", "ERROR"})) return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;
}

// now_ms stands in for a missing creation time, so the caller supplies the clock and the result
// depends only on the arguments.
ShortLocateRequest to_short_locate_request(const ShortLocateOrderWire& wire, int64_t now_ms) {
  ShortLocateRequest out;
  out.id = fmt::format("{}", wire.order_id);
  out.symbol = wire.symbol;
  out.destination = wire.provider;
  // A time of 0 or below counts as not given, since this wire form has no absent value for it.
  out.created_time = epoch_ms_to_iso(wire.created_time >= 1 ? wire.created_time : now_ms);
  // The offered quantity decides whether there is a quote: with 0 offered the request has none,
  // even if a price was sent.
  if (wire.offer_quantity >= 1) {
    ShortLocateQuote quote;
    quote.expires_at = wire.expires_in >= 1 ? epoch_ms_to_iso(wire.expires_in) : std::string();
    quote.available_quantity = wire.offer_quantity;
    quote.rate_per_share = wire.offer_price;
    quote.total_cost = wire.total_price;
    out.quote = std::move(quote);
  }
  out.quantity = wire.requested_quantity;
  out.status = short_locate_order_status(wire.state);
  return out;
}

std::optional<ShortLocateRequest> to_short_locate_request(const ShortLocateUpdateBody& body,
                                                          int64_t now_ms) {
  // The body's own id wins over the request id. With neither, the update cannot be tied to a
  // request and nullopt is returned.
  const std::optional<std::string>& id = body.id ? body.id : body.request_id;
  if (!id) return std::nullopt;
  ShortLocateRequest out;
  out.id = *id;
  out.symbol = body.symbol.value_or("");
  out.destination = body.destination.value_or("");
  // Set before the quote is built, which falls back on it. A requested quantity that is present
  // wins even when it is 0; with neither field the quantity is 0.
  out.quantity = body.requested_quantity ? *body.requested_quantity : body.quantity.value_or(0);
  // Any one of these three makes a quote. A total cost or an expiry alone does not.
  if (body.available_quantity || body.rate || body.rate_per_share) {
    ShortLocateQuote quote;
    quote.rate_per_share = body.rate_per_share ? *body.rate_per_share : body.rate.value_or(0.0);
    // Without an offered amount the quote is taken to cover the whole requested quantity.
    quote.available_quantity = body.available_quantity.value_or(out.quantity);
    // A cost the platform sent is used as it stands. Otherwise it is worked out: a rate of 0.02
    // with 500 requested and no available quantity gives 500 × 0.02 = 10.0.
    quote.total_cost = body.total_cost.value_or(quote.rate_per_share *
                                                static_cast<double>(quote.available_quantity));
    // The text form wins and is passed on unchanged; only the numeric form is converted from epoch
    // milliseconds.
    if (body.expires_at) {
      quote.expires_at = *body.expires_at;
    } else if (body.expiration_time) {
      quote.expires_at = epoch_ms_to_iso(*body.expiration_time);
    }
    out.quote = std::move(quote);
  }
  out.created_time = epoch_ms_to_iso(body.created_time.value_or(now_ms));
  // A body without a status reads as an empty word and so becomes Pending.
  out.status = short_locate_update_status(body.status.value_or(""));
  return out;
}

}  // namespace quorell::dxtrade
