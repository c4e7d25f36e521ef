// The threads of one broker session that work for the screen: the broker
// worker, which runs broker commands (place, cancel, close, switch account,
// subscribe, refresh, order history) off the screen's thread, and the event
// forwarder, which moves the broker's pushed events into the inbox.
//
// The worker has two lanes, each a thread with its own queue. Commands of a
// lane run one after another in the order they were posted; cancels have a
// lane of their own, so an order request stuck on a stalled broker never
// holds a cancel back. Each command's answer goes back through the inbox,
// tagged with the session's generation.
//
// Thread rules: post() and stop() belong to the screen's thread. The
// lanes' threads touch only their own queue, the broker handle the command
// captured and the inbox's sender; none of them touches App. stop() never
// waits longer than its bound: a thread still inside a broker call then is
// let go, and it keeps alive everything it uses (shared ownership).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "broker.hpp"
#include "channel.hpp"
#include "inbox.hpp"

namespace quorell::tui {

enum class Lane { Orders, Cancels };

// What a command does on the worker's thread; what it returns is applied to
// App on the screen's thread.
using CommandAnswer = std::function<void(App&)>;
using BrokerJob = std::function<CommandAnswer()>;

class BrokerWorker {
 public:
  BrokerWorker(Sender<Input> inbox, std::uint64_t generation);
  BrokerWorker(const BrokerWorker&) = delete;
  BrokerWorker& operator=(const BrokerWorker&) = delete;
  // Stops with a short bound when stop() was not called.
  ~BrokerWorker();

  void post(Lane lane, BrokerJob job);

  // Drops the commands not yet started and ends both threads, waiting at
  // most `bound` in all. Gives whether both ended (and were joined) in time.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct LaneThread;
  std::shared_ptr<LaneThread> orders_;
  std::shared_ptr<LaneThread> cancels_;
};

// Moves events from the broker's channel into the inbox until stopped or
// until the channel closes; when stopped, what is already queued still
// goes in. Owning the receiving end, it drops it when it
// ends, which tells the connector's readers that nobody listens any more.
class EventForwarder {
 public:
  EventForwarder(Receiver<BrokerEvent> events, Sender<Input> inbox, std::uint64_t generation);
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;
  ~EventForwarder();

  // Ends the thread, waiting at most `bound`; gives whether it was joined.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The most events a stopping forwarder still moves into the inbox.
inline constexpr std::size_t STOP_DRAIN_MAX = 100000;

}  // namespace quorell::tui
