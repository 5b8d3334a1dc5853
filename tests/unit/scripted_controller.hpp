// SPDX-License-Identifier: MIT
#pragma once
// A controller played by the test over a socketpair: it reads what the host
// sends (H4 framed) and answers with the events the test chooses.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/device.hpp"
#include "ble/hci.hpp"
#include "ble/transport.hpp"

namespace ble::test {

using Packet = std::vector<std::uint8_t>;

// Little-endian pieces for writing packets in tests.
Packet u16(std::uint16_t v);
Packet cat(std::initializer_list<Packet> parts);
Packet text(const std::string& s);

class ScriptedController {
 public:
  // SOCK_SEQPACKET keeps packets whole like the kernel's HCI socket; a stream
  // pair is framed by the headers, and trickle then sends byte by byte.
  explicit ScriptedController(int type = SOCK_SEQPACKET, bool trickle = false);
  ~ScriptedController();

  // The host's end, H4 framed; the caller owns it.
  int takeHostFd();

  // The next packet from the host, type byte first; empty (and a test
  // failure) when none comes within a few seconds or the host closed.
  Packet receive();
  // The next packet if one comes within wait, without failing the test when
  // none does; an empty packet once the host has closed its end.
  std::optional<Packet> poll(std::chrono::milliseconds wait);
  // Expects the next packet to be this command and returns its parameters.
  Packet expectCommand(std::uint16_t opcode);
  // Expects the next packet to be this ACL packet (header included).
  void expectAcl(const Packet& acl);
  // Nothing from the host is waiting to be read.
  bool quiet();

  void send(const Packet& h4);
  void event(std::uint8_t code, const Packet& params);
  void leMeta(std::uint8_t subevent, const Packet& params);
  void commandComplete(std::uint16_t opcode, const Packet& returned, std::uint8_t credits = 1);
  void commandStatus(std::uint16_t opcode, std::uint8_t status = 0x00, std::uint8_t credits = 1);
  void acl(const Packet& acl);
  // Expects the command and completes it with the returned parameters.
  Packet answer(std::uint16_t opcode, const Packet& returned = {0x00});

  // The adapter vanishes.
  void close();

  struct Setup {
    std::uint8_t features4 = 0x60;  // LE supported, BR/EDR not supported
    std::uint16_t leMtu = 251;
    std::uint8_t lePackets = 1;
    std::uint16_t sharedMtu = 1021;
    std::uint16_t sharedPackets = 8;
    // Read Local Version Information's answer: a Realtek RTL8761B's
    // (Bluetooth 5.1, HCI rev 0x000b, LMP subversion 0x8761).
    Packet version = {0x00, 0x0A, 0x0B, 0x00, 0x0A, 0x5D, 0x00, 0x61, 0x87};
  };
  // Answers the host's set-up sequence, checking the opcodes' order.
  void playSetup(const Setup& setup);

 private:
  bool readExactly(std::uint8_t* out, std::size_t n);
  int fd_ = -1;
  int hostFd_ = -1;
  bool stream_;
  bool trickle_;
};

// A Device on the controller, its set-up played alongside.
std::unique_ptr<Device> openDevice(ScriptedController& controller, const DeviceOptions& options = {},
                                   const ScriptedController::Setup& setup = {});

// Transport and Hci with a reader thread, for tests of HCI alone. Events that
// HCI does not take itself are counted.
class HciHost {
 public:
  explicit HciHost(int fd, Hci::Options options = {}, bool rawChannel = false);
  ~HciHost();
  Transport transport;
  Hci hci;
  std::atomic<int> passedUp{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace ble::test
