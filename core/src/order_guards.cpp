// The trader's guards and the second-press confirmation (see
// order_guards.hpp).
#include "order_guards.hpp"

#include <fmt/format.h>

#include <cmath>

#include "real_text.hpp"

namespace quorell::trading {

namespace {

// Shortest plain text for quantities and percentages: 1500, 2.5.
std::string plain(double value) {
  if (!std::isfinite(value)) return real_text(value, RealLayout::Debug);
  // Six decimals always put a point in the text, so trimming zeros stops there and cannot eat
  // those of a whole number: 1500.000000 becomes "1500." and then "1500".
  std::string text = fmt::format("{:.6f}", value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string money(double value) { return fmt::format("{:.2f}", value); }

}  // namespace

GuardLimits guard_limits(const TradingConfig& trading) {
  // A limit of zero or less, or NaN, becomes nullopt, which switches that guard off.
  auto limit = [](double value) -> std::optional<double> {
    if (value > 0) return value;
    return std::nullopt;
  };
  return GuardLimits{limit(trading.max_order_quantity), limit(trading.max_order_value),
                     limit(trading.max_price_distance_pct)};
}

// Checks run in order and the first refusal is returned. NaN and infinity go first, because NaN
// compares false with everything and would slip past the limits below.
tl::expected<void, std::string> check_order_guards(const GuardLimits& limits,
                                                   const GuardedOrder& order) {
  if (!std::isfinite(order.quantity) || order.quantity <= 0) {
    return tl::unexpected(fmt::format("Refused: quantity {} is not a positive number of shares",
                                      plain(order.quantity)));
  }
  if (!std::isfinite(order.price) || order.price <= 0) {
    return tl::unexpected(
        fmt::format("Refused: price {} is not a positive price", plain(order.price)));
  }
  if (limits.max_order_quantity && order.quantity > *limits.max_order_quantity) {
    return tl::unexpected(fmt::format(
        "Refused by max_order_quantity: {} shares is {} over {}", plain(order.quantity),
        plain(order.quantity - *limits.max_order_quantity), plain(*limits.max_order_quantity)));
  }
  // With quantity 10, price 2.5 and multiplier 100 the value is 2500: a limit of 2500 lets it
  // through, a limit of 2000 refuses it as 500.00 over.
  const double value = order.quantity * order.price * order.multiplier;
  if (limits.max_order_value && value > *limits.max_order_value) {
    return tl::unexpected(fmt::format("Refused by max_order_value: {} is {} over {}", money(value),
                                      money(value - *limits.max_order_value),
                                      money(*limits.max_order_value)));
  }
  // The distance is a percentage of the reference, so without a positive one this guard is
  // skipped. Price 103 against 100 is 3%, which a 2.5% limit refuses as 0.50 points over.
  if (limits.max_price_distance_pct && order.reference && *order.reference > 0) {
    const double distance = std::fabs(order.price - *order.reference) / *order.reference * 100.0;
    // A hair of slack keeps a price exactly at the limit, which binary reals
    // may put a hair beyond it, inside.
    if (distance > *limits.max_price_distance_pct + 1e-9) {
      return tl::unexpected(
          fmt::format("Refused by max_price_distance_pct: {} is {}% from the quote {} ({} "
                      "percentage points over {}%)",
                      money(order.price), fmt::format("{:.2f}", distance), money(*order.reference),
                      fmt::format("{:.2f}", distance - *limits.max_price_distance_pct),
                      plain(*limits.max_price_distance_pct)));
    }
  }
  return {};
}

// The first press arms the token and returns false; the same token again within the window returns
// true and disarms, so a third press starts over. A different token, or a late press, replaces
// what was armed and restarts the window.
bool PressConfirm::confirm(const std::string& token, Clock::time_point now) {
  if (armed(token, now)) {
    armed_.reset();
    return true;
  }
  armed_ = Armed{token, now};
  return false;
}

// A press exactly window_ after arming still counts; a time before the arming does not. An expired
// token stays stored until confirm replaces it.
bool PressConfirm::armed(const std::string& token, Clock::time_point now) const {
  return armed_ && armed_->token == token && now >= armed_->at && now - armed_->at <= window_;
}

}  // namespace quorell::trading
