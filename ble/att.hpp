#pragma once
// The ATT bearer on L2CAP channel 4: one request outstanding at a time with its
// transaction timeout, notifications and indications handed up in arrival
// order, and the few answers a server-less client owes a peer that asks.
#include <chrono>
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
