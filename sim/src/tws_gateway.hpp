// The simulated TWS/IB Gateway without its sockets: per connection the
// handshake, startApi, managed accounts and next order id, and every request
// the client makes (account summary, positions, open orders, orders, P&L,
// contract lookups, streaming quotes), acted on by the shared Market. It
// records every message it receives as fields for tests.
// Single-threaded: only the simulator's I/O thread may call it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "market.hpp"
#include "tws_wire.hpp"

namespace quorell::sim::tws {

// The newest server version the gateway speaks, and the oldest it accepts.
constexpr int SERVER_MAX_VERSION = 178;
constexpr int SERVER_MIN_VERSION = 157;

struct GatewayOptions {
  int max_version = SERVER_MAX_VERSION;  // announce at most this version
};

// TWS's default pacing limit: more messages than this in one second draw
// error 100; the third violation ends the session.
constexpr int PACING_LIMIT = 50;
constexpr int PACING_STRIKES = 3;

// A position the simulated login holds in something other than a listed
// stock (a future, an option), with its own contract id.
struct ExtraPosition {
  std::string account;
  int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;  // "FUT", "OPT", …
  std::string expiry;
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  double quantity = 0;
  double average_cost = 0;
};

// How the gateway answers reqPositions: each row (and the end marker)
// `pace_ms` after the one before; without `end` the end marker never comes.
struct PositionsMode {
  int pace_ms = 0;
  bool end = true;
};

class Gateway {
 public:
  using Send = std::function<void(const std::string&)>;
  using Close = std::function<void()>;
  using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  Gateway(Market& market, GatewayOptions options);
  // Lets the gateway answer later (paced position lists); without it
  // everything is answered at once.
  void set_scheduler(Schedule schedule) { schedule_ = std::move(schedule); }

  // --- What a real gateway does, switched on from the control API ---
  // An order entered in TWS itself: order id 0, client id 0, its own permId.
  Result<int64_t> place_manual_order(const OrderTicket& ticket);
  // The next placeOrder is answered with this error alone.
  void reject_next_order(int code, std::string text) { reject_next_ = {code, std::move(text)}; }
  // Messages per second before error 100 (0: no limit).
  void set_pacing_limit(int per_second) { pacing_limit_ = per_second; }
  int64_t pacing_violations() const { return pacing_violations_; }
  // A client id another (phantom) client holds: startApi with it gets 326.
  void occupy_client_id(int64_t client_id, bool occupied);
  // TWS has seen order ids up to `next - 1` for the client id.
  void set_id_floor(int64_t client_id, int64_t next) { id_floor_[client_id] = next; }
  void add_extra_position(ExtraPosition position);
  // Only delayed data for the symbol (354 until delayed is asked for).
  void set_delayed_only(const std::string& symbol, bool delayed);
  // TWS withdraws the bid or ask of a symbol: price -1, size 0.
  void withdraw_quote(const std::string& symbol, const std::string& side);
  // P&L updates carry DBL_MAX (unset) values.
  void set_pnl_unset(bool unset) { pnl_unset_ = unset; }
  // A login whose P&L setting is off: reqPnL is taken, no pnl ever comes.
  void set_pnl_off(bool off) { pnl_off_ = off; }
  void set_positions_mode(PositionsMode mode) { positions_mode_ = mode; }
  // A limit further than this fraction from the last price is refused with
  // error 201 alone, as TWS's price-cap precaution does (0: no band).
  void set_price_band(double fraction) { price_band_ = fraction; }
  int64_t position_requests() const { return position_requests_; }

  int open_session(Send send, Close close);
  // `received_ns` is the steady-clock time the read that carried these
  // bytes returned; each recorded message keeps the time of its first byte.
  void on_bytes(int session, const char* data, size_t size, int64_t received_ns = 0);
  void close_session(int session);

  const std::vector<Fields>& received() const { return received_; }
  // The steady-clock nanoseconds at which each received message's first
  // byte was read, index for index with received().
  const std::vector<int64_t>& received_at() const { return received_at_; }
  // When the gateway had handled each received message and written what it
  // answers (0 for the handshake), index for index with received().
  const std::vector<int64_t>& answered_at() const { return answered_at_; }
  void clear_records() {
    received_.clear();
    received_at_.clear();
    answered_at_.clear();
  }
  // Closes every client connection abruptly.
  void drop_all();
  // Sends an id -1 notice to every started client. After 1101 (data lost)
  // the clients' market-data lines and P&L requests are gone, as in TWS.
  void notice_all(int code, const std::string& text);
  // Writes bytes as they are to every client past its hello (hostile mode).
  void send_raw_all(const std::string& bytes);
  // While held, the gateway's own frames to the clients that get raw bytes
  // wait and go out, in order, when the hold ends: a hostile message
  // dribbled a byte at a time must reach the client whole, not with an
  // answer to a position poll inside it. Holds nest.
  void hold_frames(bool hold);
  size_t session_count() const { return sessions_.size(); }
  const std::vector<std::string>& managed_accounts() const { return accounts_; }

 private:
  struct Ticker {
    std::string symbol;
    bool delayed = false;
  };
  struct Session {
    Send send;
    Close close;
    StreamReader reader;
    int version = 0;               // 0 until the hello
    int64_t pending_since_ns = 0;  // when the next message's first byte came
    bool started = false;
    int64_t client_id = -1;
    int market_data_type = 1;
    bool positions = false;
    std::map<int64_t, Ticker> tickers;
    std::map<int64_t, std::string> pnl;  // reqId -> account
    std::set<int64_t> order_ids;         // ids this client used
    std::deque<int64_t> recent_ns;       // arrival times within the last second
    int64_t violation_window_end_ns = 0;
    int strikes = 0;
    // Dribbles going on this connection, and the frames they hold back.
    int holds = 0;
    std::string held;
  };

  void handle(int id, Session& s, const Fields& f);
  void start_api(int id, Session& s, const Fields& f);
  void write(Session& s, const Fields& fields);
  void error(Session& s, int64_t id, int code, const std::string& text);
  void bad_request(Session& s, int64_t id, const std::string& why);
  void account_summary(Session& s, const Fields& f);
  void open_orders(Session& s, bool all);
  void place_order(Session& s, const Fields& f);
  void cancel_order(Session& s, const Fields& f);
  void executions(Session& s, const Fields& f);
  void contract_details(Session& s, const Fields& f);
  void matching_symbols(Session& s, const Fields& f);
  void market_data(Session& s, const Fields& f);
  void cancel_market_data(Session& s, const Fields& f);
  void pnl(Session& s, const Fields& f);
  void send_pnl(Session& s, int64_t req_id, const std::string& account);
  void send_ticks(Session& s, int64_t ticker, const Ticker& t, bool initial);
  void on_market(const MarketChange& change);
  bool is_tws_account(const std::string& account) const;
  int64_t next_order_id(int64_t client_id) const;
  // Counts a message against the pacing limit; false when the session ended.
  bool paced(int id, Session& s);
  void send_positions(int id);

  Market& market_;
  GatewayOptions options_;
  std::vector<std::string> accounts_;
  std::map<int, Session> sessions_;
  int next_session_ = 1;
  std::vector<Fields> received_;
  std::vector<int64_t> received_at_;
  std::vector<int64_t> answered_at_;
  Schedule schedule_;
  std::optional<std::pair<int, std::string>> reject_next_;
  int pacing_limit_ = PACING_LIMIT;
  int64_t pacing_violations_ = 0;
  std::set<int64_t> occupied_client_ids_;
  std::map<int64_t, int64_t> id_floor_;
  std::set<int64_t> manual_orders_;
  std::vector<ExtraPosition> extra_positions_;
  std::set<std::string> delayed_only_;
  bool pnl_unset_ = false;
  bool pnl_off_ = false;
  PositionsMode positions_mode_;
  double price_band_ = 0;
  int64_t position_requests_ = 0;
  void record(const Fields& fields, int64_t received_ns);
};

}  // namespace quorell::sim::tws
