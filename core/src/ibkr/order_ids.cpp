// The order-id sequence of one TWS client id (see order_ids.hpp).
#include "ibkr/order_ids.hpp"

#include <limits>

namespace quorell::ibkr {

void OrderIdSequence::raise_to(int32_t at_least) {
  int32_t current = next_.load();
  while (at_least > current && !next_.compare_exchange_weak(current, at_least)) {
  }
}

void OrderIdSequence::start_at(int32_t next_valid_id) { raise_to(next_valid_id); }

void OrderIdSequence::saw(int32_t used_id) {
  if (used_id <= 0 || used_id == std::numeric_limits<int32_t>::max()) return;
  raise_to(used_id + 1);
}

int32_t OrderIdSequence::take() { return next_.fetch_add(1); }

}  // namespace quorell::ibkr
