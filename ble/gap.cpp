#include "ble/gap.hpp"

#include <algorithm>

#include "ble/log.hpp"

namespace ble {

std::vector<AdvertisingReport> parseAdvertisingReports(Bytes reports) {
  std::vector<AdvertisingReport> out;
  Reader r(reports);
  std::optional<std::uint8_t> count = r.u8();
  if (!count) return out;
  for (std::uint8_t i = 0; i < *count; ++i) {
    // Event type, address type, address, data length: 9 bytes before the data.
    if (r.remaining() < 9) break;
    AdvertisingReport report;
    report.eventType = *r.u8();
    report.address.type = *r.u8();
    Bytes address = *r.take(6);
    std::copy(address.begin(), address.end(), report.address.value.begin());
    std::uint8_t length = *r.u8();
    if (length > kMaxLegacyAdvertisingData) break;
    std::optional<Bytes> data = r.take(length);
    std::optional<std::uint8_t> rssi = r.u8();
    if (!data || !rssi) break;
    report.data = *data;
    report.rssi = static_cast<std::int8_t>(*rssi);
    out.push_back(report);
  }
  return out;
}

std::vector<AdStructure> parseAdStructures(Bytes data) {
  std::vector<AdStructure> out;
  Reader r(data);
  while (std::optional<std::uint8_t> length = r.u8()) {
    if (*length == 0) break;
    std::optional<Bytes> body = r.take(*length);
    if (!body) break;
    out.push_back({(*body)[0], body->subspan(1)});
  }
  return out;
}

std::optional<std::string> lastLocalName(Bytes data) {
  std::optional<std::string> name;
  for (const AdStructure& ad : parseAdStructures(data))
    if (ad.type == kAdShortenedLocalName || ad.type == kAdCompleteLocalName)
      name.emplace(ad.data.begin(), ad.data.end());
  return name;
}

std::string localName(const Presented& p) {
  if (std::optional<std::string> name = lastLocalName(p.scanResponse)) return *name;
  return lastLocalName(p.advertisingData).value_or(std::string());
}

AdvertisementCache::AdvertisementCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<Presented> AdvertisementCache::receive(const AdvertisingReport& report) {
  auto same = [&](const Entry& e) { return e.address == report.address; };
  switch (report.eventType) {
    case kAdvInd:
    case kAdvScanInd: {
      // The newest advertisement of an advertiser replaces its older one and
      // counts as heard from just now.
      std::erase_if(entries_, same);
      if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
      entries_.push_back({report.address, report.eventType, {report.data.begin(), report.data.end()}});
      return std::nullopt;
    }
    case kAdvDirectInd:
    case kAdvNonconnInd:
      return Presented{report.address, report.eventType == kAdvDirectInd,
                       {report.data.begin(), report.data.end()}, {}, report.rssi};
    case kScanRsp: {
      auto it = std::find_if(entries_.begin(), entries_.end(), same);
      if (it == entries_.end()) return std::nullopt;  // no advertisement to go with it
      Presented p{report.address, it->eventType == kAdvInd, std::move(it->data),
                  {report.data.begin(), report.data.end()}, report.rssi};
      entries_.erase(it);
      return p;
    }
    default:
      return std::nullopt;
  }
}

bool validConnectionParameters(std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t latency,
                               std::uint16_t timeout) {
  auto inRange = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  if (!inRange(intervalMin, 6, 3200) || !inRange(intervalMax, 6, 3200) || intervalMin > intervalMax) return false;
  if (latency > 499 || !inRange(timeout, 10, 3200)) return false;
  // timeout * 10 ms > (1 + latency) * intervalMax * 1.25 ms * 2
  return timeout * 4ul > (1ul + latency) * intervalMax;
}

std::array<std::uint8_t, 25> leCreateConnectionParameters(const PeerAddress& peer) {
  std::array<std::uint8_t, 25> p{};
  Writer w(p);
  w.u16(0x0004).u16(0x0004)  // scan interval and window while initiating
      .u8(0x00)              // connect to this peer, no accept list
      .u8(peer.type)
      .bytes(peer.value)
      .u8(0x00)                  // own address public
      .u16(0x0006).u16(0x0006)  // connection interval min, max
      .u16(0x0000)              // latency
      .u16(0x000A)              // supervision timeout
      .u16(0x0000).u16(0x0000);  // connection event length min, max
  return p;
}

Gap::Gap(Hci& hci, Events events, Options options) : hci_(hci), events_(std::move(events)), options_(options) {}

Status Gap::startScanning(bool filterDuplicates) {
  std::lock_guard scan(scanMutex_);
  if (scanning_) return std::nullopt;
  {
    std::lock_guard lock(cacheMutex_);
    cache_.clear();
  }
  const std::uint8_t enable[] = {0x01, static_cast<std::uint8_t>(filterDuplicates ? 0x01 : 0x00)};
  auto r = hci_.request(kOpLeSetScanEnable, enable);
  if (!r) return r.error();
  scanning_ = true;
  return std::nullopt;
}

Status Gap::stopScanning() {
  std::lock_guard scan(scanMutex_);
  if (!scanning_) return std::nullopt;
  const std::uint8_t disable[] = {0x00, 0x00};
  auto r = hci_.request(kOpLeSetScanEnable, disable);
  if (!r) return r.error();
  scanning_ = false;
  return std::nullopt;
}

void Gap::connect(const PeerAddress& peer) {
  std::uint64_t attempt;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Idle) return;
    phase_ = Phase::Connecting;
    peer_ = peer;
    deadline_ = Clock::now() + options_.connectTimeout;
    attempt = ++attempt_;
  }
  // The Command Status arrives in moments; the connection itself comes later
  // as LE Connection Complete, or not at all (then tick() cancels it).
  auto r = hci_.request(kOpLeCreateConnection, leCreateConnectionParameters(peer));
  if (r) return;
  std::optional<Ending> ending;
  {
    std::lock_guard lock(mutex_);
    if (attempt_ == attempt && (phase_ == Phase::Connecting || phase_ == Phase::Cancelling)) {
      phase_ = Phase::Idle;
      ending = Ending{peer, std::nullopt, Error{"connection failed: " + r.error().text}};
    }
  }
  report(std::move(ending));
}

void Gap::cancelAttempt(Clock::time_point now) {
  phase_ = Phase::Cancelling;
  deadline_ = now + options_.cancelTimeout;
  hci_.post(kOpLeCreateConnectionCancel, {});
}

void Gap::disconnect(const PeerAddress& peer) {
  std::lock_guard lock(mutex_);
  if (!(peer == peer_)) return;
  if (phase_ == Phase::Connecting) {
    cancelAttempt(Clock::now());
  } else if (phase_ == Phase::Connected && !disconnecting_) {
    disconnecting_ = true;
    deadline_ = Clock::now() + options_.disconnectTimeout;
    std::uint8_t params[3];
    Writer(params).u16(handle_).u8(kHciRemoteUserTerminatedConnection);
    hci_.post(kOpDisconnect, params);
  }
}

void Gap::updateConnection(std::uint16_t handle, std::uint16_t intervalMin, std::uint16_t intervalMax,
                           std::uint16_t latency, std::uint16_t timeout) {
  std::uint8_t params[14];
  Writer(params).u16(handle).u16(intervalMin).u16(intervalMax).u16(latency).u16(timeout).u16(0).u16(0);
  // An update still waiting its turn is superseded: only the newest applies.
  hci_.postSupersedingAnswer(kOpLeConnectionUpdate, params);
}

void Gap::receive(const Event& event) {
  if (auto* e = std::get_if<LeAdvertisingReport>(&event)) receiveReports(e->reports);
  else if (auto* e = std::get_if<LeConnectionComplete>(&event)) receiveConnectionComplete(*e);
  else if (auto* e = std::get_if<DisconnectionComplete>(&event)) receiveDisconnectionComplete(*e);
  else if (auto* e = std::get_if<LeRemoteConnectionParameterRequest>(&event)) receiveParameterRequest(*e);
  else if (auto* e = std::get_if<LeConnectionUpdateComplete>(&event)) receiveUpdateComplete(*e);
}

void Gap::receiveUpdateComplete(const LeConnectionUpdateComplete& e) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Connected || e.handle != handle_ || e.status != kHciSuccess) return;
  }
  if (events_.updated) events_.updated(e.handle, LinkParameters{e.interval, e.latency, e.supervisionTimeout});
}

void Gap::receiveReports(Bytes reports) {
  for (const AdvertisingReport& report : parseAdvertisingReports(reports)) {
    std::optional<Presented> p;
    {
      std::lock_guard lock(cacheMutex_);
      p = cache_.receive(report);
    }
    if (p && events_.discovered) events_.discovered(*p);
  }
}

void Gap::receiveConnectionComplete(const LeConnectionComplete& e) {
  std::optional<Ending> ending;
  bool up = false;
  {
    std::lock_guard lock(mutex_);
    const bool pending = phase_ == Phase::Connecting || phase_ == Phase::Cancelling;
    if (phase_ == Phase::Connected && e.status == kHciSuccess && e.handle == handle_) {
      // Some controllers repeat events after a glitch: the link is the one we have.
      if (diagAllowed(Flood::RepeatedConnection))
        diag("dev: LE Connection Complete repeated for the live link " + hex16(e.handle) + ", ignored");
      return;
    }
    if (!pending) {
      // Nobody asked for this link (an attempt we gave up on): don't keep it.
      if (e.status == kHciSuccess) {
        std::uint8_t params[3];
        Writer(params).u16(e.handle).u8(kHciRemoteUserTerminatedConnection);
        hci_.post(kOpDisconnect, params);
      }
      return;
    }
    if (e.status == kHciSuccess) {
      phase_ = Phase::Connected;
      handle_ = e.handle;
      disconnecting_ = false;
      up = true;
      hci_.linkOpened(e.handle);
    } else {
      ending = Ending{peer_, std::nullopt,
                      Error{phase_ == Phase::Cancelling ? "connection attempt timed out"
                                                        : "connection failed: " + hciErrorText(e.status)}};
      phase_ = Phase::Idle;
    }
  }
  if (up && events_.connected)
    events_.connected(e.handle, e.peer, LinkParameters{e.interval, e.latency, e.supervisionTimeout});
  report(std::move(ending));
}

void Gap::receiveDisconnectionComplete(const DisconnectionComplete& e) {
  std::optional<Ending> ending;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Connected || e.handle != handle_ || e.status != kHciSuccess) return;
    phase_ = Phase::Idle;
    hci_.linkClosed(e.handle);
    ending = Ending{peer_, e.handle, Error{hciErrorText(e.reason)}};
  }
  report(std::move(ending));
}

void Gap::receiveParameterRequest(const LeRemoteConnectionParameterRequest& e) {
  if (validConnectionParameters(e.intervalMin, e.intervalMax, e.latency, e.timeout)) {
    std::uint8_t params[14];
    Writer(params).u16(e.handle).u16(e.intervalMin).u16(e.intervalMax).u16(e.latency).u16(e.timeout).u16(0).u16(0);
    hci_.postAnswer(kOpLeRemoteConnectionParameterRequestReply, params);
  } else {
    std::uint8_t params[3];
    Writer(params).u16(e.handle).u8(kHciUnacceptableConnectionParameters);
    hci_.postAnswer(kOpLeRemoteConnectionParameterRequestNegativeReply, params);
  }
}

void Gap::tick(Clock::time_point now) {
  std::optional<Ending> ending;
  {
    std::lock_guard lock(mutex_);
    if (now < deadline_) return;
    if (phase_ == Phase::Connecting) {
      cancelAttempt(now);
    } else if (phase_ == Phase::Cancelling) {
      // The controller never confirmed the cancel: end the attempt anyway.
      phase_ = Phase::Idle;
      ending = Ending{peer_, std::nullopt, Error{"connection attempt timed out"}};
    } else if (phase_ == Phase::Connected && disconnecting_) {
      phase_ = Phase::Idle;
      hci_.linkClosed(handle_);
      ending = Ending{peer_, handle_, Error{"disconnect not confirmed by the controller"}};
    }
  }
  report(std::move(ending));
}

std::optional<Gap::Clock::time_point> Gap::nextDeadline() {
  std::lock_guard lock(mutex_);
  const bool timed = phase_ == Phase::Connecting || phase_ == Phase::Cancelling ||
                     (phase_ == Phase::Connected && disconnecting_);
  if (!timed) return std::nullopt;
  return deadline_;
}

bool Gap::lost(const Error& why) {
  std::optional<Ending> ending;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Idle) return false;
    std::optional<std::uint16_t> handle;
    if (phase_ == Phase::Connected) {
      handle = handle_;
      hci_.linkClosed(handle_);
    }
    phase_ = Phase::Idle;
    ending = Ending{peer_, handle, why};
  }
  report(std::move(ending));
  return true;
}

void Gap::report(std::optional<Ending> ending) {
  if (ending && events_.ended) events_.ended(ending->peer, ending->handle, ending->why);
}

}  // namespace ble
