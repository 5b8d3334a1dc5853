// SPDX-License-Identifier: MIT
#include "nmea/offset.hpp"

// Turns a decimal angle into integer tenths without floating point: it strips the sign, splits at
// the first point and checks the digits on both sides.
std::optional<int> parseAngleOffset(std::string_view text) {
  constexpr int kMostTenths = 1800;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  // Without a point the tenth counts as "0", so "3" gives 30; "3." leaves it empty and is refused.
  const std::string_view tenth = point == std::string_view::npos ? "0" : text.substr(point + 1);
  if (whole.empty() || tenth.size() != 1) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int degrees = 0;
  for (char c : whole) {
    if (!digit(c)) return std::nullopt;
    degrees = degrees * 10 + (c - '0');
    if (degrees * 10 > kMostTenths) return std::nullopt;  // also keeps a long run of digits from overflowing
  }
  if (!digit(tenth.front())) return std::nullopt;
  const int tenths = degrees * 10 + (tenth.front() - '0');
  // "180.5" passes the loop at 180 degrees and is caught only here, as 1805.
  if (tenths > kMostTenths) return std::nullopt;
  return negative ? -tenths : tenths;
}
