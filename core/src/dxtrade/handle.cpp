// The DXtrade trading operations.
#include "dxtrade/handle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "diagnostics.hpp"
#include "dxtrade/answer_check.hpp"
#include "dxtrade/browser.hpp"
#include "dxtrade/debug_text.hpp"
#include "dxtrade/order_payload.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/ws.hpp"
#include "json_read.hpp"
#include "try.hpp"
#include "types.hpp"

namespace quorell::dxtrade {

namespace {

// The reader's text for a member of the wrong kind.
std::string kind_name(const Json& value) {
  // The default takes in nlohmann's separate integer, unsigned and floating kinds, so 5, -5 and
  // 5.0 are all reported as "number".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "number";
  }
}

// Reads a member that may be left out: a missing key and an explicit null both succeed with an
// empty optional, while an empty string is kept as a present value. A member of another kind, such
// as a number, is an error that names the key.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return fail(json_read_error(
        fmt::format("invalid type: {}, expected a string at `{}`", kind_name(*it), key)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Wall-clock time, which can jump forward or back when the system clock is set, so the difference
// of two readings is not a reliable duration.
int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order as the status line names it: "Buy AAPL ×1 @ 189.60", "Sell
// MSFT ×10 MKT".
std::string order_label(const OrderRequest& request) {
  // Every side other than Sell is labelled "Buy".
  const char* side = request.side == trading::Side::Sell ? "Sell" : "Buy";
  // The side already gives the direction, so a quantity of -10 is shown as 10.
  const double q = std::fabs(request.quantity);
  // Whole quantities lose their decimals: 10.0 becomes "10", while 2.5 goes to format_real. The
  // bound keeps huge values out of the plain form, and infinity and NaN fail these comparisons
  // too, so they also reach format_real.
  const std::string quantity =
      q == std::trunc(q) && q < 1e15 ? fmt::format("{:.0f}", q) : format_real(q);
  // A price left on a request whose type takes none is ignored and the label ends in "MKT". A type
  // that does take one but came without it gets the same ending, which also keeps the dereference
  // below valid.
  if (request.limit_price && takes_limit_price(request.order_type)) {
    return fmt::format("{} {} \u00d7{} @ {:.2f}", side, request.symbol, quantity,
                       *request.limit_price);
  }
  return fmt::format("{} {} \u00d7{} MKT", side, request.symbol, quantity);
}

}  // namespace

// Turns the answer of the symbol search into records, in the order received. The reading is all or
// nothing: one malformed item fails the whole call and the records gathered so far are dropped.
Result<std::vector<SymbolSuggest>> suggestions_from_json(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(json_read_error(json.error().text()));
  if (!json->is_object()) {
    return fail(json_read_error(
        fmt::format("invalid type: {}, expected struct SuggestResponse", kind_name(*json))));
  }
  std::vector<SymbolSuggest> out;
  auto list = json->find("suggests");
  // No list means no matches, not a malformed answer.
  if (list == json->end() || list->is_null()) return out;
  if (!list->is_array()) {
    return fail(json_read_error(
        fmt::format("invalid type: {}, expected a sequence at `suggests`", kind_name(*list))));
  }
  for (const auto& item : *list) {
    if (!item.is_object()) {
      return fail(json_read_error(
          fmt::format("invalid type: {}, expected struct DxTradeSuggest", kind_name(item))));
    }
    SymbolSuggest suggest;
    auto id = item.find("id");
    // Unlike the text members below, an id may be of a kind other than string without failing the
    // answer; value_to_string makes the text.
    if (id != item.end() && !id->is_null()) suggest.id = value_to_string(*id);
    // QUORELL_TRY leaves the function with the error when the member is of the wrong kind.
    suggest.symbol = QUORELL_TRY(optional_text(item, "name"));
    suggest.description = QUORELL_TRY(optional_text(item, "description"));
    suggest.instrument_type = QUORELL_TRY(optional_text(item, "type"));
    out.push_back(std::move(suggest));
  }
  return out;
}

// A given account is shared with whoever else holds it and account_id is then ignored; without one
// the handle makes its own from account_id. account_follows_push_ records which case holds and
// must be initialised before account is moved into account_, since a moved-from shared_ptr is
// null. Members initialise in the order the class declares them, not in the order written here, so
// keep that declaration order.
DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::optional<std::string> stock_route,
                             std::shared_ptr<HttpClient> agent, CookieJar cookies,
                             std::optional<std::string> account_id,
                             std::shared_ptr<SessionAccount> account,
                             std::shared_ptr<OrderWatch> watch, std::shared_ptr<PushReader> reader)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      stock_route_(std::move(stock_route)),
      agent_(std::move(agent)),
      cookies_(std::move(cookies)),
      account_follows_push_(account != nullptr),
      account_(account ? std::move(account)
                       : std::make_shared<SessionAccount>(std::move(account_id), true)),
      watch_(watch ? std::move(watch) : std::make_shared<OrderWatch>()),
      reader_(std::move(reader)) {}

// The qualified call names this class's own version, the one a destructor would run in any case.
DxTradeHandle::~DxTradeHandle() { DxTradeHandle::disconnect(); }

// Also works for a handle made without a push reader. After an explicit disconnect the destructor
// comes here again, so the reader's stop has to accept a second call.
void DxTradeHandle::disconnect() {
  if (reader_) reader_->stop(READER_STOP_WAIT);
}

// The lock is needed because switch_account hands the jar to a request that may change it. The
// text returned is the caller's own and does not follow later cookie changes.
std::string DxTradeHandle::cookie_header() const {
  std::lock_guard lock(cookies_mutex_);
  return cookies_.to_header_string();
}

// Rendered anew on each call, so a request carries the cookies of that moment; during an account
// switch this waits for the lock.
HeaderList DxTradeHandle::auth_headers() const {
  return xhr_headers(base_url_, csrf_token_, tracking_id_, cookie_header());
}

// Renders the order headers once and shares them until switch_account drops them. A caller still
// holding the old pointer keeps a valid, unchanged rendering, because the reset only releases this
// handle's reference.
Result<std::shared_ptr<const PreparedHeaders>> DxTradeHandle::prepared_headers() const {
  std::lock_guard lock(cookies_mutex_);
  if (prepared_) return prepared_;
  // The jar is read directly here: cookie_header() would take cookies_mutex_ a second time on the
  // same thread.
  auto made = PreparedHeaders::make(
      xhr_headers(base_url_, csrf_token_, tracking_id_, cookies_.to_header_string()));
  // A failure is not kept, so the next call tries again.
  if (!made) return made;
  prepared_ = *made;
  return prepared_;
}

std::optional<std::string> DxTradeHandle::account_id() const { return account_->current(); }

// The plain way out for requests whose failure can simply be reported. Placing an order and
// closing a position go through send_order instead, because there a lost answer does not tell
// whether the platform acted.
Result<HttpResponse> DxTradeHandle::call(HttpMethod method, const std::string& url,
                                         const HeaderList& headers,
                                         std::optional<std::string_view> body) {
  return checked_answer(agent_->send(method, url, headers, body), url);
}

// Sends a request that may trade and sorts the outcome into three fates. Only a refusal comes back
// as an error. An unknown fate comes back as a successful result whose text describes it, so
// callers must not take success as proof that the platform took the order.
Result<std::string> DxTradeHandle::send_order(const std::string& url,
                                              const PreparedHeaders& headers,
                                              const std::string& body, WatchedOrder watched,
                                              const AfterSent& log_after_sent) {
  watched.sent_ms = now_epoch_ms();
  // Copied now because watched is moved into the watch below, and the label is still needed for
  // the log line of an unknown fate.
  std::string label = watched.label;
  // Registered before sending: a push that overtakes the answer still counts.
  const uint64_t ticket = watch_->begin(std::move(watched));
  SendReport report;
  auto answer = agent_->send(HttpMethod::Post, url, headers, body, &report, log_after_sent);
  OrderFate fate = judge_order_answer(answer, report, url);
  switch (fate.kind) {
    // Both known fates settle the ticket; only an unknown one leaves the switch with the ticket
    // unsettled.
    case OrderFate::Kind::Taken:
      watch_->settle(ticket);
      return std::move(fate.text);
    case OrderFate::Kind::Refused:
      watch_->settle(ticket);
      return fail(std::move(*fate.error));
    case OrderFate::Kind::Unknown:
      break;
  }
  diag_always(fmt::format("[order] {}: {}\n", label, fate.text));
  // What the watch already has to say is appended to the text: "A" and "B" give "A; B".
  if (auto found = watch_->unknown(ticket)) return fate.text + "; " + *found;
  return fate.text;
}

// Posts the same payload twice, first to the pre-check address and then as the order. The
// pre-check is only logged: its failure does not hold the order back. The account's refusal is
// asked before anything is built or sent.
Result<std::string> DxTradeHandle::place_order(const OrderRequest& request) {
  if (auto refused = account_->refusal()) return fail(std::move(*refused));
  std::string account = account_id().value_or("");
  // The same id goes into the payload and into the watched order, so that both name one request.
  std::string request_id = request_id_text(request_numbers_.next(), tracking_id_);
  std::string payload = order_payload_json(request, account, request_id, stock_route_);

  // Both requests go out with one rendering of the headers (one Cookie
  // value), made ahead of the order.
  auto headers = prepared_headers();
  if (!headers) {
    // Nothing is sent in this case. The payload is logged directly, since the pending lines that
    // would carry it are not made yet.
    diag_always(fmt::format("[order] payload: {}\n", payload));
    return fail(headers.error());
  }
  // The "[order]" lines of each request are made before it and written, in
  // their order and whole, once it is out (the HTTP client runs the writer
  // while the answer is awaited, or as the call ends when it never got
  // out), so the log costs the order nothing on its way; a crash meanwhile
  // still writes them.
  const std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  PendingLines precheck_lines(
      fmt::format("[order] payload: {}\n[order] POST {} (pre-check)\n", payload, precheck_url));
  // The callback holds precheck_lines by reference, so that object must outlive the call. No send
  // report is asked for, as the fate of a pre-check is not judged.
  auto precheck = agent_->send(HttpMethod::Post, precheck_url, **headers, payload, nullptr,
                               [&precheck_lines] { precheck_lines.write(); });
  auto checked = checked_answer(std::move(precheck), precheck_url);
  const std::string precheck_line =
      checked ? fmt::format("[order] pre-check response: {}\n", first_chars(checked->body, 500))
              : fmt::format("[order] pre-check failed (continuing): {}\n", checked.error().text());

  const std::string order_url = base_url_ + "/api/orders/single";
  WatchedOrder watched;
  watched.request_id = request_id;
  watched.label = order_label(request);
  watched.account = account;
  watched.symbol = request.symbol;
  watched.side = std::string(trading::side_text(request.side));
  // The magnitude only; the side is kept in its own field.
  watched.quantity = std::fabs(request.quantity);
  // A price the order type does not use is left out of the watched order, by the same test as in
  // order_label.
  if (takes_limit_price(request.order_type)) {
    watched.limit_price = request.limit_price;
  }
  // The pre-check result is put in front of the order's own line, so the log reads payload,
  // pre-check POST, pre-check result, order POST, and writing the result does not delay the order.
  PendingLines order_lines(precheck_line + fmt::format("[order] POST {} (order)\n", order_url));
  return send_order(order_url, **headers, payload, std::move(watched),
                    [&order_lines] { order_lines.write(); });
}

// Acts on the account the caller names, not on the session's current one, and is not registered
// with the watch: a failure comes back as a plain error.
Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id,
                                                const std::string& order_id) {
  std::string url = base_url_ + "/api/orders/cancel?accountId=" + encode_query_value(account_id) +
                    "&orderChainId=" + encode_query_value(order_id);
  return QUORELL_TRY(call(HttpMethod::Delete, url, auth_headers(), std::nullopt)).body;
}

// Shares send_order with place_order, so a close of unknown fate also comes back as text rather
// than as an error. There is no pre-check, and the watched entry is given no side, quantity or
// limit price.
Result<std::string> DxTradeHandle::close_position(const std::string& position_id,
                                                  const std::string& symbol) {
  if (auto refused = account_->refusal()) return fail(std::move(*refused));
  auto account = account_id();
  std::string request_id = make_request_id(uuid_text(random_uuid()));
  // The body receives the account as an optional, while the watched order below turns a missing
  // one into an empty text.
  std::string body = close_position_json(account, position_id, symbol, request_id);
  WatchedOrder watched;
  watched.request_id = request_id;
  watched.label = fmt::format("Close {}", symbol);
  watched.account = account.value_or("");
  watched.symbol = symbol;
  auto headers = QUORELL_TRY(prepared_headers());
  return send_order(base_url_ + "/api/positions/close", *headers, body, std::move(watched));
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
  std::string url = base_url_ + "/api/suggest?text=" + encode_query_value(query);
  return suggestions_from_json(
      QUORELL_TRY(call(HttpMethod::Get, url, auth_headers(), std::nullopt)).body);
}

// A failed request and an answer that cannot be read both come back as errors, the latter worded
// as a JSON read error.
Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
  std::string url = base_url_ + "/api/instruments/info?symbol=" + encode_query_value(symbol) +
                    "&timezoneOffset=-300&withExDividends=true";
  const HttpResponse answer = QUORELL_TRY(call(HttpMethod::Get, url, auth_headers(), std::nullopt));
  auto instrument = instrument_from_text(answer.body);
  if (!instrument) return fail(json_read_error(instrument.error().text()));
  return std::move(*instrument);
}

Result<void> DxTradeHandle::switch_account(const std::string& account_id) {
  // Asks about the target account, not the current one, and before the request, so a refused
  // switch changes neither cookies nor headers.
  if (auto refused = account_->refusal_for(account_id)) return fail(std::move(*refused));
  // Held for the whole request: operations rendering their headers
  // meanwhile wait for the switch's cookies. The session's account changes
  // only when the platform confirms the switch on the push channel, the
  // moment the header changes too.
  {
    std::lock_guard lock(cookies_mutex_);
    // The switch may set cookies even when it fails: headers are made anew.
    prepared_.reset();
    auto switched = dxtrade::switch_account(*agent_, base_url_, csrf_token_, account_id, cookies_);
    prepared_.reset();
    if (!switched) return switched;
  }
  // Reached only after a successful switch. A handle that made its own account has no push channel
  // to confirm the change, so it is set here.
  if (!account_follows_push_) account_->set_current(account_id);
  return {};
}

// Sends two subscriptions, the instruments first and then their market data. Both are attempted
// whatever happens to the other, and failures go only to the debug log: the result is success even
// when both fail.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  std::string instruments_url = base_url_ + "/api/instruments/subscribeInstrumentSymbols";
  std::string instruments_body = instrument_subscription_json(symbols);
  diag_debug(fmt::format("[instruments] PUT {} body={}\n", instruments_url, instruments_body));
  auto instruments = call(HttpMethod::Put, instruments_url, auth_headers(), instruments_body);
  if (instruments) {
    diag_debug(
        fmt::format("[instruments] subscribe response: {}\n", first_chars(instruments->body, 500)));
  } else {
    diag_debug(fmt::format("[instruments] subscribe failed: {}\n", instruments.error().text()));
  }

  std::string quotes_url = base_url_ + "/api/marketdata";
  std::string quotes_body = marketdata_subscription_json(symbols);
  diag_debug(fmt::format("[quotes] PUT {} body={}\n", quotes_url, quotes_body));
  auto quotes = call(HttpMethod::Put, quotes_url, auth_headers(), quotes_body);
  if (quotes) {
    diag_debug(fmt::format("[quotes] marketdata subscribe response: {}\n",
                           first_chars(quotes->body, 500)));
  } else {
    diag_debug(fmt::format("[quotes] marketdata subscribe failed: {}\n", quotes.error().text()));
  }
  return {};
}

// A failed request is only logged and the result is still success. The answer's body is not passed
// on either, so the caller learns nothing about the orders from this call.
Result<void> DxTradeHandle::request_order_history(int64_t from_ms, int64_t to_ms) {
  std::string url =
      fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
  diag_debug(fmt::format("[orders] POST {}\n", url));
  // The parameters are all in the URL; the body is passed as present but empty, not as absent.
  auto answer = call(HttpMethod::Post, url, auth_headers(), std::string_view{});
  if (answer) {
    diag_debug("[orders] historyToOrders request accepted\n");
  } else {
    diag_debug(fmt::format("[orders] historyToOrders failed: {}\n", answer.error().text()));
  }
  return {};
}

// Unlike the subscriptions, a failure here reaches the caller. Whatever kind the error had, it is
// wrapped as an HTTP error with the step named in front of the original text.
Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, int64_t quantity) {
  // Without a current account the request still goes out, with an empty accountId.
  std::string account = account_id().value_or("");
  std::string url =
      fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url_,
                  encode_query_value(account), encode_query_value(symbol), quantity);
  diag_debug(fmt::format("[sls] POST {}\n", url));
  auto answer = call(HttpMethod::Post, url, auth_headers(), std::string_view{});
  if (!answer) {
    diag_debug(fmt::format("[sls] issue failed: {}\n", answer.error().text()));
    return fail(Error::http("Short locate issue failed: " + answer.error().text()));
  }
  diag_debug(fmt::format("[sls] issue response: {}\n", first_chars(answer->body, 500)));
  return {};
}

// The id travels as shortLocateOrderId here but as locateId when declining; the two addresses use
// different parameter names, so the URLs are not interchangeable.
Result<void> DxTradeHandle::accept_short_locate(const std::string& request_id) {
  std::string account = account_id().value_or("");
  std::string url =
      fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url_,
                  encode_query_value(account), encode_query_value(request_id));
  diag_debug(fmt::format("[sls] POST {} (accept)\n", url));
  auto answer = call(HttpMethod::Post, url, auth_headers(), std::string_view{});
  if (!answer) {
    diag_debug(fmt::format("[sls] accept failed: {}\n", answer.error().text()));
    return fail(Error::http("Short locate accept failed: " + answer.error().text()));
  }
  return {};
}

// Works on the session's current account, like accepting, and reports failure the same way; a
// successful answer's body is dropped.
Result<void> DxTradeHandle::decline_short_locate(const std::string& request_id) {
  std::string account = account_id().value_or("");
  std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                                encode_query_value(account), encode_query_value(request_id));
  diag_debug(fmt::format("[sls] POST {} (decline)\n", url));
  auto answer = call(HttpMethod::Post, url, auth_headers(), std::string_view{});
  if (!answer) {
    diag_debug(fmt::format("[sls] decline failed: {}\n", answer.error().text()));
    return fail(Error::http("Short locate decline failed: " + answer.error().text()));
  }
  return {};
}

}  // namespace quorell::dxtrade
