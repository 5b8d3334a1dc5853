// The whole stack as the bridge runs it, with the input playing the controller.
//
// Per input, a SOCK_SEQPACKET socketpair stands in for the kernel's HCI socket
// and Device::openOnSocket takes one end. A controller thread on the other end
// answers every command the host sends with success, hands back a buffer credit
// for every ACL packet, and collects the host's L2CAP frames; it advertises the
// instrument once scanning is on and connects it when asked. So the bridge's
// own handlers (sensor/handlers.cpp) find "Skyvaner", connect, and start their
// GATT procedure before the input is played as the controller.
// At the end the controller's socket is shut, which must end the link (or
// report the adapter lost) at once, and the Device is destroyed, joining every
// thread: nothing may wait out ATT's 30 s timeout or leak into the next input.
//
// Input: one configuration byte, then ops, each an op byte (taken modulo 11)
// and its arguments; an op whose arguments are cut short ends the input.
//   config bit 0     dual-mode controller (Write LE Host Support is sent)
//          bit 1     no LE buffers (Read Buffer Size is sent)
//          bits 2-3  ACL buffer length 251, 27, 64, 5
//          bits 4-5  ACL buffer count 8, 1, 2, 4
//          bit 6     the controller returns no credits of its own (op 8 does)
//   0 WAIT                     drop the host's next L2CAP frame
//   1 SERVE [how]              answer the host's next (how & 7) + 1 frames from
//                              a small GATT database holding the wind service;
//                              how >> 3, when not 0, splits each answer there
//                              into two ACL fragments
//   2 EVENT [code][n][n bytes] an HCI event, parameter length filled in
//   3 RAW [n16][n bytes]       an H4 packet as it stands, type byte first
//   4 ATT [n][n bytes]         an ATT PDU on the link
//   5 L2CAP [cid16][n][n bytes] a basic frame on the link
//   6 ACL [handle16][n][n bytes] an ACL packet, data length filled in
//   7 NOTIFY [kind][n][n bytes] a notification (kind bit 0: indication) of the
//                              wind characteristic's value
//   8 CREDITS [count]          Number Of Completed Packets for the link
//   9 DISCONNECT [reason]      Disconnection Complete for the link
//  10 ADVERTISE                the instrument advertises again
// The waits of ops 0 and 1 share a budget of a few milliseconds per input, so a
// host with nothing to send costs little.
//
// Checked: the host's packets are well formed (header lengths agree, ACL
// fragments fit the buffer, continuations follow a start and stay within
// their frame), the host never has more ACL packets outstanding than the
// controller has buffers, the prologue brings the link up, the end of the
// adapter reaches the bridge's handlers, and no input takes more than 20 s
// (a watchdog aborts the fuzzing thread, so its stack shows where it hangs).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/att.hpp"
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
using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;

// What a working host does in microseconds; only a fault (or a machine busy
// beyond reason) makes these run out. An input takes milliseconds.
constexpr auto kMustHappenWithin = 8s;
constexpr auto kInputDeadline = 20s;
// The host's next frame comes within moments of what caused it, or not at all.
constexpr auto kFrameWait = 5ms;
constexpr auto kWaitBudget = 25ms;

constexpr std::uint16_t kLink = 0x0040;
constexpr std::uint8_t kInstrument[6] = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00};  // random address
// The wind service's attributes, as the GATT database below serves them.
constexpr std::uint16_t kServiceStart = 0x0001, kServiceEnd = 0x0005;
constexpr std::uint16_t kDeclaration = 0x0002, kValue = 0x0003, kCccd = 0x0004, kUserDescription = 0x0005;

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

// Aborts the fuzzing thread when an input runs too long: libFuzzer then prints
// that thread's stack and saves the input. One for the process; never ends.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog;  // not destroyed: its thread outlives main
    return *w;
  }
  void arm() {
    std::lock_guard lock(mutex_);
    target_ = pthread_self();
    deadline_ = Clock::now() + kInputDeadline;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }

 private:
  Watchdog() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return deadline_.has_value(); });
      const auto due = *deadline_;
      if (changed_.wait_until(lock, due, [&] { return deadline_ != due; })) continue;
      std::fprintf(stderr, "fuzz_stack: input still running after %llds\n",
                   static_cast<long long>(std::chrono::seconds(kInputDeadline).count()));
      pthread_kill(target_, SIGABRT);
      deadline_.reset();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> deadline_;
  pthread_t target_{};
};

struct Config {
  explicit Config(std::uint8_t b)
      : dualMode(b & 0x01),
        sharedBuffers(b & 0x02),
        aclMtu(std::array<std::uint16_t, 4>{251, 27, 64, 5}[(b >> 2) & 3]),
        aclPackets(std::array<std::uint8_t, 4>{8, 1, 2, 4}[(b >> 4) & 3]),
        autoCredits(!(b & 0x40)) {}
  bool dualMode, sharedBuffers;
  std::uint16_t aclMtu;
  std::uint8_t aclPackets;
  bool autoCredits;
};

struct Frame {
  std::uint16_t cid = 0;
  Packet payload;
};

// The controller's end of the socketpair: answers commands on its own thread,
// takes packets to send from any thread.
class Controller {
 public:
  explicit Controller(const Config& config) : config_(config) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fatal("socketpair failed");
    fd_ = fds[0];
    hostFd_ = fds[1];
    thread_ = std::thread([this] { run(); });
  }
  ~Controller() {
    shut();
    ::close(fd_);
    if (hostFd_ >= 0) ::close(hostFd_);
  }

  int takeHostFd() { return std::exchange(hostFd_, -1); }

  // The adapter vanishes: the host reads the end of the stream and our thread
  // stops reading.
  void shut() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

  // A host that stops reading for a second loses the packet: the input must
  // go on (to its end, where a host that never reads again is caught).
  void send(const Packet& h4) {
    while (::send(fd_, h4.data(), h4.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
    }
  }

  void event(std::uint8_t code, const Packet& params) {
    Packet p{ble::kH4Event, code, static_cast<std::uint8_t>(params.size())};
    p.insert(p.end(), params.begin(), params.begin() + std::min<std::size_t>(params.size(), 0xFF));
    send(p);
  }
  void acl(std::uint16_t handleAndFlags, ble::Bytes data) {
    Packet p{ble::kH4Acl};
    put16(p, handleAndFlags);
    put16(p, static_cast<std::uint16_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    send(p);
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
    {
      std::lock_guard lock(mutex_);
      Partial& link = links_[handle];
      count = std::min(count, link.outstanding);
      link.outstanding -= count;
      outstanding_ -= count;
    }
    if (count == 0) return;
    Packet p{0x01};
    put16(p, handle);
    put16(p, static_cast<std::uint16_t>(count));
    event(ble::kEvNumberOfCompletedPackets, p);
  }
  // Something the input sent may have changed the host's credits (its own
  // Number Of Completed Packets, the link's end): stop counting.
  void creditsUnknown() {
    std::lock_guard lock(mutex_);
    creditsKnown_ = false;
  }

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
    report(0x00, {0x02, 0x01, 0x06});                                          // ADV_IND, flags
    report(0x04, {0x09, 0x09, 'S', 'k', 'y', 'v', 'a', 'n', 'e', 'r'});  // SCAN_RSP, complete name
    Packet params{ble::kLeAdvertisingReport};
    params.insert(params.end(), reports.begin(), reports.end());
    event(ble::kEvLeMeta, params);
  }

  // The first ACL packet from the host: the link is up and its GATT procedure
  // has begun.
  void waitForLink() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kMustHappenWithin, [&] { return aclReceived_ > 0; }))
      fatal("the prologue did not bring the link up");
  }

  // The host's next whole L2CAP frame, waiting until the deadline at most.
  std::optional<Frame> nextFrame(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return !frames_.empty(); })) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(1 + 4 + 0xFFFF);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;  // shut
      const ble::Bytes p(buf.data(), static_cast<std::size_t>(n));
      if (p[0] == ble::kH4Command)
        command(p.subspan(1));
      else if (p[0] == ble::kH4Acl)
        aclFromHost(p.subspan(1));
      else
        fatal("the host sent a packet that is neither command nor ACL");
    }
  }

  void command(ble::Bytes p) {
    check(p.size() >= 3 && p[2] == p.size() - 3, "command parameter length disagrees with the packet");
    const std::uint16_t opcode = ble::le16(p, 0);
    const ble::Bytes params = p.subspan(3);
    auto complete = [&](const Packet& returned) {
      Packet e{0x01};
      put16(e, opcode);
      e.insert(e.end(), returned.begin(), returned.end());
      event(ble::kEvCommandComplete, e);
    };
    auto status = [&] {
      Packet e{0x00, 0x01};
      put16(e, opcode);
      event(ble::kEvCommandStatus, e);
    };
    switch (opcode) {
      case ble::kOpReadLocalSupportedFeatures:
        complete({0x00, 0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(config_.dualMode ? 0x40 : 0x60), 0, 0, 0});
        break;
      case ble::kOpLeReadBufferSize: {
        Packet r{0x00};
        put16(r, config_.sharedBuffers ? 0 : config_.aclMtu);
        r.push_back(config_.sharedBuffers ? 0 : config_.aclPackets);
        complete(r);
        break;
      }
      case ble::kOpReadBufferSize: {
        Packet r{0x00};
        put16(r, config_.aclMtu);
        r.push_back(0x40);
        put16(r, config_.aclPackets);
        put16(r, 0);
        complete(r);
        break;
      }
      case ble::kOpReadBdAddr:
        complete({0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00});
        break;
      case ble::kOpLeSetScanEnable:
        // The instrument is heard once scanning is on, as on the air (reports
        // that overtook the scan's start would race its fresh cache).
        complete({0x00});
        if (!params.empty() && params[0] == 0x01) advertise();
        break;
      case ble::kOpLeCreateConnection: {
        // Connected at once, to the peer asked for.
        check(params.size() == 25, "LE Create Connection of the wrong length");
        status();
        Packet e{ble::kLeConnectionComplete, 0x00};
        put16(e, kLink);
        e.push_back(0x00);  // central
        e.insert(e.end(), params.begin() + 5, params.begin() + 12);
        put16(e, 6);
        put16(e, 0);
        put16(e, 10);
        e.push_back(0x00);
        event(ble::kEvLeMeta, e);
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
        creditsUnknown();  // the host takes back the link's credits
        event(ble::kEvDisconnectionComplete, {0x00, params[0], params[1], 0x16});
        break;
      }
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
    {
      std::lock_guard lock(mutex_);
      ++aclReceived_;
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
          frames_.push_back(Frame{ble::le16(link.frame, 2), Packet(link.frame.begin() + 4, link.frame.end())});
          link.frame.clear();
          link.collecting = false;
        }
      }
      arrived_.notify_all();
    }
    if (config_.autoCredits) credit(handle, 1);
  }

  const Config config_;
  int fd_ = -1;
  int hostFd_ = -1;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t aclReceived_ = 0;
  // Per link: the frame being collected and the ACL packets not yet credited.
  struct Partial {
    Packet frame;
    bool collecting = false;
    std::size_t outstanding = 0;
  };
  std::map<std::uint16_t, Partial> links_;
  std::size_t outstanding_ = 0;  // of all links: they share the buffers
  bool creditsKnown_ = true;
  std::deque<Frame> frames_;
};

// One service (0xCC90) with the wind characteristic (0xCC91: read, notify), its
// client configuration and a user description: enough for the bridge's whole
// procedure to run when every request is served.
Packet serve(ble::Bytes request) {
  ble::Reader r(request);
  const std::uint8_t opcode = r.u8().value_or(0);
  const std::uint16_t first = r.u16().value_or(0);
  auto error = [&](std::uint8_t code) {
    Packet p{ble::kAttErrorResponse, opcode};
    put16(p, first);
    p.push_back(code);
    return p;
  };
  switch (opcode) {
    case ble::kAttExchangeMtuRequest: {
      Packet p{ble::kAttExchangeMtuResponse};
      put16(p, 247);
      return p;
    }
    case ble::kAttFindByTypeValueRequest: {
      const std::uint16_t last = r.u16().value_or(0);
      const std::uint16_t type = r.u16().value_or(0);
      const ble::Bytes value = r.rest();
      const bool wind = value.size() == 2 && ble::le16(value, 0) == 0xCC90;
      if (type != ble::kUuidPrimaryService || !wind || first > kServiceStart || last < kServiceStart)
        return error(ble::kAttErrorAttributeNotFound);
      Packet p{ble::kAttFindByTypeValueResponse};
      put16(p, kServiceStart);
      put16(p, kServiceEnd);
      return p;
    }
    case ble::kAttReadByGroupTypeRequest: {
      const std::uint16_t last = r.u16().value_or(0);
      if (first > kServiceStart || last < kServiceStart) return error(ble::kAttErrorAttributeNotFound);
      Packet p{ble::kAttReadByGroupTypeResponse, 6};
      put16(p, kServiceStart);
      put16(p, kServiceEnd);
      put16(p, 0xCC90);
      return p;
    }
    case ble::kAttReadByTypeRequest: {
      const std::uint16_t last = r.u16().value_or(0);
      if (r.u16().value_or(0) != ble::kUuidCharacteristic || first > kDeclaration || last < kDeclaration)
        return error(ble::kAttErrorAttributeNotFound);
      Packet p{ble::kAttReadByTypeResponse, 7};
      put16(p, kDeclaration);
      p.push_back(ble::kPropertyRead | ble::kPropertyNotify);
      put16(p, kValue);
      put16(p, 0xCC91);
      return p;
    }
    case ble::kAttReadRequest:
      if (first != kValue) return error(0x01);                              // invalid handle
      return {ble::kAttReadResponse, 0x00, 0x84, 0x03, 0xE8, 0x03};  // 90.0 degrees, 10.00
    case ble::kAttFindInformationRequest: {
      const std::uint16_t last = r.u16().value_or(0);
      Packet p{ble::kAttFindInformationResponse, 0x01};
      for (auto [handle, uuid] : {std::pair{kCccd, ble::kUuidClientCharacteristicConfiguration},
                                  std::pair{kUserDescription, std::uint16_t{0x2901}}}) {
        if (handle < first || handle > last) continue;
        put16(p, handle);
        put16(p, uuid);
      }
      if (p.size() == 2) return error(ble::kAttErrorAttributeNotFound);
      return p;
    }
    case ble::kAttWriteRequest:
      if (first != kCccd) return error(0x03);  // write not permitted
      return {ble::kAttWriteResponse};
    default:
      return error(ble::kAttErrorRequestNotSupported);
  }
}

// What the bridge's handlers have seen end: the link (disconnected handler) or
// the adapter while no link was up.
class Ended {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kMustHappenWithin, [&] { return ended_; }))
      fatal("the adapter went away but neither the disconnected handler nor onAdapterFailed ran");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

void play(ble::Reader& in, Controller& ctl) {
  const auto budgetEnd = Clock::now() + kWaitBudget;
  auto next = [&] { return ctl.nextFrame(std::min(budgetEnd, Clock::now() + kFrameWait)); };
  while (auto op = in.u8()) {
    switch (*op % 11) {
      case 0:
        (void)next();
        break;
      case 1: {
        auto how = in.u8();
        if (!how) return;
        for (int i = 0; i <= (*how & 7); ++i) {
          std::optional<Frame> f = next();
          if (!f) break;
          // A peer's answers to our own answers (confirmations, errors) are none.
          const std::uint8_t opcode = f->payload.empty() ? 0 : f->payload[0];
          if (f->cid == ble::kCidAtt && opcode != ble::kAttHandleValueConfirmation &&
              opcode != ble::kAttErrorResponse && opcode != ble::kAttExchangeMtuResponse)
            ctl.frame(ble::kCidAtt, serve(f->payload), *how >> 3);
        }
        break;
      }
      case 2: {
        auto code = in.u8();
        auto n = in.u8();
        auto params = n ? in.take(*n) : std::nullopt;
        if (!params) return;
        if (*code == ble::kEvNumberOfCompletedPackets || *code == ble::kEvDisconnectionComplete) ctl.creditsUnknown();
        ctl.event(*code, Packet(params->begin(), params->end()));
        break;
      }
      case 3: {
        auto n = in.u16();
        auto bytes = n ? in.take(*n) : std::nullopt;
        if (!bytes) return;
        ctl.creditsUnknown();  // it may be anything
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
        Packet pdu{static_cast<std::uint8_t>(*kind & 1 ? ble::kAttHandleValueIndication
                                                       : ble::kAttHandleValueNotification)};
        put16(pdu, kValue);
        pdu.insert(pdu.end(), value->begin(), value->end());
        ctl.frame(ble::kCidAtt, pdu);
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
        ctl.creditsUnknown();
        ctl.event(ble::kEvDisconnectionComplete, {0x00, kLink & 0xFF, kLink >> 8, *reason});
        break;
      }
      case 10:
        ctl.advertise();
        break;
    }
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
  Watchdog::get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Watchdog::get().arm();
  ble::Reader in(ble::Bytes(data, size));
  const Config config(in.u8().value_or(0));
  Controller ctl(config);
  OneShot done;  // the bridge's end-of-run signal
  InstrumentPin anyInstrument;  // none chosen: the input's own instrument is connected to
  Ended ended;
  {
    ble::DeviceOptions options;
    // The default command timeout: only the dispatcher ever waits it out (an
    // input that starves the host of command credits), never the input, and a
    // busy machine must not fail the set-up.
    options.connectTimeout = 1s;
    options.onAdapterFailed = [&] {
      done.raise();
      ended.raise();
    };
    auto opened = ble::Device::openOnSocket(ctl.takeHostFd(), "hci0", options);
    if (!opened) fatal("set-up failed: " + opened.error().text);
    std::unique_ptr<ble::Device> device = std::move(*opened);
    device->handle(
        [&](ble::Peripheral p, const ble::Advertisement& a, int rssi) {
          onPeriphDiscovered(p, a, rssi, "Skyvaner", anyInstrument);
        },
        [&](ble::Peripheral p, const ble::Status& err) { onPeriphConnected(p, done, err); },
        [&](ble::Peripheral p, const ble::Status& err) {
          onPeriphDisconnected(p, done, err);
          ended.raise();
        });
    if (device->init(onStateChanged)) fatal("init failed");
    ctl.waitForLink();

    play(in, ctl);

    ctl.shut();
    ended.wait();
    device.reset();  // joins the reader, the connected handler and the dispatcher
  }
  Watchdog::get().disarm();
  return 0;
}
