/*
 * Exercises the Dispatcher queue: tasks and notifications run in the order they were posted, a
 * full ring makes the poster wait, and long values are shortened. The ordering and full-ring tests
 * hold the first handler on a Gate, queue more work behind it, then open the gate and wait on
 * another that the last item opens. The recorded values are checked only after that wait, when no
 * handler adds to them any more.
 */
#include "ble/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ble {
namespace {

// A one-shot gate a handler can wait on.
class Gate {
 public:
  // Call once per gate: a second set_value throws std::future_error.
  void open() { promise_.set_value(); }
  void wait() { future_.wait(); }

 private:
  // Must stay declared before future_, whose initializer takes its future from this promise.
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

TEST(Dispatcher, TasksAndNotificationsRunInArrivalOrder) {
  Dispatcher dispatcher(4);
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  };
  const Characteristic c;
  const NotificationHandler handler = [&](const Characteristic&, Bytes value, const Status& err) {
    EXPECT_FALSE(err);
    ASSERT_EQ(value.size(), 2u);
    record(value[0]);
  };
  Gate started, release;
  Gate finished;
  dispatcher.post([&] {
    record(0);
    started.open();
    release.wait();  // everything below is queued behind this handler
  });
  started.wait();
  const std::uint8_t one[] = {1, 0xAA}, three[] = {3, 0xAA}, four[] = {4, 0xAA};
  dispatcher.postNotification(handler, c, one);
  dispatcher.post([&] { record(2); });
  dispatcher.postNotification(handler, c, three);
  dispatcher.postNotification(handler, c, four);
  dispatcher.post([&] {
    record(5);
    finished.open();
  });
  release.open();
  finished.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Dispatcher, FullRingHoldsThePosterBackAndLosesNothing) {
  constexpr std::size_t kSlots = 2;
  constexpr int kValues = 50;
  Dispatcher dispatcher(kSlots);
  std::atomic<int> attempted{0}, posted{0};
  std::vector<int> seen;
  Gate release, done;
  const Characteristic c;
  const NotificationHandler handler = [&](const Characteristic&, Bytes value, const Status&) {
    const int n = value[0];
    if (n == 0) release.wait();
    // The one running keeps its slot: the poster is never more than the ring ahead.
    EXPECT_LE(posted.load(), n + static_cast<int>(kSlots)) << "value " << n;
    seen.push_back(n);  // only the dispatcher thread touches it
    if (n == kValues - 1) done.open();
  };
  std::thread poster([&] {
    for (int i = 0; i < kValues; ++i) {
      const std::uint8_t value[] = {static_cast<std::uint8_t>(i)};
      attempted = i + 1;
      dispatcher.postNotification(handler, c, value);
      posted = i + 1;
    }
  });
  // Hold the first value until the poster has run into the full ring.
  while (attempted.load() <= static_cast<int>(kSlots)) std::this_thread::yield();
  release.open();
  done.wait();
  poster.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Dispatcher, LongValuesAreCutAtTheLongestAttribute) {
  Dispatcher dispatcher(1);
  std::promise<std::size_t> length;
  const Characteristic c;
  const NotificationHandler handler = [&](const Characteristic&, Bytes value, const Status&) {
    length.set_value(value.size());
  };
  const std::vector<std::uint8_t> value(Dispatcher::kMaxValue + 10, 0x5A);
  dispatcher.postNotification(handler, c, value);
  // get() blocks until the handler has delivered the size, so no gate is needed.
  EXPECT_EQ(length.get_future().get(), Dispatcher::kMaxValue);
}

}  // namespace
}  // namespace ble
