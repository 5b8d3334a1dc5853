#include "ble/dispatcher.hpp"

#include <algorithm>
#include <cstring>

namespace ble {

Dispatcher::Dispatcher(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {
  thread_ = std::thread([this] { run(); });
}

Dispatcher::~Dispatcher() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // destroyed from one of its own handlers
    else
      thread_.join();
  }
}

void Dispatcher::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  space_.notify_all();
}

void Dispatcher::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(Task{nextSequence_++, std::move(task)});
  ready_.notify_one();
}

void Dispatcher::postNotification(const NotificationHandler& handler, const Characteristic& c, Bytes value) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return stopping_ || used_ < slots_.size(); });
  if (stopping_) return;
  Slot& slot = slots_[(head_ + used_) % slots_.size()];
  slot.sequence = nextSequence_++;
  slot.handler = &handler;
  slot.characteristic = &c;
  slot.length = static_cast<std::uint16_t>(std::min(value.size(), kMaxValue));
  if (slot.length) std::memcpy(slot.value, value.data(), slot.length);
  ++used_;
  // Woken after the unlock, the dispatcher does not block again on our mutex.
  lock.unlock();
  ready_.notify_one();
}

void Dispatcher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || used_ > 0 || !tasks_.empty(); });
    if (stopping_) return;
    const bool taskFirst = !tasks_.empty() && (used_ == 0 || tasks_.front().sequence < slots_[head_].sequence);
    if (taskFirst) {
      auto task = std::move(tasks_.front().run);
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    } else {
      // The slot stays ours until released below: posters only write free slots.
      Slot& slot = slots_[head_];
      lock.unlock();
      (*slot.handler)(*slot.characteristic, Bytes(slot.value, slot.length), Status{});
      lock.lock();
      head_ = (head_ + 1) % slots_.size();
      --used_;
      // A poster held up by a full ring goes on once half of it is free, not
      // at every slot: one wakeup per half ring instead of one per sample.
      if (used_ == slots_.size() / 2) space_.notify_all();
    }
  }
}

}  // namespace ble
