// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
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
      EXPECT_EQ(ctl.answer(kOpReadLocalVersionInformation, ScriptedController::Setup{}.version), Packet{});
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
    EXPECT_TRUE(info.le);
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
    ctl.answer(kOpReadLocalVersionInformation, ScriptedController::Setup{}.version);
    ctl.answer(kOpReadLocalSupportedFeatures, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
  });
  Status s = host.hci.setup();
  script.join();
  ASSERT_FALSE(s) << s->text;
  EXPECT_FALSE(host.hci.controller().le);
  EXPECT_TRUE(ctl.quiet());  // nothing set up on it
}

// The raw channel shares the controller with whoever had it before: it is
// reset first all the same. A step the controller refuses is named.
TEST(HciSetup, ResetsFirstOnTheRawChannelAndNamesTheRefusedStep) {
  ScriptedController ctl;
  // Eight answers in turn: a loaded machine must not time out a step.
  HciHost host(ctl.takeHostFd(), Hci::Options{10s}, /*rawChannel=*/true);
  std::thread script([&] {
    ctl.answer(kOpReset);
    ctl.answer(kOpReadLocalVersionInformation, ScriptedController::Setup{}.version);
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

// Once the controller has answered the Reset, one line says which it is, for
// a sailor's report; one that will not say is said too and the set-up goes
// on. A Reset refused as unknown (a controller still in its maker's boot
// state) names the controller all the same, and ends the set-up.
TEST(HciSetup, NamesTheControllerTable) {
  struct Case {
    const char* name;
    Packet reset;    // Reset's return parameters
    Packet version;  // Read Local Version Information's
    const char* line;
    const char* error;  // of the set-up; "" when it succeeds
  };
  const Case cases[] = {
      {"Realtek RTL8761B", {0x00}, {0x00, 0x0A, 0x0B, 0x00, 0x0A, 0x5D, 0x00, 0x61, 0x87},
       "dev: hci0 is Realtek, Bluetooth 5.1 (HCI rev 0x000b, LMP subversion 0x8761)\n", ""},
      {"Intel", {0x00}, {0x00, 0x0C, 0x00, 0x01, 0x0C, 0x02, 0x00, 0x00, 0x01},
       "dev: hci0 is Intel, Bluetooth 5.3 (HCI rev 0x0100, LMP subversion 0x0100)\n", ""},
      {"CSR", {0x00}, {0x00, 0x06, 0x00, 0x22, 0x06, 0x0A, 0x00, 0x00, 0x22},
       "dev: hci0 is CSR, Bluetooth 4.0 (HCI rev 0x2200, LMP subversion 0x2200)\n", ""},
      {"Broadcom", {0x00}, {0x00, 0x06, 0x00, 0x10, 0x06, 0x0F, 0x00, 0x0E, 0x22},
       "dev: hci0 is Broadcom, Bluetooth 4.0 (HCI rev 0x1000, LMP subversion 0x220e)\n", ""},
      {"a maker and a version not in the tables", {0x00}, {0x00, 0x0F, 0x34, 0x12, 0x0F, 0xAD, 0x0B, 0x01, 0x00},
       "dev: hci0 is company 0x0bad, HCI version 15 (HCI rev 0x1234, LMP subversion 0x0001)\n", ""},
      {"refused", {0x00}, {0x01},
       "dev: hci0 can't read the controller's version, err: command 0x1001 failed: unknown HCI command (0x01).\n", ""},
      {"answered short", {0x00}, {0x00, 0x0A, 0x0B, 0x00},
       "dev: hci0 can't read the controller's version, err: command 0x1001 returned too little.\n", ""},
      {"Reset unknown: the maker's boot state", {0x01}, {0x00, 0x0B, 0x00, 0x00, 0x0B, 0x02, 0x00, 0x00, 0x00},
       "dev: hci0 is Intel, Bluetooth 5.2 (HCI rev 0x0000, LMP subversion 0x0000)\n",
       "Reset: command 0x0c03 failed: unknown HCI command (0x01): the controller is not running its firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController ctl;
    HciHost host(ctl.takeHostFd(), Hci::Options{10s});
    const bool setUp = *c.error == 0;
    std::thread script([&] {
      ctl.answer(kOpReset, c.reset);
      ctl.answer(kOpReadLocalVersionInformation, c.version);
      if (!setUp) return;
      ctl.answer(kOpReadLocalSupportedFeatures, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x00, 0x00, 0x00});
      ctl.answer(kOpSetEventMask);
      ctl.answer(kOpLeSetEventMask);
      ctl.answer(kOpLeReadBufferSize, {0x00, 0xFB, 0x00, 0x04});
      ctl.answer(kOpReadBdAddr, {0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00});
      ctl.answer(kOpLeSetScanParameters);
    });
    testing::internal::CaptureStderr();
    Status s = host.hci.setup();
    script.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s ? s->text : "", c.error);
    // One line, after the date and time.
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.substr(err.find("dev: ")), c.line);
    EXPECT_EQ(host.hci.controller().version.has_value(), c.version.size() == 9 && setUp);
    EXPECT_TRUE(ctl.quiet());
  }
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
  // Long enough for the answered ones to come in time on a loaded machine.
  HciHost host(ctl.takeHostFd(), Hci::Options{1000ms});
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

void oneCreditPerAnswer(bool statusFirst);

// A controller that takes one command at a time says so in every Command
// Complete and Command Status: one credit each, the room it has now. Played
// here as such a controller, counting what the host has at it against what
// it granted; a report of room while idle (as after power-on) comes first.
// Whatever the host queues, it never has more than one command there.
TEST(HciCommands, NeverMoreCommandsAtTheControllerThanItGranted) {
  for (const bool statusFirst : {false, true}) {
    SCOPED_TRACE(statusFirst ? "room first reported by a Command Status" : "by a Command Complete");
    oneCreditPerAnswer(statusFirst);
  }
}

void oneCreditPerAnswer(bool statusFirst) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd(), Hci::Options{2000ms});
  // The report, then a first command answered the same way: once it is
  // done, the host has taken both.
  const std::uint16_t first = statusFirst ? kOpLeCreateConnection : kOpReset;
  if (statusFirst)
    ctl.commandStatus(0x0000, 0x00, /*credits=*/1);
  else
    ctl.commandComplete(0x0000, {}, /*credits=*/1);
  auto barrier = later([&] { return host.hci.command(first, {}); });
  ctl.expectCommand(first);
  if (statusFirst)
    ctl.commandStatus(first, 0x00, /*credits=*/1);
  else
    ctl.commandComplete(first, {0x00}, /*credits=*/1);
  ASSERT_EQ(barrier.get(), "ok 0x00");

  // Three opcodes in turn, so nothing waits for its own kind to be answered;
  // LE Create Connection is answered by a Command Status.
  const std::uint16_t opcodes[] = {kOpReadBdAddr, kOpLeCreateConnection, kOpReadBufferSize};
  constexpr int kCommands = 12;
  for (int i = 0; i < kCommands; ++i) host.hci.post(opcodes[i % 3], {});
  int granted = 1, most = 0, got = 0;
  while (got < kCommands) {
    Packet p = ctl.receive();
    ASSERT_GE(p.size(), 4u);
    ++got;
    --granted;
    most = std::max(most, 1 - granted);
    // Time for a host that thinks it has more room to use it.
    std::this_thread::sleep_for(5ms);
    while (!ctl.quiet() && got < kCommands) {
      ASSERT_GE(ctl.receive().size(), 4u);
      ++got;
      --granted;
      most = std::max(most, 1 - granted);
    }
    const std::uint16_t opcode = static_cast<std::uint16_t>(p[1] | p[2] << 8);
    if (opcode == kOpLeCreateConnection)
      ctl.commandStatus(opcode, 0x00, /*credits=*/1);
    else
      ctl.commandComplete(opcode, {0x00}, /*credits=*/1);
    granted = 1;
  }
  EXPECT_EQ(most, 1) << "commands at the controller beyond the one it took";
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

// One of ours whose result is wanted hears it whatever becomes of the
// command: answered, failed by the controller, never answered, or cut off
// by the adapter going away before or after it went out.
TEST(HciCommands, APostedCommandsResultReachesItsHandler) {
  enum class Then { Complete, Status, Nothing, Close, ClosedBefore };
  struct Case {
    const char* name;
    Then then;
    const char* result;
  };
  const Case cases[] = {
      {"complete", Then::Complete, "ok 0x00 0x40 0x00 0xc4"},
      {"status", Then::Status, "ok 0x02"},
      {"never answered", Then::Nothing, "command 0x1405 timed out"},
      {"adapter gone meanwhile", Then::Close, "adapter lost"},
      {"adapter gone before", Then::ClosedBefore, "adapter lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController ctl;
    HciHost host(ctl.takeHostFd(), Hci::Options{1000ms});  // the answered ones in time, also on a loaded machine
    if (c.then == Then::ClosedBefore) host.hci.close(Error{"adapter lost"});
    std::promise<std::string> result;
    host.hci.postForResult(kOpReadRssi, u16(0x0040),
                           [&](Result<std::vector<std::uint8_t>> r) { result.set_value(describe(r)); });
    if (c.then != Then::ClosedBefore) {
      EXPECT_EQ(ctl.expectCommand(kOpReadRssi), u16(0x0040));
    }
    if (c.then == Then::Complete) ctl.commandComplete(kOpReadRssi, {0x00, 0x40, 0x00, 0xC4});
    if (c.then == Then::Status) ctl.commandStatus(kOpReadRssi, 0x02);
    if (c.then == Then::Close) host.hci.close(Error{"adapter lost"});
    std::future<std::string> f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.result);
  }
}

// Only what the peer made us owe counts against the bound: our own commands
// never do, and an answer that goes out makes room for the next.
TEST(HciCommands, AnswersPastTheirBoundEndTheLinkOursDoNot) {
  ScriptedController ctl;
  HciHost host(ctl.takeHostFd());
  std::mutex mutex;
  std::vector<std::uint16_t> overflowed;
  host.hci.setOverflowHandler([&](std::uint16_t handle) {
    std::lock_guard lock(mutex);
    overflowed.push_back(handle);
  });
  auto reported = [&] {
    std::lock_guard lock(mutex);
    return overflowed;
  };
  const std::uint16_t reply = kOpLeRemoteConnectionParameterRequestReply;
  host.hci.postAnswer(reply, cat({u16(0x0040), u16(0)}));
  ctl.expectCommand(reply);  // out, and unanswered for now
  for (std::size_t i = 0; i < Hci::kMaxQueuedAnswers; ++i)
    host.hci.postAnswer(reply, cat({u16(0x0040), u16(static_cast<std::uint16_t>(i + 1))}));
  host.hci.post(kOpDisconnect, Packet{0x40, 0x00, 0x13});
  host.hci.postForResult(kOpReadRssi, u16(0x0040), [](Result<std::vector<std::uint8_t>>) {});
  EXPECT_EQ(reported(), std::vector<std::uint16_t>{});

  host.hci.postSupersedingAnswer(kOpLeConnectionUpdate, cat({u16(0x0041), u16(24)}));
  host.hci.postAnswer(kOpLeRemoteConnectionParameterRequestNegativeReply, Packet{0x42, 0x00, 0x3B});
  EXPECT_EQ(reported(), (std::vector<std::uint16_t>{0x0041, 0x0042}));

  ctl.commandComplete(reply, {0x00, 0x40, 0x00});
  EXPECT_EQ(ctl.expectCommand(reply), cat({u16(0x0040), u16(1)}));
  host.hci.postAnswer(kOpLeRemoteConnectionParameterRequestNegativeReply, Packet{0x43, 0x00, 0x3B});
  EXPECT_EQ(reported(), (std::vector<std::uint16_t>{0x0041, 0x0042}));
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

// AclQueue alone, writing into a list where the controller would be.
struct AclBench {
  explicit AclBench(std::size_t buffers, std::size_t bound = Hci::kMaxQueuedAcl)
      : queue(
            [this](Bytes packet) -> Status {
              if (failWrites) return Error{"write failed"};
              written.emplace_back(packet.begin(), packet.end());
              return std::nullopt;
            },
            [this](std::uint16_t handle) {
              overflowed.push_back(handle);
              queuedWhenReported = queue.queued();  // would deadlock under the queue's lock
            },
            bound) {
    queue.configure(27, buffers);
  }
  // One-byte packets tell themselves apart: 0x40 sends 1, 2, 3. "ok" or why not.
  std::string send(std::uint16_t handle, std::uint8_t n) {
    Status s = queue.send(handle, 0x00, Packet{n});
    return s ? s->text : "ok";
  }
  // What reached the controller since the last look, as "handle:n".
  std::string sent() {
    std::string out;
    for (const Packet& p : written) {
      if (!out.empty()) out += ' ';
      out += p.size() == 5 ? std::to_string(p[0] | (p[1] & 0x0F) << 8) + ":" + std::to_string(p[4]) : "?";
    }
    written.clear();
    return out;
  }

  std::vector<Packet> written;
  bool failWrites = false;
  std::vector<std::uint16_t> overflowed;
  std::size_t queuedWhenReported = 0;
  AclQueue queue;
};

constexpr std::uint16_t kLinkA = 0x0040, kLinkB = 0x0041;

TEST(AclQueue, CreditsNeverExceedWhatWasSent) {
  AclBench b(3);
  b.queue.open(kLinkA);
  b.queue.open(kLinkB);
  ASSERT_EQ(b.send(kLinkA, 1), "ok");
  ASSERT_EQ(b.send(kLinkA, 2), "ok");
  b.failWrites = true;  // a packet that never went out holds no buffer
  EXPECT_EQ(b.send(kLinkB, 1), "write failed");
  EXPECT_EQ(b.queue.free(), 1u);
  b.failWrites = false;
  ASSERT_EQ(b.send(kLinkB, 2), "ok");
  EXPECT_EQ(b.sent(), "64:1 64:2 65:2");

  struct Step {
    const char* name;
    std::vector<CompletedPackets> event;
    std::size_t free, inFlightA, inFlightB;
  };
  const Step steps[] = {
      {"a link not ours", {{0x0042, 5}}, 0, 2, 1},
      {"none completed", {{kLinkA, 0}}, 0, 2, 1},
      {"more than sent", {{kLinkA, 3}}, 2, 0, 1},
      {"nothing left in flight", {{kLinkA, 1}}, 2, 0, 1},
      {"one link twice in one event", {{kLinkB, 1}, {kLinkB, 1}}, 3, 0, 0},
      {"all back already", {{kLinkA, 9}, {kLinkB, 9}}, 3, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    b.queue.completed(step.event);
    EXPECT_EQ(b.queue.free(), step.free);
    EXPECT_EQ(b.queue.inFlight(kLinkA), step.inFlightA);
    EXPECT_EQ(b.queue.inFlight(kLinkB), step.inFlightB);
  }
}

// The counts in one event are of packets the controller had when it sent it.
// Taken entry by entry, a packet let out on the first entry's credit would
// have its buffer "returned" by a later entry's excess count while the
// controller still holds it.
TEST(AclQueue, OneEventsCountsAreTakenBeforeAnythingMoreGoesOut) {
  AclBench b(2);
  b.queue.open(kLinkA);
  b.queue.open(kLinkB);
  for (auto [link, n] : {std::pair{kLinkA, 1}, {kLinkB, 1}, {kLinkB, 2}, {kLinkB, 3}})
    ASSERT_EQ(b.send(link, static_cast<std::uint8_t>(n)), "ok");
  EXPECT_EQ(b.sent(), "64:1 65:1");
  const CompletedPackets event[] = {{kLinkA, 1}, {kLinkB, 5}};
  b.queue.completed(event);
  EXPECT_EQ(b.sent(), "65:2 65:3");
  EXPECT_EQ(b.queue.free(), 0u);
  EXPECT_EQ(b.queue.inFlight(kLinkB), 2u);
}

// On disconnection the controller drops the link's packets: their buffers
// come back, once, and only that link's waiting packets go, so the other
// link's move up in their order.
TEST(AclQueue, FlushOnDisconnectionTouchesOnlyThatLink) {
  struct Case {
    const char* name;
    std::uint16_t gone, kept;
    const char* sentOnFlush;
    std::size_t queuedAfter, keptInFlight;
    const char* sentOnKeptsCredits;
    std::size_t freeAtEnd;
  };
  const Case cases[] = {
      {"the first link goes", kLinkA, kLinkB, "65:2 65:3", 0, 3, "", 3},
      {"the second link goes", kLinkB, kLinkA, "64:3", 1, 3, "64:4", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AclBench b(3);
    b.queue.open(kLinkA);
    b.queue.open(kLinkB);
    // Out: A1 A2 B1. Waiting: A3 B2 A4 B3.
    for (auto [link, n] : {std::pair{kLinkA, 1}, {kLinkA, 2}, {kLinkB, 1}, {kLinkA, 3}, {kLinkB, 2}, {kLinkA, 4},
                           {kLinkB, 3}})
      ASSERT_EQ(b.send(link, static_cast<std::uint8_t>(n)), "ok");
    EXPECT_EQ(b.sent(), "64:1 64:2 65:1");
    EXPECT_EQ(b.queue.queued(), 4u);

    b.queue.flush(c.gone);
    EXPECT_EQ(b.sent(), c.sentOnFlush);
    EXPECT_EQ(b.queue.queued(), c.queuedAfter);
    EXPECT_EQ(b.queue.inFlight(c.kept), c.keptInFlight);
    EXPECT_EQ(b.queue.free(), 0u);
    EXPECT_EQ(b.send(c.gone, 9), "disconnected");

    // Closed twice (the controller's event and our own giving up), or
    // completions that come late for it: no credit comes back twice.
    b.queue.flush(c.gone);
    b.queue.completed(c.gone, 3);
    EXPECT_EQ(b.queue.free(), 0u);

    b.queue.completed(c.kept, 3);
    EXPECT_EQ(b.sent(), c.sentOnKeptsCredits);
    EXPECT_EQ(b.queue.free(), c.freeAtEnd);
    EXPECT_EQ(b.queue.queued(), 0u);
  }
}

TEST(AclQueue, OrderIsKeptAcrossLinks) {
  AclBench b(1);
  b.queue.open(kLinkA);
  b.queue.open(kLinkB);
  for (auto [link, n] : {std::pair{kLinkA, 1}, {kLinkB, 1}, {kLinkA, 2}, {kLinkB, 2}, {kLinkA, 3}})
    ASSERT_EQ(b.send(link, static_cast<std::uint8_t>(n)), "ok");
  EXPECT_EQ(b.sent(), "64:1");
  struct Step {
    std::uint16_t completed;
    const char* sent;
  };
  // Whichever link's buffer comes back, the packet at the front goes next.
  const Step steps[] = {{kLinkA, "65:1"}, {kLinkB, "64:2"}, {kLinkA, "65:2"}, {kLinkB, "64:3"}, {kLinkA, ""}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sent);
    b.queue.completed(step.completed, 1);
    EXPECT_EQ(b.sent(), step.sent);
  }
  EXPECT_EQ(b.queue.free(), 1u);
  ASSERT_EQ(b.send(kLinkB, 3), "ok");  // nothing waits: out at once
  EXPECT_EQ(b.sent(), "65:3");
}

// Past the bound the link is reported once, without the queue's lock held,
// and takes no more until it is opened anew; the packets it queued before
// still go out.
TEST(AclQueue, PastTheBoundTheLinkIsReportedOnceAndTakesNoMore) {
  AclBench b(1, /*bound=*/3);
  b.queue.open(kLinkA);
  b.queue.open(kLinkB);
  for (std::uint8_t n = 1; n <= 4; ++n) ASSERT_EQ(b.send(kLinkA, n), "ok");
  EXPECT_EQ(b.sent(), "64:1");
  EXPECT_EQ(b.send(kLinkA, 5), "too many packets waiting for the controller");
  EXPECT_EQ(b.overflowed, std::vector<std::uint16_t>{kLinkA});
  EXPECT_EQ(b.queuedWhenReported, 3u);
  EXPECT_EQ(b.send(kLinkA, 6), "too many packets waiting for the controller");
  // The bound is the queue's, whichever link filled it.
  EXPECT_EQ(b.send(kLinkB, 1), "too many packets waiting for the controller");
  EXPECT_EQ(b.overflowed, (std::vector<std::uint16_t>{kLinkA, kLinkB}));

  b.queue.completed(kLinkA, 1);
  EXPECT_EQ(b.sent(), "64:2");
  // Room again, but this link is being ended.
  EXPECT_EQ(b.send(kLinkA, 7), "too many packets waiting for the controller");
  EXPECT_EQ(b.overflowed.size(), 2u);

  b.queue.flush(kLinkA);
  b.queue.open(kLinkA);  // a new connection on the same handle
  EXPECT_EQ(b.send(kLinkA, 8), "ok");
  EXPECT_EQ(b.sent(), "64:8");

  b.queue.close();
  EXPECT_EQ(b.queue.queued(), 0u);
  EXPECT_EQ(b.send(kLinkA, 9), "adapter lost");
  EXPECT_EQ(b.sent(), "");
}

// However the controller reports a new link (LE Connection Complete, or
// either LE Enhanced Connection Complete, asked for or not), it is the same
// event with the same fields; each layout is checked for its own length.
TEST(HciEvents, EveryConnectionCompleteLayoutIsOneEventTable) {
  const Packet head = {0x00, 0x41, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6};  // status, handle, role, peer
  const Packet tail = {0x06, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x01};         // interval, latency, timeout, accuracy
  const Packet rpas = {0x11, 0x12, 0x13, 0x14, 0x15, 0x56, 0x21, 0x22, 0x23, 0x24, 0x25, 0x66};
  struct Case {
    const char* name;
    std::uint8_t subevent;
    Packet params;
    const char* shortError;
  };
  const Case cases[] = {
      {"LE Connection Complete", kLeConnectionComplete, cat({head, tail}), "short LE Connection Complete"},
      {"LE Enhanced Connection Complete", kLeEnhancedConnectionComplete, cat({head, rpas, tail}),
       "short LE Enhanced Connection Complete"},
      {"LE Enhanced Connection Complete v2", kLeEnhancedConnectionCompleteV2,
       cat({head, rpas, tail, {0xFF, 0xFF, 0x0F}}), "short LE Enhanced Connection Complete v2"},
  };
  auto packet = [](std::uint8_t subevent, const Packet& params) {
    return cat({{kEvLeMeta, static_cast<std::uint8_t>(params.size() + 1), subevent}, params});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Event> e = decodeEvent(packet(c.subevent, c.params));
    ASSERT_TRUE(e) << e.error().text;
    const auto* link = std::get_if<LeConnectionComplete>(&*e);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 0x00);
    EXPECT_EQ(link->handle, 0x0041);
    EXPECT_EQ(link->role, 0x00);
    EXPECT_EQ(link->peer, (PeerAddress{{1, 2, 3, 4, 5, 6}, 0x01}));
    EXPECT_EQ(link->link, (LinkParameters{6, 2, 10}));
    // What a later revision may add at the end is no fault.
    EXPECT_TRUE(decodeEvent(packet(c.subevent, cat({c.params, {0x00, 0x00}}))));
    const Packet cut(c.params.begin(), c.params.end() - 1);
    Result<Event> truncated = decodeEvent(packet(c.subevent, cut));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().text, c.shortError);
  }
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
