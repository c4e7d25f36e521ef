// The simulator's small market: a few symbols with a seedable random walk,
// accounts, orders that fill when marketable, positions with cost, metrics
// that follow the prices, and short-locate offers. Both simulated brokers
// (the DXtrade platform and the TWS gateway) trade against one Market.
// Not thread-safe: only the simulator's single I/O thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quorell::sim {

struct SymbolInfo {
  std::string symbol;
  int64_t instrument_id = 0;  // also used as the TWS contract id
  std::string description;
  std::string exchange;  // primary listing exchange
  double bid = 0;
  double ask = 0;
  double last = 0;
  int64_t volume = 0;
  int64_t time_ms = 0;
};

enum class OrderState { Working, Filled, Cancelled, Rejected };

struct SimOrder {
  int64_t id = 0;  // platform order id, also the chain id and the TWS permId
  int64_t version = 1;
  std::string account;
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  std::string type;  // "MARKET", "LIMIT", "STOP_LIMIT"
  std::string tif;
  double quantity = 0;  // unsigned
  std::optional<double> limit_price;
  double filled = 0;
  double average_price = 0;
  OrderState state = OrderState::Working;
  std::string client_order_id;
  std::string position_effect;
  std::string route;
  int64_t created_ms = 0;
  int64_t modified_ms = 0;
  int64_t last_fill_ms = 0;  // 0 while unfilled
  // TWS side: the client's own order id and client id (0 for platform orders).
  int64_t tws_order_id = 0;
  int64_t tws_client_id = 0;
};

struct SimPosition {
  std::string account;
  std::string symbol;
  std::string code;     // the platform's position code (also its uid)
  double quantity = 0;  // signed, negative is short
  double average_price = 0;
  int64_t opened_ms = 0;
  int64_t modified_ms = 0;
};

struct SimAccount {
  std::string id;
  std::string code;
  bool paper = true;
  bool tws = false;  // belongs to the TWS gateway's login, not the platform's
  double cash = 0;
  double realized_today = 0;
};

struct SimMetrics {
  double equity = 0;
  double open_pl = 0;
  double initial_margin = 0;
  double maintenance_margin = 0;
  double available_funds = 0;
  double buying_power = 0;
  double cash = 0;
  double realized_today = 0;
  double gross_position_value = 0;
};

enum class LocateState { PriceInquired, OfferReceived, Filled, Declined, Expired };

struct SimLocate {
  int64_t id = 0;
  std::string account;
  std::string symbol;
  std::string provider;
  int64_t requested = 0;
  LocateState state = LocateState::PriceInquired;
  int64_t offer_quantity = 0;
  double offer_price = 0;
  int64_t created_ms = 0;
  int64_t expires_ms = 0;
};

// What changed; listeners re-read the market for the details.
struct MarketChange {
  enum class Kind { Quote, Order, Positions, Metrics, Locate };
  Kind kind;
  std::string key;  // symbol for Quote, account id otherwise
  int64_t id = 0;   // order id for Order, locate id for Locate
};

struct OrderTicket {
  std::string account;
  std::string symbol;
  std::string side;
  std::string type;
  std::string tif = "DAY";
  double quantity = 0;
  std::optional<double> limit_price;
  std::string client_order_id;
  std::string position_effect;
  std::string route;
  int64_t tws_order_id = 0;
  int64_t tws_client_id = 0;
};

class Market {
 public:
  using Clock = std::function<int64_t()>;  // epoch milliseconds

  Market(uint64_t seed, bool quiet, Clock clock = {});

  const std::vector<SymbolInfo>& symbols() const { return symbols_; }
  const SymbolInfo* find_symbol(const std::string& symbol) const;
  const std::vector<SimAccount>& accounts() const { return accounts_; }
  const SimAccount* find_account(const std::string& id) const;
  const std::vector<SimOrder>& orders() const { return orders_; }
  const SimOrder* find_order(int64_t id) const;
  const SimOrder* find_tws_order(int64_t client_id, int64_t order_id) const;
  // Whether any order of the account in the symbol has filled.
  bool has_fill(const std::string& account, const std::string& symbol) const;
  // The highest TWS order id a client id has used on any order (0 if none).
  int64_t highest_tws_order_id(int64_t client_id) const;
  std::vector<SimPosition> positions(const std::string& account) const;
  const std::vector<SimPosition>& all_positions() const { return positions_; }
  const std::vector<SimLocate>& locates() const { return locates_; }
  const SimLocate* find_locate(int64_t id) const;
  SimMetrics metrics(const std::string& account) const;
  bool quiet() const { return quiet_; }
  int64_t now_ms() const { return clock_(); }

  // Receives every change after it happened.
  void subscribe(std::function<void(const MarketChange&)> listener);

  // Checks a ticket as place() would, without placing it (the pre-check).
  Result<void> validate(const OrderTicket& ticket) const;
  // Accepts an order (Working) and fills it at once when marketable. The
  // error text is the reason the platform or gateway gives back.
  Result<int64_t> place(const OrderTicket& ticket);
  // Changes price and quantity of a working order (TWS re-sends placeOrder
  // with the same order id to modify).
  Result<int64_t> modify(int64_t order_id, double quantity, std::optional<double> limit_price);
  Result<void> cancel(const std::string& account, int64_t order_id);
  // Sends a market order for the whole position the other way.
  Result<int64_t> close_position(const std::string& account, const std::string& code,
                                 const std::string& symbol, const std::string& client_order_id);
  // Moves every price one random-walk step (nothing in a quiet market) and
  // fills resting orders that became marketable.
  void tick();
  // Sets one symbol's prices (tests drive fills with it) and re-checks orders.
  Result<void> set_quote(const std::string& symbol, double bid, double ask, double last);
  // Creates n orders of mixed outcomes on an account, for benchmarks.
  void prefill_orders(const std::string& account, int n);

  Result<int64_t> issue_locate(const std::string& account, const std::string& symbol,
                               int64_t quantity);
  // Prices every locate still waiting for an offer.
  void quote_pending_locates();
  Result<void> accept_locate(const std::string& account, int64_t id);
  Result<void> decline_locate(const std::string& account, int64_t id);

 private:
  void notify(MarketChange::Kind kind, const std::string& key, int64_t id = 0);
  SimOrder* order_by_id(int64_t id);
  SimAccount* account_by_id(const std::string& id);
  void try_fill(SimOrder& order, const SymbolInfo& quote);
  void apply_fill(const SimOrder& order, double quantity, double price);
  void match_symbol(const std::string& symbol);

  uint64_t seed_;
  bool quiet_;
  Clock clock_;
  std::mt19937_64 rng_;
  std::vector<SymbolInfo> symbols_;
  std::vector<SimAccount> accounts_;
  std::vector<SimOrder> orders_;  // sorted by id: ids only grow, orders stay
  // TWS (client id, order id) → platform order id, and each client id's
  // highest order id, kept as orders are placed so lookups never walk orders_.
  std::map<std::pair<int64_t, int64_t>, int64_t> tws_orders_;
  std::map<int64_t, int64_t> tws_highest_;
  std::set<std::pair<std::string, std::string>> filled_;  // (account, symbol) with a fill
  std::vector<SimPosition> positions_;
  std::vector<SimLocate> locates_;
  std::vector<std::function<void(const MarketChange&)>> listeners_;
  int64_t next_order_id_ = 700001;
  int64_t next_position_code_ = 5001;
  int64_t next_locate_id_ = 9001;
};

// Rounds a price to whole cents, the tick size of every simulated symbol.
double round_cents(double price);

}  // namespace quorell::sim
