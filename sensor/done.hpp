// SPDX-License-Identifier: MIT
#pragma once
// A one-shot signal without payload: raise() releases every current and future
// waiter; raising again changes nothing.
#include <condition_variable>
#include <mutex>

class OneShot {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return raised_; });
  }
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};
