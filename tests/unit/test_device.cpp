// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "ble/device.hpp"
#include "ble/gap.hpp"
#include "ble/hci.hpp"
#include "ble/l2cap.hpp"
#include "heard.hpp"
#include "scripted_controller.hpp"
#include "sensor/done.hpp"
#include "sensor/handlers.hpp"
#include "sensor/status.hpp"

namespace ble::test {
namespace {

using namespace std::chrono_literals;

const PeerAddress kInstrument{{0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}, 0x01};

Packet report(std::uint8_t type, const PeerAddress& a, const Packet& data) {
  return cat({{type, a.type}, Packet(a.value.begin(), a.value.end()), {static_cast<std::uint8_t>(data.size())}, data,
              {0x7F}});
}

Packet connectionComplete(std::uint8_t status, std::uint16_t handle = 0x0040) {
  return cat({{status}, u16(handle), {0x00, kInstrument.type},
              Packet(kInstrument.value.begin(), kInstrument.value.end()), u16(6), u16(0), u16(10), {0x00}});
}

// An adapter on a scripted controller and what the handlers heard; a
// table's cases take one each.
class Session {
 public:
  void open(DeviceOptions options = {}) {
    options.onAdapterFailed = [this] { heard.add("adapter failed"); };
    // These scripts leave the scan on, where the bridge stops it: a test
    // slowed by a loaded machine must not see the switch to an unfiltered
    // scan (Scanning's tests do).
    options.unfilteredScanAfter = std::chrono::hours(1);
    device = openDevice(ctl, options);
    ASSERT_TRUE(device);
    device->handle(
        [this](Peripheral p, const Advertisement& a, int) {
          {
            std::lock_guard lock(mutex);
            last = p;
          }
          heard.add("discovered " + a.LocalName + (a.Connectable ? " connectable " : " ") + p.address().toString());
        },
        [this](Peripheral p, const Status&) {
          {
            std::lock_guard lock(mutex);
            linked = p;
          }
          heard.add(std::string("connected") + (std::this_thread::get_id() == readerThread ? " on the reader" : ""));
          if (onConnected) onConnected(p);
        },
        [this](Peripheral, const Status& err) { heard.add("disconnected: " + (err ? err->text : "")); });
    ASSERT_FALSE(device->init([this](Device&, State s) {
      readerThread = std::this_thread::get_id();
      heard.add(s == State::PoweredOn ? "powered on" : "other state");
    }));
    ASSERT_EQ(heard.at(0), "powered on");
  }

  // Runs a blocking call of the stack while the controller plays its part.
  template <class F>
  void whileController(F&& call, const std::function<void()>& script) {
    auto f = std::async(std::launch::async, std::forward<F>(call));
    script();
    f.get();
  }

  // Scans and has the instrument found: its advertisement, then its name in
  // the scan response.
  void discoverInstrument() {
    whileController([&] { device->scan({}, false); },
                    [&] { EXPECT_EQ(ctl.answer(kOpLeSetScanEnable), (Packet{0x01, 0x01})); });
    const std::size_t before = heard.size();
    ctl.leMeta(kLeAdvertisingReport, cat({{0x02}, report(kAdvInd, kInstrument, {0x02, 0x01, 0x06}),
                                          report(kScanRsp, kInstrument, cat({{0x09, 0x09}, text("Skyvaner")}))}));
    ASSERT_EQ(heard.at(before), "discovered Skyvaner connectable 00:AA:01:01:00:01");
  }

  Peripheral instrument() {
    std::lock_guard lock(mutex);
    return last;
  }

  void connectInstrument() {
    whileController([&] { device->connect(instrument()); },
                    [&] {
                      EXPECT_EQ(ctl.expectCommand(kOpLeCreateConnection),
                                cat({{0x04, 0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x00},
                                     {0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}}));
                      ctl.commandStatus(kOpLeCreateConnection);
                    });
  }

  // One ATT PDU as the payload of an ACL packet: L2CAP header on channel 4.
  static Packet att(const Packet& pdu) {
    return cat({u16(static_cast<std::uint16_t>(pdu.size() + 4)), u16(static_cast<std::uint16_t>(pdu.size())),
                u16(kCidAtt), pdu});
  }
  using Exchange = std::pair<Packet, Packet>;  // the host's request, the instrument's answer
  // Each request expected on the link in turn, its buffer returned, then its answer.
  void exchange(std::span<const Exchange> steps) {
    for (const auto& [request, answer] : steps) {
      ctl.expectAcl(cat({{0x40, 0x00}, att(request)}));
      ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
      ctl.acl(cat({{0x40, 0x20}, att(answer)}));
    }
  }
  // The bridge's procedure up to the wind characteristic (read + notify,
  // value handle 6, its descriptors from 7 to 8).
  inline static const Exchange kUpToTheCharacteristic[] = {
      {{0x02, 0xF4, 0x01}, {0x03, 0xF7, 0x00}},
      {{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x07, 0x04, 0x00, 0x08, 0x00}},
      {{0x06, 0x09, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x01, 0x06, 0x09, 0x00, 0x0A}},
      {{0x08, 0x04, 0x00, 0x08, 0x00, 0x03, 0x28}, {0x09, 0x07, 0x05, 0x00, 0x12, 0x06, 0x00, 0x91, 0xCC}},
      {{0x08, 0x06, 0x00, 0x08, 0x00, 0x03, 0x28}, {0x01, 0x08, 0x06, 0x00, 0x0A}},
  };

  ScriptedController ctl;  // outlives the device, as an adapter would
  Heard heard;
  std::unique_ptr<Device> device;
  std::mutex mutex;
  Peripheral last;    // the latest one discovered
  Peripheral linked;  // the one connected
  std::thread::id readerThread;  // where the state handler ran
  std::function<void(Peripheral)> onConnected;
};

class DeviceTest : public testing::Test, public Session {};

TEST_F(DeviceTest, PresentsAdvertisementsAndSurvivesMalformedEvents) {
  open();
  discoverInstrument();
  const std::size_t before = heard.size();
  ctl.send({kH4Event, kEvLeMeta, 0x20, kLeAdvertisingReport, 0x01});  // length beyond the packet
  ctl.leMeta(kLeAdvertisingReport, {0x01, kAdvNonconnInd, 0x00, 9, 9, 9, 9, 9, 9, 0x1F, 0x00});  // truncated
  ctl.send({kH4Acl, 0x40, 0x00, 0x09, 0x00, 0x01});  // ACL for no link, and short
  ctl.leMeta(kLeAdvertisingReport, cat({{0x01}, report(kAdvNonconnInd, {{7, 7, 7, 7, 7, 7}, 0}, cat({{0x06, 0x08}, text("Other")}))}));
  EXPECT_EQ(heard.at(before), "discovered Other 07:07:07:07:07:07");
  whileController([&] { device->stopScanning(); },
                  [&] { EXPECT_EQ(ctl.answer(kOpLeSetScanEnable), (Packet{0x00, 0x00})); });
}

TEST_F(DeviceTest, ConnectsWithTheInstrumentsParametersAndEndsOnDisconnection) {
  std::promise<std::string> mtu;
  onConnected = [&](Peripheral p) {
    Status s = p.setMtu(500);
    mtu.set_value(s ? s->text : "ok");
  };
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");

  // The GATT client's first request goes out as ACL on the link, and its
  // answer comes back up through L2CAP.
  ctl.expectAcl({0x40, 0x00, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x02, 0xF4, 0x01});
  ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
  ctl.acl({0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x03, 0xF7, 0x00});
  EXPECT_EQ(mtu.get_future().get(), "ok");

  // One connection at a time: a second request sends nothing.
  device->connect(instrument());
  EXPECT_TRUE(ctl.quiet());

  struct Request {
    std::uint16_t min, max, latency, timeout;
    bool accepted;
  };
  const Request requests[] = {{24, 40, 0, 400, true}, {6, 6, 0, 10, true}, {80, 80, 4, 100, false}, {4, 6, 0, 100, false}};
  for (const Request& r : requests) {
    SCOPED_TRACE(testing::Message() << r.min << "," << r.max << "," << r.latency << "," << r.timeout);
    ctl.leMeta(kLeRemoteConnectionParameterRequest, cat({u16(0x0040), u16(r.min), u16(r.max), u16(r.latency), u16(r.timeout)}));
    if (r.accepted)
      EXPECT_EQ(ctl.answer(kOpLeRemoteConnectionParameterRequestReply),
                cat({u16(0x0040), u16(r.min), u16(r.max), u16(r.latency), u16(r.timeout), u16(0), u16(0)}));
    else
      EXPECT_EQ(ctl.answer(kOpLeRemoteConnectionParameterRequestNegativeReply), (Packet{0x40, 0x00, 0x3B}));
  }
  ctl.leMeta(kLeConnectionUpdateComplete, cat({{0x00}, u16(0x0040), u16(40), u16(0), u16(400)}));

  Peripheral p = instrument();
  device->cancelConnection(p);
  EXPECT_EQ(ctl.expectCommand(kOpDisconnect), (Packet{0x40, 0x00, 0x13}));
  ctl.commandStatus(kOpDisconnect);
  device->cancelConnection(p);  // already going: nothing more
  ctl.event(kEvDisconnectionComplete, {0x00, 0x40, 0x00, 0x16});
  EXPECT_EQ(heard.at(3), "disconnected: connection terminated by local host (0x16)");
  device->cancelConnection(p);  // gone: nothing sent
  EXPECT_TRUE(ctl.quiet());
}

TEST_F(DeviceTest, AttemptNotCompletedInTimeIsCancelledAndEnds) {
  DeviceOptions options;
  options.connectTimeout = 50ms;
  open(options);
  discoverInstrument();
  connectInstrument();
  ctl.answer(kOpLeCreateConnectionCancel);
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x02));
  EXPECT_EQ(heard.at(2), "disconnected: connection attempt timed out");
}

TEST_F(DeviceTest, FailedAttemptsEndTheConnection) {
  open();
  discoverInstrument();
  // Refused at once by the controller.
  whileController([&] { device->connect(instrument()); },
                  [&] {
                    ctl.expectCommand(kOpLeCreateConnection);
                    ctl.commandStatus(kOpLeCreateConnection, 0x0C);
                  });
  EXPECT_EQ(heard.at(2), "disconnected: connection failed: command 0x200d failed: command disallowed (0x0c)");
  // Failed on the air.
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x3E));
  EXPECT_EQ(heard.at(3), "disconnected: connection failed: connection failed to be established (0x3e)");
}

TEST_F(DeviceTest, AdapterVanishingWithoutAConnectionIsReported) {
  open();
  ctl.close();
  EXPECT_EQ(heard.at(1), "adapter failed");
}

TEST_F(DeviceTest, AdapterVanishingEndsTheConnection) {
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");
  ctl.close();
  EXPECT_EQ(heard.at(3), "disconnected: adapter lost: Broken pipe");
  // Blocking calls fail at once instead of waiting out their timeouts.
  std::lock_guard lock(mutex);
  Status s = linked.setMtu(500);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "disconnected");
}

// The controller has lost its state and says nothing more of its links: as
// if the adapter had gone, while scanning and while connected.
TEST_F(DeviceTest, HardwareErrorWhileScanningFailsTheAdapter) {
  open();
  discoverInstrument();
  testing::internal::CaptureStderr();
  ctl.event(kEvHardwareError, {0x01});
  EXPECT_EQ(heard.at(2), "adapter failed");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dev: hci0 hardware error, code 0x01"), std::string::npos);
}

TEST_F(DeviceTest, HardwareErrorWhileConnectedEndsTheLink) {
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");
  ctl.event(kEvHardwareError, {0x42});
  EXPECT_EQ(heard.at(3), "disconnected: adapter lost: hardware error 0x42");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heard.size(), 4u);  // the end of the link is the one report
}

// Without a scan nothing is ever found: a refused or unanswered LE Set Scan
// Enable fails the adapter, so the bridge ends instead of waiting for ever.
TEST_F(DeviceTest, ScanThatCannotStartFailsTheAdapter) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "refused" : "never answered");
    ScriptedController controller;
    Heard failed;
    DeviceOptions options;
    options.commandTimeout = 3000ms;  // the set-up must not time out on a loaded machine
    options.onAdapterFailed = [&] { failed.add("adapter failed"); };
    std::unique_ptr<Device> d = openDevice(controller, options);
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->init([](Device& dev, State) { dev.scan({}, false); }));
    testing::internal::CaptureStderr();
    controller.expectCommand(kOpLeSetScanEnable);
    if (answered) controller.commandComplete(kOpLeSetScanEnable, {0x0C});
    EXPECT_EQ(failed.at(0), "adapter failed");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(answered ? "dev: hci0 can't start scanning, LE Set Scan Enable failed, err: command 0x200c "
                                  "failed: command disallowed (0x0c)."
                                : "dev: hci0 can't start scanning, LE Set Scan Enable failed, err: command 0x200c "
                                  "timed out."),
              std::string::npos)
        << err;
  }
}

// Some controllers repeat events after a glitch: the link stays up.
TEST_F(DeviceTest, RepeatedConnectionCompleteForTheLiveLinkIsIgnored) {
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  // A request of the peer's is answered next: nothing (no Disconnect) went before it.
  ctl.acl({0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0A, 0x06, 0x00});
  ctl.expectAcl({0x40, 0x00, 0x09, 0x00, 0x05, 0x00, 0x04, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x06});
  EXPECT_EQ(heard.size(), 3u);
}

// A failed attempt is said on stderr before the handler hears of it, so the
// journal tells "never connected" from "connected and lost".
TEST_F(DeviceTest, FailedAttemptAndEndOfLinkAreSaid) {
  open();
  discoverInstrument();
  testing::internal::CaptureStderr();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x3E));
  EXPECT_EQ(heard.at(2), "disconnected: connection failed: connection failed to be established (0x3e)");
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(3), "connected");
  ctl.event(kEvDisconnectionComplete, {0x00, 0x40, 0x00, 0x08});
  EXPECT_EQ(heard.at(4), "disconnected: connection timeout (0x08)");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dev: hci0 can't connect to 00:AA:01:01:00:01, err: connection failed: connection failed to be "
                     "established (0x3e)."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dev: hci0 disconnected from 00:AA:01:01:00:01, reason: connection timeout (0x08)."),
            std::string::npos)
      << err;
}

// After an ATT transaction timeout no PDU may go out on the bearer again, so
// the bridge says what failed and then ends the link (reason 0x13) rather
// than keep it open and silent; the message comes first.
TEST_F(DeviceTest, UnansweredRequestEndsTheLinkAfterItsMessage) {
  OneShot done;
  std::promise<void> returned;
  onConnected = [&](Peripheral p) {
    onPeriphConnected(p, done, {});
    returned.set_value();
  };
  DeviceOptions options;
  options.attTimeout = 1000ms;  // the answered requests in time, also on a loaded machine
  open(options);
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  exchange(kUpToTheCharacteristic);
  testing::internal::CaptureStdout();
  ctl.expectAcl(cat({{0x40, 0x00}, att({0x0A, 0x06, 0x00})}));  // the read, never answered
  ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
  EXPECT_EQ(ctl.expectCommand(kOpDisconnect), (Packet{0x40, 0x00, 0x13}));
  returned.get_future().wait();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Failed to read characteristic - timeout\n");
  ctl.commandStatus(kOpDisconnect);
  ctl.event(kEvDisconnectionComplete, {0x00, 0x40, 0x00, 0x16});
  EXPECT_EQ(heard.at(3), "disconnected: connection terminated by local host (0x16)");
  EXPECT_TRUE(ctl.quiet());  // nothing more went out on the bearer
}

// A peer that asks far faster than the controller's one buffer drains (broken
// firmware does) still gets every answer, in order: ATT responses,
// confirmations, signalling responses with their identifiers; each accepted
// update applies, a newer one superseding one not gone out yet. The bridge's
// own request waits its turn behind them instead of failing.
TEST_F(DeviceTest, BurstOfPeerRequestsIsAnsweredInFullAndInOrder) {
  std::promise<void> burstSent;
  std::promise<std::string> mtu;
  onConnected = [&](Peripheral p) {
    burstSent.get_future().wait();
    Status s = p.setMtu(500);
    mtu.set_value(s ? s->text : "ok");
  };
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");

  constexpr int kBurst = 1500;
  std::vector<Packet> expected;  // ACL payloads (after the ACL header), in order
  Packet lastUpdate;
  auto l2cap = [](std::uint16_t cid, const Packet& payload) {
    return cat({u16(static_cast<std::uint16_t>(payload.size())), u16(cid), payload});
  };
  for (int i = 0; i < kBurst; ++i) {
    const std::uint16_t h = static_cast<std::uint16_t>(1 + i);
    Packet in, out;
    switch (i % 3) {
      case 0:  // Read Request: Request Not Supported, for its own opcode
        in = l2cap(kCidAtt, cat({{0x0A}, u16(h)}));
        out = l2cap(kCidAtt, {0x01, 0x0A, 0x00, 0x00, 0x06});
        break;
      case 1:  // Indication: confirmed
        in = l2cap(kCidAtt, cat({{0x1D}, u16(h), {0x00, 0x01, 0x02, 0x03, 0x04}}));
        out = l2cap(kCidAtt, {0x1E});
        break;
      default: {  // Connection Parameter Update Request: accepted, same identifier
        const std::uint8_t id = static_cast<std::uint8_t>(1 + i % 255);
        const std::uint16_t interval = static_cast<std::uint16_t>(24 + i % 16);
        in = l2cap(kCidLeSignaling, cat({{0x12, id}, u16(8), u16(interval), u16(interval), u16(0), u16(400)}));
        out = l2cap(kCidLeSignaling, cat({{0x13, id}, u16(2), u16(0)}));
        lastUpdate = cat({u16(0x0040), u16(interval), u16(interval), u16(0), u16(400), u16(0), u16(0)});
        break;
      }
    }
    ctl.acl(cat({{0x40, 0x20}, u16(static_cast<std::uint16_t>(in.size())), in}));
    expected.push_back(out);
  }
  // Let the reader take the whole burst first, so the answers fill the queue.
  std::this_thread::sleep_for(200ms);
  burstSent.set_value();
  const Packet ownRequest = l2cap(kCidAtt, {0x02, 0xF4, 0x01});

  std::size_t next = 0;
  bool ownSent = false;
  Packet updateApplied;
  auto aclOf = [](const Packet& payload) {
    return cat({{kH4Acl, 0x40, 0x00}, u16(static_cast<std::uint16_t>(payload.size())), payload});
  };
  while (next < expected.size() || !ownSent) {
    Packet p = ctl.receive();
    ASSERT_FALSE(p.empty()) << "stopped after " << next << " answers";
    if (p[0] == kH4Command) {
      ASSERT_EQ(p[1] | p[2] << 8, kOpLeConnectionUpdate);
      updateApplied = Packet(p.begin() + 4, p.end());
      ctl.commandStatus(kOpLeConnectionUpdate);
      continue;
    }
    if (p == aclOf(ownRequest)) {
      ASSERT_FALSE(ownSent);
      ownSent = true;
    } else {
      ASSERT_LT(next, expected.size());
      ASSERT_EQ(p, aclOf(expected[next])) << "answer " << next;
      ++next;
    }
    ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
  }
  // The last accepted update is the one in force.
  while (updateApplied != lastUpdate) {
    Packet p = ctl.receive();
    ASSERT_FALSE(p.empty()) << "the last accepted update never went out";
    ASSERT_EQ(p[0], kH4Command);
    updateApplied = Packet(p.begin() + 4, p.end());
    ctl.commandStatus(kOpLeConnectionUpdate);
  }
  ctl.acl(cat({{0x40, 0x20}, u16(7), l2cap(kCidAtt, {0x03, 0xF7, 0x00})}));
  EXPECT_EQ(mtu.get_future().get(), "ok");
}

// Memory stays bounded: past the bound the link is ended, with a line, rather
// than answers dropped silently.
TEST_F(DeviceTest, FloodPastTheBoundEndsTheLink) {
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");
  testing::internal::CaptureStderr();
  const Packet request = {0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0A, 0x06, 0x00};
  for (std::size_t i = 0; i < Hci::kMaxQueuedAcl + 10; ++i) ctl.acl(request);
  ctl.expectAcl({0x40, 0x00, 0x09, 0x00, 0x05, 0x00, 0x04, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x06});
  EXPECT_EQ(ctl.expectCommand(kOpDisconnect), (Packet{0x40, 0x00, 0x13}));
  ctl.commandStatus(kOpDisconnect);
  ctl.event(kEvDisconnectionComplete, {0x00, 0x40, 0x00, 0x16});
  EXPECT_EQ(heard.at(3), "disconnected: connection terminated by local host (0x16)");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dev: hci0 link 0x0040: 4096 packets wait for the controller; ending the link."),
            std::string::npos);
}

// The bridge's own connection procedure on the link, request by request:
// MTU, service, characteristic, read before descriptor discovery, subscribe.
TEST_F(DeviceTest, ConnectionProcedureStepsInOrder) {
  OneShot done;
  onConnected = [&](Peripheral p) { onPeriphConnected(p, done, {}); };
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  exchange(kUpToTheCharacteristic);
  const Exchange rest[] = {
      {{0x0A, 0x06, 0x00}, {0x0B, 0x00, 0xD2, 0x04, 0x2C, 0x01}},
      {{0x04, 0x07, 0x00, 0x08, 0x00}, {0x05, 0x01, 0x07, 0x00, 0x01, 0x29, 0x08, 0x00, 0x02, 0x29}},
      {{0x12, 0x08, 0x00, 0x01, 0x00}, {0x13}},
  };
  exchange(rest);
  EXPECT_TRUE(ctl.quiet());
  done.raise();
  EXPECT_EQ(ctl.expectCommand(kOpDisconnect), (Packet{0x40, 0x00, 0x13}));
}

// What set-up comes to, by how far it got: each failure on standard output
// as before, and with nothing subscribed the furthest step any wind
// characteristic reached, which is why no wind will come. One subscription
// is enough, whatever fails after it.
TEST(Connection, SetUpOutcomeTable) {
  using Exchange = Session::Exchange;
  const Exchange mtu = {{0x02, 0xF4, 0x01}, {0x03, 0xF7, 0x00}};
  const Exchange serviceFound = {{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x07, 0x04, 0x00, 0x08, 0x00}};
  const Exchange noMoreServices = {{0x06, 0x09, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x01, 0x06, 0x09, 0x00, 0x0A}};
  const Exchange readTaken = {{0x0A, 0x06, 0x00}, {0x0B, 0x00, 0xD2, 0x04, 0x2C, 0x01}};
  const Exchange descriptors = {{0x04, 0x07, 0x00, 0x08, 0x00}, {0x05, 0x01, 0x07, 0x00, 0x01, 0x29, 0x08, 0x00, 0x02, 0x29}};
  auto characteristic = [](std::uint8_t properties) {
    return std::vector<Exchange>{
        {{0x08, 0x04, 0x00, 0x08, 0x00, 0x03, 0x28}, {0x09, 0x07, 0x05, 0x00, properties, 0x06, 0x00, 0x91, 0xCC}},
        {{0x08, 0x06, 0x00, 0x08, 0x00, 0x03, 0x28}, {0x01, 0x08, 0x06, 0x00, 0x0A}}};
  };
  auto steps = [](std::initializer_list<std::vector<Exchange>> parts) {
    std::vector<Exchange> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Exchange> upToTheCharacteristic = steps({{mtu, serviceFound, noMoreServices}, characteristic(0x12)});
  struct Case {
    const char* name;
    std::vector<Exchange> steps;
    WindSetUp outcome;
    std::string out;
  };
  const Case cases[] = {
      {"subscribed", steps({upToTheCharacteristic, {readTaken, descriptors, {{0x12, 0x08, 0x00, 0x01, 0x00}, {0x13}}}}),
       WindSetUp::Subscribed, ""},
      {"service discovery failed: the link is ended",
       {mtu, {{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x01, 0x06, 0x01, 0x00, 0x05}}},
       WindSetUp::EndLink, "ERROR: Failed to discover services - insufficient authentication (0x05)\n"},
      {"no wind service",
       {mtu, {{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x01, 0x06, 0x01, 0x00, 0x0A}}},
       WindSetUp::NoService, ""},
      {"characteristic discovery failed",
       {mtu, serviceFound, noMoreServices, {{0x08, 0x04, 0x00, 0x08, 0x00, 0x03, 0x28}, {0x01, 0x08, 0x04, 0x00, 0x05}}},
       WindSetUp::CharacteristicsFailed,
       "ERROR: Failed to discover characteristics - insufficient authentication (0x05)\n"},
      {"no wind characteristic",
       {mtu, serviceFound, noMoreServices, {{0x08, 0x04, 0x00, 0x08, 0x00, 0x03, 0x28}, {0x01, 0x08, 0x04, 0x00, 0x0A}}},
       WindSetUp::NoCharacteristic, ""},
      {"its read refused", steps({upToTheCharacteristic, {{{0x0A, 0x06, 0x00}, {0x01, 0x0A, 0x06, 0x00, 0x02}}}}),
       WindSetUp::ReadRefused, "ERROR: Failed to read characteristic - read not permitted (0x02)\n"},
      {"its descriptors failed",
       steps({upToTheCharacteristic, {readTaken, {{0x04, 0x07, 0x00, 0x08, 0x00}, {0x01, 0x04, 0x07, 0x00, 0x05}}}}),
       WindSetUp::DescriptorsFailed, "ERROR: Failed to discover descriptors - insufficient authentication (0x05)\n"},
      {"read only: neither notifies nor indicates",
       steps({{mtu, serviceFound, noMoreServices}, characteristic(0x02), {readTaken, descriptors}}),
       WindSetUp::NotNotifying, ""},
      {"its subscription refused",
       steps({upToTheCharacteristic, {readTaken, descriptors, {{0x12, 0x08, 0x00, 0x01, 0x00}, {0x01, 0x12, 0x08, 0x00, 0x03}}}}),
       WindSetUp::SubscribeFailed, "ERROR: Failed to subscribe characteristic - write not permitted (0x03)\n"},
      {"two wind characteristics, the first subscribed, the second's read refused",
       {mtu,
        {{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x07, 0x04, 0x00, 0x0C, 0x00}},
        {{0x06, 0x0D, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x01, 0x06, 0x0D, 0x00, 0x0A}},
        {{0x08, 0x04, 0x00, 0x0C, 0x00, 0x03, 0x28},
         {0x09, 0x07, 0x05, 0x00, 0x12, 0x06, 0x00, 0x91, 0xCC, 0x09, 0x00, 0x12, 0x0A, 0x00, 0x91, 0xCC}},
        {{0x08, 0x0A, 0x00, 0x0C, 0x00, 0x03, 0x28}, {0x01, 0x08, 0x0A, 0x00, 0x0A}},
        readTaken,
        descriptors,
        {{0x12, 0x08, 0x00, 0x01, 0x00}, {0x13}},
        {{0x0A, 0x0A, 0x00}, {0x01, 0x0A, 0x0A, 0x00, 0x02}}},
       WindSetUp::Subscribed, "ERROR: Failed to read characteristic - read not permitted (0x02)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    std::promise<WindSetUp> outcome;
    s.onConnected = [&](Peripheral p) { outcome.set_value(setUpWind(p)); };
    s.open();
    s.discoverInstrument();
    s.connectInstrument();
    testing::internal::CaptureStdout();
    s.ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
    s.exchange(c.steps);
    std::future<WindSetUp> done = outcome.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), c.outcome) << noWindReason(c.outcome);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_TRUE(s.ctl.quiet());  // nothing asked after the last answer
  }
}

// A link that will bring no wind stays up, silent, until the instrument ends
// it; once, the journal and the status say so and why.
TEST_F(DeviceTest, NoWindIsSaidAndTheLinkStaysUp) {
  const std::string name = "@skyvaner-test-device-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  struct CloseOnReturn {
    int fd;
    ~CloseOnReturn() { ::close(fd); }
  } closeListener{listener};
  // The process-wide status the handler reports to, once for the whole run.
  static const bool opened = [&name] {
    serviceStatus.open(name.c_str(), "Skyvaner");
    return serviceStatus.enabled();
  }();
  ASSERT_TRUE(opened);
  // A datagram is queued at the listener before its send returns.
  auto next = [listener](int waitMs = 20000) -> std::string {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return "(nothing)";
    char buf[512];
    const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<std::size_t>(n));
  };

  OneShot done;
  std::promise<void> returned;
  onConnected = [&](Peripheral p) {
    onPeriphConnected(p, done, {});
    returned.set_value();
  };
  open();
  discoverInstrument();
  connectInstrument();
  testing::internal::CaptureStderr();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  const Exchange noService[] = {
      {{0x02, 0xF4, 0x01}, {0x03, 0xF7, 0x00}},
      {{0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x90, 0xCC}, {0x01, 0x06, 0x01, 0x00, 0x0A}},
  };
  exchange(noService);
  EXPECT_EQ(next(), "STATUS=connected to 00:AA:01:01:00:01, setting up");
  // Sent after the journal's line.
  EXPECT_EQ(next(), "STATUS=connected to 00:AA:01:01:00:01, no wind: it has no wind service (0xCC90); waiting for it "
                    "to disconnect");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" dev: hci0 no wind will come from 00:AA:01:01:00:01: it has no wind service (0xCC90); waiting "
                     "for it to disconnect.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(ctl.quiet());  // the link stays
  ctl.event(kEvDisconnectionComplete, {0x00, 0x40, 0x00, 0x13});
  EXPECT_EQ(heard.at(3), "disconnected: remote user terminated connection (0x13)");
  done.raise();
  returned.get_future().wait();
  EXPECT_EQ(next(0), "(nothing)") << "said more than once";
}

// When the link comes up and when its parameters change, one line says how
// strong it is (the signal strength of the advertising report it was made
// from; 127 is the controller's "not measured") and how it is paced.
TEST_F(DeviceTest, ConnectionLineSaysSignalAndParameters) {
  for (const auto& [rssi, signal] : {std::pair<std::uint8_t, std::string>{0xBD, "signal -67 dBm"},
                                     std::pair<std::uint8_t, std::string>{0x7F, "signal not measured by the controller"}}) {
    SCOPED_TRACE(signal);
    ScriptedController controller;
    Heard seen;
    std::unique_ptr<Device> d = openDevice(controller);
    ASSERT_TRUE(d);
    Peripheral found;
    d->handle([&](Peripheral p, const Advertisement&, int) { found = p; seen.add("discovered"); },
              [&](Peripheral, const Status&) { seen.add("connected"); }, [](Peripheral, const Status&) {});
    ASSERT_FALSE(d->init([](Device&, State) {}));
    Packet scanResponse = report(kScanRsp, kInstrument, cat({{0x09, 0x09}, text("Skyvaner")}));
    scanResponse.back() = rssi;
    controller.leMeta(kLeAdvertisingReport, cat({{0x02}, report(kAdvInd, kInstrument, {0x02, 0x01, 0x06}), scanResponse}));
    ASSERT_EQ(seen.at(0), "discovered");
    EXPECT_EQ(found.rssi(), static_cast<std::int8_t>(rssi));
    testing::internal::CaptureStderr();
    auto connecting = std::async(std::launch::async, [&] { d->connect(found); });
    controller.expectCommand(kOpLeCreateConnection);
    controller.commandStatus(kOpLeCreateConnection);
    connecting.get();
    controller.leMeta(kLeConnectionComplete, connectionComplete(0x00));
    ASSERT_EQ(seen.at(1), "connected");
    controller.leMeta(kLeConnectionUpdateComplete, cat({{0x00}, u16(0x0040), u16(39), u16(2), u16(400)}));
    controller.leMeta(kLeConnectionUpdateComplete, cat({{0x3B}, u16(0x0040), u16(80), u16(0), u16(100)}));  // failed: no line
    // Answered after the updates, so they have been taken when it comes back.
    controller.acl({0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0A, 0x06, 0x00});
    controller.receive();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dev: hci0 connected to 00:AA:01:01:00:01, " + signal +
                       ", interval 7.5 ms, latency 0, supervision timeout 100 ms\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("dev: hci0 connection updated: 00:AA:01:01:00:01, " + signal +
                       ", interval 48.75 ms, latency 2, supervision timeout 4000 ms\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("interval 100 ms"), std::string::npos) << err;
  }
}

// The link's signal strength, asked without waiting.
TEST_F(DeviceTest, ReadsTheLinksSignalStrength) {
  open();
  discoverInstrument();
  connectInstrument();
  ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
  EXPECT_EQ(heard.at(2), "connected");
  std::promise<int> got;
  std::lock_guard lock(mutex);
  linked.readRssi([&](int rssi) { got.set_value(rssi); });
  EXPECT_EQ(ctl.expectCommand(kOpReadRssi), (Packet{0x40, 0x00}));
  ctl.commandComplete(kOpReadRssi, {0x00, 0x40, 0x00, 0xB5});
  EXPECT_EQ(got.get_future().get(), -75);
  // A refused read tells nothing.
  linked.readRssi([&](int) { ADD_FAILURE() << "answer to a refused read"; });
  ctl.expectCommand(kOpReadRssi);
  ctl.commandComplete(kOpReadRssi, {0x01, 0x40, 0x00, 0x00});
  Peripheral never;
  never.readRssi([&](int) { ADD_FAILURE() << "answer without a link"; });
  ctl.acl({0x40, 0x20, 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0A, 0x06, 0x00});
  ctl.receive();
}

// The wind characteristic as discovery would leave it: value handle 6, its
// client configuration at 8.
Characteristic windCharacteristic() {
  Characteristic c;
  c.uuid = Uuid::from16(0xCC91);
  c.properties = kPropertyRead | kPropertyNotify;
  c.declarationHandle = 5;
  c.valueHandle = 6;
  c.endHandle = 8;
  c.descriptors = {Descriptor{Uuid::from16(0x2902), 8}};
  return c;
}

// Handle Value Notification of handle 6 carrying a sequence number.
Packet numberedNotification(std::uint32_t n) {
  return cat({{0x40, 0x20}, u16(11), u16(7), u16(kCidAtt), {0x1B}, u16(6), u16(static_cast<std::uint16_t>(n)),
              u16(static_cast<std::uint16_t>(n >> 16))});
}

// What the sample handler saw: values by sequence number, the threads it ran
// on, and whether two ever ran at once.
struct Samples {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offTheReader{false};
  std::thread::id reader;

  void add(Bytes value) {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() != reader) offTheReader = true;
    const std::uint32_t n = static_cast<std::uint32_t>(value[0] | value[1] << 8 | value[2] << 16 | value[3] << 24);
    {
      std::lock_guard lock(mutex);
      seen.push_back(n);
    }
    changed.notify_all();
    running.fetch_sub(1);
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return seen.size() >= count; });
  }
};

// Subscribes the handler from the connected handler's thread, as the bridge
// does, and plays the instrument's side of it.
class StreamingTest : public DeviceTest {
 protected:
  void subscribe(NotificationHandler handler) {
    std::promise<std::string> subscribed;
    onConnected = [&, handler](Peripheral p) {
      wind = windCharacteristic();
      Status s = p.setNotifyValue(wind, handler);
      subscribed.set_value(s ? s->text : "ok");
      if (whileStreaming) whileStreaming(p);
    };
    open();
    discoverInstrument();
    connectInstrument();
    ctl.leMeta(kLeConnectionComplete, connectionComplete(0x00));
    const Exchange write[] = {{{0x12, 0x08, 0x00, 0x01, 0x00}, {0x13}}};
    exchange(write);
    ASSERT_EQ(subscribed.get_future().get(), "ok");
  }
  Characteristic wind;
  std::function<void(Peripheral)> whileStreaming;  // on the connected handler's thread, once subscribed
};

// Samples are handled by the thread that reads them, one at a time, in the
// order they came. A handler held up (standard output into a full pipe) holds
// the reader up with it; what comes meanwhile waits in the socket and none of
// it is lost or reordered.
TEST_F(StreamingTest, AFloodBehindAHeldUpHandlerArrivesWholeInOrderOneAtATime) {
  constexpr std::uint32_t kFlood = 20000;
  Samples samples;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  subscribe([&](const Characteristic& c, Bytes value, const Status& err) {
    EXPECT_FALSE(err);
    EXPECT_EQ(c.valueHandle, 6);
    ASSERT_EQ(value.size(), 4u);
    if (value[0] == 0 && value[1] == 0 && value[2] == 0) released.wait();  // the first one is slow
    samples.add(value);
  });
  samples.reader = readerThread;
  // Its sends block once the socket is full, and go on as the reader takes them.
  std::thread flood([&] {
    for (std::uint32_t i = 0; i < kFlood; ++i) ctl.acl(numberedNotification(i));
  });
  std::this_thread::sleep_for(300ms);  // let the socket fill behind the held-up handler
  release.set_value();
  ASSERT_TRUE(samples.waitFor(kFlood)) << samples.seen.size() << " of " << kFlood;
  flood.join();
  std::lock_guard lock(samples.mutex);
  ASSERT_EQ(samples.seen.size(), kFlood);
  for (std::uint32_t i = 0; i < kFlood; ++i) ASSERT_EQ(samples.seen[i], i) << "sample " << i;
  EXPECT_FALSE(samples.overlapped);
  EXPECT_FALSE(samples.offTheReader);
  device.reset();  // its threads use what this test owns
}

// A handler that makes a call which waits for the peer would wait for the
// very thread it runs on: the call fails at once and the link goes on. The
// connected handler's own calls, made meanwhile on its thread, are answered
// among the flood of samples.
TEST_F(StreamingTest, CallsThatWaitFailAtOnceInAHandlerAndGoOnElsewhereDuringAFlood) {
  constexpr std::uint32_t kFlood = 4000;
  Samples samples;
  std::mutex errorsMutex;
  std::set<std::string> errors;
  Peripheral link;
  std::promise<std::string> read;
  std::promise<void> subscribedFirst;
  whileStreaming = [&](Peripheral p) {
    subscribedFirst.get_future().wait();
    auto value = p.readCharacteristic(wind);
    read.set_value(value ? "read " + std::to_string(value->size()) + " bytes" : value.error().text);
  };
  subscribe([&](const Characteristic& c, Bytes value, const Status&) {
    Peripheral p;
    {
      std::lock_guard lock(mutex);
      p = linked;
    }
    Characteristic copy = c;
    auto r = p.readCharacteristic(copy);
    Status s = p.setMtu(100);
    std::lock_guard lock(errorsMutex);
    errors.insert(r ? std::string("read answered") : r.error().text);
    errors.insert(s ? s->text : "mtu answered");
    samples.add(value);
  });
  samples.reader = readerThread;
  std::thread flood([&] {
    for (std::uint32_t i = 0; i < kFlood; ++i) ctl.acl(numberedNotification(i));
  });
  subscribedFirst.set_value();
  // The connected handler's read, from among the flood: its buffer back, its answer.
  ctl.expectAcl(cat({{0x40, 0x00}, att({0x0A, 0x06, 0x00})}));
  ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
  ctl.acl(cat({{0x40, 0x20}, att({0x0B, 0x00, 0xD2, 0x04, 0x2C, 0x01})}));
  EXPECT_EQ(read.get_future().get(), "read 5 bytes");
  flood.join();
  ASSERT_TRUE(samples.waitFor(kFlood));
  EXPECT_FALSE(samples.offTheReader);
  EXPECT_EQ(errors, (std::set<std::string>{"GATT calls wait for an answer; not on the stack's own thread"}));
  EXPECT_TRUE(ctl.quiet());  // the handler's calls sent nothing
  device.reset();  // its threads use what this test owns
}

TEST(DeviceOpen, AdapterNamesTable) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"hci1", 1}, {"1", 1}, {"hci0", 0}, {"0", 0}, {"hci12", 12}, {"hci", std::nullopt}, {"", std::nullopt},
      {"hci-1", std::nullopt}, {"usb1", std::nullopt}, {"1 ", std::nullopt}, {"hci1x", std::nullopt},
      {"99999999999", std::nullopt}, {"65536", std::nullopt},
  };
  for (const auto& [text, index] : cases) EXPECT_EQ(parseAdapter(text), index) << text;
  // SKYVANER_ADAPTER also takes the adapter's own address, as the kernel's
  // tools write it, either case; the index forms stay.
  const Address dongle{{0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, 0};
  const std::pair<const char*, std::optional<AdapterId>> ids[] = {
      {"00:1A:7D:DA:71:13", AdapterId{dongle}}, {"00:1a:7d:da:71:13", AdapterId{dongle}}, {"hci2", AdapterId{2}},
      {"2", AdapterId{2}}, {"00:1A:7D:DA:71", std::nullopt}, {"00:1A:7D:DA:71:13:", std::nullopt},
      {"00-1A-7D-DA-71-13", std::nullopt}, {"0:1A:7D:DA:71:13", std::nullopt}, {"usb0", std::nullopt},
  };
  for (const auto& [text, id] : ids) EXPECT_EQ(parseAdapterId(text), id) << text;
}

TEST(DeviceOpen, TakesAStreamDeliveredByteByByte) {
  ScriptedController ctl(SOCK_STREAM, /*trickle=*/true);
  std::unique_ptr<Device> d = openDevice(ctl);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name(), "hci0");
}

// The event loop run by hand (openDriven) on a clock the test moves: the
// default 20 s connection timeout runs in no time, on this thread, and
// cancels the attempt only once its 20 s are up on that clock.
TEST(DrivenDevice, ConnectionAttemptTimesOutOnTheMovedClock) {
  struct ResetClock {
    ResetClock() { Clock::reset(); }
    ~ResetClock() { Clock::reset(); }
  } resetClock;
  std::vector<Packet> sent;
  std::vector<std::string> heard;
  Peripheral found;
  const std::thread::id self = std::this_thread::get_id();
  ControllerInfo info;
  info.aclMtu = 27;
  info.aclPackets = 4;
  auto device = Device::openDriven(
      "hci0",
      [&](std::uint8_t type, Bytes body) {
        sent.push_back(cat({{type}, Packet(body.begin(), body.end())}));
        return true;
      },
      info, DeviceOptions{});
  device->handle([&](Peripheral p, const Advertisement&, int) { found = p; },
                 [&](Peripheral, const Status&) { heard.push_back("connected"); },
                 [&](Peripheral, const Status& err) {
                   EXPECT_EQ(std::this_thread::get_id(), self);
                   heard.push_back("disconnected: " + (err ? err->text : ""));
                 });
  auto lastOpcode = [&] { return sent.empty() || sent.back().size() < 3 ? 0 : le16(sent.back(), 1); };
  auto event = [&](std::uint8_t code, const Packet& params) {
    device->feed(cat({{kH4Event, code, static_cast<std::uint8_t>(params.size())}, params}));
    device->runTimers(Clock::now());
  };
  auto complete = [&](std::uint16_t opcode) { event(kEvCommandComplete, cat({{0x01}, u16(opcode), {0x00}})); };

  ASSERT_FALSE(device->init([](Device& d, State) { d.scan({}, false); }));
  ASSERT_EQ(lastOpcode(), kOpLeSetScanEnable);  // before init returned: nothing waits
  complete(kOpLeSetScanEnable);
  event(kEvLeMeta, cat({{kLeAdvertisingReport, 0x02}, report(kAdvInd, kInstrument, {0x02, 0x01, 0x06}),
                        report(kScanRsp, kInstrument, cat({{0x09, 0x09}, text("Skyvaner")}))}));
  ASSERT_EQ(found.address().toString(), "00:AA:01:01:00:01");
  // Far from the steady clock, so a deadline taken from that one shows.
  Clock::advance(1h);
  device->connect(found);
  ASSERT_EQ(lastOpcode(), kOpLeCreateConnection);
  event(kEvCommandStatus, cat({{0x00, 0x01}, u16(kOpLeCreateConnection)}));

  const std::size_t before = sent.size();
  Clock::advance(19s);
  device->runTimers(Clock::now());
  EXPECT_EQ(sent.size(), before);  // not yet
  Clock::advance(2s);
  device->runTimers(Clock::now());
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(lastOpcode(), kOpLeCreateConnectionCancel);
  EXPECT_TRUE(heard.empty());
  complete(kOpLeCreateConnectionCancel);
  event(kEvLeMeta, cat({{kLeConnectionComplete}, connectionComplete(0x02)}));
  EXPECT_EQ(heard, (std::vector<std::string>{"disconnected: connection attempt timed out"}));
}

}  // namespace
}  // namespace ble::test
