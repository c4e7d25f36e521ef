// The broker worker's lanes and the event forwarder: threads with a queue,
// a stop flag and a bounded end.
#include "broker_worker.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bounded_thread.hpp"
#include "diagnostics.hpp"

namespace quorell::tui {

namespace {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct BrokerWorker::LaneThread {
  const char* name;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<BrokerJob> jobs;
  bool stopping = false;
  BoundedThread thread;

  explicit LaneThread(const char* n) : name(n) {}

  // The lane's body: runs jobs until told to stop. It holds the lane and
  // the inbox by value, so a lane let go mid-call still has both.
  static void run(const std::shared_ptr<LaneThread>& lane, Sender<Input> inbox,
                  std::uint64_t generation) {
    for (;;) {
      BrokerJob job;
      {
        std::unique_lock lock(lane->mutex);
        lane->ready.wait(lock, [&] { return lane->stopping || !lane->jobs.empty(); });
        if (lane->stopping) return;
        job = std::move(lane->jobs.front());
        lane->jobs.pop_front();
      }
      std::function<void(App&)> answer;
      try {
        answer = job();
      } catch (...) {
        inbox.send(input::ThreadFailed{fmt::format("broker {} lane: {}", lane->name,
                                                   exception_text(std::current_exception()))});
        continue;
      }
      if (answer) inbox.send(input::Answer{generation, std::move(answer)});
    }
  }
};

BrokerWorker::BrokerWorker(Sender<Input> inbox, std::uint64_t generation)
    : orders_(std::make_shared<LaneThread>("orders")),
      cancels_(std::make_shared<LaneThread>("cancels")) {
  for (const auto& lane : {orders_, cancels_}) {
    lane->thread.start([lane, inbox, generation] { LaneThread::run(lane, inbox, generation); });
  }
}

BrokerWorker::~BrokerWorker() { (void)stop(std::chrono::milliseconds(0)); }

void BrokerWorker::post(Lane lane, BrokerJob job) {
  LaneThread& target = lane == Lane::Cancels ? *cancels_ : *orders_;
  {
    std::lock_guard lock(target.mutex);
    if (target.stopping) return;
    target.jobs.push_back(std::move(job));
  }
  target.ready.notify_one();
}

bool BrokerWorker::stop(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::deque<BrokerJob> dropped[2];
  int i = 0;
  for (const auto& lane : {orders_, cancels_}) {
    {
      std::lock_guard lock(lane->mutex);
      lane->stopping = true;
      dropped[i++].swap(lane->jobs);
    }
    lane->ready.notify_all();
  }
  bool joined = true;
  for (const auto& lane : {orders_, cancels_}) {
    if (!lane->thread.finish(deadline)) {
      joined = false;
      debug_line(fmt::format("broker {} lane still inside a broker call; let go\n", lane->name));
    }
  }
  return joined;
}

struct EventForwarder::Shared {
  std::atomic<bool> stopping{false};
  // Wakes the thread out of its wait on a quiet channel when stopped.
  std::optional<WaitStop<BrokerEvent>> wake;
  BoundedThread thread;
};

EventForwarder::EventForwarder(Receiver<BrokerEvent> events, Sender<Input> inbox,
                               std::uint64_t generation)
    : shared_(std::make_shared<Shared>()) {
  // The receiver moves into the thread: only that thread ever reads it.
  auto rx = std::make_shared<Receiver<BrokerEvent>>(std::move(events));
  shared_->wake.emplace(rx->wait_stop());
  shared_->thread.start([shared = shared_, rx, inbox = std::move(inbox), generation]() mutable {
    try {
      // The wait has no time-out: a quiet session costs no wake-ups. It
      // ends when the connector's readers are all gone or stop() ends it.
      while (!shared->stopping.load(std::memory_order_relaxed)) {
        std::optional<BrokerEvent> event = rx->recv();
        if (!event) break;
        if (!inbox.send(
                input::Event{generation, std::move(*event), std::chrono::steady_clock::now()}))
          break;
      }
      // What the broker sent before the stop still goes in (bounded, in
      // case a reader keeps sending): at disconnect or quit the loop
      // journals its orders before the journal closes.
      BrokerEvent left;
      for (std::size_t n = 0; n < STOP_DRAIN_MAX && rx->try_recv(left) == TryRecv::Value; ++n) {
        if (!inbox.send(
                input::Event{generation, std::move(left), std::chrono::steady_clock::now()}))
          break;
      }
    } catch (...) {
      inbox.send(input::ThreadFailed{
          fmt::format("event forwarder: {}", exception_text(std::current_exception()))});
    }
    rx.reset();  // the connector's readers learn that nobody listens
  });
}

EventForwarder::~EventForwarder() { (void)stop(std::chrono::milliseconds(0)); }

bool EventForwarder::stop(std::chrono::milliseconds bound) {
  shared_->stopping.store(true);
  shared_->wake->stop();
  return shared_->thread.finish(std::chrono::steady_clock::now() + bound);
}

}  // namespace quorell::tui
