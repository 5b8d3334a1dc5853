// SPDX-License-Identifier: MIT
// What real controllers do that the emulated ones of the VM test bed never
// do, as the Bluetooth standard allows it or as other raw-HCI hosts have
// reported it of the dongles sailors buy (CSR8510 clones, Realtek RTL8761B
// and BU, Broadcom BCM20702, Intel AX200/AX210, the Raspberry Pi's
// Broadcom/Cypress chip). No radio here: one controller played on the
// scripted controller's socket, with the stack's reader thread, from the
// set-up to the end of the link. Each case: the instrument is found and its
// samples all arrive, once and in order, and the link's end is heard; or the
// set-up ends at once with an error that says why, which the bridge writes
// as its "set-up failed" line before it ends.
//
// Told elsewhere, not again here: a Reset never answered
// (HciCommands.UnansweredCommandTimesOutAndGivesItsCreditBack), credits of 0
// and the NOP that gives room back at HCI alone
// (HciCommands.NoCreditHoldsCommandsBackUntilOneReturns), credit counts
// replaced rather than added (HciCommands.CreditCountIsReplacedNotAdded),
// Number Of Completed Packets that lies, entry by entry (HciAcl, AclQueue),
// malformed events while scanning
// (DeviceTest.PresentsAdvertisementsAndSurvivesMalformedEvents), a Connection
// Complete repeated for the live link and a Hardware Error (DeviceTest), a
// duplicate filter that hides scan responses (Scanning).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/clock.hpp"
#include "ble/device.hpp"
#include "ble/gap.hpp"
#include "ble/gatt_types.hpp"
#include "ble/hci.hpp"
#include "ble/l2cap.hpp"
#include "heard.hpp"
#include "scripted_controller.hpp"

namespace ble::test {
namespace {

using namespace std::chrono_literals;

const PeerAddress kInstrument{{0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}, 0x01};
const PeerAddress kNeighbour{{0x07, 0x07, 0x07, 0x07, 0x07, 0x07}, 0x00};
const PeerAddress kStranger{{0x09, 0x09, 0x09, 0x09, 0x09, 0x09}, 0x01};
constexpr std::uint32_t kSamples = 40;

// Events a controller sends unasked, at any time.
const Packet kVendorEvent = {kH4Event, 0xFF, 0x03, 0x2C, 0x01, 0x00};
const Packet kEventZero = {kH4Event, 0x00, 0x00};
const Packet kUnknownEvent = {kH4Event, 0x48, 0x02, 0x12, 0x34};          // a code no revision has used yet
const Packet kUnknownLeSubevent = {kH4Event, kEvLeMeta, 0x03, 0x7F, 0x00, 0x00};
const Packet kStrayCommandComplete = {kH4Event, kEvCommandComplete, 0x04, 0x01, 0x14, 0x0C, 0x00};  // Read Local Name, never asked
const Packet kCompletedForAStranger = {kH4Event, kEvNumberOfCompletedPackets, 0x05, 0x01, 0x23, 0x0A, 0x01, 0x00};

// LE events the mask did not ask for, once the link is up (the controller's
// own procedures): Data Length Change, Channel Selection Algorithm, PHY Update
// Complete.
Packet unaskedLeEvents(std::uint16_t handle) {
  return cat({{kH4Event, kEvLeMeta, 0x0B, 0x07}, u16(handle), u16(251), u16(2120), u16(251), u16(2120),
              {kH4Event, kEvLeMeta, 0x04, 0x14}, u16(handle), {0x01},
              {kH4Event, kEvLeMeta, 0x06, 0x0C, 0x00}, u16(handle), {0x02, 0x02}});
}

enum class Reporting { OneReportAnEvent, Batched };
enum class Credits { One, Three, ZeroThenNop };
enum class Completions { Each, OverReported, WithStrangers };
enum class LegacyScan { Taken, RefusedUntilReset, RefusedAlways };

enum class Noise { None, AnyTime, Strays };

// What LE Read Buffer Size says; 0 and 0 send the host to the BR/EDR
// buffers, 1021 bytes 8 deep.
struct Buffers {
  std::uint16_t mtu = 251;
  std::uint8_t packets = 1;
};

struct Case {
  const char* name;
  Buffers buffers = {};
  Credits credits = Credits::One;
  std::uint8_t resetStatus = kHciSuccess;
  Clock::duration resetTakes = {};
  LegacyScan legacy = LegacyScan::Taken;
  Reporting reporting = Reporting::OneReportAnEvent;
  bool scanStopRefused = false;
  std::uint8_t connectionEvent = kLeConnectionComplete;
  std::uint16_t handle = 0x0040;
  Completions completions = Completions::Each;
  Noise noise = Noise::None;        // before every answer and between the link's packets
  bool unaskedLeEvents = false;
  bool fragmented = false;          // each notification in two ACL fragments
  std::uint8_t endReason = kHciRemoteUserTerminatedConnection;
  const char* setupError = "";      // the set-up fails so; "" when the run streams
};

// Counts what the host has at the controller against what the controller
// granted (commands and ACL buffers): the host may never have more.
struct Granted {
  int commands = 1;  // until the controller first says otherwise
  std::size_t buffers = 0;
  std::size_t aclInFlight = 0;
  std::vector<std::string> faults;
};

// One controller with the case's ways, answering the host on a thread of its
// own until stopped, and the instrument on the far side of its radio: it
// advertises once scanning is on, connects when asked, answers the ATT MTU
// exchange and the write of its client configuration, then notifies the
// numbered samples and ends the link.
class Controller {
 public:
  explicit Controller(const Case& c) : c_(c) {
    granted_.buffers = c.buffers.packets ? c.buffers.packets : kSharedPackets;
    if (c.noise == Noise::AnyTime) noise_ = {kVendorEvent, kEventZero};
    if (c.noise == Noise::Strays)
      noise_ = {kVendorEvent, kEventZero, kUnknownEvent, kUnknownLeSubevent, kStrayCommandComplete, kCompletedForAStranger};
  }
  ~Controller() { stop(); }

  int hostFd() { return ctl_.takeHostFd(); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return granted_.faults;
  }

 private:
  void run() {
    bool nopOwed = false;
    while (!stopping_) {
      std::optional<Packet> p = ctl_.poll(10ms);
      if (!p) {
        if (nopOwed) {
          nopOwed = false;
          answerWith(0x0000, {}, 1);  // room for a command, answering nothing
        }
        continue;
      }
      if (p->empty()) return;
      if ((*p)[0] == kH4Command && p->size() >= 4) {
        {
          std::lock_guard lock(mutex_);
          if (--granted_.commands < 0)
            granted_.faults.push_back("command " + hex16(le16(*p, 1)) + " beyond the controller's room");
        }
        nopOwed = command(le16(*p, 1), Bytes(*p).subspan(4)) || nopOwed;
      } else if ((*p)[0] == kH4Acl && p->size() >= 5) {
        acl(Bytes(*p).subspan(1));
      }
    }
  }

  void noise() {
    for (Packet n : noise_) {
      if (n[1] == kEvCommandComplete) {
        // A stray one still says how much room there is, as this
        // controller's every answer does.
        n[3] = credits();
        std::lock_guard lock(mutex_);
        granted_.commands = credits();
      }
      ctl_.send(n);
    }
  }

  std::uint8_t credits() const {
    return c_.credits == Credits::Three ? 3 : c_.credits == Credits::ZeroThenNop ? 0 : 1;
  }
  void answerWith(std::uint16_t opcode, const Packet& returned, std::uint8_t credits) {
    {
      std::lock_guard lock(mutex_);
      granted_.commands = credits;
    }
    ctl_.commandComplete(opcode, returned, credits);
  }
  void statusWith(std::uint16_t opcode, std::uint8_t status) {
    {
      std::lock_guard lock(mutex_);
      granted_.commands = credits();
    }
    ctl_.commandStatus(opcode, status, credits());
  }

  // True when the answer left the host no room (a NOP is owed).
  bool command(std::uint16_t opcode, Bytes params) {
    noise();
    const bool legacyRefused = c_.legacy == LegacyScan::RefusedAlways ||
                               (c_.legacy == LegacyScan::RefusedUntilReset && !reset_);
    const std::uint8_t disallowed = 0x0C;
    Packet returned = {0x00};
    switch (opcode) {
      case kOpReset:
        Clock::advance(c_.resetTakes);  // the stack's command timeout runs on this clock
        returned = {c_.resetStatus};
        reset_ = c_.resetStatus == kHciSuccess;
        break;
      case kOpReadLocalVersionInformation:
        returned = ScriptedController::Setup{}.version;
        break;
      case kOpReadLocalSupportedFeatures:
        returned = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x00, 0x00, 0x00};
        break;
      case kOpLeReadBufferSize:
        returned = cat({{0x00}, u16(c_.buffers.mtu), {c_.buffers.packets}});
        break;
      case kOpReadBufferSize:
        returned = cat({{0x00}, u16(kSharedMtu), {0x40}, u16(kSharedPackets), u16(0)});
        break;
      case kOpReadBdAddr:
        returned = {0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00};
        break;
      case kOpLeSetScanParameters:
        if (legacyRefused) returned = {disallowed};
        break;
      case kOpLeSetScanEnable: {
        const bool on = !params.empty() && params[0] == 0x01;
        if (legacyRefused || (!on && c_.scanStopRefused)) returned = {disallowed};
        answerWith(opcode, returned, credits());
        if (on && !legacyRefused) advertise();
        return credits() == 0;
      }
      case kOpLeCreateConnection:
        statusWith(opcode, 0x00);
        noise();
        connect();
        return credits() == 0;
      case kOpDisconnect:
        statusWith(opcode, 0x00);
        ctl_.event(kEvDisconnectionComplete, cat({{0x00}, u16(c_.handle), {0x16}}));
        return credits() == 0;
      default:
        break;
    }
    answerWith(opcode, returned, credits());
    return credits() == 0;
  }

  static Packet report(std::uint8_t type, const PeerAddress& a, const Packet& data) {
    return cat({{type, a.type}, Packet(a.value.begin(), a.value.end()), {static_cast<std::uint8_t>(data.size())},
                data, {0xC4}});
  }
  void reports(std::initializer_list<Packet> batch) {
    Packet params = {static_cast<std::uint8_t>(batch.size())};
    for (const Packet& r : batch) params.insert(params.end(), r.begin(), r.end());
    ctl_.leMeta(kLeAdvertisingReport, params);
  }
  // Scannable advertisers each followed by their scan responses; in batches,
  // the instrument's between others' and its scan response in a later event.
  void advertise() {
    const Packet flags = {0x02, 0x01, 0x06};
    const Packet neighbour = report(kAdvNonconnInd, kNeighbour, cat({{0x06, 0x09}, text("Other")}));
    const Packet stranger = report(kAdvInd, kStranger, flags);
    const Packet strangerResponse = report(kScanRsp, kStranger, cat({{0x09, 0x09}, text("Skyvanex")}));
    const Packet instrument = report(kAdvInd, kInstrument, flags);
    const Packet instrumentResponse = report(kScanRsp, kInstrument, cat({{0x09, 0x09}, text("Skyvaner")}));
    if (c_.reporting == Reporting::Batched) {
      reports({neighbour, instrument, stranger});
      noise();
      reports({strangerResponse, instrumentResponse});
      return;
    }
    for (const Packet& r : {neighbour, stranger, strangerResponse, instrument, instrumentResponse}) {
      reports({r});
      noise();
    }
  }

  void connect() {
    Packet event = cat({{0x00}, u16(c_.handle), {0x00, kInstrument.type},
                        Packet(kInstrument.value.begin(), kInstrument.value.end())});
    if (c_.connectionEvent != kLeConnectionComplete)  // the local and the peer's resolvable private address
      event = cat({event, {0x52, 0x51, 0x50, 0x4F, 0x4E, 0x4D, 0x62, 0x61, 0x60, 0x5F, 0x5E, 0x5D}});
    event = cat({event, u16(6), u16(0), u16(10), {0x00}});
    if (c_.connectionEvent == kLeEnhancedConnectionCompleteV2) event = cat({event, {0xFF}, u16(0xFFFF)});
    ctl_.leMeta(c_.connectionEvent, event);
    if (c_.unaskedLeEvents) ctl_.send(unaskedLeEvents(c_.handle));
  }

  Packet aclHeader(std::uint8_t pb, std::size_t length) const {
    return cat({u16(static_cast<std::uint16_t>((c_.handle & 0x0FFF) | pb << 12)), u16(static_cast<std::uint16_t>(length))});
  }
  void toHost(const Packet& att) {
    const Packet frame = cat({u16(static_cast<std::uint16_t>(att.size())), u16(kCidAtt), att});
    if (!c_.fragmented) {
      ctl_.acl(cat({aclHeader(0x2, frame.size()), frame}));
      return;
    }
    const std::size_t first = frame.size() / 2;
    ctl_.acl(cat({aclHeader(0x2, first), Packet(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(first))}));
    noise();
    ctl_.acl(cat({aclHeader(0x1, frame.size() - first), Packet(frame.begin() + static_cast<std::ptrdiff_t>(first), frame.end())}));
  }

  void completed(std::size_t n) {
    Packet entries = cat({u16(c_.handle), u16(static_cast<std::uint16_t>(n + (c_.completions == Completions::OverReported ? 5 : 0)))});
    std::uint8_t count = 1;
    if (c_.completions == Completions::WithStrangers) {
      entries = cat({u16(0x0ABC), u16(3), entries, u16(0x0EEE), u16(1)});
      count = 3;
    }
    ctl_.event(kEvNumberOfCompletedPackets, cat({{count}, entries}));
  }

  // The host's ACL packets: each buffer is given back once the controller
  // has as many as it has room for, or the host is quiet; then the request
  // it completes is answered.
  void acl(Bytes packet) {
    Reader r(packet);
    const std::uint16_t handle = *r.u16() & 0x0FFF;
    const std::size_t length = *r.u16();
    {
      std::lock_guard lock(mutex_);
      if (handle != c_.handle) granted_.faults.push_back("ACL for handle " + hex16(handle));
      if (length > (c_.buffers.packets ? c_.buffers.mtu : kSharedMtu))
        granted_.faults.push_back("ACL packet of " + std::to_string(length) + " bytes");
      if (++granted_.aclInFlight > granted_.buffers)
        granted_.faults.push_back(std::to_string(granted_.aclInFlight) + " ACL packets in " +
                                  std::to_string(granted_.buffers) + " buffers");
    }
    pending_.insert(pending_.end(), packet.begin() + 4, packet.end());
    std::size_t inFlight;
    {
      std::lock_guard lock(mutex_);
      inFlight = granted_.aclInFlight;
    }
    if (inFlight < granted_.buffers && !ctl_.quiet()) return;
    completed(inFlight);
    {
      std::lock_guard lock(mutex_);
      granted_.aclInFlight = 0;
    }
    // Whole frames from the host: basic L2CAP on the ATT channel.
    while (pending_.size() >= 4 && pending_.size() >= 4u + le16(pending_, 0)) {
      const std::size_t frame = 4u + le16(pending_, 0);
      const Packet att(pending_.begin() + 4, pending_.begin() + static_cast<std::ptrdiff_t>(frame));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frame));
      if (att.empty()) continue;
      if (att[0] == 0x02) {  // Exchange MTU
        toHost({0x03, 0xF7, 0x00});
      } else if (att[0] == 0x12) {  // the write of the client configuration
        toHost({0x13});
        stream();
      } else {
        toHost({0x01, att[0], 0x00, 0x00, 0x06});  // request not supported
      }
    }
  }

  void stream() {
    for (std::uint32_t i = 0; i < kSamples; ++i) {
      // Handle Value Notification of the wind value (handle 6): a sequence
      // number, then padding past one 27-byte buffer.
      Packet value = cat({{0x1B}, u16(6), u16(static_cast<std::uint16_t>(i)), u16(0), Packet(24, 0xA5)});
      toHost(value);
      noise();
    }
    ctl_.event(kEvDisconnectionComplete, cat({{0x00}, u16(c_.handle), {c_.endReason}}));
  }

  static constexpr std::uint16_t kSharedMtu = 1021;
  static constexpr std::uint16_t kSharedPackets = 8;
  const Case& c_;
  std::vector<Packet> noise_;
  ScriptedController ctl_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool reset_ = false;
  Packet pending_;
  std::mutex mutex_;
  Granted granted_;
};

void play(const Case& c) {
  struct ResetClock {
    ResetClock() { Clock::reset(); }
    ~ResetClock() { Clock::reset(); }
  } resetClock;
  Controller controller(c);
  const int fd = controller.hostFd();
  controller.start();
  DeviceOptions options;
  options.commandTimeout = 2000ms;  // the stack's own
  Heard heard;
  options.onAdapterFailed = [&] { heard.add("adapter failed"); };
  Result<std::unique_ptr<Device>> opened = Device::openOnSocket(fd, "hci0", options);
  if (*c.setupError) {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, c.setupError);
    controller.stop();
    EXPECT_EQ(controller.faults(), std::vector<std::string>{});
    return;
  }
  ASSERT_TRUE(opened) << opened.error().text;
  std::unique_ptr<Device> device = std::move(*opened);

  std::mutex samplesMutex;
  std::vector<std::uint32_t> samples;
  std::string subscribed = "(not yet)";  // on the connected handler's thread, before or after the samples
  device->handle(
      [&](Peripheral p, const Advertisement& a, int) {
        heard.add("discovered " + a.LocalName);
        if (a.LocalName != "Skyvaner") return;
        p.device().stopScanning();
        p.device().connect(p);
      },
      [&](Peripheral p, const Status&) {
        heard.add("connected " + p.address().toString());
        if (Status s = p.setMtu(500)) heard.add("mtu: " + s->text);
        Characteristic wind;
        wind.uuid = Uuid::from16(0xCC91);
        wind.properties = kPropertyNotify;
        wind.declarationHandle = 5;
        wind.valueHandle = 6;
        wind.endHandle = 8;
        wind.descriptors = {Descriptor{Uuid::from16(0x2902), 8}};
        Status s = p.setNotifyValue(wind, [&](const Characteristic&, Bytes value, const Status&) {
          std::lock_guard lock(samplesMutex);
          samples.push_back(value.size() >= 4 ? le16(value, 0) | static_cast<std::uint32_t>(le16(value, 2)) << 16
                                              : 0xFFFFFFFF);
        });
        std::lock_guard lock(samplesMutex);
        subscribed = s ? s->text : "ok";
      },
      [&](Peripheral, const Status& err) { heard.add("disconnected: " + (err ? err->text : "")); });
  ASSERT_FALSE(device->init([](Device& d, State s) {
    if (s == State::PoweredOn) d.scan({}, false);
  }));
  EXPECT_TRUE(heard.waitFor("disconnected: ")) << testing::PrintToString(heard.lines());
  controller.stop();
  device.reset();  // the connected handler's thread has returned

  std::vector<std::uint32_t> want(kSamples);
  for (std::uint32_t i = 0; i < kSamples; ++i) want[i] = i;
  std::lock_guard lock(samplesMutex);
  EXPECT_EQ(samples, want);
  EXPECT_EQ(subscribed, "ok");
  const std::vector<std::string> lines = heard.lines();
  const std::vector<std::string> wantLines = {
      "discovered Other", "discovered Skyvanex", "discovered Skyvaner", "connected 00:AA:01:01:00:01",
      "disconnected: " + hciErrorText(c.endReason)};
  EXPECT_EQ(lines, wantLines);
  EXPECT_EQ(controller.faults(), std::vector<std::string>{});
}

TEST(RealControllers, FoundAndStreamedOrEndedAtOnceTable) {
  const Case cases[] = {
      {.name = "as the emulated controllers behave"},
      {.name = "LE Enhanced Connection Complete, not asked for (an RTL8761BU)",
       .connectionEvent = kLeEnhancedConnectionComplete},
      {.name = "LE Enhanced Connection Complete v2", .connectionEvent = kLeEnhancedConnectionCompleteV2},
      {.name = "connection handle 0x0000", .connectionEvent = kLeEnhancedConnectionComplete, .handle = 0x0000},
      {.name = "several reports in one advertising report event", .reporting = Reporting::Batched},
      {.name = "scan stop refused: command disallowed", .scanStopRefused = true},
      {.name = "room for three commands in every answer", .credits = Credits::Three},
      {.name = "room for none, then a NOP Command Complete", .credits = Credits::ZeroThenNop},
      {.name = "Reset answered after 1.5 s", .resetTakes = 1500ms},
      {.name = "27-byte LE buffers, two deep", .buffers = {27, 2}, .fragmented = true},
      {.name = "27-byte LE buffers, three deep", .buffers = {27, 3}},
      {.name = "no LE buffers of its own: ACL shares BR/EDR's", .buffers = {0, 0}},
      {.name = "Number Of Completed Packets over-reports", .buffers = {27, 2},
       .completions = Completions::OverReported},
      {.name = "Number Of Completed Packets names handles not ours", .completions = Completions::WithStrangers},
      {.name = "vendor events and event code 0x00 at any time", .noise = Noise::AnyTime},
      {.name = "stray and unknown events between fragments, the batch, the credits",
       .credits = Credits::ZeroThenNop, .reporting = Reporting::Batched, .noise = Noise::Strays, .fragmented = true},
      {.name = "LE events not asked for once the link is up", .unaskedLeEvents = true},
      {.name = "the controller ends the link itself: connection terminated by local host",
       .endReason = 0x16},
      {.name = "legacy scan commands refused until a Reset (another host used the extended ones)",
       .legacy = LegacyScan::RefusedUntilReset},
      {.name = "legacy scan commands refused even after the Reset", .legacy = LegacyScan::RefusedAlways,
       .setupError = "LE Set Scan Parameters: command 0x200b failed: command disallowed (0x0c)"},
      {.name = "Reset unknown: the maker's boot state, no firmware", .resetStatus = kHciUnknownCommand,
       .setupError = "Reset: command 0x0c03 failed: unknown HCI command (0x01): the controller is not running its "
                     "firmware"},
      {.name = "Reset refused otherwise", .resetStatus = 0x03,
       .setupError = "Reset: command 0x0c03 failed: hardware failure (0x03)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    play(c);
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace ble::test
