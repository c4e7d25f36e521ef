// The link supervisor: keeps a broker session alive across dropped links.
//
// supervise() wraps a freshly connected BrokerSession. Its streamer forwards
// the connector's events and adds Link events: CONNECTED when a stream
// starts, RECONNECTING (with the attempt number and when it starts) when the
// connector's stream ends or reports the link gone. It then connects again
// with jittered exponential back-off, without limit, through the connect
// function it was given (a fresh login, push channel and account switch for
// DXtrade; a fresh TWS connection for IBKR), subscribes the quotes that
// were subscribed before, and sends the new connection's snapshot as
// ordinary events (accounts, metrics, positions, orders, quotes) so the
// terminal applies and journals it like any other news.
//
// Its handle forwards every operation to the current connection's handle,
// and fails with "Not connected: the link is down" while there is none.
// disconnect() stops everything: a wait between attempts ends at once, an
// attempt in progress is cancelled, and the supervisor's thread is joined;
// the whole of it takes at most ReconnectPolicy::stop_wait.
//
// Threads: the handle may be called from any thread; the supervisor runs
// one thread of its own per session, started by the streamer's start().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker.hpp"

namespace quorell {

struct ReconnectPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds cap{30000};
  // Each delay is scaled by a random factor in [1 - jitter, 1 + jitter], so
  // many clients cut off together do not come back together.
  double jitter = 0.2;
  // How long disconnect() takes at most in all: closing the current
  // connection and waiting for the supervisor's thread (in a back-off wait
  // it ends at once; in an attempt, at the attempt's next look at its
  // cancel flag, which both connectors check at every step). The terminal
  // gives a whole disconnect 1.5 s, so this stays well inside it.
  std::chrono::milliseconds stop_wait{1200};
};

// The delay before attempt n (1 for the first) for a random unit value u in
// [0, 1): first * 2^(n-1), capped, then scaled by the jitter.
std::chrono::milliseconds backoff_delay(int attempt, const ReconnectPolicy& policy, double u);

struct ReconnectRequest {
  // The account the session was on when the link went down.
  std::optional<std::string> account_id;
  // Set when disconnect() wants the attempt to end.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

using ReconnectFn = std::function<Result<BrokerSession>(const ReconnectRequest&)>;

// Wraps the first session. The returned session's state is the first one's
// with the link CONNECTED since now.
BrokerSession supervise(BrokerSession first, ReconnectFn reconnect, ReconnectPolicy policy = {});

// The events that bring a fresh state onto a screen that shows an older one.
std::vector<BrokerEvent> snapshot_events(const AppState& state);

}  // namespace quorell
