// SPDX-License-Identifier: MIT
// Random bytes as advertising data, and as the reports of one LE Advertising
// Report event run through the presentation rules.
#include <cstddef>
#include <cstdint>

#include "ble/gap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ble::Bytes bytes(data, size);
  std::size_t total = 0;
  for (const ble::AdStructure& ad : ble::parseAdStructures(bytes)) {
    if (ad.data.data() < bytes.data() || ad.data.data() + ad.data.size() > bytes.data() + bytes.size())
      __builtin_trap();  // a structure must lie within the data
    total += 1 + 1 + ad.data.size();
  }
  if (total > size) __builtin_trap();
  (void)ble::lastLocalName(bytes);

  static ble::AdvertisementCache cache(8);
  for (const ble::AdvertisingReport& r : ble::parseAdvertisingReports(bytes)) {
    if (r.data.size() > ble::kMaxLegacyAdvertisingData) __builtin_trap();
    if (std::optional<ble::Presented> p = cache.receive(r)) (void)ble::localName(*p);
    if (cache.size() > 8) __builtin_trap();
  }
  return 0;
}
