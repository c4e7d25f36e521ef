// The simulated TWS/IB Gateway without its sockets: per connection the
// handshake, startApi, managed accounts and next order id, and every request
// the client makes (account summary, positions, open orders, orders, P&L,
// contract lookups, streaming quotes), acted on by the shared Market. It
// records every message it receives as fields for tests.
// Single-threaded: only the simulator's I/O thread may call it.
#pragma once

#include <functional>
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

class Gateway {
 public:
  using Send = std::function<void(const std::string&)>;
  using Close = std::function<void()>;

  Gateway(Market& market, GatewayOptions options);

  int open_session(Send send, Close close);
  // `received_ns` is the steady-clock time the read that carried these
  // bytes returned; each recorded message keeps the time of its first byte.
  void on_bytes(int session, const char* data, size_t size, int64_t received_ns = 0);
  void close_session(int session);

  const std::vector<Fields>& received() const { return received_; }
  // The steady-clock nanoseconds at which each received message's first
  // byte was read, index for index with received().
  const std::vector<int64_t>& received_at() const { return received_at_; }
  void clear_records() {
    received_.clear();
    received_at_.clear();
  }
  // Closes every client connection abruptly.
  void drop_all();
  // Sends an id -1 notice to every started client. After 1101 (data lost)
  // the clients' market-data lines and P&L requests are gone, as in TWS.
  void notice_all(int code, const std::string& text);
  // Writes bytes as they are to every client past its hello (hostile mode).
  void send_raw_all(const std::string& bytes);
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
  };

  void handle(int id, Session& s, const Fields& f);
  void start_api(int id, Session& s, const Fields& f);
  void write(Session& s, const Fields& fields);
  void error(Session& s, int64_t id, int code, const std::string& text);
  void bad_request(Session& s, int64_t id, const std::string& why);
  void account_summary(Session& s, const Fields& f);
  void positions(Session& s);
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
  int64_t next_order_id() const;

  Market& market_;
  GatewayOptions options_;
  std::vector<std::string> accounts_;
  std::map<int, Session> sessions_;
  int next_session_ = 1;
  std::vector<Fields> received_;
  std::vector<int64_t> received_at_;
  void record(const Fields& fields, int64_t received_ns);
};

}  // namespace quorell::sim::tws
