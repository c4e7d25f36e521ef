// Planning cancel all and flatten (see bulk_actions.hpp).
#include "bulk_actions.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorell::trading {

namespace {

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

tl::expected<CancelAllPlan, std::string> plan_cancel_all(
    const std::vector<Order>& orders, const std::optional<std::string>& account,
    const std::function<bool(const Order&)>& is_working, bool unnamed_are_current) {
  if (!account || account->empty()) return tl::unexpected(std::string("No account selected"));
  CancelAllPlan plan;
  plan.account = *account;
  for (const Order& o : orders) {
    // The flag decides only for orders that name no account; a named account must match exactly,
    // whatever the flag says.
    const bool ours = o.account ? *o.account == *account : unnamed_are_current;
    if (!ours || !is_working(o)) continue;
    const std::optional<std::string>& key = o.order_chain_id ? o.order_chain_id : o.order_id;
    // A cancel has to name its order, so one without a key is left out and does not count in the
    // prompt either.
    if (!key || key->empty()) continue;
    plan.order_keys.push_back(*key);
  }
  // Tested after the filtering, so a list full of finished or foreign orders fails just as an
  // empty one does.
  if (plan.order_keys.empty()) {
    return tl::unexpected(fmt::format("No working orders on {}", *account));
  }
  plan.prompt =
      fmt::format("Cancel {} on {}? press again",
                  plural(plan.order_keys.size(), "working order", "working orders"), *account);
  return plan;
}

tl::expected<FlattenPlan, std::string> plan_flatten(const std::vector<Position>& positions,
                                                    const std::optional<std::string>& account) {
  if (!account || account->empty()) return tl::unexpected(std::string("No account selected"));
  FlattenPlan plan;
  plan.account = *account;
  for (const Position& p : positions) {
    // A position that names no account is taken as the current account's, with no flag to ask as
    // there is for orders.
    if (p.account_id && *p.account_id != *account) continue;
    const double q = p.quantity.value_or(0.0);
    // A missing quantity reads as 0 and is skipped as flat. NaN and infinity are skipped too,
    // while a short position's negative quantity stays in the plan.
    if (!std::isfinite(q) || q == 0.0) continue;
    plan.positions.push_back(p);
  }
  if (plan.positions.empty()) {
    return tl::unexpected(fmt::format("No open positions on {}", *account));
  }
  plan.prompt = fmt::format("Flatten {} on {} at marketable limits? press again",
                            plural(plan.positions.size(), "position", "positions"), *account);
  return plan;
}

}  // namespace quorell::trading
