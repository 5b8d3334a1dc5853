// SPDX-License-Identifier: MIT
#pragma once
// L2CAP on one LE connection: reassembly of ACL fragments into basic frames,
// fragmentation to the controller's buffer size, and the three fixed channels.
// ATT goes up to the bearer; signalling and SMP are answered here.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/error.hpp"
#include "ble/hci.hpp"

namespace ble {

inline constexpr std::uint16_t kCidAtt = 0x0004, kCidLeSignaling = 0x0005, kCidSmp = 0x0006;

// ACL packet boundary flags.
inline constexpr std::uint8_t kAclFirstNonFlushable = 0x00;
inline constexpr std::uint8_t kAclContinuing = 0x01;
inline constexpr std::uint8_t kAclFirstFlushable = 0x02;

// LE signalling command codes.
inline constexpr std::uint8_t kL2capCommandReject = 0x01;
inline constexpr std::uint8_t kL2capConnectionParameterUpdateRequest = 0x12;
inline constexpr std::uint8_t kL2capConnectionParameterUpdateResponse = 0x13;

// SMP codes.
inline constexpr std::uint8_t kSmpPairingRequest = 0x01;
inline constexpr std::uint8_t kSmpPairingFailed = 0x05;
inline constexpr std::uint8_t kSmpSecurityRequest = 0x0B;
inline constexpr std::uint8_t kSmpPairingNotSupported = 0x05;

class L2cap {  // one per LE connection
 public:
  static constexpr std::size_t kBasicHeaderLength = 4;
  // Longest frame payload we reassemble: the ATT receive MTU (500) with room
  // to spare. Longer frames are abandoned, so a reassembly never grows.
  static constexpr std::size_t kMaxPayload = 512;

  struct Lower {
    // Sends or queues one ACL packet; pbFlag 0x00 first (non-flushable), 0x01 continuing.
    std::function<Status(std::uint8_t pbFlag, Bytes fragment)> sendAclFragment;
    std::uint16_t aclMtu = 0;  // controller's LE ACL data packet length
    // Issues LE Connection Update.
    std::function<void(const ConnectionParameters&)> updateConnection;
  };

  explicit L2cap(Lower lower);
  L2cap(const L2cap&) = delete;
  L2cap& operator=(const L2cap&) = delete;

  // Reader thread: one HCI ACL packet's payload.
  void receiveAcl(std::uint8_t pbFlag, Bytes data);
  // Adds the basic header and sends the frame in aclMtu-sized fragments; frames
  // from several threads never interleave. The layer below queues what the
  // controller has no room for instead of blocking, so the reader thread may
  // send too (confirmations, signalling answers).
  Status send(std::uint16_t cid, Bytes payload);
  // Set before the link carries traffic.
  void setAttReceiver(std::function<void(Bytes pdu)> receiver);
  // Link gone: drops the reassembly; waits for a frame being sent, and later
  // sends fail "disconnected".
  void close();

 private:
  void receiveStart(Bytes data);
  void receiveContinuation(Bytes data);
  void completeIfWhole();
  void abandon(const char* why);
  void deliver(std::uint16_t cid, Bytes payload);
  void receiveSignaling(Bytes packet);
  void receiveSmp(Bytes packet);
  Status sendFrame(const std::vector<std::uint8_t>& frame);

  Lower lower_;
  std::function<void(Bytes)> attReceiver_;

  // Reassembly, touched by the reader thread only: header and payload of the
  // frame being collected, in a fixed buffer.
  std::array<std::uint8_t, kBasicHeaderLength + kMaxPayload> frame_{};
  std::size_t collected_ = 0;
  bool collecting_ = false;

  std::mutex sendMutex_;  // one frame's fragments at a time
  std::atomic<bool> closed_{false};
};

}  // namespace ble
