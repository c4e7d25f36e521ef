// Prices on the tick (see tick_rounding.hpp).
#include "tick_rounding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "real_text.hpp"

namespace quorell::trading {

namespace {

// How far from a whole number of ticks a price may lie and still count as
// on the tick: binary reals cannot hold 189.7 exactly, and 189.7 / 0.01 is
// 18969.999999999996. A billionth of a tick is far below any real price
// difference and far above that noise.
constexpr double ON_TICK_TOLERANCE = 1e-9;

// n ticks as a price. Dividing by the whole number of ticks per unit (100,
// 10000) gives the nearest binary real to the decimal price, where
// multiplying by 0.01 can leave noise (18970 * 0.01 = 189.70000000000002).
double ticks_to_price(double ticks, double tick) {
  const double per_unit = 1.0 / tick;
  const double whole_per_unit = std::round(per_unit);
  if (std::fabs(per_unit - whole_per_unit) < ON_TICK_TOLERANCE * per_unit) {
    return ticks / whole_per_unit;
  }
  return ticks * tick;
}

}  // namespace

double tick_size(double price, std::optional<double> broker_increment) {
  if (broker_increment && std::isfinite(*broker_increment) && *broker_increment > 0) {
    return *broker_increment;
  }
  return price >= 1.0 ? CENT_TICK : SUB_DOLLAR_TICK;
}

tl::expected<double, std::string> round_to_tick(double price, Side side,
                                                std::optional<double> broker_increment) {
  if (!std::isfinite(price) || price <= 0) {
    return tl::unexpected(
        fmt::format("Price {} is not a positive price", real_text(price, RealLayout::Debug)));
  }
  const double tick = tick_size(price, broker_increment);
  const double ticks = price / tick;
  const double nearest = std::round(ticks);
  double whole;
  if (std::fabs(ticks - nearest) <= ON_TICK_TOLERANCE * std::max(1.0, nearest)) {
    whole = nearest;
  } else {
    whole = side == Side::Buy ? std::floor(ticks) : std::ceil(ticks);
  }
  const double rounded = ticks_to_price(whole, tick);
  if (!(rounded > 0)) {
    return tl::unexpected(fmt::format("Price {} rounds to nothing on a tick of {}",
                                      real_text(price, RealLayout::Debug),
                                      real_text(tick, RealLayout::Debug)));
  }
  return rounded;
}

std::string price_text(double price) {
  if (!std::isfinite(price)) return real_text(price, RealLayout::Debug);
  const double cents = price * 100.0;
  if (std::fabs(cents - std::round(cents)) < ON_TICK_TOLERANCE * std::max(1.0, std::fabs(cents))) {
    return fmt::format("{:.2f}", price);
  }
  return fmt::format("{}", price);
}

}  // namespace quorell::trading
