// SPDX-License-Identifier: MIT
// Random bytes as each of the four discovery responses GATT parses.
//
// Checked for whatever parses: it is no longer than our receive MTU, every
// entry keeps its own handles in order and views a 2- or 16-byte UUID within
// the input, serialize writes back the very bytes parsed, and those bytes
// parse to the same response.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ble/att.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkUuid(ble::Bytes uuid, ble::Bytes pdu) {
  check(uuid.size() == 2 || uuid.size() == 16);
  check(uuid.data() >= pdu.data() && uuid.data() + uuid.size() <= pdu.data() + pdu.size());
}

template <class Response, class Entries, class Check>
void roundTrip(ble::Bytes pdu, Entries entries, Check checkEntry) {
  auto parsed = Response::parse(pdu);
  if (!parsed) return;
  check(pdu.size() <= ble::kAttReceiveMtu && !entries(*parsed).empty());
  for (const auto& e : entries(*parsed)) checkEntry(e);
  const auto bytes = parsed->serialize();
  check(std::ranges::equal(bytes, pdu));
  auto again = Response::parse(bytes);
  check(again && *again == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ble::Bytes pdu(data, size);
  roundTrip<ble::FindByTypeValueResponse>(
      pdu, [](const auto& r) -> const auto& { return r.groups; }, [](const auto& g) { check(g.found <= g.end); });
  roundTrip<ble::ReadByGroupTypeResponse>(
      pdu, [](const auto& r) -> const auto& { return r.groups; },
      [&](const auto& g) {
        check(g.handle <= g.end);
        checkUuid(g.uuid, pdu);
      });
  roundTrip<ble::ReadByTypeResponse>(
      pdu, [](const auto& r) -> const auto& { return r.declarations; },
      [&](const auto& d) {
        check(d.handle < d.valueHandle);
        checkUuid(d.uuid, pdu);
      });
  roundTrip<ble::FindInformationResponse>(
      pdu, [](const auto& r) -> const auto& { return r.information; }, [&](const auto& i) { checkUuid(i.uuid, pdu); });
  return 0;
}
