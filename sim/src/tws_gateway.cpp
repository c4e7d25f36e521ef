// The simulated TWS gateway's protocol logic (see tws_gateway.hpp).
#include "tws_gateway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "tws_messages.hpp"

namespace quorell::sim::tws {

namespace {

// Speaks the server side of the TWS socket protocol for client sessions that share one Market.
// Bytes enter through on_bytes, which splits them into messages, settles the version from the
// hello, records each message and passes requests to handle, which dispatches on the message id.
// Answers leave through write, while market changes come back through the subscription made in the
// constructor, and on_market fans them out to the sessions concerned. Requests other than startApi
// are refused until startApi has succeeded. A handler may erase its own session, so code that
// continues afterwards must look the id up again.
constexpr size_t MAX_RECORDS = 20000;
constexpr int64_t NS_PER_SECOND = 1'000'000'000;

// A monotonic clock keeps wall-clock adjustments from stretching or shrinking the pacing window.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a price sits on the simulated symbols' one-cent tick.
bool on_tick(double price) {
  // The tolerance absorbs binary rounding: 1.10 * 100 comes out a hair above 110 and passes, while
  // 10.005 gives about 1000.5 and fails.
  const double cents = price * 100.0;
  return std::fabs(cents - std::round(cents)) < 1e-6;
}

std::string upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string connection_time() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S Greenwich Mean Time", &tm);
  return buf;
}

// The number of fields a request must have (including its id) at a
// version, for the fixed-layout requests; 0 means "checked elsewhere".
size_t expected_fields(int msg, int version) {
  // Handlers index f directly and rely on these counts to stay in bounds; contract_details reads
  // f[12], for example, after at least 18 fields were confirmed. A handler that reads further
  // needs its count here, or its own size check as market_data has.
  switch (msg) {
    case in::REQ_IDS:
      return 3;
    case in::REQ_MANAGED_ACCTS:
    case in::REQ_POSITIONS:
    case in::CANCEL_POSITIONS:
    case in::REQ_ALL_OPEN_ORDERS:
    case in::REQ_OPEN_ORDERS:
    case in::REQ_CURRENT_TIME:
    case in::REQ_GLOBAL_CANCEL:
      return 2;
    case in::REQ_AUTO_OPEN_ORDERS:
    case in::REQ_MARKET_DATA_TYPE:
    case in::CANCEL_ACCOUNT_SUMMARY:
    case in::CANCEL_MKT_DATA:
      return 3;
    case in::REQ_ACCOUNT_SUMMARY:
      return 5;
    case in::REQ_EXECUTIONS:
      return 10;
    case in::CANCEL_ORDER:
      return version >= 169 ? 4 : 3;
    case in::REQ_PNL:
      return 4;
    case in::CANCEL_PNL:
      return 2;
    case in::REQ_MATCHING_SYMBOLS:
      return 3;
    case in::REQ_CONTRACT_DETAILS:
      return version >= 176 ? 19 : 18;
    default:
      return 0;
  }
}

}  // namespace

Gateway::Gateway(Market& market, GatewayOptions options) : market_(market), options_(options) {
  // The list of TWS accounts is taken once, at construction. Its first entry serves as the default
  // account for orders that name none, so those paths need at least one TWS account.
  for (const auto& a : market_.accounts()) {
    if (a.tws) accounts_.push_back(a.id);
  }
  // The callback captures this, so the gateway must stay at the same address for as long as the
  // market may call it.
  market_.subscribe([this](const MarketChange& c) { on_market(c); });
}

int Gateway::open_session(Send send, Close close) {
  // Ids come from a rising counter, so a delayed callback holding an old id finds nothing instead
  // of reaching a newer session.
  const int id = next_session_++;
  Session s;
  s.send = std::move(send);
  s.close = std::move(close);
  sessions_.emplace(id, std::move(s));
  return id;
}

// Forgets the session without calling its close callback, unlike drop_all, which asks the
// connections to close.
void Gateway::close_session(int session) { sessions_.erase(session); }

void Gateway::drop_all() {
  // The map is emptied before the callbacks run, so a close callback that leads back into
  // close_session cannot disturb this loop.
  auto copy = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, s] : copy) s.close();
}

void Gateway::notice_all(int code, const std::string& text) {
  for (auto& [id, s] : sessions_) {
    if (!s.started) continue;
    // Code 1101 is TWS's notice that connectivity was restored with data lost. Market data and P&L
    // subscriptions are dropped to match, so clients must request them again; the positions
    // subscription stays.
    if (code == 1101) {
      s.tickers.clear();
      s.pnl.clear();
    }
    error(s, -1, code, text);
  }
}

void Gateway::send_raw_all(const std::string& bytes) {
  for (auto& [id, s] : sessions_) {
    // A version above zero means the hello was answered. This bypasses write, so the bytes leave
    // at once even while the session's own frames are being held.
    if (s.version > 0) s.send(bytes);
  }
}

bool Gateway::is_tws_account(const std::string& account) const {
  return std::find(accounts_.begin(), accounts_.end(), account) != accounts_.end();
}

// TWS keeps one order-id sequence per client id: the next id is above
// every id that client id has used, on this connection or an earlier one.
int64_t Gateway::next_order_id(int64_t client_id) const {
  // The result is the largest of several lower bounds. With a floor of 50, a highest market id of
  // 57 and a session that has used 60, it goes from 50 to 58 to 61.
  int64_t next = 1;
  if (auto floor = id_floor_.find(client_id); floor != id_floor_.end()) next = floor->second;
  // Orders entered in TWS itself carry order id 0, so they never raise it.
  next = std::max(next, market_.highest_tws_order_id(client_id) + 1);
  // Session sets also hold ids of rejected orders, which the market does not know about.
  for (const auto& [id, s] : sessions_) {
    if (s.client_id != client_id) continue;
    if (!s.order_ids.empty()) next = std::max(next, *s.order_ids.rbegin() + 1);
  }
  return next;
}

// Counts messages over a sliding one-second window. A false result means the session has been
// erased and s is dangling, so the caller must return without touching it.
bool Gateway::paced(int id, Session& s) {
  // A limit of zero or less turns pacing off.
  if (pacing_limit_ <= 0) return true;
  const int64_t now = steady_ns();
  s.recent_ns.push_back(now);
  while (!s.recent_ns.empty() && s.recent_ns.front() <= now - NS_PER_SECOND) {
    s.recent_ns.pop_front();
  }
  // With a limit of 50, the 51st message inside a second is a strike. Further messages pass
  // without another strike until a second after it, even if the count stays above 50. The message
  // that draws a strike is still handled unless it ends the session.
  if (static_cast<int>(s.recent_ns.size()) <= pacing_limit_ || now < s.violation_window_end_ns) {
    return true;
  }
  // One violation per second over the limit; the third ends the session.
  s.violation_window_end_ns = now + NS_PER_SECOND;
  ++s.strikes;
  ++pacing_violations_;
  error(s, -1, 100,
        fmt::format("Max rate of messages per second has been exceeded:max={} rec={} ({})",
                    pacing_limit_, s.recent_ns.size(), s.strikes));
  if (s.strikes >= PACING_STRIKES) {
    // The callback is copied first because erasing the session destroys s along with its members.
    // Erasing before the call also means a callback that re-enters close_session finds nothing
    // left.
    auto close = s.close;
    sessions_.erase(id);
    close();
    return false;
  }
  return true;
}

Result<int64_t> Gateway::place_manual_order(const OrderTicket& ticket) {
  OrderTicket t = ticket;
  if (t.account.empty()) t.account = accounts_.front();
  if (!is_tws_account(t.account)) {
    return fail(Error::config(fmt::format("{} is not an account of the TWS login", t.account)));
  }
  // Order id 0 and client id 0 mark an order as entered in TWS itself, whatever the ticket
  // carried.
  t.tws_order_id = 0;
  t.tws_client_id = 0;
  // Its later versions go to the clients that see TWS's own orders.
  auto placed = market_.place(t);
  // on_market ignores orders with TWS order id 0 unless their market id is in this set, so this
  // entry is what lets later changes through.
  if (placed) manual_orders_.insert(*placed);
  return placed;
}

// Reserves a client id as if another program held it; start_api then refuses it with error 326.
// Sessions already started under that id are left alone.
void Gateway::occupy_client_id(int64_t client_id, bool occupied) {
  if (occupied) {
    occupied_client_ids_.insert(client_id);
  } else {
    occupied_client_ids_.erase(client_id);
  }
}

void Gateway::add_extra_position(ExtraPosition position) {
  extra_positions_.push_back(std::move(position));
}

// Consulted when a market data request arrives. Tickers already running keep the live or delayed
// mode they started with.
void Gateway::set_delayed_only(const std::string& symbol, bool delayed) {
  if (delayed) {
    delayed_only_.insert(symbol);
  } else {
    delayed_only_.erase(symbol);
  }
}

// Tells subscribers that one side of the quote is gone: price -1 with size 0, then a separate size
// tick of 0. Any side other than "bid" counts as the ask. The market itself is unchanged, so the
// next quote change sends a normal price again.
void Gateway::withdraw_quote(const std::string& symbol, const std::string& side) {
  for (auto& [id, s] : sessions_) {
    for (const auto& [ticker, t] : s.tickers) {
      if (t.symbol != symbol) continue;
      const bool bid = side == "bid";
      // Delayed tickers use their own tick numbers, so the withdrawal has to match the type in
      // which the price was first sent.
      const int type = t.delayed ? (bid ? 66 : 67) : (bid ? 1 : 2);
      write(s, Fields{"1", "6", num(ticker), num(type), "-1", "0", "0"});
      write(s, Fields{"2", "6", num(ticker), num(t.delayed ? (bid ? 69 : 70) : (bid ? 0 : 3)),
                      "0"});
    }
  }
}

// Holds are counted per session so they can nest: after two holds, the first release leaves frames
// queued and the second flushes them. A session that had not completed its hello when the hold
// began has a count of zero, and the release skips it.
void Gateway::hold_frames(bool hold) {
  for (auto& [id, s] : sessions_) {
    if (hold) {
      // The sessions send_raw_all writes to.
      if (s.version > 0) ++s.holds;
      continue;
    }
    if (s.holds == 0 || --s.holds > 0 || s.held.empty()) continue;
    // The queue is emptied before sending, so anything written during the send cannot be mixed
    // into bytes already on their way. The frames go out in their original order in one call.
    std::string bytes = std::move(s.held);
    s.held.clear();
    s.send(bytes);
  }
}

// Framed messages pass through here so that a hold catches them in order; calling s.send directly
// would overtake frames already queued.
void Gateway::write(Session& s, const Fields& fields) {
  if (s.holds > 0) {
    s.held += frame(fields);
    return;
  }
  s.send(frame(fields));
}

void Gateway::error(Session& s, int64_t id, int code, const std::string& text) {
  write(s, error_message(s.version, id, code, text));
}

// Pass -1 as the id when the error belongs to no particular request.
void Gateway::bad_request(Session& s, int64_t id, const std::string& why) {
  error(s, id, 321, "Error validating request.-'bN' : cause - " + why);
}

void Gateway::record(const Fields& fields, int64_t received_ns) {
  // The three lists are parallel, with one index describing one message, so they must grow and
  // shrink together. At the cap the oldest entry goes first, which shifts every remaining index
  // down by one.
  if (received_.size() >= MAX_RECORDS) {
    received_.erase(received_.begin());
    received_at_.erase(received_at_.begin());
    answered_at_.erase(answered_at_.begin());
  }
  received_.push_back(fields);
  received_at_.push_back(received_ns);
  // Zero means not answered yet; on_bytes replaces it once the handler returns.
  answered_at_.push_back(0);
}

// Consumes as many complete messages as the buffer holds; a partial one stays in the reader for
// the next call. received_ns is the arrival time of this read.
void Gateway::on_bytes(int id, const char* data, size_t size, int64_t received_ns) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // Remembers when the first byte of a message arrived. If half a message comes at time 100 and
  // the rest at 250 together with a whole second message, the first is recorded at 100 and the
  // second at 250.
  if (it->second.reader.buffered() == 0) it->second.pending_since_ns = received_ns;
  it->second.reader.feed(data, size);
  for (;;) {
    it = sessions_.find(id);  // a handler may have closed the session
    if (it == sessions_.end()) return;
    Session& s = it->second;
    std::string text;
    Fields fields;
    const auto status = s.reader.next(text, fields);
    if (status == StreamReader::Status::NeedMore) return;
    const int64_t first_byte_ns = s.pending_since_ns;
    s.pending_since_ns = received_ns;  // what is left came in with this read
    if (status == StreamReader::Status::Error) {
      // After a framing error the start of the next message cannot be found, so the session ends
      // without an answer.
      auto close = s.close;
      sessions_.erase(it);
      close();
      return;
    }
    if (status == StreamReader::Status::Hello) {
      record(Fields{"API", text}, first_byte_ns);
      const auto range = parse_version_range(text);
      if (!range || range->max < SERVER_MIN_VERSION) {
        // TWS closes on a client it cannot serve; the client reports it.
        auto close = s.close;
        sessions_.erase(it);
        close();
        return;
      }
      // The lower of the two maximums becomes the session's version: with 176 here and 178 from
      // the client, both sides use 176. It decides field counts and message layouts from here on.
      s.version = std::min(options_.max_version, range->max);
      write(s, Fields{num(s.version), connection_time()});
      continue;
    }
    record(fields, first_byte_ns);
    // The index is taken after record has done any trimming, so it points at this message's own
    // entry.
    const size_t at = received_.size() - 1;
    // The handler may erase the session, so s must not be used after this call; the loop looks it
    // up afresh.
    handle(id, s, fields);
    // Whatever the message drew is written (or queued) by now.
    if (at < answered_at_.size()) answered_at_[at] = steady_ns();
  }
}

// Checks run in a fixed order: numeric id, startApi, session started, pacing, field count.
// startApi and messages sent before it therefore do not count towards the rate limit, while
// malformed requests after it do.
void Gateway::handle(int id, Session& s, const Fields& f) {
  const auto msg = parse_int(f.empty() ? "" : f[0]);
  if (!msg) {
    bad_request(s, -1, "message id is not a number");
    return;
  }
  if (*msg == in::START_API) {
    start_api(id, s, f);
    return;
  }
  if (!s.started) {
    bad_request(s, -1, fmt::format("message {} before startApi", *msg));
    return;
  }
  if (!paced(id, s)) return;
  const size_t want = expected_fields(static_cast<int>(*msg), s.version);
  if (want != 0 && f.size() != want) {
    const int64_t req = f.size() > 2 ? parse_int(f[2]).value_or(-1) : -1;
    bad_request(s, req,
                fmt::format("message {} has {} fields, {} expected at version {}", *msg, f.size(),
                            want, s.version));
    return;
  }
  switch (*msg) {
    case in::REQ_IDS:
      write(s, Fields{"9", "1", num(next_order_id(s.client_id))});
      return;
    case in::REQ_MANAGED_ACCTS: {
      std::string list;
      for (const auto& a : accounts_) list += (list.empty() ? "" : ",") + a;
      write(s, Fields{"15", "1", list});
      return;
    }
    case in::REQ_CURRENT_TIME:
      write(s, Fields{"49", "1", num(market_.now_ms() / 1000)});
      return;
    case in::REQ_ACCOUNT_SUMMARY:
      account_summary(s, f);
      return;
    // The summary is sent once and no subscription is kept, so there is nothing to undo.
    case in::CANCEL_ACCOUNT_SUMMARY:
      return;
    case in::REQ_POSITIONS:
      // The flag makes on_market send later position changes to this session; cancelling clears
      // it.
      s.positions = true;
      ++position_requests_;
      send_positions(id);
      return;
    case in::CANCEL_POSITIONS:
      s.positions = false;
      return;
    case in::REQ_ALL_OPEN_ORDERS:
      open_orders(s, true);
      return;
    case in::REQ_OPEN_ORDERS:
      // Client id 0 also sees orders of other client ids here, while any other client gets just
      // its own.
      open_orders(s, s.client_id == 0);
      return;
    case in::REQ_AUTO_OPEN_ORDERS:
      if (s.client_id != 0) {
        error(s, -1, 327, "Can only bind orders with a client id of 0.");
      }
      return;
    case in::REQ_EXECUTIONS:
      executions(s, f);
      return;
    case in::PLACE_ORDER:
      place_order(s, f);
      return;
    case in::CANCEL_ORDER:
      cancel_order(s, f);
      return;
    case in::REQ_GLOBAL_CANCEL:
      // Walks a copy so that cancelling may alter the market's own order list during the loop. The
      // resulting statuses reach clients through on_market.
      for (const auto& o : std::vector<SimOrder>(market_.orders())) {
        if (o.state == OrderState::Working && is_tws_account(o.account)) {
          (void)market_.cancel(o.account, o.id);
        }
      }
      return;
    case in::REQ_PNL:
      pnl(s, f);
      return;
    case in::CANCEL_PNL:
      s.pnl.erase(parse_int(f[1]).value_or(-1));
      return;
    case in::REQ_MATCHING_SYMBOLS:
      matching_symbols(s, f);
      return;
    case in::REQ_CONTRACT_DETAILS:
      contract_details(s, f);
      return;
    case in::REQ_MKT_DATA:
      market_data(s, f);
      return;
    case in::CANCEL_MKT_DATA:
      cancel_market_data(s, f);
      return;
    case in::REQ_MARKET_DATA_TYPE: {
      const auto type = parse_int(f[2]);
      if (!type || *type < 1 || *type > 4) {
        bad_request(s, -1, fmt::format("market data type {:?}", f[2]));
        return;
      }
      // Takes effect on later market data requests; tickers already running are not changed.
      s.market_data_type = static_cast<int>(*type);
      return;
    }
    default:
      bad_request(s, -1, fmt::format("unknown message id {}", *msg));
  }
}

void Gateway::start_api(int id, Session& s, const Fields& f) {
  if (s.started) {
    bad_request(s, -1, "startApi sent twice");
    return;
  }
  const auto client = f.size() >= 3 ? parse_int(f[2]) : std::nullopt;
  if (f.size() != 4 || f[1] != "2" || !client) {
    bad_request(s, -1, "startApi must be 71|2|clientId|optionalCapabilities|");
    return;
  }
  // The session being started is in the map too, so the body runs at least once and reserved ids
  // are checked even when no other client is connected.
  for (const auto& [other_id, other] : sessions_) {
    if ((other_id != id && other.started && other.client_id == *client) ||
        occupied_client_ids_.count(*client) != 0) {
      // The error must go out before the close, or the client would see a dropped connection
      // without the reason.
      error(s, -1, 326,
            "Unable to connect as the client id is already in use. Retry with a unique client "
            "id.");
      auto close = s.close;
      sessions_.erase(id);
      close();
      return;
    }
  }
  s.started = true;
  s.client_id = *client;
  std::string list;
  for (const auto& a : accounts_) list += (list.empty() ? "" : ",") + a;
  write(s, Fields{"15", "1", list});
  // Clients commonly wait for this next valid id before they send orders, so it follows the
  // account list straight away.
  write(s, Fields{"9", "1", num(next_order_id(s.client_id))});
  error(s, -1, 2104, "Market data farm connection is OK:usfarm");
  error(s, -1, 2106, "HMDS data farm connection is OK:ushmds");
  error(s, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
  // TWS hands a client back its own working orders when it connects.
  for (const auto& o : market_.orders()) {
    // Orders entered in TWS carry client id 0, so a client connecting as 0 receives those as well.
    if (o.tws_client_id == s.client_id && o.state == OrderState::Working &&
        is_tws_account(o.account)) {
      if (const SymbolInfo* sym = market_.find_symbol(o.symbol)) {
        write(s, open_order_message(s.version, o, *sym));
        write(s, order_status_message(o));
      }
    }
  }
}

void Gateway::account_summary(Session& s, const Fields& f) {
  const auto req = parse_int(f[2]);
  if (!req) {
    bad_request(s, -1, "account summary request id");
    return;
  }
  std::vector<std::string> tags;
  size_t start = 0;
  const std::string& list = f[4];
  // Splits the tag list at commas and skips empty parts: "A,,B" yields A and B. The last part has
  // no comma, so the end of the string stands in for one.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) tags.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  auto money = [](double v) { return fmt::format("{:.2f}", v); };
  for (const auto& account : accounts_) {
    const SimMetrics m = market_.metrics(account);
    // Every value is formatted up front and the rows below pick by tag, so they follow the
    // client's order. Previous equity is equity less today's results: 10,500 with 300 open and 200
    // realized gives 10,000. The ratios fall back to 0 when equity is not positive, which avoids
    // dividing by zero.
    const std::map<std::string, std::string> values{
        {"AccountType", "INDIVIDUAL"},
        {"NetLiquidation", money(m.equity)},
        {"TotalCashValue", money(m.cash)},
        {"SettledCash", money(m.cash)},
        {"AccruedCash", money(0)},
        {"BuyingPower", money(m.buying_power)},
        {"EquityWithLoanValue", money(m.equity)},
        {"PreviousEquityWithLoanValue", money(m.equity - m.open_pl - m.realized_today)},
        {"GrossPositionValue", money(m.gross_position_value)},
        {"RegTEquity", money(m.equity)},
        {"RegTMargin", money(m.initial_margin)},
        {"SMA", money(std::max(0.0, m.available_funds))},
        {"InitMarginReq", money(m.initial_margin)},
        {"MaintMarginReq", money(m.maintenance_margin)},
        {"AvailableFunds", money(m.available_funds)},
        {"ExcessLiquidity", money(m.equity - m.maintenance_margin)},
        {"Cushion",
         fmt::format("{:.4f}", m.equity > 0 ? (m.equity - m.maintenance_margin) / m.equity : 0.0)},
        {"FullInitMarginReq", money(m.initial_margin)},
        {"FullMaintMarginReq", money(m.maintenance_margin)},
        {"FullAvailableFunds", money(m.available_funds)},
        {"FullExcessLiquidity", money(m.equity - m.maintenance_margin)},
        {"LookAheadNextChange", "0"},
        {"LookAheadInitMarginReq", money(m.initial_margin)},
        {"LookAheadMaintMarginReq", money(m.maintenance_margin)},
        {"LookAheadAvailableFunds", money(m.available_funds)},
        {"LookAheadExcessLiquidity", money(m.equity - m.maintenance_margin)},
        {"HighestSeverity", "0"},
        {"DayTradesRemaining", "-1"},
        {"Leverage", fmt::format("{:.2f}", m.equity > 0 ? m.gross_position_value / m.equity : 0.0)},
    };
    for (const auto& tag : tags) {
      if (tag.rfind("$LEDGER", 0) == 0) {
        // Ledger rows per currency; "$LEDGER:ALL" adds the BASE summary.
        std::vector<std::string> currencies{"USD"};
        if (tag == "$LEDGER:ALL") currencies.emplace_back("BASE");
        for (const auto& ccy : currencies) {
          // The simulated accounts hold one currency, so BASE rows repeat the USD amounts.
          const std::pair<const char*, double> ledger[] = {
              {"CashBalance", m.cash},
              {"TotalCashBalance", m.cash},
              {"NetLiquidationByCurrency", m.equity},
              {"StockMarketValue", m.gross_position_value},
              {"UnrealizedPnL", m.open_pl},
              {"RealizedPnL", m.realized_today},
          };
          for (const auto& [name, value] : ledger) {
            write(s, Fields{"63", "1", num(*req), account, name, money(value), ccy});
          }
        }
        continue;
      }
      auto v = values.find(tag);
      // Tags without a value here produce no row, and the end marker still follows.
      if (v == values.end()) continue;
      // Tags that are not money amounts go out with an empty currency.
      const std::string ccy = tag == "AccountType" || tag == "Cushion" || tag == "Leverage" ||
                                      tag == "HighestSeverity" || tag == "DayTradesRemaining" ||
                                      tag == "LookAheadNextChange"
                                  ? ""
                                  : "USD";
      write(s, Fields{"63", "1", num(*req), account, tag, v->second, ccy});
    }
  }
  write(s, Fields{"64", "1", num(*req)});
}

// The position list in the mode the control API set: at once, row by row
// with a pause between, or without its end marker.
void Gateway::send_positions(int id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // All rows are built before any is sent, so a paced list shows the positions as they were at the
  // request, even if trades happen during the pauses.
  std::vector<Fields> rows;
  for (const auto& p : market_.all_positions()) {
    if (!is_tws_account(p.account)) continue;
    if (const SymbolInfo* sym = market_.find_symbol(p.symbol)) {
      rows.push_back(position_message(p.account, *sym, p.quantity, p.average_price));
    }
  }
  for (const auto& x : extra_positions_) {
    rows.push_back(Fields{"61", "3", x.account, num(x.con_id), x.symbol, x.sec_type, x.expiry,
                          real(x.strike), x.right, x.multiplier, x.exchange, "USD", x.symbol,
                          x.symbol, decimal(x.quantity), real(x.average_cost)});
  }
  if (positions_mode_.end) rows.push_back(Fields{"62", "1"});
  // Without a scheduler the pace cannot be kept, so the rows go out at once.
  if (positions_mode_.pace_ms <= 0 || !schedule_) {
    for (const auto& row : rows) write(it->second, row);
    return;
  }
  const auto pace = std::chrono::milliseconds(positions_mode_.pace_ms);
  for (size_t i = 0; i < rows.size(); ++i) {
    // With a pace of 50 ms, three rows leave after 50, 100 and 150 ms, the end marker included as
    // the last row. The callback keeps the id and its own copy of the row, because the session may
    // have closed by then.
    schedule_(pace * static_cast<int>(i + 1), [this, id, row = rows[i]] {
      auto found = sessions_.find(id);
      if (found != sessions_.end()) write(found->second, row);
    });
  }
}

void Gateway::open_orders(Session& s, bool all) {
  for (const auto& o : market_.orders()) {
    if (o.state != OrderState::Working || !is_tws_account(o.account)) continue;
    if (!all && o.tws_client_id != s.client_id) continue;
    if (const SymbolInfo* sym = market_.find_symbol(o.symbol)) {
      write(s, open_order_message(s.version, o, *sym));
      write(s, order_status_message(o));
    }
  }
  // Sent even when no order matched, so the client knows the list is complete.
  write(s, Fields{"53", "1"});
}

void Gateway::place_order(Session& s, const Fields& f) {
  auto decoded = decode_place_order(f, s.version);
  if (!decoded) {
    const int64_t id = f.size() > 1 ? parse_int(f[1]).value_or(-1) : -1;
    bad_request(s, id, decoded.error().text());
    return;
  }
  const PlacedOrder& p = *decoded;
  // Orders are found by client id and order id together. A modification passes on just the
  // quantity and limit price; the other fields of the message are not applied.
  if (const SimOrder* existing = market_.find_tws_order(s.client_id, p.order_id)) {
    // The same id again modifies the order, as TWS does.
    if (existing->state != OrderState::Working) {
      error(s, p.order_id, 103, "Duplicate order id");
      return;
    }
    auto modified = market_.modify(existing->id, p.quantity, p.limit_price);
    if (!modified) error(s, p.order_id, 201, "Order rejected - reason:" + modified.error().text());
    return;
  }
  // Catches ids whose orders were rejected earlier and so are unknown to the market. Ids below 1
  // are refused because 0 marks TWS's own orders.
  if (s.order_ids.count(p.order_id) != 0 || p.order_id < 1) {
    error(s, p.order_id, 103, "Duplicate order id");
    return;
  }
  // Ids must rise but may leave gaps: once 7 is used, 5 is refused while 8 and 20 are accepted.
  if (p.order_id < next_order_id(s.client_id)) {
    error(s, p.order_id, 103, "Duplicate order id");
    return;
  }
  // The id is used up before the remaining checks, so a client must retry a rejected order under a
  // higher id.
  s.order_ids.insert(p.order_id);
  // TWS rejects many orders with an error message alone: no openOrder, no
  // orderStatus.
  if (reject_next_) {
    auto [code, text] = *reject_next_;
    // Cleared on use, so a prepared rejection hits one new order; modifications return earlier and
    // do not consume it.
    reject_next_.reset();
    error(s, p.order_id, code, text);
    return;
  }
  const SymbolInfo* sym = market_.find_symbol(p.symbol);
  // The contract id is a fallback for when the symbol is unknown; a known symbol wins over it.
  if (sym == nullptr && p.con_id != 0) {
    for (const auto& candidate : market_.symbols()) {
      if (candidate.instrument_id == p.con_id) sym = &candidate;
    }
  }
  if (sym == nullptr || (p.sec_type != "STK" && !p.sec_type.empty())) {
    error(s, p.order_id, 200, "No security definition has been found for the request");
    return;
  }
  std::string account = p.account;
  if (account.empty()) account = accounts_.front();
  if (!is_tws_account(account)) {
    error(s, p.order_id, 321,
          fmt::format("Error validating request.-'bN' : cause - Invalid account {}", account));
    return;
  }
  // Other order types may carry a limit price in the message, but it is neither checked nor used.
  if (p.limit_price && (p.order_type == "LMT" || p.order_type == "STP LMT")) {
    if (!on_tick(*p.limit_price)) {
      error(s, p.order_id, 110,
            "The price does not conform to the minimum price variation for this contract.");
      return;
    }
    // The band is a fraction of the last price: 0.1 with a last price of 200 allows a distance of
    // 20, so 219 passes and 221 is rejected. A band of zero, or no last price, turns the check
    // off.
    if (price_band_ > 0 && sym->last > 0 &&
        std::fabs(*p.limit_price - sym->last) > price_band_ * sym->last) {
      error(s, p.order_id, 201,
            fmt::format("Order rejected - reason:The price {} is too far from the market "
                        "price {}",
                        real(*p.limit_price), real(sym->last)));
      return;
    }
  }
  OrderTicket t;
  t.account = account;
  t.symbol = sym->symbol;
  // The market knows one selling side, so a short sale is placed as a plain SELL.
  t.side = p.action == "SSHORT" ? "SELL" : p.action;
  t.quantity = p.quantity;
  t.tif = p.tif.empty() ? "DAY" : p.tif;
  t.client_order_id = p.order_ref;
  // This pair of ids lets find_tws_order locate the order later and lets on_market route its
  // updates back to the client that placed it.
  t.tws_order_id = p.order_id;
  t.tws_client_id = s.client_id;
  if (p.order_type == "MKT") {
    t.type = "MARKET";
  } else if (p.order_type == "LMT") {
    t.type = "LIMIT";
    t.limit_price = p.limit_price;
  } else if (p.order_type == "STP LMT") {
    t.type = "STOP_LIMIT";
    t.limit_price = p.limit_price;
  } else {
    error(s, p.order_id, 387, fmt::format("Unsupported order type {}", p.order_type));
    return;
  }
  // A what-if order passes the same checks and uses up its id, but stops at validation and places
  // nothing.
  if (p.what_if) {
    auto valid = market_.validate(t);
    if (!valid) error(s, p.order_id, 201, "Order rejected - reason:" + valid.error().text());
    return;
  }
  auto placed = market_.place(t);
  // Success writes nothing here; openOrder and orderStatus come from on_market when the market
  // reports the change.
  if (!placed) error(s, p.order_id, 201, "Order rejected - reason:" + placed.error().text());
}

void Gateway::cancel_order(Session& s, const Fields& f) {
  const auto id = parse_int(f[2]);
  // The lookup includes the session's client id, so a client can cancel just its own orders; an
  // order of another client is reported as not found.
  const SimOrder* o = id ? market_.find_tws_order(s.client_id, *id) : nullptr;
  if (o == nullptr || o->state != OrderState::Working) {
    error(s, id.value_or(-1), 10147,
          fmt::format("OrderId {} that needs to be cancelled is not found.", id.value_or(-1)));
    return;
  }
  const int64_t tws_id = *id;
  (void)market_.cancel(o->account, o->id);
  // TWS confirms a cancel with code 202 in its error message, so this is the success answer.
  error(s, tws_id, 202, "Order Canceled - reason:");
}

void Gateway::executions(Session& s, const Fields& f) {
  const auto req = parse_int(f[2]).value_or(-1);
  for (const auto& o : market_.orders()) {
    // TWS reports every fill of the day on the login's accounts, orders
    // entered in TWS or by another client included (their order id is 0;
    // the permId names them).
    if (o.state != OrderState::Filled || !is_tws_account(o.account)) continue;
    if (const SymbolInfo* sym = market_.find_symbol(o.symbol)) {
      // Built from the market's order id in the same way as in on_market, so a fill seen live and
      // requested again has the same execution id. Order 26 gives 0000e0d5.0000001a.01.01.
      const std::string exec_id = fmt::format("0000e0d5.{:08x}.01.01", o.id);
      Fields e = exec_details_message(s.version, o, *sym, exec_id);
      // Puts the request id in its field, so the client can tell these rows from live fills, which
      // keep the value the message builder wrote.
      e[1] = num(req);
      write(s, e);
      write(s, commission_message(o, exec_id));
    }
  }
  write(s, Fields{"55", "1", num(req)});
}

void Gateway::contract_details(Session& s, const Fields& f) {
  const auto req = parse_int(f[2]).value_or(-1);
  const auto con_id = parse_int(f[3]).value_or(0);
  const std::string& symbol = f[4];
  const std::string& sec_type = f[5];
  const std::string& currency = f[12];
  const SymbolInfo* found = nullptr;
  for (const auto& sym : market_.symbols()) {
    // A non-zero contract id decides alone and the symbol is ignored; the symbol counts when the
    // id is zero or unreadable.
    if ((con_id != 0 && sym.instrument_id == con_id) || (con_id == 0 && sym.symbol == symbol)) {
      found = &sym;
    }
  }
  // Empty security type and currency act as wildcards; otherwise they must be STK and USD.
  if (found == nullptr || (!sec_type.empty() && sec_type != "STK") ||
      (!currency.empty() && currency != "USD")) {
    error(s, req, 200, "No security definition has been found for the request");
    return;
  }
  write(s, contract_data_message(s.version, req, *found));
  write(s, Fields{"52", "1", num(req)});
}

void Gateway::matching_symbols(Session& s, const Fields& f) {
  const auto req = parse_int(f[1]).value_or(-1);
  const std::string pattern = upper(f[2]);
  std::vector<const SymbolInfo*> hits;
  for (const auto& sym : market_.symbols()) {
    // Matches the start of the symbol or any part of the description, the latter without regard to
    // case. An empty pattern matches nothing, and the reply then carries a count of zero.
    if (!pattern.empty() && (sym.symbol.rfind(pattern, 0) == 0 ||
                             upper(sym.description).find(pattern) != std::string::npos)) {
      hits.push_back(&sym);
    }
  }
  Fields out{"79", num(req), num(static_cast<int64_t>(hits.size()))};
  for (const SymbolInfo* sym : hits) {
    const Fields item{
        num(sym->instrument_id), sym->symbol, "STK", sym->exchange, "USD", "2", "CFD", "OPT"};
    out.insert(out.end(), item.begin(), item.end());
    // From version 176 each item has two more fields. Clients read items by position, so leaving
    // them out would shift everything after the first item.
    if (s.version >= 176) {
      out.push_back(sym->description);
      out.emplace_back("");
    }
  }
  write(s, out);
}

void Gateway::market_data(Session& s, const Fields& f) {
  const auto ticker = f.size() > 2 ? parse_int(f[2]) : std::nullopt;
  // 20 fields for a plain contract, 23 with a delta-neutral contract.
  const bool dn = f.size() > 15 && f[15] == "1";
  // The size test comes before f[1] is read, and the exact count at the end keeps the later
  // indexes in bounds.
  if (f.size() < 3 || f[1] != "11" || !ticker || f.size() != (dn ? 23u : 20u)) {
    bad_request(s, ticker.value_or(-1),
                fmt::format("reqMktData has {} fields, 20 expected", f.size()));
    return;
  }
  if (f[4] == "BAG") {
    bad_request(s, *ticker, "combo market data is not simulated");
    return;
  }
  if (s.tickers.count(*ticker) != 0) {
    error(s, *ticker, 322, "Error processing request.-'bO' : cause - Duplicate ticker id");
    return;
  }
  const auto con_id = parse_int(f[3]).value_or(0);
  const SymbolInfo* sym = nullptr;
  for (const auto& candidate : market_.symbols()) {
    if ((con_id != 0 && candidate.instrument_id == con_id) ||
        (con_id == 0 && candidate.symbol == f[4])) {
      sym = &candidate;
    }
  }
  if (sym == nullptr || (f[5] != "STK" && !f[5].empty())) {
    error(s, *ticker, 200, "No security definition has been found for the request");
    return;
  }
  // The delta-neutral contract adds three fields ahead of this block, moving it from 16 to 19; in
  // both layouts four fields remain from here.
  const size_t tail = dn ? 19 : 16;  // genericTickList, snapshot, regulatorySnapshot, options
  const bool snapshot = f[tail + 1] == "1" || f[tail + 2] == "1";
  const bool live = delayed_only_.count(sym->symbol) == 0;
  Ticker t{sym->symbol, !live};
  // Types 3 and 4 ask for delayed data. A client on type 1 or 2 gets error 354 for a delayed-only
  // symbol, and no ticker is kept.
  if (!live && s.market_data_type < 3) {
    error(s, *ticker, 354,
          "Requested market data is not subscribed. Check API status by selecting the Account "
          "menu then under Management choose Market Data Subscription Manager and/or enable "
          "delayed data.");
    return;
  }
  // The data type goes out ahead of the ticks, so the client knows whether live or delayed values
  // follow.
  if (live) {
    write(s, Fields{"81", num(*ticker), "0.01", "a6", "3"});
    write(s, Fields{"58", "1", num(*ticker), "1"});
  } else {
    write(s, Fields{"58", "1", num(*ticker), "3"});
    error(s, *ticker, 10167,
          "Requested market data is not subscribed. Displaying delayed market data.");
  }
  send_ticks(s, *ticker, t, true);
  if (snapshot) {
    // A snapshot ends here and is not stored, so later quotes do not reach it and its ticker id
    // can be used again.
    write(s, Fields{"57", "1", num(*ticker)});
    return;
  }
  s.tickers[*ticker] = t;
}

// Sends the symbol's current values under the live or the delayed tick numbers. Sizes are fixed,
// while prices and volume come from the market. An unknown symbol sends nothing.
void Gateway::send_ticks(Session& s, int64_t ticker, const Ticker& t, bool initial) {
  const SymbolInfo* sym = market_.find_symbol(t.symbol);
  if (sym == nullptr) return;
  const int bid = t.delayed ? 66 : 1;
  const int ask = t.delayed ? 67 : 2;
  const int last = t.delayed ? 68 : 4;
  const int bid_size = t.delayed ? 69 : 0;
  const int ask_size = t.delayed ? 70 : 3;
  const int last_size = t.delayed ? 71 : 5;
  const std::string id = num(ticker);
  write(s, Fields{"1", "6", id, num(bid), real(sym->bid), "300", "1"});
  write(s, Fields{"2", "6", id, num(bid_size), "300"});
  write(s, Fields{"1", "6", id, num(ask), real(sym->ask), "200", "1"});
  write(s, Fields{"2", "6", id, num(ask_size), "200"});
  write(s, Fields{"1", "6", id, num(last), real(sym->last), "100", "0"});
  write(s, Fields{"2", "6", id, num(last_size), "100"});
  // Volume goes out in hundreds of shares: 250,000 becomes 2500.
  write(s, Fields{"2", "6", id, t.delayed ? "74" : "8", num(sym->volume / 100)});
  // The closing price and the last trade time are sent once per request; the closing price takes
  // the value of the last price.
  if (initial) {
    write(s, Fields{"1", "6", id, t.delayed ? "75" : "9", real(sym->last), "0", "0"});
    write(s, Fields{"46", "6", id, t.delayed ? "88" : "45", num(sym->time_ms / 1000)});
  }
}

void Gateway::cancel_market_data(Session& s, const Fields& f) {
  const auto ticker = parse_int(f[2]);
  if (f[1] != "1" && f[1] != "2") {
    bad_request(s, ticker.value_or(-1), "cancelMktData version");
    return;
  }
  // erase both ends the ticker and tells whether it existed, so a second cancel draws error 300.
  if (!ticker || s.tickers.erase(*ticker) == 0) {
    error(s, ticker.value_or(-1), 300,
          fmt::format("Can't find EId with tickerId:{}", ticker.value_or(-1)));
  }
}

void Gateway::pnl(Session& s, const Fields& f) {
  const auto req = parse_int(f[1]);
  if (!req) {
    bad_request(s, -1, "reqPnL request id");
    return;
  }
  if (!is_tws_account(f[2])) {
    error(s, *req, 321,
          fmt::format("Error validating request.-'bN' : cause - Invalid account {}", f[2]));
    return;
  }
  // Stored even while P&L messages are switched off, so updates start once they are switched on
  // again. Reusing a request id replaces its account.
  s.pnl[*req] = f[2];
  if (!pnl_off_) send_pnl(s, *req, f[2]);
}

void Gateway::send_pnl(Session& s, int64_t req_id, const std::string& account) {
  const SimMetrics m = market_.metrics(account);
  // Whole cents, as TWS reports money: no binary noise in the last digits.
  auto cents = [](double v) { return real(std::round(v * 100.0) / 100.0); };
  // The largest double is how TWS marks a value that is not set, so clients see a reply without
  // figures.
  if (pnl_unset_) {
    write(s, Fields{"94", num(req_id), DBL_MAX_TEXT, DBL_MAX_TEXT, DBL_MAX_TEXT});
    return;
  }
  // The first figure, daily P&L, is realized plus open: 120 realized and 30.50 open give 150.5.
  write(s, Fields{"94", num(req_id), cents(m.realized_today + m.open_pl), cents(m.open_pl),
                  cents(m.realized_today)});
}

void Gateway::on_market(const MarketChange& change) {
  if (sessions_.empty()) return;
  // Handlers below write to sessions only; nothing removes one meanwhile.
  switch (change.kind) {
    case MarketChange::Kind::Quote:
      for (auto& [id, s] : sessions_) {
        for (const auto& [ticker, t] : s.tickers) {
          // The initial flag is false, so updates leave out the closing price and trade time.
          if (t.symbol == change.key) send_ticks(s, ticker, t, false);
        }
      }
      return;
    case MarketChange::Kind::Order: {
      const SimOrder* o = market_.find_order(change.id);
      const bool manual = o != nullptr && manual_orders_.count(o->id) != 0;
      // Orders with no TWS order id that were not entered by hand here belong to other ways into
      // the market, and TWS clients do not hear of them.
      if (o == nullptr || (o->tws_order_id == 0 && !manual) || !is_tws_account(o->account)) {
        return;
      }
      const SymbolInfo* sym = market_.find_symbol(o->symbol);
      if (sym == nullptr) return;
      for (auto& [id, s] : sessions_) {
        // An order goes to the client that placed it and to client 0. Manual orders carry client
        // id 0, so just that client sees them.
        if (!s.started || (s.client_id != o->tws_client_id && s.client_id != 0)) continue;
        write(s, open_order_message(s.version, *o, *sym));
        write(s, order_status_message(*o));
        // The execution and its commission follow the status, both under one execution id so the
        // client can pair them.
        if (o->state == OrderState::Filled) {
          const std::string exec_id = fmt::format("0000e0d5.{:08x}.01.01", o->id);
          write(s, exec_details_message(s.version, *o, *sym, exec_id));
          write(s, commission_message(*o, exec_id));
        }
      }
      return;
    }
    case MarketChange::Kind::Positions: {
      if (!is_tws_account(change.key)) return;
      for (auto& [id, s] : sessions_) {
        if (!s.positions) continue;
        // The change names the account but not the symbol, so every symbol is looked at again.
        // After buying and selling 100 shares no position is found, the quantity stays 0, and the
        // recorded fill still gets the row sent. A symbol without position or fill sends nothing.
        for (const auto& sym : market_.symbols()) {
          double qty = 0;
          double avg = 0;
          for (const auto& p : market_.all_positions()) {
            if (p.account == change.key && p.symbol == sym.symbol) {
              qty = p.quantity;
              avg = p.average_price;
            }
          }
          // TWS reports a closed position once with quantity 0; only touched
          // symbols are sent, so compare against orders of this account.
          const bool touched = qty != 0 || market_.has_fill(change.key, sym.symbol);
          if (touched) write(s, position_message(change.key, sym, qty, avg));
        }
      }
      return;
    }
    case MarketChange::Kind::Metrics:
      if (pnl_off_) return;
      for (auto& [id, s] : sessions_) {
        for (const auto& [req, account] : s.pnl) {
          if (account == change.key) send_pnl(s, req, account);
        }
      }
      return;
    case MarketChange::Kind::Locate:
      return;
  }
}

}  // namespace quorell::sim::tws
