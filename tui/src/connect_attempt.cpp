// The connection attempt's thread (see connect_attempt.hpp).
#include "connect_attempt.hpp"

#include <optional>
#include <utility>

namespace quorell::tui {

ConnectAttempt::ConnectAttempt(ConnectFn connect, Config config, Sender<Input> inbox,
                               std::uint64_t generation) {
  thread_.start([connect = std::move(connect), config = std::move(config), tx = std::move(inbox),
                 flag = CancelFlag(cancel_), generation]() mutable {
    std::optional<Result<BrokerSession>> result;
    try {
      result = connect(config, flag);
    } catch (...) {
      // A connector that throws has broken its contract; the loop says the
      // thread died.
      result.reset();
    }
    tx.send(input::Connected{generation, std::move(result)});
  });
}

ConnectAttempt::~ConnectAttempt() {
  if (!ended_) (void)cancel(std::chrono::steady_clock::now());
}

bool ConnectAttempt::cancel(std::chrono::steady_clock::time_point deadline) {
  cancel_->store(true);
  ended_ = true;
  return thread_.finish(deadline);
}

bool ConnectAttempt::finished(std::chrono::milliseconds bound) {
  // The flag stays as it is: the session the attempt opened may still hold
  // it (a connector that keeps it past the attempt must not see it set).
  ended_ = true;
  return thread_.finish(std::chrono::steady_clock::now() + bound);
}

}  // namespace quorell::tui
