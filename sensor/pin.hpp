// SPDX-License-Identifier: MIT
#pragma once
// The instrument chosen by address (SKYVANER_INSTRUMENT): with one chosen, a
// device that advertises the wanted name is connected to only when it is that
// one. Each other one is told once, with its signal strength, so a sailor can
// see which addresses are about; how many are told is bounded, so a crowd of
// (or a radio forging) new addresses cannot grow memory.
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "ble/device.hpp"

class InstrumentPin {
 public:
  static constexpr std::size_t kToldMax = 16;

  // Unset: every device with the name may be connected to.
  explicit InstrumentPin(std::optional<ble::Address> chosen = std::nullopt) : chosen_(chosen) {}

  struct Decision {
    bool connect = false;
    std::string line;  // to write on standard error after "dev: hciN "; empty for none
    bool last = false;  // the line that no more are listed: the run's last of its kind
  };
  // For a device that advertises the wanted name. Only the address's value
  // counts: the user writes no address type.
  Decision decide(const ble::Address& seen, int rssi);

 private:
  std::optional<ble::Address> chosen_;
  std::mutex mutex_;
  std::array<std::array<std::uint8_t, 6>, kToldMax> told_{};
  std::size_t toldCount_ = 0;
  bool saidFull_ = false;
};
