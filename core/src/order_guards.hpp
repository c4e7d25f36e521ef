// The trader's guards, checked before an order leaves the program: a
// maximum quantity, a maximum value, and a limit price no further than a
// set percentage from the reference quote. Each refusal names the guard
// (by its configuration key) and says by how much the order exceeds it.
// Also the second-press confirmation that a LIVE whole-position close and
// the cancel-all and flatten keys need.
//
// Thread rules: check_order_guards is pure (any thread); a PressConfirm
// belongs to the thread that reads the keys.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config.hpp"
#include "error.hpp"

namespace quorell::trading {

// The limits; an absent one does not apply.
struct GuardLimits {
  std::optional<double> max_order_quantity;
  std::optional<double> max_order_value;
  std::optional<double> max_price_distance_pct;

  friend bool operator==(const GuardLimits&, const GuardLimits&) = default;
};

// The limits the configuration sets; a 0 there means the guard is off.
GuardLimits guard_limits(const TradingConfig& trading);

struct GuardedOrder {
  double quantity = 0.0;
  // The limit price; for a market order the reference price stands in.
  double price = 0.0;
  // The quote price the order was priced against, when there is one.
  std::optional<double> reference;
  // Currency per point of price and unit of quantity (a future's or an
  // option's multiplier); 1 for shares.
  double multiplier = 1.0;
};

// Nothing, or the refusal text: "Refused by max_order_quantity: 1500 shares
// is 500 over 1000".
tl::expected<void, std::string> check_order_guards(const GuardLimits& limits,
                                                   const GuardedOrder& order);

// A key whose action needs a second press of the same key within a window.
// The first press arms it and answers false; a second press of the same
// token within the window answers true and disarms; any other token, or a
// press after the window, arms afresh.
class PressConfirm {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PressConfirm(std::chrono::milliseconds window) : window_(window) {}

  bool confirm(const std::string& token, Clock::time_point now);
  // Forgets an armed press (another key was used, the session changed).
  void reset() { armed_.reset(); }
  bool armed(const std::string& token, Clock::time_point now) const;
  std::chrono::milliseconds window() const { return window_; }
  void set_window(std::chrono::milliseconds window) { window_ = window; }

 private:
  struct Armed {
    std::string token;
    Clock::time_point at;
  };
  std::chrono::milliseconds window_;
  std::optional<Armed> armed_;
};

}  // namespace quorell::trading
