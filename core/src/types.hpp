// The broker-neutral trading records. The DXtrade connector fills them from
// the platform's JSON (the key names are the platform's), the IBKR connector
// field by field from TWS data. An absent value is always explicit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace quorell {

using Json = nlohmann::json;

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> position_effect;
  std::optional<double> price;
  std::optional<double> leg_ratio;
  std::optional<double> quantity;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<double> average_price;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> order_id;
  std::optional<std::string> order_code;
  std::optional<int64_t> version;
  std::optional<std::string> client_order_id;
  std::optional<std::string> action_code;
  std::optional<int64_t> leg_count;
  std::optional<std::string> order_type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> final_status;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issue_time;
  std::optional<std::string> transaction_time;
  std::optional<std::string> order_chain_id;
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> average_price;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<std::string> time_in_force;
  std::optional<Json> instruments;
  std::optional<int64_t> created_time;
  std::optional<int64_t> modified_time;
  std::optional<int64_t> last_fill_time;
  // The broker's own words when it rejected the order (IBKR: "TWS error 201:
  // Order rejected - reason: …"); absent otherwise. Journalled as
  // "rejectReason" after the other keys, only when present.
  std::optional<std::string> reject_reason;
};

struct PositionKey {
  std::optional<std::string> instrument_id;
  std::optional<std::string> position_code;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> account_id;
  std::optional<PositionKey> position_key;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> cost_basis;
  std::optional<double> open_cost;
  std::optional<double> margin_rate;
  std::optional<int64_t> time;
  std::optional<int64_t> modified_time;
  std::optional<std::string> user_login;
  std::optional<Json> take_profit;
  std::optional<Json> stop_loss;
  std::optional<std::string> symbol;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> instrument_type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<int32_t> currency_precision;
  std::optional<int32_t> precision;
  std::optional<double> pips_size;
  std::optional<double> quantity_increment;
  std::optional<int32_t> quantity_precision;
  std::optional<double> price_increment;
  std::optional<double> lot_size;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> trading_hours;
  std::optional<std::map<std::string, std::string>> additional_fields;
};

struct AccountMetrics {
  std::optional<double> available_funds;
  std::optional<double> open_pl;
  std::optional<double> equity;
  std::optional<double> initial_margin;
  std::optional<double> maintenance_margin;
  std::optional<double> net_liquidation;
  std::optional<double> cash_without_loan;
  std::optional<double> stock_buying_power;
  std::optional<double> settled_funds;
  std::optional<double> day_closed_pl;
  std::optional<double> day_net_pl;
  std::optional<double> day_open_pl;
};

// Built by the connectors, never read from JSON directly.
struct Account {
  std::string id;
  std::optional<std::string> account_code;
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;
  std::optional<bool> paper_money;
};

struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<int64_t> time;
  // True while the broker sends delayed (not live) prices for the symbol;
  // absent when this update does not say.
  std::optional<bool> delayed;
  // The broker withdrew that side (no bid / no ask now): the stored price
  // is cleared, not kept.
  bool bid_withdrawn = false;
  bool ask_withdrawn = false;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending" … "Failed".
std::string_view to_string(ShortLocateStatus status);

struct ShortLocateQuote {
  std::string expires_at;
  int64_t available_quantity = 0;
  double rate_per_share = 0.0;
  double total_cost = 0.0;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string created_time;
  std::optional<ShortLocateQuote> quote;
  int64_t quantity = 0;
  ShortLocateStatus status = ShortLocateStatus::Pending;
};

struct SymbolSuggest {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> instrument_type;
};

// --- Reading -------------------------------------------------------------
//
// parse_json parses a document and fails on malformed text and on any object
// that holds one key twice ("duplicate field `orderId`"): the platform's loose
// JSON is accepted, ambiguous JSON is not. The record readers then take a
// parsed value; each fails as a whole on a wrong kind, naming the field
// ("invalid type: string \"10\", expected a number at `quantity`").
Result<Json> parse_json(std::string_view text);

// An id read from any JSON kind: strings unchanged, numbers in shortest
// decimal form, other kinds as compact JSON; null/missing is absent.
std::optional<std::string> string_or_number(const Json* value);
// A real read loosely: numbers only; strings ("NaN" too) and other kinds are
// absent.
std::optional<double> nan_as_none(const Json* value);

Result<Order> order_from_json(const Json& value);
Result<OrderLeg> order_leg_from_json(const Json& value);
Result<Position> position_from_json(const Json& value);
Result<PositionKey> position_key_from_json(const Json& value);
Result<Instrument> instrument_from_json(const Json& value);
Result<AccountMetrics> account_metrics_from_json(const Json& value);

// --- Writing -------------------------------------------------------------

// The order journal's raw-JSON text: one compact object with the 23 keys in
// their fixed order, absent and non-finite reals as null.
std::string order_to_json(const Order& order);

// Shortest round-trip decimal text of a finite real, with ".0" kept for whole
// values (12 -> "12.0", 0 -> "0.0", 1e6 -> "1000000.0"); the exponent form
// only far from 1 (1e16 -> "1e16", 1e-6 -> "1e-6"). A non-finite value gives
// "null", so a JSON text built from it stays valid.
std::string format_real(double value);

// Epoch milliseconds to "%Y-%m-%dT%H:%M:%SZ" (UTC, floor division, the
// milliseconds dropped); empty text out of the calendar's range.
std::string epoch_ms_to_iso(int64_t epoch_ms);

}  // namespace quorell
