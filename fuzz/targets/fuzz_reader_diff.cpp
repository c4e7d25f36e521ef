// fuzz-libs: quorell_dxtrade
// The direct readers against the document readers: the same bytes, read both
// ways, must give the same message or record, or the same error. The bytes
// are tried as a whole push envelope, as the body of every envelope type
// (before and after the type), and as an instrument answer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "dxtrade/message_read.hpp"
#include "dxtrade/types.hpp"
#include "json_read.hpp"
#include "types.hpp"

namespace {

using quorell::Json;
using quorell::dxtrade::DxTradeMessage;

// Each name is spliced unescaped into a JSON string when the envelopes are built, so an entry must
// not hold a quote, a backslash or a control character.
constexpr const char* ENVELOPE_TYPES[] = {
    "ACCOUNTS",   "ACCOUNT_SWITCHED", "ACCOUNT_METRICS",    "ORDERS",
    "POSITIONS",  "QUOTE",            "TRADE",              "SUMMARY",
    "INSTRUMENTS", "SHORT_LOCATE_ORDER", "SHORT_LOCATE_UPDATE", "USER_SETTINGS",
    "CMEG_DEFAULT_BROKERAGE_ROUTING", "NOT_A_TYPE",
};

// Aborting is what makes the fuzzer keep the input as a failure, and not returning lets callers
// dereference a result straight after the check that guards it. The views carry no terminator,
// hence the explicit lengths; a NUL byte inside the text still ends the printed part early.
[[noreturn]] void differ(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "direct and document readers differ (%.*s) on: %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Strict sameness: reals by value and sign, document values by their text
// (the JSON library compares 1 and 1.0 as equal), records field by field.
bool same(const std::string& a, const std::string& b) { return a == b; }
// The sign test separates 0.0 from -0.0, which == calls equal. A NaN would differ even from
// itself.
bool same(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }
bool same(int64_t a, int64_t b) { return a == b; }
// The two integer widths need their own overloads: an int32_t converts equally well to int64_t,
// double or bool, so without this one the call would be ambiguous.
bool same(int32_t a, int32_t b) { return a == b; }
bool same(bool a, bool b) { return a == b; }
bool same(quorell::ShortLocateStatus a, quorell::ShortLocateStatus b) { return a == b; }
// The library's default object type keeps its keys sorted, so the order in which a reader inserted
// them does not show in the dumped text.
bool same(const Json& a, const Json& b) { return a.dump() == b.dump(); }
// Uses the map's own ==, which compares values with their == and not with same. That is strict
// enough for string values such as Instrument::additional_fields; a map of reals would lose the
// sign check.
template <typename K, typename V>
bool same(const std::map<K, V>& a, const std::map<K, V>& b) {
  return a == b;
}
// Declared here because fields calls it, defined further down so that its own body sees the
// overloads of all the records. The records live in other namespaces, so argument-dependent lookup
// would not find the overloads of this unnamed namespace later, at instantiation.
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b);
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b);
// Declared ahead, so the member-wise templates find every record's form.
bool same(const quorell::OrderLeg& a, const quorell::OrderLeg& b);
bool same(const quorell::PositionKey& a, const quorell::PositionKey& b);
bool same(const quorell::AccountMetrics& a, const quorell::AccountMetrics& b);
bool same(const quorell::Account& a, const quorell::Account& b);
bool same(const quorell::ShortLocateQuote& a, const quorell::ShortLocateQuote& b);

// Expands to one same call per member pointer, joined by && and stopping at the first difference:
// for PositionKey it becomes same(a.instrument_id, b.instrument_id) && same(a.position_code,
// b.position_code). Only listed members are compared, so a field added to a record is checked only
// once it is added to its list too. The overload for a member's type must be declared above this
// point.
template <typename T, typename... Members>
bool fields(const T& a, const T& b, Members... members) {
  return (same(a.*members, b.*members) && ...);
}

bool same(const quorell::OrderLeg& a, const quorell::OrderLeg& b) {
  using L = quorell::OrderLeg;
  return fields(a, b, &L::instrument, &L::position_effect, &L::price, &L::leg_ratio, &L::quantity,
                &L::filled_quantity, &L::remaining_quantity, &L::average_price);
}

// The legs go through the optional, then the vector, then the OrderLeg form, so an absent list and
// an empty one count as different.
bool same(const quorell::Order& a, const quorell::Order& b) {
  using O = quorell::Order;
  return fields(a, b, &O::account, &O::order_id, &O::order_code, &O::version, &O::client_order_id,
                &O::action_code, &O::leg_count, &O::order_type, &O::instrument, &O::status,
                &O::final_status, &O::side, &O::tif, &O::legs, &O::issue_time,
                &O::transaction_time, &O::order_chain_id, &O::quantity, &O::limit_price,
                &O::average_price, &O::filled_quantity, &O::remaining_quantity,
                &O::time_in_force, &O::instruments, &O::created_time, &O::modified_time,
                &O::last_fill_time);
}

bool same(const quorell::PositionKey& a, const quorell::PositionKey& b) {
  using K = quorell::PositionKey;
  return fields(a, b, &K::instrument_id, &K::position_code);
}

bool same(const quorell::Position& a, const quorell::Position& b) {
  using P = quorell::Position;
  return fields(a, b, &P::uid, &P::account_id, &P::position_key, &P::quantity, &P::cost,
                &P::cost_basis, &P::open_cost, &P::margin_rate, &P::time, &P::modified_time,
                &P::user_login, &P::take_profit, &P::stop_loss, &P::symbol);
}

bool same(const quorell::Instrument& a, const quorell::Instrument& b) {
  using I = quorell::Instrument;
  return fields(a, b, &I::id, &I::symbol, &I::description, &I::instrument_type, &I::subtype,
                &I::currency, &I::currency_precision, &I::precision, &I::pips_size,
                &I::quantity_increment, &I::quantity_precision, &I::price_increment,
                &I::lot_size, &I::multiplier, &I::open, &I::trading_hours,
                &I::additional_fields);
}

bool same(const quorell::AccountMetrics& a, const quorell::AccountMetrics& b) {
  using M = quorell::AccountMetrics;
  return fields(a, b, &M::available_funds, &M::open_pl, &M::equity, &M::initial_margin,
                &M::maintenance_margin, &M::net_liquidation, &M::cash_without_loan,
                &M::stock_buying_power, &M::settled_funds, &M::day_closed_pl, &M::day_net_pl,
                &M::day_open_pl);
}

bool same(const quorell::Account& a, const quorell::Account& b) {
  using A = quorell::Account;
  return fields(a, b, &A::id, &A::account_code, &A::cash_type, &A::trade_asset_types,
                &A::currency, &A::paper_money);
}

bool same(const quorell::PriceQuote& a, const quorell::PriceQuote& b) {
  using Q = quorell::PriceQuote;
  return fields(a, b, &Q::symbol, &Q::bid, &Q::ask, &Q::last, &Q::time);
}

bool same(const quorell::ShortLocateQuote& a, const quorell::ShortLocateQuote& b) {
  using Q = quorell::ShortLocateQuote;
  return fields(a, b, &Q::expires_at, &Q::available_quantity, &Q::rate_per_share,
                &Q::total_cost);
}

bool same(const quorell::ShortLocateRequest& a, const quorell::ShortLocateRequest& b) {
  using R = quorell::ShortLocateRequest;
  return fields(a, b, &R::id, &R::symbol, &R::destination, &R::created_time, &R::quote,
                &R::quantity, &R::status);
}

// Absent against 0.0 is a difference. Once presence matches, testing a alone covers both, and the
// values go through same rather than the optional's ==, which would let 0.0 pass for -0.0.
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same(*a, *b);
}

// Order counts: the same records in another sequence differ. The size check comes first and keeps
// b[i] in range.
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

namespace message = quorell::dxtrade::message;

bool same(const message::Accounts& a, const message::Accounts& b) {
  return fields(a, b, &message::Accounts::accounts, &message::Accounts::current);
}
bool same(const message::AccountSwitched& a, const message::AccountSwitched& b) {
  return a.account_id == b.account_id;
}
bool same(const message::AccountMetrics& a, const message::AccountMetrics& b) {
  return fields(a, b, &message::AccountMetrics::account_id, &message::AccountMetrics::metrics);
}
bool same(const message::Orders& a, const message::Orders& b) {
  return fields(a, b, &message::Orders::account_id, &message::Orders::orders);
}
bool same(const message::Positions& a, const message::Positions& b) {
  return fields(a, b, &message::Positions::account_id, &message::Positions::positions);
}
bool same(const message::Instruments& a, const message::Instruments& b) {
  return same(a.instruments, b.instruments);
}
// Quotes, Trades and Summaries are all compared by their quotes member; which of them a message is
// gets settled by the index check in same_message.
bool same(const message::Quotes& a, const message::Quotes& b) { return same(a.quotes, b.quotes); }
bool same(const message::Trades& a, const message::Trades& b) { return same(a.quotes, b.quotes); }
bool same(const message::Summaries& a, const message::Summaries& b) {
  return same(a.quotes, b.quotes);
}
bool same(const message::ShortLocateDestinations& a, const message::ShortLocateDestinations& b) {
  return same(a.destinations, b.destinations);
}
bool same(const message::ShortLocateUpdate& a, const message::ShortLocateUpdate& b) {
  return same(a.request, b.request);
}
bool same(const message::ShortLocateOrders& a, const message::ShortLocateOrders& b) {
  return same(a.requests, b.requests);
}
bool same(const message::DefaultRoutes& a, const message::DefaultRoutes& b) {
  return a.routes == b.routes;
}
bool same(const message::UserSettings& a, const message::UserSettings& b) {
  return a.settings == b.settings;
}
bool same(const message::Unknown& a, const message::Unknown& b) {
  return fields(a, b, &message::Unknown::type, &message::Unknown::account_id,
                &message::Unknown::body);
}

// The index check must come first: with both variants holding the same alternative, std::get
// cannot throw. Only a is visited, and the decayed type of its value names the alternative to take
// from b, so each alternative needs its own same above.
bool same_message(const DxTradeMessage& a, const DxTradeMessage& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& m) { return same(m, std::get<std::decay_t<decltype(m)>>(b)); }, a);
}

// One envelope text both ways. The direct reader may pass a text to the
// document reader, but what it accepts must be exactly what the document
// reader makes of it.
void envelope(std::string_view text) {
  auto direct = quorell::dxtrade::read_message_direct(text);
  // A refusal here is no difference, whatever the document reader would make of the text.
  if (!direct) return;
  auto document = quorell::dxtrade::parse_envelope(text);
  if (!document) differ("envelope accepted, document refused", text);
  // into_message consumes the envelope, hence the move; document is not used afterwards.
  auto message = std::move(*document).into_message();
  if (!same_message(*direct, message)) differ("envelope message", text);
}

// Stricter than envelope: both readers must agree on refusals as well, down to the error text.
void instrument(std::string_view text) {
  auto direct = quorell::instrument_from_text(text);
  auto json = quorell::parse_json(text);
  // A parse failure is rewrapped as an instrument failure, so malformed text and a wrong field end
  // up in one result that can be set against the direct reader's.
  auto document = json ? quorell::instrument_from_json(*json)
                       : quorell::Result<quorell::Instrument>(quorell::fail(json.error()));
  if (direct.has_value() != document.has_value()) differ("instrument outcome", text);
  if (direct && !same(*direct, *document)) differ("instrument record", text);
  // The outcome check above has already aborted on a mismatch, so a failed direct read means
  // document holds an error too.
  if (!direct && direct.error().text() != document.error().text()) {
    differ("instrument error", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  envelope(text);
  // With 14 types in two layouts, one input makes 28 wrapped envelopes besides the bare one.
  for (const char* type : ENVELOPE_TYPES) {
    // The input goes in raw, not as a quoted string: [] under ORDERS gives
    // {"type":"ORDERS","accountId":"ACC-1","body":[]}. It can therefore also break out of the
    // body, as 1,"body":2 does by adding a second body key.
    envelope(std::string(R"({"type":")") + type + R"(","accountId":"ACC-1","body":)" +
             std::string(text) + "}");
    // Here a reader meets the body before it knows the type, and the account id is a number
    // instead of a string: {"accountId":7,"body":[],"type":"ORDERS"}.
    envelope(std::string(R"({"accountId":7,"body":)") + std::string(text) + R"(,"type":")" +
             type + "\"}");
  }
  instrument(text);
  return 0;
}
