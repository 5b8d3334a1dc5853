// SPDX-License-Identifier: MIT
#pragma once
// HCI: commands with their flow control and results, the event decoder, the
// controller's set-up, and ACL host flow control. On the user channel the
// kernel does none of this for us.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/clock.hpp"
#include "ble/error.hpp"
#include "ble/transport.hpp"

namespace ble {

// Command opcodes (OGF << 10 | OCF).
inline constexpr std::uint16_t kOpDisconnect = 0x0406;
inline constexpr std::uint16_t kOpSetEventMask = 0x0C01;
inline constexpr std::uint16_t kOpReset = 0x0C03;
inline constexpr std::uint16_t kOpWriteLeHostSupport = 0x0C6D;
inline constexpr std::uint16_t kOpReadLocalVersionInformation = 0x1001;
inline constexpr std::uint16_t kOpReadLocalSupportedFeatures = 0x1003;
inline constexpr std::uint16_t kOpReadBufferSize = 0x1005;
inline constexpr std::uint16_t kOpReadBdAddr = 0x1009;
inline constexpr std::uint16_t kOpReadRssi = 0x1405;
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
inline constexpr std::uint8_t kLeEnhancedConnectionComplete = 0x0A;
inline constexpr std::uint8_t kLeEnhancedConnectionCompleteV2 = 0x29;

// Error codes we send or act on.
inline constexpr std::uint8_t kHciSuccess = 0x00;
inline constexpr std::uint8_t kHciUnknownCommand = 0x01;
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
// The connection parameters in force, in the controller's units: interval
// 1.25 ms, supervision timeout 10 ms.
struct LinkParameters {
  std::uint16_t interval = 0;
  std::uint16_t latency = 0;
  std::uint16_t supervisionTimeout = 0;
  bool operator==(const LinkParameters&) const = default;
};

// Connection parameters asked for (by a peer, or by us): the same units.
struct ConnectionParameters {
  std::uint16_t intervalMin = 0;
  std::uint16_t intervalMax = 0;
  std::uint16_t latency = 0;
  std::uint16_t timeout = 0;  // supervision timeout
  bool operator==(const ConnectionParameters&) const = default;

  // The ranges LE allows, and a supervision timeout long enough to outlast
  // the latency-stretched interval twice over.
  bool valid() const;
};

// LE Connection Complete, or either LE Enhanced Connection Complete: the same
// link, the same fields.
struct LeConnectionComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  std::uint8_t role = 0;
  PeerAddress peer;
  LinkParameters link;
};
struct LeAdvertisingReport {
  Bytes reports;  // Num_Reports and the reports; see parseAdvertisingReports
};
struct LeConnectionUpdateComplete {
  std::uint8_t status = 0;
  std::uint16_t handle = 0;
  LinkParameters link;
};
struct LeRemoteConnectionParameterRequest {
  std::uint16_t handle = 0;
  ConnectionParameters requested;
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
// An HCI error code by its name in the Bluetooth standard, with the code:
// "connection timeout (0x08)".
std::string hciErrorText(std::uint8_t code);

// Whether a command's result says it failed: its error, "returned nothing",
// or the controller's status by name. Nothing for success.
Status commandRefused(std::uint16_t opcode, const Result<std::vector<std::uint8_t>>& result);

// Read Local Version Information's answer: who made the controller and what
// it runs, for a sailor's report.
struct LocalVersion {
  std::uint8_t hciVersion = 0;      // 9 is Bluetooth 5.0
  std::uint16_t hciSubversion = 0;  // the maker's revision
  std::uint8_t lmpVersion = 0;
  std::uint16_t company = 0;        // the Bluetooth SIG's company identifier
  std::uint16_t lmpSubversion = 0;
  bool operator==(const LocalVersion&) const = default;
};
// The status and the fields, as the command returns them; nothing when short.
std::optional<LocalVersion> parseLocalVersion(Bytes returned);
// "Realtek, Bluetooth 5.1 (HCI rev 0x000b, LMP subversion 0x8761)": the
// maker by name for the common ones, else "company 0x1234"; the version by
// the Bluetooth version it stands for, else "HCI version 15".
std::string describeController(const LocalVersion& v);

struct ControllerInfo {
  bool le = false;  // supports LE; without it the set-up stops after the features
  std::array<std::uint8_t, 8> features{};
  std::array<std::uint8_t, 6> address{};
  std::uint16_t aclMtu = 0;
  std::uint16_t aclPackets = 0;
  bool sharedBuffers = false;  // the LE count was 0: ACL shares the BR/EDR buffers
  std::optional<LocalVersion> version;  // nothing when the controller would not say
};

// Host flow control of ACL data: the controller has room for so many packets
// (its buffer count); each one sent holds a buffer until Number Of Completed
// Packets gives it back. Packets that find no free buffer wait here, in the
// order they came, whatever their link. Any thread may send: nothing blocks,
// and writes happen under this queue's own lock, so they reach the controller
// in the order their credits were counted.
class AclQueue {
 public:
  // One ACL data packet (header and fragment) to the controller.
  using Write = std::function<Status(Bytes packet)>;
  // A link's packets passed the bound; called once per link, without our lock.
  using Overflow = std::function<void(std::uint16_t handle)>;

  AclQueue(Write write, Overflow overflow, std::size_t maxQueued);
  AclQueue(const AclQueue&) = delete;
  AclQueue& operator=(const AclQueue&) = delete;

  // The controller's buffers, once it has told us.
  void configure(std::uint16_t mtu, std::size_t buffers);
  void open(std::uint16_t handle);
  // The link is gone and the controller has dropped its packets: the credits
  // of those in flight return, its queued ones go, and it takes no more.
  void flush(std::uint16_t handle);
  // Sends at once when a buffer is free and nothing waits ahead, else
  // queues. Fails when the link is not open, or once the queue holds
  // maxQueued (then the overflow handler hears of the link, which from
  // then on takes no more).
  Status send(std::uint16_t handle, std::uint8_t pbFlag, Bytes fragment);
  // One Number Of Completed Packets event. Its counts are of packets in
  // flight when it came, so they are all taken before anything else goes
  // out; none returns more than its link has in flight.
  void completed(std::span<const CompletedPackets> entries);
  void completed(std::uint16_t handle, std::uint16_t count);
  // The transport is gone: the queue is dropped and every later send fails.
  void close();

  std::uint16_t mtu() const;
  std::size_t free() const;
  std::size_t queued() const;
  std::size_t inFlight(std::uint16_t handle) const;

 private:
  struct Queued {
    std::uint16_t handle;
    std::vector<std::uint8_t> packet;
  };
  struct Link {
    std::size_t inFlight = 0;
    bool overflowed = false;
  };

  void drain();  // mutex_ held

  const Write write_;
  const Overflow overflow_;
  const std::size_t maxQueued_;

  mutable std::mutex mutex_;
  std::deque<Queued> queue_;
  std::uint16_t mtu_ = 0;
  std::size_t free_ = 0;
  std::map<std::uint16_t, Link> links_;  // open links
  std::vector<std::uint8_t> packet_;
  bool closed_ = false;
};

class Hci {
 public:
  using Clock = ble::Clock;  // tests and fuzzing move it
  struct Options {
    std::chrono::milliseconds commandTimeout{2000};  // from the moment the command went out
  };
  // Bounds on what waits for the controller on behalf of the peer. A peer
  // that asks faster than the controller drains (broken firmware does) fills
  // them; past them the link is ended rather than answers dropped.
  static constexpr std::size_t kMaxQueuedAnswers = 4096;
  static constexpr std::size_t kMaxQueuedAcl = 4096;

  Hci(Transport& transport, Options options);
  Hci(const Hci&) = delete;
  Hci& operator=(const Hci&) = delete;

  // Sends a command when the controller has room for one and waits for its
  // result; fails at once on the reader thread, which delivers results.
  // Otherwise waits for its
  // Command Complete (yielding the return parameters) or Command Status
  // (yielding its status byte). Commands go out in order, and commands with
  // the same opcode take turns so each result finds its caller. The timeout
  // runs from when the command went out: waiting its turn behind others is no
  // failure while the controller keeps taking them, but fails once it has
  // taken and answered nothing for as long.
  Result<std::vector<std::uint8_t>> command(std::uint16_t opcode, Bytes params);
  // The same, failing unless the first returned byte is success.
  Result<std::vector<std::uint8_t>> request(std::uint16_t opcode, Bytes params);
  // Queues one of the bridge's own commands and returns at once (the reader
  // thread may not wait for a result it would itself deliver). Never refused
  // for lack of room. A failing result is logged.
  void post(std::uint16_t opcode, Bytes params);
  // Queues a command the peer made us owe (a reply, a parameter update). Its
  // parameters start with the connection handle. Past kMaxQueuedAnswers the
  // link is reported to the overflow handler and the command is dropped.
  void postAnswer(std::uint16_t opcode, Bytes params);
  // The same, except that a command of the same opcode for the same link that
  // has not gone out yet takes these parameters instead of queueing another:
  // only the newest applies.
  void postSupersedingAnswer(std::uint16_t opcode, Bytes params);
  // One of the bridge's own commands whose result is handed to done (on the
  // reader thread, or on whichever thread finds it failed or timed out, never
  // with a lock of ours held); for those asked from a thread that must not wait.
  using ResultHandler = std::function<void(Result<std::vector<std::uint8_t>>)>;
  void postForResult(std::uint16_t opcode, Bytes params, ResultHandler done);

  // Reset and configure the controller; fills controller(). A controller
  // without LE is not set up further, and controller().le says so. Which
  // controller it is goes on standard error once it has answered the Reset
  // (also when it refused it); one that will not say is said too, and the
  // set-up goes on.
  Status setup();
  // What setup() ends with, without a command: for tests and fuzzing, which
  // take the controller's set-up as given.
  void assumeSetUp(const ControllerInfo& info);
  ControllerInfo controller() const;

  // Reader thread: one event packet. Command results and buffer credits are
  // taken here; the rest is returned for GAP. Malformed events are dropped.
  std::optional<Event> receive(Bytes packet);
  // Reader thread: gives up on posted commands the controller never answered,
  // so the commands behind them go out. nextDeadline() says when to call.
  void tick(Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline() const;

  // Called (without locks of ours held) when a link's packets or the answers
  // owed on it pass their bound; the owner ends the link. Set before any
  // thread sends.
  void setOverflowHandler(std::function<void(std::uint16_t handle)> handler);

  void linkOpened(std::uint16_t handle);
  // Credits of the link's packets in flight return; its queued packets go.
  void linkClosed(std::uint16_t handle);
  // Sends at once while the controller has a free buffer, else queues the
  // packet, in order, until Number Of Completed Packets frees one. Never
  // blocks, so any thread may send, the reader thread too (it delivers the
  // credits). Fails when the link is gone, or past kMaxQueuedAcl (then the
  // overflow handler hears of it and the link takes no more).
  Status sendAcl(std::uint16_t handle, std::uint8_t pbFlag, Bytes fragment);
  std::uint16_t aclMtu() const;
  std::size_t aclFree() const;
  std::size_t aclQueued() const;

  // The transport is gone: every waiter and every later call fails with why.
  void close(const Error& why);

 private:
  struct Waiter {
    std::optional<Result<std::vector<std::uint8_t>>> result;
  };
  // Who a command's result is for. Only an awaited one has a caller timing
  // it; the others are given up on by pump once their time is up.
  enum class CommandKind {
    Awaited,            // a caller waits for the result
    Posted,             // one of ours; a failing result is logged
    PostedForResult,    // one of ours; the result goes to done
    Answer,             // owed to the peer, counted against kMaxQueuedAnswers
    SupersedingAnswer,  // the same, taking the place of a queued one for its link
  };
  static bool owedToPeer(CommandKind kind) {
    return kind == CommandKind::Answer || kind == CommandKind::SupersedingAnswer;
  }
  struct Command {
    CommandKind kind = CommandKind::Posted;
    std::uint16_t opcode = 0;
    std::vector<std::uint8_t> packet;
    std::shared_ptr<Waiter> waiter;  // Awaited
    ResultHandler done;              // PostedForResult
    Clock::time_point deadline;      // set when it goes out
  };

  // Read Local Version Information, and the line that says what it told.
  std::optional<LocalVersion> identify();
  std::shared_ptr<Waiter> submit(CommandKind kind, std::uint16_t opcode, Bytes params, ResultHandler done = {});
  void pump();  // mutex_ held
  // Hands a result to whoever the command's kind says wants it: the waiting
  // caller at once, done once the lock is let go, nobody otherwise.
  void deliver(Command& c, Result<std::vector<std::uint8_t>> result);  // mutex_ held
  void runDelivered();  // mutex_ not held
  void finish(std::uint16_t opcode, Result<std::vector<std::uint8_t>> result);  // mutex_ held
  void overflow(std::uint16_t handle, const std::string& what);

  Transport& transport_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  int credits_ = 1;  // a controller takes one command until it says otherwise
  std::deque<Command> queued_;
  std::size_t queuedAnswers_ = 0;
  Clock::time_point lastProgress_;  // the controller last took a command or answered one
  std::vector<Command> inFlight_;
  std::vector<std::function<void()>> delivered_;
  std::optional<Error> closed_;
  ControllerInfo info_;

  std::function<void(std::uint16_t)> overflowHandler_;

  // Last: its overflow handler reports through the members above.
  AclQueue acl_;
};

}  // namespace ble
