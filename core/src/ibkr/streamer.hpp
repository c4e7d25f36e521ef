// IbkrStreamer: starts the threads that turn one TWS connection's pushed
// data into BrokerEvent values — order updates (rejections and notices
// included), P&L with balances read on their own cadence, and a position
// poll every ten seconds. start() may be called from any
// thread, once. The threads are not joined: none of them reads a socket
// (the TWS connection's reader does, and closing the connection joins it);
// they wait on the connection's subscriptions, which end when disconnect()
// closes it, or poll the stop flag at most a second apart, and they own
// their share of the handle and connection, so nothing they use is freed
// under them. They end on the stop flag, a closed connection or a vanished
// receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "broker.hpp"
#include "ibkr/handle.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

class IbkrStreamer : public BrokerStreamer {
 public:
  // `balances` is the summary connect read, so the first P&L update shows
  // beside the balances instead of blanking them.
  IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl_updates,
               std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
               std::optional<AccountMetrics> balances = std::nullopt)
      : order_updates_(std::move(order_updates)),
        pnl_updates_(std::move(pnl_updates)),
        handle_(std::move(handle)),
        shutdown_(std::move(shutdown)),
        balances_(std::move(balances)) {}

  Result<StartedStream> start() && override;

 private:
  tws::Subscription order_updates_;
  tws::Subscription pnl_updates_;
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::optional<AccountMetrics> balances_;
};

// How often the balances (the account summary) are read again.
inline constexpr std::chrono::seconds BALANCE_PERIOD{30};

// Turns openOrder, orderStatus and order error messages into single-order
// Orders events under each order's own account, and Notice events for the
// status line. Waits for messages without a time-out; returns on the stop
// flag (seen at the next message), when the connection has closed (which
// disconnect does right after setting the flag), or when a send fails.
void stream_order_updates(tws::Subscription& subscription, Sender<BrokerEvent>& sender,
                          IbkrHandle& handle, const std::atomic<bool>& shutdown);

}  // namespace quorell::ibkr
