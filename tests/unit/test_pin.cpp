// SPDX-License-Identifier: MIT
// The instrument chosen by address: parsing it, and whom the bridge connects to.
#include <gtest/gtest.h>

#include <string>

#include "ble/device.hpp"
#include "sensor/pin.hpp"

namespace {

// Changes ASCII a to z only; digits and colons pass through, which is all an address needs to
// match the upper-case form toString writes.
std::string upperForTest(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// On a text that does not parse, the test is marked failed but goes on with a default address,
// rather than reading an empty optional.
ble::Address address(const char* text) {
  auto a = ble::parseAddress(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(ble::Address{});
}

TEST(ParseAddress, AsTheConnectionLineWritesIt) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"C4:7F:51:0A:3E:12", true},
      {"c4:7f:51:0a:3e:12", true},
      {"00:00:00:00:00:00", true},
      {"FF:ff:FF:ff:FF:ff", true},
      {"", false},
      {"C4:7F:51:0A:3E", false},
      {"C4:7F:51:0A:3E:12:00", false},
      {"C4:7F:51:0A:3E:1", false},
      {"C4:7F:51:0A:3E:123", false},
      {"C4-7F-51-0A-3E-12", false},
      {"C47F:51:0A:3E:12:", false},
      {"C4:7F:51:0A:3E:1G", false},
      {" C4:7F:51:0A:3E:12", false},
      {"C4:7F:51:0A:3E:12\n", false},
      {"+4:7F:51:0A:3E:12", false},
  };
  // Accepted texts must also survive the round trip: lower or mixed case is read, and upper case
  // is written back.
  for (const auto& c : cases) {
    const auto a = ble::parseAddress(c.text);
    EXPECT_EQ(a.has_value(), c.valid) << c.text;
    if (a) {
      EXPECT_EQ(a->toString(), upperForTest(c.text)) << c.text;
    }
  }
  // On the air, least significant byte first.
  const ble::Address a = address("C4:7F:51:0A:3E:12");
  // The first pair written, C4, ends up in the last byte of the array.
  EXPECT_EQ(a.value, (std::array<std::uint8_t, 6>{0x12, 0x3E, 0x0A, 0x51, 0x7F, 0xC4}));
  EXPECT_EQ(a.type, 0);
}

// With no address given, every candidate is accepted and nothing is reported.
TEST(InstrumentPin, UnsetConnectsToAnyoneWithTheName) {
  InstrumentPin pin;
  for (const char* a : {"00:AA:01:00:00:00", "00:AA:01:01:00:01"}) {
    const auto d = pin.decide(address(a), -60);
    EXPECT_TRUE(d.connect) << a;
    EXPECT_EQ(d.line, "") << a;
  }
}

TEST(InstrumentPin, ConnectsToTheChosenOneOnlyAndTellsEachOtherOnce) {
  InstrumentPin pin(address("00:AA:01:01:00:01"));
  // Lower case on purpose: the match is on the parsed bytes, not on the spelling.
  ble::Address chosen = address("00:aa:01:01:00:01");
  EXPECT_TRUE(pin.decide(chosen, -50).connect);
  chosen.type = 1;  // the user writes no address type
  EXPECT_TRUE(pin.decide(chosen, -50).connect);

  const auto first = pin.decide(address("00:AA:01:00:00:00"), -71);
  EXPECT_FALSE(first.connect);
  EXPECT_EQ(first.line, "ignores 00:AA:01:00:00:00 (signal -71 dBm): not the chosen instrument 00:AA:01:01:00:01 "
                        "(SKYVANER_INSTRUMENT).");
  // A changed signal strength does not make a known address new, so it is refused again but
  // without a line.
  const auto again = pin.decide(address("00:AA:01:00:00:00"), -40);
  EXPECT_FALSE(again.connect);
  EXPECT_EQ(again.line, "");

  // The marker value must be put into words, not printed as a dBm figure.
  const auto unmeasured = pin.decide(address("00:AA:01:02:00:02"), ble::Peripheral::kRssiNotMeasured);
  EXPECT_FALSE(unmeasured.connect);
  EXPECT_NE(unmeasured.line.find("(signal not measured)"), std::string::npos) << unmeasured.line;
  EXPECT_TRUE(pin.decide(chosen, -50).connect);
}

TEST(InstrumentPin, TellsABoundedNumberThenSaysTheRestAreNotListed) {
  InstrumentPin pin(address("C4:7F:51:0A:3E:12"));
  // Spreads i over the two lowest bytes, since one byte would repeat after 256: 999 becomes E7 03.
  // The fixed upper bytes keep these addresses apart from the chosen one.
  auto other = [](unsigned i) {
    ble::Address a;
    a.value = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0, 0x11, 0x22};
    return a;
  };
  unsigned lines = 0, notListed = 0;
  for (unsigned i = 0; i < 1000; ++i) {
    const auto d = pin.decide(other(i), -80);
    EXPECT_FALSE(d.connect);
    if (d.line.empty()) continue;
    ++lines;
    if (d.line.find("without listing them") != std::string::npos) {
      ++notListed;
      // The flag marks only the closing line, after which refusals are silent.
      EXPECT_TRUE(d.last);
    } else {
      EXPECT_FALSE(d.last);
    }
  }
  // One line for each address told individually, plus the closing one.
  EXPECT_EQ(lines, InstrumentPin::kToldMax + 1);
  EXPECT_EQ(notListed, 1u);
  EXPECT_EQ(pin.decide(other(0), -80).line, "");  // told before the set filled
  // First met after the closing line, so it was never listed and still gets no line.
  EXPECT_EQ(pin.decide(other(999), -80).line, "");
  // A full set silences only the messages; the chosen instrument is still accepted.
  EXPECT_TRUE(pin.decide(address("C4:7F:51:0A:3E:12"), -80).connect);
}

}  // namespace
