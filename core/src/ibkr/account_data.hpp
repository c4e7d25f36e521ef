// The one-shot reads of account data through a TWS connection: account
// summary, positions and open orders. Each opens its request, reads up to
// TWS's end marker (bounded by FETCH_TIMEOUT, or the connection closing)
// and releases the request, which cancels what TWS would keep sending.
// Called from the connection thread, the streamer's threads and the
// terminal's thread. Position lists all come through one PositionRequests
// per connection: TWS answers every reqPositions on one shared stream, so
// two lists in flight at once would end at each other's end marker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "ibkr/types.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

// How long a fetch waits for TWS's end marker before it uses the rows it has.
inline constexpr std::chrono::seconds FETCH_TIMEOUT{10};

// Metrics of the account from a full summary; nullopt when the request
// cannot be sent or no number arrived for the account.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account);

// One position request in flight per connection, shared: a caller that
// arrives while a list is being read waits for that list and gets it too.
// Any thread.
class PositionRequests {
 public:
  // Every row of one complete list (all accounts of the login). A list that
  // does not reach TWS's end marker is an error, never a shorter list.
  Result<std::vector<tws::PositionData>> fetch(tws::Client& client);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::optional<Result<std::vector<tws::PositionData>>> last_;
};

// The account's non-zero positions. A request that cannot be sent, or a
// list that ends (connection closed) or stalls before TWS's end marker,
// writes a diagnostic and is an error ("Failed to fetch positions: …"): a
// short or empty list would read as "no positions" and wipe the ones on
// screen.
Result<std::vector<Position>> fetch_positions(tws::Client& client, PositionRequests& requests,
                                              const std::string& account);

class OrderBook;

// Every open order of the login, in arrival order, keyed by the book;
// failures as for fetch_positions ("Failed to fetch open orders: …").
Result<std::vector<Order>> fetch_open_orders(tws::Client& client, OrderBook& book);

// The day's executions of every account of the login. Only a list that
// reaches TWS's end marker is an answer: a short one would make a filled
// order look unfilled.
Result<std::vector<tws::ExecDetails>> fetch_executions(tws::Client& client);

// After a reconnect: the open orders, plus the book's orders that ended
// while the link was down (settled against the day's executions). When
// the executions cannot be read, the open orders alone.
Result<std::vector<Order>> fetch_orders_after_gap(tws::Client& client, OrderBook& book);

// "TWS error 200: No security definition…": how a TWS error reads in our texts.
std::string tws_error_text(const tws::ErrorMessage& error);

}  // namespace quorell::ibkr
