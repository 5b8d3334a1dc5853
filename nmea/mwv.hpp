// SPDX-License-Identifier: MIT
#pragma once
// The MWV record, its checksum and the sentence built from it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct iNMEAMWV {
  std::string MWVId;
  std::string WindAngle;
  std::string TypeAngle;
  std::string WindSpeed;
  std::string Units;
  std::string Status;
  std::string Termination;
};

// The process's one record; only the wind-sample handler writes it once the
// BLE stack runs.
extern iNMEAMWV nmea;

void init_NMEAMWV();

// Two upper-case hex digits of the XOR of every byte of s.
std::string nmea0183_checksum(std::string_view s);

// Room for the longest sentence ("$WIMWV,6553.5,R,655.3,N,A*XX\r\n") with plenty to spare.
using SentenceBuffer = std::array<char, 96>;

// "WIMWV," angle "," reference "," speed "," unit "," status: the text between "$" and "*".
std::string_view nmea_crc_ip(const iNMEAMWV& r, SentenceBuffer& out);
// The finished sentence with checksum and line end.
std::string_view nmea_output(const iNMEAMWV& r, std::string_view crc, SentenceBuffer& out);

// "%.1f" of raw / divisor, the quotient taken in single precision; the text of a
// 16-bit value over 10 or 100 always fits the 16 bytes given.
std::string_view formatQuotient(std::uint16_t raw, float divisor, std::array<char, 16>& out);
