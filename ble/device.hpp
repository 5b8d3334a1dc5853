// SPDX-License-Identifier: MIT
#pragma once
// The API the bridge uses: one local LE adapter taken for ourselves, its state,
// scanning, connecting, and a GATT client on each connected peripheral.
//
// Threads, and what runs where:
// - The reader (one per device, started by init()) is the stack's event
//   loop: it sleeps in poll() on the HCI socket until a packet, its next
//   timer or a wake-up; decodes every packet through HCI, GAP, L2CAP, ATT and
//   GATT; runs the timers; and runs the short handlers itself, in the order
//   their events arrived: state, discovered, disconnected, onAdapterFailed,
//   every notification handler (one value at a time), readRssi's answer. A
//   sample thus costs one wake-up. It never waits for anything but the
//   socket: stack calls made on it only queue their work (scan,
//   stopScanning, connect, cancelConnection, readRssi), and the calls that
//   wait for an answer (Peripheral's GATT calls, Hci::command) fail at once
//   there, since only this thread could deliver the answer.
// - The connected handler runs on a thread of its own per connection,
//   started by the reader when the link is up: it may block for the life of
//   the connection, and its GATT calls wait for answers the reader delivers.
// - Any thread may call the non-blocking calls above; they take the locks
//   below briefly and wake the reader when they set a timer.
// A handler that blocks (standard output into a pipe nobody reads) holds
// the reader up: what the controller sends meanwhile waits in the socket's
// receive buffer (a few thousand packets), in order, and is read once the
// handler returns; beyond that the kernel drops it.
//
// Locks: handlers never run under one (a call that may end in one, such as
// HCI's result handlers and GAP's events, is made with no lock held). Each
// is held for a few statements; only these nest, in this order, outer first:
//   ATT's transaction -> L2CAP's send -> HCI's ACL buffers -> Transport's write
//   GAP's state -> HCI's commands -> Transport's write
//   GAP's state -> HCI's ACL buffers (a link opened or closed)
// ATT's transaction lock is held for a whole request, answer included (ATT
// has one outstanding at a time); its state lock is let go before sending.
// Leaves, taken under any of the above and taking none: ATT's state, GATT's
// subscriptions, Device's, the diagnostics'. A link past its bound is
// ended by the reader, not from inside the send that found it.
// open() runs the reader only for the set-up's replies: from its return until
// init() the process has no thread of the stack, so the owner can give up
// privileges (capabilities and no_new_privs are per thread) before any peer
// is heard.
//
// Tests and fuzzing may instead run the event loop themselves (openDriven):
// no thread of the stack at all, and nothing waits.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ble/clock.hpp"
#include "ble/error.hpp"
#include "ble/gatt_types.hpp"

namespace ble {

enum class State { Unknown, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };

struct Address {
  std::array<std::uint8_t, 6> value{};  // as on the air: least significant byte first
  std::uint8_t type = 0;                // 0 public, 1 random
  std::string toString() const;         // "00:AA:01:01:00:01"
  bool operator==(const Address&) const = default;
};

struct Advertisement {
  std::string LocalName;             // empty when none was advertised
  bool Connectable = false;
  std::vector<std::uint8_t> data;    // advertising data followed by scan response data
};

class Device;
struct ControllerInfo;
struct Link;  // a connection's state, private to the stack

// A remote device: an address while discovered, a link once connected. Copies
// refer to the same peripheral. GATT operations fail with "disconnected" once
// the link is gone.
class Peripheral {
 public:
  Peripheral() = default;
  Device& device() const { return *device_; }
  const Address& address() const { return address_; }
  // Signal strength of its advertising report, in dBm; kRssiNotMeasured when
  // the controller gave none.
  int rssi() const { return rssi_; }
  static constexpr int kRssiNotMeasured = 127;

  // Asks the controller for the link's signal strength without waiting; done
  // hears the answer (on the reader thread, so it must be brief) only if
  // there is one.
  void readRssi(std::function<void(int rssi)> done) const;

  Status setMtu(std::uint16_t mtu);
  Result<std::vector<Service>> discoverServices(std::span<const Uuid> filter);
  Result<std::vector<Characteristic>> discoverCharacteristics(std::span<const Uuid> filter, const Service& s);
  Result<std::vector<std::uint8_t>> readCharacteristic(const Characteristic& c);
  // Stores the characteristic's descriptors in c.descriptors.
  Result<std::vector<Descriptor>> discoverDescriptors(std::span<const Uuid> filter, Characteristic& c);
  // Registers the handler for c's value handle, then writes its client
  // characteristic configuration. The stack keeps its own copies of c and the
  // handler for the life of the link.
  Status setNotifyValue(Characteristic& c, NotificationHandler handler);
  // For tests and fuzzing: only the registration of setNotifyValue, the peer
  // taken as configured, so nothing waits. Nothing once the link is gone.
  void listen(const Characteristic& c, NotificationHandler handler) const;
  // False once a request went unanswered for ATT's transaction timeout (and
  // only then): no ATT PDU may go out on the link again, so the caller, having
  // said what failed, ends it (cancelConnection) rather than keep it open and
  // silent.
  bool usable() const;

 private:
  friend class Device;
  Peripheral(Device* device, Address address, std::shared_ptr<Link> link, int rssi = kRssiNotMeasured)
      : device_(device), address_(address), link_(std::move(link)), rssi_(rssi) {}
  Device* device_ = nullptr;
  Address address_;
  std::shared_ptr<Link> link_;
  int rssi_ = kRssiNotMeasured;
};

// "hci1" or "1": an adapter's index; nothing for anything else.
std::optional<int> parseAdapter(std::string_view text);
// An adapter named by the kernel's index, or by its own address, which stays
// when the index does not (the kernel gives a new controller the lowest free
// index: a reboot or a USB reset may swap two adapters' indexes).
using AdapterId = std::variant<int, Address>;
// "hci1", "1", or "00:1A:7D:DA:71:13" (either letter case); nothing for
// anything else.
std::optional<AdapterId> parseAdapterId(std::string_view text);
// "C4:7F:51:0A:3E:12" (either letter case), as toString writes it: a public
// address; nothing for anything else.
std::optional<Address> parseAddress(std::string_view text);

struct DeviceOptions {
  int maxConnections = 1;  // the stack keeps at most one in any case
  // This adapter and no other; unset, the first usable one.
  std::optional<AdapterId> adapter;
  // A bound user-channel socket that the last run left (a service manager
  // kept it), or -1. open() owns it: it is used instead of taking the adapter
  // again when it still works and is the chosen adapter, else closed, after
  // onKeptUnusable, and an adapter taken afresh.
  int keptSocket = -1;
  std::function<void()> onKeptUnusable;
  // A user-channel socket open() has just taken and set up, to be kept for
  // the next run (not called for the kept one, nor for the raw channel).
  std::function<void(int fd)> onTaken;
  // Called once, on the reader thread, when the adapter can no longer find
  // the instrument: it went away (its socket failed, or the controller
  // reported a hardware error) while no connection was pending or up, or
  // scanning could not start. With a connection pending or up, the
  // disconnected handler hears of a lost adapter instead.
  std::function<void()> onAdapterFailed;
  // Tests shorten these.
  std::chrono::milliseconds commandTimeout{2000};
  std::chrono::milliseconds connectTimeout{20000};  // the Linux kernel's LE connect timeout
  std::chrono::milliseconds attTimeout{30000};      // ATT's transaction timeout
  // A scan still on after this goes on without the controller's duplicate
  // filter (Gap::Options::unfilteredAfter).
  std::chrono::milliseconds unfilteredScanAfter{3000};
};

using StateHandler = std::function<void(Device&, State)>;
using DiscoveredHandler = std::function<void(Peripheral, const Advertisement&, int rssi)>;
using ConnectedHandler = std::function<void(Peripheral, const Status& err)>;
using DisconnectedHandler = std::function<void(Peripheral, const Status& err)>;

class Device {
 public:
  // Takes the first adapter, by index from 0, whose controller supports LE and
  // that we can bind on the HCI user channel (raw channel where the kernel has
  // none), and resets and sets up its controller.
  static Result<std::unique_ptr<Device>> open(const DeviceOptions& options);
  // The same on an already open HCI socket (a test's scripted controller).
  static Result<std::unique_ptr<Device>> openOnSocket(int fd, std::string name, const DeviceOptions& options);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Before init(): the reader reads them unlocked.
  void handle(DiscoveredHandler discovered, ConnectedHandler connected, DisconnectedHandler disconnected);
  // Starts the reader; the state handler then hears powered on, first.
  Status init(StateHandler state);

  // Returns at once. When the controller will not scan, the stack says why
  // and reports the adapter failed. Without duplicates, a scan still on after
  // 3 s (nothing found that it was stopped for) goes on with duplicates
  // allowed: some controllers' filter hides every scan response. A controller
  // that refuses that switch scans on with its filter.
  Status scan(std::span<const Uuid> services, bool allowDuplicates);
  void stopScanning();
  void connect(const Peripheral& p);
  // Ends the link (or the attempt) without waiting for it to go down.
  void cancelConnection(const Peripheral& p);

  const std::string& name() const;

  // For tests and fuzzing: a device whose event loop the caller runs, on one
  // thread of its own, with no thread of the stack, no socket and no wait.
  // The controller counts as set up as info says (no command goes out for
  // it); every packet the host sends (type, then body) goes to hostWrites,
  // with the stack's locks held, so it may only take the packet; false fails
  // the write as a broken socket would. init() reports powered on before it
  // returns; the handlers run in feed(), runTimers() and loseTransport(), the
  // connected handler too, which therefore must not block.
  using HostWrites = std::function<bool(std::uint8_t type, std::span<const std::uint8_t> body)>;
  static std::unique_ptr<Device> openDriven(std::string name, HostWrites hostWrites, const ControllerInfo& info,
                                            const DeviceOptions& options);
  // One packet from the controller, H4 type byte first, as the reader takes
  // what it reads.
  void feed(std::span<const std::uint8_t> h4);
  // The timers due at now, as the reader runs them after every packet.
  void runTimers(Clock::time_point now);
  // What the reader does when its read fails: the adapter is gone.
  void loseTransport(const Error& why);

  struct Impl;

 private:
  friend class Peripheral;
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ble
