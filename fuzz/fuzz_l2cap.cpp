// SPDX-License-Identifier: MIT
// L2CAP reassembly, signalling and SMP on random ACL fragments.
//
// Input: one byte for the controller's buffer size, then fragments of
// [boundary flag][length][bytes]. A flag byte with bit 7 set sends its bytes as
// an ATT frame instead, to mix outgoing traffic in.
//
// Checked: no frame delivered to ATT is longer than we accept, every fragment
// we send fits the buffer and starts a frame exactly once, the frames we send
// carry a header that matches their length, and only valid connection
// parameters reach the controller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ble/l2cap.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outgoing {
  std::uint16_t aclMtu = 0;
  std::vector<std::uint8_t> frame;
  bool inFrame = false;

  void fragment(std::uint8_t flag, ble::Bytes bytes) {
    check(!bytes.empty() && bytes.size() <= aclMtu);
    if (flag == ble::kAclFirstNonFlushable) {
      finish();
      inFrame = true;
    } else {
      check(flag == ble::kAclContinuing && inFrame);
    }
    frame.insert(frame.end(), bytes.begin(), bytes.end());
  }
  void finish() {
    if (!inFrame) return;
    check(frame.size() >= 4 && ble::le16(frame, 0) == frame.size() - 4);
    frame.clear();
    inFrame = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ble::Reader in(ble::Bytes(data, size));
  Outgoing out;
  out.aclMtu = static_cast<std::uint16_t>(in.u8().value_or(27) | 1);

  auto l2cap = std::make_unique<ble::L2cap>(ble::L2cap::Lower{
      [&](std::uint8_t flag, ble::Bytes fragment) -> ble::Status {
        out.fragment(flag, fragment);
        return std::nullopt;
      },
      out.aclMtu,
      [](const ble::ConnectionParameters& p) { check(p.valid()); }});
  l2cap->setAttReceiver([](ble::Bytes pdu) { check(pdu.size() <= ble::L2cap::kMaxPayload); });

  while (!in.empty()) {
    const std::uint8_t flag = *in.u8();
    auto length = in.u8();
    if (!length) break;
    auto bytes = in.take(*length);
    if (!bytes) break;
    if (flag & 0x80)
      l2cap->send(ble::kCidAtt, *bytes);
    else
      l2cap->receiveAcl(flag & 0x03, *bytes);
  }
  l2cap->close();
  l2cap.reset();
  out.finish();
  return 0;
}
