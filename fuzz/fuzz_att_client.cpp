// SPDX-License-Identifier: MIT
// The bridge's GATT procedures against a peer that answers with random PDUs.
//
// Each time the client sends a request, the next chunk of input is the peer's
// answer: [count 0..3] then count PDUs of [length][bytes], fed to the bearer
// before the send returns. The bearer's timeout is zero, so an answer that is
// not a response ends the procedure at once instead of blocking. What input is
// left afterwards arrives as unsolicited PDUs.
//
// Checked: every PDU we send fits the MTU, and what discovery returns lies
// within the ranges the procedure was asked about.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <vector>

#include "ble/att.hpp"
#include "ble/gatt.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isOurRequest(std::uint8_t opcode) {
  switch (opcode) {
    case ble::kAttExchangeMtuRequest:
    case ble::kAttFindInformationRequest:
    case ble::kAttFindByTypeValueRequest:
    case ble::kAttReadByTypeRequest:
    case ble::kAttReadRequest:
    case ble::kAttReadByGroupTypeRequest:
    case ble::kAttWriteRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ble::Reader in(ble::Bytes(data, size));
  ble::AttBearer* self = nullptr;
  auto feed = [&](ble::AttBearer& bearer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto length = in.u8();
      if (!length) return;
      auto pdu = in.take(*length);
      if (!pdu) return;
      bearer.receive(*pdu);
    }
  };
  ble::AttBearer bearer{[&](ble::Bytes pdu) -> ble::Status {
                          check(!pdu.empty() && pdu.size() <= self->mtu());
                          // Our own answers to the peer get no answer back.
                          if (isOurRequest(pdu[0])) feed(*self, in.u8().value_or(0) % 4);
                          return std::nullopt;
                        },
                        std::chrono::milliseconds(0)};
  self = &bearer;
  {
    ble::GattClient gatt(bearer);
    const ble::Uuid serviceFilter[] = {ble::Uuid::from16(0xCC90)};
    const ble::Uuid characteristicFilter[] = {ble::Uuid::from16(0xCC91)};
    std::vector<ble::Characteristic> subscribed;
    subscribed.reserve(16);

    gatt.exchangeMtu(500);
    auto services = gatt.discoverPrimaryServices(serviceFilter);
    if (services) {
      for (const auto& s : *services) check(s.startHandle >= 1 && s.startHandle <= s.endHandle);
      for (const auto& s : *services) {
        auto cs = gatt.discoverCharacteristics(characteristicFilter, s);
        if (!cs) continue;
        for (auto& c : *cs) {
          check(s.startHandle <= c.declarationHandle && c.declarationHandle < c.valueHandle &&
                c.valueHandle <= c.endHandle && c.endHandle <= s.endHandle);
          if (c.properties & ble::kPropertyRead)
            if (!gatt.read(c)) continue;
          if (!gatt.discoverDescriptors({}, c)) continue;
          for (const auto& d : c.descriptors) check(d.handle > c.valueHandle && d.handle <= c.endHandle);
          if (subscribed.size() < subscribed.capacity() && (c.properties & (ble::kPropertyNotify | ble::kPropertyIndicate))) {
            subscribed.push_back(c);
            gatt.subscribe(subscribed.back(), [](const ble::Characteristic&, ble::Bytes, const ble::Status&) {});
          }
        }
      }
    }
    while (!in.empty()) {
      const std::size_t before = in.remaining();
      feed(bearer, 1);
      if (in.remaining() == before) break;
    }
  }
  bearer.close();
  return 0;
}
