// Push envelopes read straight into messages. The busy kinds (quotes,
// trades, summaries, orders, positions, account metrics) are read from the
// parser into their records; any other kind is read into a document value
// and decoded by WsEnvelope::into_message, as the document reader does. A
// body that comes before the envelope's type costs a second pass. Whatever is not
// plain is refused, and the caller decodes that text the document way.
//
// Pure; any thread (the parser is per thread).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dxtrade/message_read.hpp"
#include "json_ondemand.hpp"

namespace quorell::dxtrade {
namespace {

namespace od = ondemand_read::od;
using ondemand_read::KeyTable;
using ondemand_read::Number;
using ondemand_read::read_array;
using ondemand_read::read_object;

// The envelope's body sits at nesting 2, its entries at 3.
constexpr std::size_t BODY = 2;
constexpr std::size_t ENTRY = 3;

constexpr std::size_t MAX_ORDERS_RESERVED = 65536;

bool opt_int(od::value v, std::optional<int64_t>& out) {
  return ondemand_read::integer_field(v, out);
}

// The key tables below are built once and never destroyed: a push reader
// that does not end within its bound at quit is let go and may still be
// reading a message while the process exits, after function-local statics
// would have been torn down.

// QUOTE entries: bid, ask, markPrice (as last) and date (as time); an entry
// without a symbol is left out.
bool read_quotes(od::value body, std::vector<PriceQuote>& out) {
  static const KeyTable& keys = *new KeyTable({"symbol", "bid", "ask", "markPrice", "date"});
  return read_array(body, BODY, [&](od::value item) {
    std::optional<std::string> symbol;
    PriceQuote quote;
    const bool ok = read_object(item, ENTRY, keys, [&](int index, od::value v) {
      switch (index) {
        case 0:
          return ondemand_read::text_field(v, symbol);
        case 1:
          return ondemand_read::real_field(v, quote.bid);
        case 2:
          return ondemand_read::real_field(v, quote.ask);
        case 3:
          return ondemand_read::real_field(v, quote.last);
        default:
          return opt_int(v, quote.time);
      }
    });
    if (!ok) return false;
    if (symbol) {
      quote.symbol = std::move(*symbol);
      out.push_back(std::move(quote));
    }
    return true;
  });
}

// TRADE entries: the last price and its time; volume, quantity and
// lastDirection are checked and dropped.
bool read_trades(od::value body, std::vector<PriceQuote>& out) {
  static const KeyTable& keys =
      *new KeyTable({"symbol", "last", "time", "volume", "quantity", "lastDirection"});
  return read_array(body, BODY, [&](od::value item) {
    std::optional<std::string> symbol;
    PriceQuote quote;
    const bool ok = read_object(item, ENTRY, keys, [&](int index, od::value v) {
      std::optional<int64_t> unused;
      switch (index) {
        case 0:
          return ondemand_read::text_field(v, symbol);
        case 1:
          return ondemand_read::real_field(v, quote.last);
        case 2:
          return opt_int(v, quote.time);
        default:
          return opt_int(v, unused);
      }
    });
    if (!ok) return false;
    if (symbol) {
      quote.symbol = std::move(*symbol);
      out.push_back(std::move(quote));
    }
    return true;
  });
}

// SUMMARY entries are checked and dropped.
bool read_summaries(od::value body) {
  static const KeyTable& keys = *new KeyTable({"symbol", "dayHigh", "dayLow", "dayOpen",
                                               "dayClosePrice", "prevDayClose", "openInterest",
                                               "quantity"});
  return read_array(body, BODY, [&](od::value item) {
    return read_object(item, ENTRY, keys, [&](int index, od::value v) {
      if (index == 0) {
        std::optional<std::string> symbol;
        return ondemand_read::text_field(v, symbol);
      }
      std::optional<double> unused;
      return ondemand_read::real_field(v, unused);
    });
  });
}

bool read_orders(od::value body, std::vector<Order>& out) {
  // Sized before reading: grown by doubling, a list of thousands of orders
  // would be moved several times into fresh memory. The reservation is
  // capped, as a hostile list may hold millions of tiny entries.
  std::size_t count = 0;
  if (body.count_elements().get(count) != simdjson::SUCCESS) return false;
  out.reserve(std::min(count, MAX_ORDERS_RESERVED));
  return read_array(body, BODY, [&](od::value item) {
    out.emplace_back();
    return ondemand_read::read_order(item, ENTRY, out.back());
  });
}

bool read_positions(od::value body, std::vector<Position>& out) {
  return read_array(body, BODY, [&](od::value item) {
    out.emplace_back();
    return ondemand_read::read_position(item, ENTRY, out.back());
  });
}

bool read_metrics(od::value body, quorell::AccountMetrics& out) {
  static const KeyTable& keys = *new KeyTable({"allMetrics"});
  bool seen = false;
  const bool ok = read_object(body, BODY, keys, [&](int, od::value v) {
    seen = true;
    return ondemand_read::read_account_metrics(v, ENTRY, out);
  });
  return ok && seen;
}

enum class Kind { Quotes, Trades, Summaries, Orders, Positions, Metrics, Other };

Kind kind_of(std::string_view type) {
  if (type == "QUOTE") return Kind::Quotes;
  if (type == "TRADE") return Kind::Trades;
  if (type == "SUMMARY") return Kind::Summaries;
  if (type == "ORDERS") return Kind::Orders;
  if (type == "POSITIONS") return Kind::Positions;
  if (type == "ACCOUNT_METRICS") return Kind::Metrics;
  return Kind::Other;
}

// What the envelope's fields gave, in whatever order they came.
struct Envelope {
  std::optional<std::string> type;
  Json account_id;
  // The body as a document value: other kinds, or a body before the type.
  std::optional<Json> body;
  // The body read directly.
  std::optional<DxTradeMessage> message;
  std::vector<Order> orders;
  bool orders_read = false;
  // The body came before the type: checked and passed over, to be read in a
  // second pass that knows the type.
  bool body_before_type = false;
};

bool read_body(Kind kind, od::value body, Envelope& e) {
  switch (kind) {
    case Kind::Quotes: {
      message::Quotes m;
      if (!read_quotes(body, m.quotes)) return false;
      e.message = std::move(m);
      return true;
    }
    case Kind::Trades: {
      message::Trades m;
      if (!read_trades(body, m.quotes)) return false;
      e.message = std::move(m);
      return true;
    }
    case Kind::Summaries:
      if (!read_summaries(body)) return false;
      e.message = message::Summaries{};
      return true;
    case Kind::Orders:
      e.orders_read = true;
      return read_orders(body, e.orders);
    case Kind::Positions: {
      message::Positions m;
      if (!read_positions(body, m.positions)) return false;
      e.message = std::move(m);
      return true;
    }
    case Kind::Metrics: {
      message::AccountMetrics m;
      if (!read_metrics(body, m.metrics)) return false;
      e.message = std::move(m);
      return true;
    }
    case Kind::Other:
      break;
  }
  Json json;
  if (!ondemand_read::to_json(body, 1, json)) return false;
  e.body = std::move(json);
  return true;
}

// `known_type` is the type a first pass found after the body.
bool read_envelope(od::value root, Envelope& e, const std::string* known_type) {
  static const KeyTable& keys = *new KeyTable({"type", "accountId", "body"});
  return read_object(root, 1, keys, [&](int index, od::value v) {
    switch (index) {
      case 0: {
        std::string type;
        if (!ondemand_read::read_string(v, type)) return false;
        e.type = std::move(type);
        return true;
      }
      case 1:
        return ondemand_read::to_json(v, 1, e.account_id);
      default:
        if (e.type) return read_body(kind_of(*e.type), v, e);
        if (known_type != nullptr) return read_body(kind_of(*known_type), v, e);
        e.body_before_type = true;
        return ondemand_read::skip(v, 1);
    }
  });
}

}  // namespace

std::optional<DxTradeMessage> read_message_direct(std::string_view text) {
  Envelope e;
  auto read = [&](const std::string* known_type) {
    return ondemand_read::read_text(
        text, [&](od::value root) { return read_envelope(root, e, known_type); });
  };
  if (!read(nullptr) || !e.type) return std::nullopt;
  if (e.body_before_type) {
    // Some writers sort the keys, so "body" comes first: read again with
    // the type known.
    const std::string type = *e.type;
    e = Envelope{};
    if (!read(&type)) return std::nullopt;
  }
  if (!e.message && !e.orders_read) {
    // No body read directly: decoded from the document value, as the
    // document reader decodes it.
    WsEnvelope envelope{std::move(*e.type), std::move(e.account_id),
                        e.body ? std::move(*e.body) : Json()};
    return std::move(envelope).into_message();
  }
  std::string account = value_to_string(e.account_id);
  if (e.orders_read) {
    // Orders without a usable id are left out; a list of only those is the
    // document reader's case (it words why). The list is filtered where it
    // lies: a snapshot of thousands of orders is megabytes, and a second
    // list would be fresh memory the system has to fault in.
    const bool any = !e.orders.empty();
    std::erase_if(e.orders,
                  [](const Order& order) { return !order.order_id || order.order_id->empty(); });
    if (e.orders.empty() && any) return std::nullopt;
    for (auto& order : e.orders) normalize_order(order, account);
    return message::Orders{std::move(account), std::move(e.orders)};
  }
  if (auto* metrics = std::get_if<message::AccountMetrics>(&*e.message)) {
    metrics->account_id = std::move(account);
  } else if (auto* positions = std::get_if<message::Positions>(&*e.message)) {
    positions->account_id = std::move(account);
  }
  return std::move(e.message);
}

}  // namespace quorell::dxtrade
