// SPDX-License-Identifier: MIT
#include "sensor/status.hpp"

#include <sys/socket.h>

#include <charconv>
#include <optional>

// Turns the bridge's events into notification datagrams: the handlers build a STATUS= text and
// hand it to send(). open() has to come first, since it sets the descriptor they test, and while
// that is negative they return at once. The counters, times, signal strength and peripheral are
// shared under mutex_, which is released before a message goes out or a signal strength is asked
// for.
ServiceStatus serviceStatus;

void ServiceStatus::open(const char* notifySocket, std::string_view wanted) {
  wanted_ = wanted;
  const std::optional<NotifyAddress> to = NotifyAddress::parse(notifySocket);
  if (!to) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address_ = *to;
}

void ServiceStatus::send(std::string_view message) { (void)sendNotify(fd_, address_, message); }

void ServiceStatus::scanning() {
  if (fd_ < 0) return;
  std::string message;
  {
    // Testing and setting ready_ under one lock keeps two concurrent calls from both announcing
    // READY=1.
    std::lock_guard lock(mutex_);
    if (!ready_) message = "READY=1\n";
    ready_ = true;
  }
  message += "STATUS=scanning for ";
  message += wanted_;
  send(message);
}

void ServiceStatus::connected(const ble::Peripheral& p) {
  if (fd_ < 0) return;
  {
    std::lock_guard lock(mutex_);
    rssi_ = p.rssi();
    peripheral_ = p;
  }
  send("STATUS=connected to " + p.address().toString() + ", setting up");
}

void ServiceStatus::noWind(const ble::Peripheral& p, std::string_view why) {
  if (fd_ < 0) return;
  std::string message = "STATUS=connected to " + p.address().toString() + ", no wind: ";
  message += why;
  send(message);
}

void ServiceStatus::sample() {
  if (fd_ < 0) return;
  const Clock::time_point now = Clock::now();
  std::string message;
  std::optional<ble::Peripheral> askRssi;
  {
    std::lock_guard lock(mutex_);
    // Has to be read before lastSample_ is overwritten below; the first sample has no predecessor,
    // so its gap is zero.
    const Clock::duration sinceLast = samples_ == 0 ? Clock::duration::zero() : now - lastSample_;
    ++samples_;
    lastSample_ = now;
    // The first sample reports at once. With samples 3 s apart, the next line goes out at 12 s.
    if (samples_ == 1 || now - lastStatus_ >= kStreamingEvery) {
      lastStatus_ = now;
      message = "STATUS=" + streamingText(samples_, sinceLast, rssi_);
    }
    if (!rssiAsked_ || now - lastRssiAsked_ >= kRssiEvery) {
      rssiAsked_ = true;
      lastRssiAsked_ = now;
      // Copied out so the request runs without the lock: its callback takes mutex_, which is not
      // recursive.
      askRssi = peripheral_;
    }
  }
  if (askRssi) {
    askRssi->readRssi([this](int rssi) {
      std::lock_guard lock(mutex_);
      rssi_ = rssi;
    });
  }
  if (!message.empty()) send(message);
}

std::string ServiceStatus::streamingText(unsigned long samples, Clock::duration sinceLast, int rssi) {
  // Cut off, not rounded: 1290 ms gives 12 tenths, printed as "1.2".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(sinceLast).count() / 100;
  char number[24];
  std::string text = "streaming: ";
  text.append(number, std::to_chars(number, number + sizeof number, samples).ptr);
  text += " samples, last ";
  text.append(number, std::to_chars(number, number + sizeof number, tenths / 10).ptr);
  text += '.';
  text += static_cast<char>('0' + tenths % 10);
  text += " s ago, ";
  if (rssi == ble::Peripheral::kRssiNotMeasured) {
    text += "signal not measured";
  } else {
    text.append(number, std::to_chars(number, number + sizeof number, rssi).ptr);
    text += " dBm";
  }
  return text;
}
