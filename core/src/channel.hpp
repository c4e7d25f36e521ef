// An unbounded multi-producer, single-consumer channel. Every part of the
// system that hands values between threads uses it: senders learn when the
// receiver is gone (a send fails), the receiver learns when every sender is
// gone (the channel reads as closed once drained). A thread that blocks on
// the receiver without a time-out is woken to stop through a WaitStop:
// after it, the receiver's waits end at once, as on a closed channel.
//
// Thread rules: a Sender and a WaitStop may be copied and used from any
// thread; the one Receiver belongs to a single thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorell {

enum class TryRecv { Value, Empty, Closed };

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Set by WaitStop::stop(): the receiver no longer blocks.
  bool waits_stopped = false;

  bool closed_locked() const { return senders == 0 || waits_stopped; }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value. Returns false (and drops the value) when the receiver
  // is gone.
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // True while the receiving side still exists.
  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  void swap(Sender& other) noexcept { core_.swap(other.core_); }
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Ends the receiver's waits from another thread, so a thread blocked on a
// quiet channel can be stopped without waking it periodically to look at a
// flag. Values already queued, and values sent later, are still delivered
// by the receiver's waits; once the queue is empty they return as on a
// closed channel instead of blocking.
template <typename T>
class WaitStop {
 public:
  explicit WaitStop(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void stop() {
    {
      std::lock_guard lock(core_->mutex);
      core_->waits_stopped = true;
    }
    core_->ready.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Takes a waiting value without blocking. Empty: nothing waits but a
  // sender still exists; Closed: nothing waits and every sender is gone (or
  // the waits were stopped).
  TryRecv try_recv(T& out) {
    std::lock_guard lock(core_->mutex);
    return take_locked(out);
  }

  // Blocks until a value arrives; nullopt once the channel is closed (or
  // its waits stopped) and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->closed_locked(); });
    return pop_locked();
  }

  // Like recv, but gives up after the timeout. The status tells a timeout
  // (Empty) from a closed channel.
  TryRecv recv_for(T& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout,
                          [&] { return !core_->queue.empty() || core_->closed_locked(); });
    return take_locked(out);
  }

  // A handle that stops this receiver's waits (see WaitStop).
  WaitStop<T> wait_stop() const { return WaitStop<T>(core_); }

 private:
  TryRecv take_locked(T& out) {
    if (!core_->queue.empty()) {
      out = std::move(core_->queue.front());
      core_->queue.pop_front();
      return TryRecv::Value;
    }
    return core_->closed_locked() ? TryRecv::Closed : TryRecv::Empty;
  }
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return v;
  }
  void release() {
    if (!core_) return;
    // cppcheck-suppress variableScope ; it must outlive the lock, see below
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      // Values nobody will read are destroyed outside the lock.
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quorell
