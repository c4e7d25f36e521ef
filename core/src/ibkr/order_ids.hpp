// The order-id sequence of one TWS client id. TWS refuses (error 103) an
// order id at or below any id it has seen for the client id, and its
// nextValidId is only a starting point: reqAllOpenOrders and the order
// stream can report higher ids placed earlier under the same client id. The
// sequence therefore starts at TWS's answer to reqIds and is raised past
// every id of ours that TWS reports.
//
// Threads: every call may come from any thread; the sequence is one atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorell::ibkr {

class OrderIdSequence {
 public:
  // TWS's nextValidId: the next id may be no lower.
  void start_at(int32_t next_valid_id);
  // An id TWS reported for one of our orders: the next id goes above it.
  void saw(int32_t used_id);
  // Takes the next id; two callers never get the same one.
  int32_t take();
  // The id take() would give now (for diagnostics and tests).
  int32_t peek() const { return next_.load(); }

 private:
  void raise_to(int32_t at_least);
  std::atomic<int32_t> next_{1};
};

}  // namespace quorell::ibkr
