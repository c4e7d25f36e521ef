// The token bucket of outgoing TWS messages (see pacer.hpp).
#include "tws/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace tws {

// The reserve is capped one below the burst because data needs reserve_ + 1 tokens: with a burst
// of 10 and a reserve of 20, it becomes 9, and a full bucket can still send data.
Pacer::Pacer(double per_second, double burst, double order_reserve)
    : per_second_(per_second),
      burst_(burst),
      reserve_(std::min(order_reserve, burst - 1.0)),
      tokens_(burst) {}

void Pacer::refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_ = now;
    return;
  }
  // A time that is not later earns nothing and leaves last_ alone, so no interval is credited
  // twice.
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
  last_ = now;
}

double Pacer::tokens(Clock::time_point now) {
  refill(now);
  return tokens_;
}

// Zero means a token was spent and the message may go. A positive wait spends and books nothing,
// so the caller must ask again.
Pacer::Clock::duration Pacer::take(Urgency urgency, Clock::time_point now, int orders_waiting) {
  refill(now);
  // Data leaves the reserve to orders, and waits while an order does.
  const double floor = urgency == Urgency::Order ? 0.0 : reserve_;
  const double needed = floor + 1.0;
  if (tokens_ >= needed && (urgency == Urgency::Order || orders_waiting == 0)) {
    tokens_ -= 1.0;
    return Clock::duration::zero();
  }
  const double missing = std::max(needed - tokens_, 1.0 / per_second_);
  const auto wait = std::chrono::duration<double>(missing / per_second_);
  // The minimum keeps a tiny wait from truncating to zero, which would read as permission to send.
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait),
                                   std::chrono::microseconds(100));
}

}  // namespace tws
