// SPDX-License-Identifier: MIT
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

void Gap::startScanning(bool filterDuplicates) {
  {
    std::lock_guard lock(mutex_);
    if (scanning_) return;
    scanning_ = true;
    filtering_ = filterDuplicates;
    switched_ = false;
    ++scan_;
    unfilterAt_ = Clock::now() + options_.unfilteredAfter;
  }
  // The cache belongs to the reader thread: it forgets stale entries itself
  // (bounded), so a new scan needs no clearing from here.
  const std::uint8_t enable[] = {0x01, static_cast<std::uint8_t>(filterDuplicates ? 0x01 : 0x00)};
  hci_.postForResult(kOpLeSetScanEnable, enable, [this](Result<std::vector<std::uint8_t>> r) {
    Status refused = commandRefused(kOpLeSetScanEnable, r);
    if (!refused) return;
    {
      std::lock_guard lock(mutex_);
      scanning_ = false;
    }
    if (events_.scanFailed) events_.scanFailed(*refused);
  });
}

void Gap::stopScanning() {
  {
    std::lock_guard lock(mutex_);
    if (!scanning_) return;
    scanning_ = false;
  }
  const std::uint8_t disable[] = {0x00, 0x00};
  hci_.post(kOpLeSetScanEnable, disable);
}

bool Gap::filterDue() const { return scanning_ && filtering_ && !switched_ && phase_ == Phase::Idle; }

// Off, then on without the filter: a Bluetooth 4.x controller refuses an
// enable while it scans. Posted with no lock held (HCI may hand results over
// on this thread), so a stop from another thread may get in between: the
// scan is then switched off once more. Commands of one opcode take turns, so
// the "off"'s answer is in before the "on"'s.
void Gap::liftDuplicateFilter(std::uint64_t scan) {
  const std::uint8_t disable[] = {0x00, 0x00};
  hci_.postForResult(kOpLeSetScanEnable, disable, [this, scan](Result<std::vector<std::uint8_t>> r) {
    if (!commandRefused(kOpLeSetScanEnable, r)) return;
    std::lock_guard lock(mutex_);
    if (scan_ == scan) offRefused_ = true;
  });
  const std::uint8_t enable[] = {0x01, 0x00};
  hci_.postForResult(kOpLeSetScanEnable, enable, [this, scan](Result<std::vector<std::uint8_t>> r) {
    if (Status refused = commandRefused(kOpLeSetScanEnable, r)) unfilteredRefused(scan, *refused);
  });
  postStopIfStopped();
}

void Gap::postStopIfStopped() {
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = !scanning_;
  }
  const std::uint8_t disable[] = {0x00, 0x00};
  if (stopped) hci_.post(kOpLeSetScanEnable, disable);
}

// Only the switch was refused, not the scan: it goes on with the filter. If
// the "off" was taken, the filtered scan is asked for again; only when that is
// refused too can nothing be found. Not once the scan has been stopped
// meanwhile (a connection being made).
void Gap::unfilteredRefused(std::uint64_t scan, const Error& why) {
  bool stillOn;
  {
    std::lock_guard lock(mutex_);
    if (!scanning_ || scan_ != scan) return;
    stillOn = offRefused_;
    if (stillOn) filtering_ = true;
  }
  if (stillOn) {
    if (events_.scanFilterKept) events_.scanFilterKept(why);
    return;
  }
  const std::uint8_t enable[] = {0x01, 0x01};
  hci_.postForResult(kOpLeSetScanEnable, enable, [this, scan, why](Result<std::vector<std::uint8_t>> r) {
    refilteredAnswered(scan, why, commandRefused(kOpLeSetScanEnable, r));
  });
  postStopIfStopped();
}

void Gap::refilteredAnswered(std::uint64_t scan, const Error& switchRefused, Status refused) {
  {
    std::lock_guard lock(mutex_);
    if (!scanning_ || scan_ != scan) return;
    if (refused)
      scanning_ = false;
    else
      filtering_ = true;
  }
  if (refused) {
    if (events_.scanFailed) events_.scanFailed(*refused);
  } else if (events_.scanFilterKept) {
    events_.scanFilterKept(switchRefused);
  }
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
  hci_.postForResult(kOpLeCreateConnection, leCreateConnectionParameters(peer),
                     [this, attempt](Result<std::vector<std::uint8_t>> r) {
                       if (Status refused = commandRefused(kOpLeCreateConnection, r)) connectRefused(attempt, *refused);
                     });
}

void Gap::connectRefused(std::uint64_t attempt, const Error& why) {
  std::optional<Ending> ending;
  {
    std::lock_guard lock(mutex_);
    if (attempt_ == attempt && (phase_ == Phase::Connecting || phase_ == Phase::Cancelling)) {
      phase_ = Phase::Idle;
      ending = Ending{peer_, std::nullopt, Error{"connection failed: " + why.text}};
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
  if (phase_ == Phase::Connecting)
    cancelAttempt(Clock::now());
  else
    disconnectHeld();
}

void Gap::disconnectLink(std::uint16_t handle) {
  std::lock_guard lock(mutex_);
  if (handle == handle_) disconnectHeld();
}

void Gap::disconnectHeld() {
  if (phase_ != Phase::Connected || disconnecting_) return;
  disconnecting_ = true;
  deadline_ = Clock::now() + options_.disconnectTimeout;
  std::uint8_t params[3];
  Writer(params).u16(handle_).u8(kHciRemoteUserTerminatedConnection);
  hci_.post(kOpDisconnect, params);
}

namespace {
// LE Connection Update and the reply to a peer's request share this layout.
std::array<std::uint8_t, 14> connectionUpdateParameters(std::uint16_t handle, const ConnectionParameters& p) {
  std::array<std::uint8_t, 14> params{};
  Writer(params).u16(handle).u16(p.intervalMin).u16(p.intervalMax).u16(p.latency).u16(p.timeout).u16(0).u16(0);
  return params;
}
}  // namespace

void Gap::updateConnection(std::uint16_t handle, const ConnectionParameters& p) {
  const auto params = connectionUpdateParameters(handle, p);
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
  if (events_.updated) events_.updated(e.handle, e.link);
}

void Gap::receiveReports(Bytes reports) {
  for (const AdvertisingReport& report : parseAdvertisingReports(reports)) {
    std::optional<Presented> p = cache_.receive(report);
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
    events_.connected(e.handle, e.peer, e.link);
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
  if (e.requested.valid()) {
    const auto params = connectionUpdateParameters(e.handle, e.requested);
    hci_.postAnswer(kOpLeRemoteConnectionParameterRequestReply, params);
  } else {
    std::uint8_t params[3];
    Writer(params).u16(e.handle).u8(kHciUnacceptableConnectionParameters);
    hci_.postAnswer(kOpLeRemoteConnectionParameterRequestNegativeReply, params);
  }
}

void Gap::tick(Clock::time_point now) {
  std::optional<Ending> ending;
  std::optional<std::uint64_t> unfilter;
  {
    std::lock_guard lock(mutex_);
    if (filterDue() && now >= unfilterAt_) {
      filtering_ = false;
      switched_ = true;
      offRefused_ = false;
      unfilter = scan_;
    }
    if (now >= deadline_) {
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
  }
  if (unfilter) {
    if (events_.scanUnfiltered) events_.scanUnfiltered(options_.unfilteredAfter);
    liftDuplicateFilter(*unfilter);
  }
  report(std::move(ending));
}

std::optional<Gap::Clock::time_point> Gap::nextDeadline() {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> due;
  if (phase_ == Phase::Connecting || phase_ == Phase::Cancelling || (phase_ == Phase::Connected && disconnecting_))
    due = deadline_;
  if (filterDue() && (!due || unfilterAt_ < *due)) due = unfilterAt_;
  return due;
}

bool Gap::lost(const Error& why) {
  std::optional<Ending> ending;
  {
    std::lock_guard lock(mutex_);
    scanning_ = false;  // gone with the adapter: nothing more to stop or switch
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
