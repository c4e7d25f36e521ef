// The session's current account and the live-account guard (see
// session_account.hpp).
#include "dxtrade/session_account.hpp"

#include <fmt/format.h>

namespace quorell::dxtrade {

// No guard check runs here: a live starting account is accepted and refused only when refusal is
// asked for.
SessionAccount::SessionAccount(std::optional<std::string> current, bool allow_live,
                               std::map<std::string, std::optional<bool>> paper)
    : allow_live_(allow_live), current_(std::move(current)), paper_(std::move(paper)) {}

std::optional<std::string> SessionAccount::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// The caller must hold mutex_, which is not recursive, so locking here again would deadlock. Only
// an explicit paper flag of true lets an account pass while live trading is off; a flag of false,
// an absent flag and an account not in the map are all refused.
std::optional<Error> SessionAccount::refusal_locked(
    const std::optional<std::string>& account) const {
  if (allow_live_) return std::nullopt;
  if (!account) return Error::live_account_guard("unknown", std::nullopt);
  auto it = paper_.find(*account);
  const std::optional<bool> paper = it == paper_.end() ? std::nullopt : it->second;
  if (paper == std::optional<bool>(true)) return std::nullopt;
  return Error::live_account_guard(*account, paper);
}

std::optional<Error> SessionAccount::refusal_for(const std::string& account) const {
  std::lock_guard lock(mutex_);
  return refusal_locked(account);
}

std::optional<Error> SessionAccount::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_locked(current_);
}

// Raises no notice, even for an account the guard refuses; the refusal shows at the next call to
// refusal.
void SessionAccount::set_current(std::string account) {
  std::lock_guard lock(mutex_);
  current_ = std::move(account);
}

void SessionAccount::observe(std::vector<BrokerEvent>& events) {
  // Collected apart because appending to events while looping over it could invalidate the
  // iterators.
  std::vector<BrokerEvent> notices;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : events) {
      std::optional<std::string> changed_to;
      if (const auto* accounts = std::get_if<event::Accounts>(&e)) {
        // Flags are merged, so accounts missing from a later list keep their last known flag. They
        // are stored before the guard check below, which must judge a new current account by the
        // flags that came with it.
        for (const Account& a : accounts->accounts) paper_[a.id] = a.paper_money;
        if (accounts->current) {
          paper_[accounts->current->id] = accounts->current->paper_money;
          changed_to = accounts->current->id;
        }
      } else if (const auto* switched = std::get_if<event::AccountSwitched>(&e)) {
        changed_to = switched->account_id;
      }
      // A repeat of the current account raises no second notice. A list without a current account
      // only refreshes the flags.
      if (!changed_to || changed_to == current_) continue;
      // Events apply in order: two switches in one batch are judged one after the other, and the
      // last one stays current.
      current_ = std::move(changed_to);
      if (refusal_locked(current_)) {
        notices.emplace_back(event::Notice{fmt::format(
            "Blocked: the platform switched to {}, a live account; orders are refused (enable "
            "allow_live to trade live)",
            *current_)});
      }
    }
  }
  for (auto& n : notices) events.push_back(std::move(n));
}

}  // namespace quorell::dxtrade
