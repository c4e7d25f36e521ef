// The simulated DXtrade platform (see dx_platform.hpp). I/O thread only.
#include "dx_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <tuple>

#include "dx_messages.hpp"

namespace quorell::sim {

using nlohmann::json;

namespace {

// Recorded requests are kept for tests; a long benchmark run must not grow
// without bound, so the oldest go first.
constexpr size_t MAX_RECORDS = 20000;
constexpr const char* SESSION_COOKIE = "JSESSIONID";
// The account a fresh login starts on. It has to be one of this platform's accounts in the market,
// otherwise attach_push finds no match and sends a null currentAccount.
constexpr const char* DEFAULT_ACCOUNT = "SIM-PAPER-1";
// The gap lets the answer to an issue request report PRICE_INQUIRED before the offer is made.
constexpr auto LOCATE_QUOTE_DELAY = std::chrono::milliseconds(300);

HttpAnswer json_answer(int status, const json& body) {
  HttpAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

HttpAnswer error_answer(int status, const std::string& code, const std::string& description) {
  return json_answer(status, json{{"errorCode", code}, {"description", description}});
}

// Turns the library's exception into an empty result, so that a malformed body ends in a 400
// answer or an ignored push text instead of unwinding through the caller.
std::optional<json> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Accepts an optional sign followed by digits and nothing else. The check comes before std::stoll
// because that function alone would read "12abc" as 12 and skip leading blanks. A null pointer,
// which is how a missing query parameter arrives, counts as no number, and so does a lone "-".
std::optional<int64_t> parse_int(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  size_t i = (*text)[0] == '-' || (*text)[0] == '+' ? 1 : 0;
  if (i == text->size()) return std::nullopt;
  for (size_t k = i; k < text->size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>((*text)[k]))) return std::nullopt;
  }
  // Digits alone can still overflow: 9223372036854775808 is one above the largest int64_t, and
  // std::stoll throws for it.
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which plain char can hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The argument counts random bytes, not digits, so the result is twice as long: random_hex(16)
// gives 32 digits. A byte 0xAF is written as "a" (high half) and then "f" (low half).
std::string random_hex(size_t n) {
  static thread_local std::random_device device;
  std::string out;
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = device() & 0xFFu;
    out.push_back(DIGITS[v >> 4]);
    out.push_back(DIGITS[v & 0xF]);
  }
  return out;
}

// Starts from 32 random digits and overwrites two of them to get the version 4 layout: digit 12
// becomes 4, and digit 16 is mapped to one of 8, 9, a or b. A random "e" there is 14, and 14 & 3 =
// 2 picks "a".
std::string random_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';
  static constexpr char VARIANT[] = "89ab";
  h[16] = VARIANT[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// The subscription captures this, so the platform has to stay at the same address for as long as
// the market may report changes. The CSRF token is drawn once here; login_page hands it out and
// handle compares requests with it.
DxPlatform::DxPlatform(Market& market, DxOptions options, Scheduler schedule)
    : market_(market),
      options_(std::move(options)),
      schedule_(std::move(schedule)),
      csrf_(random_hex(16)),
      settings_{{"CHART_STYLE", "CANDLES"}, {"ORDER_CONFIRMATION", "false"}} {
  market_.subscribe([this](const MarketChange& c) { on_market(c); });
}

// Stamps the answer time only if the newest record is still the request received at that moment.
// After a newer request or clear_records, the call changes nothing.
void DxPlatform::mark_answered(int64_t received_ns, int64_t answered_ns) {
  if (!requests_.empty() && requests_.back().received_ns == received_ns) {
    requests_.back().answered_ns = answered_ns;
  }
}

void DxPlatform::record(const HttpRequestRecord& request) {
  // Making room before the append keeps the list at MAX_RECORDS at most.
  if (requests_.size() >= MAX_RECORDS) requests_.erase(requests_.begin());
  requests_.push_back(request);
}

void DxPlatform::clear_records() {
  requests_.clear();
  push_received_.clear();
}

// The checks run from the least to the most demanding: the login page and the login itself need no
// session, other paths outside /api/ get a plain 404, and the rest need a live session and then
// the CSRF token. The request is recorded before any of this, so refused requests show up in the
// records too.
HttpAnswer DxPlatform::handle(const HttpRequestRecord& request) {
  // Changes waiting to be pushed go out before anything this request sends.
  flush_pushes();
  record(request);
  const ParsedTarget target = parse_target(request.target);
  if (request.method == "GET" && (target.path == "/" || target.path == "/login")) {
    return login_page();
  }
  if (target.path == "/api/auth/login") {
    if (request.method != "POST") return error_answer(405, "METHOD_NOT_ALLOWED", "Use POST");
    return login(request);
  }
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (target.path.rfind("/api/", 0) != 0) {
    HttpAnswer a;
    a.status = 404;
    a.content_type = "text/plain";
    a.body = "Not found";
    return a;
  }
  const std::string token = cookie_value(header_value(request.headers, "Cookie"), SESSION_COOKIE);
  auto it = sessions_.find(token);
  if (token.empty() || it == sessions_.end()) {
    // Two ways to report a lost session, chosen through set_behaviour: a redirect to the login
    // page with an HTML body, or a JSON 401. A client that follows the redirect gets a page where
    // it expected JSON.
    if (behaviour_.expired_redirects) {
      HttpAnswer a;
      a.status = 302;
      a.content_type = "text/html;charset=UTF-8";
      a.headers.emplace_back("Location", "/login");
      a.body = "<!DOCTYPE html><html><body>Session expired</body></html>";
      return a;
    }
    return error_answer(401, "UNAUTHORIZED", "Authentication required");
  }
  // Tested after the session, so a request with neither a session nor a token is answered as
  // unauthenticated, not as forbidden.
  if (header_value(request.headers, "X-CSRF-Token") != csrf_) {
    return error_answer(403, "FORBIDDEN", "Invalid CSRF token");
  }
  // The handlers receive a reference into sessions_, so nothing they call may erase that session
  // before they return.
  return api(request, token, it->second);
}

HttpAnswer DxPlatform::login_page() {
  HttpAnswer a;
  a.content_type = "text/html;charset=UTF-8";
  // The viewport tag's content comes first on purpose: the token is the
  // content of the csrf meta tag, not the first content on the page.
  a.body = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"csrf\" content=\"{}\">\n<title>Simulated DXtrade</title></head>\n"
      "<body><div id=\"root\">Simulated DXtrade platform</div></body></html>\n",
      csrf_);
  a.headers.emplace_back("Set-Cookie", fmt::format("DXTFID={}; Path=/; HttpOnly", random_hex(8)));
  return a;
}

// Needs no CSRF token, because handle routes here before that check. A successful login adds a
// session and leaves the existing ones in place, so several can be live at once.
HttpAnswer DxPlatform::login(const HttpRequestRecord& request) {
  const auto body = parse_json(request.body);
  if (!body || !body->is_object() || !body->contains("username") || !body->contains("password") ||
      !(*body)["username"].is_string() || !(*body)["password"].is_string()) {
    return error_answer(400, "BAD_REQUEST", "Expected {\"password\",\"username\"}");
  }
  if ((*body)["username"] != options_.user || (*body)["password"] != options_.password) {
    // Wrong credentials are answered with status 200, so a client has to read the successful
    // member and cannot go by the status. Only a body of the wrong shape gets a 400.
    return json_answer(
        200, json{{"loginInfoTO",
                   json{{"successful", false}, {"errorMessage", "Invalid username or password"}}}});
  }
  const std::string token = random_hex(16);
  // A new session starts with no quote subscriptions; subscribe_marketdata adds them.
  sessions_[token] = Session{DEFAULT_ACCOUNT, {}};
  HttpAnswer a = json_answer(
      200, json{{"loginInfoTO", json{{"successful", true}, {"userLogin", options_.user}}}});
  a.headers.emplace_back("Set-Cookie",
                         fmt::format("{}={}; Path=/; HttpOnly", SESSION_COOKIE, token));
  a.headers.emplace_back("Set-Cookie", "DXT-AUTH=1; Path=/; SameSite=Lax");
  return a;
}

// The market also holds the TWS accounts. To this platform they count as unknown, which keeps its
// requests and account pushes away from them.
bool DxPlatform::owns_account(const std::string& account) const {
  const SimAccount* a = market_.find_account(account);
  return a != nullptr && !a->tws;
}

// Matches method and path exactly, so a known path with the wrong method falls through to the 404
// at the end. The session and the token have already been checked by handle.
HttpAnswer DxPlatform::api(const HttpRequestRecord& request, const std::string& token,
                           Session& session) {
  const ParsedTarget target = parse_target(request.target);
  const std::string& p = target.path;
  const std::string& m = request.method;
  auto is = [&](const char* method, const char* path) { return m == method && p == path; };
  if (is("POST", "/api/accounts/switch")) return switch_account(target, token, session);
  if (is("GET", "/api/userSettings")) return json_answer(200, json{{"settings", settings_}});
  if (is("PUT", "/api/userSettings")) return put_settings(request);
  // The precheck and the real order share one method, so both go through the same request checks
  // and differ only in the last step.
  if (is("POST", "/api/prospectiveMetrics/orders/single")) return order(request, true);
  if (is("POST", "/api/orders/single")) return order(request, false);
  if (is("DELETE", "/api/orders/cancel")) return cancel(target, session);
  if (is("POST", "/api/positions/close")) return close_position(request, session);
  if (is("PUT", "/api/instruments/subscribeInstrumentSymbols")) {
    return subscribe_instruments(request, token);
  }
  if (is("PUT", "/api/marketdata")) return subscribe_marketdata(request, token, session);
  if (is("GET", "/api/suggest")) return suggest(target);
  if (is("GET", "/api/instruments/info")) return instrument_info(target);
  if (is("POST", "/api/orders/historyToOrders")) return history(target, token, session);
  for (const char* action : {"issue", "accept", "decline"}) {
    // The formatted path is a temporary that lives until the condition has been evaluated, long
    // enough for the pointer from c_str().
    if (is("POST", fmt::format("/api/shortlocate/{}", action).c_str())) {
      return short_locate(action, target, session);
    }
  }
  return error_answer(404, "NOT_FOUND", fmt::format("No such endpoint: {} {}", m, p));
}

// The new state is pushed before the HTTP answer is returned: first the switch notice, then
// metrics, positions and orders of the new account. All connections of this session receive it,
// and other sessions keep their own current account.
HttpAnswer DxPlatform::switch_account(const ParsedTarget& target, const std::string& token,
                                      Session& session) {
  const std::string* id = target.param("accountId");
  // Tested before the account is looked up, so with this behaviour on even an unknown account gets
  // SWITCH_REFUSED.
  if (behaviour_.refuse_switch) {
    return error_answer(400, "SWITCH_REFUSED",
                        fmt::format("Switching to {} is not allowed", id != nullptr ? *id : ""));
  }
  if (id == nullptr || !owns_account(*id)) {
    return error_answer(400, "INVALID_ACCOUNT",
                        fmt::format("Unknown account {}", id != nullptr ? *id : ""));
  }
  // From here on, on_market selects this session's connections for order, position and locate
  // changes of the new account and no longer for those of the old one.
  session.current_account = *id;
  send_to_session(token, envelope("ACCOUNT_SWITCHED", *id, json{{"accountId", *id}}).dump());
  send_to_session(token, metrics_message(*id));
  send_to_session(token, positions_message(*id));
  // orders_frame already carries its length prefix; send_to_session would put a second one in
  // front.
  send_frame_to_session(token, orders_frame(*id, false));
  HttpAnswer a = json_answer(200, json{{"accountId", *id}});
  // The platform re-issues its auth cookie on a switch; the client keeps it.
  a.headers.emplace_back("Set-Cookie", fmt::format("DXT-ACCOUNT={}; Path=/", *id));
  return a;
}

HttpAnswer DxPlatform::put_settings(const HttpRequestRecord& request) {
  const auto body = parse_json(request.body);
  if (!body || !body->is_object() || !body->contains("settings") ||
      !(*body)["settings"].is_object()) {
    return error_answer(400, "BAD_REQUEST", "Expected {\"settings\":{...}}");
  }
  // All values are checked before anything is stored, so {"A":"1","B":2} is refused whole and "A"
  // keeps its old value.
  for (const auto& [k, v] : (*body)["settings"].items()) {
    if (!v.is_string()) return error_answer(400, "BAD_REQUEST", "Setting values must be texts");
  }
  save_settings((*body)["settings"]);
  return json_answer(200, json{{"settings", settings_}});
}

// Merges into the stored settings: keys not named here stay as they are. The full set then goes to
// all connections, whatever their session. Values have to be texts already, because
// get<std::string>() throws for other types; both callers check this first.
void DxPlatform::save_settings(const json& settings) {
  for (const auto& [k, v] : settings.items()) settings_[k] = v.get<std::string>();
  send_all(settings_message());
}

// Checks the shape of the request first, then the account, symbol, quantity and price, and answers
// 400 INVALID_ORDER at the first thing that does not fit. What passes becomes an OrderTicket,
// which the market only validates for a precheck and places otherwise.
HttpAnswer DxPlatform::order(const HttpRequestRecord& request, bool precheck) {
  auto invalid = [](const std::string& text) { return error_answer(400, "INVALID_ORDER", text); };
  const auto body = parse_json(request.body);
  if (!body || !body->is_object()) return invalid("Order body is not a JSON object");
  const json& b = *body;
  // The types are tested up front because the later conversions from JSON to std::string throw
  // when the member is not a text.
  for (const char* key : {"accountId", "orderSide", "orderType", "timeInForce", "requestId"}) {
    if (!b.contains(key) || !b[key].is_string()) {
      return invalid(fmt::format("Missing text member {}", key));
    }
  }
  const std::string account = b["accountId"];
  if (!owns_account(account)) return invalid(fmt::format("Unknown account {}", account));
  if (!b.contains("legs") || !b["legs"].is_array() || b["legs"].size() != 1 ||
      !b["legs"][0].is_object()) {
    return invalid("Exactly one leg is supported");
  }
  const json& leg = b["legs"][0];
  if (!leg.contains("symbol") || !leg["symbol"].is_string()) return invalid("Leg has no symbol");
  const std::string symbol = leg["symbol"];
  const SymbolInfo* info = market_.find_symbol(symbol);
  if (info == nullptr) return invalid(fmt::format("Unknown symbol {}", symbol));
  // The instrument id is optional, but if present it must be an integer and belong to the named
  // symbol.
  if (leg.contains("instrumentId") &&
      (!leg["instrumentId"].is_number_integer() || leg["instrumentId"] != info->instrument_id)) {
    return invalid(fmt::format("Instrument id does not match {}", symbol));
  }
  if (!b.contains("quantity") || !b["quantity"].is_number()) return invalid("Missing quantity");
  const double quantity = b["quantity"].get<double>();
  const std::string side = b["orderSide"];
  if (side != "BUY" && side != "SELL") return invalid(fmt::format("Invalid order side {}", side));
  // The sign has to agree with the side: BUY 10 and SELL -10 pass, SELL 10 does not. Zero needs
  // its own test, because for a SELL both sides of the comparison would be false and the order
  // would pass.
  if (quantity == 0 || (side == "BUY") != (quantity > 0)) {
    return invalid("Quantity sign does not match order side");
  }
  const std::string type = b["orderType"];
  std::optional<double> limit;
  // A null limitPrice is refused as not being a number, so an order without a limit has to omit
  // the member. A limit order that omits it passes here and is left to the market to judge.
  if (b.contains("limitPrice")) {
    if (!b["limitPrice"].is_number()) return invalid("limitPrice is not a number");
    if (type == "MARKET") return invalid("A MARKET order carries no limit price");
    limit = b["limitPrice"].get<double>();
  }
  if (behaviour_.strict_orders) {
    // The tolerance absorbs rounding in the JSON number only: 12.5 is 0.5 away from a whole number
    // and is refused.
    if (std::fabs(quantity - std::round(quantity)) > 1e-9) {
      return invalid(fmt::format("Quantity {} is not a whole number of shares",
                                 b["quantity"].dump()));
    }
    // Reals carry noise below a millionth of a cent; anything more is off
    // the tick.
    if (limit && std::fabs(*limit * 100.0 - std::round(*limit * 100.0)) > 1e-6) {
      // A limit of 190.005 gives 19000.5, half a cent off the tick, and is refused. For 190.01 the
      // product may miss 19001 by a tiny rounding error, which the tolerance lets through.
      return invalid(fmt::format("Limit price {} is not a multiple of the tick 0.01",
                                 b["limitPrice"].dump()));
    }
  }
  OrderTicket t;
  t.account = account;
  t.symbol = symbol;
  t.side = side;
  t.type = type;
  t.tif = b["timeInForce"];
  // The ticket carries the direction in side and a positive quantity; order_json puts the minus
  // sign back for sells.
  t.quantity = std::abs(quantity);
  t.limit_price = limit;
  // The request id is kept as the client order id. Whether it shows up in pushed orders depends on
  // echo_request_id, see order_text.
  t.client_order_id = b["requestId"];
  if (leg.contains("positionEffect") && leg["positionEffect"].is_string()) {
    t.position_effect = leg["positionEffect"];
  }
  if (b.contains("route") && b["route"].is_string()) t.route = b["route"];
  // A precheck stops here with an estimate and places nothing.
  if (precheck) {
    if (auto valid = market_.validate(t); !valid) return invalid(valid.error().text());
    const SimMetrics m = market_.metrics(account);
    // Without a limit the estimate uses the side of the quote the order would trade against: the
    // ask for a buy, the bid for a sell.
    const double price = limit.value_or(side == "BUY" ? info->ask : info->bid);
    // Ten shares at 190.25 give an order value of 1902.50 and a margin change of 951.25, which is
    // then taken off the available funds.
    const double value = std::round(t.quantity * price * 100.0) / 100.0;
    return json_answer(200, json{{"accountId", account},
                                 {"orderValue", value},
                                 {"initialMarginChange", value * 0.5},
                                 {"availableFundsAfter", m.available_funds - value * 0.5}});
  }
  auto placed = market_.place(t);
  if (!placed) return invalid(placed.error().text());
  return json_answer(200, json{{"orderId", *placed}, {"requestId", t.client_order_id}});
}

// Works on the account named in the query, whichever account the session has current. order_json
// sends the order's own id as orderChainId, so the value that comes back can be passed to the
// market as the order id.
HttpAnswer DxPlatform::cancel(const ParsedTarget& target, const Session&) {
  const std::string* account = target.param("accountId");
  const auto id = parse_int(target.param("orderChainId"));
  if (account == nullptr || !owns_account(*account)) {
    return error_answer(400, "INVALID_ACCOUNT", "Unknown account");
  }
  if (!id) return error_answer(400, "BAD_REQUEST", "orderChainId must be a number");
  auto done = market_.cancel(*account, *id);
  if (!done) return error_answer(400, "CANCEL_REJECTED", done.error().text());
  // The status is a fixed word that only acknowledges the request; the order's resulting state
  // reaches the client in an ORDERS push.
  return json_answer(200, json{{"orderChainId", *id}, {"status", "PENDING_CANCEL"}});
}

HttpAnswer DxPlatform::close_position(const HttpRequestRecord& request, const Session& session) {
  const auto body = parse_json(request.body);
  if (!body || !body->is_object() || !body->contains("positionKey") ||
      !(*body)["positionKey"].is_object() || !body->contains("requestId") ||
      !(*body)["requestId"].is_string()) {
    return error_answer(400, "BAD_REQUEST", "Expected {\"positionKey\",\"requestId\"}");
  }
  const json& key = (*body)["positionKey"];
  if (!key.contains("positionCode") || !key["positionCode"].is_string() ||
      !key.contains("symbol") || !key["symbol"].is_string()) {
    return error_answer(400, "BAD_REQUEST", "positionKey needs positionCode and symbol");
  }
  // The session's current account is only the default; an accountId inside the key takes its place
  // once it is known to belong to this platform.
  std::string account = session.current_account;
  if (key.contains("accountId")) {
    if (!key["accountId"].is_string() || !owns_account(key["accountId"])) {
      return error_answer(400, "INVALID_ACCOUNT", "Unknown account");
    }
    account = key["accountId"];
  }
  auto placed =
      market_.close_position(account, key["positionCode"], key["symbol"], (*body)["requestId"]);
  if (!placed) return error_answer(400, "CLOSE_REJECTED", placed.error().text());
  return json_answer(200, json{{"orderId", *placed}});
}

// Sends the instrument details once and stores nothing in the session. Unknown symbols and entries
// that are not texts are skipped without an error, and the count in the answer covers only those
// found: with AAPL known, ["AAPL", "NOPE", 5] gives 1.
HttpAnswer DxPlatform::subscribe_instruments(const HttpRequestRecord& request,
                                             const std::string& token) {
  const auto body = parse_json(request.body);
  if (!body || !body->is_object() || !body->contains("instruments") ||
      !(*body)["instruments"].is_array()) {
    return error_answer(400, "BAD_REQUEST", "Expected {\"instruments\":[...]}");
  }
  json list = json::array();
  for (const auto& s : (*body)["instruments"]) {
    if (!s.is_string()) continue;
    if (const SymbolInfo* info = market_.find_symbol(s.get<std::string>())) {
      list.push_back(instrument_json(*info));
    }
  }
  if (!list.empty()) send_to_session(token, envelope("INSTRUMENTS", nullptr, list).dump());
  return json_answer(200, json{{"subscribed", list.size()}});
}

HttpAnswer DxPlatform::subscribe_marketdata(const HttpRequestRecord& request,
                                            const std::string& token, Session& session) {
  const auto body = parse_json(request.body);
  if (!body || !body->is_object() || !body->contains("symbolsToAdd") ||
      !(*body)["symbolsToAdd"].is_array()) {
    return error_answer(400, "BAD_REQUEST", "Expected {\"symbolsToAdd\":[...]}");
  }
  // Removals come first, so a symbol named in both lists ends up subscribed.
  if (body->contains("symbolsToRemove") && (*body)["symbolsToRemove"].is_array()) {
    for (const auto& s : (*body)["symbolsToRemove"]) {
      if (s.is_string()) session.quote_symbols.erase(s.get<std::string>());
    }
  }
  json quotes = json::array();
  for (const auto& s : (*body)["symbolsToAdd"]) {
    if (!s.is_string()) continue;
    if (const SymbolInfo* info = market_.find_symbol(s.get<std::string>())) {
      // Stores the symbol as the market spells it, because on_market looks up the key of a quote
      // change in this set.
      session.quote_symbols.insert(info->symbol);
      quotes.push_back(quote_json(*info));
    }
  }
  // The current quotes go out at once, so the client has a price without waiting for the next
  // market change.
  if (!quotes.empty()) send_to_session(token, envelope("QUOTE", nullptr, quotes).dump());
  return json_answer(200, json::object());
}

HttpAnswer DxPlatform::suggest(const ParsedTarget& target) {
  const std::string* text = target.param("text");
  const std::string q = lower(text != nullptr ? *text : "");
  json list = json::array();
  for (const auto& s : market_.symbols()) {
    // An empty text would match all symbols, since it is a prefix of anything; leaving the loop
    // gives an empty list instead.
    if (q.empty()) break;
    // The symbol has to start with the text, while the description may contain it anywhere, both
    // without regard to case.
    if (lower(s.symbol).rfind(q, 0) == 0 || lower(s.description).find(q) != std::string::npos) {
      list.push_back(json{{"id", s.instrument_id},
                          {"name", s.symbol},
                          {"description", s.description},
                          {"type", "STOCK"}});
    }
  }
  return json_answer(200, json{{"suggests", list}});
}

HttpAnswer DxPlatform::instrument_info(const ParsedTarget& target) {
  const std::string* symbol = target.param("symbol");
  const SymbolInfo* info = symbol != nullptr ? market_.find_symbol(*symbol) : nullptr;
  if (info == nullptr) {
    return error_answer(404, "NOT_FOUND",
                        fmt::format("Unknown symbol {}", symbol != nullptr ? *symbol : ""));
  }
  return json_answer(200, instrument_json(*info));
}

HttpAnswer DxPlatform::history(const ParsedTarget& target, const std::string& token,
                               const Session& session) {
  // The range is checked for its form only; the orders pushed below are the full list of the
  // session's current account.
  if (!parse_int(target.param("from")) || !parse_int(target.param("to"))) {
    return error_answer(400, "BAD_REQUEST", "from and to must be epoch milliseconds");
  }
  // The answer only acknowledges; the orders come over the push channel.
  send_frame_to_session(token, orders_frame(session.current_account, false));
  return json_answer(200, json::object());
}

// Serves three actions: issue opens a locate request, accept and decline settle it. The answers
// carry only the id, plus a fixed first state for an issue. Later states reach the client as
// pushes, through the Locate changes that on_market handles.
HttpAnswer DxPlatform::short_locate(const std::string& action, const ParsedTarget& target,
                                    const Session&) {
  const std::string* account = target.param("accountId");
  if (account == nullptr || !owns_account(*account)) {
    return error_answer(400, "INVALID_ACCOUNT",
                        fmt::format("Unknown account {}", account != nullptr ? *account : ""));
  }
  if (action == "issue") {
    const std::string* symbol = target.param("symbol");
    const auto quantity = parse_int(target.param("quantity"));
    if (symbol == nullptr || !quantity) {
      return error_answer(400, "BAD_REQUEST", "symbol and quantity are required");
    }
    auto id = market_.issue_locate(*account, *symbol, *quantity);
    if (!id) return error_answer(400, "LOCATE_REJECTED", id.error().text());
    schedule_(LOCATE_QUOTE_DELAY, [this] { market_.quote_pending_locates(); });
    return json_answer(200, json{{"orderId", *id}, {"state", "PRICE_INQUIRED"}});
  }
  // The same order id travels under a different parameter name for each action, so the name is
  // chosen here and reused in the error text.
  const char* id_name = action == "accept" ? "shortLocateOrderId" : "locateId";
  const auto id = parse_int(target.param(id_name));
  if (!id) return error_answer(400, "BAD_REQUEST", fmt::format("{} is required", id_name));
  auto done = action == "accept" ? market_.accept_locate(*account, *id)
                                 : market_.decline_locate(*account, *id);
  if (!done) return error_answer(400, "LOCATE_REJECTED", done.error().text());
  return json_answer(200, json{{"orderId", *id}});
}

// An empty result means the upgrade may go ahead, and only then is session_token set; otherwise
// the result is the answer to refuse it with. The token is what attach_push expects next.
std::optional<HttpAnswer> DxPlatform::check_push_upgrade(const HttpRequestRecord& request,
                                                         std::string& session_token) {
  record(request);
  const ParsedTarget target = parse_target(request.target);
  if (target.path != "/client/connector") {
    return error_answer(404, "NOT_FOUND", "No push channel here");
  }
  auto wants = [&](const char* name, const char* value) {
    const std::string* v = target.param(name);
    return v != nullptr && *v == value;
  };
  if (!wants("X-Atmosphere-Transport", "websocket") ||
      !wants("X-Atmosphere-TrackMessageSize", "true") ||
      target.param("X-Atmosphere-tracking-id") == nullptr ||
      target.param("X-Atmosphere-Framework") == nullptr) {
    return error_answer(400, "BAD_REQUEST", "Missing Atmosphere websocket parameters");
  }
  const std::string token = cookie_value(header_value(request.headers, "Cookie"), SESSION_COOKIE);
  if (token.empty() || sessions_.find(token) == sessions_.end()) {
    return error_answer(401, "UNAUTHORIZED", "Authentication required");
  }
  session_token = token;
  return std::nullopt;
}

// Registers the connection and sends it the full state in one burst, so that later pushes only
// need to carry changes. The token must be one that check_push_upgrade has accepted.
int DxPlatform::attach_push(const std::string& token, PushSink sink) {
  // Waiting pushes go out first. The burst below refreshes the kept order texts, and lists still
  // queued for older connections would then show newer orders than the change they report.
  flush_pushes();
  // Ids only count up, so a queued push addressed to a closed connection cannot reach a later one.
  const int id = next_connection_++;
  connections_[id] = Connection{token, std::move(sink)};
  const Session& session = sessions_[token];
  auto send = [&](const std::string& message) {
    connections_[id].sink.send(atmosphere_frame(message));
  };
  // The tracking id, the heartbeat interval and the heartbeat padding.
  send(random_uuid() + "|60000|X|");
  // The platform's burst: the account list first, then everything it knows.
  json accounts = json::array();
  // Stays null unless one of the listed accounts is the session's current one.
  json current;
  for (const auto& a : market_.accounts()) {
    if (a.tws) continue;
    accounts.push_back(account_json(a));
    if (a.id == session.current_account) current = account_json(a);
  }
  send(envelope("ACCOUNTS", nullptr,
                json{{"availableAccounts", accounts}, {"currentAccount", current}})
           .dump());
  // Metrics are sent for all accounts of this platform, as on_market also does; positions, orders
  // and locates below cover the current account only.
  for (const auto& a : market_.accounts()) {
    if (!a.tws) send(metrics_message(a.id));
  }
  send(envelope("CMEG_DEFAULT_BROKERAGE_ROUTING", nullptr,
                json{{"defaultRoutes",
                      json{{"SIM-PAPER-1", json{{"STOCK", "NSDQ"}, {"OPTION", "SMART"}}}}}})
           .dump());
  send(settings_message());
  send(envelope("SHORT_LOCATE_DESTINATIONS", session.current_account,
                json{{"destinationCodes", json::array({"LOCATE-A", "LOCATE-B"})}})
           .dump());
  json instruments = json::array();
  for (const auto& s : market_.symbols()) instruments.push_back(instrument_json(s));
  send(envelope("INSTRUMENTS", nullptr, instruments).dump());
  send(positions_message(session.current_account));
  connections_[id].sink.send(orders_frame(session.current_account, false));
  json locates = json::array();
  for (const auto& l : market_.locates()) {
    if (l.account == session.current_account) locates.push_back(locate_order_json(l));
  }
  if (!locates.empty()) {
    send(envelope("SHORT_LOCATE_ORDER", session.current_account, locates).dump());
  }
  return id;
}

void DxPlatform::on_push_text(int connection, const std::string& text) {
  flush_pushes();
  // Recorded before any check, so malformed texts and texts from a connection already detached are
  // kept as well.
  push_received_.push_back(text);
  if (push_received_.size() > MAX_RECORDS) push_received_.erase(push_received_.begin());
  if (connections_.find(connection) == connections_.end()) return;
  const auto message = parse_json(text);
  // This channel has no error answer: a text that is not a JSON object with a type is dropped
  // silently.
  if (!message || !message->is_object() || !message->contains("type")) return;
  if ((*message)["type"] == "SAVE_USER_SETTINGS" && message->contains("body") &&
      (*message)["body"].is_object() && (*message)["body"].contains("settings") &&
      (*message)["body"]["settings"].is_object()) {
    for (const auto& [k, v] : (*message)["body"]["settings"].items()) {
      if (!v.is_string()) return;  // the platform ignores a malformed save whole
    }
    save_settings((*message)["body"]["settings"]);
  }
}

void DxPlatform::detach_push(int connection) { connections_.erase(connection); }

void DxPlatform::drop_push() {
  flush_pushes();
  // The map is copied and emptied before any sink is called, so a drop() that leads back into
  // detach_push does not change the map being walked.
  auto copy = connections_;
  connections_.clear();
  for (auto& [id, c] : copy) c.sink.drop();
}

// Like drop_push, the platform forgets its connections, but the sinks are asked to go silent
// instead of being dropped. A sink without go_silent is skipped.
void DxPlatform::silence_push() {
  flush_pushes();
  auto copy = connections_;
  connections_.clear();
  for (auto& [id, c] : copy) {
    if (c.sink.go_silent) c.sink.go_silent();
  }
}

// The flush inside drop_push still delivers what was queued, because pushes are addressed by
// connection id and do not look at the sessions cleared here.
void DxPlatform::expire_sessions() {
  sessions_.clear();
  drop_push();
}

// Sends the text exactly as given, without a length prefix, so the caller has to supply the
// framing.
void DxPlatform::push_raw(const std::string& frame) {
  flush_pushes();
  for (auto& [id, c] : connections_) c.sink.send(frame);
}

void DxPlatform::send_to_session(const std::string& token, const std::string& message) {
  send_frame_to_session(token, atmosphere_frame(message));
}

// One session can have several connections open, and each of them gets the frame.
void DxPlatform::send_frame_to_session(const std::string& token, const std::string& frame) {
  for (auto& [id, c] : connections_) {
    if (c.session == token) c.sink.send(frame);
  }
}

void DxPlatform::send_all(const std::string& message) {
  const std::string frame = atmosphere_frame(message);
  for (auto& [id, c] : connections_) c.sink.send(frame);
}

Result<void> DxPlatform::set_behaviour(const std::string& json_text) {
  const auto body = parse_json(json_text);
  if (!body || !body->is_object()) return fail(Error::config("expected a JSON object"));
  // Changes are collected in a copy and stored only once all keys have passed, so
  // {"strictOrders":true,"x":1} fails and leaves strictOrders as it was.
  DxBehaviour next = behaviour_;
  bool expire = false;
  for (const auto& [key, value] : body->items()) {
    if (key == "echoRequestId" || key == "refuseSwitch" || key == "strictOrders") {
      if (!value.is_boolean()) return fail(Error::config(fmt::format("{} must be true or false", key)));
      bool& flag = key == "echoRequestId" ? next.echo_request_id
                   : key == "refuseSwitch" ? next.refuse_switch
                                           : next.strict_orders;
      flag = value.get<bool>();
    } else if (key == "httpIdleMs") {
      if (!value.is_number_integer() || value.get<int64_t>() <= 0) {
        return fail(Error::config("httpIdleMs must be a positive integer"));
      }
      next.http_idle = std::chrono::milliseconds(value.get<int64_t>());
    } else if (key == "expireSessions") {
      // Comparing JSON with a text is also well defined for other types: a number or a boolean is
      // simply unequal and is refused.
      if (value != "401" && value != "redirect") {
        return fail(Error::config("expireSessions must be \"401\" or \"redirect\""));
      }
      next.expired_redirects = value == "redirect";
      expire = true;
    } else {
      return fail(Error::config(fmt::format("unknown behaviour {}", key)));
    }
  }
  behaviour_ = next;
  // Only the sessions go; unlike expire_sessions, the push connections stay open. With no session
  // behind them they match no account or quote subscription, so of the market changes only metrics
  // still reach them. The next API request meets the 401 or the redirect.
  if (expire) sessions_.clear();
  return {};
}

// Reports the redirect choice as expiredRedirects, although set_behaviour takes it under
// expireSessions, so this output cannot be passed back unchanged.
json DxPlatform::behaviour_json() const {
  return json{{"echoRequestId", behaviour_.echo_request_id},
              {"refuseSwitch", behaviour_.refuse_switch},
              {"strictOrders", behaviour_.strict_orders},
              {"expiredRedirects", behaviour_.expired_redirects},
              {"httpIdleMs", behaviour_.http_idle.count()}};
}

namespace {

// Decides whether order_text may reuse a kept text. A new SimOrder field that order_json writes
// has to be added to this list, or a change in that field alone would leave the old text in use.
bool same_order(const SimOrder& a, const SimOrder& b) {
  auto fields = [](const SimOrder& o) {
    return std::tie(o.id, o.version, o.account, o.symbol, o.side, o.type, o.tif, o.quantity,
                    o.limit_price, o.filled, o.average_price, o.state, o.client_order_id,
                    o.position_effect, o.route, o.created_ms, o.modified_ms, o.last_fill_ms,
                    o.tws_order_id, o.tws_client_id);
  };
  return fields(a) == fields(b);
}

}  // namespace

// Keeps one written text per order id and rewrites it only when the order or the echo setting
// differs from what it was written with. An empty text marks an entry just created by the lookup.
// orders_frame holds pointers to several entries while adding others, so the container has to keep
// its elements in place.
const DxPlatform::OrderText& DxPlatform::order_text(const SimOrder& o) const {
  OrderText& kept = order_texts_[o.id];
  if (kept.text.empty() || !same_order(kept.order, o) ||
      kept.echoed != behaviour_.echo_request_id) {
    kept.order = o;
    kept.echoed = behaviour_.echo_request_id;
    json j = order_json(o);
    // With echoing off the member is removed altogether, not sent as null.
    if (!kept.echoed) j.erase("clientOrderId");
    kept.text = j.dump();
    kept.units = utf16_length(kept.text);
  }
  return kept;
}

// With as_pushed false the list shows the orders as the market has them now. With true it prefers
// the texts already kept, so a queued push shows the orders as of its own change: if an order goes
// to version 2 and then 3 before the flush, the first list shows 2 and the second 3.
std::string DxPlatform::orders_frame(const std::string& account, bool as_pushed) const {
  // The text envelope(...).dump() writes, with each order's text reused and
  // its length counted once.
  const std::string head = R"({"accountId":)" + json(account).dump() + R"(,"body":[)";
  static constexpr std::string_view TAIL = R"(],"type":"ORDERS"})";
  std::vector<const OrderText*> texts;
  size_t bytes = 0;
  size_t units = 0;
  for (const auto& o : market_.orders()) {
    if (o.account != account) continue;
    const OrderText* text = nullptr;
    if (as_pushed) {
      auto kept = order_texts_.find(o.id);
      if (kept != order_texts_.end() && kept->second.echoed == behaviour_.echo_request_id) {
        text = &kept->second;
      } else {
        // The echo setting has changed since the text was written. It is rewritten from the kept
        // order, not the market's, so that a later change is not shown early; an order without an
        // entry is taken from the market.
        text = &order_text(kept != order_texts_.end() ? kept->second.order : o);
      }
    } else {
      text = &order_text(o);
    }
    texts.push_back(text);
    // The extra one is the comma after each order. Three orders of 200 bytes count 603, and taking
    // one off below leaves 602: 600 bytes and two commas.
    bytes += text->text.size() + 1;
    units += text->units + 1;
  }
  if (!texts.empty()) {
    bytes -= 1;  // no comma before the first
    units -= 1;
  }
  // This number becomes the frame's length prefix, so it has to match the text below exactly. The
  // tail is plain ASCII, where bytes and units are equal, but the head contains the account id and
  // is counted properly. The byte count only sizes the buffer.
  const size_t message_units = utf16_length(head) + units + TAIL.size();
  const std::string prefix = std::to_string(message_units) + "|";
  std::string frame;
  frame.reserve(prefix.size() + head.size() + bytes + TAIL.size());
  frame += prefix;
  frame += head;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) frame += ',';
    frame += texts[i]->text;
  }
  frame += TAIL;
  return frame;
}

std::string DxPlatform::positions_message(const std::string& account) const {
  json list = json::array();
  for (const auto& p : market_.positions(account)) list.push_back(position_json(p, market_));
  return envelope("POSITIONS", account, list).dump();
}

std::string DxPlatform::metrics_message(const std::string& account) const {
  return envelope("ACCOUNT_METRICS", account,
                  json{{"allMetrics", metrics_json(market_.metrics(account))}})
      .dump();
}

std::string DxPlatform::settings_message() const {
  return envelope("USER_SETTINGS", nullptr, json{{"settings", settings_}}).dump();
}

// Turns one market change into a queued push. The recipients are fixed now, from the sessions'
// current accounts and quote subscriptions, while the sending is left to flush_pushes.
void DxPlatform::on_market(const MarketChange& change) {
  // Nothing is queued without a listener; a connection made later gets the present state from
  // attach_push.
  if (connections_.empty()) return;
  // The key of a quote change is a symbol; for the other kinds it is treated as an account, and
  // changes on accounts that are not this platform's stop here.
  if (change.kind != MarketChange::Kind::Quote && !owns_account(change.key)) return;
  auto on_account = [&](const Connection& c, const std::string& account) {
    auto s = sessions_.find(c.session);
    return s != sessions_.end() && s->second.current_account == account;
  };
  PendingPush push;
  switch (change.kind) {
    case MarketChange::Kind::Quote: {
      const SymbolInfo* info = market_.find_symbol(change.key);
      if (info == nullptr) return;
      for (const auto& [id, c] : connections_) {
        auto s = sessions_.find(c.session);
        if (s != sessions_.end() && s->second.quote_symbols.count(change.key) != 0) {
          push.to.push_back(id);
        }
      }
      if (push.to.empty()) return;
      push.frames.push_back(
          atmosphere_frame(envelope("QUOTE", nullptr, json::array({quote_json(*info)})).dump()));
      // While the market is quiet, a quote change sends only the QUOTE message and no TRADE.
      if (!market_.quiet()) {
        push.frames.push_back(
            atmosphere_frame(envelope("TRADE", nullptr, json::array({trade_json(*info)})).dump()));
      }
      break;
    }
    case MarketChange::Kind::Order:
      for (const auto& [id, c] : connections_) {
        if (on_account(c, change.key)) push.to.push_back(id);
      }
      if (push.to.empty()) return;
      // Only the order that changed is copied now; the list is written when
      // the push goes out.
      if (const SimOrder* o = market_.find_order(change.id)) push.order = *o;
      // A filled-in account is what tells flush_pushes to add an order list to this push.
      push.account = change.key;
      break;
    case MarketChange::Kind::Positions:
      for (const auto& [id, c] : connections_) {
        if (on_account(c, change.key)) push.to.push_back(id);
      }
      if (push.to.empty()) return;
      // Unlike the order list, the positions are written out now, so they show the state at the
      // time of this change.
      push.frames.push_back(atmosphere_frame(positions_message(change.key)));
      break;
    case MarketChange::Kind::Metrics:
      // Metrics go to all connections, whichever account they have current.
      for (const auto& [id, c] : connections_) push.to.push_back(id);
      push.frames.push_back(atmosphere_frame(metrics_message(change.key)));
      break;
    case MarketChange::Kind::Locate: {
      const SimLocate* l = market_.find_locate(change.id);
      if (l == nullptr) return;
      for (const auto& [id, c] : connections_) {
        if (on_account(c, l->account)) push.to.push_back(id);
      }
      if (push.to.empty()) return;
      // A declined locate is reported under its own message type with a short body; the other
      // states send the full locate order.
      if (l->state == LocateState::Declined) {
        json body{{"id", std::to_string(l->id)},       {"symbol", l->symbol},
                  {"destination", l->provider},        {"status", "DECLINED"},
                  {"requestedQuantity", l->requested}, {"createdTime", l->created_ms}};
        push.frames.push_back(
            atmosphere_frame(envelope("SHORT_LOCATE_UPDATE", l->account, body).dump()));
      } else {
        push.frames.push_back(atmosphere_frame(
            envelope("SHORT_LOCATE_ORDER", l->account, json::array({locate_order_json(*l)}))
                .dump()));
      }
      break;
    }
  }
  pending_.push_back(std::move(push));
  // Without a scheduler the push is sent at once, inside the market's own notification.
  if (!schedule_) {
    flush_pushes();
    return;
  }
  // One scheduled flush serves all changes queued before it runs; the flag keeps further changes
  // from scheduling more.
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    schedule_(std::chrono::milliseconds(0), [this] { flush_pushes(); });
  }
}

// Sends the queued pushes in the order of their changes. Requests, push texts and new connections
// call it directly as well, so a scheduled flush may find the queue already empty and do nothing.
void DxPlatform::flush_pushes() {
  // Cleared before sending, so that a change raised while the sinks run can schedule its own
  // flush.
  flush_scheduled_ = false;
  std::vector<PendingPush> pushes;
  // The swap leaves pending_ empty: changes raised during the sending are queued there and do not
  // alter the list being walked.
  pushes.swap(pending_);
  for (auto& push : pushes) {
    if (!push.account.empty()) {
      // The order as the change left it, unless a later list already showed
      // a newer version of it.
      if (push.order) {
        auto kept = order_texts_.find(push.order->id);
        if (kept == order_texts_.end() || push.order->version >= kept->second.order.version) {
          (void)order_text(*push.order);
        }
      }
      // Built only after this push's own order has been stored above, so the list includes the
      // change it announces.
      push.frames.push_back(orders_frame(push.account, true));
    }
    for (int id : push.to) {
      // The connection may have closed since the change was queued, so it is looked up again and
      // skipped if gone.
      auto c = connections_.find(id);
      if (c == connections_.end()) continue;
      for (const auto& frame : push.frames) c->second.sink.send(frame);
    }
  }
}

}  // namespace quorell::sim
