// SPDX-License-Identifier: MIT
#include "sensor/pin.hpp"

#include <algorithm>

namespace {

std::string signalText(int rssi) {
  if (rssi == ble::Peripheral::kRssiNotMeasured) return "signal not measured";
  return "signal " + std::to_string(rssi) + " dBm";
}

}  // namespace

InstrumentPin::Decision InstrumentPin::decide(const ble::Address& seen, int rssi) {
  // Needs no lock: chosen_ is only read here, while the mutex guards the told list and its flags.
  if (!chosen_ || chosen_->value == seen.value) return {true, {}};
  std::lock_guard lock(mutex_);
  // Search only the filled entries; the zeroed rest would make an all-zero address look already
  // told.
  const auto told = told_.begin() + static_cast<std::ptrdiff_t>(toldCount_);
  if (std::find(told_.begin(), told, seen.value) != told) return {};
  // With 16 told, the 17th new address gets the closing line and later ones an empty line.
  if (toldCount_ == told_.size()) {
    if (saidFull_) return {};
    saidFull_ = true;
    return {false,
            "ignores further devices that are not the chosen instrument " + chosen_->toString() +
                " without listing them.",
            true};
  }
  told_[toldCount_++] = seen.value;
  return {false, "ignores " + seen.toString() + " (" + signalText(rssi) + "): not the chosen instrument " +
                     chosen_->toString() + " (SKYVANER_INSTRUMENT)."};
}
