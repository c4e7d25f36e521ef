// The outgoing-message pacer of a TWS connection: a token bucket kept below
// TWS's limit of 50 messages per second (above it TWS answers error 100 and,
// after repeated violations, ends the session). Orders and cancels go ahead
// of data requests: data may only spend tokens above a small reserve, and
// never while an order waits.
//
// Threads: Pacer is a plain value without a lock; the connection guards it
// with its send lock. The clock is passed in, so tests drive it.
#pragma once

#include <chrono>

namespace tws {

enum class Urgency {
  Order,  // placeOrder, cancelOrder: a trader is waiting on it
  Data,   // every other request
};

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `burst` messages at once and `per_second` after that, so any
  // one-second window holds at most burst + per_second messages. Data keeps
  // `order_reserve` tokens free for orders.
  Pacer(double per_second, double burst, double order_reserve);

  // Takes a token at `now` and gives zero, or gives how long to wait before
  // asking again (nothing is taken then). `orders_waiting` counts orders
  // queued behind this caller; data yields to them.
  Clock::duration take(Urgency urgency, Clock::time_point now, int orders_waiting = 0);

  double tokens(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  double per_second_;
  double burst_;
  double reserve_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

// The pacing every connection uses: 35 per second after a burst of 15, so
// no one-second window exceeds 50; 5 tokens kept for orders.
inline constexpr double PACE_PER_SECOND = 35.0;
inline constexpr double PACE_BURST = 15.0;
inline constexpr double PACE_ORDER_RESERVE = 5.0;

}  // namespace tws
