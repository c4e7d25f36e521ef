// IbkrStreamer: starts the threads that turn one TWS connection's pushed
// data into BrokerEvent values — order updates, P&L with fresh balances,
// and a position poll every ten seconds. start() may be called from any
// thread, once; the threads are never joined and end on the stop flag, a
// closed connection or a vanished receiver.
#pragma once

#include <atomic>
#include <memory>

#include "broker.hpp"
#include "ibkr/handle.hpp"
#include "tws/client.hpp"

namespace quorell::ibkr {

class IbkrStreamer : public BrokerStreamer {
 public:
  IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl_updates,
               std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown)
      : order_updates_(std::move(order_updates)),
        pnl_updates_(std::move(pnl_updates)),
        handle_(std::move(handle)),
        shutdown_(std::move(shutdown)) {}

  Result<StartedStream> start() && override;

 private:
  tws::Subscription order_updates_;
  tws::Subscription pnl_updates_;
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
};

// Turns openOrder and orderStatus messages into single-order Orders events
// for the handle's current account. Polls without waiting and sleeps 100 ms
// when idle; returns on the stop flag, when the connection has closed, or
// when a send fails.
void stream_order_updates(tws::Subscription& subscription, Sender<BrokerEvent>& sender,
                          const IbkrHandle& handle, const std::atomic<bool>& shutdown);

}  // namespace quorell::ibkr
