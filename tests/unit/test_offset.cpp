// SPDX-License-Identifier: MIT
// The mounting offset: its parser, and the sentences it gives (SKYVANER_ANGLE_OFFSET).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nmea/mwv.hpp"
#include "nmea/offset.hpp"
#include "nmea/wind.hpp"

namespace {

std::vector<std::uint8_t> sample(std::uint16_t angle, std::uint16_t speed) {
  return {0x00, static_cast<std::uint8_t>(angle), static_cast<std::uint8_t>(angle >> 8),
          static_cast<std::uint8_t>(speed), static_cast<std::uint8_t>(speed >> 8)};
}

// Sentences composed with the process's offset set to `tenths`; put back after.
class WithOffset {
 public:
  explicit WithOffset(int tenths) : saved_(angleOffsetTenths) {
    init_NMEAMWV();
    angleOffsetTenths = tenths;
  }
  ~WithOffset() { angleOffsetTenths = saved_; }
  std::string sentence(std::uint16_t angle, std::uint16_t speed) {
    SentenceBuffer out;
    return std::string(composeSentence(sample(angle, speed), out));
  }

 private:
  int saved_;
};

// The sentence as the formatter builds it from the raw numbers, with no offset
// anywhere on the way: what the bridge sent before there was one.
std::string unchangedSentence(std::uint16_t angle, std::uint16_t speed) {
  std::array<char, 16> a, s;
  iNMEAMWV r = nmea;
  r.WindAngle = formatQuotient(angle, 10.0f, a);
  r.WindSpeed = formatQuotient(speed, 100.0f, s);
  SentenceBuffer crcBuf, outBuf;
  return std::string(nmea_output(r, nmea0183_checksum(nmea_crc_ip(r, crcBuf)), outBuf));
}

}  // namespace

TEST(AngleOffsetText, AcceptedAndRefused) {
  const struct {
    const char* text;
    int tenths;
  } accepted[] = {{"3", 30},        {"-3.5", -35},  {"+2.0", 20},    {"0", 0},         {"-0", 0},
                  {"+0.0", 0},      {"0.1", 1},     {"-0.1", -1},    {"180", 1800},    {"180.0", 1800},
                  {"-180.0", -1800}, {"-180", -1800}, {"179.9", 1799}, {"007.5", 75},   {"12.9", 129}};
  for (const auto& row : accepted) EXPECT_EQ(parseAngleOffset(row.text), row.tenths) << row.text;
  // One decimal at most, within half a turn, digits only around one point.
  for (const char* text : {"", "abc", "1.25", "181", "-180.1", "180.1", "3,5", "+", "-", ".5", "-.5", "3.", "3.5.",
                           "3.5.1", " 3", "3 ", "- 3", "+-3", "--3", "++3", "3-", "1e1", "0x10", "1800", "١",
                           "99999999999999999999", "3.a", "3\n"})
    EXPECT_EQ(parseAngleOffset(text), std::nullopt) << '"' << text << '"';
}

TEST(AngleOffset, SentencesTable) {
  const struct {
    std::uint16_t angle;
    int offset;
    std::uint16_t speed;
    const char* sentence;
  } rows[] = {
      // Head to wind the instrument reads 3.5: corrected by -3.5.
      {35, -35, 1230, "$WIMWV,0.0,R,12.3,N,A*13"},
      {0, -35, 1230, "$WIMWV,356.5,R,12.3,N,A*16"},   // below zero comes round from 360
      {3599, 2, 1230, "$WIMWV,0.1,R,12.3,N,A*12"},    // past 359.9 comes round from 0
      {3599, 1, 1230, "$WIMWV,0.0,R,12.3,N,A*13"},
      {3598, 1, 1230, "$WIMWV,359.9,R,12.3,N,A*15"},
      {1234, 1, 1230, "$WIMWV,123.5,R,12.3,N,A*16"},  // a tenth stays a tenth
      {1, 1, 1230, "$WIMWV,0.2,R,12.3,N,A*11"},
      {0, 1800, 1230, "$WIMWV,180.0,R,12.3,N,A*1A"},  // either half turn, the same direction
      {0, -1800, 1230, "$WIMWV,180.0,R,12.3,N,A*1A"},
      {1799, 1800, 1230, "$WIMWV,359.9,R,12.3,N,A*15"},
      {1800, 1800, 1230, "$WIMWV,0.0,R,12.3,N,A*13"},
      {1801, -1800, 1230, "$WIMWV,0.1,R,12.3,N,A*12"},
      {1799, -1800, 1230, "$WIMWV,359.9,R,12.3,N,A*15"},
      {3599, -1800, 1230, "$WIMWV,179.9,R,12.3,N,A*15"},
      {3600, -35, 1230, "$WIMWV,360.0,R,12.3,N,A*16"},  // no direction: as sent
      {3600, 1800, 1230, "$WIMWV,360.0,R,12.3,N,A*16"},
      {65535, 1800, 1230, "$WIMWV,6553.5,R,12.3,N,A*23"},
      {1800, 35, 1235, "$WIMWV,183.5,R,12.4,N,A*1B"},  // the speed rounds as ever, never offset
  };
  for (const auto& row : rows) {
    WithOffset w(row.offset);
    EXPECT_EQ(w.sentence(row.angle, row.speed), std::string(row.sentence) + "\r\n")
        << row.angle << " " << row.offset;
  }
}

// Corrected, a sentence is exactly the one an instrument mounted straight
// would have given: the corrected tenths formatted as a raw angle is.
TEST(AngleOffset, CorrectedSentenceIsTheStraightInstruments) {
  const std::uint16_t someAngles[] = {0, 1, 35, 1799, 1800, 1801, 3564, 3599};
  for (int offset = -1800; offset <= 1800; ++offset)
    for (std::uint16_t angle : someAngles) {
      const int straight = ((angle + offset) % 3600 + 3600) % 3600;
      WithOffset w(offset);
      ASSERT_EQ(w.sentence(angle, 777), unchangedSentence(static_cast<std::uint16_t>(straight), 777))
          << angle << " " << offset;
    }
  for (int offset : {-1800, -1799, -35, -1, 1, 2, 35, 1799, 1800})
    for (std::uint16_t angle = 0; angle < 3600; ++angle) {
      const int straight = ((angle + offset) % 3600 + 3600) % 3600;
      WithOffset w(offset);
      ASSERT_EQ(w.sentence(angle, angle), unchangedSentence(static_cast<std::uint16_t>(straight), angle))
          << angle << " " << offset;
    }
}

// Offset 0 changes no byte of any sentence; above 359.9 no offset does.
TEST(AngleOffset, ZeroAndNoDirectionAreTheUnchangedSentences) {
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const auto angle = static_cast<std::uint16_t>(raw);
    const auto speed = static_cast<std::uint16_t>(raw * 7);
    WithOffset zero(0);
    ASSERT_EQ(zero.sentence(angle, speed), unchangedSentence(angle, speed)) << raw;
    if (raw >= 3600) {
      WithOffset some(-35);
      ASSERT_EQ(some.sentence(angle, speed), unchangedSentence(angle, speed)) << raw;
    }
  }
}
