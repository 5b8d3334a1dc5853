// SPDX-License-Identifier: MIT
#pragma once
// What the service manager shows of the bridge: systemd's notification
// protocol (one datagram per message on the AF_UNIX socket named by
// NOTIFY_SOCKET). Nothing at all is sent when that variable is unset.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "ble/device.hpp"
#include "sensor/notify.hpp"

class ServiceStatus {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStreamingEvery{10};
  static constexpr std::chrono::seconds kRssiEvery{60};

  // From NOTIFY_SOCKET's value ("/run/systemd/notify", or "@name" for an
  // abstract one); null or empty leaves it off. wanted is the instrument's
  // name. Before the BLE stack opens.
  void open(const char* notifySocket, std::string_view wanted);
  bool enabled() const { return fd_ >= 0; }

  // The adapter is open and scanning: READY=1, once.
  void scanning();
  void connected(const ble::Peripheral& p);
  // Set-up subscribed nothing: why, in place of "setting up", for as long as
  // the link stays up.
  void noWind(const ble::Peripheral& p, std::string_view why);
  // Each wind sample of the connected peripheral: the streaming line at most
  // every kStreamingEvery, and the link's signal strength asked at most every
  // kRssiEvery. Only a sample does this, so an idle link costs nothing.
  void sample();

  // The text, without "STATUS=", for a number of samples, the time between the
  // last two and the signal strength.
  static std::string streamingText(unsigned long samples, Clock::duration sinceLast, int rssi);

 private:
  void send(std::string_view message);

  int fd_ = -1;
  NotifyAddress address_;
  std::string wanted_;

  std::mutex mutex_;
  bool ready_ = false;
  unsigned long samples_ = 0;
  Clock::time_point lastSample_;
  Clock::time_point lastStatus_;
  Clock::time_point lastRssiAsked_;
  bool rssiAsked_ = false;
  int rssi_ = ble::Peripheral::kRssiNotMeasured;
  ble::Peripheral peripheral_;  // the connected one, for its signal strength
};

// Process-wide, like nmea: opened by main before the BLE stack, used by the handlers.
extern ServiceStatus serviceStatus;
