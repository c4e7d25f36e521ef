// Orders whose fate the connector could not learn from the answer (no
// answer in time, a connection cut after the request went out, an answer
// that is not what the platform sends for a taken order). Such an order may
// be live, so it is never reported as failed: it is "state unknown" until the
// push channel shows it (matched by the request id the platform echoes in
// its order records, otherwise by account, symbol, side, quantity, price and
// time) or until the platform has had ample time to show it and has not.
//
// Threads: the handle calls begin/settle/unknown from any thread; the push
// reader calls observe. One mutex guards everything; it is never held while
// calling out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events.hpp"

namespace quorell::dxtrade {

// What the connector knows of a request it is about to send.
struct WatchedOrder {
  std::string request_id;
  // How the outcome names it on the status line ("Buy AAPL ×1 @ 189.60").
  std::string label;
  std::string account;
  std::string symbol;
  // "BUY" or "SELL"; empty for a close (the platform chooses the side).
  std::string side;
  double quantity = 0.0;  // absolute; 0 for a close
  std::optional<double> limit_price;
  int64_t sent_ms = 0;  // epoch milliseconds, just before sending
};

// The words of an outcome, after the order's label.
inline constexpr const char* FOUND_PREFIX = "found: ";
inline constexpr const char* NOT_AT_PLATFORM = "did not reach the platform";

class OrderWatch {
 public:
  // How long after sending an order that the platform has not shown is
  // declared as never having reached it.
  explicit OrderWatch(std::chrono::milliseconds give_up = std::chrono::seconds(15));

  // Registers a request before it goes out, so that a push that overtakes
  // the answer is not missed. Returns its ticket.
  uint64_t begin(WatchedOrder order);
  // The answer told the order's fate: stop watching it.
  void settle(uint64_t ticket);
  // The answer did not tell: keep watching. Gives the outcome text at once
  // when the platform already showed the order.
  std::optional<std::string> unknown(uint64_t ticket);

  // Push reader: takes the orders of the events and appends one
  // event::Notice for every unknown order that got resolved (found, or
  // given up on). `now` is the steady clock, passed in for tests.
  void observe(std::vector<BrokerEvent>& events,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // How many orders are being watched (tests).
  size_t watching() const;

 private:
  struct Entry {
    WatchedOrder order;
    bool unknown = false;
    std::optional<std::string> found;  // the outcome text once matched
    std::chrono::steady_clock::time_point give_up_at;
  };

  void match(const std::vector<Order>& orders);

  const std::chrono::milliseconds give_up_;
  mutable std::mutex mutex_;
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, Entry> entries_;
  // Ids of every order the push channel has shown: an order matched by its
  // details must be one that appeared after the request was registered.
  std::set<std::string> seen_;
};

// "{label}: found: {status in lower case}".
std::string found_text(const std::string& label, const Order& order);

}  // namespace quorell::dxtrade
