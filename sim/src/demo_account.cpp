// The lively demo account (see demo_account.hpp). I/O thread only.
#include "demo_account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace quorell::sim {

namespace {

using std::chrono::minutes;

constexpr double CENT = 0.01;
// How hard a symbol's mid is pulled back to where it trades, per update: weak,
// so the walk wanders a few dimes, and strong during a sweep, so the market
// reaches the resting order within a few seconds.
constexpr double PULL = 0.02;
constexpr double SWEEP_PULL = 0.3;
// How far past the limit a sweep aims, so the order is crossed, not touched.
constexpr double SWEEP_OVERSHOOT = 0.02;
// A sweep that has not filled its order after this many updates gives up.
constexpr int SWEEP_MAX_STEPS = 40;
// A step's standard deviation is this fraction of the price (about half a
// cent on a 190-dollar stock, so many updates leave the bid where it was);
// where it trades drifts far slower.
constexpr double STEP_FRACTION = 0.00003;
constexpr double ANCHOR_DRIFT_FRACTION = 0.00001;

// The history of one paper account, in the order it happened. Prices are
// fractions of the symbol's price at start, so the positions come out with
// gains and losses whatever the seed.
struct PastFill {
  int minutes_ago;
  const char* symbol;
  const char* side;
  double quantity;
  double tws_quantity;  // TWS accounts trade whole shares in the demo
  double price_fraction;
  const char* effect;
};
// clang-format off
constexpr PastFill PAST_FILLS[] = {
    {190, "AAPL", "BUY", 150, 150, 0.9870, "OPENING"},
    {175, "TSLA", "SELL", 40, 40, 1.0125, "OPENING"},
    {150, "MSFT", "BUY", 12.5, 15, 0.9905, "OPENING"},
    {105, "SPY", "BUY", 30, 30, 1.0021, "OPENING"},
    {80, "AAPL", "SELL", 50, 50, 0.9955, "CLOSING"},
};
// clang-format on

struct PastCancel {
  int placed_minutes_ago;
  int cancelled_minutes_ago;
  const char* symbol;
  const char* side;
  double quantity;
  double price_fraction;
};
// clang-format off
constexpr PastCancel PAST_CANCELS[] = {
    {125, 100, "MSFT", "BUY", 10, 0.9760},
    {50, 35, "TSLA", "SELL", 20, 1.0300},
};
// clang-format on

// Working orders. Far ones sit a few percent away; near ones a little way
// from the touch (a fraction of the price), for the sweeps to fill one by one.
struct Resting {
  int minutes_ago;
  const char* symbol;
  const char* side;
  double quantity;
  double price_fraction;  // of the price at start; 0 for a near order
  double from_touch;      // a near order's distance from the touch, of the price
  const char* effect;
};
// clang-format off
constexpr Resting RESTING[] = {
    {65, "AAPL", "SELL", 50, 1.0260, 0,      "CLOSING"},
    {40, "MSFT", "BUY",  5,  0.9650, 0,      "OPENING"},
    {31, "AAPL", "BUY",  25, 0,      0.0012, "OPENING"},
    {25, "AAPL", "BUY",  25, 0,      0.0006, "OPENING"},
    {18, "MSFT", "SELL", 5,  0,      0.0007, "CLOSING"},
    {15, "TSLA", "BUY",  10, 0,      0.0006, "CLOSING"},
    {8,  "SPY",  "SELL", 10, 0,      0.0005, "CLOSING"},
};
// clang-format on

double mid_of(const SymbolInfo& s) { return (s.bid + s.ask) / 2.0; }

int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t DemoClock::now_ms() const { return system_now_ms() - back_ms_; }

DemoAccount::DemoAccount(Market& market, DemoClock* clock, uint64_t seed, Cadence cadence)
    : market_(market), clock_(clock), cadence_(cadence), rng_(seed) {
  std::uniform_int_distribution<int> interval(250, 700);
  for (const auto& s : market_.symbols()) {
    Motion m;
    m.anchor = mid_of(s);
    m.spread_ticks = std::max(1.0, std::round((s.ask - s.bid) / CENT));
    m.step_fraction = STEP_FRACTION;
    m.interval_ms = interval(rng_);
    motion_[s.symbol] = m;
  }
}

void DemoAccount::at_time_ago(minutes ago) {
  if (clock_ != nullptr) clock_->wind_back(ago);
}

OrderTicket DemoAccount::ticket(const std::string& account, bool tws, const std::string& symbol,
                                const std::string& side, double quantity, double price,
                                const std::string& effect) {
  OrderTicket t;
  t.account = account;
  t.symbol = symbol;
  t.side = side;
  t.type = "LIMIT";
  t.tif = "DAY";
  t.quantity = quantity;
  t.limit_price = round_cents(price);
  t.position_effect = effect;
  if (tws) {
    t.tws_order_id = next_tws_order_id_++;
    t.tws_client_id = DEMO_TWS_CLIENT_ID;
  } else {
    t.client_order_id = fmt::format("web-{:04}", next_request_++);
  }
  return t;
}

Result<int64_t> DemoAccount::fill_at(const std::string& account, bool tws,
                                     const std::string& symbol, const std::string& side,
                                     double quantity, double price, const std::string& effect) {
  // The market stood at the price then: the limit order fills on arrival.
  const double p = round_cents(price);
  const double spread = motion_[symbol].spread_ticks * CENT;
  const bool buy = side == "BUY";
  auto moved = buy ? market_.set_quote(symbol, round_cents(p - spread), p, p)
                   : market_.set_quote(symbol, p, round_cents(p + spread), p);
  if (!moved) return fail(moved.error());
  auto placed = market_.place(ticket(account, tws, symbol, side, quantity, p, effect));
  if (!placed) return fail(placed.error());
  const SimOrder* o = market_.find_order(*placed);
  if (o == nullptr || o->state != OrderState::Filled) {
    return fail(Error::config(fmt::format("demo order {} {} did not fill", side, symbol)));
  }
  return placed;
}

Result<int64_t> DemoAccount::rest(const std::string& account, bool tws, const std::string& symbol,
                                  const std::string& side, double quantity, double price,
                                  const std::string& effect) {
  auto placed = market_.place(ticket(account, tws, symbol, side, quantity, price, effect));
  if (!placed) return fail(placed.error());
  const SimOrder* o = market_.find_order(*placed);
  if (o == nullptr || o->state != OrderState::Working) {
    return fail(Error::config(fmt::format("demo order {} {} did not rest", side, symbol)));
  }
  return placed;
}

namespace {
std::map<std::string, SymbolInfo> quotes_now(const Market& market) {
  std::map<std::string, SymbolInfo> out;
  for (const auto& s : market.symbols()) out[s.symbol] = s;
  return out;
}
double price_at(const std::map<std::string, SymbolInfo>& start, const char* symbol,
                double fraction) {
  const auto it = start.find(symbol);
  return it == start.end() ? 0.0 : mid_of(it->second) * fraction;
}
}  // namespace

Result<void> DemoAccount::seed_history(const std::string& account, bool tws,
                                       const std::map<std::string, SymbolInfo>& start) {
  // The morning, in time order: fills and orders later cancelled.
  struct Event {
    int minutes_ago;
    const PastFill* fill;
    const PastCancel* placed;
    const PastCancel* cancelled;
  };
  std::vector<Event> events;
  for (const auto& f : PAST_FILLS) events.push_back({f.minutes_ago, &f, nullptr, nullptr});
  for (const auto& c : PAST_CANCELS) {
    events.push_back({c.placed_minutes_ago, nullptr, &c, nullptr});
    events.push_back({c.cancelled_minutes_ago, nullptr, nullptr, &c});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.minutes_ago > b.minutes_ago; });
  std::map<const PastCancel*, int64_t> to_cancel;
  for (const auto& e : events) {
    at_time_ago(minutes(e.minutes_ago));
    if (e.fill != nullptr) {
      const PastFill& f = *e.fill;
      auto done = fill_at(account, tws, f.symbol, f.side, tws ? f.tws_quantity : f.quantity,
                          price_at(start, f.symbol, f.price_fraction), f.effect);
      if (!done) return fail(done.error());
    } else if (e.placed != nullptr) {
      const PastCancel& c = *e.placed;
      auto id = rest(account, tws, c.symbol, c.side, c.quantity,
                     price_at(start, c.symbol, c.price_fraction), "OPENING");
      if (!id) return fail(id.error());
      to_cancel[e.placed] = *id;
    } else {
      auto done = market_.cancel(account, to_cancel[e.cancelled]);
      if (!done) return fail(done.error());
    }
  }
  return {};
}

Result<void> DemoAccount::seed_resting(const std::string& account, bool tws,
                                       const std::map<std::string, SymbolInfo>& start) {
  for (const auto& r : RESTING) {
    at_time_ago(minutes(r.minutes_ago));
    const auto it = start.find(r.symbol);
    if (it == start.end()) return fail(Error::config(fmt::format("no symbol {}", r.symbol)));
    const SymbolInfo& s = it->second;
    const bool buy = std::string_view(r.side) == "BUY";
    const double away = r.from_touch * mid_of(s);
    const double price = r.price_fraction > 0 ? price_at(start, r.symbol, r.price_fraction)
                         : buy                ? s.bid - away
                                              : s.ask + away;
    auto id = rest(account, tws, r.symbol, r.side, tws ? std::round(r.quantity) : r.quantity, price,
                   r.effect);
    if (!id) return fail(id.error());
  }
  return {};
}

Result<void> DemoAccount::seed() {
  const auto start = quotes_now(market_);
  // Both mornings first: replaying one account's fills moves the quotes,
  // which would fill the other account's resting orders.
  for (const auto& [account, tws] : {std::pair{DEMO_DX_ACCOUNT, false}, {DEMO_TWS_ACCOUNT, true}}) {
    if (auto done = seed_history(account, tws, start); !done) return done;
  }
  // Back to the market as it stands now, then the orders still working.
  for (const auto& [symbol, s] : start) {
    auto back = market_.set_quote(symbol, s.bid, s.ask, s.last);
    if (!back) return fail(back.error());
  }
  for (const auto& [account, tws] : {std::pair{DEMO_DX_ACCOUNT, false}, {DEMO_TWS_ACCOUNT, true}}) {
    if (auto done = seed_resting(account, tws, start); !done) return done;
  }
  at_time_ago(minutes(0));
  return {};
}

void DemoAccount::step(const std::string& symbol) {
  const SymbolInfo* s = market_.find_symbol(symbol);
  auto it = motion_.find(symbol);
  if (s == nullptr || it == motion_.end()) return;
  Motion& m = it->second;
  const double mid = mid_of(*s);
  std::normal_distribution<double> noise(0.0, m.step_fraction * mid);
  std::normal_distribution<double> drift(0.0, ANCHOR_DRIFT_FRACTION * mid);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  double goal = m.anchor;
  double pull = PULL;
  if (m.target) {
    goal = *m.target;
    pull = SWEEP_PULL;
    if (--m.sweep_steps_left <= 0) m.target.reset();
  }
  m.anchor += drift(rng_);
  const double next_mid = std::max(1.0, mid + pull * (goal - mid) + noise(rng_));
  // Now and then the spread widens by a tick, as a thin book does.
  const double spread = (m.spread_ticks + (unit(rng_) < 0.2 ? 1.0 : 0.0)) * CENT;
  const double bid = round_cents(next_mid - spread / 2.0);
  const double ask = round_cents(bid + spread);
  const double last = unit(rng_) < 0.5 ? bid : ask;
  (void)market_.set_quote(symbol, bid, ask, last);
  // A sweep ends as soon as its order has been crossed.
  if (m.target) {
    const SimOrder* o = market_.find_order(m.sweep_order);
    if (o == nullptr || o->state != OrderState::Working) m.target.reset();
  }
}

std::optional<std::string> DemoAccount::sweep() {
  const SimOrder* nearest = nullptr;
  double nearest_gap = cadence_.sweep_reach;
  for (const auto& o : market_.orders()) {
    if (o.state != OrderState::Working || !o.limit_price) continue;
    if (o.account != DEMO_DX_ACCOUNT && o.account != DEMO_TWS_ACCOUNT) continue;
    const SymbolInfo* s = market_.find_symbol(o.symbol);
    if (s == nullptr || motion_.count(o.symbol) == 0 || motion_[o.symbol].target) continue;
    const bool buy = o.side == "BUY";
    const double gap = (buy ? s->ask - *o.limit_price : *o.limit_price - s->bid) / mid_of(*s);
    if (gap <= nearest_gap) {
      nearest = &o;
      nearest_gap = gap;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  Motion& m = motion_[nearest->symbol];
  const double half_spread = m.spread_ticks * CENT / 2.0 + CENT;
  m.target = nearest->side == "BUY" ? *nearest->limit_price - half_spread - SWEEP_OVERSHOOT
                                    : *nearest->limit_price + half_spread + SWEEP_OVERSHOOT;
  m.sweep_steps_left = SWEEP_MAX_STEPS;
  m.sweep_order = nearest->id;
  return nearest->symbol;
}

void DemoAccount::start(Scheduler schedule) {
  schedule_ = std::move(schedule);
  for (const auto& [symbol, m] : motion_) schedule_step(symbol);
  schedule_sweep(cadence_.first_sweep);
}

void DemoAccount::schedule_step(const std::string& symbol) {
  // Irregular gaps around the symbol's own mean, as quotes arrive in a real feed.
  std::uniform_real_distribution<double> jitter(0.3, 1.7);
  const auto delay =
      std::chrono::milliseconds(static_cast<int64_t>(motion_[symbol].interval_ms * jitter(rng_)));
  schedule_(delay, [this, symbol] {
    step(symbol);
    schedule_step(symbol);
  });
}

void DemoAccount::schedule_sweep(std::chrono::milliseconds delay) {
  schedule_(delay, [this] {
    (void)sweep();
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    schedule_sweep(std::chrono::milliseconds(
        static_cast<int64_t>(static_cast<double>(cadence_.sweep_period.count()) * jitter(rng_))));
  });
}

}  // namespace quorell::sim
