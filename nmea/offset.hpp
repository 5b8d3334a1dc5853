// SPDX-License-Identifier: MIT
#pragma once
// The instrument's mounting offset (SKYVANER_ANGLE_OFFSET): added to every wind
// angle, so a vane that is not mounted quite straight reads as one that is.
// Worked on the sample's tenths as integers, so the corrected angle is
// formatted exactly as a raw one would be, without any float drift.
#include <cstdint>
#include <optional>
#include <string_view>

// Degrees as tenths, from -1800 to 1800: an optional sign, whole degrees and
// optionally a point with one digit ("-3.5", "+2.0", "3", "180", "-180.0").
// Nothing for anything else: no spaces, no ".5" or "3.", no comma, no second
// decimal.
std::optional<int> parseAngleOffset(std::string_view text);

// (raw + offset) modulo 3600, for raw angles 0 to 3599 and offsets -1800 to
// 1800. A raw angle above 3599 is no direction: it is returned unchanged.
constexpr std::uint16_t offsetAngle(std::uint16_t raw, int offsetTenths) {
  constexpr int kFullCircle = 3600;
  if (raw >= kFullCircle) return raw;
  int angle = raw + offsetTenths;  // -1800 to 5399: one turn either way at most
  if (angle < 0)
    angle += kFullCircle;
  else if (angle >= kFullCircle)
    angle -= kFullCircle;
  return static_cast<std::uint16_t>(angle);
}
