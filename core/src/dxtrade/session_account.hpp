// The one notion of the session's current account: the account the platform
// last confirmed (its account list's current account, or a pushed switch),
// which is also the account the header shows. Orders, closes and short
// locates go to it; the live-account guard is applied to it on every change,
// including a change the platform pushes on its own.
//
// Threads: the handle reads it from any thread; the push reader updates it
// through observe. One mutex guards it; it is never held while calling out.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "events.hpp"

namespace quorell::dxtrade {

class SessionAccount {
 public:
  // `paper` holds each known account's paper-money flag as the platform
  // gave it (absent: unknown, which counts as live).
  SessionAccount(std::optional<std::string> current, bool allow_live,
                 std::map<std::string, std::optional<bool>> paper = {});

  std::optional<std::string> current() const;

  // The guard's refusal to trade on `account`: LiveAccountGuard unless live
  // trading is allowed or the platform marks the account as paper money.
  std::optional<Error> refusal_for(const std::string& account) const;
  // The same for the current account ("unknown" when there is none).
  std::optional<Error> refusal() const;

  // The platform confirmed a switch some other way (a handle without a push
  // channel takes the switch's 2xx answer as the confirmation).
  void set_current(std::string account);

  // Push reader: follows the platform's account list and switches. A change
  // to an account the guard refuses appends an event::Notice saying so.
  void observe(std::vector<BrokerEvent>& events);

 private:
  std::optional<Error> refusal_locked(const std::optional<std::string>& account) const;

  const bool allow_live_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  std::map<std::string, std::optional<bool>> paper_;
};

}  // namespace quorell::dxtrade
