#include "ble/hci.hpp"

#include <algorithm>
#include <cstdio>

#include "ble/log.hpp"

namespace ble {

namespace {

// Events we act on: Disconnection Complete, Encryption Change, Read Remote
// Version Information Complete, Hardware Error, Data Buffer Overflow,
// Encryption Key Refresh Complete, LE Meta.
constexpr std::uint64_t kEventMask = (1ull << 4) | (1ull << 7) | (1ull << 11) | (1ull << 15) | (1ull << 25) |
                                     (1ull << 47) | (1ull << 61);
// LE Connection Complete, Advertising Report, Connection Update Complete,
// Remote Connection Parameter Request.
constexpr std::uint64_t kLeEventMask = (1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 5);

// Feature bits in byte 4 of the LMP features.
constexpr std::uint8_t kFeatureBrEdrNotSupported = 0x20;
constexpr std::uint8_t kFeatureLeSupported = 0x40;

constexpr std::size_t kMaxQueuedCommands = 32;

std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

Result<Event> decodeLeMeta(Reader& r) {
  std::optional<std::uint8_t> sub = r.u8();
  if (!sub) return fail("LE meta event without subevent");
  switch (*sub) {
    case kLeConnectionComplete: {
      if (r.remaining() < 18) return fail("short LE Connection Complete");
      LeConnectionComplete e;
      e.status = *r.u8();
      e.handle = *r.u16() & 0x0FFF;
      e.role = *r.u8();
      e.peer.type = *r.u8();
      Bytes a = *r.take(6);
      std::copy(a.begin(), a.end(), e.peer.value.begin());
      e.interval = *r.u16();
      e.latency = *r.u16();
      e.supervisionTimeout = *r.u16();
      return Event(e);
    }
    case kLeAdvertisingReport:
      return Event(LeAdvertisingReport{r.rest()});
    case kLeConnectionUpdateComplete: {
      if (r.remaining() < 9) return fail("short LE Connection Update Complete");
      LeConnectionUpdateComplete e;
      e.status = *r.u8();
      e.handle = *r.u16() & 0x0FFF;
      e.interval = *r.u16();
      e.latency = *r.u16();
      e.supervisionTimeout = *r.u16();
      return Event(e);
    }
    case kLeRemoteConnectionParameterRequest: {
      if (r.remaining() < 10) return fail("short LE Remote Connection Parameter Request");
      LeRemoteConnectionParameterRequest e;
      e.handle = *r.u16() & 0x0FFF;
      e.intervalMin = *r.u16();
      e.intervalMax = *r.u16();
      e.latency = *r.u16();
      e.timeout = *r.u16();
      return Event(e);
    }
    default:
      return Event(OtherEvent{kEvLeMeta, *sub});
  }
}

}  // namespace

std::string hex16(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string hex8(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

Result<Event> decodeEvent(Bytes packet) {
  Reader header(packet);
  std::optional<std::uint8_t> code = header.u8();
  std::optional<std::uint8_t> length = header.u8();
  if (!code || !length) return fail("event shorter than its header");
  if (header.remaining() != *length)
    return fail("event parameter length " + std::to_string(*length) + " but " +
                std::to_string(header.remaining()) + " bytes");
  Reader r(header.rest());
  switch (*code) {
    case kEvCommandComplete: {
      if (r.remaining() < 3) return fail("short Command Complete");
      CommandComplete e;
      e.numCommands = *r.u8();
      e.opcode = *r.u16();
      e.returnParameters = r.rest();
      return Event(e);
    }
    case kEvCommandStatus: {
      if (r.remaining() < 4) return fail("short Command Status");
      CommandStatus e;
      e.status = *r.u8();
      e.numCommands = *r.u8();
      e.opcode = *r.u16();
      return Event(e);
    }
    case kEvDisconnectionComplete: {
      if (r.remaining() < 4) return fail("short Disconnection Complete");
      DisconnectionComplete e;
      e.status = *r.u8();
      e.handle = *r.u16() & 0x0FFF;
      e.reason = *r.u8();
      return Event(e);
    }
    case kEvHardwareError: {
      if (r.remaining() < 1) return fail("short Hardware Error");
      return Event(HardwareError{*r.u8()});
    }
    case kEvNumberOfCompletedPackets: {
      std::optional<std::uint8_t> n = r.u8();
      if (!n || r.remaining() != 4u * *n) return fail("Number Of Completed Packets with a wrong length");
      NumberOfCompletedPackets e;
      e.entries.reserve(*n);
      for (std::uint8_t i = 0; i < *n; ++i) {
        std::uint16_t handle = *r.u16() & 0x0FFF;
        e.entries.push_back({handle, *r.u16()});
      }
      return Event(std::move(e));
    }
    case kEvLeMeta:
      return decodeLeMeta(r);
    default:
      return Event(OtherEvent{*code, 0});
  }
}

Hci::Hci(Transport& transport, Options options) : transport_(transport), options_(options) {}

std::shared_ptr<Hci::Waiter> Hci::submit(std::uint16_t opcode, Bytes params, bool wait) {
  auto waiter = wait ? std::make_shared<Waiter>() : nullptr;
  std::lock_guard lock(mutex_);
  if (closed_ || params.size() > 0xFF) {
    if (waiter) waiter->result = fail(closed_ ? *closed_ : Error{"command parameters too long"});
    return waiter;
  }
  // A controller that takes no commands must not make posted ones pile up.
  if (!wait && queued_.size() >= kMaxQueuedCommands) {
    diag("command " + hex16(opcode) + " dropped: the controller takes no commands");
    return waiter;
  }
  Command c;
  c.opcode = opcode;
  c.packet.resize(3 + params.size());
  Writer w(c.packet);
  w.u16(opcode).u8(static_cast<std::uint8_t>(params.size())).bytes(params);
  c.waiter = waiter;
  c.deadline = Clock::now() + options_.commandTimeout;
  queued_.push_back(std::move(c));
  pump();
  return waiter;
}

void Hci::pump() {
  const auto now = Clock::now();
  // A posted command has nobody to time it out: it is dropped here.
  auto expired = [&](const Command& c) { return !c.waiter && now >= c.deadline; };
  const auto before = inFlight_.size();
  std::erase_if(inFlight_, expired);
  if (inFlight_.size() != before) credits_ = std::max(credits_, 1);
  std::erase_if(queued_, expired);

  while (credits_ > 0 && !queued_.empty()) {
    Command& c = queued_.front();
    const bool sameInFlight =
        std::any_of(inFlight_.begin(), inFlight_.end(), [&](const Command& f) { return f.opcode == c.opcode; });
    if (sameInFlight) break;  // its result would be ambiguous; keep order
    Status s = transport_.write(kH4Command, c.packet);
    if (s) {
      if (c.waiter) c.waiter->result = fail(*s);
      answered_.notify_all();
    } else {
      --credits_;
      inFlight_.push_back(std::move(c));
    }
    queued_.pop_front();
  }
}

void Hci::finish(std::uint16_t opcode, Result<std::vector<std::uint8_t>> result) {
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const Command& c) { return c.opcode == opcode; });
  if (it == inFlight_.end()) return;  // late answer to a command we gave up on
  if (it->waiter) {
    it->waiter->result = std::move(result);
    answered_.notify_all();
  } else if (result && !result->empty() && (*result)[0] != kHciSuccess) {
    diag("command " + hex16(opcode) + " failed: status " + hex8((*result)[0]));
  }
  inFlight_.erase(it);
}

Result<std::vector<std::uint8_t>> Hci::command(std::uint16_t opcode, Bytes params) {
  const auto deadline = Clock::now() + options_.commandTimeout;
  std::shared_ptr<Waiter> waiter = submit(opcode, params, true);
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, deadline, [&] { return waiter->result.has_value(); });
  if (waiter->result) return std::move(*waiter->result);
  auto mine = [&](const Command& c) { return c.waiter == waiter; };
  std::erase_if(queued_, mine);
  if (std::erase_if(inFlight_, mine)) {
    // The controller took it and never answered: assume its room is back.
    credits_ = std::max(credits_, 1);
    pump();
  }
  return fail("command " + hex16(opcode) + " timed out");
}

Result<std::vector<std::uint8_t>> Hci::request(std::uint16_t opcode, Bytes params) {
  Result<std::vector<std::uint8_t>> r = command(opcode, params);
  if (!r) return r;
  if (r->empty()) return fail("command " + hex16(opcode) + " returned nothing");
  if ((*r)[0] != kHciSuccess) return fail("command " + hex16(opcode) + " failed: status " + hex8((*r)[0]));
  return r;
}

void Hci::post(std::uint16_t opcode, Bytes params) { submit(opcode, params, false); }

Status Hci::setup() {
  auto run = [&](std::uint16_t opcode, Bytes params, std::size_t resultLength) -> Result<std::vector<std::uint8_t>> {
    Result<std::vector<std::uint8_t>> r = request(opcode, params);
    if (r && r->size() < resultLength) return fail("command " + hex16(opcode) + " returned too little");
    return r;
  };

  // The raw channel shares the controller with the kernel, which has set it up.
  if (!transport_.rawChannel())
    if (auto r = run(kOpReset, {}, 1); !r) return r.error();

  auto features = run(kOpReadLocalSupportedFeatures, {}, 9);
  if (!features) return features.error();
  ControllerInfo info;
  std::copy_n(features->begin() + 1, 8, info.features.begin());
  if (!(info.features[4] & kFeatureLeSupported)) return Error{"does not support LE"};

  if (auto r = run(kOpSetEventMask, le64(kEventMask), 1); !r) return r.error();
  // A dual-mode controller runs LE only once the host says it supports it.
  if (!(info.features[4] & kFeatureBrEdrNotSupported)) {
    const std::uint8_t leHost[] = {0x01, 0x00};
    if (auto r = run(kOpWriteLeHostSupport, leHost, 1); !r) return r.error();
  }
  if (auto r = run(kOpLeSetEventMask, le64(kLeEventMask), 1); !r) return r.error();

  auto le = run(kOpLeReadBufferSize, {}, 4);
  if (!le) return le.error();
  info.aclMtu = le16(*le, 1);
  info.aclPackets = (*le)[3];
  if (info.aclMtu == 0 || info.aclPackets == 0) {
    auto shared = run(kOpReadBufferSize, {}, 8);
    if (!shared) return shared.error();
    info.aclMtu = le16(*shared, 1);
    info.aclPackets = le16(*shared, 4);
    info.sharedBuffers = true;
  }

  auto address = run(kOpReadBdAddr, {}, 7);
  if (!address) return address.error();
  std::copy_n(address->begin() + 1, 6, info.address.begin());

  std::uint8_t scan[7];
  Writer w(scan);
  w.u8(0x01).u16(kScanInterval).u16(kScanWindow).u8(0x00).u8(0x00);  // active, public, no accept list
  if (auto r = run(kOpLeSetScanParameters, scan, 1); !r) return r.error();

  {
    std::lock_guard lock(mutex_);
    info_ = info;
  }
  std::lock_guard lock(aclMutex_);
  aclMtu_ = info.aclMtu;
  aclFree_ = info.aclPackets;
  return std::nullopt;
}

ControllerInfo Hci::controller() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::optional<Event> Hci::receive(Bytes packet) {
  Result<Event> decoded = decodeEvent(packet);
  if (!decoded) {
    diagBytes("dropped event (" + decoded.error().text + "):[ ", packet, " ]");
    return std::nullopt;
  }
  Event& e = *decoded;
  if (auto* cc = std::get_if<CommandComplete>(&e)) {
    std::lock_guard lock(mutex_);
    credits_ = cc->numCommands;
    if (cc->opcode != 0)  // opcode 0 only returns room for commands
      finish(cc->opcode, std::vector<std::uint8_t>(cc->returnParameters.begin(), cc->returnParameters.end()));
    pump();
    return std::nullopt;
  }
  if (auto* cs = std::get_if<CommandStatus>(&e)) {
    std::lock_guard lock(mutex_);
    credits_ = cs->numCommands;
    if (cs->opcode != 0) finish(cs->opcode, std::vector<std::uint8_t>{cs->status});
    pump();
    return std::nullopt;
  }
  if (auto* nocp = std::get_if<NumberOfCompletedPackets>(&e)) {
    completePackets(*nocp);
    return std::nullopt;
  }
  if (auto* hw = std::get_if<HardwareError>(&e)) diag("dev: " + transport_.name() + " hardware error " + hex8(hw->code));
  return decoded.value();
}

void Hci::completePackets(const NumberOfCompletedPackets& e) {
  std::lock_guard lock(aclMutex_);
  for (const CompletedPackets& c : e.entries) {
    auto it = aclInFlight_.find(c.handle);
    if (it == aclInFlight_.end()) continue;  // not a link of ours
    // Never more than we sent: a confused controller must not grow our credit.
    std::size_t n = std::min<std::size_t>(c.count, it->second);
    it->second -= n;
    aclFree_ += n;
  }
  flushAcl();
}

void Hci::flushAcl() {
  while (aclFree_ > 0 && !aclQueue_.empty()) {
    QueuedAcl next = std::move(aclQueue_.front());
    aclQueue_.pop_front();
    auto it = aclInFlight_.find(next.handle);
    if (it == aclInFlight_.end()) continue;
    if (!transport_.write(kH4Acl, next.packet)) {
      --aclFree_;
      ++it->second;
    }
  }
}

void Hci::linkOpened(std::uint16_t handle) {
  std::lock_guard lock(aclMutex_);
  aclInFlight_.emplace(handle, 0);
}

void Hci::linkClosed(std::uint16_t handle) {
  std::lock_guard lock(aclMutex_);
  auto it = aclInFlight_.find(handle);
  if (it == aclInFlight_.end()) return;
  aclFree_ += it->second;  // the controller flushes a closed link's packets
  aclInFlight_.erase(it);
  std::erase_if(aclQueue_, [&](const QueuedAcl& q) { return q.handle == handle; });
  flushAcl();
}

Status Hci::sendAcl(std::uint16_t handle, std::uint8_t pbFlag, Bytes fragment) {
  std::lock_guard lock(aclMutex_);
  if (aclClosed_) return Error{"adapter lost"};
  if (fragment.size() > aclMtu_) return Error{"ACL fragment longer than the controller's buffer"};
  auto it = aclInFlight_.find(handle);
  if (it == aclInFlight_.end()) return Error{"disconnected"};
  const bool now = aclFree_ > 0 && aclQueue_.empty();  // queued ones go first: order is kept
  if (!now && aclQueue_.size() >= kMaxQueuedAcl) return Error{"controller buffers full"};
  aclPacket_.resize(4 + fragment.size());
  Writer w(aclPacket_);
  w.u16(static_cast<std::uint16_t>((handle & 0x0FFF) | ((pbFlag & 0x3) << 12)))
      .u16(static_cast<std::uint16_t>(fragment.size()))
      .bytes(fragment);
  if (!now) {
    aclQueue_.push_back(QueuedAcl{handle, aclPacket_});
    return std::nullopt;
  }
  Status s = transport_.write(kH4Acl, aclPacket_);
  if (!s) {
    --aclFree_;
    ++it->second;
  }
  return s;
}

std::uint16_t Hci::aclMtu() const {
  std::lock_guard lock(aclMutex_);
  return aclMtu_;
}

std::size_t Hci::aclFree() const {
  std::lock_guard lock(aclMutex_);
  return aclFree_;
}

void Hci::close(const Error& why) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = why;
    for (Command& c : queued_)
      if (c.waiter) c.waiter->result = fail(why);
    for (Command& c : inFlight_)
      if (c.waiter) c.waiter->result = fail(why);
    queued_.clear();
    inFlight_.clear();
    answered_.notify_all();
  }
  std::lock_guard lock(aclMutex_);
  aclClosed_ = true;
  aclQueue_.clear();
}

}  // namespace ble
