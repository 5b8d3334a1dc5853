#include "ble/device.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ble/att.hpp"
#include "ble/dispatcher.hpp"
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
                        [this](std::uint16_t handle, const LinkParameters& params) { onUpdated(handle, params); }},
            Gap::Options{o.connectTimeout, Gap::Options{}.cancelTimeout, Gap::Options{}.disconnectTimeout}) {
    // Only a flag here: the failing call may hold a lock of the stack. The
    // reader thread does the rest.
    transport->setLostHandler([this](const Error&) {
      lost = true;
      transport->wake();
    });
    // A peer asking faster than the controller drains: end its link rather
    // than drop what we owe it.
    hci.setOverflowHandler([this](std::uint16_t handle) {
      std::optional<PeerAddress> peer;
      {
        std::lock_guard lock(mutex);
        if (auto it = links.find(handle); it != links.end()) peer = toPeer(it->second->address);
      }
      if (!peer) return;
      gap.disconnect(*peer);
      transport->wake();
    });
    reader = std::thread([this] { readLoop(); });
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
  std::chrono::milliseconds readerWait();
  void route(const H4Packet& packet);
  void receiveAcl(Bytes packet);
  void adapterLost(const Error& why);
  void reportFailure();
  void onDiscovered(const Presented& p);
  void onConnected(std::uint16_t handle, const PeerAddress& peer, const LinkParameters& params);
  void onUpdated(std::uint16_t handle, const LinkParameters& params);
  void onEnded(const PeerAddress& peer, std::optional<std::uint16_t> handle, const Error& why);
  void post(std::function<void()> task);
  void shutdown();

  Device* owner = nullptr;
  const DeviceOptions options;
  std::unique_ptr<Transport> transport;
  Hci hci;
  Gap gap;

  std::mutex dispatchMutex;  // guards dispatcher's lifetime against late posts
  std::unique_ptr<Dispatcher> dispatcher;  // made by init

  std::mutex mutex;
  DiscoveredHandler discovered;
  ConnectedHandler connected;
  DisconnectedHandler disconnected;
  std::vector<Uuid> serviceFilter;
  int connectingRssi = Peripheral::kRssiNotMeasured;  // of the peripheral asked for last
  std::map<std::uint16_t, std::shared_ptr<Link>> links;
  std::vector<std::thread> connectedThreads;

  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> lossHandled{false};
  std::atomic<bool> failureReported{false};
  std::atomic<bool> parked{false};
  std::thread reader;
};

// The reader sleeps in the socket until a packet, the next connection timer, or
// a wake-up (a timer was set, a write failed, shutdown): no polling.
std::chrono::milliseconds Device::Impl::readerWait() {
  std::optional<Gap::Clock::time_point> due = gap.nextDeadline();
  if (const std::optional<Hci::Clock::time_point> command = hci.nextDeadline(); command && (!due || *command < *due))
    due = command;
  if (!due) return std::chrono::milliseconds(-1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Gap::Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void Device::Impl::readLoop() {
  while (!stopping && !parked) {
    Result<std::optional<H4Packet>> r = lost ? fail("write failed") : transport->read(readerWait());
    if (!r) {
      if (!stopping) adapterLost(r.error());
      return;
    }
    // After a hardware error nothing the controller says is acted on, but the
    // socket is still read, so it never backs up.
    if (*r && !lossHandled) route(**r);
    const auto now = Gap::Clock::now();
    hci.tick(now);
    gap.tick(now);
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
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex);
    auto it = links.find(*handleAndFlags & 0x0FFF);
    if (it != links.end()) link = it->second;
  }
  if (link) link->l2cap->receiveAcl(static_cast<std::uint8_t>((*handleAndFlags >> 12) & 0x3), r.rest());
}

void Device::Impl::adapterLost(const Error& why) {
  if (lossHandled.exchange(true)) return;
  hci.close(Error{"adapter lost"});
  // With a connection pending or up, its end is the report; without one the
  // owner decides (the bridge ends).
  if (!gap.lost(Error{"adapter lost: " + why.text})) reportFailure();
}

void Device::Impl::reportFailure() {
  if (!failureReported.exchange(true) && options.onAdapterFailed) post(options.onAdapterFailed);
}

void Device::Impl::post(std::function<void()> task) {
  std::lock_guard lock(dispatchMutex);
  if (dispatcher) dispatcher->post(std::move(task));
}

void Device::Impl::onDiscovered(const Presented& p) {
  if (!started) return;
  {
    std::lock_guard lock(mutex);
    if (!serviceFilter.empty() && !advertises(p.advertisingData, serviceFilter) &&
        !advertises(p.scanResponse, serviceFilter))
      return;
  }
  Peripheral peripheral(owner, toAddress(p.address), nullptr, p.rssi);
  Advertisement a{localName(p), p.connectable, p.advertisingData};
  a.data.insert(a.data.end(), p.scanResponse.begin(), p.scanResponse.end());
  post([this, peripheral, a = std::move(a), rssi = p.rssi] {
    DiscoveredHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = discovered;
    }
    if (handler) handler(peripheral, a, rssi);
  });
}

void Device::Impl::onConnected(std::uint16_t handle, const PeerAddress& peer, const LinkParameters& params) {
  auto link = std::make_shared<Link>();
  link->handle = handle;
  link->address = toAddress(peer);
  {
    std::lock_guard lock(mutex);
    link->rssi = connectingRssi;
  }
  diag("dev: " + transport->name() + " connected to " + describeLink(link->address, link->rssi, params));
  L2cap::Lower lower;
  lower.sendAclFragment = [this, handle](std::uint8_t pbFlag, Bytes fragment) {
    return hci.sendAcl(handle, pbFlag, fragment);
  };
  lower.aclMtu = hci.aclMtu();
  lower.updateConnection = [this, handle](std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t latency,
                                          std::uint16_t timeout) {
    gap.updateConnection(handle, intervalMin, intervalMax, latency, timeout);
  };
  link->l2cap = std::make_unique<L2cap>(std::move(lower));
  L2cap* l2cap = link->l2cap.get();
  link->att = std::make_unique<AttBearer>([l2cap](Bytes pdu) { return l2cap->send(kCidAtt, pdu); }, options.attTimeout);
  AttBearer* att = link->att.get();
  // No ATT PDU may follow a transaction that timed out: the owner ends the
  // link once it has said what failed (Peripheral::usable), so its message
  // comes before the disconnection's.
  att->setTimeoutHandler([this, peer] {
    diag("dev: " + transport->name() + " " + toAddress(peer).toString() +
         " did not answer within the ATT transaction timeout; the link is of no more use.");
  });
  l2cap->setAttReceiver([att](Bytes pdu) { att->receive(pdu); });
  link->gatt = std::make_unique<GattClient>(*att, *dispatcher);
  {
    std::lock_guard lock(mutex);
    links[handle] = link;
  }
  // Started through the dispatcher so it follows the events before it; run on
  // a thread of its own because it blocks for the life of the connection.
  Peripheral peripheral(owner, link->address, link);
  post([this, peripheral] {
    std::lock_guard lock(mutex);
    if (!connected || stopping) return;
    connectedThreads.emplace_back([handler = connected, peripheral] { handler(peripheral, Status{}); });
  });
}

void Device::Impl::onUpdated(std::uint16_t handle, const LinkParameters& params) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex);
    if (auto it = links.find(handle); it != links.end()) link = it->second;
  }
  if (link) diag("dev: " + transport->name() + " connection updated: " + describeLink(link->address, link->rssi, params));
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
  std::shared_ptr<Link> link;
  if (handle) {
    std::lock_guard lock(mutex);
    auto it = links.find(*handle);
    if (it != links.end()) {
      link = it->second;
      links.erase(it);
    }
  }
  if (link) link->close();  // blocked GATT calls fail now
  // The task keeps the link alive until notifications queued before it have run.
  Peripheral peripheral(owner, toAddress(peer), link);
  post([this, peripheral, why] {
    DisconnectedHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = disconnected;
    }
    if (handler) handler(peripheral, Status{why});
  });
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
  std::map<std::uint16_t, std::shared_ptr<Link>> closing;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    closing.swap(links);
  }
  for (auto& [handle, link] : closing) link->close();
  // Connected handlers see their GATT calls fail and return; the dispatcher
  // stays up for whatever they post meanwhile.
  {
    std::lock_guard lock(mutex);
    threads.swap(connectedThreads);
  }
  for (std::thread& t : threads) {
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
  std::unique_ptr<Dispatcher> d;
  {
    std::lock_guard lock(dispatchMutex);
    d = std::move(dispatcher);
  }
  d.reset();
}

namespace {

Result<std::unique_ptr<Device::Impl>> startOn(std::unique_ptr<Transport> transport, const DeviceOptions& options) {
  auto impl = std::make_unique<Device::Impl>(std::move(transport), options);
  if (Status s = impl->hci.setup()) return fail(*s);
  impl->parkReader();
  return impl;
}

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
  int first = 0;
  for (;;) {
    Result<std::unique_ptr<Transport>> t = Transport::openAdapter(first, options.adapter);
    if (!t) return fail(t.error());
    first = (*t)->index() + 1;
    const std::string name = (*t)->name();
    Result<std::unique_ptr<Impl>> impl = startOn(std::move(*t), options);
    if (impl) {
      std::unique_ptr<Device> d(new Device(std::move(*impl)));
      return d;
    }
    // The controller disagrees with the kernel, or will not be set up: the
    // next adapter may do.
    if (impl.error().text == "does not support LE")
      diag("dev: " + name + " does not support LE");
    else
      diag("dev: " + name + " set-up failed, err: " + impl.error().text + ".");
    if (options.adapter) return fail(impl.error());  // no other may be tried
  }
}

Result<std::unique_ptr<Device>> Device::openOnSocket(int fd, std::string name, const DeviceOptions& options) {
  Result<std::unique_ptr<Impl>> impl = startOn(std::make_unique<Transport>(fd, std::move(name)), options);
  if (!impl) return fail(impl.error());
  std::unique_ptr<Device> d(new Device(std::move(*impl)));
  return d;
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Device::~Device() {
  if (impl_) impl_->shutdown();
}

void Device::handle(DiscoveredHandler discovered, ConnectedHandler connected, DisconnectedHandler disconnected) {
  std::lock_guard lock(impl_->mutex);
  impl_->discovered = std::move(discovered);
  impl_->connected = std::move(connected);
  impl_->disconnected = std::move(disconnected);
}

Status Device::init(StateHandler state) {
  if (impl_->started.exchange(true)) return Error{"already started"};
  {
    std::lock_guard lock(impl_->dispatchMutex);
    impl_->dispatcher = std::make_unique<Dispatcher>();
  }
  impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
  impl_->post([this, state = std::move(state)] {
    if (state) state(*this, State::PoweredOn);
  });
  return std::nullopt;
}

Status Device::scan(std::span<const Uuid> services, bool allowDuplicates) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->serviceFilter.assign(services.begin(), services.end());
  }
  // Without a scan nothing will ever be found: the owner hears of it.
  if (Status s = impl_->gap.startScanning(!allowDuplicates)) {
    diag("dev: " + name() + " can't start scanning, LE Set Scan Enable failed, err: " + s->text + ".");
    impl_->reportFailure();
    return s;
  }
  return std::nullopt;
}

void Device::stopScanning() {
  if (Status s = impl_->gap.stopScanning()) diag("dev: " + name() + " stop scanning failed, err: " + s->text + ".");
}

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

Status Peripheral::setMtu(std::uint16_t mtu) {
  if (!link_ || !link_->open) return Error{"disconnected"};
  return link_->gatt->exchangeMtu(mtu);
}

Result<std::vector<Service>> Peripheral::discoverServices(std::span<const Uuid> filter) {
  if (!link_ || !link_->open) return fail("disconnected");
  return link_->gatt->discoverPrimaryServices(filter);
}

Result<std::vector<Characteristic>> Peripheral::discoverCharacteristics(std::span<const Uuid> filter,
                                                                        const Service& s) {
  if (!link_ || !link_->open) return fail("disconnected");
  return link_->gatt->discoverCharacteristics(filter, s);
}

Result<std::vector<std::uint8_t>> Peripheral::readCharacteristic(const Characteristic& c) {
  if (!link_ || !link_->open) return fail("disconnected");
  return link_->gatt->read(c);
}

Result<std::vector<Descriptor>> Peripheral::discoverDescriptors(std::span<const Uuid> filter, Characteristic& c) {
  if (!link_ || !link_->open) return fail("disconnected");
  return link_->gatt->discoverDescriptors(filter, c);
}

bool Peripheral::usable() const { return !link_ || !link_->att->timedOut(); }

Status Peripheral::setNotifyValue(Characteristic& c, NotificationHandler handler) {
  if (!link_ || !link_->open) return Error{"disconnected"};
  return link_->gatt->subscribe(c, std::move(handler));
}

}  // namespace ble
