// The direct record readers: the same keys, kinds and rules as the record
// readers in record_read.cpp, read straight from the parser. Each record is
// a table of keys, each with the field reader of its kind.
#include <initializer_list>
#include <utility>
#include <vector>

#include "json_ondemand.hpp"

namespace quorell::ondemand_read {
namespace {

// A plain function pointer, so that both the templated readers below and the hand-written ones,
// such as legs_of, fit in one table. The arguments are the parser's value, the nesting depth and
// the record to fill; false means the value could not be taken.
template <typename T>
using ReadField = bool (*)(od::value, std::size_t, T&);

template <typename T>
struct FieldSpec {
  // A view, not a copy: the text must outlive the spec. The string literals used in the tables
  // below do.
  std::string_view key;
  ReadField<T> read;
};

// A record's keys and their readers, in the order the platform writes them.
template <typename T>
class RecordSpec {
 public:
  // Both members are built from the same list in the same order, so a key's index in `keys_` is
  // also the index of its reader in `fields_`. Anything that reorders or filters one must do the
  // same to the other.
  RecordSpec(std::initializer_list<FieldSpec<T>> fields) : fields_(fields), keys_(names(fields)) {}

  // Lets read_object walk the members and hands each matched one to the reader at its index. `out`
  // is filled field by field, so after a false result it may hold the members read before the
  // failure and should not be used.
  bool read(od::value value, std::size_t depth, T& out) const {
    return read_object(value, depth, keys_, [&](int index, od::value member) {
      return fields_[static_cast<std::size_t>(index)].read(member, depth, out);
    });
  }

 private:
  // Runs while the constructor is still initialising members, so it is static and works from its
  // argument alone.
  static KeyTable names(std::initializer_list<FieldSpec<T>> fields) {
    std::vector<std::string_view> keys;
    for (const auto& f : fields) keys.push_back(f.key);
    return KeyTable(keys);
  }

  std::vector<FieldSpec<T>> fields_;
  KeyTable keys_;
};

// Field readers by kind, bound to a member.
template <typename T, std::optional<std::string> T::*M>
bool text_of(od::value v, std::size_t, T& o) {
  // The member is a template argument, so each field gets its own function with the plain
  // ReadField signature and nothing has to be stored beside the pointer. The depth goes unused,
  // since text has no nesting to bound.
  return text_field(v, o.*M);
}
// Used for the numbers of positions, instruments and account metrics; those of orders and legs go
// through loose_real_of instead.
template <typename T, std::optional<double> T::*M>
bool real_of(od::value v, std::size_t, T& o) {
  return real_field(v, o.*M);
}
template <typename T, std::optional<int64_t> T::*M>
bool integer_of(od::value v, std::size_t, T& o) {
  return integer_field(v, o.*M);
}
// For members held in 32 bits, such as an instrument's precisions. Member type and reader must
// match, or the template does not compile.
template <typename T, std::optional<int32_t> T::*M>
bool small_integer_of(od::value v, std::size_t, T& o) {
  return small_integer_field(v, o.*M);
}
template <typename T, std::optional<bool> T::*M>
bool flag_of(od::value v, std::size_t, T& o) {
  return flag_field(v, o.*M);
}
// Keeps the value as Json instead of a fixed type. It may be nested, which is why the depth is
// passed on.
template <typename T, std::optional<Json> T::*M>
bool any_of(od::value v, std::size_t depth, T& o) {
  return any_field(v, depth, o.*M);
}
template <typename T, std::optional<std::string> T::*M>
bool id_text_of(od::value v, std::size_t depth, T& o) {
  return id_text_field(v, depth, o.*M);
}
// The reader for every real number in an order or a leg. Moving one of those fields to real_of
// would change which inputs the record accepts.
template <typename T, std::optional<double> T::*M>
bool loose_real_of(od::value v, std::size_t depth, T& o) {
  return loose_real_field(v, depth, o.*M);
}
template <typename T, std::optional<std::map<std::string, std::string>> T::*M>
bool text_map_of(od::value v, std::size_t depth, T& o) {
  return text_map_field(v, depth, o.*M);
}

// Every spec below is built once and never destroyed: a push reader that
// does not end within its bound at quit is let go and may still be reading
// records while the process exits, after function-local statics would have
// been torn down.
const RecordSpec<OrderLeg>& order_leg_spec() {
  using L = OrderLeg;
  // Initialising a function-local static is thread-safe, so several readers may make the first
  // call at once. The reference is bound to a heap object, so no destructor is registered for it.
  // The keys are the same eight that append_leg writes in order_json.cpp.
  static const RecordSpec<L>& spec = *new RecordSpec<L>{
      {"instrument", text_of<L, &L::instrument>},
      {"positionEffect", text_of<L, &L::position_effect>},
      {"price", loose_real_of<L, &L::price>},
      {"legRatio", loose_real_of<L, &L::leg_ratio>},
      {"quantity", loose_real_of<L, &L::quantity>},
      {"filledQuantity", loose_real_of<L, &L::filled_quantity>},
      {"remainingQuantity", loose_real_of<L, &L::remaining_quantity>},
      {"averagePrice", loose_real_of<L, &L::average_price>},
  };
  return spec;
}

// Ids of other kinds read as text too, but an order that has one is left out
// of an order list; telling those apart is the document reader's task.
bool order_id_of(od::value v, std::size_t depth, Order& o) {
  // The kind is read first because it decides the path: numbers are turned into text here, strings
  // and null go to id_text_field, and everything else is refused.
  od::json_type kind;
  if (!kind_of(v, kind)) return false;
  if (kind == od::json_type::number) {
    Number number;
    // Only whole numbers may be ids: 42 becomes "42", while a number of kind Real makes the read
    // fail.
    if (!read_number(v, number) || number.kind == Number::Kind::Real) return false;
    // Each kind prints from its own member, so an unsigned id too large for the signed type keeps
    // its digits.
    o.order_id = number.kind == Number::Kind::Signed ? std::to_string(number.signed_value)
                                                     : std::to_string(number.unsigned_value);
    return true;
  }
  // Refuses booleans, arrays and objects here instead of leaving them to id_text_field, so the
  // caller sees a failed read and not an order with an odd id.
  if (kind != od::json_type::string && kind != od::json_type::null) return false;
  return id_text_field(v, depth, o.order_id);
}

bool legs_of(od::value v, std::size_t depth, Order& o) {
  bool null = false;
  if (!is_null(v, null)) return false;
  // Null is accepted and leaves `legs` untouched, which for a fresh Order means absent, unlike an
  // empty array, which stores an empty list.
  if (null) return true;
  // Collected in a local list and moved into the order only when every leg was read, so a failure
  // halfway never leaves a partial list in `o`.
  std::vector<OrderLeg> legs;
  // The depth counts nesting levels: for an order at depth 1 the array is at 2 and each leg object
  // at 3.
  const bool ok = read_array(v, depth + 1, [&](od::value item) {
    // The leg is added first and filled in place. One that fails to read stays in the local list,
    // which is then thrown away.
    legs.emplace_back();
    return order_leg_spec().read(item, depth + 2, legs.back());
  });
  if (!ok) return false;
  o.legs = std::move(legs);
  return true;
}

const RecordSpec<Order>& order_spec() {
  using O = Order;
  // "tif" and "timeInForce" are separate keys with separate members, and neither stands in for the
  // other. "orderId" has its own reader because it is stricter about kinds than the general id
  // reader used for "orderChainId".
  static const RecordSpec<O>& spec = *new RecordSpec<O>{
      {"account", text_of<O, &O::account>},
      {"orderId", order_id_of},
      {"orderCode", text_of<O, &O::order_code>},
      {"version", integer_of<O, &O::version>},
      {"clientOrderId", text_of<O, &O::client_order_id>},
      {"actionCode", text_of<O, &O::action_code>},
      {"legCount", integer_of<O, &O::leg_count>},
      {"type", text_of<O, &O::order_type>},
      {"instrument", text_of<O, &O::instrument>},
      {"status", text_of<O, &O::status>},
      {"finalStatus", flag_of<O, &O::final_status>},
      {"side", text_of<O, &O::side>},
      {"tif", text_of<O, &O::tif>},
      {"legs", legs_of},
      {"issueTime", text_of<O, &O::issue_time>},
      {"transactionTime", text_of<O, &O::transaction_time>},
      {"orderChainId", id_text_of<O, &O::order_chain_id>},
      {"quantity", loose_real_of<O, &O::quantity>},
      {"limitPrice", loose_real_of<O, &O::limit_price>},
      {"averagePrice", loose_real_of<O, &O::average_price>},
      {"filledQuantity", loose_real_of<O, &O::filled_quantity>},
      {"remainingQuantity", loose_real_of<O, &O::remaining_quantity>},
      {"timeInForce", text_of<O, &O::time_in_force>},
      {"instruments", any_of<O, &O::instruments>},
      {"createdTime", integer_of<O, &O::created_time>},
      {"modifiedTime", integer_of<O, &O::modified_time>},
      {"lastFillTime", integer_of<O, &O::last_fill_time>},
  };
  return spec;
}

// A nested record with its own table, read by position_key_of inside a position and not offered as
// an entry point below.
const RecordSpec<PositionKey>& position_key_spec() {
  using K = PositionKey;
  static const RecordSpec<K>& spec = *new RecordSpec<K>{
      {"instrumentId", id_text_of<K, &K::instrument_id>},
      {"positionCode", text_of<K, &K::position_code>},
  };
  return spec;
}

// Follows the pattern of legs_of: null is accepted and changes nothing, and a key that fails to
// read is never stored. The key object lies one level below the position, hence depth + 1.
bool position_key_of(od::value v, std::size_t depth, Position& p) {
  bool null = false;
  if (!is_null(v, null)) return false;
  if (null) return true;
  PositionKey key;
  if (!position_key_spec().read(v, depth + 1, key)) return false;
  p.position_key = std::move(key);
  return true;
}

const RecordSpec<Position>& position_spec() {
  using P = Position;
  // "takeProfit" and "stopLoss" are kept as general Json, so their inner shape is not checked
  // here; code that uses them must do so.
  static const RecordSpec<P>& spec = *new RecordSpec<P>{
      {"uid", text_of<P, &P::uid>},
      {"accountId", text_of<P, &P::account_id>},
      {"positionKey", position_key_of},
      {"quantity", real_of<P, &P::quantity>},
      {"cost", real_of<P, &P::cost>},
      {"costBasis", real_of<P, &P::cost_basis>},
      {"openCost", real_of<P, &P::open_cost>},
      {"marginRate", real_of<P, &P::margin_rate>},
      {"time", integer_of<P, &P::time>},
      {"modifiedTime", integer_of<P, &P::modified_time>},
      {"userLogin", text_of<P, &P::user_login>},
      {"takeProfit", any_of<P, &P::take_profit>},
      {"stopLoss", any_of<P, &P::stop_loss>},
      {"symbol", text_of<P, &P::symbol>},
  };
  return spec;
}

const RecordSpec<Instrument>& instrument_spec() {
  using I = Instrument;
  // The three precision fields are 32-bit integers, while the increments and sizes are reals.
  // "additionalFields" is the one member here read into a map of text to text.
  static const RecordSpec<I>& spec = *new RecordSpec<I>{
      {"id", id_text_of<I, &I::id>},
      {"symbol", text_of<I, &I::symbol>},
      {"description", text_of<I, &I::description>},
      {"type", text_of<I, &I::instrument_type>},
      {"subtype", text_of<I, &I::subtype>},
      {"currency", text_of<I, &I::currency>},
      {"currencyPrecision", small_integer_of<I, &I::currency_precision>},
      {"precision", small_integer_of<I, &I::precision>},
      {"pipsSize", real_of<I, &I::pips_size>},
      {"quantityIncrement", real_of<I, &I::quantity_increment>},
      {"quantityPrecision", small_integer_of<I, &I::quantity_precision>},
      {"priceIncrement", real_of<I, &I::price_increment>},
      {"lotSize", real_of<I, &I::lot_size>},
      {"multiplier", real_of<I, &I::multiplier>},
      {"open", flag_of<I, &I::open>},
      {"tradingHours", text_of<I, &I::trading_hours>},
      {"additionalFields", text_map_of<I, &I::additional_fields>},
  };
  return spec;
}

// A flat record: each key is a real number read by real_of, so nothing in it uses the depth beyond
// the object itself.
const RecordSpec<AccountMetrics>& account_metrics_spec() {
  using M = AccountMetrics;
  static const RecordSpec<M>& spec = *new RecordSpec<M>{
      {"availableFunds", real_of<M, &M::available_funds>},
      {"openPl", real_of<M, &M::open_pl>},
      {"equity", real_of<M, &M::equity>},
      {"initialMargin", real_of<M, &M::initial_margin>},
      {"maintenanceMargin", real_of<M, &M::maintenance_margin>},
      {"netLiquidation", real_of<M, &M::net_liquidation>},
      {"cashWithoutLoan", real_of<M, &M::cash_without_loan>},
      {"stockBuyingPower", real_of<M, &M::stock_buying_power>},
      {"settledFunds", real_of<M, &M::settled_funds>},
      {"dayClosedPl", real_of<M, &M::day_closed_pl>},
      {"dayNetPl", real_of<M, &M::day_net_pl>},
      {"dayOpenPl", real_of<M, &M::day_open_pl>},
  };
  return spec;
}

}  // namespace

// The entry points below only pick the table. On false, discard `out`, as it may be partly filled,
// and fall back to the document reader as instrument_from_text does.
bool read_order(od::value value, std::size_t depth, Order& out) {
  return order_spec().read(value, depth, out);
}

bool read_position(od::value value, std::size_t depth, Position& out) {
  return position_spec().read(value, depth, out);
}

bool read_instrument(od::value value, std::size_t depth, Instrument& out) {
  return instrument_spec().read(value, depth, out);
}

bool read_account_metrics(od::value value, std::size_t depth, AccountMetrics& out) {
  return account_metrics_spec().read(value, depth, out);
}

}  // namespace quorell::ondemand_read

namespace quorell {

// Tries the direct reader first and returns its result if the whole text was taken. A false there
// is not yet an error: the text is parsed again as a document and that path decides.
Result<Instrument> instrument_from_text(std::string_view text) {
  Instrument instrument;
  if (ondemand_read::read_text(text, [&](ondemand_read::od::value root) {
        return ondemand_read::read_instrument(root, 1, instrument);
      })) {
    return instrument;
  }
  // The slower path starts from the text again and builds a new result, so nothing the direct
  // reader left in `instrument` leaks into it. Errors also come from here: malformed text yields
  // parse_json's error, and a record that does not fit is judged by instrument_from_json.
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  return instrument_from_json(*json);
}

}  // namespace quorell
