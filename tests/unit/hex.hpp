// SPDX-License-Identifier: MIT
#pragma once
// PDUs in tests are written as hex text: "0A 12 00" and back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ble/bytes.hpp"

namespace ble {

inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string hex(Bytes bytes) {
  std::string out;
  char two[4];
  for (auto b : bytes) {
    std::snprintf(two, sizeof two, out.empty() ? "%02X" : " %02X", b);
    out += two;
  }
  return out;
}

}  // namespace ble
