// SPDX-License-Identifier: MIT
// The whole stack as the bridge runs it, with the input playing the controller,
// on one thread: the target runs the stack's event loop by hand
// (Device::openDriven), so nothing waits and an input takes microseconds.
//
// Per input, the controller's set-up is taken as given (ACL buffers from the
// configuration byte), and what the host sends is taken as it is written. The
// controller answers every command with success, hands back a buffer credit
// for every ACL packet, advertises the instrument once scanning is on and
// connects it when asked; after each of its packets the stack's timers run,
// as the reader runs them. The bridge's own handlers for the adapter's state,
// discovery and disconnection (sensor/handlers.cpp) find "Skyvaner" and
// connect. The connected handler is the target's: the bridge's
// (onPeriphConnected) blocks in its GATT procedure, which needs a thread of
// its own, so this one keeps the link and registers the bridge's wind handler
// on the wind characteristic without writing its configuration
// (Peripheral::listen). Then the input is played as the controller. The
// stack's clock (ble::Clock) moves only when the input says, so the command,
// connection and disconnect timeouts (2, 20 and 40 s) run at once. At the end
// the socket fails (Device::loseTransport), which must end the link or report
// the adapter lost at once, and the clock passes every timer, which must then
// do nothing.
//
// Not covered here: the GATT procedures (requests, their answers, ATT's
// transaction timeout), which fuzz_att_client fuzzes synchronously on one
// bearer; the reader thread itself (Transport::read, its waits and wake-ups),
// the connected handler's thread and every race between threads, which are
// the unit tests' and the scenarios' to find.
//
// Input: one configuration byte, then ops (64 at most; the rest is ignored),
// each an op byte (taken modulo 14) and its arguments; an op whose arguments
// are cut short ends the input.
//   config bit 0     the controller completes no connection of its own (LE
//                    Create Connection gets its Command Status only)
//          bit 1     the set-up found no LE buffers (ACL shares BR/EDR's;
//                    only recorded, nothing after the set-up reads it)
//          bits 2-3  ACL buffer length 251, 27, 64, 5
//          bits 4-5  ACL buffer count 8, 1, 2, 4
//          bit 6     the controller returns no credits of its own (op 8 does)
//          bit 7     the controller reports its links by LE Enhanced Connection
//                    Complete v2, as some do unasked, instead of LE
//                    Connection Complete
//   0 TIME [n]                 the clock moves n * 250 ms (up to 63.75 s), then
//                              the timers run
//   1 MUTE [n]                 the host's next (n & 7) + 1 commands go unanswered
//   2 EVENT [code][n][n bytes] an HCI event, parameter length filled in
//   3 RAW [n16][n bytes]       an H4 packet as it stands, type byte first
//   4 ATT [n][n bytes]         an ATT PDU on the link
//   5 L2CAP [cid16][n][n bytes] a basic frame on the link
//   6 ACL [handle16][n][n bytes] an ACL packet, data length filled in
//   7 NOTIFY [kind][n][n bytes] a notification (kind bit 0: indication) of the
//                              wind characteristic's value; kind >> 1, when not
//                              0, splits its frame there into two fragments
//   8 CREDITS [count]          Number Of Completed Packets for the link
//   9 DISCONNECT [reason]      Disconnection Complete for the link
//  10 ADVERTISE                the instrument advertises again (4 times per
//                              input at most: later ones are ignored)
//  11 RSSI                     the bridge asks the link's signal strength
//  12 HANGUP                   the bridge ends the link, as its connected
//                              handler does when it returns
//  13 FAILWRITE                the host's next write fails, as on a socket gone bad
//
// Checked: the host's packets are well formed (header lengths agree, ACL
// fragments fit the buffer, continuations follow a start and stay within
// their frame); the host never has more ACL packets outstanding than the
// controller has buffers, nor a command out before the last one is answered
// (while the input has not touched either count); the prologue brings the
// link up (or sends the connection request, when the controller does not
// connect); a notification of the wind value on the link the controller
// brought up reaches the wind handler at once, once, whole and in order; an
// RSSI answer reaches its caller; the end of the adapter reaches the bridge's
// handlers; and after it nothing more is sent or handed to a handler.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/att.hpp"
#include "ble/clock.hpp"
#include "ble/device.hpp"
#include "ble/gatt.hpp"
#include "ble/hci.hpp"
#include "ble/l2cap.hpp"
#include "ble/transport.hpp"
#include "nmea/mwv.hpp"
#include "nmea/wind.hpp"
#include "sensor/done.hpp"
#include "sensor/handlers.hpp"

namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

constexpr std::uint16_t kLink = 0x0040;
constexpr std::uint8_t kInstrument[6] = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00};  // random address
constexpr std::uint16_t kValue = 0x0003;  // the wind characteristic's value handle
constexpr std::int8_t kLinkRssi = -61;
// A link costs the stack a hundred times what a packet costs: a few per input
// find what many would, without the fuzzer keeping inputs that are mostly
// reconnections (each one more counts as new coverage).
constexpr std::size_t kMaxAdvertisements = 4;
// Likewise what follows the first 64 ops is ignored: a fault takes fewer to
// show, and the fuzzer's longest inputs would otherwise set the pace.
constexpr std::size_t kMaxOps = 64;
// The host and the controller answer each other; past this many packets in
// one step they never stop.
constexpr std::size_t kMaxStepPackets = 20000;

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "fuzz_stack: %s\n", why.c_str());
  __builtin_trap();
}

void check(bool ok, const char* what) {
  if (!ok) fatal(what);
}

void put16(Packet& p, std::uint16_t v) {
  p.push_back(static_cast<std::uint8_t>(v));
  p.push_back(static_cast<std::uint8_t>(v >> 8));
}

struct Config {
  explicit Config(std::uint8_t b)
      : connects(!(b & 0x01)),
        sharedBuffers(b & 0x02),
        aclMtu(std::array<std::uint16_t, 4>{251, 27, 64, 5}[(b >> 2) & 3]),
        aclPackets(std::array<std::uint8_t, 4>{8, 1, 2, 4}[(b >> 4) & 3]),
        autoCredits(!(b & 0x40)),
        enhanced(b & 0x80) {}
  bool connects, sharedBuffers;
  std::uint16_t aclMtu;
  std::uint8_t aclPackets;
  bool autoCredits;
  bool enhanced;
};

// What the target's handlers have seen.
struct Seen {
  std::optional<ble::Peripheral> link;  // the last one connected
  bool ourLink = false;   // it is up, on kLink, as the controller brought it up
  bool adapterGone = false;  // a handler heard the adapter is lost
  std::size_t handlerCalls = 0;
  std::size_t adapterFailures = 0;
  bool notifying = false;             // op 7 is being played on our link
  std::deque<Packet> expectedValues;  // notified by it, not yet handled
  std::optional<int> rssi;
};

// The controller: takes what the host writes, and hands the device its own
// packets one at a time, running the timers after each, until both are quiet.
class Controller {
 public:
  explicit Controller(const Config& config) : config_(config) {}

  void attach(ble::Device& device) { device_ = &device; }
  ble::Device& device() { return *device_; }

  // Device::openDriven's sink: the stack's locks are held, so only keep it.
  bool hostWrites(std::uint8_t type, ble::Bytes body) {
    if (failNextWrite_) {
      failNextWrite_ = false;
      return false;
    }
    Packet p{type};
    p.insert(p.end(), body.begin(), body.end());
    fromHost_.push_back(std::move(p));
    return true;
  }

  // Queues a packet for the host; settle() hands it over.
  void send(Packet h4, bool connection = false) { toHost_.push_back(ToHost{std::move(h4), connection, false}); }

  void settle() {
    for (std::size_t n = 0;; ++n) {
      check(n < kMaxStepPackets, "the host and the controller never fall quiet");
      if (!fromHost_.empty()) {
        Packet p = std::move(fromHost_.front());
        fromHost_.pop_front();
        fromHost(p);
        continue;
      }
      if (toHost_.empty()) return;
      ToHost next = std::move(toHost_.front());
      toHost_.pop_front();
      feedingConnection_ = next.connection;
      if (next.answer) commandOut_ = false;  // the host may send the next one
      device_->feed(next.packet);
      feedingConnection_ = false;
      device_->runTimers(ble::Clock::now());
    }
  }

  bool feedingOurConnection() const { return feedingConnection_; }
  std::size_t hostPackets() const { return hostPackets_; }
  bool connectionRequested() const { return connectionRequested_; }
  // Whether a command now gets its answer before the step is over.
  bool answersCommands() const { return commandsKnown_ && !failNextWrite_; }

  void event(std::uint8_t code, const Packet& params, bool answer = false) {
    Packet p{ble::kH4Event, code, static_cast<std::uint8_t>(std::min<std::size_t>(params.size(), 0xFF))};
    p.insert(p.end(), params.begin(), params.begin() + std::min<std::size_t>(params.size(), 0xFF));
    toHost_.push_back(ToHost{std::move(p), false, answer});
  }
  void acl(std::uint16_t handleAndFlags, ble::Bytes data) {
    Packet p{ble::kH4Acl};
    put16(p, handleAndFlags);
    put16(p, static_cast<std::uint16_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    send(std::move(p));
  }
  // A basic frame on the link, whole or as a start and a continuation.
  void frame(std::uint16_t cid, ble::Bytes payload, std::size_t split = 0) {
    Packet f;
    put16(f, static_cast<std::uint16_t>(payload.size()));
    put16(f, cid);
    f.insert(f.end(), payload.begin(), payload.end());
    split %= f.size();
    if (split == 0) {
      acl(kLink | 0x2000, f);
      return;
    }
    acl(kLink | 0x2000, ble::Bytes(f).first(split));
    acl(kLink | 0x1000, ble::Bytes(f).subspan(split));
  }
  // Number Of Completed Packets for a link; never more than the host has out
  // on it, so that the count of packets outstanding stays exact.
  void credit(std::uint16_t handle, std::size_t count) {
    Partial& link = links_[handle];
    count = std::min(count, link.outstanding);
    link.outstanding -= count;
    outstanding_ -= count;
    if (count == 0) return;
    Packet p{0x01};
    put16(p, handle);
    put16(p, static_cast<std::uint16_t>(count));
    event(ble::kEvNumberOfCompletedPackets, p);
  }
  // The host took back the link's credits (it ended, however it ended): so
  // does the controller, which flushes a link's packets when it goes.
  void linkEnded(std::uint16_t handle) {
    Partial& link = links_[handle];
    outstanding_ -= link.outstanding;
    link.outstanding = 0;
  }
  // Something the input sent may have changed the host's buffer credits (its
  // own events, a raw packet) or its command credits (its own command
  // results): stop counting them.
  void creditsUnknown() { creditsKnown_ = false; }
  void commandsUnknown() { commandsKnown_ = false; }
  void mute(std::size_t commands) {
    muted_ += commands;
    commandsKnown_ = false;  // the host gives up on them and sends the next
  }
  void failNextWrite() { failNextWrite_ = true; }

  void advertise() {
    Packet reports{0x02};
    auto report = [&](std::uint8_t type, const Packet& data) {
      reports.push_back(type);
      reports.push_back(0x01);  // random address
      reports.insert(reports.end(), std::begin(kInstrument), std::end(kInstrument));
      reports.push_back(static_cast<std::uint8_t>(data.size()));
      reports.insert(reports.end(), data.begin(), data.end());
      reports.push_back(0xC4);  // RSSI -60
    };
    report(0x00, {0x02, 0x01, 0x06});                                    // ADV_IND, flags
    report(0x04, {0x09, 0x09, 'S', 'k', 'y', 'v', 'a', 'n', 'e', 'r'});  // SCAN_RSP, complete name
    Packet params{ble::kLeAdvertisingReport};
    params.insert(params.end(), reports.begin(), reports.end());
    event(ble::kEvLeMeta, params);
  }

 private:
  struct ToHost {
    Packet packet;
    bool connection = false;  // the LE Connection Complete of our own link
    bool answer = false;      // a command's Command Complete or Status
  };

  void fromHost(ble::Bytes p) {
    ++hostPackets_;
    check(!p.empty(), "the host wrote an empty packet");
    if (p[0] == ble::kH4Command)
      command(p.subspan(1));
    else if (p[0] == ble::kH4Acl)
      aclFromHost(p.subspan(1));
    else
      fatal("the host sent a packet that is neither command nor ACL");
  }

  void command(ble::Bytes p) {
    check(p.size() >= 3 && p[2] == p.size() - 3, "command parameter length disagrees with the packet");
    check(!commandsKnown_ || !commandOut_, "the host sent a command before the last one was answered");
    const std::uint16_t opcode = ble::le16(p, 0);
    const ble::Bytes params = p.subspan(3);
    if (opcode == ble::kOpLeCreateConnection) connectionRequested_ = true;
    commandOut_ = true;
    if (muted_ > 0) {
      --muted_;
      return;
    }
    auto complete = [&](const Packet& returned) {
      Packet e{0x01};
      put16(e, opcode);
      e.insert(e.end(), returned.begin(), returned.end());
      event(ble::kEvCommandComplete, e, true);
    };
    auto status = [&] {
      Packet e{0x00, 0x01};
      put16(e, opcode);
      event(ble::kEvCommandStatus, e, true);
    };
    switch (opcode) {
      case ble::kOpLeSetScanEnable:
        // The instrument is heard once scanning is on, as on the air.
        complete({0x00});
        if (!params.empty() && params[0] == 0x01) advertise();
        break;
      case ble::kOpLeCreateConnection: {
        check(params.size() == 25, "LE Create Connection of the wrong length");
        status();
        if (!config_.connects) break;
        // Connected at once, to the peer asked for.
        Packet e{config_.enhanced ? ble::kLeEnhancedConnectionCompleteV2 : ble::kLeConnectionComplete, 0x00};
        put16(e, kLink);
        e.push_back(0x00);  // central
        e.insert(e.end(), params.begin() + 5, params.begin() + 12);
        if (config_.enhanced) e.insert(e.end(), 12, 0x00);  // no resolvable private addresses
        put16(e, 6);
        put16(e, 0);
        put16(e, 10);
        e.push_back(0x00);
        if (config_.enhanced) {
          e.push_back(0xFF);  // no advertising set, no periodic sync
          put16(e, 0xFFFF);
        }
        Packet h4{ble::kH4Event, ble::kEvLeMeta, static_cast<std::uint8_t>(e.size())};
        h4.insert(h4.end(), e.begin(), e.end());
        send(std::move(h4), true);
        break;
      }
      case ble::kOpLeCreateConnectionCancel: {
        complete({0x00});
        Packet e(19, 0);
        e[0] = ble::kLeConnectionComplete;
        e[1] = 0x02;  // unknown connection identifier: the attempt is over
        event(ble::kEvLeMeta, e);
        break;
      }
      case ble::kOpDisconnect: {
        check(params.size() == 3, "Disconnect of the wrong length");
        status();
        event(ble::kEvDisconnectionComplete, {0x00, params[0], params[1], 0x16});
        break;
      }
      case ble::kOpReadRssi:
        check(params.size() == 2, "Read RSSI of the wrong length");
        complete({0x00, params[0], params[1], static_cast<std::uint8_t>(kLinkRssi)});
        break;
      case ble::kOpLeConnectionUpdate:
        status();
        break;
      case ble::kOpLeRemoteConnectionParameterRequestReply:
      case ble::kOpLeRemoteConnectionParameterRequestNegativeReply:
        check(params.size() >= 2, "connection parameter reply too short");
        complete({0x00, params[0], params[1]});
        break;
      default:
        complete({0x00});
        break;
    }
  }

  void aclFromHost(ble::Bytes p) {
    check(p.size() >= 4 && ble::le16(p, 2) == p.size() - 4, "ACL data length disagrees with the packet");
    const std::uint16_t handle = ble::le16(p, 0) & 0x0FFF;
    const std::uint8_t pb = (ble::le16(p, 0) >> 12) & 0x3;
    const ble::Bytes data = p.subspan(4);
    check(data.size() <= config_.aclMtu, "ACL fragment longer than the controller's buffer");
    check(!data.empty(), "empty ACL fragment");
    ++outstanding_;
    check(!creditsKnown_ || outstanding_ <= config_.aclPackets,
          "the host sent more ACL packets than the controller has buffers");
    Partial& link = links_[handle];
    ++link.outstanding;
    if (pb == ble::kAclContinuing) {
      check(link.collecting, "continuation fragment without a start");
      link.frame.insert(link.frame.end(), data.begin(), data.end());
    } else {
      check(pb == ble::kAclFirstNonFlushable, "host fragment starts with a flushable or reserved flag");
      // A start while a frame is open: the host gave up on the rest of that
      // one (its queue was full); the peer drops it, and so do we.
      link.frame.assign(data.begin(), data.end());
      link.collecting = true;
    }
    if (link.frame.size() >= ble::L2cap::kBasicHeaderLength) {
      const std::size_t total = ble::L2cap::kBasicHeaderLength + ble::le16(link.frame, 0);
      check(link.frame.size() <= total, "fragments longer than their frame");
      if (link.frame.size() == total) {
        link.frame.clear();
        link.collecting = false;
      }
    }
    if (config_.autoCredits) credit(handle, 1);
  }

  const Config config_;
  ble::Device* device_ = nullptr;
  std::deque<Packet> fromHost_;
  std::deque<ToHost> toHost_;
  bool feedingConnection_ = false;
  bool failNextWrite_ = false;
  std::size_t hostPackets_ = 0;
  bool connectionRequested_ = false;

  // Per link: the frame being collected and the ACL packets not yet credited.
  struct Partial {
    Packet frame;
    bool collecting = false;
    std::size_t outstanding = 0;
  };
  std::map<std::uint16_t, Partial> links_;
  std::size_t outstanding_ = 0;  // of all links: they share the buffers
  bool creditsKnown_ = true;
  bool commandOut_ = false;  // sent and not answered
  bool commandsKnown_ = true;
  std::size_t muted_ = 0;
};

// The wind characteristic as the bridge's procedure would have found it.
ble::Characteristic windCharacteristic() {
  ble::Characteristic c;
  c.uuid = ble::Uuid::from16(0xCC91);
  c.properties = ble::kPropertyRead | ble::kPropertyNotify;
  c.declarationHandle = 0x0002;
  c.valueHandle = kValue;
  c.endHandle = 0x0005;
  c.descriptors.push_back(ble::Descriptor{ble::Uuid::from16(ble::kUuidClientCharacteristicConfiguration), 0x0004});
  return c;
}

// A notification of the wind value, as op 7 sends it: on our link it must
// reach the handler before the op is over.
void notify(Controller& ctl, Seen& seen, std::uint8_t kind, ble::Bytes value) {
  Packet pdu{static_cast<std::uint8_t>(kind & 1 ? ble::kAttHandleValueIndication : ble::kAttHandleValueNotification)};
  put16(pdu, kValue);
  pdu.insert(pdu.end(), value.begin(), value.end());
  seen.notifying = seen.ourLink;
  if (seen.notifying) seen.expectedValues.emplace_back(value.begin(), value.end());
  ctl.frame(ble::kCidAtt, pdu, kind >> 1);
  ctl.settle();
  seen.notifying = false;
  check(seen.expectedValues.empty(), "a notification on the link did not reach the wind handler");
}

void play(ble::Reader& in, Controller& ctl, Seen& seen) {
  std::size_t advertised = 0;
  for (std::size_t ops = 0; ops < kMaxOps; ++ops) {
    const std::optional<std::uint8_t> op = in.u8();
    if (!op) return;
    switch (*op % 14) {
      case 0: {
        auto n = in.u8();
        if (!n) return;
        ble::Clock::advance(*n * 250ms);
        break;
      }
      case 1: {
        auto n = in.u8();
        if (!n) return;
        ctl.mute((*n & 7) + 1);
        break;
      }
      case 2: {
        auto code = in.u8();
        auto n = in.u8();
        auto params = n ? in.take(*n) : std::nullopt;
        if (!params) return;
        if (*code == ble::kEvNumberOfCompletedPackets || *code == ble::kEvDisconnectionComplete) ctl.creditsUnknown();
        if (*code == ble::kEvCommandComplete || *code == ble::kEvCommandStatus) ctl.commandsUnknown();
        seen.ourLink = false;  // it may be a link's end or start, of any handle
        ctl.event(*code, Packet(params->begin(), params->end()));
        break;
      }
      case 3: {
        auto n = in.u16();
        auto bytes = n ? in.take(*n) : std::nullopt;
        if (!bytes) return;
        ctl.creditsUnknown();  // it may be anything
        ctl.commandsUnknown();
        seen.ourLink = false;
        ctl.send(Packet(bytes->begin(), bytes->end()));
        break;
      }
      case 4: {
        auto n = in.u8();
        auto pdu = n ? in.take(*n) : std::nullopt;
        if (!pdu) return;
        ctl.frame(ble::kCidAtt, *pdu);
        break;
      }
      case 5: {
        auto cid = in.u16();
        auto n = in.u8();
        auto payload = n ? in.take(*n) : std::nullopt;
        if (!cid || !payload) return;
        ctl.frame(*cid, *payload);
        break;
      }
      case 6: {
        auto handle = in.u16();
        auto n = in.u8();
        auto data = n ? in.take(*n) : std::nullopt;
        if (!handle || !data) return;
        ctl.acl(*handle, *data);
        break;
      }
      case 7: {
        auto kind = in.u8();
        auto n = in.u8();
        auto value = n ? in.take(*n) : std::nullopt;
        if (!kind || !value) return;
        notify(ctl, seen, *kind, *value);
        break;
      }
      case 8: {
        auto count = in.u8();
        if (!count) return;
        ctl.credit(kLink, *count);
        break;
      }
      case 9: {
        auto reason = in.u8();
        if (!reason) return;
        ctl.event(ble::kEvDisconnectionComplete, {0x00, kLink & 0xFF, kLink >> 8, *reason});
        break;
      }
      case 10:
        if (advertised++ < kMaxAdvertisements) ctl.advertise();
        break;
      case 11:
        if (seen.link) {
          const bool answerDue = seen.ourLink && ctl.answersCommands();
          seen.rssi.reset();
          seen.link->readRssi([&seen](int rssi) { seen.rssi = rssi; });
          ctl.settle();
          check(!answerDue || seen.rssi == kLinkRssi, "the link's signal strength did not reach the caller");
        }
        break;
      case 12:
        if (seen.link) seen.link->device().cancelConnection(*seen.link);
        break;
      case 13:
        ctl.failNextWrite();
        break;
    }
    ctl.device().runTimers(ble::Clock::now());
    ctl.settle();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The bridge's handlers report on standard output and the wind handler
  // prints its sentences there (odebug) instead of sending them: all of it
  // runs, none of it is kept. libFuzzer itself writes to standard error.
  if (!std::freopen("/dev/null", "w", stdout)) fatal("no /dev/null");
  odebug = true;
  init_NMEAMWV();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ble::Clock::reset();  // no Device outlives an input, nor a time of the clock
  ble::Reader in(ble::Bytes(data, size));
  const Config config(in.u8().value_or(0));
  Seen seen;
  Controller ctl(config);
  OneShot done;                 // the bridge's end-of-run signal
  InstrumentPin anyInstrument;  // none chosen: the input's own instrument is connected to

  ble::ControllerInfo info;
  info.aclMtu = config.aclMtu;
  info.aclPackets = config.aclPackets;
  info.sharedBuffers = config.sharedBuffers;
  ble::DeviceOptions options;
  options.onAdapterFailed = [&] {
    ++seen.handlerCalls;
    ++seen.adapterFailures;
    seen.adapterGone = true;
    done.raise();
  };
  std::unique_ptr<ble::Device> device = ble::Device::openDriven(
      "hci0", [&](std::uint8_t type, ble::Bytes body) { return ctl.hostWrites(type, body); }, info, options);
  ctl.attach(*device);
  const ble::Characteristic wind = windCharacteristic();
  device->handle(
      [&](ble::Peripheral p, const ble::Advertisement& a, int rssi) {
        ++seen.handlerCalls;
        onPeriphDiscovered(p, a, rssi, "Skyvaner", anyInstrument);
      },
      [&](ble::Peripheral p, const ble::Status&) {
        ++seen.handlerCalls;
        seen.link = p;
        seen.ourLink = ctl.feedingOurConnection();
        // The bridge's own wind handler, as its procedure would subscribe it.
        p.listen(wind, [&seen](const ble::Characteristic& c, ble::Bytes value, const ble::Status& err) {
          ++seen.handlerCalls;
          if (seen.notifying) {
            check(!seen.expectedValues.empty() && std::equal(value.begin(), value.end(),
                                                             seen.expectedValues.front().begin(),
                                                             seen.expectedValues.front().end()),
                  "the wind handler got a value other than the next one notified");
            seen.expectedValues.pop_front();
          }
          onWindData(c, value, err);
        });
      },
      [&](ble::Peripheral p, const ble::Status& err) {
        ++seen.handlerCalls;
        seen.ourLink = false;
        seen.expectedValues.clear();  // not owed once the link is gone
        ctl.linkEnded(kLink);
        if (err && err->text.starts_with("adapter lost")) seen.adapterGone = true;
        onPeriphDisconnected(p, done, err);
      });
  if (device->init(onStateChanged)) fatal("init failed");
  ctl.settle();
  if (config.connects)
    check(seen.ourLink, "the prologue did not bring the link up");
  else
    check(ctl.connectionRequested(), "the prologue did not ask for the connection");

  play(in, ctl, seen);

  // The adapter goes away: whatever was up or pending ends, or the owner
  // hears the adapter failed; unless a handler heard so already.
  const std::size_t before = seen.handlerCalls;
  device->loseTransport(ble::Error{"end of input"});
  ctl.settle();
  check(seen.handlerCalls > before || seen.adapterGone,
        "the adapter went away but neither the disconnected handler nor onAdapterFailed heard");
  check(seen.adapterFailures <= 1, "onAdapterFailed ran more than once");
  // Nothing of the stack runs after its end, whatever its timers said.
  const std::size_t sent = ctl.hostPackets();
  const std::size_t calls = seen.handlerCalls;
  ble::Clock::advance(1h);
  device->runTimers(ble::Clock::now());
  ctl.settle();
  check(ctl.hostPackets() == sent && seen.handlerCalls == calls, "the stack went on after the adapter's end");
  if (seen.link) seen.link->device().cancelConnection(*seen.link);  // the bridge's handler, returning
  device.reset();
  return 0;
}
