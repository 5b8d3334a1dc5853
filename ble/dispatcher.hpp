#pragma once
// Runs the bridge's handlers one after another, in the order their events arrived,
// on one thread of its own, so the reader thread never runs user code.
//
// Notifications take a fixed ring of slots with the value copied inline: the
// per-sample path allocates nothing. Rare events (state, discovery, connection)
// go as tasks. When the ring is full the poster waits, which pushes back on the
// controller through ACL flow control instead of dropping samples.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/gatt_types.hpp"

namespace ble {

class Dispatcher {
 public:
  static constexpr std::size_t kMaxValue = 512;  // longest attribute value

  explicit Dispatcher(std::size_t slots = 256);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(std::function<void()> task);
  // The handler and characteristic must outlive the call; the value is copied.
  // Values longer than kMaxValue are cut there (ATT never carries longer ones).
  void postNotification(const NotificationHandler& handler, const Characteristic& c, Bytes value);
  // Stops taking events and ends the thread after the current handler returns.
  void stop();

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    const NotificationHandler* handler = nullptr;
    const Characteristic* characteristic = nullptr;
    std::uint16_t length = 0;
    std::uint8_t value[kMaxValue];
  };
  struct Task {
    std::uint64_t sequence;
    std::function<void()> run;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  // Both queues are FIFO; the event with the lower sequence number runs first,
  // so tasks and notifications keep their arrival order.
  std::uint64_t nextSequence_ = 0;
  std::deque<Task> tasks_;
  std::vector<Slot> slots_;       // ring of notification values
  std::size_t head_ = 0;          // next slot to run
  std::size_t used_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ble
