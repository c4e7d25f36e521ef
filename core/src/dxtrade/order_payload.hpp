// The request bodies and ids of the DXtrade trading operations, written byte
// for byte as the platform's front end writes them: compact JSON with the
// keys in their fixed order, whole quantities as integers, reals in shortest
// round-trip form.
//
// Pure functions (apart from the random source of the ids); any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker.hpp"

namespace quorell::dxtrade {

using Uuid = std::array<uint8_t, 16>;

// A fresh random version-4 UUID.
Uuid random_uuid();
// The usual hyphenated lower-case form (8-4-4-4-12).
std::string uuid_text(const Uuid& uuid);
// The first number of a request id: the UUID's 128-bit value read big-endian,
// modulo 9000, plus 1000.
int request_number(const Uuid& uuid);
// "gwt-uid-{N}-{suffix}" with N from a fresh UUID.
std::string make_request_id(std::string_view suffix);

// The first numbers of one session's request ids. Drawn like request_number
// from fresh UUIDs, but never twice in a session: the platform and the
// connector both tell requests apart by the id, and 9000 random values
// repeat with 13% odds within 50 orders. Once all 9000 are used the numbers
// go on from 10000. Any thread.
class RequestNumbers {
 public:
  int next();

 private:
  std::mutex mutex_;
  std::vector<bool> used_ = std::vector<bool>(9000, false);
  int used_count_ = 0;
  int beyond_ = 10000;
};

// "gwt-uid-{number}-{suffix}".
std::string request_id_text(int number, std::string_view suffix);

// An instrument id argument read as a signed 64-bit integer: an optional "+"
// or "-" and decimal digits only, within range; anything else is nullopt.
std::optional<int64_t> parse_instrument_id(std::string_view text);

// Whether an order of this type sends its limit price (a market order's
// price, if any, stays out of the body).
bool takes_limit_price(trading::OrderType type);

// The "quantity" member's JSON text: negative to sell, positive to buy; an
// integer when whole and non-zero, a decimal ("0.0", "2.5") otherwise; null
// when not finite.
std::string quantity_json(double quantity, trading::Side side);

// The body of both order requests (pre-check and order).
std::string order_payload_json(const OrderRequest& request, const std::string& account_id,
                               const std::string& request_id,
                               const std::optional<std::string>& route);

// {"positionKey":{"accountId":..,"positionCode":..,"symbol":..},"requestId":..};
// accountId left out when absent.
std::string close_position_json(const std::optional<std::string>& account_id,
                                const std::string& position_id, const std::string& symbol,
                                const std::string& request_id);

// {"instruments":[...]}
std::string instrument_subscription_json(const std::vector<std::string>& symbols);
// {"symbolsToAdd":[...],"symbolsToRemove":[]}
std::string marketdata_subscription_json(const std::vector<std::string>& symbols);

}  // namespace quorell::dxtrade
