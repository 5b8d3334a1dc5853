// SPDX-License-Identifier: MIT
#pragma once
// The stack's time: the steady clock, plus an offset that only tests and
// fuzzing move, so that they can run a 20 s connection timeout in
// microseconds. The bridge never moves it; reading it costs one relaxed load
// more than the steady clock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ble {

struct Clock {
  using Steady = std::chrono::steady_clock;
  using duration = Steady::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(Steady::now().time_since_epoch() + duration(offset_.load(std::memory_order_relaxed)));
  }

  // Tests and fuzzing only. Forward only while a stack is running, whose
  // deadlines are times of this clock; reset() between stacks.
  static void advance(duration by) noexcept { offset_.fetch_add(by.count(), std::memory_order_relaxed); }
  static void reset() noexcept { offset_.store(0, std::memory_order_relaxed); }

 private:
  static inline std::atomic<rep> offset_{0};
};

}  // namespace ble
