// SPDX-License-Identifier: MIT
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

// Least significant byte first, the order in which HCI carries its masks: bit 61 of kEventMask
// ends up as bit 5 of byte 7, since 61 = 7 * 8 + 5.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// The three ways a controller reports a new link, one event to GAP. Some
// controllers (an RTL8761BU among them) send the enhanced ones although the LE
// event mask asked only for LE Connection Complete, so each is taken
// whatever the mask said. The enhanced ones carry the local and the peer's
// resolvable private address after the peer's address, v2 also the
// advertising and sync handles at the end (Core 5.4, Vol 4, Part E,
// 7.7.65.10); we use neither.
Result<Event> decodeConnectionComplete(std::uint8_t subevent, Reader& r) {
  const bool enhanced = subevent != kLeConnectionComplete;
  const bool v2 = subevent == kLeEnhancedConnectionCompleteV2;
  // Counted after the subevent byte: status 1, handle 2, role 1, address type 1, address 6, three
  // link values 6 and a closing byte make 18. The two private addresses add 12, the two v2 handles
  // 3. This one check covers every dereference below.
  if (r.remaining() < (v2 ? 33u : enhanced ? 30u : 18u))
    return fail(enhanced ? (v2 ? "short LE Enhanced Connection Complete v2" : "short LE Enhanced Connection Complete")
                         : "short LE Connection Complete");
  LeConnectionComplete e;
  e.status = *r.u8();
  // A connection handle has 12 bits; the upper four of the field are masked off so that the value
  // works as a key for the link. 0x2040 would become 0x0040.
  e.handle = *r.u16() & 0x0FFF;
  e.role = *r.u8();
  e.peer.type = *r.u8();
  Bytes a = *r.take(6);
  std::copy(a.begin(), a.end(), e.peer.value.begin());
  if (enhanced) (void)r.take(12);  // the local and the peer's resolvable private address
  // Initialisers in braces are evaluated left to right, so the three reads take the fields in
  // packet order. Arguments of an ordinary function call would have no such fixed order.
  e.link = {*r.u16(), *r.u16(), *r.u16()};
  return Event(e);
}

Result<Event> decodeLeMeta(Reader& r) {
  std::optional<std::uint8_t> sub = r.u8();
  if (!sub) return fail("LE meta event without subevent");
  switch (*sub) {
    case kLeConnectionComplete:
    case kLeEnhancedConnectionComplete:
    case kLeEnhancedConnectionCompleteV2:
      return decodeConnectionComplete(*sub, r);
    case kLeAdvertisingReport:
      // The reports go on as raw bytes; neither their number nor their lengths are looked at here.
      return Event(LeAdvertisingReport{r.rest()});
    case kLeConnectionUpdateComplete: {
      // Status 1, handle 2 and three values of 2 bytes each. The parameter request below has no
      // status but a fourth value, hence its 10.
      if (r.remaining() < 9) return fail("short LE Connection Update Complete");
      LeConnectionUpdateComplete e;
      e.status = *r.u8();
      e.handle = *r.u16() & 0x0FFF;
      e.link = {*r.u16(), *r.u16(), *r.u16()};
      return Event(e);
    }
    case kLeRemoteConnectionParameterRequest: {
      if (r.remaining() < 10) return fail("short LE Remote Connection Parameter Request");
      LeRemoteConnectionParameterRequest e;
      e.handle = *r.u16() & 0x0FFF;
      e.requested = {*r.u16(), *r.u16(), *r.u16(), *r.u16()};
      return Event(e);
    }
    default:
      // A subevent without a case is no error: it goes on with its number, so receive() doesn't
      // log it as malformed.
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

// The code is the index into the table, so no entry may be removed or moved, and the "reserved
// error" ones keep later names in place. 0x13 gives "remote user terminated connection (0x13)"; a
// code past the end reads as reserved, with its number still shown.
std::string hciErrorText(std::uint8_t code) {
  static constexpr const char* kNames[] = {
      "success",
      "unknown HCI command",
      "unknown connection identifier",
      "hardware failure",
      "page timeout",
      "authentication failure",
      "PIN or key missing",
      "memory capacity exceeded",
      "connection timeout",
      "connection limit exceeded",
      "synchronous connection limit to a device exceeded",
      "connection already exists",
      "command disallowed",
      "connection rejected due to limited resources",
      "connection rejected due to security reasons",
      "connection rejected due to unacceptable BD_ADDR",
      "connection accept timeout exceeded",
      "unsupported feature or parameter value",
      "invalid HCI command parameters",
      "remote user terminated connection",
      "remote device terminated connection due to low resources",
      "remote device terminated connection due to power off",
      "connection terminated by local host",
      "repeated attempts",
      "pairing not allowed",
      "unknown LMP PDU",
      "unsupported remote feature",
      "SCO offset rejected",
      "SCO interval rejected",
      "SCO air mode rejected",
      "invalid LL parameters",
      "unspecified error",
      "unsupported LL parameter value",
      "role change not allowed",
      "LL response timeout",
      "LL procedure collision",
      "LMP PDU not allowed",
      "encryption mode not acceptable",
      "link key cannot be changed",
      "requested QoS not supported",
      "instant passed",
      "pairing with unit key not supported",
      "different transaction collision",
      "reserved error",
      "QoS unacceptable parameter",
      "QoS rejected",
      "channel classification not supported",
      "insufficient security",
      "parameter out of mandatory range",
      "reserved error",
      "role switch pending",
      "reserved error",
      "reserved slot violation",
      "role switch failed",
      "extended inquiry response too large",
      "secure simple pairing not supported by host",
      "host busy - pairing",
      "connection rejected due to no suitable channel found",
      "controller busy",
      "unacceptable connection parameters",
      "advertising timeout",
      "connection terminated due to MIC failure",
      "connection failed to be established",
      "MAC connection failed",
      "coarse clock adjustment rejected",
      "type0 submap not defined",
      "unknown advertising identifier",
      "limit reached",
      "operation cancelled by host",
      "packet too long",
  };
  const char* name = code < std::size(kNames) ? kNames[code] : "reserved error";
  char line[96];
  std::snprintf(line, sizeof line, "%s (0x%02x)", name, code);
  return line;
}

std::optional<LocalVersion> parseLocalVersion(Bytes returned) {
  Reader r(returned);
  std::optional<std::uint8_t> status = r.u8();
  // After the status come version 1, subversion 2, LMP version 1, company 2 and LMP subversion 2,
  // 8 bytes in all. A failed status and a short answer both give nullopt.
  if (!status || *status != kHciSuccess || r.remaining() < 8) return std::nullopt;
  LocalVersion v;
  v.hciVersion = *r.u8();
  v.hciSubversion = *r.u16();
  v.lmpVersion = *r.u8();
  v.company = *r.u16();
  v.lmpSubversion = *r.u16();
  return v;
}

// Unknown values are printed as numbers instead of being hidden. Company 0x005D with HCI version
// 10 begins "Realtek, Bluetooth 5.1"; an id that isn't listed begins "company 0x....", and
// versions from 15 on, past the end of kVersions, appear as "HCI version 15".
std::string describeController(const LocalVersion& v) {
  // Bluetooth SIG company identifiers of the makers whose controllers are
  // found in adapters (and 0x05F1, which emulated controllers give).
  static constexpr std::pair<std::uint16_t, const char*> kCompanies[] = {
      {0x0002, "Intel"},           {0x0009, "Infineon"},         {0x000A, "CSR"},
      {0x000D, "Texas Instruments"}, {0x000F, "Broadcom"},       {0x001D, "Qualcomm"},
      {0x0025, "NXP"},             {0x0030, "STMicroelectronics"}, {0x0045, "Atheros"},
      {0x0046, "MediaTek"},        {0x0048, "Marvell"},          {0x004C, "Apple"},
      {0x0059, "Nordic Semiconductor"}, {0x005D, "Realtek"},     {0x0131, "Cypress"},
      {0x00D7, "Qualcomm"},        {0x02E5, "Espressif"},        {0x02FF, "Silicon Labs"},
      {0x05F1, "The Linux Foundation"},
  };
  // HCI_Version as the Bluetooth version it stands for.
  static constexpr const char* kVersions[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1",
                                              "4.2",  "5.0", "5.1", "5.2", "5.3", "5.4", "6.0"};
  std::string out;
  for (const auto& [id, name] : kCompanies)
    if (id == v.company) out = name;
  if (out.empty()) out = "company " + hex16(v.company);
  out += v.hciVersion < std::size(kVersions) ? std::string(", Bluetooth ") + kVersions[v.hciVersion]
                                             : ", HCI version " + std::to_string(v.hciVersion);
  return out + " (HCI rev " + hex16(v.hciSubversion) + ", LMP subversion " + hex16(v.lmpSubversion) + ")";
}

// The length byte must match the remaining bytes exactly, so a truncated packet and one with
// trailing bytes are both refused. Each case then checks its own minimum before it dereferences
// what the reader returns.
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
      // Only the count and the opcode are required. The return parameters may be empty, which is
      // why commandRefused() tests for that before it looks at a status byte.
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
      // Here the status comes first and the command count second, unlike in Command Complete,
      // which starts with the count.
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
      // Each entry is a handle and a count of 2 bytes each, so n = 2 needs exactly 8 more bytes.
      // With the length settled here, the loop can read without further checks.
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

// write_ runs with mutex_ held, from send() and drain(), so it must not call back into this queue.
// overflow_ runs after the lock is released and may.
AclQueue::AclQueue(Write write, Overflow overflow, std::size_t maxQueued)
    : write_(std::move(write)), overflow_(std::move(overflow)), maxQueued_(maxQueued) {}

// Sets the credit to the full buffer count without regard to packets in flight, so it belongs
// before any link carries data.
void AclQueue::configure(std::uint16_t mtu, std::size_t buffers) {
  std::lock_guard lock(mutex_);
  mtu_ = mtu;
  free_ = buffers;
}

// An entry still held under this handle is replaced together with its inFlight count, and those
// credits would not come back. A link that ends therefore has to pass through flush() before its
// handle is opened again.
void AclQueue::open(std::uint16_t handle) {
  std::lock_guard lock(mutex_);
  links_[handle] = Link{};
}

void AclQueue::flush(std::uint16_t handle) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  if (it == links_.end()) return;
  free_ += it->second.inFlight;  // the controller flushes a closed link's packets
  links_.erase(it);
  // Packets of the closed link must not stay behind: if the controller reused the handle, they
  // would go out on the new link. The credits regained above may let other links' packets move,
  // hence the drain.
  std::erase_if(queue_, [&](const Queued& q) { return q.handle == handle; });
  drain();
}

// Success means written or queued. A queued packet's later write error is not reported to the
// caller, because drain() only drops that packet. One credit, free_, stands for one controller
// buffer and is shared by all links.
Status AclQueue::send(std::uint16_t handle, std::uint8_t pbFlag, Bytes fragment) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Error{"adapter lost"};
    if (fragment.size() > mtu_) return Error{"ACL fragment longer than the controller's buffer"};
    auto it = links_.find(handle);
    if (it == links_.end()) return Error{"disconnected"};
    if (it->second.overflowed) return Error{"too many packets waiting for the controller"};
    const bool now = free_ > 0 && queue_.empty();  // queued ones go first: order is kept
    if (now || queue_.size() < maxQueued_) {
      // packet_ is a buffer reused between calls under the lock; the queue gets a copy of it.
      packet_.resize(4 + fragment.size());
      Writer w(packet_);
      // The first word holds the handle in its low 12 bits and the packet boundary flag above
      // them: handle 0x0040 with flag 2 gives 0x2040. The data length follows.
      w.u16(static_cast<std::uint16_t>((handle & 0x0FFF) | ((pbFlag & 0x3) << 12)))
          .u16(static_cast<std::uint16_t>(fragment.size()))
          .bytes(fragment);
      if (!now) {
        queue_.push_back(Queued{handle, packet_});
        return std::nullopt;
      }
      Status s = write_(packet_);
      // An empty Status means success. Only a packet that was really written costs a credit; a
      // failed write leaves both counts as they were, since no completion will ever return it.
      if (!s) {
        --free_;
        ++it->second.inFlight;
      }
      return s;
    }
    // Stays set until the link is flushed or opened anew. Later sends stop at the check above, so
    // overflow_ is called once per link and not for every further packet.
    it->second.overflowed = true;
  }
  // The lock is released by now, so the handler can end the link and reach flush(), which takes
  // the same mutex.
  if (overflow_) overflow_(handle);
  return Error{"too many packets waiting for the controller"};
}

// Turns the controller's completion counts back into credits, then uses them for waiting packets.
// Entries may name unknown handles, for instance of a link flushed just before; flush() has
// already returned those credits.
void AclQueue::completed(std::span<const CompletedPackets> entries) {
  std::lock_guard lock(mutex_);
  for (const CompletedPackets& c : entries) {
    auto it = links_.find(c.handle);
    if (it == links_.end()) continue;  // not a link of ours
    // Never more than we sent: a confused controller must not grow our credit.
    std::size_t n = std::min<std::size_t>(c.count, it->second.inFlight);
    // With 3 packets in flight and a reported count of 5, only 3 credits are returned and inFlight
    // ends at 0 instead of wrapping below it.
    it->second.inFlight -= n;
    free_ += n;
  }
  drain();
}

void AclQueue::completed(std::uint16_t handle, std::uint16_t count) {
  const CompletedPackets entry{handle, count};
  completed(std::span(&entry, 1));
}

// Called with mutex_ held. Packets leave in the order in which they were queued, across all links.
// Each is popped before it is written, so a failing write drops that packet, costs no credit and
// lets the loop go on to the next.
void AclQueue::drain() {
  while (free_ > 0 && !queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    auto it = links_.find(next.handle);
    if (it == links_.end()) continue;
    if (!write_(next.packet)) {
      --free_;
      ++it->second.inFlight;
    }
  }
}

// Final for this queue: closed_ is not reset, and send() refuses from here on. The links and
// counts remain, so late completions and flushes still find consistent state, with nothing left to
// drain.
void AclQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

std::uint16_t AclQueue::mtu() const {
  std::lock_guard lock(mutex_);
  return mtu_;
}

std::size_t AclQueue::free() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t AclQueue::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t AclQueue::inFlight(std::uint16_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(handle);
  return it == links_.end() ? 0 : it->second.inFlight;
}

Hci::Hci(Transport& transport, Options options)
    : transport_(transport),
      options_(options),
      acl_([this](Bytes packet) { return transport_.write(kH4Acl, packet); },
           [this](std::uint16_t handle) {
             overflow(handle, std::to_string(kMaxQueuedAcl) + " packets wait for the controller");
           },
           kMaxQueuedAcl) {}

// All commands enter here. A waiter comes back for Awaited only, and null for the other kinds. A
// refused command reports through its waiter or through done, which then runs on the calling
// thread before this returns; the remaining kinds are dropped without a report.
std::shared_ptr<Hci::Waiter> Hci::submit(CommandKind kind, std::uint16_t opcode, Bytes params, ResultHandler done) {
  // Nobody to hand the result to: logged like any of ours.
  if (kind == CommandKind::PostedForResult && !done) kind = CommandKind::Posted;
  auto waiter = kind == CommandKind::Awaited ? std::make_shared<Waiter>() : nullptr;
  std::unique_lock lock(mutex_);
  // The length field of a command packet is one byte, so 0xFF is the longest parameter block.
  if (closed_ || params.size() > 0xFF) {
    Error why = closed_ ? *closed_ : Error{"command parameters too long"};
    if (kind == CommandKind::Awaited) waiter->result = fail(why);
    // done may submit another command, which takes this mutex, so the lock goes first.
    lock.unlock();
    if (kind == CommandKind::PostedForResult) done(fail(why));
    return waiter;
  }
  Command c;
  c.kind = kind;
  c.opcode = opcode;
  // Two bytes of opcode and one of length come before the parameters, so these start at packet[3].
  c.packet.resize(3 + params.size());
  Writer w(c.packet);
  w.u16(opcode).u8(static_cast<std::uint8_t>(params.size())).bytes(params);
  c.waiter = waiter;
  c.done = std::move(done);
  // Parameters of this kind must begin with the connection handle: those two bytes, packet[3] and
  // packet[4] of a queued command, tell whether it is for the same link. The replaced command
  // keeps its place in the queue and the answer count stays as it is. A command already in flight
  // is not touched.
  if (kind == CommandKind::SupersedingAnswer && params.size() >= 2) {
    // Same opcode, same link, not gone out yet: the newer parameters win.
    auto same = [&](const Command& q) {
      return q.opcode == opcode && q.packet.size() >= 5 && q.packet[3] == params[0] && q.packet[4] == params[1];
    };
    if (auto it = std::find_if(queued_.begin(), queued_.end(), same); it != queued_.end()) {
      it->packet = std::move(c.packet);
      return waiter;
    }
  }
  // queuedAnswers_ rises here, falls in pump() when such a command leaves the queue, and is
  // cleared by close(). At the limit the new command is dropped and the link reported instead,
  // with handle 0 if the parameters are too short to hold one.
  if (owedToPeer(kind)) {
    if (queuedAnswers_ >= kMaxQueuedAnswers) {
      lock.unlock();
      overflow(params.size() >= 2 ? static_cast<std::uint16_t>(le16(params, 0) & 0x0FFF) : 0,
               std::to_string(kMaxQueuedAnswers) + " commands owed to the peer wait for the controller");
      return waiter;
    }
    ++queuedAnswers_;
  }
  queued_.push_back(std::move(c));
  pump();
  lock.unlock();
  // pump() may have ended other commands, by timeout or a failed write. Their handlers run here,
  // without the lock.
  runDelivered();
  return waiter;
}

// Called with mutex_ held, and once per command, as it moves the handler out. A waiting thread is
// woken to pick up its result; a callback is only stored in delivered_, so that it never runs
// under the lock. For the other kinds nobody is waiting for the result.
void Hci::deliver(Command& c, Result<std::vector<std::uint8_t>> result) {
  switch (c.kind) {
    case CommandKind::Awaited:
      c.waiter->result = std::move(result);
      // All waiting commands share one condition variable, so every waiter has to wake and look at
      // its own result.
      answered_.notify_all();
      return;
    case CommandKind::PostedForResult:
      delivered_.push_back([done = std::move(c.done), r = std::move(result)]() mutable { done(std::move(r)); });
      return;
    case CommandKind::Posted:
    case CommandKind::Answer:
    case CommandKind::SupersedingAnswer:
      return;
  }
}

void Hci::runDelivered() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // Must be entered without mutex_. Swapping the list out means that each handler runs once and
    // that a handler may submit commands: their results collect in the emptied list.
    due.swap(delivered_);
  }
  for (auto& f : due) f();
}

// Called with mutex_ held. It first gives up on posted commands past their deadline, then writes
// queued ones while the controller has room. Awaited commands are timed out by command() itself.
void Hci::pump() {
  const auto now = Clock::now();
  // A posted command has nobody to time it out: given up on here, once it has
  // had its time at the controller.
  auto expired = [&](const Command& c) { return c.kind != CommandKind::Awaited && now >= c.deadline; };
  for (Command& c : inFlight_)
    if (expired(c)) deliver(c, fail("command " + hex16(c.opcode) + " timed out"));
  // The predicate uses the same fixed time as the loop above, so exactly the commands that were
  // delivered as failed are erased. Their answers may never come to restore the credit, so at
  // least one is assumed; otherwise the queue could stay stuck.
  if (std::erase_if(inFlight_, expired)) credits_ = std::max(credits_, 1);

  bool postedOut = false;
  while (credits_ > 0 && !queued_.empty()) {
    Command& c = queued_.front();
    const bool sameInFlight =
        std::any_of(inFlight_.begin(), inFlight_.end(), [&](const Command& f) { return f.opcode == c.opcode; });
    if (sameInFlight) break;  // its result would be ambiguous; keep order
    if (owedToPeer(c.kind)) --queuedAnswers_;
    // A returned Status with a value is an error: the command ends at once, no credit is spent,
    // and the loop tries the next one.
    Status s = transport_.write(kH4Command, c.packet);
    if (s) {
      deliver(c, fail(*s));
      answered_.notify_all();
    } else {
      --credits_;
      lastProgress_ = now;
      // The time starts when the command is written, not when it was submitted, so waiting in the
      // queue doesn't count against it.
      c.deadline = now + options_.commandTimeout;
      postedOut = postedOut || c.kind != CommandKind::Awaited;
      // c refers to the front of queued_, so its kind has to be read before this move, and only
      // the emptied entry is left for pop_front().
      inFlight_.push_back(std::move(c));
    }
    queued_.pop_front();
  }
  // The reader sleeps until its next deadline; a posted command adds one.
  if (postedOut) transport_.wake();
}

// The argument is not used, as pump() reads the clock itself. After close() there is nothing to
// send, but callbacks still waiting are run.
void Hci::tick(Clock::time_point) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) pump();
  }
  runDelivered();
}

// The earliest deadline among the posted commands in flight, or nullopt if there are none. Queued
// commands get their deadline only when written, and awaited ones are watched by their own thread.
std::optional<Hci::Clock::time_point> Hci::nextDeadline() const {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> next;
  for (const Command& c : inFlight_)
    if (c.kind != CommandKind::Awaited && (!next || c.deadline < *next)) next = c.deadline;
  return next;
}

// Stored without the lock, so it has to be set before other threads use this object.
void Hci::setOverflowHandler(std::function<void(std::uint16_t handle)> handler) {
  overflowHandler_ = std::move(handler);
}

// Reached with neither mutex_ nor the ACL queue's lock held, so the handler may call back into
// this class. Ending the link is the handler's work; nothing is closed here.
void Hci::overflow(std::uint16_t handle, const std::string& what) {
  diag("dev: " + transport_.name() + " link " + hex16(handle) + ": " + what + "; ending the link.");
  if (overflowHandler_) overflowHandler_(handle);
}

// Called with mutex_ held. HCI answers name only the opcode; pump() keeps at most one command per
// opcode in flight, so the first match is the right one.
void Hci::finish(std::uint16_t opcode, Result<std::vector<std::uint8_t>> result) {
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const Command& c) { return c.opcode == opcode; });
  if (it == inFlight_.end()) return;  // late answer to a command we gave up on
  switch (it->kind) {
    case CommandKind::Awaited:
    case CommandKind::PostedForResult:
      deliver(*it, std::move(result));
      break;
    case CommandKind::Posted:
    case CommandKind::Answer:
    case CommandKind::SupersedingAnswer:
      // Nobody receives this result, so a failure status is at least logged. An empty result is
      // passed over, as it has no status byte.
      if (result && !result->empty() && (*result)[0] != kHciSuccess)
        diag("command " + hex16(opcode) + " failed: " + hciErrorText((*result)[0]));
      break;
  }
  inFlight_.erase(it);
}

Result<std::vector<std::uint8_t>> Hci::command(std::uint16_t opcode, Bytes params) {
  // Its result could only come through this very thread.
  if (onReaderThread()) return fail("command " + hex16(opcode) + " would wait on the reader thread");
  const Clock::time_point submitted = Clock::now();
  std::shared_ptr<Waiter> waiter = submit(CommandKind::Awaited, opcode, params);
  // Results of posted commands met on the way are handed over after the lock.
  struct RunDelivered {
    Hci* hci;
    ~RunDelivered() { hci->runDelivered(); }
  } after{this};
  // Declared after the helper above and therefore destroyed before it: each return first unlocks,
  // then runs the callbacks. The other way round, runDelivered() would lock a mutex that this
  // thread still holds.
  std::unique_lock lock(mutex_);
  auto mine = [&](const Command& c) { return c.waiter == waiter; };
  for (;;) {
    // Tested first on every turn, so a result that arrives just as the time runs out still counts.
    if (waiter->result) return std::move(*waiter->result);
    const Clock::time_point now = Clock::now();
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(), mine);
    if (it == inFlight_.end()) {
      // Still waiting its turn, which is no fault while the controller takes
      // the commands ahead; one that takes nothing at all fails it.
      const Clock::time_point giveUp = std::max(submitted, lastProgress_) + options_.commandTimeout;
      // Progress is any answer or any command written. With a timeout of 5 s, a command submitted
      // at 0 s while the controller last moved at 3 s is given up at 8 s, and later still if it
      // moves again.
      if (now >= giveUp) {
        std::erase_if(queued_, mine);
        return fail("command " + hex16(opcode) + " timed out");
      }
      answered_.wait_until(lock, giveUp);
      // A posted command ahead may have expired meanwhile; pumping here clears it and may send
      // ours without waiting for the next tick(). After close() our result is already set, and the
      // next turn returns it.
      if (!closed_) pump();
      continue;
    }
    if (const Clock::time_point deadline = it->deadline; now < deadline) {
      answered_.wait_until(lock, deadline);  // a copy: inFlight_ may change meanwhile
      continue;
    }
    // The controller took it and never answered: assume its room is back.
    inFlight_.erase(it);
    credits_ = std::max(credits_, 1);
    pump();
    return fail("command " + hex16(opcode) + " timed out");
  }
}

// Intervals count 1.25 ms, so 6 to 3200 is 7.5 ms to 4 s; the timeout counts 10 ms, so 10 to 3200
// is 100 ms to 32 s.
bool ConnectionParameters::valid() const {
  auto inRange = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  if (!inRange(intervalMin, 6, 3200) || !inRange(intervalMax, 6, 3200) || intervalMin > intervalMax) return false;
  if (latency > 499 || !inRange(timeout, 10, 3200)) return false;
  // timeout * 10 ms > (1 + latency) * intervalMax * 1.25 ms * 2
  return timeout * 4ul > (1ul + latency) * intervalMax;
}

// Nullopt means success. The empty test has to come before the status byte is read, and a
// transport error or timeout is passed on unchanged.
Status commandRefused(std::uint16_t opcode, const Result<std::vector<std::uint8_t>>& r) {
  if (!r) return r.error();
  if (r->empty()) return Error{"command " + hex16(opcode) + " returned nothing"};
  if ((*r)[0] != kHciSuccess) return Error{"command " + hex16(opcode) + " failed: " + hciErrorText((*r)[0])};
  return std::nullopt;
}

// The status byte stays in the result, so a caller finds the first real field at index 1.
Result<std::vector<std::uint8_t>> Hci::request(std::uint16_t opcode, Bytes params) {
  Result<std::vector<std::uint8_t>> r = command(opcode, params);
  if (Status refused = commandRefused(opcode, r)) return fail(*refused);
  return r;
}

void Hci::post(std::uint16_t opcode, Bytes params) { submit(CommandKind::Posted, opcode, params); }

void Hci::postAnswer(std::uint16_t opcode, Bytes params) { submit(CommandKind::Answer, opcode, params); }

// params must start with the connection handle, by which submit() finds the older command to
// replace.
void Hci::postSupersedingAnswer(std::uint16_t opcode, Bytes params) {
  submit(CommandKind::SupersedingAnswer, opcode, params);
}

// done runs without the lock, on whichever thread calls runDelivered() next. Its result is not
// checked for a failure status; commandRefused() does that.
void Hci::postForResult(std::uint16_t opcode, Bytes params, ResultHandler done) {
  submit(CommandKind::PostedForResult, opcode, params, std::move(done));
}

// Waits for each command in turn, so it can't run on the reader thread, and another thread must be
// feeding receive() meanwhile. Success does not imply LE: the caller has to look at
// controller().le. A failing step leaves info_ and the ACL queue as they were.
Status Hci::setup() {
  // A failure names the step, so the journal says which part of the set-up
  // the controller refused.
  auto run = [&](const char* step, std::uint16_t opcode, Bytes params,
                 std::size_t resultLength) -> Result<std::vector<std::uint8_t>> {
    Result<std::vector<std::uint8_t>> r = request(opcode, params);
    if (!r) return fail(std::string(step) + ": " + r.error().text);
    // resultLength includes the status byte, so the fixed offsets used below are known to exist.
    if (r->size() < resultLength) return fail(std::string(step) + ": command " + hex16(opcode) + " returned too little");
    return r;
  };

  // First, on the raw channel too: the controller's state may outlive
  // whoever used it before, links and scanning included. A controller that
  // answers at all is named, so that even a refused Reset says which
  // controller refused it.
  ControllerInfo info;
  Result<std::vector<std::uint8_t>> reset = command(kOpReset, {});
  // Any answer counts here, a failure status too; only a command that got no answer skips it. Its
  // own failure is logged and does not stop the set-up.
  if (reset) info.version = identify();
  if (Status refused = commandRefused(kOpReset, reset)) {
    // A controller that does not know Reset, the first command of every
    // host, is still in its maker's boot state: the firmware its driver
    // loads when the adapter first comes up was not there.
    const bool unknown = reset && !reset->empty() && (*reset)[0] == kHciUnknownCommand;
    return Error{"Reset: " + refused->text + (unknown ? ": the controller is not running its firmware" : "")};
  }

  auto features = run("Read Local Supported Features", kOpReadLocalSupportedFeatures, {}, 9);
  if (!features) return features.error();
  std::copy_n(features->begin() + 1, 8, info.features.begin());
  if (!(info.features[4] & kFeatureLeSupported)) {
    // No fault of the set-up, and nothing more to set up: the owner sees
    // controller().le and looks for another adapter.
    std::lock_guard lock(mutex_);
    info_ = info;
    return std::nullopt;
  }
  info.le = true;

  if (auto r = run("Set Event Mask", kOpSetEventMask, le64(kEventMask), 1); !r) return r.error();
  // A dual-mode controller runs LE only once the host says it supports it.
  if (!(info.features[4] & kFeatureBrEdrNotSupported)) {
    const std::uint8_t leHost[] = {0x01, 0x00};
    if (auto r = run("Write LE Host Support", kOpWriteLeHostSupport, leHost, 1); !r) return r.error();
  }
  if (auto r = run("LE Set Event Mask", kOpLeSetEventMask, le64(kLeEventMask), 1); !r) return r.error();

  auto le = run("LE Read Buffer Size", kOpLeReadBufferSize, {}, 4);
  if (!le) return le.error();
  info.aclMtu = le16(*le, 1);
  info.aclPackets = (*le)[3];
  // Zero in either field means that LE has no buffers of its own and shares those of BR/EDR. In
  // that answer the ACL length is at offset 1, followed by one byte for the synchronous length, so
  // the packet count is at offset 4.
  if (info.aclMtu == 0 || info.aclPackets == 0) {
    auto shared = run("Read Buffer Size", kOpReadBufferSize, {}, 8);
    if (!shared) return shared.error();
    info.aclMtu = le16(*shared, 1);
    info.aclPackets = le16(*shared, 4);
    info.sharedBuffers = true;
  }

  auto address = run("Read BD_ADDR", kOpReadBdAddr, {}, 7);
  if (!address) return address.error();
  // Copied as received, least significant byte first.
  std::copy_n(address->begin() + 1, 6, info.address.begin());

  std::uint8_t scan[7];
  Writer w(scan);
  w.u8(0x01).u16(kScanInterval).u16(kScanWindow).u8(0x00).u8(0x00);  // active, public, no accept list
  if (auto r = run("LE Set Scan Parameters", kOpLeSetScanParameters, scan, 1); !r) return r.error();

  // Published only now that every step has succeeded. The ACL queue gets its fragment size and
  // credits here as well.
  assumeSetUp(info);
  return std::nullopt;
}

std::optional<LocalVersion> Hci::identify() {
  const std::string dev = "dev: " + transport_.name();
  Result<std::vector<std::uint8_t>> r = command(kOpReadLocalVersionInformation, {});
  Status refused = commandRefused(kOpReadLocalVersionInformation, r);
  std::optional<LocalVersion> v;
  if (!refused) v = parseLocalVersion(*r);
  // Covers a refused command and an answer too short to parse; the message tells the two apart.
  if (!v) {
    diag(dev + " can't read the controller's version, err: " +
         (refused ? refused->text : "command " + hex16(kOpReadLocalVersionInformation) + " returned too little") + ".");
    return std::nullopt;
  }
  diag(dev + " is " + describeController(*v));
  return v;
}

void Hci::assumeSetUp(const ControllerInfo& info) {
  {
    std::lock_guard lock(mutex_);
    info_ = info;
  }
  // Done after mutex_ is released, so the two locks are not nested here.
  acl_.configure(info.aclMtu, info.aclPackets);
}

ControllerInfo Hci::controller() const {
  std::lock_guard lock(mutex_);
  return info_;
}

// The entry for everything the controller sends as an event. Command answers and completed packet
// counts are used up here and give nullopt, as does a malformed packet; the rest goes back to the
// caller. Callbacks of finished commands run on this thread before it returns.
std::optional<Event> Hci::receive(Bytes packet) {
  Result<Event> decoded = decodeEvent(packet);
  if (!decoded) {
    if (diagAllowed(Flood::MalformedEvent)) diagBytes("dropped event (" + decoded.error().text + "):[ ", packet, " ]");
    return std::nullopt;
  }
  Event& e = *decoded;
  if (auto* cc = std::get_if<CommandComplete>(&e)) {
    std::unique_lock lock(mutex_);
    // Set before pump(), which spends these credits. A count of 0 holds the queue until a later
    // event or a timeout makes room.
    credits_ = cc->numCommands;  // the controller's count replaces ours
    lastProgress_ = Clock::now();
    if (cc->opcode != 0)  // opcode 0 only returns room for commands
      finish(cc->opcode, std::vector<std::uint8_t>(cc->returnParameters.begin(), cc->returnParameters.end()));
    pump();
    lock.unlock();
    runDelivered();
    return std::nullopt;
  }
  if (auto* cs = std::get_if<CommandStatus>(&e)) {
    std::unique_lock lock(mutex_);
    credits_ = cs->numCommands;
    lastProgress_ = Clock::now();
    // The status becomes a one-byte result, so commandRefused() reads it just like that of a
    // Command Complete. A success status also ends the command: whatever it started reports
    // through events of its own.
    if (cs->opcode != 0) finish(cs->opcode, std::vector<std::uint8_t>{cs->status});
    pump();
    lock.unlock();
    runDelivered();
    return std::nullopt;
  }
  if (auto* nocp = std::get_if<NumberOfCompletedPackets>(&e)) {
    acl_.completed(nocp->entries);
    return std::nullopt;
  }
  // Only logged here; the event still goes to the caller below.
  if (auto* hw = std::get_if<HardwareError>(&e))
    diag("dev: " + transport_.name() + " hardware error, code " + hex8(hw->code) + ": the controller lost its state.");
  return decoded.value();
}

// Needed before sendAcl() on this handle, which otherwise fails with "disconnected".
void Hci::linkOpened(std::uint16_t handle) { acl_.open(handle); }

void Hci::linkClosed(std::uint16_t handle) { acl_.flush(handle); }

Status Hci::sendAcl(std::uint16_t handle, std::uint8_t pbFlag, Bytes fragment) {
  return acl_.send(handle, pbFlag, fragment);
}

std::uint16_t Hci::aclMtu() const { return acl_.mtu(); }

std::size_t Hci::aclFree() const { return acl_.free(); }

std::size_t Hci::aclQueued() const { return acl_.queued(); }

// The first reason is kept and handed to every pending command and to any submitted later; a
// second call does nothing. Results are set under the lock, callbacks run after it, and the ACL
// queue closes last.
void Hci::close(const Error& why) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = why;
    for (Command& c : queued_) deliver(c, fail(why));
    for (Command& c : inFlight_) deliver(c, fail(why));
    queued_.clear();
    queuedAnswers_ = 0;
    inFlight_.clear();
    answered_.notify_all();
  }
  runDelivered();
  acl_.close();
}

}  // namespace ble
