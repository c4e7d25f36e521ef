// The TWS link monitor: one thread per connection that tells whether TWS is
// demonstrably live and says so with Link events on the streamer's channel.
//
// It reads TWS's connectivity notices (1100 connectivity to IB lost, 2110
// TWS-server link broken, 1101 restored with data lost, 1102 restored with
// data kept, 2103/2104 market-data farm down/up), and proves a quiet link
// alive with reqCurrentTime: every message TWS sends counts as traffic, so a
// busy link is never probed. After 1101 it asks again for the quotes,
// positions, open orders and metrics TWS dropped.
//
// Threads: start_link_monitor may be called from any thread; the monitor
// thread ends when the connection closes (after sending DISCONNECTED), when
// the handle's stop flag is set, when the handle no longer holds a
// connection, or when the receiver is gone. It holds the connection only
// for one step at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "channel.hpp"
#include "events.hpp"
#include "tws/messages.hpp"

namespace quorell::ibkr {

class IbkrHandle;

struct LinkTimings {
  // A link without traffic for this long gets a reqCurrentTime.
  std::chrono::milliseconds quiet{5000};
  // A probe without any answer for this long makes the link STALE.
  std::chrono::milliseconds answer{5000};
  // A link without traffic for this long is closed: TWS is gone.
  std::chrono::milliseconds dead{25000};
  // The monitor sleeps until the next of the times above can pass (or a
  // notice comes); this is the shortest such sleep, and how often it looks
  // for the probe's answer while the link shows STALE.
  std::chrono::milliseconds tick{100};
};

// What a TWS notice means for the link.
enum class NoticeEffect {
  None,
  IbLost,         // 1100, 2110: the socket is open but IB is unreachable
  RestoredLost,   // 1101: back, but TWS dropped the market data and requests
  RestoredKept,   // 1102: back, everything kept
  QuoteFarmDown,  // 2103: quotes stop
  QuoteFarmUp,    // 2104: quotes flow again
};

NoticeEffect notice_effect(int code);

// How long the monitor may sleep, at least `tick`: until the silence
// (`silent_for`) reaches `quiet` (a probe is due) or `dead`, or until the
// probe sent `probe_age` ago is late; `tick` alone while `unanswered` (the
// link shows STALE and waits for the probe's answer).
std::chrono::milliseconds monitor_sleep(const LinkTimings& timings,
                                        std::chrono::steady_clock::duration silent_for,
                                        std::optional<std::chrono::steady_clock::duration> probe_age,
                                        bool unanswered);

// Starts the monitor thread. Fails only when no thread can be created.
Result<void> start_link_monitor(std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events,
                                LinkTimings timings = {});

}  // namespace quorell::ibkr
