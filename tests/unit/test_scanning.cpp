// SPDX-License-Identifier: MIT
// Scanning as the bridge does it, on controllers whose duplicate filter works
// in one of two ways: by address and report type, as it should, or by address
// alone (one report per advertiser per scan enable, so the scan response that
// follows an advertisement never comes). The event loop is run by hand on a
// clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ble/clock.hpp"
#include "ble/device.hpp"
#include "ble/gap.hpp"
#include "ble/hci.hpp"
#include "scripted_controller.hpp"
#include "sensor/handlers.hpp"
#include "sensor/pin.hpp"

namespace ble::test {
namespace {

using namespace std::chrono_literals;

enum class Filter { ByAddressAndType, ByAddress };

struct Advertiser {
  PeerAddress address;
  std::uint8_t type;    // of its advertisement
  Packet data;          // advertising data
  Packet scanResponse;  // sent after a scannable advertisement
};

const PeerAddress kInstrument{{0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}, 0x00};
const Packet kFlags = {0x02, 0x01, 0x06};
const Packet kName = cat({{0x09, 0x09}, text("Skyvaner")});
const Advertiser kNameInScanResponse{kInstrument, kAdvInd, kFlags, kName};
const Advertiser kNameInAdvertisingData{kInstrument, kAdvInd, cat({kFlags, kName}), {}};
// Heard at once whatever the filter: it sends no scan response.
const Advertiser kNeighbour{{{0x07, 0x07, 0x07, 0x07, 0x07, 0x07}, 0x01}, kAdvNonconnInd,
                            cat({{0x06, 0x09}, text("Other")}), {}};

// The controller's side and what the bridge's handlers heard. Every time
// scanning is switched on, each advertiser in range is heard once, as the
// test bed's emulated controllers do, through the duplicate filter when it
// is on; the instrument connects at once.
class Radio {
 public:
  struct Options {
    Filter filter = Filter::ByAddressAndType;
    std::vector<Advertiser> inRange = {};
    // Commands refused, as commands writes them: every time, or with " #N"
    // only the N-th time.
    std::vector<std::string> refuse = {};
    bool stopsOnMatch = true;           // the bridge's handler; else a match connects and scanning goes on
  };

  explicit Radio(Options options) : options_(std::move(options)) {
    Clock::reset();
    DeviceOptions dev;
    dev.onAdapterFailed = [this] { heard.push_back("adapter failed"); };
    ControllerInfo info;
    info.aclMtu = 27;
    info.aclPackets = 4;
    device_ = Device::openDriven(
        "hci0",
        [this](std::uint8_t type, Bytes body) {
          fromHost_.push_back(cat({{type}, Packet(body.begin(), body.end())}));
          return true;
        },
        info, dev);
    device_->handle(
        [this](Peripheral p, const Advertisement& a, int rssi) {
          heard.push_back("discovered " + a.LocalName);
          if (options_.stopsOnMatch)
            onPeriphDiscovered(p, a, rssi, "Skyvaner", pin_);
          else if (a.LocalName == "Skyvaner")
            p.device().connect(p);
        },
        [this](Peripheral, const Status&) { heard.push_back("connected"); },
        [this](Peripheral, const Status& err) { heard.push_back("disconnected: " + (err ? err->text : "")); });
    EXPECT_FALSE(device_->init(onStateChanged));  // the bridge's own: scans at once
    settle();
  }
  ~Radio() {
    device_.reset();
    Clock::reset();
  }

  Device& device() { return *device_; }

  void after(Clock::duration d) {
    Clock::advance(d);
    device_->runTimers(Clock::now());
    settle();
  }

  // Answers what the host sent, and what that makes it send, until it is quiet.
  void settle() {
    while (!fromHost_.empty()) {
      const Packet p = fromHost_.front();
      fromHost_.pop_front();
      if (p.size() < 4 || p[0] != kH4Command) continue;
      const std::uint16_t opcode = le16(p, 1);
      const Bytes params = Bytes(p).subspan(4);
      const std::string what = describe(opcode, params);
      commands.push_back(what);
      const std::string nth = what + " #" + std::to_string(std::count(commands.begin(), commands.end(), what));
      const bool refused = std::find_if(options_.refuse.begin(), options_.refuse.end(), [&](const std::string& r) {
                             return r == what || r == nth;
                           }) != options_.refuse.end();
      if (opcode == kOpLeCreateConnection) {
        event(kEvCommandStatus, cat({{static_cast<std::uint8_t>(refused ? 0x0C : 0x00), 0x01}, u16(opcode)}));
        if (!refused)
          event(kEvLeMeta, cat({{kLeConnectionComplete, 0x00}, u16(0x0040), {0x00, kInstrument.type},
                                Packet(kInstrument.value.begin(), kInstrument.value.end()), u16(6), u16(0), u16(10),
                                {0x00}}));
        continue;
      }
      event(kEvCommandComplete, cat({{0x01}, u16(opcode), {static_cast<std::uint8_t>(refused ? 0x0C : 0x00)}}));
      if (opcode == kOpLeSetScanEnable && !refused && params.size() == 2) {
        filtering_ = params[1] == 0x01;
        passed_.clear();
        if (params[0] == 0x01)
          for (const Advertiser& a : options_.inRange) advertise(a);
      }
    }
  }

  std::vector<std::string> commands;  // what the host asked for, in order
  std::vector<std::string> heard;     // what the handlers heard, in order

 private:
  static std::string describe(std::uint16_t opcode, Bytes params) {
    if (opcode == kOpLeSetScanEnable && params.size() == 2)
      return params[0] == 0 ? "scan off" : params[1] ? "scan on, filter on" : "scan on, filter off";
    if (opcode == kOpLeCreateConnection) return "connect";
    return hex16(opcode);
  }

  void advertise(const Advertiser& a) {
    report(a, a.type, a.data);
    if (a.type == kAdvInd || a.type == kAdvScanInd) report(a, kScanRsp, a.scanResponse);
  }

  void report(const Advertiser& a, std::uint8_t type, const Packet& data) {
    std::string key(a.address.value.begin(), a.address.value.end());
    key += static_cast<char>(a.address.type);
    if (options_.filter == Filter::ByAddressAndType) key += static_cast<char>(type);
    if (filtering_ && !passed_.insert(key).second) return;  // a duplicate, as this controller sees it
    event(kEvLeMeta, cat({{kLeAdvertisingReport, 0x01, type, a.address.type},
                          Packet(a.address.value.begin(), a.address.value.end()),
                          {static_cast<std::uint8_t>(data.size())}, data, {0xC0}}));
  }

  void event(std::uint8_t code, const Packet& params) {
    device_->feed(cat({{kH4Event, code, static_cast<std::uint8_t>(params.size())}, params}));
  }

  Options options_;
  InstrumentPin pin_;
  std::unique_ptr<Device> device_;
  std::deque<Packet> fromHost_;
  bool filtering_ = false;
  std::set<std::string> passed_;  // since scanning was switched on
};

using Lines = std::vector<std::string>;

// Behind a filter by address alone, a scannable instrument's advertisement
// comes without its scan response, and the stack waits for that before it
// presents either (the name may be in it): nothing is found while the filter
// is on, wherever the name is. A few seconds on, scanning goes on without
// the filter and the instrument is found and connected to.
TEST(Scanning, StrictDuplicateFilterIsLiftedAfterAWhileTable) {
  const std::pair<const char*, Advertiser> cases[] = {
      {"name only in the scan response", kNameInScanResponse},
      {"name in the advertising data", kNameInAdvertisingData},
  };
  for (const auto& [name, instrument] : cases) {
    SCOPED_TRACE(name);
    Radio radio({.filter = Filter::ByAddress, .inRange = {kNeighbour, instrument}});
    EXPECT_EQ(radio.commands, (Lines{"scan on, filter on"}));
    EXPECT_EQ(radio.heard, (Lines{"discovered Other"}));
    // The clock also runs on its own meanwhile: half a second is room for a slow build.
    radio.after(Gap::Options{}.unfilteredAfter - 500ms);
    EXPECT_EQ(radio.commands.size(), 1u) << "switched early";

    testing::internal::CaptureStderr();
    radio.after(500ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(radio.commands, (Lines{"scan on, filter on", "scan off", "scan on, filter off", "scan off", "connect"}));
    EXPECT_EQ(radio.heard, (Lines{"discovered Other", "discovered Other", "discovered Skyvaner", "connected"}));
    EXPECT_NE(err.find("dev: hci0 still scanning after 3 s: scanning on with the controller's duplicate filter off"),
              std::string::npos)
        << err;

    radio.after(1h);
    EXPECT_EQ(radio.commands.size(), 5u) << radio.commands.back();
  }
}

// Where the filter is no obstacle, or scanning ends before its time is up,
// or a link is being made or is up, scanning is never switched.
TEST(Scanning, WhenScanningIsNotSwitchedTable) {
  struct Case {
    const char* name;
    Radio::Options options;
    std::function<void(Radio&)> within;  // one second after the start
    Lines commands;                      // an hour after the start
    Lines heard;
  };
  const std::function<void(Radio&)> nothing = [](Radio&) {};
  const Case cases[] = {
      {"a filter that tells the scan response apart: found at once",
       {.filter = Filter::ByAddressAndType, .inRange = {kNeighbour, kNameInScanResponse}},
       nothing,
       {"scan on, filter on", "scan off", "connect"},
       {"discovered Other", "discovered Skyvaner", "connected"}},
      {"stopped by the owner before its time",
       {.filter = Filter::ByAddress, .inRange = {kNameInScanResponse}},
       [](Radio& r) { r.device().stopScanning(); },
       {"scan on, filter on", "scan off"},
       {}},
      {"a link made while scanning goes on",
       {.filter = Filter::ByAddressAndType, .inRange = {kNameInScanResponse}, .stopsOnMatch = false},
       nothing,
       {"scan on, filter on", "connect"},
       {"discovered Skyvaner", "connected"}},
      {"the start refused: the adapter fails, nothing more is sent",
       {.filter = Filter::ByAddress, .inRange = {kNameInScanResponse}, .refuse = {"scan on, filter on"}},
       nothing,
       {"scan on, filter on"},
       {"adapter failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Radio radio(c.options);
    radio.after(1s);
    c.within(radio);
    radio.settle();
    for (int i = 0; i < 60; ++i) radio.after(1min);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(radio.commands, c.commands);
    EXPECT_EQ(radio.heard, c.heard);
  }
}

// The scan had started; only the switch to an unfiltered one is refused, so
// the scan goes on with the filter, said once, and is never switched again.
// The switch is off, then on: a refused "on" after a taken "off" asks for the
// filtered scan again, and only when that is refused too does the adapter
// fail, as for a refused start. A refused "off" left the scan running.
TEST(Scanning, RefusedSwitchScansOnTable) {
  const std::string kept =
      "dev: hci0 can't scan with the duplicate filter off, LE Set Scan Enable failed, err: command 0x200c failed: "
      "command disallowed (0x0c); scanning on with the filter.";
  const std::string cannot = "dev: hci0 can't start scanning, LE Set Scan Enable failed";
  struct Case {
    const char* name;
    std::vector<std::string> refuse;
    Lines commands;  // an hour after the start
    Lines heard;
    const std::string* said;  // which of the two lines is on stderr, if either
  };
  const Case cases[] = {
      {"unfiltered refused after the off: filtered again",
       {"scan on, filter off"},
       {"scan on, filter on", "scan off", "scan on, filter off", "scan on, filter on"},
       {"discovered Other", "discovered Other"},
       &kept},
      {"the off refused too: still scanning filtered, nothing more is sent",
       {"scan off", "scan on, filter off"},
       {"scan on, filter on", "scan off", "scan on, filter off"},
       {"discovered Other"},
       &kept},
      {"the off refused, the unfiltered on taken (a 5.x controller): switched",
       {"scan off"},
       {"scan on, filter on", "scan off", "scan on, filter off", "scan off", "connect"},
       {"discovered Other", "discovered Other", "discovered Skyvaner", "connected"},
       nullptr},
      {"the filtered scan refused again: no scan, the adapter fails",
       {"scan on, filter off", "scan on, filter on #2"},
       {"scan on, filter on", "scan off", "scan on, filter off", "scan on, filter on"},
       {"discovered Other", "adapter failed"},
       &cannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Radio radio({.filter = Filter::ByAddress, .inRange = {kNeighbour, kNameInScanResponse}, .refuse = c.refuse});
    for (int i = 0; i < 60; ++i) radio.after(1min);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(radio.commands, c.commands);
    EXPECT_EQ(radio.heard, c.heard);
    for (const std::string* line : {&kept, &cannot})
      EXPECT_EQ(err.find(*line) != std::string::npos, line == c.said) << *line << "\n" << err;
  }
}

// The reader thread keeps the same timer in its own loop: with the clock
// moved past it, the turn of the next packet switches, long before the
// reader's sleep in the socket would have ended by itself.
TEST(Scanning, TheReaderThreadSwitchesOnItsTimer) {
  struct ResetClock {
    ResetClock() { Clock::reset(); }
    ~ResetClock() { Clock::reset(); }
  } resetClock;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the switch refused: filtered again" : "switched");
    Clock::reset();
    ScriptedController ctl;
    // The clock jumps past the scan's own enable, which the reader may not
    // have read the answer to yet: with the usual 2 s that command would be
    // given up on, and the scan with it, on a slow machine.
    DeviceOptions options;
    options.commandTimeout = 1min;  // well past the jump, and a broken set-up still ends
    std::atomic<bool> failed{false};
    options.onAdapterFailed = [&failed] { failed = true; };
    std::unique_ptr<Device> device = openDevice(ctl, options);
    ASSERT_TRUE(device);
    std::atomic<int> discovered{0};
    device->handle([&discovered](Peripheral, const Advertisement&, int) { ++discovered; },
                   [](Peripheral, const Status&) {}, [](Peripheral, const Status&) {});
    ASSERT_FALSE(device->init([](Device& d, State) { d.scan({}, false); }));
    EXPECT_EQ(ctl.answer(kOpLeSetScanEnable), (Packet{0x01, 0x01}));
    Clock::advance(Gap::Options{}.unfilteredAfter);
    testing::internal::CaptureStderr();
    ctl.leMeta(kLeAdvertisingReport, {0x01, kAdvNonconnInd, 0x00, 7, 7, 7, 7, 7, 7, 0x00, 0xC0});
    EXPECT_EQ(ctl.answer(kOpLeSetScanEnable), (Packet{0x00, 0x00}));
    EXPECT_EQ(ctl.answer(kOpLeSetScanEnable, {static_cast<std::uint8_t>(refused ? 0x0C : 0x00)}), (Packet{0x01, 0x00}));
    if (refused) {
      EXPECT_EQ(ctl.answer(kOpLeSetScanEnable), (Packet{0x01, 0x01}));
    }
    // Heard once the reader has taken the last answer, which the stop must
    // not overtake.
    ctl.leMeta(kLeAdvertisingReport, {0x01, kAdvNonconnInd, 0x00, 8, 8, 8, 8, 8, 8, 0x00, 0xC0});
    for (int i = 0; i < 20000 && discovered < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(discovered, 2);
    // Still a scan of ours: its stop goes out.
    device->stopScanning();
    EXPECT_EQ(ctl.answer(kOpLeSetScanEnable), (Packet{0x00, 0x00}));
    device.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(failed);
    EXPECT_EQ(err.find("scanning on with the filter.") != std::string::npos, refused) << err;
  }
}

}  // namespace
}  // namespace ble::test
