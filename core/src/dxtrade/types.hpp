// The DXtrade push messages: the envelope the platform wraps every pushed
// message in, the one-of kinds those envelopes decode into, and their
// translation into broker-neutral events.
//
// Everything here is pure (apart from the "[ws]" debug lines on standard
// error) and may be called from any thread: the connection thread while
// connecting, the push reader thread afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// events.hpp brings the records of core/src/types.hpp (a plain "types.hpp"
// here would name this very file).
#include "error.hpp"
#include "events.hpp"

namespace quorell::dxtrade {

// Payloads of the message kinds the platform pushes.
namespace message {
struct Accounts {
  std::vector<Account> accounts;
  std::optional<Account> current;
};
struct AccountSwitched {
  std::string account_id;
};
struct AccountMetrics {
  std::string account_id;
  quorell::AccountMetrics metrics;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
// From QUOTE envelopes.
struct Quotes {
  std::vector<PriceQuote> quotes;
};
// From TRADE envelopes: last price only, bid and ask absent.
struct Trades {
  std::vector<PriceQuote> quotes;
};
// From SUMMARY envelopes; the summary values are not used, so always empty.
struct Summaries {
  std::vector<PriceQuote> quotes;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct ShortLocateOrders {
  std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
// A type this client does not handle, or a body that failed to decode; kept
// only for the diagnostic line.
struct Unknown {
  std::string type;
  std::string account_id;
  Json body;
};
}  // namespace message

using DxTradeMessage =
    std::variant<message::Accounts, message::AccountSwitched, message::AccountMetrics,
                 message::Orders, message::Positions, message::Instruments, message::Quotes,
                 message::Trades, message::Summaries, message::ShortLocateDestinations,
                 message::ShortLocateUpdate, message::ShortLocateOrders, message::DefaultRoutes,
                 message::UserSettings, message::Unknown>;

// One pushed message: its type name, the account it concerns (any JSON kind,
// null when absent) and its body (null when absent).
// Its implicit moves are those of std::string and nlohmann's JSON value, both
// noexcept; clang-tidy sees a throw deep in the JSON library's code.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct WsEnvelope {
  std::string type;
  Json account_id;
  Json body;

  // Decodes the body by the type. Never fails: an unknown type or a body
  // that does not decode gives message::Unknown (plus a debug line).
  DxTradeMessage into_message() &&;
};

// Reads one envelope from the whole text of a frame part: a JSON object with
// a text "type", white space around it allowed, nothing after it.
Result<WsEnvelope> parse_envelope(std::string_view text);

// The account-id text rule: null -> "", a string -> itself, a number -> its
// decimal text, anything else -> its compact JSON text.
std::string value_to_string(const Json& value);

// The events one message stands for, in order (possibly none).
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// --- Wire bodies that need more than a record reader -----------------------

// One entry of a SHORT_LOCATE_ORDER body.
struct ShortLocateOrderWire {
  int64_t order_id = 0;
  std::string account_id;
  std::string account_code;
  std::string state;
  std::string symbol;
  std::string provider;
  int64_t created_time = 0;
  int64_t requested_quantity = 0;
  int64_t offer_quantity = 0;
  int64_t filled_quantity = 0;
  int64_t expires_in = 0;
  double offer_price = 0.0;
  double fill_price = 0.0;
  double total_price = 0.0;
  std::optional<std::string> reject_reason;
};

// The body of SHORT_LOCATE_UPDATE / _QUOTE / _STATUS / _REQUEST.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> request_id;
  std::optional<std::string> symbol;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::string> expires_at;
  std::optional<std::string> message;
  std::optional<int64_t> requested_quantity;
  std::optional<int64_t> quantity;
  std::optional<int64_t> available_quantity;
  std::optional<int64_t> expiration_time;
  std::optional<int64_t> created_time;
  std::optional<double> rate;
  std::optional<double> rate_per_share;
  std::optional<double> total_cost;
};

Result<ShortLocateOrderWire> short_locate_order_wire_from_json(const Json& value);
Result<ShortLocateUpdateBody> short_locate_update_body_from_json(const Json& value);

// Status words of the two short-locate wire forms (exact, case-sensitive;
// anything else is Pending).
ShortLocateStatus short_locate_order_status(std::string_view state);
ShortLocateStatus short_locate_update_status(std::string_view status);

// Conversions to the broker-neutral request. now_ms stands in for a missing
// creation time.
ShortLocateRequest to_short_locate_request(const ShortLocateOrderWire& wire, int64_t now_ms);
// nullopt when the body carries neither "id" nor "requestId".
std::optional<ShortLocateRequest> to_short_locate_request(const ShortLocateUpdateBody& body,
                                                          int64_t now_ms);

// Fills what the platform leaves out of an ORDERS entry: the envelope's
// account, the instrument from "instruments", the side from the quantity's
// sign, tif from timeInForce and the two ISO times from the epoch times.
void normalize_order(Order& order, const std::string& envelope_account_id);

}  // namespace quorell::dxtrade
