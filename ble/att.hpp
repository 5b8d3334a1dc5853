// SPDX-License-Identifier: MIT
#pragma once
// The ATT bearer on L2CAP channel 4: one request outstanding at a time with its
// transaction timeout, notifications and indications handed up in arrival
// order, and the few answers a server-less client owes a peer that asks; and
// the responses GATT discovery parses.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/error.hpp"

namespace ble {

inline constexpr std::uint16_t kAttMtuDefault = 23;
inline constexpr std::uint16_t kAttReceiveMtu = 500;  // what we take in one PDU
inline constexpr std::chrono::milliseconds kAttTransactionTimeout{30'000};

enum AttOpcode : std::uint8_t {
  kAttErrorResponse = 0x01,
  kAttExchangeMtuRequest = 0x02,
  kAttExchangeMtuResponse = 0x03,
  kAttFindInformationRequest = 0x04,
  kAttFindInformationResponse = 0x05,
  kAttFindByTypeValueRequest = 0x06,
  kAttFindByTypeValueResponse = 0x07,
  kAttReadByTypeRequest = 0x08,
  kAttReadByTypeResponse = 0x09,
  kAttReadRequest = 0x0A,
  kAttReadResponse = 0x0B,
  kAttReadByGroupTypeRequest = 0x10,
  kAttReadByGroupTypeResponse = 0x11,
  kAttWriteRequest = 0x12,
  kAttWriteResponse = 0x13,
  kAttHandleValueNotification = 0x1B,
  kAttHandleValueIndication = 0x1D,
  kAttHandleValueConfirmation = 0x1E,
  kAttMultipleHandleValueNotification = 0x23,
  kAttCommandFlag = 0x40,
};

enum AttErrorCode : std::uint8_t {
  kAttErrorReadNotPermitted = 0x02,
  kAttErrorInvalidPdu = 0x04,
  kAttErrorInsufficientAuthentication = 0x05,
  kAttErrorRequestNotSupported = 0x06,
  kAttErrorAttributeNotFound = 0x0A,
};

struct AttErrorResponse {
  std::uint8_t requestOpcode = 0;
  std::uint16_t handle = 0;
  std::uint8_t errorCode = 0;

  static Result<AttErrorResponse> parse(Bytes pdu);  // the whole PDU, opcode first
};

// ---- Discovery responses ----
//
// Each parse takes the whole PDU, opcode first, and makes every check that
// needs nothing but the PDU: the opcode, the attribute length against the few
// the protocol allows, a body that is a whole multiple of it, and each entry's
// own handles in order. Whether the handles move forward from the request's
// start and stay within its range is for the procedure that asked.
//
// UUIDs stay in their on-air form (2 or 16 bytes), viewing the parsed PDU:
// that PDU must outlive the response. serialize writes what parse reads, and
// nothing for entries whose UUIDs differ in size or are neither 2 nor 16 bytes.

// A server sends no PDU longer than the MTU, and ours is never above our
// receive MTU: a longer response is malformed, so the entries of one fit a
// fixed list.
template <class T, std::size_t Capacity>
class AttList {
 public:
  static constexpr std::size_t kCapacity = Capacity;
  // False, and nothing added, when full.
  bool push_back(const T& item) {
    if (size_ == Capacity) return false;
    items_[size_++] = item;
    return true;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  bool operator==(const AttList& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

 private:
  std::array<T, Capacity> items_{};
  std::size_t size_ = 0;
};

// Find By Type Value Response (ATT 3.4.3.4): the handle ranges
// of the attributes that have the asked-for type and value.
struct FindByTypeValueResponse {
  struct Group {
    std::uint16_t found = 0;  // Found Attribute Handle
    std::uint16_t end = 0;    // Group End Handle
    bool operator==(const Group&) const = default;
  };
  AttList<Group, (kAttReceiveMtu - 1) / 4> groups;

  static Result<FindByTypeValueResponse> parse(Bytes pdu);
  std::vector<std::uint8_t> serialize() const;
  bool operator==(const FindByTypeValueResponse&) const = default;
};

// Read By Group Type Response (ATT 3.4.4.10), as asked for
// primary service declarations: each group's range and its service UUID.
struct ReadByGroupTypeResponse {
  struct Group {
    std::uint16_t handle = 0;  // Attribute Handle
    std::uint16_t end = 0;     // End Group Handle
    Bytes uuid;                // 2 or 16 bytes, the same size in every group
    bool operator==(const Group& o) const {
      return handle == o.handle && end == o.end && std::ranges::equal(uuid, o.uuid);
    }
  };
  AttList<Group, (kAttReceiveMtu - 2) / 6> groups;

  static Result<ReadByGroupTypeResponse> parse(Bytes pdu);
  std::vector<std::uint8_t> serialize() const;
  bool operator==(const ReadByGroupTypeResponse&) const = default;
};

// Read By Type Response (ATT 3.4.4.2) in the one form we ask for:
// characteristic declarations (GATT 3.3.1), attribute length 7 or 21.
struct ReadByTypeResponse {
  struct Declaration {
    std::uint16_t handle = 0;  // the declaration's own handle
    std::uint8_t properties = 0;
    std::uint16_t valueHandle = 0;  // always after the declaration
    Bytes uuid;                     // 2 or 16 bytes, the same size in every declaration
    bool operator==(const Declaration& o) const {
      return handle == o.handle && properties == o.properties && valueHandle == o.valueHandle &&
             std::ranges::equal(uuid, o.uuid);
    }
  };
  AttList<Declaration, (kAttReceiveMtu - 2) / 7> declarations;

  static Result<ReadByTypeResponse> parse(Bytes pdu);
  std::vector<std::uint8_t> serialize() const;
  bool operator==(const ReadByTypeResponse&) const = default;
};

// Find Information Response (ATT 3.4.3.2): handles and their
// attribute types, format 1 (16-bit UUIDs) or 2 (128-bit).
struct FindInformationResponse {
  struct Information {
    std::uint16_t handle = 0;
    Bytes uuid;  // 2 or 16 bytes, the same size in every entry
    bool operator==(const Information& o) const { return handle == o.handle && std::ranges::equal(uuid, o.uuid); }
  };
  AttList<Information, (kAttReceiveMtu - 2) / 4> information;

  static Result<FindInformationResponse> parse(Bytes pdu);
  std::vector<std::uint8_t> serialize() const;
  bool operator==(const FindInformationResponse&) const = default;
};

// "read not permitted (0x02)": the error's name and code.
std::string attErrorText(std::uint8_t code);

class AttBearer {
 public:
  using Send = std::function<Status(Bytes pdu)>;  // hands one ATT PDU to L2CAP CID 4
  // A notified or indicated value, with its attribute handle; reader thread.
  using ValueReceiver = std::function<void(std::uint16_t handle, Bytes value)>;

  explicit AttBearer(Send send, std::chrono::milliseconds timeout = kAttTransactionTimeout);
  AttBearer(const AttBearer&) = delete;
  AttBearer& operator=(const AttBearer&) = delete;

  // Reader thread: every PDU arriving on CID 4.
  void receive(Bytes pdu);

  // Sends one request and waits for its response or Error Response, either of
  // which comes back whole (opcode first). Concurrent callers take turns. Fails
  // "timeout" when no answer comes within the transaction timeout, after which
  // the bearer takes no more requests, and "disconnected" once closed.
  Result<std::vector<std::uint8_t>> request(Bytes pdu);

  // Set before the link carries traffic.
  void setValueReceiver(ValueReceiver receiver);
  // Called once, on the requesting thread, when a transaction has timed out.
  void setTimeoutHandler(std::function<void()> handler);
  // After a transaction timed out the bearer may carry no more PDUs: the link
  // is of no more use, and its owner ends it.
  bool timedOut() const;

  // After an MTU exchange: the MTU is the smaller receive MTU of the two, never
  // below the default.
  void setExchangedMtu(std::uint16_t ours, std::uint16_t theirs);
  std::uint16_t mtu() const;

  // Link gone: pending and later requests fail "disconnected".
  void close();

 private:
  bool isResponse(std::uint8_t opcode) const;
  void receiveResponse(Bytes pdu);
  void receiveValue(Bytes pdu);
  void answerPeerRequest(Bytes pdu);

  Send send_;
  const std::chrono::milliseconds timeout_;
  ValueReceiver valueReceiver_;
  std::function<void()> timeoutHandler_;

  std::mutex transaction_;  // held by the one caller with a request out

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<std::uint8_t> pending_;  // opcode of the request awaiting its answer
  bool haveAnswer_ = false;
  std::vector<std::uint8_t> answer_;
  std::optional<Error> broken_;  // why no more requests go out
  bool timedOut_ = false;        // a transaction went unanswered
  std::uint16_t mtu_ = kAttMtuDefault;
};

}  // namespace ble
