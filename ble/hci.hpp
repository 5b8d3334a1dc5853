#pragma once
// HCI: commands with their flow control and results, the event decoder, the
// controller's set-up, and ACL buffer accounting. On the user channel the
// kernel does none of this for us.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/error.hpp"
#include "ble/transport.hpp"

namespace ble {

// Command opcodes (OGF << 10 | OCF).
inline constexpr std::uint16_t kOpDisconnect = 0x0406;
inline constexpr std::uint16_t kOpSetEventMask = 0x0C01;
inline constexpr std::uint16_t kOpReset = 0x0C03;
inline constexpr std::uint16_t kOpWriteLeHostSupport = 0x0C6D;
inline constexpr std::uint16_t kOpReadLocalSupportedFeatures = 0x1003;
inline constexpr std::uint16_t kOpReadBufferSize = 0x1005;
inline constexpr std::uint16_t kOpReadBdAddr = 0x1009;
inline constexpr std::uint16_t kOpLeSetEventMask = 0x2001;
inline constexpr std::uint16_t kOpLeReadBufferSize = 0x2002;
inline constexpr std::uint16_t kOpLeSetScanParameters = 0x200B;
inline constexpr std::uint16_t kOpLeSetScanEnable = 0x200C;
inline constexpr std::uint16_t kOpLeCreateConnection = 0x200D;
inline constexpr std::uint16_t kOpLeCreateConnectionCancel = 0x200E;
inline constexpr std::uint16_t kOpLeConnectionUpdate = 0x2013;
inline constexpr std::uint16_t kOpLeRemoteConnectionParameterRequestReply = 0x2020;
inline constexpr std::uint16_t kOpLeRemoteConnectionParameterRequestNegativeReply = 0x2021;

// Event codes and LE subevent codes.
inline constexpr std::uint8_t kEvDisconnectionComplete = 0x05;
inline constexpr std::uint8_t kEvCommandComplete = 0x0E;
inline constexpr std::uint8_t kEvCommandStatus = 0x0F;
inline constexpr std::uint8_t kEvHardwareError = 0x10;
inline constexpr std::uint8_t kEvNumberOfCompletedPackets = 0x13;
inline constexpr std::uint8_t kEvLeMeta = 0x3E;
inline constexpr std::uint8_t kLeConnectionComplete = 0x01;
inline constexpr std::uint8_t kLeAdvertisingReport = 0x02;
inline constexpr std::uint8_t kLeConnectionUpdateComplete = 0x03;
inline constexpr std::uint8_t kLeRemoteConnectionParameterRequest = 0x06;

// Error codes we send or act on.
inline constexpr std::uint8_t kHciSuccess = 0x00;
inline constexpr std::uint8_t kHciRemoteUserTerminatedConnection = 0x13;
inline constexpr std::uint8_t kHciUnacceptableConnectionParameters = 0x3B;

// The scan parameters the instrument sees: active, 10 ms every 10 ms.
inline constexpr std::uint16_t kScanInterval = 0x0010;
inline constexpr std::uint16_t kScanWindow = 0x0010;

struct PeerAddress {
  std::array<std::uint8_t, 6> value{};  // least significant byte first
  std::uint8_t type = 0;
  bool operator==(const PeerAddress&) const = default;
};

// Decoded events. Bytes fields point into the packet handed to decodeEvent.
struct CommandComplete {
  std::uint8_t numCommands = 0;
  std::uint16_t opcode = 0;
  Bytes returnParameters;
};
struct CommandStatus {
  std::uint8_t status = 0;
  std::uint8_t numCommands = 0;
  std::uint16_t opcode = 0;
};
struct DisconnectionComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  std::uint8_t reason = 0;
};
struct CompletedPackets {
  std::uint16_t handle = 0;
  std::uint16_t count = 0;
};
struct NumberOfCompletedPackets {
  std::vector<CompletedPackets> entries;
};
struct HardwareError {
  std::uint8_t code = 0;
};
struct LeConnectionComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  std::uint8_t role = 0;
  PeerAddress peer;
  std::uint16_t interval = 0;
  std::uint16_t latency = 0;
  std::uint16_t supervisionTimeout = 0;
};
struct LeAdvertisingReport {
  Bytes reports;  // Num_Reports and the reports; see parseAdvertisingReports
};
struct LeConnectionUpdateComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  std::uint16_t interval = 0;
  std::uint16_t latency = 0;
  std::uint16_t supervisionTimeout = 0;
};
struct LeRemoteConnectionParameterRequest {
  std::uint16_t handle = 0;
  std::uint16_t intervalMin = 0;
  std::uint16_t intervalMax = 0;
  std::uint16_t latency = 0;
  std::uint16_t timeout = 0;
};
struct OtherEvent {
  std::uint8_t code = 0;
  std::uint8_t subevent = 0;  // LE meta events only
};

using Event = std::variant<CommandComplete, CommandStatus, DisconnectionComplete, NumberOfCompletedPackets,
                           HardwareError, LeConnectionComplete, LeAdvertisingReport, LeConnectionUpdateComplete,
                           LeRemoteConnectionParameterRequest, OtherEvent>;

// One event packet (code, parameter length, parameters), checked in full: a
// parameter length that disagrees with the packet, or parameters too short
// for the event, make it an error.
Result<Event> decodeEvent(Bytes packet);

// "0x200d" and "0x0c".
std::string hex16(std::uint16_t v);
std::string hex8(std::uint8_t v);

struct ControllerInfo {
  std::array<std::uint8_t, 8> features{};
  std::array<std::uint8_t, 6> address{};
  std::uint16_t aclMtu = 0;
  std::uint16_t aclPackets = 0;
  bool sharedBuffers = false;  // the LE count was 0: ACL shares the BR/EDR buffers
};

class Hci {
 public:
  struct Options {
    std::chrono::milliseconds commandTimeout{2000};
  };

  Hci(Transport& transport, Options options);
  Hci(const Hci&) = delete;
  Hci& operator=(const Hci&) = delete;

  // Sends a command when the controller has room for one and waits for its
  // Command Complete (yielding the return parameters) or Command Status
  // (yielding its status byte). Commands with the same opcode take turns so
  // each result finds its caller.
  Result<std::vector<std::uint8_t>> command(std::uint16_t opcode, Bytes params);
  // The same, failing unless the first returned byte is success.
  Result<std::vector<std::uint8_t>> request(std::uint16_t opcode, Bytes params);
  // Queues a command and returns at once (the reader thread may not wait for
  // a result it would itself deliver). A failing result is logged.
  void post(std::uint16_t opcode, Bytes params);

  // Reset and configure the controller; fills controller().
  Status setup();
  ControllerInfo controller() const;

  // Reader thread: one event packet. Command results and buffer credits are
  // taken here; the rest is returned for GAP. Malformed events are dropped.
  std::optional<Event> receive(Bytes packet);

  void linkOpened(std::uint16_t handle);
  // Credits of the link's packets in flight return; its queued packets go.
  void linkClosed(std::uint16_t handle);
  // Sends at once while the controller has a free buffer, else queues the
  // packet until Number Of Completed Packets frees one. Never blocks, so any
  // thread may send, the reader thread too (it delivers the credits). Fails
  // when the link is gone or the queue is full.
  Status sendAcl(std::uint16_t handle, std::uint8_t pbFlag, Bytes fragment);
  std::uint16_t aclMtu() const;
  std::size_t aclFree() const;

  // The transport is gone: every waiter and every later call fails with why.
  void close(const Error& why);

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    std::optional<Result<std::vector<std::uint8_t>>> result;
  };
  struct Command {
    std::uint16_t opcode = 0;
    std::vector<std::uint8_t> packet;
    std::shared_ptr<Waiter> waiter;  // empty for posted commands
    Clock::time_point deadline;
  };

  std::shared_ptr<Waiter> submit(std::uint16_t opcode, Bytes params, bool wait);
  void pump();  // mutex_ held
  void finish(std::uint16_t opcode, Result<std::vector<std::uint8_t>> result);  // mutex_ held
  void completePackets(const NumberOfCompletedPackets& e);
  void flushAcl();  // aclMutex_ held

  Transport& transport_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  int credits_ = 1;  // a controller takes one command until it says otherwise
  std::deque<Command> queued_;
  std::vector<Command> inFlight_;
  std::optional<Error> closed_;
  ControllerInfo info_;

  // Packets waiting for a controller buffer; a link carries one ATT request,
  // confirmations and signalling answers at a time, so this stays short.
  static constexpr std::size_t kMaxQueuedAcl = 64;
  struct QueuedAcl {
    std::uint16_t handle;
    std::vector<std::uint8_t> packet;
  };

  mutable std::mutex aclMutex_;
  std::deque<QueuedAcl> aclQueue_;
  std::uint16_t aclMtu_ = 0;
  std::size_t aclFree_ = 0;
  std::map<std::uint16_t, std::size_t> aclInFlight_;  // open links and their packets in flight
  std::vector<std::uint8_t> aclPacket_;
  bool aclClosed_ = false;
};

}  // namespace ble
