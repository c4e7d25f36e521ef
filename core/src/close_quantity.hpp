// How much a "close half" sends, and the hold that keeps a second close of a
// symbol back while the first is still on its way.
//
// Close half never opens or flips a position: whole shares, half rounded
// down, at least one share only when the position holds at least one, never
// more than the position; a position below one share is closed whole.
//
// Thread rules: close_half_quantity is pure (any thread); a CloseHolds
// belongs to the one thread that sends the closes (the screen's thread).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "trade_side.hpp"
#include "types.hpp"

namespace quorell::trading {

struct CloseOrder {
  double quantity = 0.0;  // positive
  Side side = Side::Sell;

  friend bool operator==(const CloseOrder&, const CloseOrder&) = default;
};

// The order that closes half of a position of this signed quantity; fails
// with "No open position" for a flat (or unreadable) position.
tl::expected<CloseOrder, std::string> close_half_quantity(double position_quantity);

// The order that closes all of it; the same failure.
tl::expected<CloseOrder, std::string> close_all_quantity(double position_quantity);

// One entry per symbol with a close in flight. A hold ends when the
// symbol's position changes from what it was when the close was sent, when
// the close order is seen to end, or when the send failed.
class CloseHolds {
 public:
  // A close of `symbol` was sent while the position stood at
  // `position_quantity`.
  void hold(const std::string& symbol, double position_quantity);
  // The broker's identity of the close order, once it is known, so that only
  // that order's end releases the hold.
  void attach_order(const std::string& symbol, const std::string& order_key);

  bool held(const std::string& symbol) const;

  // The symbol's position now stands at `position_quantity` (0 when it is
  // gone): a change releases the hold.
  void position_seen(const std::string& symbol, double position_quantity);
  // The account's positions now: every held symbol is compared with its
  // position (0 when it is gone).
  void positions_now(const std::vector<Position>& positions);
  // An order of `symbol` with identity `order_key` reached a final status.
  // Releases the hold when it is the close order, or when the close order's
  // identity was never learned.
  void order_ended(const std::string& symbol, const std::string& order_key);
  // The send failed, or the session ended: the symbol is free again.
  void release(const std::string& symbol);
  void clear() { holds_.clear(); }

 private:
  struct Hold {
    double position_quantity = 0.0;
    std::optional<std::string> order_key;
  };
  std::map<std::string, Hold> holds_;
};

}  // namespace quorell::trading
