// Close quantities and the in-flight close holds (see close_quantity.hpp).
#include "close_quantity.hpp"

#include <cmath>
#include <iterator>

namespace quorell::trading {

namespace {

constexpr const char* NO_POSITION = "No open position";

}  // namespace

tl::expected<CloseOrder, std::string> close_half_quantity(double position_quantity) {
  // The sign only tells long from short; the order's quantity is always positive, and closing_side
  // gets the signed value.
  const double held = std::fabs(position_quantity);
  if (!std::isfinite(held) || held == 0.0) return tl::unexpected(std::string(NO_POSITION));
  const Side side = closing_side(position_quantity);
  // A position below one share cannot be halved into whole shares: it is
  // closed whole rather than grown into a short by a one-share order.
  if (held < 1.0) return CloseOrder{held, side};
  // Holding 5 gives floor(2.5) = 2. Holding 1.5 gives floor(0.75) = 0, which is raised to 1 and
  // still stays within the position, because anything below one share has already returned.
  const double half = std::floor(held / 2.0);
  return CloseOrder{half >= 1.0 ? half : 1.0, side};
}

tl::expected<CloseOrder, std::string> close_all_quantity(double position_quantity) {
  const double held = std::fabs(position_quantity);
  if (!std::isfinite(held) || held == 0.0) return tl::unexpected(std::string(NO_POSITION));
  return CloseOrder{held, closing_side(position_quantity)};
}

void CloseHolds::hold(const std::string& symbol, double position_quantity) {
  // Replaces an earlier hold of the symbol together with its order key, so attach_order has to
  // follow hold, not precede it.
  holds_[symbol] = Hold{position_quantity, std::nullopt};
}

void CloseHolds::attach_order(const std::string& symbol, const std::string& order_key) {
  // The hold may already have ended by the time the key is known; looking it up with find keeps a
  // late key from creating a new hold.
  if (auto it = holds_.find(symbol); it != holds_.end()) it->second.order_key = order_key;
}

bool CloseHolds::held(const std::string& symbol) const { return holds_.count(symbol) != 0; }

void CloseHolds::position_seen(const std::string& symbol, double position_quantity) {
  auto it = holds_.find(symbol);
  // Any difference counts, growth as well as reduction: a hold taken at 100 ends at 50 and at 150,
  // and stays at 100.
  if (it != holds_.end() && it->second.position_quantity != position_quantity) holds_.erase(it);
}

void CloseHolds::positions_now(const std::vector<Position>& positions) {
  for (auto it = holds_.begin(); it != holds_.end();) {
    double now = 0.0;
    for (const auto& p : positions) {
      if (p.symbol && *p.symbol == it->first) now = p.quantity.value_or(0.0);
    }
    // erase returns the following entry, which keeps the loop valid while entries are removed. A
    // symbol missing from the list compares as 0, so its hold ends unless it was taken at 0.
    it = now != it->second.position_quantity ? holds_.erase(it) : std::next(it);
  }
}

void CloseHolds::order_ended(const std::string& symbol, const std::string& order_key) {
  auto it = holds_.find(symbol);
  if (it == holds_.end()) return;
  if (!it->second.order_key || *it->second.order_key == order_key) holds_.erase(it);
}

void CloseHolds::release(const std::string& symbol) { holds_.erase(symbol); }

}  // namespace quorell::trading
