// Decoding of the platform's push envelopes into DxTradeMessage values, and
// of those into broker-neutral events.
#include "dxtrade/types.hpp"

#include <fmt/format.h>

#include <chrono>

#include "diagnostics.hpp"
#include "dxtrade/debug_text.hpp"
#include "dxtrade/wire_read.hpp"
#include "state.hpp"

namespace quorell::dxtrade {

namespace {

// Wall-clock milliseconds since the Unix epoch, the same scale as the platform's epoch times. The
// system clock can be set back, so two readings are not guaranteed to rise and should not be used
// to measure elapsed time.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Reads one account record. Only "id" must be present; the other members may be missing or null
// and then stay absent, but one of the wrong kind fails the whole record. All of them are read
// before any is stored, so the caller gets a complete account or an error.
Result<Account> account_from_json(const Json& value) {
  if (auto ok = wire::require_object(value, "struct DxTradeAccount"); !ok) return fail(ok.error());
  auto id = value.find("id");
  if (id == value.end()) return fail(wire::missing_field("id"));
  Account account;
  // The id may be any JSON kind: 1234 becomes "1234". A key that is present with null passes the
  // check above and gives an empty id, unlike a missing key, which is an error.
  account.id = value_to_string(*id);
  auto code = wire::opt_text(value, "accountCode");
  if (!code) return fail(code.error());
  auto cash = wire::opt_text(value, "cashType");
  if (!cash) return fail(cash.error());
  auto currency = wire::opt_text(value, "currency");
  if (!currency) return fail(currency.error());
  auto paper = wire::opt_flag(value, "paperMoney");
  if (!paper) return fail(paper.error());
  auto assets = wire::opt_text_list(value, "tradeAssetTypes");
  if (!assets) return fail(assets.error());
  account.account_code = std::move(*code);
  account.cash_type = std::move(*cash);
  account.currency = std::move(*currency);
  account.paper_money = *paper;
  account.trade_asset_types = std::move(*assets);
  return account;
}

// Both members are optional, so an empty object decodes to no current account and an empty list.
// One bad account fails the whole body, including the accounts already read.
Result<message::Accounts> accounts_from_body(const Json& body) {
  if (auto ok = wire::require_object(body, "struct AccountsBody"); !ok) return fail(ok.error());
  message::Accounts out;
  if (const Json* current = wire::member(body, "currentAccount")) {
    auto account = account_from_json(*current);
    if (!account) return fail(account.error());
    out.current = std::move(*account);
  }
  if (const Json* available = wire::member(body, "availableAccounts")) {
    if (!available->is_array()) {
      return fail(wire::invalid_type(*available, "a sequence", "availableAccounts"));
    }
    out.accounts.reserve(available->size());
    // A null is tolerated for the list itself but not inside it: each entry has to be an object,
    // so a null entry fails here.
    for (const auto& item : *available) {
      auto account = account_from_json(item);
      if (!account) return fail(account.error());
      out.accounts.push_back(std::move(*account));
    }
  }
  return out;
}

// A list body whose entries are read by `read`.
template <typename T, typename Reader>
Result<std::vector<T>> list_body(const Json& body, Reader read) {
  if (auto ok = wire::require_array(body, "a sequence"); !ok) return fail(ok.error());
  std::vector<T> out;
  out.reserve(body.size());
  // All or nothing: the first entry that fails ends the read, and no entry is ever skipped. On
  // success the result therefore has one element per body entry in the same order, which the
  // ORDERS branch relies on when it pairs the two by index.
  for (const auto& item : body) {
    auto value = read(item);
    if (!value) return fail(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// QUOTE entries: bid, ask, markPrice (as last) and date (as time).
Result<std::optional<PriceQuote>> quote_from_wire(const Json& item) {
  if (auto ok = wire::require_object(item, "struct QuoteWire"); !ok) return fail(ok.error());
  auto symbol = wire::opt_text(item, "symbol");
  if (!symbol) return fail(symbol.error());
  auto bid = wire::opt_real(item, "bid");
  if (!bid) return fail(bid.error());
  auto ask = wire::opt_real(item, "ask");
  if (!ask) return fail(ask.error());
  auto mark = wire::opt_real(item, "markPrice");
  if (!mark) return fail(mark.error());
  auto date = wire::opt_int(item, "date");
  if (!date) return fail(date.error());
  // The symbol is tested only after every field has been read, so a malformed price is an error
  // even in an entry without a symbol. A well-formed entry without one gives nullopt, which
  // price_list drops without failing the others.
  if (!*symbol) return std::optional<PriceQuote>{};
  return std::optional<PriceQuote>(PriceQuote{std::move(**symbol), *bid, *ask, *mark, *date});
}

// TRADE entries: only the last price and its time; bid and ask stay absent
// so a trade tick never erases the stored quote.
Result<std::optional<PriceQuote>> trade_from_wire(const Json& item) {
  if (auto ok = wire::require_object(item, "struct TradeWire"); !ok) return fail(ok.error());
  auto symbol = wire::opt_text(item, "symbol");
  if (!symbol) return fail(symbol.error());
  auto last = wire::opt_real(item, "last");
  if (!last) return fail(last.error());
  // These three are checked and then discarded. The check still matters: a volume of 1.5 or "100"
  // is no integer and fails the whole TRADE body.
  for (const char* key : {"volume", "quantity", "lastDirection"}) {
    if (auto v = wire::opt_int(item, key); !v) return fail(v.error());
  }
  auto time = wire::opt_int(item, "time");
  if (!time) return fail(time.error());
  if (!*symbol) return std::optional<PriceQuote>{};
  return std::optional<PriceQuote>(
      PriceQuote{std::move(**symbol), std::nullopt, std::nullopt, *last, *time});
}

// Checks the kinds of the known fields and keeps none of the values. The returned true only gives
// list_body something to collect; a malformed entry shows up as the error.
Result<bool> summary_from_wire(const Json& item) {
  if (auto ok = wire::require_object(item, "struct SummaryWire"); !ok) return fail(ok.error());
  if (auto symbol = wire::opt_text(item, "symbol"); !symbol) return fail(symbol.error());
  for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose",
                          "openInterest", "quantity"}) {
    if (auto v = wire::opt_real(item, key); !v) return fail(v.error());
  }
  return true;
}

// Works in two steps because an entry has three outcomes: a quote, nothing, or an error. Of three
// entries where the second has no symbol, two quotes come back in their old order; if the second
// has a text for "bid" instead, the whole list fails.
template <typename Reader>
Result<std::vector<PriceQuote>> price_list(const Json& body, Reader read) {
  auto entries = list_body<std::optional<PriceQuote>>(body, read);
  if (!entries) return fail(entries.error());
  std::vector<PriceQuote> out;
  out.reserve(entries->size());
  // cppcheck-suppress constVariable ; each entry is moved from
  for (auto& entry : *entries) {
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

// A required member of an object body.
Result<const Json*> required_member(const Json& body, std::string_view what, std::string_view key) {
  if (auto ok = wire::require_object(body, what); !ok) return fail(ok.error());
  auto it = body.find(key);
  if (it == body.end()) return fail(wire::missing_field(key));
  // Points into `body`, so the result is valid only while that value is neither changed nor moved.
  // A member that is present but null is returned as such, and it is the caller's next reader that
  // rejects it.
  return &*it;
}

// The platform's order ids are non-empty texts or integers; anything else
// (missing, null, "", an object, a fraction) is no id.
bool has_usable_order_id(const Json& order) {
  // Works on the raw entry because the decoded Order no longer shows which JSON kind the id had.
  // On a value that is not an object, find gives end(), so such an entry counts as having no id.
  auto it = order.find("orderId");
  if (it == order.end()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return it->is_number_integer() || it->is_number_unsigned();
}

message::Unknown unknown(std::string type, std::string account_id, Json body) {
  return message::Unknown{std::move(type), std::move(account_id), std::move(body)};
}

// These four types share one body layout and one branch in into_message. SHORT_LOCATE_ORDER is not
// among them: its body is a list with entries of another form.
bool is_short_locate_update_type(std::string_view type) {
  return type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" ||
         type == "SHORT_LOCATE_STATUS" || type == "SHORT_LOCATE_REQUEST";
}

}  // namespace

std::string value_to_string(const Json& value) {
  if (value.is_null()) return {};
  // Strings have to be taken out before dump(), which would write them as JSON with quotes and
  // escapes: the id A1 would turn into "A1" with the quote marks as part of the text.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Checks only the outer shape: an object whose "type" is a string. The body is carried along
// undecoded, so a wrong body is not an error here but becomes message::Unknown later, in
// into_message.
Result<WsEnvelope> parse_envelope(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  Json& doc = *parsed;
  if (auto ok = wire::require_object(doc, "struct WsEnvelope"); !ok) return fail(ok.error());
  auto type = doc.find("type");
  if (type == doc.end()) return fail(wire::missing_field("type"));
  auto type_text = wire::text_value(*type, "type");
  if (!type_text) return fail(type_text.error());
  WsEnvelope envelope;
  envelope.type = std::move(*type_text);
  // The parsed document is local, so its members can be moved out rather than copied. A missing
  // key leaves the default JSON null: {"type":"QUOTE"} parses, and its null body then fails in the
  // QUOTE branch because it is not a sequence.
  if (auto it = doc.find("accountId"); it != doc.end()) envelope.account_id = std::move(*it);
  if (auto it = doc.find("body"); it != doc.end()) envelope.body = std::move(*it);
  return envelope;
}

void normalize_order(Order& order, const std::string& envelope_account_id) {
  // Each step fills only a field that is still absent, so values sent by the platform win and a
  // second call changes nothing more. An empty envelope account is not stored, which keeps
  // "unknown" distinct from an account named "".
  if (!order.account && !envelope_account_id.empty()) order.account = envelope_account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() &&
      !order.instruments->empty()) {
    // nlohmann keeps object members sorted byte-wise by name.
    order.instrument = order.instruments->begin().key();
  }
  // A quantity of -5 gives SELL, while 5 and also 0 give BUY. Without a quantity the side stays
  // absent.
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif) order.tif = order.time_in_force;
  if (!order.issue_time && order.created_time) {
    order.issue_time = epoch_ms_to_iso(*order.created_time);
  }
  // The last fill time is preferred and the modification time is the fallback. With neither, the
  // transaction time stays absent.
  if (!order.transaction_time) {
    if (order.last_fill_time) {
      order.transaction_time = epoch_ms_to_iso(*order.last_fill_time);
    } else if (order.modified_time) {
      order.transaction_time = epoch_ms_to_iso(*order.modified_time);
    }
  }
}

// Compares the type name exactly, case included, and runs the one matching branch. It is callable
// only on an rvalue because the type and body may be moved into the result; the envelope must not
// be read afterwards.
DxTradeMessage WsEnvelope::into_message() && {
  std::string account = value_to_string(account_id);
  // The shared way out for a body that does not decode. The line is written first, then type,
  // account and body are moved into the Unknown, so a call has to be the branch's return and
  // nothing may use those three after it.
  auto failed = [&](std::string_view line, const Error& error) -> DxTradeMessage {
    diag_debug(fmt::format("{}{}\n", line, error.text()));
    return unknown(std::move(type), std::move(account), std::move(body));
  };

  if (type == "ACCOUNTS") {
    auto accounts = accounts_from_body(body);
    if (!accounts) return failed("[ws] Failed to parse ACCOUNTS body: ", accounts.error());
    return std::move(*accounts);
  }
  if (type == "ACCOUNT_SWITCHED") {
    // This branch has no failure path. A body that is not an object, or whose "accountId" is
    // missing or not a string, gives an empty id, and the envelope's own account is not used in
    // its place.
    std::string switched;
    if (body.is_object()) {
      auto it = body.find("accountId");
      if (it != body.end() && it->is_string()) switched = it->get<std::string>();
    }
    diag_debug(fmt::format("[ws] ACCOUNT_SWITCHED to {}\n", switched));
    return message::AccountSwitched{std::move(switched)};
  }
  if (type == "ACCOUNT_METRICS") {
    auto all = required_member(body, "struct AccountMetricsBody", "allMetrics");
    if (!all) return failed("[ws] Failed to parse ACCOUNT_METRICS body: ", all.error());
    // The first star opens the Result, the second follows the pointer into the body. The body must
    // therefore stay in place until the metrics have been read.
    auto metrics = account_metrics_from_json(**all);
    if (!metrics) return failed("[ws] Failed to parse ACCOUNT_METRICS body: ", metrics.error());
    return message::AccountMetrics{std::move(account), std::move(*metrics)};
  }
  if (type == "ORDERS") {
    // The check avoids work, not just output: the arguments are evaluated before diag_debug is
    // entered, so without it every body would be serialized even with debugging off.
    if (debug_enabled()) diag_debug(fmt::format("[ws] ORDERS raw body: {}\n", body.dump()));
    auto orders = list_body<Order>(body, [](const Json& v) { return order_from_json(v); });
    if (!orders) return failed("[ws] Failed to parse ORDERS body: ", orders.error());
    // An order without a usable id cannot be told from garbage, and the
    // journal keys its rows by the id: such orders are left out, and a list
    // that had nothing else is no list at all (it would empty the screen's).
    std::vector<Order> kept;
    kept.reserve(orders->size());
    // Decoded orders and raw entries are walked by the same index, which holds because list_body
    // never skips an entry. With ids 17, "" and 4.5 only the first order is kept.
    for (std::size_t i = 0; i < orders->size(); ++i) {
      if (!has_usable_order_id(body[i])) {
        diag_debug(fmt::format("[ws] ORDERS entry {} has no usable orderId; left out\n", i));
        continue;
      }
      normalize_order((*orders)[i], account);
      kept.push_back(std::move((*orders)[i]));
    }
    // Tells a list that was empty when sent from one emptied by the filter. The first passes as a
    // valid message with no orders; the second becomes Unknown, which produces no event and so
    // leaves the orders already shown alone.
    if (kept.empty() && !orders->empty()) {
      return failed("[ws] Failed to parse ORDERS body: ",
                    Error::json("no order with a usable orderId"));
    }
    return message::Orders{std::move(account), std::move(kept)};
  }
  if (type == "POSITIONS") {
    if (debug_enabled()) diag_debug(fmt::format("[ws] POSITIONS raw body: {}\n", body.dump()));
    auto positions = list_body<Position>(body, [](const Json& v) { return position_from_json(v); });
    if (!positions) return failed("[ws] Failed to parse POSITIONS body: ", positions.error());
    return message::Positions{std::move(account), std::move(*positions)};
  }
  if (type == "QUOTE") {
    auto quotes = price_list(body, quote_from_wire);
    if (!quotes) return failed("[ws] Failed to parse QUOTE body: ", quotes.error());
    return message::Quotes{std::move(*quotes)};
  }
  if (type == "TRADE") {
    auto trades = price_list(body, trade_from_wire);
    if (!trades) return failed("[ws] Failed to parse TRADE body: ", trades.error());
    return message::Trades{std::move(*trades)};
  }
  if (type == "SUMMARY") {
    // Decoded only so that a malformed body is reported. The flags are dropped and the message
    // carries no quotes, so a valid SUMMARY leads to no event.
    auto summaries = list_body<bool>(body, summary_from_wire);
    if (!summaries) return failed("[ws] Failed to parse SUMMARY body: ", summaries.error());
    return message::Summaries{};
  }
  if (type == "SHORT_LOCATE_DESTINATIONS") {
    auto codes = required_member(body, "struct ShortLocateDestinationsBody", "destinationCodes");
    if (!codes) {
      return failed("[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ", codes.error());
    }
    auto list = wire::text_list_value(**codes, "destinationCodes");
    if (!list) return failed("[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ", list.error());
    return message::ShortLocateDestinations{std::move(*list)};
  }
  if (type == "SHORT_LOCATE_ORDER") {
    if (debug_enabled())
      diag_debug(fmt::format("[ws] SHORT_LOCATE_ORDER raw body: {}\n", body.dump()));
    auto wires = list_body<ShortLocateOrderWire>(body, short_locate_order_wire_from_json);
    if (!wires) return failed("[ws] Failed to parse SHORT_LOCATE_ORDER body: ", wires.error());
    message::ShortLocateOrders out;
    const int64_t now = now_ms();
    out.requests.reserve(wires->size());
    for (const auto& wire : *wires) out.requests.push_back(to_short_locate_request(wire, now));
    return out;
  }
  if (is_short_locate_update_type(type)) {
    if (debug_enabled()) diag_debug(fmt::format("[ws] {} raw body: {}\n", type, body.dump()));
    auto update = short_locate_update_body_from_json(body);
    if (!update) {
      return failed(fmt::format("[ws] Failed to parse {} body: ", type), update.error());
    }
    // A body can decode and still not convert, when it carries neither id. It then ends as Unknown
    // with its own debug line, since there is no Error to hand to `failed`.
    auto request = to_short_locate_request(*update, now_ms());
    if (!request) {
      diag_debug(fmt::format("[ws] Failed to convert {} body to ShortLocateRequest\n", type));
      return unknown(std::move(type), std::move(account), std::move(body));
    }
    return message::ShortLocateUpdate{std::move(*request)};
  }
  if (type == "INSTRUMENTS") {
    auto instruments =
        list_body<Instrument>(body, [](const Json& v) { return instrument_from_json(v); });
    if (!instruments) {
      return failed("[ws] Failed to parse INSTRUMENTS body: ", instruments.error());
    }
    return message::Instruments{std::move(*instruments)};
  }
  if (type == "CMEG_DEFAULT_BROKERAGE_ROUTING") {
    auto routes_json = required_member(body, "struct DefaultRoutesBody", "defaultRoutes");
    if (!routes_json) {
      return failed("[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING: ", routes_json.error());
    }
    const Json& routes_value = **routes_json;
    if (!routes_value.is_object()) {
      return failed("[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING: ",
                    wire::invalid_type(routes_value, "a map", "defaultRoutes"));
    }
    std::map<std::string, std::map<std::string, std::string>> routes;
    // One bad route table rejects them all. The error names the place by the key at fault: {"A":5}
    // reports an integer where a map was expected at `A`, and a non-text value inside A's map is
    // reported under its own key.
    for (auto it = routes_value.begin(); it != routes_value.end(); ++it) {
      auto inner = wire::text_map_value(it.value(), it.key());
      if (!inner)
        return failed("[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING: ", inner.error());
      routes.emplace(it.key(), std::move(*inner));
    }
    diag_debug(fmt::format("[ws] DEFAULT_ROUTES: {}\n", debug_map(routes)));
    return message::DefaultRoutes{std::move(routes)};
  }
  if (type == "USER_SETTINGS") {
    auto settings_json = required_member(body, "struct UserSettingsBody", "settings");
    if (!settings_json)
      return failed("[ws] Failed to parse USER_SETTINGS: ", settings_json.error());
    auto settings = wire::text_map_value(**settings_json, "settings");
    if (!settings) return failed("[ws] Failed to parse USER_SETTINGS: ", settings.error());
    // Logs only the number of entries, not the settings themselves.
    diag_debug(fmt::format("[ws] USER_SETTINGS: {} keys\n", settings->size()));
    return message::UserSettings{std::move(*settings)};
  }
  return unknown(std::move(type), std::move(account), std::move(body));
}

// Takes the message by value so that its payload can be moved into the events. Most kinds give
// exactly one event, even when their list is empty; price lists and short-locate orders give one
// event per entry, so an empty list there gives none.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
  std::vector<BrokerEvent> events;
  auto quotes = [&](std::vector<PriceQuote>& list) {
    events.reserve(list.size());
    for (auto& quote : list) events.emplace_back(event::Quote{std::move(quote)});
  };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The branches are chosen at compile time for each alternative of the variant, so a branch
        // may name members that only its own message type has.
        if constexpr (std::is_same_v<M, message::Accounts>) {
          events.emplace_back(event::Accounts{std::move(m.accounts), std::move(m.current)});
        } else if constexpr (std::is_same_v<M, message::AccountSwitched>) {
          events.emplace_back(event::AccountSwitched{std::move(m.account_id)});
        } else if constexpr (std::is_same_v<M, message::AccountMetrics>) {
          events.emplace_back(event::AccountMetrics{std::move(m.account_id), std::move(m.metrics)});
        } else if constexpr (std::is_same_v<M, message::Orders>) {
          events.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
        } else if constexpr (std::is_same_v<M, message::Positions>) {
          events.emplace_back(event::Positions{std::move(m.account_id), std::move(m.positions)});
        } else if constexpr (std::is_same_v<M, message::Instruments>) {
          events.emplace_back(event::Instruments{std::move(m.instruments)});
        } else if constexpr (std::is_same_v<M, message::Quotes> ||
                             std::is_same_v<M, message::Trades> ||
                             std::is_same_v<M, message::Summaries>) {
          quotes(m.quotes);
        } else if constexpr (std::is_same_v<M, message::ShortLocateDestinations>) {
          events.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateUpdate>) {
          events.emplace_back(event::ShortLocateUpdate{std::move(m.request)});
        } else if constexpr (std::is_same_v<M, message::ShortLocateOrders>) {
          // Each order becomes the same event as a single short-locate update, so consumers handle
          // one form for both.
          events.reserve(m.requests.size());
          for (auto& request : m.requests) {
            events.emplace_back(event::ShortLocateUpdate{std::move(request)});
          }
        } else if constexpr (std::is_same_v<M, message::DefaultRoutes>) {
          events.emplace_back(event::DefaultRoutes{std::move(m.routes)});
        } else if constexpr (std::is_same_v<M, message::UserSettings>) {
          events.emplace_back(event::UserSettings{std::move(m.settings)});
        } else {
          // Makes this branch accept Unknown and nothing else. A new alternative added to
          // DxTradeMessage without a branch above stops the build here instead of being dropped at
          // run time.
          static_assert(std::is_same_v<M, message::Unknown>);
          // Unknown ends here with no event. The body text is cut to 200 characters to keep the
          // line short, and the check spares the dump when debugging is off.
          if (debug_enabled()) {
            diag_debug(fmt::format("[ws] Unhandled message type={} body={}\n", m.type,
                                   first_chars(m.body.dump(), 200)));
          }
        }
      },
      message);
  return events;
}

}  // namespace quorell::dxtrade
