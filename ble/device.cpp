// SPDX-License-Identifier: MIT
#include "ble/device.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ble/att.hpp"
#include "ble/gap.hpp"
#include "ble/gatt.hpp"
#include "ble/hci.hpp"
#include "ble/l2cap.hpp"
#include "ble/log.hpp"
#include "ble/transport.hpp"

namespace ble {

// One connection. Peripherals share it; it outlives the link so that a late
// GATT call fails "disconnected" instead of touching freed state.
struct Link {
  std::uint16_t handle = 0;
  Address address;
  int rssi = Peripheral::kRssiNotMeasured;  // of the advertising report it was connected from
  std::unique_ptr<L2cap> l2cap;
  std::unique_ptr<AttBearer> att;
  std::unique_ptr<GattClient> gatt;
  std::atomic<bool> open{true};

  void close() {
    if (!open.exchange(false)) return;
    att->close();
    l2cap->close();
  }
};

namespace {

using namespace std::chrono_literals;

PeerAddress toPeer(const Address& a) { return PeerAddress{a.value, a.type}; }

Address toAddress(const PeerAddress& p) {
  Address a;
  a.value = p.value;
  a.type = p.type;
  return a;
}

// Whether the advertising data lists one of the services (16- or 128-bit lists).
bool advertises(Bytes data, std::span<const Uuid> services) {
  for (const AdStructure& ad : parseAdStructures(data)) {
    std::size_t width = ad.type == 0x02 || ad.type == 0x03 ? 2 : ad.type == 0x06 || ad.type == 0x07 ? 16 : 0;
    if (width == 0) continue;
    for (std::size_t i = 0; i + width <= ad.data.size(); i += width) {
      std::optional<Uuid> u = Uuid::fromBytes(ad.data.subspan(i, width));
      if (u && std::find(services.begin(), services.end(), *u) != services.end()) return true;
    }
  }
  return false;
}

// "7.5": a duration in hundredths of a millisecond, without trailing zeros.
std::string milliseconds(unsigned hundredths) {
  std::string text = std::to_string(hundredths / 100);
  const unsigned rest = hundredths % 100;
  if (rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10) text += static_cast<char>('0' + rest % 10);
  }
  return text;
}

// What a sailor asks first of a link: how strong, and how it is paced.
std::string describeLink(const Address& a, int rssi, const LinkParameters& p) {
  return a.toString() + ", " +
         (rssi == Peripheral::kRssiNotMeasured ? std::string("signal not measured by the controller")
                                               : "signal " + std::to_string(rssi) + " dBm") +
         ", interval " + milliseconds(p.interval * 125u) + " ms, latency " + std::to_string(p.latency) +
         ", supervision timeout " + std::to_string(p.supervisionTimeout * 10u) + " ms";
}

}  // namespace

std::string Address::toString() const {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", value[5], value[4], value[3], value[2], value[1],
                value[0]);
  return text;
}

struct Device::Impl {
  Impl(std::unique_ptr<Transport> t, const DeviceOptions& o)
      : options(o),
        transport(std::move(t)),
        hci(*transport, Hci::Options{o.commandTimeout}),
        gap(hci,
            Gap::Events{[this](const Presented& p) { onDiscovered(p); },
                        [this](std::uint16_t handle, const PeerAddress& peer, const LinkParameters& params) {
                          onConnected(handle, peer, params);
                        },
                        [this](const PeerAddress& peer, std::optional<std::uint16_t> handle, const Error& why) {
                          onEnded(peer, handle, why);
                        },
                        [this](std::uint16_t handle, const LinkParameters& params) { onUpdated(handle, params); },
                        [this](const Error& why) { onScanFailed(why); },
                        [this](std::chrono::milliseconds after) { onScanUnfiltered(after); },
                        [this](const Error& why) { onScanFilterKept(why); }},
            Gap::Options{o.connectTimeout, Gap::Options{}.cancelTimeout, Gap::Options{}.disconnectTimeout,
                         o.unfilteredScanAfter}) {
    // Only a flag here: the failing call may hold a lock of the stack. The
    // reader thread does the rest.
    transport->setLostHandler([this](const Error&) {
      lost = true;
      transport->wake();
    });
    // A peer asking faster than the controller drains: end its link rather
    // than drop what we owe it. Any thread, maybe under L2CAP's send lock: the
    // reader ends it, so no lock of GAP's nests in L2CAP's.
    hci.setOverflowHandler([this](std::uint16_t handle) {
      overflowed = handle;
      transport->wake();
    });
  }
  ~Impl() { shutdown(); }

  // Between open and init the process has no thread of ours: the owner may
  // give up privileges then, which are per thread. Packets wait in the socket.
  void parkReader() {
    parked = true;
    transport->wake();
    if (reader.joinable()) reader.join();
    parked = false;
  }

  void readLoop();
  std::optional<Clock::time_point> nextDeadline();
  bool drivenReaderEnded();
  void endOverflowedLink();
  void route(const H4Packet& packet);
  void receiveAcl(Bytes packet);
  void adapterLost(const Error& why);
  void reportFailure();
  void onDiscovered(const Presented& p);
  void onConnected(std::uint16_t handle, const PeerAddress& peer, const LinkParameters& params);
  void onUpdated(std::uint16_t handle, const LinkParameters& params);
  void onEnded(const PeerAddress& peer, std::optional<std::uint16_t> handle, const Error& why);
  void onScanFailed(const Error& why);
  void onScanUnfiltered(std::chrono::milliseconds after);
  void onScanFilterKept(const Error& why);
  void shutdown();

  Device* owner = nullptr;
  const DeviceOptions options;
  std::unique_ptr<Transport> transport;
  Hci hci;
  Gap gap;

  // Set before init() starts the reader, read only by it.
  DiscoveredHandler discovered;
  ConnectedHandler connected;
  DisconnectedHandler disconnected;
  StateHandler state;

  std::mutex mutex;  // what callers on any thread hand the reader
  std::vector<Uuid> serviceFilter;
  int connectingRssi = Peripheral::kRssiNotMeasured;  // of the peripheral asked for last

  // The reader's alone (and shutdown's, once the reader has ended).
  std::shared_ptr<Link> link;  // the one connection, while it is up
  std::vector<std::thread> connectedThreads;
  bool lossHandled = false;

  std::atomic<int> overflowed{kNoLink};  // a link to end, from the overflow report
  static constexpr int kNoLink = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> failureReported{false};
  std::atomic<bool> parked{false};
  bool started = false;
  bool driven = false;        // openDriven: the caller runs the loop
  bool readerEnded = false;   // driven: where the reader would have returned
  std::thread reader;
};

// The reader sleeps in the socket until a packet, the next timer (a
// connection attempt, a disconnection, a posted command) or a wake-up (a
// timer was set, a write failed, shutdown): no polling. Without a timer it
// reads no clock at all, so a streaming link costs a sample nothing more.
std::optional<Gap::Clock::time_point> Device::Impl::nextDeadline() {
  std::optional<Gap::Clock::time_point> due = gap.nextDeadline();
  if (const std::optional<Hci::Clock::time_point> command = hci.nextDeadline(); command && (!due || *command < *due))
    due = command;
  return due;
}

void Device::Impl::endOverflowedLink() {
  if (overflowed.load(std::memory_order_relaxed) != kNoLink)
    gap.disconnectLink(static_cast<std::uint16_t>(overflowed.exchange(kNoLink)));
}

void Device::Impl::readLoop() {
  if (state && !parked) state(*owner, State::PoweredOn);  // init()'s report, the first event
  while (!stopping && !parked) {
    const std::optional<Gap::Clock::time_point> due = nextDeadline();
    std::chrono::milliseconds wait(-1);
    if (due) wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(*due - Gap::Clock::now()), wait.zero());
    Result<std::optional<H4Packet>> r = lost ? fail("write failed") : transport->read(wait);
    if (!r) {
      if (!stopping) adapterLost(r.error());
      return;
    }
    // After a hardware error nothing the controller says is acted on, but the
    // socket is still read, so it never backs up.
    if (*r && !lossHandled) route(**r);
    endOverflowedLink();
    // A timer set meanwhile is seen by the next turn, which waits for it.
    if (due) {
      const auto now = Gap::Clock::now();
      hci.tick(now);
      gap.tick(now);
    }
  }
}

void Device::Impl::route(const H4Packet& packet) {
  switch (packet.type) {
    case kH4Event:
      if (std::optional<Event> e = hci.receive(packet.body)) {
        // The controller has lost its state, links included, and will say
        // nothing more of them: as good as gone.
        if (auto* hw = std::get_if<HardwareError>(&*e))
          adapterLost(Error{"hardware error " + hex8(hw->code)});
        else
          gap.receive(*e);
      }
      break;
    case kH4Acl:
      receiveAcl(packet.body);
      break;
    default:
      break;  // nothing else is ours to take
  }
}

void Device::Impl::receiveAcl(Bytes packet) {
  Reader r(packet);
  std::optional<std::uint16_t> handleAndFlags = r.u16();
  std::optional<std::uint16_t> length = r.u16();
  if (!handleAndFlags || !length || r.remaining() != *length) {
    diagBytes(Flood::MalformedAcl, "dropped ACL packet:[ ", packet, " ]");
    return;
  }
  if (link && link->handle == (*handleAndFlags & 0x0FFF))
    link->l2cap->receiveAcl(static_cast<std::uint8_t>((*handleAndFlags >> 12) & 0x3), r.rest());
}

void Device::Impl::adapterLost(const Error& why) {
  if (lossHandled) return;
  lossHandled = true;
  hci.close(Error{"adapter lost"});
  // With a connection pending or up, its end is the report; without one the
  // owner decides (the bridge ends).
  if (!gap.lost(Error{"adapter lost: " + why.text})) reportFailure();
}

void Device::Impl::reportFailure() {
  if (!failureReported.exchange(true) && options.onAdapterFailed) options.onAdapterFailed();
}

void Device::Impl::onScanFailed(const Error& why) {
  // Without a scan nothing will ever be found: the owner hears of it.
  diag("dev: " + transport->name() + " can't start scanning, LE Set Scan Enable failed, err: " + why.text + ".");
  reportFailure();
}

void Device::Impl::onScanUnfiltered(std::chrono::milliseconds after) {
  // Once a scan: the journal then says why an instrument is found only now.
  diag("dev: " + transport->name() + " still scanning after " + std::to_string(after.count() / 1000) +
       " s: scanning on with the controller's duplicate filter off, which on some controllers hides scan responses.");
}

void Device::Impl::onScanFilterKept(const Error& why) {
  diag("dev: " + transport->name() + " can't scan with the duplicate filter off, LE Set Scan Enable failed, err: " +
       why.text + "; scanning on with the filter.");
}

void Device::Impl::onDiscovered(const Presented& p) {
  if (!started || !discovered) return;
  {
    std::lock_guard lock(mutex);
    if (!serviceFilter.empty() && !advertises(p.advertisingData, serviceFilter) &&
        !advertises(p.scanResponse, serviceFilter))
      return;
  }
  Advertisement a{localName(p), p.connectable, p.advertisingData};
  a.data.insert(a.data.end(), p.scanResponse.begin(), p.scanResponse.end());
  discovered(Peripheral(owner, toAddress(p.address), nullptr, p.rssi), a, p.rssi);
}

void Device::Impl::onConnected(std::uint16_t handle, const PeerAddress& peer, const LinkParameters& params) {
  auto up = std::make_shared<Link>();
  up->handle = handle;
  up->address = toAddress(peer);
  {
    std::lock_guard lock(mutex);
    up->rssi = connectingRssi;
  }
  diag("dev: " + transport->name() + " connected to " + describeLink(up->address, up->rssi, params));
  L2cap::Lower lower;
  lower.sendAclFragment = [this, handle](std::uint8_t pbFlag, Bytes fragment) {
    return hci.sendAcl(handle, pbFlag, fragment);
  };
  lower.aclMtu = hci.aclMtu();
  lower.updateConnection = [this, handle](const ConnectionParameters& p) { gap.updateConnection(handle, p); };
  up->l2cap = std::make_unique<L2cap>(std::move(lower));
  L2cap* l2cap = up->l2cap.get();
  up->att = std::make_unique<AttBearer>([l2cap](Bytes pdu) { return l2cap->send(kCidAtt, pdu); }, options.attTimeout);
  AttBearer* att = up->att.get();
  // No ATT PDU may follow a transaction that timed out: the owner ends the
  // link once it has said what failed (Peripheral::usable), so its message
  // comes before the disconnection's.
  att->setTimeoutHandler([this, peer] {
    diag("dev: " + transport->name() + " " + toAddress(peer).toString() +
         " did not answer within the ATT transaction timeout; the link is of no more use.");
  });
  l2cap->setAttReceiver([att](Bytes pdu) { att->receive(pdu); });
  up->gatt = std::make_unique<GattClient>(*att);
  link = up;
  // A thread of its own: it blocks for the life of the connection, on
  // answers this thread delivers.
  if (connected && !stopping) {
    if (driven)
      connected(Peripheral(owner, up->address, up), Status{});
    else
      connectedThreads.emplace_back(
          [handler = connected, p = Peripheral(owner, up->address, up)] { handler(p, Status{}); });
  }
}

void Device::Impl::onUpdated(std::uint16_t handle, const LinkParameters& params) {
  if (link && link->handle == handle)
    diag("dev: " + transport->name() + " connection updated: " + describeLink(link->address, link->rssi, params));
}

void Device::Impl::onEnded(const PeerAddress& peer, std::optional<std::uint16_t> handle, const Error& why) {
  // Before the handler's line, so the journal tells "never connected" from
  // "connected and lost"; what a flood had left out is told first.
  diagLeftOut();
  const std::string dev = "dev: " + transport->name() + " ";
  if (handle)
    diag(dev + "disconnected from " + toAddress(peer).toString() + ", reason: " + why.text + ".");
  else
    diag(dev + "can't connect to " + toAddress(peer).toString() + ", err: " + why.text + ".");
  std::shared_ptr<Link> ended;
  if (handle && link && link->handle == *handle) ended = std::move(link);
  if (ended) ended->close();  // blocked GATT calls fail now
  if (disconnected) disconnected(Peripheral(owner, toAddress(peer), ended), Status{why});
}

void Device::Impl::shutdown() {
  if (stopping.exchange(true)) return;
  transport->quiet();
  transport->wake();
  const auto self = std::this_thread::get_id();
  if (reader.joinable()) {
    if (reader.get_id() == self)
      reader.detach();
    else
      reader.join();
  }
  hci.close(Error{"device closed"});
  if (link) link->close();
  // Connected handlers see their GATT calls fail and return.
  for (std::thread& t : connectedThreads) {
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
  connectedThreads.clear();
}

namespace {

// A controller without LE is set up no further: its impl comes back for the
// caller to look at (hci.controller().le) and drop.
Result<std::unique_ptr<Device::Impl>> startOn(std::unique_ptr<Transport> transport, const DeviceOptions& options) {
  auto impl = std::make_unique<Device::Impl>(std::move(transport), options);
  Device::Impl* loop = impl.get();
  impl->reader = std::thread([loop] { loop->readLoop(); });
  if (Status s = impl->hci.setup()) return fail(*s);
  impl->parkReader();
  return impl;
}

constexpr const char* kNoLe = "does not support LE";

}  // namespace

std::optional<int> parseAdapter(std::string_view text) {
  if (text.starts_with("hci")) text.remove_prefix(3);
  if (text.empty() || text.size() > 5) return std::nullopt;
  int index = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + (c - '0');
  }
  if (index > 0xFFFF) return std::nullopt;
  return index;
}

std::optional<AdapterId> parseAdapterId(std::string_view text) {
  if (std::optional<int> index = parseAdapter(text)) return AdapterId{*index};
  if (std::optional<Address> address = parseAddress(text)) return AdapterId{*address};
  return std::nullopt;
}

std::optional<Address> parseAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Address a;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    if (i < 5 && text[at + 2] != ':') return std::nullopt;
    const int high = nibble(text[at]);
    const int low = nibble(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    a.value[5 - i] = static_cast<std::uint8_t>(high << 4 | low);  // written most significant first
  }
  return a;
}

Result<std::unique_ptr<Device>> Device::open(const DeviceOptions& options) {
  std::optional<AdapterChoice> only;
  if (options.adapter) {
    if (const int* index = std::get_if<int>(&*options.adapter))
      only = *index;
    else
      only = std::get<Address>(*options.adapter).value;
  }
  if (options.keptSocket >= 0) {
    // Set up as always (HCI Reset first): the controller's state is the last
    // run's.
    Result<std::unique_ptr<Transport>> kept = Transport::adopt(options.keptSocket, only);
    if (kept) {
      const std::string name = (*kept)->name();
      Result<std::unique_ptr<Impl>> impl = startOn(std::move(*kept), options);
      if (impl && (*impl)->hci.controller().le) {
        std::unique_ptr<Device> d(new Device(std::move(*impl)));
        return d;
      }
      diag("dev: " + name + " kept from the last run will not set up, err: " +
           (impl ? std::string(kNoLe) : impl.error().text) + "; taking an adapter afresh.");
    } else {
      diag("dev: the adapter kept from the last run will not do: " + kept.error().text +
           "; taking an adapter afresh.");
    }
    if (options.onKeptUnusable) options.onKeptUnusable();
  }
  int first = 0;
  for (;;) {
    Result<std::unique_ptr<Transport>> t = Transport::openAdapter(first, only);
    if (!t) return fail(t.error());
    first = (*t)->index() + 1;
    const std::string name = (*t)->name();
    Result<std::unique_ptr<Impl>> impl = startOn(std::move(*t), options);
    if (impl && (*impl)->hci.controller().le) {
      if (options.onTaken && !(*impl)->transport->rawChannel()) options.onTaken((*impl)->transport->socket());
      std::unique_ptr<Device> d(new Device(std::move(*impl)));
      return d;
    }
    // The controller disagrees with the kernel, or will not be set up: the
    // next adapter may do.
    const Error why = impl ? Error{kNoLe} : impl.error();
    if (impl)
      diag("dev: " + name + " " + kNoLe);
    else
      diag("dev: " + name + " set-up failed, err: " + why.text + ".");
    if (options.adapter) return fail(why);  // no other may be tried
  }
}

Result<std::unique_ptr<Device>> Device::openOnSocket(int fd, std::string name, const DeviceOptions& options) {
  Result<std::unique_ptr<Impl>> impl = startOn(std::make_unique<Transport>(fd, std::move(name)), options);
  if (!impl) return fail(impl.error());
  if (!(*impl)->hci.controller().le) return fail(kNoLe);
  std::unique_ptr<Device> d(new Device(std::move(*impl)));
  return d;
}

std::unique_ptr<Device> Device::openDriven(std::string name, HostWrites hostWrites, const ControllerInfo& info,
                                           const DeviceOptions& options) {
  auto transport = std::make_unique<Transport>(-1, std::move(name));
  transport->divertWrites(std::move(hostWrites));
  auto impl = std::make_unique<Impl>(std::move(transport), options);
  impl->driven = true;
  impl->hci.assumeSetUp(info);
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

// The reader's loop, a step at a time: a failed write ends it as a failed
// read does, and nothing runs after that.
bool Device::Impl::drivenReaderEnded() {
  if (readerEnded) return true;
  if (!lost) return false;
  readerEnded = true;
  if (!stopping) adapterLost(Error{"write failed"});
  return true;
}

void Device::feed(std::span<const std::uint8_t> h4) {
  if (!impl_->driven || impl_->drivenReaderEnded() || h4.empty()) return;
  if (!impl_->lossHandled) impl_->route(H4Packet{h4[0], h4.subspan(1)});
  impl_->endOverflowedLink();
}

void Device::runTimers(Clock::time_point now) {
  if (!impl_->driven || impl_->drivenReaderEnded()) return;
  impl_->hci.tick(now);
  impl_->gap.tick(now);
}

void Device::loseTransport(const Error& why) {
  if (!impl_->driven || impl_->drivenReaderEnded()) return;
  impl_->readerEnded = true;
  if (!impl_->stopping) impl_->adapterLost(why);
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Device::~Device() {
  if (impl_) impl_->shutdown();
}

void Device::handle(DiscoveredHandler discovered, ConnectedHandler connected, DisconnectedHandler disconnected) {
  if (impl_->started) return;  // the reader reads them unlocked
  impl_->discovered = std::move(discovered);
  impl_->connected = std::move(connected);
  impl_->disconnected = std::move(disconnected);
}

Status Device::init(StateHandler state) {
  if (impl_->started) return Error{"already started"};
  impl_->started = true;
  impl_->state = std::move(state);
  if (impl_->driven) {
    if (impl_->state) impl_->state(*this, State::PoweredOn);
    return std::nullopt;
  }
  impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
  return std::nullopt;
}

Status Device::scan(std::span<const Uuid> services, bool allowDuplicates) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->serviceFilter.assign(services.begin(), services.end());
  }
  impl_->gap.startScanning(!allowDuplicates);
  return std::nullopt;
}

void Device::stopScanning() { impl_->gap.stopScanning(); }

// Both may start a timer the sleeping reader must hear of.
void Device::connect(const Peripheral& p) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->connectingRssi = p.rssi();
  }
  impl_->gap.connect(toPeer(p.address()));
  impl_->transport->wake();
}

void Device::cancelConnection(const Peripheral& p) {
  impl_->gap.disconnect(toPeer(p.address()));
  impl_->transport->wake();
}

const std::string& Device::name() const { return impl_->transport->name(); }

void Peripheral::readRssi(std::function<void(int rssi)> done) const {
  if (!link_ || !link_->open || !device_) return;
  std::uint8_t params[2];
  Writer(params).u16(link_->handle);
  device_->impl_->hci.postForResult(kOpReadRssi, params, [done = std::move(done)](Result<std::vector<std::uint8_t>> r) {
    // Status, handle, RSSI (signed).
    if (r && r->size() >= 4 && (*r)[0] == kHciSuccess) done(static_cast<std::int8_t>((*r)[3]));
  });
}

// GATT goes to the link's client; a link that is gone fails "disconnected".
// Each call waits for the peer's answer, which the reader thread delivers:
// made on that thread (from a short handler) it fails at once instead.

namespace {
std::optional<Error> unusable(const std::shared_ptr<Link>& link) {
  if (onReaderThread()) return Error{"GATT calls wait for an answer; not on the stack's own thread"};
  if (!link || !link->open) return Error{"disconnected"};
  return std::nullopt;
}
}  // namespace

Status Peripheral::setMtu(std::uint16_t mtu) {
  if (auto e = unusable(link_)) return e;
  return link_->gatt->exchangeMtu(mtu);
}

Result<std::vector<Service>> Peripheral::discoverServices(std::span<const Uuid> filter) {
  if (auto e = unusable(link_)) return fail(*e);
  return link_->gatt->discoverPrimaryServices(filter);
}

Result<std::vector<Characteristic>> Peripheral::discoverCharacteristics(std::span<const Uuid> filter,
                                                                        const Service& s) {
  if (auto e = unusable(link_)) return fail(*e);
  return link_->gatt->discoverCharacteristics(filter, s);
}

Result<std::vector<std::uint8_t>> Peripheral::readCharacteristic(const Characteristic& c) {
  if (auto e = unusable(link_)) return fail(*e);
  return link_->gatt->read(c);
}

Result<std::vector<Descriptor>> Peripheral::discoverDescriptors(std::span<const Uuid> filter, Characteristic& c) {
  if (auto e = unusable(link_)) return fail(*e);
  return link_->gatt->discoverDescriptors(filter, c);
}

void Peripheral::listen(const Characteristic& c, NotificationHandler handler) const {
  if (link_ && link_->open) link_->gatt->listen(c, std::move(handler));
}

bool Peripheral::usable() const { return !link_ || !link_->att->timedOut(); }

Status Peripheral::setNotifyValue(Characteristic& c, NotificationHandler handler) {
  if (auto e = unusable(link_)) return e;
  return link_->gatt->subscribe(c, std::move(handler));
}

}  // namespace ble
