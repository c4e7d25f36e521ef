// Cancel all and flatten, planned before anything is sent: which working
// orders and which positions of the current account they touch, and the
// prompt shown before the confirming second press ("Cancel 4 working orders
// on DU1234567? press again"). Orders and positions of any other account are
// never part of a plan, even when a connector lists them.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace quorell::trading {

struct CancelAllPlan {
  std::string account;
  // The broker's identity of each order to cancel (chain id, else order id).
  std::vector<std::string> order_keys;
  std::string prompt;
};

struct FlattenPlan {
  std::string account;
  std::vector<Position> positions;  // every non-flat position of the account
  std::string prompt;
};

// Fails with "No account selected" without a current account, and with
// "No working orders on {account}" when nothing is left to cancel. An order
// belongs to the account it names; one that names none is taken as the
// current account's only when `unnamed_are_current` (a connector that lists
// one account's orders at a time).
tl::expected<CancelAllPlan, std::string> plan_cancel_all(
    const std::vector<Order>& orders, const std::optional<std::string>& account,
    const std::function<bool(const Order&)>& is_working, bool unnamed_are_current);

// Fails with "No account selected" or "No open positions on {account}".
tl::expected<FlattenPlan, std::string> plan_flatten(const std::vector<Position>& positions,
                                                    const std::optional<std::string>& account);

}  // namespace quorell::trading
