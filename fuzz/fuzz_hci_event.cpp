// SPDX-License-Identifier: MIT
// Random bytes as one HCI event packet: the decoder, then HCI's own handling
// (command results, buffer credits) and GAP's (reports, connections,
// parameter requests), as the reader thread would run them.
#include <fcntl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ble/gap.hpp"
#include "ble/hci.hpp"
#include "ble/transport.hpp"

namespace {

struct Stack {
  // Commands GAP answers with go nowhere.
  ble::Transport transport{::open("/dev/null", O_WRONLY | O_CLOEXEC), "fuzz"};
  ble::Hci hci{transport, ble::Hci::Options{}};
  ble::Gap gap{hci,
               ble::Gap::Events{[](const ble::Presented& p) { (void)ble::localName(p); },
                                [](std::uint16_t, const ble::PeerAddress&, const ble::LinkParameters&) {},
                                [](const ble::PeerAddress&, std::optional<std::uint16_t>, const ble::Error&) {},
                                [](std::uint16_t, const ble::LinkParameters&) {}, [](const ble::Error&) {},
                                [](std::chrono::milliseconds) {}, [](const ble::Error&) {}},
               ble::Gap::Options{}};
  Stack() { transport.quiet(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Stack stack;
  const ble::Bytes packet(data, size);
  // Malformed packets are the decoder's alone (HCI would log each one).
  if (!ble::decodeEvent(packet)) return 0;
  if (std::optional<ble::Event> e = stack.hci.receive(packet)) stack.gap.receive(*e);
  return 0;
}
