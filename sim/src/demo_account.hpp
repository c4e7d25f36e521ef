// The lively demo account: what a newcomer's first connection finds on the
// simulated brokers. `seed` writes a trading morning into the market for the
// paper account of each login (positions long and short, a fractional one on
// the DXtrade platform, filled and cancelled orders of earlier today, working
// limit orders, some of them near the market); `start` then moves every
// symbol's quote at its own irregular cadence and, now and then, lets the
// market trade through the resting order nearest to it, so fills, positions
// and P&L change while the newcomer watches. The live accounts stay as they
// are, so the program's live-account guard can be seen refusing them.
// Single-threaded: only the simulator's I/O thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "market.hpp"

namespace quorell::sim {

// The paper accounts the demo fills, one per simulated broker.
constexpr const char* DEMO_DX_ACCOUNT = "SIM-PAPER-1";
constexpr const char* DEMO_TWS_ACCOUNT = "DU1234567";
// The demo's TWS orders belong to the program's default client id, as if it
// had placed them earlier today, so the gateway reports their fills to it.
constexpr int64_t DEMO_TWS_CLIENT_ID = 2001;

// The market's clock during a demo: the system clock, wound back while the
// demo writes the orders of earlier in the day.
class DemoClock {
 public:
  int64_t now_ms() const;
  void wind_back(std::chrono::milliseconds by) { back_ms_ = by.count(); }

 private:
  int64_t back_ms_ = 0;
};

class DemoAccount {
 public:
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  // Timing of the lively market: the first sweep comes soon after start, so a
  // newcomer sees a fill in the first minute, and the next ones at intervals.
  struct Cadence {
    std::chrono::milliseconds first_sweep{15'000};
    std::chrono::milliseconds sweep_period{30'000};
    // The market sweeps only through orders this close to it (a fraction of
    // the price), so the far take-profit and dip-buying orders stay put.
    double sweep_reach = 0.006;
  };

  // `clock` may be null when the market's clock cannot be wound back; the
  // history is then written at the current time.
  DemoAccount(Market& market, DemoClock* clock, uint64_t seed, Cadence cadence);
  DemoAccount(Market& market, DemoClock* clock, uint64_t seed)
      : DemoAccount(market, clock, seed, Cadence{}) {}

  // Writes the morning into the market. Fails when the market refuses an
  // order, which would be a fault of the demo's own tables.
  Result<void> seed();
  // Starts the quote updates of every symbol and the sweeps; each reschedules
  // itself through `schedule` until the simulator stops.
  void start(Scheduler schedule);

  // One quote update of one symbol: a small step of its mid price, pulled
  // toward where the symbol trades (or through a resting order, during a sweep).
  void step(const std::string& symbol);
  // Chooses the working order nearest to the market on the demo accounts and
  // drives its symbol through the limit over the next updates. Gives the
  // symbol, or nothing when no working order is within reach.
  std::optional<std::string> sweep();

 private:
  struct Motion {
    double anchor = 0;             // where the symbol trades around
    double spread_ticks = 1;       // usual spread in cents
    double step_fraction = 0;      // standard deviation of a step, of the price
    int interval_ms = 500;         // mean time between updates
    std::optional<double> target;  // a sweep drives the mid here
    int sweep_steps_left = 0;
    int64_t sweep_order = 0;  // the order the sweep drives through
  };

  Result<void> seed_history(const std::string& account, bool tws,
                            const std::map<std::string, SymbolInfo>& start);
  Result<void> seed_resting(const std::string& account, bool tws,
                            const std::map<std::string, SymbolInfo>& start);
  Result<int64_t> fill_at(const std::string& account, bool tws, const std::string& symbol,
                          const std::string& side, double quantity, double price,
                          const std::string& effect);
  Result<int64_t> rest(const std::string& account, bool tws, const std::string& symbol,
                       const std::string& side, double quantity, double price,
                       const std::string& effect);
  OrderTicket ticket(const std::string& account, bool tws, const std::string& symbol,
                     const std::string& side, double quantity, double price,
                     const std::string& effect);
  void at_time_ago(std::chrono::minutes ago);
  void schedule_step(const std::string& symbol);
  void schedule_sweep(std::chrono::milliseconds delay);

  Market& market_;
  DemoClock* clock_;
  Cadence cadence_;
  std::mt19937_64 rng_;
  Scheduler schedule_;
  std::map<std::string, Motion> motion_;
  int64_t next_tws_order_id_ = 1;
  int next_request_ = 1;
};

}  // namespace quorell::sim
