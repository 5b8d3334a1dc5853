// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "ble/gap.hpp"
#include "scripted_controller.hpp"

namespace ble::test {
namespace {

TEST(AdvertisingData, LocalNameTable) {
  struct Case {
    const char* name;
    Packet data;
    std::string localName;
    std::size_t structures;
  };
  // A length byte counts the type byte and the payload, not itself: "Skyvaner" has 8 letters, so
  // its length is 1 + 8 = 9. Length 1 is therefore a whole structure with an empty payload, which
  // still counts and still replaces an earlier name, while length 0 stops the parse.
  const Case cases[] = {
      {"nothing", {}, "", 0},
      {"complete name", cat({{0x09, 0x09}, text("Skyvaner")}), "Skyvaner", 1},
      {"shortened name after flags", {0x02, 0x01, 0x06, 0x05, 0x08, 'S', 'k', 'y', 'v'}, "Skyv", 2},
      {"last name wins", {0x03, 0x08, 'A', 'B', 0x03, 0x09, 'C', 'D'}, "CD", 2},
      {"last name wins even when empty", {0x03, 0x09, 'A', 'B', 0x01, 0x08}, "", 2},
      {"length 0 ends the data", {0x00, 0x03, 0x09, 'A', 'B'}, "", 0},
      {"padding after the data", {0x03, 0x09, 'A', 'B', 0x00, 0x00, 0x00}, "AB", 1},
      {"structure past the end dropped", {0x03, 0x09, 'A', 'B', 0x05, 0x09, 'C'}, "AB", 1},
      {"length byte alone at the end", {0x03, 0x09, 'A', 'B', 0x02}, "AB", 1},
      {"other types ignored", {0x03, 0x03, 0x90, 0xCC, 0x03, 0xFF, 'X', 'Y'}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or folds a missing name and an empty one into "", so this check alone can't tell them
    // apart.
    EXPECT_EQ(lastLocalName(c.data).value_or(""), c.localName);
    EXPECT_EQ(parseAdStructures(c.data).size(), c.structures);
  }
}

TEST(AdvertisingReports, EventTable) {
  // Each report is laid out as event type, address type, six address bytes, data length, data,
  // then one RSSI byte. The first carries 3 data bytes and the second none, so its RSSI follows
  // the zero length directly.
  const Packet first = cat({{kAdvInd, 0x00, 1, 0, 0, 0, 0, 0, 0x03, 0x02, 0x01, 0x06}, {0xC0}});
  const Packet second = cat({{kScanRsp, 0x01, 2, 0, 0, 0, 0, 0, 0x00}, {0x7F}});
  struct Case {
    const char* name;
    Packet params;
    std::vector<std::uint8_t> firstAddressBytes;  // address[0] of each report parsed
  };
  // The count byte is only an upper limit: parsing ends at the first report that doesn't fit, and
  // the complete ones before it are kept. Losing just the final RSSI byte is enough to drop a
  // report. A data length of 32 ends the parse even though all its bytes are there, so the good
  // report after it isn't returned either.
  const Case cases[] = {
      {"no reports", {0x00}, {}},
      {"nothing at all", {}, {}},
      {"two reports", cat({{0x02}, first, second}), {1, 2}},
      {"second one truncated", cat({{0x02}, first, Packet(second.begin(), second.end() - 1)}), {1}},
      {"count beyond the reports", cat({{0x03}, first, second}), {1, 2}},
      {"31 bytes of data, the most there is", cat({{0x01}, {kAdvInd, 0, 4, 0, 0, 0, 0, 0, 31}, Packet(31, 0), {0xC0}}), {4}},
      {"data longer than legacy advertising", cat({{0x02}, {kAdvInd, 0, 3, 0, 0, 0, 0, 0, 32}, Packet(33, 0), first}), {}},
      {"data length past the end", cat({{0x01}, {kAdvInd, 0, 3, 0, 0, 0, 0, 0, 5, 1, 2}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AdvertisingReport> reports = parseAdvertisingReports(c.params);
    std::vector<std::uint8_t> seen;
    for (const auto& r : reports) seen.push_back(r.address.value[0]);
    EXPECT_EQ(seen, c.firstAddressBytes);
  }
  const Packet both = cat({{0x02}, first, second});
  std::vector<AdvertisingReport> two = parseAdvertisingReports(both);
  ASSERT_EQ(two.size(), 2u);
  // The RSSI byte is signed: 0xC0 is 192, and 192 - 256 = -64.
  EXPECT_EQ(two[0].rssi, -64);
  EXPECT_EQ(two[1].address.type, 0x01);
  EXPECT_EQ(Packet(two[0].data.begin(), two[0].data.end()), (Packet{0x02, 0x01, 0x06}));
}

// Only the first address byte varies, so two calls with the same id differ by address type alone.
PeerAddress addr(std::uint8_t id, std::uint8_t type = 0) { return PeerAddress{{id, 0, 0, 0x01, 0xAA, 0x00}, type}; }

TEST(AdvertisementPresentation, RulesTable) {
  const Packet flags = {0x02, 0x01, 0x06};
  const Packet name = cat({{0x09, 0x09}, text("Skyvaner")});
  const Packet other = cat({{0x06, 0x09}, text("Other")});
  struct Step {
    const char* name;
    std::uint8_t type;
    PeerAddress from;
    Packet data;
    bool presented;
    bool connectable;
    Packet presentedAdvertising;
    Packet presentedScanResponse;
  };
  // The steps share one cache, so their order matters: a scan response is presented only if an
  // earlier step left an advertisement waiting for the same address. Joining uses that
  // advertisement up, which is why the second response from addr(1) yields nothing. For addr(6)
  // the flags replace the name as advertising data, so the join shows the newer packet. The
  // waiting entry is matched on address type as well as value, so addr(7, 1) doesn't find addr(7,
  // 0).
  const Step steps[] = {
      {"connectable advertisement waits", kAdvInd, addr(1), flags, false, false, {}, {}},
      {"its scan response presents both", kScanRsp, addr(1), name, true, true, flags, name},
      {"a second scan response has nothing to join", kScanRsp, addr(1), name, false, false, {}, {}},
      {"scan response from a stranger dropped", kScanRsp, addr(2), name, false, false, {}, {}},
      {"non-connectable presented at once", kAdvNonconnInd, addr(3), other, true, false, other, {}},
      {"directed presented at once", kAdvDirectInd, addr(4), {}, true, true, {}, {}},
      {"scannable advertisement waits", kAdvScanInd, addr(5), name, false, false, {}, {}},
      {"scan response joins it", kScanRsp, addr(5), other, true, false, name, other},
      {"older advertisement", kAdvInd, addr(6), name, false, false, {}, {}},
      {"newer advertisement replaces it", kAdvInd, addr(6), flags, false, false, {}, {}},
      {"scan response joins the newer one", kScanRsp, addr(6), name, true, true, flags, name},
      {"public advertiser", kAdvInd, addr(7, 0), flags, false, false, {}, {}},
      {"random address of the same value is another", kScanRsp, addr(7, 1), name, false, false, {}, {}},
      {"unknown event type", 0x05, addr(8), name, false, false, {}, {}},
  };
  AdvertisementCache cache;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<Presented> p = cache.receive(AdvertisingReport{s.type, s.from, s.data, -50});
    // Fatal rather than EXPECT, because after a wrong result the cache state the later steps build
    // on can't be relied on.
    ASSERT_EQ(p.has_value(), s.presented);
    if (!p) continue;
    EXPECT_EQ(p->address, s.from);
    EXPECT_EQ(p->connectable, s.connectable);
    EXPECT_EQ(p->advertisingData, s.presentedAdvertising);
    EXPECT_EQ(p->scanResponse, s.presentedScanResponse);
    EXPECT_EQ(p->rssi, -50);
  }
}

// Each block is read on its own: padding or a broken structure at the end of
// one must not hide the other's name; a name in the scan response wins.
TEST(AdvertisementPresentation, NameFromEitherBlockTable) {
  const Packet name = cat({{0x09, 0x09}, text("Skyvaner")});
  const Packet other = cat({{0x06, 0x08}, text("Other")});
  Packet padded = {0x02, 0x01, 0x06, 0x03, 0x03, 0x90, 0xCC};
  // Seven bytes of structures are followed by 24 zeros. Parsing both blocks as one run would stop
  // at the first zero and never reach the scan response.
  padded.resize(31, 0x00);
  // The length 0x1B claims 27 bytes but only 2 follow. If the blocks were joined, this structure
  // would swallow the 10-byte name placed after it.
  Packet broken = {0x02, 0x01, 0x06, 0x1B, 0xFF, 0x01};  // manufacturer data running past the end
  struct Case {
    const char* name;
    Packet advertising, scanResponse;
    std::string localName;
  };
  // The padded name is 10 + 21 = 31 bytes, a full block. A scan response overrides the advertised
  // name only when it yields a name itself: one with other structures, or with a name cut short,
  // leaves the advertised one standing.
  const Case cases[] = {
      {"name in the scan response after padding", padded, name, "Skyvaner"},
      {"name in the scan response after a broken structure", broken, name, "Skyvaner"},
      {"name in padded advertising data, none in the scan response", cat({name, Packet(21, 0x00)}), {0x02, 0x0A, 0x00}, "Skyvaner"},
      {"scan response name overrides", name, other, "Other"},
      {"broken scan response keeps the advertised name", name, {0x09, 0x09, 'X'}, "Skyvaner"},
      {"no name anywhere", padded, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localName(Presented{{}, true, c.advertising, c.scanResponse, 0}), c.localName);
  }
}

TEST(AdvertisementPresentation, CrowdedAreaForgetsTheOldest) {
  AdvertisementCache cache;
  const Packet flags = {0x02, 0x01, 0x06};
  // The bound is inclusive, so one advertiser more than the capacity is received and exactly one
  // has to go.
  for (int i = 0; i <= static_cast<int>(AdvertisementCache::kDefaultCapacity); ++i)
    cache.receive(AdvertisingReport{kAdvInd, addr(static_cast<std::uint8_t>(i)), flags, 0});
  EXPECT_EQ(cache.size(), AdvertisementCache::kDefaultCapacity);
  // addr(0) came first and was dropped, so its scan response finds nothing to join. The next two
  // checks show that the second oldest and the newest are still waiting, and that an empty scan
  // response is enough to present them.
  EXPECT_FALSE(cache.receive(AdvertisingReport{kScanRsp, addr(0), {}, 0}));
  EXPECT_TRUE(cache.receive(AdvertisingReport{kScanRsp, addr(1), {}, 0}));
  // Id 64 was received only if the loop got that far, so this line relies on a default capacity of
  // at least 64.
  EXPECT_TRUE(cache.receive(AdvertisingReport{kScanRsp, addr(64), {}, 0}));
}

TEST(ConnectionParameters, ValidityTable) {
  struct Case {
    std::uint16_t min, max, latency, timeout;
    bool valid;
  };
  // Intervals count in 1.25 ms units and the timeout in 10 ms units. The timeout must be strictly
  // longer than (1 + latency) * max interval * 2: with 80, latency 3 and timeout 100 that is 4 *
  // 100 ms * 2 = 800 ms against 1000 ms, while latency 4 gives exactly 1000 ms and fails. Apart
  // from the all-zero row, each rejected row breaks a single rule, so a failure points at the
  // check responsible.
  const Case cases[] = {
      {6, 6, 0, 10, true},         // the fastest there is
      {6, 3200, 0, 3200, true},    // the widest range
      {24, 40, 4, 400, true},      // what instruments typically ask for
      {6, 6, 499, 3200, true},     // most latency
      {80, 80, 3, 100, true},      // 1000 ms > 4 * 100 ms * 2
      {80, 80, 4, 100, false},     // 1000 ms = 5 * 100 ms * 2: not longer
      {5, 6, 0, 10, false},        // interval too short
      {6, 3201, 0, 3200, false},   // interval too long
      {10, 8, 0, 100, false},      // min above max
      {6, 6, 500, 3200, false},    // latency too high
      {6, 6, 0, 9, false},         // timeout too short
      {6, 6, 0, 3201, false},      // timeout too long
      {0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "," << c.max << "," << c.latency << "," << c.timeout);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // commas inside would otherwise split the macro's arguments.
    EXPECT_EQ((ConnectionParameters{c.min, c.max, c.latency, c.timeout}.valid()), c.valid);
  }
}

}  // namespace
}  // namespace ble::test
