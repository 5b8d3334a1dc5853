#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ble/device.hpp"
#include "ble/gap.hpp"
#include "scripted_controller.hpp"

namespace ble::test {
namespace {

using namespace std::chrono_literals;

// What the bridge's handlers heard, in order, one line each.
class Heard {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // The n-th line (from 0), once it is there.
  std::string at(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return lines_.size() > n; })) return "(nothing)";
    return lines_[n];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

const PeerAddress kInstrument{{0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}, 0x01};

Packet report(std::uint8_t type, const PeerAddress& a, const Packet& data) {
  return cat({{type, a.type}, Packet(a.value.begin(), a.value.end()), {static_cast<std::uint8_t>(data.size())}, data,
              {0x7F}});
}

Packet connectionComplete(std::uint8_t status, std::uint16_t handle = 0x0040) {
  return cat({{status}, u16(handle), {0x00, kInstrument.type},
              Packet(kInstrument.value.begin(), kInstrument.value.end()), u16(6), u16(0), u16(10), {0x00}});
}

class DeviceTest : public testing::Test {
 protected:
  void open(DeviceOptions options = {}) {
    options.onAdapterFailed = [this] { heard.add("adapter lost"); };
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
          heard.add(std::string("connected") + (std::this_thread::get_id() == dispatcherThread ? " on the dispatcher" : ""));
          if (onConnected) onConnected(p);
        },
        [this](Peripheral, const Status& err) { heard.add("disconnected: " + (err ? err->text : "")); });
    ASSERT_FALSE(device->init([this](Device&, State s) {
      dispatcherThread = std::this_thread::get_id();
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

  ScriptedController ctl;  // outlives the device, as an adapter would
  Heard heard;
  std::unique_ptr<Device> device;
  std::mutex mutex;
  Peripheral last;    // the latest one discovered
  Peripheral linked;  // the one connected
  std::thread::id dispatcherThread;
  std::function<void(Peripheral)> onConnected;
};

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
  EXPECT_EQ(heard.at(1), "adapter lost");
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

TEST(DeviceOpen, TakesAStreamDeliveredByteByByte) {
  ScriptedController ctl(SOCK_STREAM, /*trickle=*/true);
  std::unique_ptr<Device> d = openDevice(ctl);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name(), "hci0");
}

}  // namespace
}  // namespace ble::test
