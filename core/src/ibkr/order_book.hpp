// Every order one TWS connection has heard of, by identity. TWS numbers
// orders per client id, and orders entered in TWS itself all carry order id
// 0, so the order id alone names nothing: an order's key is its permId
// (TWS's permanent id), or "client/order" until TWS has assigned one, and a
// key once given never changes. The book also remembers the orders this
// connection placed, so an order TWS rejects with an error message alone
// still gets its row, and it answers whether this client may cancel an
// order. Each openOrder, orderStatus or order error goes in; the order as
// the screen should now show it comes out.
//
// Threads: every call may come from any thread (the order stream, the
// terminal's thread placing and cancelling, fetches); one lock guards all.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "ibkr/order_ids.hpp"
#include "tws/messages.hpp"
#include "types.hpp"

namespace quorell::ibkr {

// What an error message with an order's id means for that order.
enum class OrderErrorKind {
  Rejection,      // the order was not placed, or TWS rejected it (201, 103, 110, 200, 321…)
  Cancelled,      // 202: the cancel took effect
  CancelRefused,  // 161, 10147, 10148: a cancel did nothing
  Notice,         // 399 order warnings, 2100-2199 notices and the like: the order lives
};
OrderErrorKind classify_order_error(int code);

// Parses an order id as TWS takes it: optional sign, digits, 32 bits.
std::optional<int32_t> parse_order_id(const std::string& text);

class OrderBook {
 public:
  explicit OrderBook(int client_id) : client_id_(client_id) {}

  int client_id() const { return client_id_; }
  OrderIdSequence& ids() { return ids_; }

  // Records an order this connection is about to send, under its id.
  void placed(int32_t order_id, const std::string& symbol, const tws::Order& order);

  // The order as it now stands after an openOrder or an orderStatus;
  // nullopt when there is nothing to show yet (a status before its order).
  std::optional<Order> on_open_order(const tws::OpenOrder& data);
  std::optional<Order> on_status(const tws::OrderStatus& status);

  // An error message whose id is an order id. `order` is the order's new
  // state when the error changes it (a rejection, a cancel); `notice` is
  // the status line text, empty when there is none to show.
  struct ErrorOutcome {
    std::optional<Order> order;
    std::string notice;
  };
  ErrorOutcome on_error(const tws::ErrorMessage& error);

  // After a reconnect: the orders this book last saw working that TWS no
  // longer lists as open (`listed` holds the keys it does list) ended while
  // the link was down. The day's executions say how much of each filled:
  // all of it is FILLED at the executions' average price, less is CANCELLED
  // with what filled. Each comes back in its new state, once.
  std::vector<Order> settle_absent(const std::vector<std::string>& listed,
                                   const std::vector<tws::ExecDetails>& executions);

  // A cancellable order of this client: its TWS order id and its key.
  struct Cancellable {
    int32_t order_id = 0;
    std::string key;
  };
  // Finds the order the screen names (its key, or a plain order id of this
  // client). Orders entered in TWS or placed by another client id are
  // refused with where to cancel them.
  Result<Cancellable> cancellable(const std::string& shown) const;

 private:
  struct Entry {
    std::string key;
    int client_id = 0;
    int32_t order_id = 0;
    int64_t perm_id = 0;
    std::optional<tws::OpenOrder> open;
    std::optional<tws::OrderStatus> status;
    // What this connection sent, for orders TWS answers with an error alone.
    std::optional<std::string> symbol;
    std::optional<tws::Order> ticket;
    std::optional<std::string> reject_reason;
    bool cancelled = false;
  };

  Entry& entry_for(int client_id, int32_t order_id, int64_t perm_id);
  Order build(const Entry& entry) const;

  const int client_id_;
  OrderIdSequence ids_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> by_key_;
  std::map<std::pair<int, int32_t>, std::string> key_of_id_;  // only ids above 0
  std::map<int64_t, std::string> key_of_perm_;
};

}  // namespace quorell::ibkr
