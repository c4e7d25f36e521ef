// Order, close and subscription bodies and request ids of the DXtrade
// trading operations.
#include "dxtrade/order_payload.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "types.hpp"

namespace quorell::dxtrade {

namespace {

// A JSON string literal; bytes that are not UTF-8 become U+FFFD rather than
// aborting the request.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(items[i]);
  }
  return out + "]";
}

std::string json_real(double value) { return std::isfinite(value) ? format_real(value) : "null"; }

}  // namespace

Uuid random_uuid() {
  // One device per thread: opening it for every id cost more than the
  // numbers it gives (a few per cent of an order's time on the calling
  // thread). Each id still takes fresh numbers from it.
  thread_local std::random_device device;
  Uuid uuid;
  for (size_t i = 0; i < uuid.size(); i += 4) {
    uint32_t word = device();
    for (size_t k = 0; k < 4; ++k) uuid[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[uuid[i] >> 4];
    out += HEX[uuid[i] & 0x0f];
  }
  return out;
}

int request_number(const Uuid& uuid) {
  // The remainder of the 128-bit value, one byte at a time (Horner's rule).
  uint32_t remainder = 0;
  for (uint8_t byte : uuid) remainder = (remainder * 256 + byte) % 9000;
  return static_cast<int>(remainder) + 1000;
}

std::string request_id_text(int number, std::string_view suffix) {
  return fmt::format("gwt-uid-{}-{}", number, suffix);
}

std::string make_request_id(std::string_view suffix) {
  return request_id_text(request_number(random_uuid()), suffix);
}

int RequestNumbers::next() {
  std::lock_guard lock(mutex_);
  if (used_count_ == static_cast<int>(used_.size())) return beyond_++;
  // A few fresh draws; when the session has used most numbers, the first
  // unused one after the last draw, so a busy session never spins.
  size_t slot = 0;
  for (int tries = 0; tries < 16; ++tries) {
    slot = static_cast<size_t>(request_number(random_uuid()) - 1000);
    if (!used_[slot]) break;
  }
  while (used_[slot]) slot = (slot + 1) % used_.size();
  used_[slot] = true;
  ++used_count_;
  return static_cast<int>(slot) + 1000;
}

std::optional<int64_t> parse_instrument_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

bool takes_limit_price(trading::OrderType type) {
  switch (type) {
    case trading::OrderType::Market:
      return false;
    case trading::OrderType::Limit:
      return true;
  }
  return false;
}

std::string quantity_json(double quantity, trading::Side side) {
  if (!std::isfinite(quantity)) return "null";
  double q = side == trading::Side::Sell ? -std::fabs(quantity) : std::fabs(quantity);
  // A zero is written 0.0 whatever the side: "-0.0" would only confuse.
  if (quantity == 0.0) return "0.0";
  if (q != std::trunc(q)) return format_real(q);
  if (std::fabs(q) < 9.2e18) return std::to_string(static_cast<int64_t>(q));
  return fmt::format("{:.0f}", q);
}

std::string order_payload_json(const OrderRequest& request, const std::string& account_id,
                               const std::string& request_id,
                               const std::optional<std::string>& route) {
  std::string leg = "{";
  if (request.instrument_id) {
    if (auto id = parse_instrument_id(*request.instrument_id)) {
      leg += "\"instrumentId\":" + std::to_string(*id) + ",";
    }
  }
  leg += "\"positionEffect\":" + json_string(request.position_effect.value_or("OPENING"));
  leg += ",\"ratioQuantity\":1";
  leg += ",\"symbol\":" + json_string(request.symbol) + "}";

  std::string out = "{\"accountId\":" + json_string(account_id);
  out += ",\"directExchange\":false";
  out += ",\"legs\":[" + leg + "]";
  if (takes_limit_price(request.order_type) && request.limit_price)
    out += ",\"limitPrice\":" + json_real(*request.limit_price);
  // The platform's words are the program's own.
  out += ",\"orderSide\":" + json_string(trading::side_text(request.side));
  out += ",\"orderType\":" + json_string(trading::order_type_text(request.order_type));
  out += ",\"quantity\":" + quantity_json(request.quantity, request.side);
  out += ",\"requestId\":" + json_string(request_id);
  if (route) out += ",\"route\":" + json_string(*route);
  out +=
      ",\"timeInForce\":" + json_string(trading::time_in_force_text(request.time_in_force)) + "}";
  return out;
}

std::string close_position_json(const std::optional<std::string>& account_id,
                                const std::string& position_id, const std::string& symbol,
                                const std::string& request_id) {
  std::string key = "{";
  if (account_id) key += "\"accountId\":" + json_string(*account_id) + ",";
  key += "\"positionCode\":" + json_string(position_id);
  key += ",\"symbol\":" + json_string(symbol) + "}";
  return "{\"positionKey\":" + key + ",\"requestId\":" + json_string(request_id) + "}";
}

std::string instrument_subscription_json(const std::vector<std::string>& symbols) {
  return "{\"instruments\":" + json_string_array(symbols) + "}";
}

std::string marketdata_subscription_json(const std::vector<std::string>& symbols) {
  return "{\"symbolsToAdd\":" + json_string_array(symbols) + ",\"symbolsToRemove\":[]}";
}

}  // namespace quorell::dxtrade
