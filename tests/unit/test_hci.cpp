#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ble/hci.hpp"
#include "scripted_controller.hpp"

namespace ble::test {
namespace {

using namespace std::chrono_literals;

// Results as text, so tests compare one value (and futures carry a string).
std::string describe(const Result<std::vector<std::uint8_t>>& r) {
  if (!r) return r.error().text;
  std::string out = "ok";
  for (std::uint8_t b : *r) {
    out += ' ';
    out += hex8(b);
  }
  return out;
}

// Runs a blocking call on another thread while the test plays the controller.
template <class F>
std::future<std::string> later(F f) {
  return std::async(std::launch::async, [f] { return describe(f()); });
}

TEST(HciSetup, ResetsAndConfiguresTheController) {
  struct Case {
    const char* name;
    std::uint8_t features4;
    Packet leBuffer;      // LE Read Buffer Size return parameters
    bool dualMode;        // Write LE Host Support expected
    bool shared;          // Read Buffer Size expected
    std::uint16_t mtu;
    std::size_t credits;
  };
  const Case cases[] = {
      {"LE only, own buffers", 0x60, {0x00, 0xFB, 0x00, 0x04}, false, false, 251, 4},
      {"dual mode, no LE buffers", 0x40, {0x00, 0x00, 0x00, 0x00}, true, true, 1021, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController ctl;
    HciHost host(ctl.takeHostFd());
    std::thread script([&] {
      EXPECT_EQ(ctl.answer(kOpReset), Packet{});
      ctl.answer(kOpReadLocalSupportedFeatures, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, c.features4, 0x00, 0x00, 0x00});
      EXPECT_EQ(ctl.answer(kOpSetEventMask), (Packet{0x90, 0x88, 0x00, 0x02, 0x00, 0x80, 0x00, 0x20}));
      if (c.dualMode) {
        EXPECT_EQ(ctl.answer(kOpWriteLeHostSupport), (Packet{0x01, 0x00}));
      }
      EXPECT_EQ(ctl.answer(kOpLeSetEventMask), (Packet{0x27, 0, 0, 0, 0, 0, 0, 0}));
      ctl.answer(kOpLeReadBufferSize, c.leBuffer);
      if (c.shared) ctl.answer(kOpReadBufferSize, {0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x00, 0x00});
      ctl.answer(kOpReadBdAddr, {0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00});
      EXPECT_EQ(ctl.answer(kOpLeSetScanParameters), (Packet{0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}));
    });
    Status s = host.hci.setup();
    script.join();
    ASSERT_FALSE(s) << s->text;
    ControllerInfo info = host.hci.controller();
    EXPECT_EQ(info.address, (std::array<std::uint8_t, 6>{0x00, 0x00, 0x00, 0x01, 0xAA, 0x00}));
    EXPECT_EQ(info.sharedBuffers, c.shared);
    EXPECT_EQ(host.hci.aclMtu(), c.mtu);
    EXPECT_EQ(host.hci.aclFree(), c.credits);
  }
}

TEST(HciSetup, RefusesAControllerWithoutLe) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd());
  std::thread script([&] {
    ctl.answer(kOpReset);
    ctl.answer(kOpReadLocalSupportedFeatures, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
  });
  Status s = host.hci.setup();
  script.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "does not support LE");
  EXPECT_TRUE(ctl.quiet());
}

// The raw channel shares the controller with whoever had it before: it is
// reset first all the same. A step the controller refuses is named.
TEST(HciSetup, ResetsFirstOnTheRawChannelAndNamesTheRefusedStep) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), {}, /*rawChannel=*/true);
  std::thread script([&] {
    ctl.answer(kOpReset);
    ctl.answer(kOpReadLocalSupportedFeatures, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x00, 0x00, 0x00});
    ctl.answer(kOpSetEventMask);
    ctl.answer(kOpLeSetEventMask);
    ctl.answer(kOpLeReadBufferSize, {0x00, 0xFB, 0x00, 0x04});
    ctl.answer(kOpReadBdAddr, {0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00});
    ctl.answer(kOpLeSetScanParameters, {0x12});
  });
  Status s = host.hci.setup();
  script.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "LE Set Scan Parameters: command 0x200b failed: invalid HCI command parameters (0x12)");
}

TEST(HciCommands, ErrorNamesTable) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x08, "connection timeout (0x08)"},
      {0x13, "remote user terminated connection (0x13)"},
      {0x16, "connection terminated by local host (0x16)"},
      {0x3E, "connection failed to be established (0x3e)"},
      {0x45, "packet too long (0x45)"},
      {0x46, "reserved error (0x46)"},
      {0xFF, "reserved error (0xff)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(hciErrorText(code), text);
}

TEST(HciCommands, NoCreditHoldsCommandsBackUntilOneReturns) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), Hci::Options{500ms});
  auto first = later([&] { return host.hci.command(kOpReadBdAddr, {}); });
  ctl.expectCommand(kOpReadBdAddr);
  ctl.commandComplete(kOpReadBdAddr, {0x00, 1, 2, 3, 4, 5, 6}, /*credits=*/0);
  EXPECT_EQ(first.get(), "ok 0x00 0x01 0x02 0x03 0x04 0x05 0x06");

  // Never sent, so it ends without the controller seeing it.
  EXPECT_EQ(describe(host.hci.command(kOpReadBufferSize, {})), "command 0x1005 timed out");
  EXPECT_TRUE(ctl.quiet());

  ctl.commandComplete(0x0000, {}, /*credits=*/1);  // room again, answering nothing
  auto next = later([&] { return host.hci.command(kOpLeReadBufferSize, {}); });
  ctl.answer(kOpLeReadBufferSize, {0x00, 0x1B, 0x00, 0x02});
  EXPECT_EQ(next.get(), "ok 0x00 0x1b 0x00 0x02");
}

TEST(HciCommands, UnansweredCommandTimesOutAndGivesItsCreditBack) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), Hci::Options{100ms});
  auto lost = later([&] { return host.hci.command(kOpReset, {}); });
  ctl.expectCommand(kOpReset);
  EXPECT_EQ(lost.get(), "command 0x0c03 timed out");

  auto next = later([&] { return host.hci.request(kOpReadBdAddr, {}); });
  ctl.answer(kOpReadBdAddr, {0x00, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(next.get(), "ok 0x00 0x01 0x02 0x03 0x04 0x05 0x06");
  // A late answer to the timed-out command finds nobody and harms nothing.
  ctl.commandComplete(kOpReset, {0x00});
  auto after = later([&] { return host.hci.request(kOpReset, {}); });
  ctl.answer(kOpReset, {0x00});
  EXPECT_EQ(after.get(), "ok 0x00");
}

// The count in each Command Complete is the controller's room now, not more
// room on top of what we counted.
TEST(HciCommands, CreditCountIsReplacedNotAdded) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), Hci::Options{2000ms});
  for (int i = 0; i < 3; ++i) ctl.commandComplete(0x0000, {}, /*credits=*/1);
  // Answered after the three, so they have all been taken when it returns.
  auto barrier = later([&] { return host.hci.command(kOpReset, {}); });
  ctl.answer(kOpReset, {0x00});
  ASSERT_EQ(barrier.get(), "ok 0x00");

  auto r1 = later([&] { return host.hci.command(kOpReadBdAddr, {}); });
  auto r2 = later([&] { return host.hci.command(kOpReadBufferSize, {}); });
  Packet first = ctl.receive();
  EXPECT_TRUE(ctl.quiet());  // room for one, not for four
  ASSERT_GE(first.size(), 3u);
  const std::uint16_t opcode = static_cast<std::uint16_t>(first[1] | first[2] << 8);
  const std::uint16_t other = opcode == kOpReadBdAddr ? kOpReadBufferSize : kOpReadBdAddr;
  ctl.commandComplete(opcode, {0x00, 1, 2, 3, 4, 5, 6, 7}, /*credits=*/1);
  ctl.answer(other, {0x00, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(r1.get().substr(0, 7), "ok 0x00");
  EXPECT_EQ(r2.get().substr(0, 7), "ok 0x00");
}

// A command waiting its turn behind others is not timed out while the
// controller keeps taking them; posted commands are never dropped for lack
// of room, and an update still queued gives way to a newer one for its link.
TEST(HciCommands, QueuedCommandsWaitTheirTurn) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), Hci::Options{300ms});
  constexpr int kReplies = 100;
  for (int i = 0; i < kReplies; ++i)
    host.hci.postAnswer(kOpLeRemoteConnectionParameterRequestReply, cat({u16(0x0040), u16(static_cast<std::uint16_t>(i))}));
  const Packet update1 = cat({u16(0x0040), u16(24)}), update2 = cat({u16(0x0040), u16(40)});
  host.hci.postSupersedingAnswer(kOpLeConnectionUpdate, update1);
  host.hci.postSupersedingAnswer(kOpLeConnectionUpdate, update2);
  host.hci.post(kOpDisconnect, Packet{0x40, 0x00, 0x13});
  auto own = later([&] { return host.hci.command(kOpReadBdAddr, {}); });
  // Slower in all than one timeout, each answered well within it.
  for (int i = 0; i < kReplies; ++i) {
    EXPECT_EQ(ctl.expectCommand(kOpLeRemoteConnectionParameterRequestReply),
              cat({u16(0x0040), u16(static_cast<std::uint16_t>(i))}));
    if (i % 10 == 0) std::this_thread::sleep_for(30ms);
    ctl.commandComplete(kOpLeRemoteConnectionParameterRequestReply, {0x00, 0x40, 0x00});
  }
  EXPECT_EQ(ctl.expectCommand(kOpLeConnectionUpdate), update2);
  ctl.commandStatus(kOpLeConnectionUpdate);
  EXPECT_EQ(ctl.expectCommand(kOpDisconnect), (Packet{0x40, 0x00, 0x13}));
  ctl.commandStatus(kOpDisconnect);
  ctl.answer(kOpReadBdAddr, {0x00, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(own.get(), "ok 0x00 0x01 0x02 0x03 0x04 0x05 0x06");
}

// A posted command the controller takes and never answers is given up on by
// the reader's tick, so the commands behind it still go out.
TEST(HciCommands, UnansweredPostedCommandDoesNotHoldUpTheQueue) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), Hci::Options{100ms});
  host.hci.post(kOpLeCreateConnectionCancel, {});
  host.hci.post(kOpDisconnect, Packet{0x40, 0x00, 0x13});
  ctl.expectCommand(kOpLeCreateConnectionCancel);
  EXPECT_EQ(ctl.expectCommand(kOpDisconnect), (Packet{0x40, 0x00, 0x13}));
}

TEST(HciCommands, ResultsFindTheirCallersByOpcode) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd());
  auto warmup = later([&] { return host.hci.command(kOpReset, {}); });
  ctl.expectCommand(kOpReset);
  ctl.commandComplete(kOpReset, {0x00}, /*credits=*/2);
  EXPECT_EQ(warmup.get(), "ok 0x00");

  const Packet enable = {1, 1}, create25(25, 0);
  auto scan = later([&] { return host.hci.command(kOpLeSetScanEnable, enable); });
  auto create = later([&] { return host.hci.request(kOpLeCreateConnection, create25); });
  ctl.receive();
  ctl.receive();
  // Answered in the other order, one with a Command Status.
  ctl.commandStatus(kOpLeCreateConnection, 0x0C);
  ctl.commandComplete(kOpLeSetScanEnable, {0x00, 0x42});
  EXPECT_EQ(scan.get(), "ok 0x00 0x42");
  EXPECT_EQ(create.get(), "command 0x200d failed: command disallowed (0x0c)");
}

// The reader handles packets in order, so once a command's answer is back,
// every event sent before it has been taken.
void barrier(ScriptedController& ctl, Hci& hci) {
  auto r = later([&] { return hci.command(kOpReadBdAddr, {}); });
  ctl.answer(kOpReadBdAddr, {0x00, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.get(), "ok 0x00 0x01 0x02 0x03 0x04 0x05 0x06");
}

TEST(HciAcl, CreditsComeBackOnlyForPacketsInFlight) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd());
  std::thread script([&] { ctl.playSetup({.leMtu = 27, .lePackets = 2}); });
  ASSERT_FALSE(host.hci.setup());
  script.join();
  host.hci.linkOpened(0x0040);

  const Packet payload = {0x03, 0x00, 0x04, 0x00, 0x02, 0xF4, 0x01};
  ASSERT_FALSE(host.hci.sendAcl(0x0040, 0x00, payload));
  ASSERT_FALSE(host.hci.sendAcl(0x0040, 0x01, payload));
  ctl.expectAcl(cat({{0x40, 0x00, 0x07, 0x00}, payload}));
  ctl.expectAcl(cat({{0x40, 0x10, 0x07, 0x00}, payload}));
  EXPECT_EQ(host.hci.aclFree(), 0u);
  EXPECT_TRUE(host.hci.sendAcl(0x0040, 0x00, Packet(28, 0)));  // longer than the buffer

  struct Step {
    const char* name;
    Packet params;  // Number Of Completed Packets parameters
    std::size_t free;
  };
  const Step steps[] = {
      {"unknown handle", {0x01, 0x41, 0x00, 0x01, 0x00}, 0},
      {"count disagrees with length", {0x02, 0x40, 0x00, 0x01, 0x00}, 0},
      {"one back", {0x01, 0x40, 0x00, 0x01, 0x00}, 1},
      {"more than sent", {0x02, 0x41, 0x00, 0x05, 0x00, 0x40, 0x00, 0x05, 0x00}, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ctl.event(kEvNumberOfCompletedPackets, step.params);
    barrier(ctl, host.hci);
    EXPECT_EQ(host.hci.aclFree(), step.free);
  }

}

TEST(HciAcl, PacketsWaitForBuffersInOrderWithoutBlocking) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd());
  std::thread script([&] { ctl.playSetup({.leMtu = 27, .lePackets = 1}); });
  ASSERT_FALSE(host.hci.setup());
  script.join();
  host.hci.linkOpened(0x0040);

  const Packet first = {0x01, 0x00, 0x04, 0x00, 0x1E};
  const Packet second = {0x01, 0x00, 0x04, 0x00, 0x1F};
  const Packet third = {0x01, 0x00, 0x04, 0x00, 0x20};
  // One buffer: the first goes out, the others wait without holding us up.
  ASSERT_FALSE(host.hci.sendAcl(0x0040, 0x00, first));
  ASSERT_FALSE(host.hci.sendAcl(0x0040, 0x00, second));
  ASSERT_FALSE(host.hci.sendAcl(0x0040, 0x00, third));
  ctl.expectAcl(cat({{0x40, 0x00, 0x05, 0x00}, first}));
  EXPECT_EQ(host.hci.aclFree(), 0u);

  // Each returned buffer lets the next one out, in order.
  ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
  ctl.expectAcl(cat({{0x40, 0x00, 0x05, 0x00}, second}));
  ctl.event(kEvNumberOfCompletedPackets, {0x01, 0x40, 0x00, 0x01, 0x00});
  ctl.expectAcl(cat({{0x40, 0x00, 0x05, 0x00}, third}));

  // A closed link's waiting packets are dropped and its credits come back.
  ASSERT_FALSE(host.hci.sendAcl(0x0040, 0x00, first));
  host.hci.linkClosed(0x0040);
  EXPECT_EQ(host.hci.aclFree(), 1u);
  EXPECT_EQ(host.hci.sendAcl(0x0040, 0x00, first)->text, "disconnected");
  barrier(ctl, host.hci);  // nothing but the barrier's command reached the controller
}

TEST(HciEvents, DecoderChecksEveryLength) {
  struct Case {
    const char* name;
    Packet packet;
    bool ok;
    std::size_t kind;  // index into Event when ok
  };
  const Packet connectionComplete = {0x01, 0x00, 0x40, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6,
                                     0x06, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00};
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"code only", {0x0E}, false, 0},
      {"command complete", {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, true, 0},
      {"length beyond the packet", {0x0E, 0x05, 0x01, 0x03, 0x0C, 0x00}, false, 0},
      {"length short of the packet", {0x0E, 0x03, 0x01, 0x03, 0x0C, 0x00}, false, 0},
      {"command complete without opcode", {0x0E, 0x02, 0x01, 0x03}, false, 0},
      {"command status", {0x0F, 0x04, 0x00, 0x01, 0x0D, 0x20}, true, 1},
      {"short command status", {0x0F, 0x03, 0x00, 0x01, 0x0D}, false, 0},
      {"disconnection complete", {0x05, 0x04, 0x00, 0x40, 0x00, 0x13}, true, 2},
      {"completed packets", {0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00}, true, 3},
      {"completed packets, count too high", {0x13, 0x05, 0x02, 0x40, 0x00, 0x01, 0x00}, false, 0},
      {"completed packets, none", {0x13, 0x01, 0x00}, true, 3},
      {"LE connection complete", cat({{0x3E, 0x13}, connectionComplete}), true, 5},
      {"LE connection complete, truncated",
       cat({{0x3E, 0x12}, Packet(connectionComplete.begin(), connectionComplete.end() - 1)}), false, 0},
      {"LE meta without subevent", {0x3E, 0x00}, false, 0},
      {"advertising report", {0x3E, 0x02, 0x02, 0x00}, true, 6},
      {"parameter request", {0x3E, 0x0B, 0x06, 0x40, 0x00, 6, 0, 6, 0, 0, 0, 10, 0}, true, 8},
      {"parameter request, short", {0x3E, 0x0A, 0x06, 0x40, 0x00, 6, 0, 6, 0, 0, 0, 10}, false, 0},
      {"connection update complete", {0x3E, 0x0A, 0x03, 0x00, 0x40, 0x00, 6, 0, 0, 0, 10, 0}, true, 7},
      {"unknown subevent", {0x3E, 0x01, 0x7F}, true, 9},
      {"unknown event", {0xFF, 0x01, 0x00}, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Event> e = decodeEvent(c.packet);
    ASSERT_EQ(e.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(e->index(), c.kind);
    }
  }
}

}  // namespace
}  // namespace ble::test
