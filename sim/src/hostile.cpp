// The hostile catalogue and its control (see hostile.hpp). Every kind is a
// row of one table: a name, the wire it misbehaves on, a line for people and
// the bytes. Messages "with every field wrong" are made from a real message
// of the platform or gateway by replacing one value at a time, so each one
// differs from a message a sound client accepts in exactly one place.
#include "hostile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "dx_messages.hpp"
#include "tws_messages.hpp"
#include "tws_wire.hpp"

namespace quorell::sim {

using nlohmann::json;

namespace {

using Steps = std::vector<HostileStep>;

// A literal's bytes, NULs inside included.
template <size_t N>
std::string lit(const char (&text)[N]) {
  // N counts the closing NUL the language adds, so N - 1 drops only that one. A literal of two
  // NULs gives two bytes, where a string built from a plain pointer would stop at the first and be
  // empty.
  return std::string(text, N - 1);
}

constexpr size_t HUGE_BYTES = size_t{8} * 1024 * 1024;
// Deep enough to exhaust the stack of a parser that recurses once per level without a limit.
constexpr size_t DEEP_LEVELS = 100000;

// A value the JSON writer keeps as a string, replaced afterwards by raw text
// the writer could never produce (1e400, integers beyond 64 bits).
constexpr const char* MARK = "\x01HOSTILE\x01";
// MARK as dump() writes it: in quotes, with each 0x01 byte escaped, since JSON text may not hold
// raw control characters. The two constants must change together, or replace_mark finds nothing
// and the marker itself is sent.
constexpr const char* MARK_DUMPED = "\"\\u0001HOSTILE\\u0001\"";

// A wrong value as raw JSON text and its kind ('s' string, 'n' number, 'o'
// object, 'a' array, 'b' boolean, 'z' null).
struct Wrong {
  // Pasted into the message as it stands, without passing through the JSON library.
  const char* text;
  char kind;
};

// Each letter must be what kind_of returns for a value of that kind, because mutate_all picks rows
// by comparing the two. Some strings look like numbers, and some numbers fit neither a double nor
// a 64-bit integer.
constexpr Wrong WRONG_VALUES[] = {
    {"null", 'z'},
    {"true", 'b'},
    {"\"x\"", 's'},
    {"\"\"", 's'},
    {"\"NaN\"", 's'},
    {"\"-1e400\"", 's'},
    {"-1", 'n'},
    {"1.5", 'n'},
    {"1e400", 'n'},
    {"-1e400", 'n'},
    {"123456789012345678901234567890", 'n'},
    {"-9223372036854775808", 'n'},
    {"{}", 'o'},
    {"{\"a\":[1,{\"b\":null}]}", 'o'},
    {"[]", 'a'},
    {"[null,\"x\",1]", 'a'},
};

// Whatever passes none of the tests, in these documents null, counts as 'z'.
char kind_of(const json& v) {
  if (v.is_string()) return 's';
  if (v.is_number()) return 'n';
  if (v.is_object()) return 'o';
  if (v.is_array()) return 'a';
  if (v.is_boolean()) return 'b';
  return 'z';
}

// Replaces the first marker only, so callers put one marker into a document at a time. With raw
// 1e400, a member whose value is the marker becomes a bare 1e400 without quotes. Text without a
// marker comes back unchanged.
std::string replace_mark(const std::string& dumped, std::string_view raw) {
  std::string out = dumped;
  auto at = out.find(MARK_DUMPED);
  if (at != std::string::npos) out.replace(at, std::string_view(MARK_DUMPED).size(), raw);
  return out;
}

// Adds the value itself first and then everything below it, parents before children. For {"a":[1]}
// the pointers are the empty one, "/a" and "/a/0".
void collect_paths(const json& v, const json::json_pointer& here,
                   std::vector<json::json_pointer>& out) {
  out.push_back(here);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) collect_paths(it.value(), here / it.key(), out);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) collect_paths(v[i], here / i, out);
  }
}

// Whether a wrong value may stand at this path. An order's own id only gets
// values that are plainly not an id (the platform's ids are integers or
// texts): an id like "x" or -1 would be a valid-looking order the client
// cannot tell from a real one.
using IdGuard = std::function<bool(const json::json_pointer&, const Wrong&)>;

// One message per (value, wrong value) pair and per member left out, each a
// copy of `doc` with that one change.
std::vector<std::string> mutate_all(const json& doc, const IdGuard& allowed) {
  // Without a guard, a string member gives 13 messages: the 16 wrong values less the 4 strings,
  // and one with the member left out. A member holding 1.5 gives 16, since numbers also get the
  // other odd numbers and only "1.5" itself is skipped.
  std::vector<json::json_pointer> paths;
  collect_paths(doc, json::json_pointer(), paths);
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const char kind = kind_of(doc.at(path));
    for (const Wrong& wrong : WRONG_VALUES) {
      if (kind != 'n' && wrong.kind == kind) continue;
      if (kind == 'n' && wrong.kind == 'n' && doc.at(path).dump() == wrong.text) continue;
      if (allowed && !allowed(path, wrong)) continue;
      json copy = doc;
      if (path.empty()) {
        // An empty path stands for the whole document, so the wrong value alone is the message.
        out.emplace_back(wrong.text);
        continue;
      }
      copy.at(path) = MARK;
      out.push_back(replace_mark(copy.dump(), wrong.text));
    }
    // Only object members are left out, not array elements. The root has no parent to be removed
    // from and is skipped first.
    if (!path.empty() && doc.at(path.parent_pointer()).is_object()) {
      json copy = doc;
      copy.at(path.parent_pointer()).erase(path.back());
      out.push_back(copy.dump());
    }
  }
  return out;
}

// Every message framed as the platform frames it, one push message each.
Steps push_each(const std::vector<std::string>& messages) {
  Steps steps;
  steps.reserve(messages.size());
  for (const auto& m : messages) steps.push_back({atmosphere_frame(m)});
  return steps;
}

// Sends the texts as they are, for kinds whose framing is itself the fault or that have framed
// their messages already.
Steps push_raw(std::vector<std::string> frames) {
  Steps steps;
  for (auto& f : frames) steps.push_back({std::move(f)});
  return steps;
}

std::string envelope_text(const std::string& type, const json& account, const json& body) {
  return envelope(type, account, body).dump();
}

// The platform's real orders on the account, or one stand-in when it has none
// (callers place an order first so the stand-in is not needed).
std::vector<json> real_orders(const HostileContext& c) {
  // The result is never empty, which is what lets callers take front() without a check.
  std::vector<json> out;
  for (const auto& o : c.market.orders()) {
    if (o.account == c.dx_account) out.push_back(order_json(o));
  }
  if (out.empty()) {
    SimOrder stand_in;
    stand_in.id = 990000001;
    stand_in.account = c.dx_account;
    stand_in.symbol = "AAPL";
    stand_in.side = "BUY";
    stand_in.type = "LIMIT";
    stand_in.tif = "DAY";
    stand_in.quantity = 1;
    stand_in.limit_price = 1.0;
    out.push_back(order_json(stand_in));
  }
  return out;
}

// The platform's real order list, as it pushes it: the kinds that disguise
// garbage as real orders end with it, so the client ends with the truth.
std::string real_orders_text(const HostileContext& c) {
  json list = json::array();
  for (const auto& o : c.market.orders()) {
    if (o.account == c.dx_account) list.push_back(order_json(o));
  }
  return envelope_text("ORDERS", c.dx_account, list);
}

// Needs a market with at least one symbol.
const SymbolInfo& first_symbol(const HostileContext& c) { return c.market.symbols().front(); }

// Builds a well-formed body that wrong_kinds then spoils one value at a time. ORDERS has no
// branch, as wrong_kinds takes a real order for it. A type added to the catalogue needs a branch
// here, or it falls through to an empty object with hardly anything to spoil.
json sample_body(const std::string& type, const HostileContext& c) {
  const SymbolInfo& s = first_symbol(c);
  if (type == "ACCOUNTS") {
    json account{{"id", c.dx_account},   {"accountCode", c.dx_account},
                 {"cashType", "MARGIN"}, {"currency", "USD"},
                 {"paperMoney", true},   {"tradeAssetTypes", json::array({"STOCK"})}};
    return json{{"availableAccounts", json::array({account})}, {"currentAccount", account}};
  }
  if (type == "ACCOUNT_SWITCHED") return json{{"accountId", c.dx_account}};
  if (type == "ACCOUNT_METRICS") {
    return json{{"allMetrics", metrics_json(c.market.metrics(c.dx_account))}};
  }
  if (type == "POSITIONS") {
    // The values are matched by position, so a reordered field in SimPosition would change their
    // meaning here; the same holds for SimLocate below.
    SimPosition p{c.dx_account, s.symbol, "HOSTILE-POS-1", 10, s.last, 1, 2};
    return json::array({position_json(p, c.market)});
  }
  if (type == "QUOTE") return json::array({quote_json(s)});
  if (type == "TRADE") return json::array({trade_json(s)});
  if (type == "SUMMARY") {
    return json::array({json{{"symbol", s.symbol},
                             {"open", s.last},
                             {"high", s.last},
                             {"low", s.last},
                             {"close", s.last},
                             {"volume", s.volume}}});
  }
  if (type == "SHORT_LOCATE_DESTINATIONS") {
    return json{{"destinationCodes", json::array({"LOCATE-A", "LOCATE-B"})}};
  }
  if (type == "SHORT_LOCATE_ORDER") {
    SimLocate l{777001, c.dx_account, s.symbol, "LOCATE-A", 100, LocateState::OfferReceived,
                100,    0.05,         1,        60000};
    return json::array({locate_order_json(l)});
  }
  if (type == "SHORT_LOCATE_UPDATE") {
    return json{{"requestId", "777002"},  {"symbol", s.symbol}, {"quantity", 100},
                {"status", "QUOTED"},     {"price", 0.05},      {"accountId", c.dx_account},
                {"provider", "LOCATE-A"}, {"expiresAt", 60000}};
  }
  if (type == "INSTRUMENTS") return json::array({instrument_json(s)});
  if (type == "CMEG_DEFAULT_BROKERAGE_ROUTING") {
    return json{{"defaultRoutes", json{{c.dx_account, json{{"STOCK", "NSDQ"}}}}}};
  }
  if (type == "USER_SETTINGS") return json{{"settings", json{{"theme", "dark"}}}};
  return json::object();
}

// An order's id fields get only values that are plainly no id.
bool order_id_guard(const json::json_pointer& path, const Wrong& wrong) {
  // The root has no last key, and asking an empty pointer for one throws.
  if (path.empty()) return true;
  const std::string& key = path.back();
  if (key != "orderId") return true;
  // Of the numbers in WRONG_VALUES the three whole ones are refused, since they could pass for
  // ids. 1.5, 1e400 and -1e400 stay, as do null, booleans, objects and arrays.
  return wrong.kind != 's' && std::string_view(wrong.text) != "-1" &&
         std::string_view(wrong.text) != "-9223372036854775808" &&
         std::string_view(wrong.text) != "123456789012345678901234567890";
}

Steps wrong_kinds(const std::string& type, const HostileContext& c) {
  if (type == "ORDERS") {
    std::vector<std::string> all;
    for (const json& order : real_orders(c)) {
      json doc = envelope(type, c.dx_account, json::array({order}));
      for (auto& m : mutate_all(doc, order_id_guard)) all.push_back(std::move(m));
      break;  // one real order carries every field
    }
    all.push_back(real_orders_text(c));
    return push_each(all);
  }
  json doc = envelope(type, c.dx_account, sample_body(type, c));
  // The empty guard is a std::function without a target, which mutate_all takes as everything
  // allowed.
  auto all = mutate_all(doc, {});
  // The unchanged message last: a client that took the platform's word for
  // a valid-looking change ends where it began.
  all.push_back(doc.dump());
  return push_each(all);
}

// Real orders with nonsense in every value that is of the right kind.
Steps orders_nonsense(const HostileContext& c) {
  std::vector<std::string> all;
  // Pairs of a JSON pointer into the order and the raw text to put there. Indexing by pointer adds
  // a member that is absent, so a change also takes effect on an order that came without that
  // field.
  const std::vector<std::pair<const char*, const char*>> changes = {
      {"/quantity", "1e308"},
      {"/quantity", "-1e308"},
      {"/quantity", "1e400"},
      {"/filledQuantity", "-5"},
      {"/remainingQuantity", "1e-320"},
      {"/limitPrice", "-1"},
      {"/averagePrice", "1e400"},
      {"/version", "9223372036854775807"},
      {"/version", "-9223372036854775808"},
      {"/createdTime", "-9223372036854775808"},
      {"/createdTime", "9223372036854775807"},
      {"/modifiedTime", "-9223372036854775808"},
      {"/lastFillTime", "9223372036854775807"},
      {"/status", "\"ZZZ_NOT_A_STATUS\""},
      {"/type", "\"\\u0000\\u001b[2J\""},
      {"/timeInForce", "\"\\u001b]0;pwned\\u0007\""},
      {"/instrument", "\"\\ud83d\\ude00\\u202e\\u0000\""},
      {"/legCount", "-9223372036854775808"},
      {"/legs", "[]"},
      {"/instruments", "{}"},
      {"/clientOrderId", "\"\\r\\n\\t\""},
  };
  for (const json& order : real_orders(c)) {
    for (const auto& [pointer, raw] : changes) {
      json copy = order;
      copy[json::json_pointer(pointer)] = MARK;
      // Built in two steps so the raw text never goes through the JSON library: first the order's
      // marked value is filled in, then the finished array replaces the envelope's marked body.
      // For /quantity and 1e400, the body ends up as an array of one order with a bare 1e400 as
      // its quantity.
      std::string body = "[" + replace_mark(copy.dump(), raw) + "]";
      all.push_back(replace_mark(envelope(std::string("ORDERS"), c.dx_account, MARK).dump(), body));
    }
    // A very long symbol and a thousand legs.
    json copy = order;
    copy["instrument"] = std::string(100000, 'Z');
    json legs = json::array();
    // Needs order_json to have written at least one leg.
    for (int i = 0; i < 1000; ++i) legs.push_back(order["legs"][0]);
    copy["legs"] = legs;
    all.push_back(envelope_text("ORDERS", c.dx_account, json::array({copy})));
  }
  all.push_back(real_orders_text(c));
  return push_each(all);
}

// Orders whose ids are plainly not ids: none may reach the journal.
Steps orders_bad_ids(const HostileContext& c) {
  std::vector<std::string> all;
  const json base = real_orders(c).front();
  for (const char* raw :
       {"null", "\"\"", "{}", "[]", "true", "1.5", "1e400", "[1]", "{\"id\":1}"}) {
    json copy = base;
    copy["orderId"] = MARK;
    // The marker stands for the whole body, and the next line puts in the array with the spoiled
    // order, in the same two steps as orders_nonsense.
    all.push_back(envelope_text("ORDERS", c.dx_account, MARK));
    all.back() = replace_mark(all.back(), "[" + replace_mark(copy.dump(), raw) + "]");
  }
  json missing = base;
  // After the wrong ids come three shapes with no id at all: an order lacking just that member, an
  // order with no members, and a null where an order belongs.
  missing.erase("orderId");
  all.push_back(envelope_text("ORDERS", c.dx_account, json::array({missing})));
  all.push_back(envelope_text("ORDERS", c.dx_account, json::array({json::object()})));
  all.push_back(envelope_text("ORDERS", c.dx_account, json::array({nullptr})));
  all.push_back(real_orders_text(c));
  return push_each(all);
}

// deep(2, "[", "1", "]") gives "[[1]]". It works on plain text, so no nested JSON value of that
// depth has to be built or destroyed here.
std::string deep(size_t levels, std::string_view open, std::string_view inner,
                 std::string_view close) {
  std::string out;
  out.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// A sound message for the framing kinds, so that the prefix or the encoding they spoil is the only
// thing wrong with it.
std::string order_envelope_text(const HostileContext& c) {
  return envelope_text("ORDERS", c.dx_account, json::array({real_orders(c).front()}));
}

// ---- TWS ----

std::string tws_frame_raw(const std::string& payload) {
  // A four-byte length, highest byte first, and then the payload untouched: 300 bytes get the
  // prefix 00 00 01 2C. Terminators are up to the caller, which lets kinds leave them out or add
  // more.
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out + payload;
}

// The prefix on its own, for lengths that need not match what follows. 0x01000001 becomes the
// bytes 01 00 00 01, a length of 16777217, one more than 16 MB.
std::string length_prefix(uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out;
}

// The gateway's real order to disguise garbage as: one a client placed, else
// a working order of the account, else any (orders entered elsewhere carry
// order id 0).
const SimOrder* real_tws_order(const HostileContext& c) {
  // A single pass: an order with a positive client id is returned at once, while the first working
  // order and the first of any state are remembered as fallbacks. The result is null if the
  // account has no orders, and it points at the market's order, so use it before the orders
  // change.
  const SimOrder* working = nullptr;
  const SimOrder* any = nullptr;
  for (const auto& o : c.market.orders()) {
    if (o.account != c.tws_account) continue;
    if (o.tws_order_id > 0) return &o;
    if (working == nullptr && o.state == OrderState::Working) working = &o;
    if (any == nullptr) any = &o;
  }
  return working != nullptr ? working : any;
}

// Real gateway messages, built as the gateway builds them.
std::vector<tws::Fields> tws_samples(const HostileContext& c) {
  const SymbolInfo& s = first_symbol(c);
  SimOrder stand_in;
  stand_in.id = 990000002;
  stand_in.account = c.tws_account;
  stand_in.symbol = s.symbol;
  stand_in.side = "BUY";
  stand_in.type = "LIMIT";
  stand_in.tif = "DAY";
  stand_in.quantity = 1;
  stand_in.limit_price = 1.0;
  stand_in.tws_order_id = 990000002;
  const SimOrder* real = real_tws_order(c);
  const SimOrder& o = real != nullptr ? *real : stand_in;
  // The order's symbol may be unknown to the market; the first symbol then supplies the contract
  // details.
  const SymbolInfo* found = c.market.find_symbol(o.symbol);
  const SymbolInfo& order_symbol = found != nullptr ? *found : s;
  // The first text of each message is its id. The kinds that spoil these samples leave it alone,
  // so a reader still gets as far as decoding that message.
  return {
      tws::Fields{"1", "6", "1", "1", tws::real(s.bid), "300", "1"},
      tws::Fields{"2", "6", "1", "0", "300"},
      tws::order_status_message(o),
      tws::error_message(c.tws_version, -1, 2104, "Market data farm connection is OK:usfarm"),
      tws::open_order_message(c.tws_version, o, order_symbol),
      tws::Fields{"9", "1", "1000"},
      tws::Fields{"15", "1", c.tws_account},
      tws::position_message(c.tws_account, s, 10, s.last),
      tws::Fields{"62", "1"},
      tws::Fields{"63", "1", "1", c.tws_account, "NetLiquidation", "100000.00", "USD"},
      tws::Fields{"64", "1", "1"},
      tws::Fields{"94", "1", "1.00", "2.00", "3.00"},
      tws::contract_data_message(c.tws_version, 1, s),
      tws::Fields{"53", "1"},
      tws::Fields{"49", "1", "1700000000"},
  };
}

// The unchanged messages last: a client that took the gateway's word for a
// valid-looking change ends where it began.
void append_real_messages(const HostileContext& c, Steps& steps) {
  for (const auto& fields : tws_samples(c)) steps.push_back({tws::frame(fields)});
}

// Fields travel as text here, so the wrong values are texts too: letters, nothing, bytes that are
// not UTF-8, hexadecimal, a number ten times the largest double, and one below the smallest 64-bit
// integer.
constexpr const char* TWS_WRONG[] = {
    "abc",
    "",
    "1e400",
    "99999999999999999999",
    "-1",
    "NaN",
    "1.7976931348623157E309",
    "\xff\xfe",
    "-9223372036854775809",
    "0x10",
};

// Letters and nonsense where numbers go, one field at a time; the order
// id of orderStatus/openOrder gets only values that are plainly no id, so
// no valid-looking order is made up.
Steps tws_wrong_kinds(const HostileContext& c) {
  Steps steps;
  for (const auto& fields : tws_samples(c)) {
    // Starts at 1 to keep the message id. The message {"62", "1"} gives ten frames, one for each
    // wrong text.
    for (size_t i = 1; i < fields.size(); ++i) {
      // Relies on the order id being the field right after the message id in messages 3 and 5.
      const bool order_id = i == 1 && (fields[0] == "3" || fields[0] == "5");
      for (const char* wrong : TWS_WRONG) {
        // Putting in the value that is already there would send a correct message.
        if (fields[i] == wrong) continue;
        // An order id of -1 or an empty one (which TWS readers take as 0,
        // the id of orders entered in TWS itself) is a valid-looking order.
        if (order_id && (std::string_view(wrong) == "-1" || std::string_view(wrong).empty())) {
          continue;
        }
        tws::Fields copy = fields;
        copy[i] = wrong;
        steps.push_back({tws::frame(copy)});
      }
    }
  }
  append_real_messages(c, steps);
  return steps;
}

Steps tws_missing_fields(const HostileContext& c) {
  Steps steps;
  for (const auto& fields : tws_samples(c)) {
    // k is the number of fields kept, from the id alone up to all but the last: {"9", "1", "1000"}
    // gives {"9"} and {"9", "1"}. Each shortened message is framed anew, so its length prefix
    // matches and only the content is short.
    for (size_t k = 1; k < fields.size(); ++k) {
      steps.push_back({tws::frame(tws::Fields(fields.begin(), fields.begin() + k))});
    }
  }
  append_real_messages(c, steps);
  return steps;
}

// ---- HTTP ----

std::string http_answer(std::string_view status_line, std::string_view body,
                        std::string_view extra_headers = {}) {
  // The length always matches the body, so kinds that need a wrong one write their answer by hand.
  // Extra headers go in directly before the Connection line, so each of them must bring its own
  // line ending.
  return fmt::format(
      "{}\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: {}\r\n{}"
      "Connection: close\r\n\r\n{}",
      status_line, body.size(), extra_headers, body);
}

// A gap of 0 sends the answer in one write; a positive gap makes the server send it byte by byte.
RawAnswer raw(std::string bytes, std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  return RawAnswer{std::move(bytes), gap};
}

std::string huge_json_array() {
  std::string body = "[";
  // Each item brings its comma, and the null after the loop takes the place behind the last one.
  // The text therefore stays valid JSON, and only the kinds inside the orders are wrong. The loop
  // stops before another item would reach 8 MB.
  const std::string item = "{\"orderId\":{},\"quantity\":\"x\",\"legs\":{}},";
  while (body.size() + item.size() < HUGE_BYTES) body += item;
  body += "null]";
  return body;
}

// The four helpers each fill the members their target uses: steps for push and TWS, an answer for
// HTTP, a behaviour text for the platform. Steps and answers are functions that run when a kind is
// played, so they see the orders and prices of that moment. find_hostile returns the first match,
// so names must be unique.
std::vector<HostileKind> build_catalogue() {
  using T = HostileTarget;
  std::vector<HostileKind> k;
  // ends marks the kinds after which the connection is over.
  auto push = [&](std::string name, std::string_view what,
                  std::function<Steps(const HostileContext&)> steps, bool ends = false) {
    k.push_back({std::move(name), T::Push, what, std::move(steps), {}, ends, {}});
  };
  auto tws_kind = [&](std::string name, std::string_view what,
                      std::function<Steps(const HostileContext&)> steps, bool ends = false) {
    k.push_back({std::move(name), T::Tws, what, std::move(steps), {}, ends, {}});
  };
  auto http = [&](std::string name, std::string_view what, std::function<RawAnswer()> a) {
    k.push_back({std::move(name), T::Http, what, {}, std::move(a), false, {}});
  };
  // These kinds send nothing themselves. play passes the JSON text to the behave callback, which
  // changes the platform.
  auto platform = [&](std::string name, std::string_view what, std::string behaviour) {
    k.push_back({std::move(name), T::Platform, what, {}, {}, false, std::move(behaviour)});
  };

  // ---- push channel: Atmosphere framing ----
  push("push_empty", "an empty text message", [](auto&) { return push_raw({""}); });
  push("push_lone_bar", "a message that is only \"|\"", [](auto&) { return push_raw({"|"}); });
  push("push_bars", "bars and digits without messages", [](auto&) {
    return push_raw({"|||", "12|", "0|", "|5|", "7||||"});
  });
  // A reader that takes the prefix at its word would run 50 characters past the end of the first
  // message, and much further past that of the second.
  push("push_length_longer", "a length prefix longer than the message", [](auto& c) {
    const std::string m = order_envelope_text(c);
    return push_raw({std::to_string(m.size() + 50) + "|" + m, "99999|" + m});
  });
  // The part behind the stated length is left over where the next frame should begin. With a
  // length of 1 the message is just "{", and the remainder has no prefix of its own.
  push("push_length_shorter", "a length prefix shorter than the message", [](auto& c) {
    const std::string m = order_envelope_text(c);
    return push_raw({std::to_string(m.size() / 2) + "|" + m, "1|" + m});
  });
  push("push_length_zero", "a length prefix of 0 before a message",
       [](auto& c) { return push_raw({"0|" + order_envelope_text(c)}); });
  // A 64-bit integer holds at most 20 digits, so a reader that adds up the digits without a check
  // would overflow.
  push("push_length_overflow", "a length prefix of 40 digits",
       [](auto& c) { return push_raw({std::string(40, '9') + "|" + order_envelope_text(c)}); });
  push("push_length_negative", "a negative length prefix",
       [](auto& c) { return push_raw({"-5|" + order_envelope_text(c)}); });
  push("push_length_splits_pair", "a length that ends inside a surrogate pair", [](auto&) {
    const std::string m = "{\"type\":\"X\",\"body\":\"\xF0\x9F\x98\x80\"}";
    return push_raw({"22|" + m, "23|" + m});
  });
  push("push_not_json", "text that is no JSON at all", [](auto&) {
    return push_raw({"hello world", "5|hello", "{broken", "3|{\"a", "}{][", "{\"type\":"});
  });
  // lit keeps the NULs inside the first two texts; the third has none and can be a plain literal.
  push("push_control_bytes", "NUL, escape and other control bytes (valid UTF-8)", [](auto&) {
    return push_raw(
        {lit("\0\0\0\x01\x02\x1b[2J\x7f"), lit("12|{\"type\":\0}"), "\x1b]0;title\x07"});
  });
  // In order: a high surrogate without its partner, an escape JSON does not have, and a Unicode
  // escape with two of its four digits missing.
  push("push_bad_escapes", "JSON with invalid escapes and lone surrogates", [](auto&) {
    return push_each({"{\"type\":\"ORDERS\",\"body\":[\"\\ud800\"]}",
                      "{\"type\":\"ORDERS\",\"body\":\"\\x41\"}",
                      "{\"type\":\"ORDERS\",\"body\":\"\\u12\"}"});
  });
  // Written as text, because a JSON object in the library keeps one value per key. Depending on
  // which copy a reader keeps, the first message is ORDERS or QUOTE, and the order in the second
  // has id 1 or 2.
  push("push_duplicate_keys", "an envelope with a key twice", [](auto& c) {
    return push_each({"{\"type\":\"ORDERS\",\"type\":\"QUOTE\",\"body\":[]}",
                      "{\"type\":\"ORDERS\",\"accountId\":\"" + c.dx_account +
                          "\",\"body\":[{\"orderId\":1,\"orderId\":2}]}"});
  });
  // Five numbers, each in a QUOTE and in an ACCOUNT_METRICS message, make ten messages. Two are
  // too large for a double, 1e-400 is too small for one, the long one needs more than 64 bits, and
  // the last is a negative zero. The doubled braces are how fmt writes a single one.
  push("push_extreme_numbers", "numbers beyond any range in every message kind", [](auto& c) {
    std::vector<std::string> all;
    for (const char* n : {"1e400", "-1e400", "1e-400", "123456789012345678901234567890", "-0"}) {
      all.push_back(
          fmt::format("{{\"type\":\"QUOTE\",\"body\":[{{\"symbol\":\"{}\",\"bid\":{},\"ask\":{},"
                      "\"date\":{}}}]}}",
                      first_symbol(c).symbol, n, n, n));
      all.push_back(
          fmt::format("{{\"type\":\"ACCOUNT_METRICS\",\"accountId\":\"{}\",\"body\":{{"
                      "\"allMetrics\":{{\"equity\":{},\"openPl\":{}}}}}}}",
                      c.dx_account, n, n));
    }
    return push_each(all);
  });
  push("push_unknown_types", "unknown message types and envelopes of the wrong shape", [](auto&) {
    return push_each({"{\"type\":\"NO_SUCH_TYPE\",\"body\":{}}", "{\"type\":\"\",\"body\":[]}",
                      "{\"type\":\"orders\",\"body\":[]}", "{\"type\":5,\"body\":[]}",
                      "{\"type\":null}", "{\"type\":{},\"body\":[]}", "{\"body\":[]}", "{}", "[]",
                      "5", "\"ORDERS\"", "null", "true"});
  });
  // The string alone has 8388608 characters, so the whole message is a little longer than
  // HUGE_BYTES.
  push("push_huge_message", "one 8 MB message of an unknown type", [](auto&) {
    std::string m = "{\"type\":\"HOSTILE_HUGE\",\"body\":\"";
    m.append(HUGE_BYTES, 'A');
    m += "\"}";
    return push_each({m});
  });
  push("push_huge_orders", "an 8 MB ORDERS body of wrong-kind orders", [](auto& c) {
    return push_each({"{\"type\":\"ORDERS\",\"accountId\":\"" + c.dx_account +
                      "\",\"body\":" + huge_json_array() + "}"});
  });
  // The brackets balance, so this is valid JSON and only its depth is unusual.
  push("push_deep_arrays", "a body of 100000 nested arrays", [](auto&) {
    return push_each({"{\"type\":\"ORDERS\",\"body\":" + deep(DEEP_LEVELS, "[", "1", "]") + "}"});
  });
  push("push_deep_objects", "a body of 100000 nested objects", [](auto&) {
    return push_each(
        {"{\"type\":\"POSITIONS\",\"body\":" + deep(DEEP_LEVELS, "{\"a\":", "1", "}") + "}"});
  });
  // The text ends with all 100000 levels still open, so a parser has to give them all up at once
  // when it reports the error.
  push("push_deep_unclosed", "100000 opened arrays that never close",
       [](auto&) { return push_each({std::string(DEEP_LEVELS, '[')}); });
  for (const char* type :
       {"ACCOUNTS", "ACCOUNT_SWITCHED", "ACCOUNT_METRICS", "ORDERS", "POSITIONS", "QUOTE", "TRADE",
        "SUMMARY", "SHORT_LOCATE_DESTINATIONS", "SHORT_LOCATE_ORDER", "SHORT_LOCATE_UPDATE",
        "INSTRUMENTS", "CMEG_DEFAULT_BROKERAGE_ROUTING", "USER_SETTINGS"}) {
    // Captured by value below, because the steps are built when the kind is played, long after
    // this loop has ended.
    const std::string t = type;
    push("push_wrong_kinds_" + t,
         "every value of the message replaced by each wrong kind, and left out",
         [t](auto& c) { return wrong_kinds(t, c); });
  }
  push("push_orders_nonsense", "the platform's real orders with nonsense values",
       [](auto& c) { return orders_nonsense(c); });
  push("push_orders_bad_ids", "orders whose ids are missing or plainly not ids",
       [](auto& c) { return orders_bad_ids(c); });
  // These end the connection: a sound client stops reading.
  push(
      "push_invalid_utf8", "a text message that is not UTF-8",
      [](auto& c) {
        std::string m = order_envelope_text(c);
        // Put in before framing, so the length prefix covers these bytes too and only the encoding
        // is wrong. 0xFF and 0xFE occur nowhere in UTF-8, and C0 80 is a forbidden longer form of
        // NUL.
        m.insert(m.size() / 2, "\xff\xfe\xc0\x80");
        return push_raw({atmosphere_frame(m)});
      },
      true);
  push(
      "push_binary_garbage", "random bytes, not UTF-8, in a text message",
      [](auto&) {
        std::string bytes;
        // The fixed start value makes the shifts and XORs below give the same 4096 bytes on every
        // run, so a failure can be repeated. It must not be 0, or every byte would be 0.
        uint32_t x = 2463534242u;
        for (int i = 0; i < 4096; ++i) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          bytes.push_back(static_cast<char>(x & 0xFF));
        }
        return push_raw({bytes});
      },
      true);
  push(
      "push_drop_mid_burst", "half a burst of orders, then the connection drops",
      [](auto& c) {
        Steps steps = push_raw({atmosphere_frame(order_envelope_text(c))});
        // A whole order message has gone out before this one, which breaks off inside its body.
        // The empty member means no dribbling, and the true drops the connection right after the
        // send.
        steps.push_back({atmosphere_frame("{\"type\":\"ORDERS\",\"body\":["), {}, true});
        return steps;
      },
      true);

  // ---- HTTP answers to trading requests ----
  http("http_malformed_json", "a 200 answer whose body is broken JSON",
       [] { return raw(http_answer("HTTP/1.1 200 OK", "{\"orderId\": 12, \"status\": ")); });
  http("http_wrong_kind_json", "a 200 answer of the wrong JSON kind",
       [] { return raw(http_answer("HTTP/1.1 200 OK", "[1,\"x\",{\"orderId\":{}},null,1e400]")); });
  // The answer states a Content-Length of 0, so it is complete and the client has to deal with an
  // empty body, not with a lost one.
  http("http_empty_body", "a 200 answer with no body at all",
       [] { return raw(http_answer("HTTP/1.1 200 OK", "")); });
  http("http_invalid_utf8", "a 200 answer that is not UTF-8",
       [] { return raw(http_answer("HTTP/1.1 200 OK", "{\"orderId\":\"\xff\xfe\xc0\x80\"}")); });
  http("http_huge_json", "an 8 MB 200 answer of wrong-kind orders",
       [] { return raw(http_answer("HTTP/1.1 200 OK", huge_json_array())); });
  http("http_deep_json", "a 200 answer of 100000 nested arrays",
       [] { return raw(http_answer("HTTP/1.1 200 OK", deep(DEEP_LEVELS, "[", "", "]"))); });
  http("http_huge_error", "a 500 answer with an 8 MB body", [] {
    return raw(http_answer("HTTP/1.1 500 Internal Server Error", std::string(HUGE_BYTES, 'E')));
  });
  http("http_control_bytes_error", "a 400 answer full of terminal escape sequences", [] {
    return raw(
        http_answer("HTTP/1.1 400 Bad Request", lit("\x1b[2J\x1b[H\x1b]0;pwned\x07\r\n\0\x7f")));
  });
  http("http_bad_status_line", "an answer whose status line is garbage",
       [] { return raw("HTTP/1.1 9x9 ???\r\nContent-Length: 2\r\n\r\n{}"); });
  http("http_not_http", "bytes that are not HTTP at all",
       [] { return raw(lit("\x16\x03\x01\x00\xff garbage\r\n\r\n")); });
  http("http_bad_headers", "an answer with broken header lines", [] {
    return raw(lit("HTTP/1.1 200 OK\r\nContent-Length: abc\r\nNo colon here\r\n\0\r\n\r\n{}"));
  });
  // The header promises 100000 bytes, but 13 follow before the connection closes.
  http("http_length_longer", "a Content-Length longer than the body, then close",
       [] { return raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"orderId\":1}"); });
  // A length of 3 ends the body after {"o, and the other ten bytes stand where a client might look
  // for the next answer.
  http("http_length_shorter", "a Content-Length shorter than the body",
       [] { return raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{\"orderId\":1}"); });
  // "zz" is not a hexadecimal number, so the size of the first chunk cannot be read.
  http("http_bad_chunks", "a chunked answer with broken chunk sizes", [] {
    return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  });
  // With no bytes to send, write_raw closes the connection without writing anything.
  http("http_close_before_answer", "the connection closes before any answer",
       [] { return raw(""); });
  http("http_close_mid_headers", "the connection closes inside the headers",
       [] { return raw("HTTP/1.1 200 OK\r\nContent-Ty"); });
  http("http_close_mid_body", "the connection closes inside the body", [] {
    // The length is worked out for the full body before the last 10 bytes are cut off, so the
    // client is still waiting for 10 bytes when the connection closes.
    std::string a = http_answer("HTTP/1.1 200 OK", "{\"orderId\":1,\"status\":\"WORKING\"}");
    return raw(a.substr(0, a.size() - 10));
  });
  http("http_take_then_drop", "the platform takes the request, then the connection closes unanswered",
       [] {
         RawAnswer a = raw("");
         // The request takes effect even though the client gets no answer, so an order may exist
         // that the client knows nothing of.
         a.platform_first = true;
         return a;
       });
  http("http_take_then_stall", "the platform takes the request, then answers one byte per 100 ms",
       [] {
         // The body is 4002 bytes of valid JSON. At 100 ms a byte it alone needs about 400
         // seconds, so a client that waits for the end is held for more than six minutes.
         RawAnswer a = raw(http_answer("HTTP/1.1 200 OK", "{" + std::string(4000, ' ') + "}"),
                           std::chrono::milliseconds(100));
         a.platform_first = true;
         return a;
       });

  // ---- platform behaviour ----
  platform("platform_session_expired_redirect",
           "every session expires; REST calls are redirected to the login page",
           R"({"expireSessions":"redirect"})");
  platform("platform_session_expired_401", "every session expires; REST calls answer 401",
           R"({"expireSessions":"401"})");
  platform("platform_refuse_switch", "every account switch is refused with 400",
           R"({"refuseSwitch":true})");
  platform("platform_strict_orders",
           "prices off the 0.01 tick and fractional share quantities are refused",
           R"({"strictOrders":true})");
  platform("platform_no_request_id_echo", "order records no longer carry the request id",
           R"({"echoRequestId":false})");
  platform("platform_short_keepalive", "idle HTTP connections are closed after 300 ms",
           R"({"httpIdleMs":300})");

  // The pace of http_take_then_stall, but without platform_first.
  http("http_slow_loris", "a valid-looking answer one byte every 100 ms, for minutes", [] {
    std::string body = "[" + std::string(4000, ' ') + "]";
    return raw(http_answer("HTTP/1.1 200 OK", body), std::chrono::milliseconds(100));
  });

  // ---- TWS gateway ----
  tws_kind("tws_length_zero", "a length prefix of 0", [](auto&) {
    // One empty frame by itself, then two in a single write, so a reader also meets a zero length
    // directly after another.
    return Steps{{length_prefix(0)}, {length_prefix(0) + length_prefix(0)}};
  });
  tws_kind("tws_no_terminator", "a message whose last field has no NUL", [](auto&) {
    // The literal is split after each NUL, because an octal escape takes up to three digits:
    // written together, the NUL and the 17 after it would become one character.
    return Steps{
        {tws_frame_raw(lit("49\0"
                           "1\0"
                           "17"))}};
  });
  tws_kind("tws_unknown_ids", "messages with ids TWS never sends", [](auto&) {
    Steps s;
    // 2147483648 is one more than a signed 32-bit integer can hold.
    for (const char* id : {"0", "999", "-1", "2147483648", "abc", "", "\xff"}) {
      s.push_back({tws::frame({id, "1", "x", "y"})});
    }
    return s;
  });
  tws_kind("tws_wrong_kinds", "letters and nonsense in each field of each message",
           [](auto& c) { return tws_wrong_kinds(c); });
  tws_kind("tws_missing_fields", "each message cut short at each field",
           [](auto& c) { return tws_missing_fields(c); });
  tws_kind("tws_embedded_nul", "fields with NULs inside their text", [](auto& c) {
    Steps s;
    // A NUL ends a field on this wire, so extra ones make further fields instead of longer text:
    // the last part reads as "farm", "OK" and two empty fields.
    s.push_back(
        {tws_frame_raw(lit("4\0"
                           "2\0"
                           "-1\0"
                           "2104\0"
                           "farm\0OK\0\0\0"))});
    s.push_back({tws_frame_raw(lit("15\0"
                                   "1\0") +
                               c.tws_account + lit("\0\0\0"))});
    s.push_back({tws_frame_raw(lit("\0\0\0\0"))});
    return s;
  });
  tws_kind("tws_huge_message", "one 15 MB message just under the frame limit", [](auto&) {
    std::string payload =
        lit("4\0"
            "2\0"
            "-1\0"
            "2104\0");
    // With 12 bytes of leading fields and two NULs this makes 15728654 bytes, still below 16 MB
    // (16777216). The first NUL ends the long text and the second adds an empty field.
    payload.append(size_t{15} * 1024 * 1024, 'A');
    payload.push_back('\0');
    payload.push_back('\0');
    return Steps{{tws_frame_raw(payload)}};
  });
  tws_kind("tws_slow_loris", "a valid message dribbled one byte every 50 ms", [](auto& c) {
    Steps s;
    // The positive gap makes run_steps send this step byte by byte. It has to be the last step of
    // its kind, because run_steps returns once a dribble has begun.
    s.push_back({tws::frame(tws::error_message(c.tws_version, -1, 2104, "slow farm:usfarm")),
                 std::chrono::milliseconds(50)});
    return s;
  });
  // These end the connection: the stream cannot be trusted after them.
  tws_kind(
      "tws_length_oversized", "a length prefix over 16 MB",
      [](auto&) { return Steps{{length_prefix(0x01000001) + "abc"}}; }, true);
  // 4294967295 as an unsigned number; a reader that stores it in a signed 32-bit integer sees -1.
  tws_kind(
      "tws_length_max", "a length prefix of 4 GB - 1",
      [](auto&) { return Steps{{length_prefix(0xFFFFFFFF)}}; }, true);
  tws_kind(
      "tws_truncated_close", "half a message, then the connection closes",
      [](auto& c) {
        const std::string m = tws::frame(tws::order_status_message([&] {
          const SimOrder* o = real_tws_order(c);
          SimOrder stand_in;
          stand_in.tws_order_id = 990000003;
          return o != nullptr ? *o : stand_in;
        }()));
        // The length prefix states the full size but only half the bytes follow, so the reader is
        // still waiting for the rest when the connection drops.
        return Steps{{m.substr(0, m.size() / 2), {}, true}};
      },
      true);
  tws_kind(
      "tws_binary_garbage", "random bytes where frames go",
      [](auto&) {
        std::string bytes;
        uint32_t x = 88172645u;
        for (int i = 0; i < 4096; ++i) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          bytes.push_back(static_cast<char>(x & 0xFF));
        }
        // The first byte makes the length too large, so a reader stops at once
        // instead of waiting for a frame that never ends.
        bytes[0] = '\xff';
        return Steps{{bytes}};
      },
      true);
  return k;
}

}  // namespace

std::string_view hostile_target_name(HostileTarget target) {
  switch (target) {
    case HostileTarget::Push:
      return "push";
    case HostileTarget::Http:
      return "http";
    case HostileTarget::Tws:
      return "tws";
    case HostileTarget::Platform:
      return "platform";
  }
  // Reached only by a value without a case above; a new target would be called "push" until it
  // gets its own.
  return "push";
}

const std::vector<HostileKind>& hostile_catalogue() {
  // Built on the first call and kept until the program ends, so pointers from find_hostile stay
  // valid.
  static const std::vector<HostileKind> catalogue = build_catalogue();
  return catalogue;
}

// The name must match exactly. An unknown one gives null, which play turns into an error.
const HostileKind* find_hostile(std::string_view name) {
  for (const auto& kind : hostile_catalogue()) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// push, tws, the two drop callbacks and schedule are called without a check, so the caller must
// set those its kinds use. behave and hold_tws are tested first and may be empty.
HostileControl::HostileControl(HostileWires wires) : wires_(std::move(wires)) {}

// An HTTP kind sends nothing now; it waits in armed_ for take_answer. A platform kind changes the
// behaviour at once, and push and TWS kinds start sending at once. count and path matter to HTTP
// kinds alone.
Result<void> HostileControl::play(std::string_view name, const HostileContext& context, int count,
                                  const std::string& path) {
  const HostileKind* kind = find_hostile(name);
  if (kind == nullptr) return fail(Error::config(fmt::format("unknown hostile kind {:?}", name)));
  if (kind->target == HostileTarget::Http) {
    auto answer = std::make_shared<const RawAnswer>(kind->answer());
    // The entries share one answer, each good for one request: a count of 3 spoils three requests.
    // A count of 0 or less still arms one.
    for (int i = 0; i < std::max(count, 1); ++i) armed_.push_back(Armed{answer, path});
    return {};
  }
  if (kind->target == HostileTarget::Platform) {
    if (!wires_.behave) return fail(Error::config("no platform to change"));
    return wires_.behave(kind->behaviour);
  }
  run_steps(kind->steps(context), kind->target);
  return {};
}

std::shared_ptr<const RawAnswer> HostileControl::take_answer(const HttpRequestRecord& request) {
  // Each armed entry is used up by one request. Null tells the caller that this request gets its
  // normal answer.
  if (armed_.empty()) return nullptr;
  const std::string path = parse_target(request.target).path;
  // The login and the settings read belong to connecting, not to trading.
  if (path.rfind("/api/", 0) != 0 || path.rfind("/api/auth/", 0) == 0 ||
      path == "/api/userSettings") {
    return nullptr;
  }
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    // An empty path fits any request. With "/api/a" armed first and an empty path second, a
    // request for "/api/b" takes the second entry and leaves the first waiting.
    if (!it->path.empty() && it->path != path) continue;
    // Copied before the erase, which invalidates the iterator.
    auto answer = it->answer;
    armed_.erase(it);
    return answer;
  }
  return nullptr;
}

// Steps without a gap are handed over one after another within this call, so their order on the
// wire is the order in the list.
void HostileControl::run_steps(std::vector<HostileStep> steps, HostileTarget target) {
  auto send = target == HostileTarget::Push ? wires_.push : wires_.tws;
  auto drop = target == HostileTarget::Push ? wires_.drop_push : wires_.drop_tws;
  for (size_t i = 0; i < steps.size(); ++i) {
    HostileStep& step = steps[i];
    if (step.dribble.count() > 0) {
      // A dribbled step is the last of its kind: nothing else waits for it.
      ++busy_;
      // Held until the last byte is out: dribble calls this again with false at the point where it
      // lowers busy_. The two must stay paired.
      if (target == HostileTarget::Tws && wires_.hold_tws) wires_.hold_tws(true);
      dribble(std::make_shared<const std::string>(std::move(step.bytes)), 0, step.dribble,
              step.drop, target);
      return;
    }
    // The drop follows the send, so the step's bytes are handed over before the connection is cut.
    send(step.bytes);
    if (step.drop) drop();
  }
}

// Sends one byte and schedules itself for the next. Three bytes take four calls: offsets 0, 1 and
// 2 send, and the call at 3, one gap later, lowers busy_, releases the TWS hold and drops the
// connection if asked. The shared_ptr keeps the bytes alive between calls, but the callback also
// uses this object, which must outlive the last scheduled call.
void HostileControl::dribble(const std::shared_ptr<const std::string>& bytes, size_t at,
                             std::chrono::milliseconds gap, bool drop, HostileTarget target) {
  if (at >= bytes->size()) {
    // A count and not a flag, because play can start another dribble while one is still running.
    --busy_;
    if (target == HostileTarget::Tws && wires_.hold_tws) wires_.hold_tws(false);
    if (drop) (target == HostileTarget::Push ? wires_.drop_push : wires_.drop_tws)();
    return;
  }
  (target == HostileTarget::Push ? wires_.push : wires_.tws)(bytes->substr(at, 1));
  wires_.schedule(
      gap, [this, bytes, at, gap, drop, target] { dribble(bytes, at + 1, gap, drop, target); });
}

}  // namespace quorell::sim
