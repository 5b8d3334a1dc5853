// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// What the bridge's handlers heard, in order, one line each. The waits are
// long enough for a loaded machine under the sanitizers: they only bound a
// test that fails.
class Heard {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // The n-th line (from 0), once it is there.
  std::string at(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return lines_.size() > n; })) return "(nothing)";
    return lines_[n];
  }
  // Whether a line starting with prefix came.
  bool waitFor(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      for (const std::string& l : lines_)
        if (l.starts_with(prefix)) return true;
      return false;
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static constexpr std::chrono::seconds kWait{20};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};
