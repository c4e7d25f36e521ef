// A value that can be reached only under its own lock: the lock is the only
// door, so no caller can read or change the value while forgetting it, and a
// reader of the class sees at once what the mutex guards. Any thread.
#pragma once

#include <mutex>
#include <utility>

namespace quorell {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) with the lock held and gives what f gives. f must not
  // call back into the same Guarded (the lock is not recursive) and must not
  // keep a reference to the value past its return.
  template <typename F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quorell
