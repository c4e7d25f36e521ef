// A thread that says when its body has ended, so that whoever stops it can
// wait with a bound and join only a thread that is sure to end now.
//
// Thread rules: start() and finish() belong to the thread that owns the
// object (the screen's thread in this program). The body must hold by
// value (or shared ownership) everything it uses: a thread let go at
// finish() outlives its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorell::tui {

class BoundedThread {
 public:
  BoundedThread() = default;
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  // A thread nobody finished is let go (its body owns what it uses).
  ~BoundedThread() {
    if (thread_.joinable()) thread_.detach();
  }

  template <typename Body>
  void start(Body body) {
    thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
      body();
      std::lock_guard lock(state->mutex);
      state->ended = true;
      state->cv.notify_all();
    });
  }

  // Joins the thread when its body ends before `deadline`; lets it go
  // otherwise. Gives whether it was joined (true when none was started).
  bool finish(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    bool ended = false;
    {
      std::unique_lock lock(state_->mutex);
      ended = state_->cv.wait_until(lock, deadline, [&] { return state_->ended; });
    }
    if (ended) {
      thread_.join();
      return true;
    }
    // Still inside a call that ignores its owner (a broker request on a
    // stalled platform): waiting longer would hold the screen past its
    // bound. Letting it go is safe because the body owns what it touches
    // (its state block here, and whatever it captured by value or shared
    // pointer); it can still reach only those, so at exit it touches no
    // freed memory, and the process ending takes it down with its sockets.
    thread_.detach();
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace quorell::tui
