// The simulator's small market (see market.hpp). Runs on the I/O thread only.
#include "market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace quorell::sim {

namespace {

// Simulates a small broker in memory: quotes, accounts, orders, positions and locates. An order
// passes validate and place, rests in orders_ while Working, and try_fill completes it in one go
// once the quote allows, with apply_fill moving cash and positions. Quotes change in tick and
// set_quote, which then run match_symbol over the resting orders. Listeners hear of changes
// synchronously through notify, on the caller's stack, so they may call back into the market
// before the notifying method has finished.
int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_final(OrderState state) { return state != OrderState::Working; }

}  // namespace

// Rounds to the nearest cent with halves away from zero, so 0.048 becomes 0.05.
double round_cents(double price) { return std::round(price * 100.0) / 100.0; }

// An empty clock falls back to system time; passing one gives the caller control over the
// timestamps of orders, quotes, positions and locates.
Market::Market(uint64_t seed, bool quiet, Clock clock)
    : seed_(seed),
      quiet_(quiet),
      clock_(clock ? std::move(clock) : Clock(system_now_ms)),
      rng_(seed) {
  const int64_t now = clock_();
  symbols_ = {
      {"AAPL", 265598, "Apple Inc.", "NASDAQ", 189.98, 190.02, 190.00, 1200, now},
      {"MSFT", 272093, "Microsoft Corporation", "NASDAQ", 420.10, 420.14, 420.12, 900, now},
      {"TSLA", 76792991, "Tesla, Inc.", "NASDAQ", 245.50, 245.56, 245.53, 3100, now},
      {"SPY", 756733, "SPDR S&P 500 ETF Trust", "ARCA", 575.20, 575.21, 575.21, 8800, now},
  };
  accounts_ = {
      {"SIM-PAPER-1", "SIMP1", true, false, 100000.0, 0.0},
      {"SIM-LIVE-1", "SIML1", false, false, 25000.0, 0.0},
      {"DU1234567", "DU1234567", true, true, 100000.0, 0.0},
      {"U7654321", "U7654321", false, true, 25000.0, 0.0},
  };
}

// The pointer refers into symbols_, which is filled in the constructor and afterwards edited in
// place, so it stays usable across price changes and shows the new prices.
const SymbolInfo* Market::find_symbol(const std::string& symbol) const {
  for (const auto& s : symbols_) {
    if (s.symbol == symbol) return &s;
  }
  return nullptr;
}

const SimAccount* Market::find_account(const std::string& id) const {
  for (const auto& a : accounts_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

SimAccount* Market::account_by_id(const std::string& id) {
  for (auto& a : accounts_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Orders are appended with ever-growing ids and never removed, so the list
// stays sorted by id and a lookup is a binary search: with thousands of
// orders resting, walking them all made every order's answer slower.
namespace {

// One template serves the const and the mutable lookup. lower_bound stops at the first id not
// below the wanted one: with ids 1, 2 and 4 a search for 3 lands on 4, and the equality check
// turns that into nullptr. This relies on new orders being appended with the next id from
// next_order_id_.
template <typename Orders>
auto* order_in(Orders& orders, int64_t id) {
  auto it = std::lower_bound(orders.begin(), orders.end(), id,
                             [](const SimOrder& o, int64_t wanted) { return o.id < wanted; });
  return it != orders.end() && it->id == id ? &*it : nullptr;
}

}  // namespace

const SimOrder* Market::find_order(int64_t id) const { return order_in(orders_, id); }

SimOrder* Market::order_by_id(int64_t id) { return order_in(orders_, id); }

const SimOrder* Market::find_tws_order(int64_t client_id, int64_t order_id) const {
  // 0 marks an order that came without a TWS id; place leaves such orders out of the index.
  if (order_id == 0) return nullptr;
  auto it = tws_orders_.find({client_id, order_id});
  return it != tws_orders_.end() ? find_order(it->second) : nullptr;
}

// Stays true after the position is closed, because fills are added to filled_ and not taken out
// again. Prefilled orders marked as filled count too.
bool Market::has_fill(const std::string& account, const std::string& symbol) const {
  return filled_.count({account, symbol}) != 0;
}

// 0 means the client has placed no order with an order id.
int64_t Market::highest_tws_order_id(int64_t client_id) const {
  auto it = tws_highest_.find(client_id);
  return it != tws_highest_.end() ? it->second : 0;
}

const SimLocate* Market::find_locate(int64_t id) const {
  for (const auto& l : locates_) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

std::vector<SimPosition> Market::positions(const std::string& account) const {
  std::vector<SimPosition> out;
  for (const auto& p : positions_) {
    if (p.account == account) out.push_back(p);
  }
  return out;
}

// Computes everything from cash, positions and last prices on each call, so nothing can go stale.
// Example: 100000 cash buys 100 AAPL at 190.02, leaving 80998. With last at 190.00 the market
// value is 19000, equity 99998, open P&L -2, initial margin 9500, available funds 90498 and buying
// power 180996. An unknown account gets default metrics.
SimMetrics Market::metrics(const std::string& account) const {
  SimMetrics m;
  const SimAccount* acct = find_account(account);
  if (acct == nullptr) return m;
  double market_value = 0;
  for (const auto& p : positions_) {
    if (p.account != account) continue;
    const SymbolInfo* s = find_symbol(p.symbol);
    // A symbol without a quote is marked at its own average price, which makes its open P&L zero.
    const double mark = s != nullptr ? s->last : p.average_price;
    // Quantity is signed, so a short position lowers the market value and offsets the cash its
    // sale brought in.
    market_value += p.quantity * mark;
    m.gross_position_value += std::abs(p.quantity) * mark;
    m.open_pl += p.quantity * (mark - p.average_price);
  }
  m.cash = acct->cash;
  m.realized_today = acct->realized_today;
  m.equity = acct->cash + market_value;
  m.initial_margin = 0.5 * m.gross_position_value;
  m.maintenance_margin = 0.25 * m.gross_position_value;
  m.available_funds = m.equity - m.initial_margin;
  // Available funds can go negative when the margin exceeds equity; buying power stops at zero.
  m.buying_power = std::max(0.0, m.available_funds * 2.0);
  return m;
}

void Market::subscribe(std::function<void(const MarketChange&)> listener) {
  listeners_.push_back(std::move(listener));
}

// Calls the listeners one after another in the order they subscribed and returns when the last is
// done. Callers write their state first, so a listener that reads the market sees the change it is
// told about.
void Market::notify(MarketChange::Kind kind, const std::string& key, int64_t id) {
  const MarketChange change{kind, key, id};
  for (const auto& l : listeners_) l(change);
}

// Runs before place writes anything, so a refused ticket uses up no order id and reaches no
// listener.
Result<void> Market::validate(const OrderTicket& t) const {
  if (find_account(t.account) == nullptr) {
    return fail(Error::http(fmt::format("Unknown account {}", t.account)));
  }
  const SymbolInfo* quote = find_symbol(t.symbol);
  if (quote == nullptr) return fail(Error::http(fmt::format("Unknown symbol {}", t.symbol)));
  if (t.side != "BUY" && t.side != "SELL") {
    return fail(Error::http(fmt::format("Invalid order side {}", t.side)));
  }
  // NaN compares false with everything, so the <= 0 test alone would let it through.
  if (!std::isfinite(t.quantity) || t.quantity <= 0) {
    return fail(Error::http("Quantity must be positive"));
  }
  const bool limited = t.type == "LIMIT" || t.type == "STOP_LIMIT";
  if (t.type != "MARKET" && !limited) {
    return fail(Error::http(fmt::format("Unsupported order type {}", t.type)));
  }
  // Has to come before the next check, which dereferences the price.
  if (limited && !t.limit_price) {
    return fail(Error::http(fmt::format("Limit price required for {} orders", t.type)));
  }
  if (limited && (!std::isfinite(*t.limit_price) || *t.limit_price <= 0)) {
    return fail(Error::http("Limit price must be positive"));
  }
  return {};
}

Result<int64_t> Market::place(const OrderTicket& t) {
  if (auto valid = validate(t); !valid) return fail(valid.error());
  const SymbolInfo* quote = find_symbol(t.symbol);
  const bool limited = t.type == "LIMIT" || t.type == "STOP_LIMIT";
  SimOrder order;
  order.id = next_order_id_++;
  order.account = t.account;
  order.symbol = t.symbol;
  order.side = t.side;
  order.type = t.type;
  order.tif = t.tif.empty() ? "DAY" : t.tif;
  order.quantity = t.quantity;
  // try_fill treats a limit price as a bound whatever the order type, so a price sent along with a
  // market order is dropped here.
  if (limited) order.limit_price = t.limit_price;
  order.client_order_id = t.client_order_id;
  order.position_effect = t.position_effect.empty() ? "OPENING" : t.position_effect;
  order.route = t.route;
  order.created_ms = clock_();
  order.modified_ms = order.created_ms;
  order.tws_order_id = t.tws_order_id;
  order.tws_client_id = t.tws_client_id;
  orders_.push_back(order);
  const int64_t id = order.id;
  if (order.tws_order_id != 0) {
    // The first order with a client's order id keeps it, as TWS answers a
    // repeated id by modifying that order.
    tws_orders_.emplace(std::pair{order.tws_client_id, order.tws_order_id}, id);
    // A client's first order creates the entry at 0, and max keeps it from falling when a lower id
    // arrives later.
    int64_t& highest = tws_highest_[order.tws_client_id];
    highest = std::max(highest, order.tws_order_id);
  }
  // Every order is seen working first, so each version reaches the client.
  notify(MarketChange::Kind::Order, t.account, id);
  // The listeners have just run and may have placed orders of their own, which can move the
  // elements of orders_, so the order is found again by id.
  SimOrder* placed = order_by_id(id);
  try_fill(*placed, *quote);
  return id;
}

Result<int64_t> Market::modify(int64_t order_id, double quantity,
                               std::optional<double> limit_price) {
  SimOrder* o = order_by_id(order_id);
  if (o == nullptr) return fail(Error::http(fmt::format("Unknown order {}", order_id)));
  if (is_final(o->state)) {
    return fail(Error::http(fmt::format("Order {} can no longer be modified", order_id)));
  }
  if (!std::isfinite(quantity) || quantity <= 0) {
    return fail(Error::http("Quantity must be positive"));
  }
  o->quantity = quantity;
  // A price is replaced but not added: a market order stays without one, and leaving out the new
  // price keeps the old.
  if (o->limit_price && limit_price) o->limit_price = limit_price;
  o->version += 1;
  o->modified_ms = clock_();
  const std::string account = o->account;
  notify(MarketChange::Kind::Order, account, order_id);
  if (const SymbolInfo* q = find_symbol(o->symbol)) try_fill(*order_by_id(order_id), *q);
  return order_id;
}

Result<void> Market::cancel(const std::string& account, int64_t order_id) {
  SimOrder* o = order_by_id(order_id);
  // An empty account skips the ownership check. An order of another account gets the same answer
  // as an unknown id.
  if (o == nullptr || (!account.empty() && o->account != account)) {
    return fail(Error::http(fmt::format("Order {} not found", order_id)));
  }
  if (is_final(o->state)) {
    return fail(Error::http(fmt::format("Order {} is already final", order_id)));
  }
  o->state = OrderState::Cancelled;
  o->version += 1;
  o->modified_ms = clock_();
  notify(MarketChange::Kind::Order, o->account, order_id);
  return {};
}

Result<int64_t> Market::close_position(const std::string& account, const std::string& code,
                                       const std::string& symbol,
                                       const std::string& client_order_id) {
  const SimPosition* found = nullptr;
  for (const auto& p : positions_) {
    if (p.code == code && (account.empty() || p.account == account)) found = &p;
  }
  if (found == nullptr) return fail(Error::http(fmt::format("Position {} not found", code)));
  if (found->symbol != symbol) {
    return fail(Error::http(fmt::format("Position {} is not a {} position", code, symbol)));
  }
  // The ticket copies what it needs from the position, because the fill inside place can erase the
  // entry that found points to.
  OrderTicket t;
  t.account = found->account;
  t.symbol = found->symbol;
  // A position of 100 is closed by selling 100, one of -50 by buying 50.
  t.side = found->quantity > 0 ? "SELL" : "BUY";
  t.type = "MARKET";
  t.quantity = std::abs(found->quantity);
  t.client_order_id = client_order_id;
  t.position_effect = "CLOSING";
  return place(t);
}

// Fills the whole remainder at one price or does nothing. A buyer pays the ask and a seller
// receives the bid, even when the limit is better: a BUY limited to 190.05 fills at an ask of
// 190.02, while a SELL limited to 190.00 rests at a bid of 189.98.
void Market::try_fill(SimOrder& order, const SymbolInfo& quote) {
  if (order.state != OrderState::Working) return;
  const bool buy = order.side == "BUY";
  const double touch = buy ? quote.ask : quote.bid;
  if (touch <= 0) return;
  if (order.limit_price) {
    if (buy && touch > *order.limit_price) return;
    if (!buy && touch < *order.limit_price) return;
  }
  const double quantity = order.quantity - order.filled;
  order.filled = order.quantity;
  order.average_price = touch;
  order.state = OrderState::Filled;
  order.version += 1;
  order.modified_ms = clock_();
  order.last_fill_ms = order.modified_ms;
  // Written before any listener is told, so has_fill already agrees with the order's new state.
  filled_.emplace(order.account, order.symbol);
  const SimOrder copy = order;  // apply_fill may grow other vectors
  apply_fill(copy, quantity, touch);
  // Sent after cash and positions are settled, so a listener that reads metrics() on the order
  // change sees the finished fill.
  notify(MarketChange::Kind::Order, copy.account, copy.id);
  notify(MarketChange::Kind::Positions, copy.account);
  notify(MarketChange::Kind::Metrics, copy.account);
}

// Books one fill into the account's cash and its single position per symbol. There are three
// cases: no position yet opens one, a fill in the same direction averages the price, and an
// opposite fill realizes profit or loss and may close or flip the position.
void Market::apply_fill(const SimOrder& order, double quantity, double price) {
  const double signed_qty = order.side == "BUY" ? quantity : -quantity;
  SimAccount* acct = account_by_id(order.account);
  if (acct != nullptr) acct->cash -= signed_qty * price;
  auto it = std::find_if(positions_.begin(), positions_.end(), [&](const SimPosition& p) {
    return p.account == order.account && p.symbol == order.symbol;
  });
  const int64_t now = clock_();
  if (it == positions_.end()) {
    SimPosition p;
    p.account = order.account;
    p.symbol = order.symbol;
    // A symbol bought again after a full close gets a new code, while a position that flips sides
    // keeps its old one.
    p.code = std::to_string(next_position_code_++);
    p.quantity = signed_qty;
    p.average_price = price;
    p.opened_ms = now;
    p.modified_ms = now;
    positions_.push_back(p);
    return;
  }
  SimPosition& p = *it;
  const bool same_direction = (p.quantity > 0) == (signed_qty > 0);
  if (same_direction) {
    const double total = std::abs(p.quantity) + quantity;
    // Averages by size: 100 held at 10 plus 50 bought at 13 gives (1000 + 650) / 150 = 11.
    p.average_price = (std::abs(p.quantity) * p.average_price + quantity * price) / total;
    p.quantity += signed_qty;
  } else {
    // Only the part that offsets the holding is realized. Selling 150 at 12 against 100 held at 10
    // closes 100, realizes 200 and leaves -50. For a short, direction is -1, so buying back 40 at
    // 9 what was sold at 10 realizes +40.
    const double closed = std::min(std::abs(p.quantity), quantity);
    const double direction = p.quantity > 0 ? 1.0 : -1.0;
    if (acct != nullptr) acct->realized_today += closed * (price - p.average_price) * direction;
    const double remaining = p.quantity + signed_qty;
    // Fractional quantities can leave a rounding residue, as 0.3 - 0.1 - 0.2 does in doubles, so a
    // tiny remainder counts as closed.
    if (std::abs(remaining) < 1e-9) {
      positions_.erase(it);
      return;
    }
    // After a flip the remainder was opened entirely by this fill, so it takes the fill price. A
    // partial close keeps the old average.
    if ((remaining > 0) != (p.quantity > 0)) p.average_price = price;  // flipped sides
    p.quantity = remaining;
  }
  p.modified_ms = now;
}

void Market::match_symbol(const std::string& symbol) {
  const SymbolInfo* quote = find_symbol(symbol);
  if (quote == nullptr) return;
  // The ids are collected first because a fill notifies listeners, and an order placed from there
  // would grow orders_ during the walk. try_fill checks the state again, so an order cancelled in
  // the meantime is skipped.
  std::vector<int64_t> ids;
  for (const auto& o : orders_) {
    if (o.symbol == symbol && o.state == OrderState::Working) ids.push_back(o.id);
  }
  for (int64_t id : ids) {
    if (SimOrder* o = order_by_id(id)) try_fill(*o, *quote);
  }
}

// Moves every symbol one random step, then announces quotes and matches orders. A quiet market
// returns before drawing a number, so its prices change through set_quote alone.
void Market::tick() {
  if (quiet_) return;
  std::normal_distribution<double> step(0.0, 0.0006);
  std::uniform_int_distribution<int> volume(100, 2000);
  std::uniform_int_distribution<int> coin(0, 1);
  const int64_t now = clock_();
  for (auto& s : symbols_) {
    // The spread carries over from tick to tick and is at least one cent. For 189.98/190.02 it is
    // 0.04; a step of +0.001 takes the mid from 190.00 to 190.19 and the quote to 190.17/190.21.
    const double spread = std::max(0.01, round_cents(s.ask - s.bid));
    const double mid = round_cents((s.bid + s.ask) / 2.0 * (1.0 + step(rng_)));
    s.bid = round_cents(std::max(0.01, mid - spread / 2.0));
    s.ask = round_cents(s.bid + spread);
    s.last = coin(rng_) != 0 ? s.ask : s.bid;
    s.volume += volume(rng_);
    s.time_ms = now;
  }
  // A second loop, so that listeners and fills see all symbols at their new prices and not a
  // half-updated market.
  for (const auto& s : symbols_) {
    notify(MarketChange::Kind::Quote, s.symbol);
    match_symbol(s.symbol);
  }
  // Open P&L moves with every price, so every account's metrics change.
  for (const auto& a : accounts_) {
    bool holds = false;
    for (const auto& p : positions_) holds = holds || p.account == a.id;
    if (holds) notify(MarketChange::Kind::Metrics, a.id);
  }
}

Result<void> Market::set_quote(const std::string& symbol, double bid, double ask, double last) {
  auto it = std::find_if(symbols_.begin(), symbols_.end(),
                         [&](const SymbolInfo& s) { return s.symbol == symbol; });
  if (it == symbols_.end()) return fail(Error::http(fmt::format("Unknown symbol {}", symbol)));
  // Written as negated comparisons so that NaN fails them and is refused.
  if (!(bid > 0) || !(ask >= bid) || !(last > 0)) {
    return fail(Error::http("Prices must be positive with bid <= ask"));
  }
  it->bid = bid;
  it->ask = ask;
  it->last = last;
  it->time_ms = clock_();
  // The quote goes out before matching, so listeners know the price before they hear of the fills
  // it causes.
  notify(MarketChange::Kind::Quote, symbol);
  match_symbol(symbol);
  for (const auto& p : positions_) {
    if (p.symbol == symbol) notify(MarketChange::Kind::Metrics, p.account);
  }
  return {};
}

// Writes finished history straight into orders_, bypassing validate and place: cash and positions
// stay untouched even for the filled ones. Symbols rotate, sides alternate, and the state cycles
// through filled, cancelled and resting.
void Market::prefill_orders(const std::string& account, int n) {
  const int64_t now = clock_();
  for (int i = 0; i < n; ++i) {
    const SymbolInfo& s = symbols_[static_cast<size_t>(i) % symbols_.size()];
    SimOrder o;
    o.id = next_order_id_++;
    o.account = account;
    o.symbol = s.symbol;
    o.side = i % 2 == 0 ? "BUY" : "SELL";
    o.type = "LIMIT";
    o.tif = "DAY";
    o.quantity = 100.0 + (i % 5) * 50.0;
    o.position_effect = "OPENING";
    o.client_order_id = fmt::format("prefill-{}", i);
    // Orders are spaced a second apart and end one second before now, so creation times rise with
    // the ids and the modification 500 ms later still lies in the past.
    o.created_ms = now - (n - i) * 1000LL;
    o.modified_ms = o.created_ms + 500;
    switch (i % 3) {
      case 0:  // filled at the limit in the past
        o.limit_price = s.last;
        o.state = OrderState::Filled;
        o.filled = o.quantity;
        o.average_price = s.last;
        o.last_fill_ms = o.modified_ms;
        o.version = 2;
        filled_.emplace(o.account, o.symbol);
        break;
      case 1:
        o.limit_price = round_cents(s.last * 0.8);
        o.state = OrderState::Cancelled;
        o.version = 2;
        break;
      default:  // resting far away from the market
        // Half or one and a half times the last price keeps these from filling in ordinary moves.
        // With i = 5 this is a SELL of MSFT at 420.12 * 1.5 = 630.18.
        o.limit_price = round_cents(o.side == "BUY" ? s.last * 0.5 : s.last * 1.5);
        break;
    }
    orders_.push_back(o);
  }
  // One notification with id 0 stands for the whole batch.
  if (n > 0) notify(MarketChange::Kind::Order, account, 0);
}

// Only records the request; the offer is made by quote_pending_locates.
Result<int64_t> Market::issue_locate(const std::string& account, const std::string& symbol,
                                     int64_t quantity) {
  if (find_account(account) == nullptr) {
    return fail(Error::http(fmt::format("Unknown account {}", account)));
  }
  if (find_symbol(symbol) == nullptr) {
    return fail(Error::http(fmt::format("Unknown symbol {}", symbol)));
  }
  if (quantity <= 0) return fail(Error::http("Quantity must be positive"));
  SimLocate l;
  l.id = next_locate_id_++;
  l.account = account;
  l.symbol = symbol;
  l.provider = "LOCATE-A";
  l.requested = quantity;
  l.created_ms = clock_();
  locates_.push_back(l);
  notify(MarketChange::Kind::Locate, account, l.id);
  return l.id;
}

// Gives each waiting inquiry an offer for its full quantity, valid for 60 seconds by its expiry
// stamp. At a last price of 190.00 the fee is 0.01 + 0.038, rounded to 0.05 per share. Locates
// past the inquiry state are skipped, so repeated calls do not change an offer.
void Market::quote_pending_locates() {
  for (auto& l : locates_) {
    if (l.state != LocateState::PriceInquired) continue;
    const SymbolInfo* s = find_symbol(l.symbol);
    l.state = LocateState::OfferReceived;
    l.offer_quantity = l.requested;
    // A hard-to-borrow fee of a few cents per share, scaled by the price.
    l.offer_price = round_cents(0.01 + (s != nullptr ? s->last * 0.0002 : 0.0));
    l.expires_ms = clock_() + 60'000;
    notify(MarketChange::Kind::Locate, l.account, l.id);
  }
}

Result<void> Market::accept_locate(const std::string& account, int64_t id) {
  for (auto& l : locates_) {
    // The account has to match as well, so another account's locate is answered as not found.
    if (l.id != id || l.account != account) continue;
    if (l.state != LocateState::OfferReceived) {
      return fail(Error::http(fmt::format("Locate {} has no offer to accept", id)));
    }
    l.state = LocateState::Filled;
    notify(MarketChange::Kind::Locate, l.account, l.id);
    return {};
  }
  return fail(Error::http(fmt::format("Locate {} not found", id)));
}

Result<void> Market::decline_locate(const std::string& account, int64_t id) {
  for (auto& l : locates_) {
    if (l.id != id || l.account != account) continue;
    // An inquiry can be declined before its offer arrives, whereas accepting needs the offer. Once
    // filled or declined, a locate can no longer be declined.
    if (l.state != LocateState::OfferReceived && l.state != LocateState::PriceInquired) {
      return fail(Error::http(fmt::format("Locate {} can no longer be declined", id)));
    }
    l.state = LocateState::Declined;
    notify(MarketChange::Kind::Locate, l.account, l.id);
    return {};
  }
  return fail(Error::http(fmt::format("Locate {} not found", id)));
}

}  // namespace quorell::sim
