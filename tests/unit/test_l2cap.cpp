// SPDX-License-Identifier: MIT
// L2CAP: reassembly, fragmentation, LE signalling and SMP, as bytes in and out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/l2cap.hpp"
#include "ble/log.hpp"
#include "tests/unit/hex.hpp"

namespace ble {
namespace {

// Used in both directions: as input for receiveAcl in the reassembly table, and as a record of
// what the lower layer was given. The bytes are held as hex text, so checks are plain string
// comparisons.
struct Fragment {
  std::uint8_t pbFlag;
  std::string bytes;
};

// Records what L2CAP hands to HCI (whole fragments) and to ATT.
struct Harness {
  std::vector<std::string> att;  // PDUs delivered to ATT
  std::vector<Fragment> sent;    // fragments handed to HCI
  std::vector<std::vector<std::uint16_t>> updates;
  // Returned by every lower send. Default-constructed it holds no error, which means success; a
  // test that wants the link to fail sets it before calling send.
  Status sendResult;

  // The callbacks capture this, so a Harness must stay where it was built. They write to the
  // members above, which are declared first and therefore outlive l2cap on destruction. With a
  // limit of 64 bytes per fragment, every reply expected in these tables fits in one fragment, so
  // one entry in sent is one whole frame.
  L2cap l2cap{L2cap::Lower{
      [this](std::uint8_t flag, Bytes fragment) -> Status {
        sent.push_back({flag, hex(fragment)});
        return sendResult;
      },
      64,
      [this](const ConnectionParameters& p) {
        updates.push_back({p.intervalMin, p.intervalMax, p.latency, p.timeout});
      }}};

  Harness() {
    l2cap.setAttReceiver([this](Bytes pdu) { att.push_back(hex(pdu)); });
  }
  // Drops the boundary flags, leaving only the bytes to compare with a table's expected frames.
  std::vector<std::string> sentFrames() {
    std::vector<std::string> out;
    for (const auto& f : sent) out.push_back(f.bytes);
    return out;
  }
};

struct ReassemblyCase {
  const char* name;
  std::vector<Fragment> in;
  std::vector<std::string> delivered;
};

TEST(L2capReassembly, Table) {
  const std::string big(2 * 512, '5');  // 512 bytes of 0x55
  // Every frame starts with a four-byte header: payload length, then channel, both little-endian,
  // so "00 02 04 00" is 512 bytes for ATT. 512 is the longest accepted; "01 02" is 513, and that
  // frame is dropped together with its continuation. The header itself may be split, so the length
  // is unknown until four bytes have arrived. Too many bytes discard the whole frame: in the
  // overrun row 3 are announced, 1 arrives, then 3 more make 4.
  const ReassemblyCase cases[] = {
      {"whole frame", {{0x02, "03 00 04 00 0A 01 00"}}, {"0A 01 00"}},
      {"non-flushable start", {{0x00, "01 00 04 00 13"}}, {"13"}},
      {"three fragments", {{0x02, "07 00 04 00 1B 03"}, {0x01, "00 01 02"}, {0x01, "03 04"}}, {"1B 03 00 01 02 03 04"}},
      {"header split", {{0x02, "05 00"}, {0x01, "04"}, {0x01, "00 0B 01 02 03 04"}}, {"0B 01 02 03 04"}},
      {"empty frame", {{0x02, "00 00 04 00"}}, {""}},
      {"continuation without start", {{0x01, "01 02"}, {0x02, "01 00 04 00 13"}}, {"13"}},
      {"continuation after a complete frame", {{0x02, "01 00 04 00 13"}, {0x01, "13"}}, {"13"}},
      {"new start abandons the incomplete one",
       {{0x02, "08 00 04 00 01"}, {0x02, "02 00 04 00 13 00"}, {0x01, "02 03 04"}},
       {"13 00"}},
      {"fragments longer than the header", {{0x02, "02 00 04 00 0A 01 00"}, {0x02, "01 00 04 00 13"}}, {"13"}},
      {"continuation overruns", {{0x02, "03 00 04 00 0A"}, {0x01, "01 00 00"}, {0x01, "00"}}, {}},
      {"longest accepted", {{0x02, "00 02 04 00 " + big}}, {hex(std::vector<std::uint8_t>(512, 0x55))}},
      {"over-long header abandoned", {{0x02, "01 02 04 00 55"}, {0x01, "55 55"}, {0x02, "01 00 04 00 13"}}, {"13"}},
      {"unknown boundary flag", {{0x03, "01 00 04 00 13"}}, {}},
      {"other channels dropped", {{0x02, "02 00 40 00 01 02"}, {0x02, "01 00 07 00 01"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance per row keeps a half-assembled frame from leaking into the next case.
    Harness h;
    testing::internal::CaptureStderr();
    for (const auto& f : c.in) {
      auto bytes = hex(f.bytes);
      h.l2cap.receiveAcl(f.pbFlag, bytes);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.att, c.delivered);
    // Neither a delivered PDU nor a dropped frame may trigger a reply, even on an unknown channel.
    EXPECT_TRUE(h.sent.empty());
  }
}

TEST(L2capReassembly, NothingAfterClose) {
  Harness h;
  auto start = hex("03 00 04 00 0A");
  auto rest = hex("01 00");
  h.l2cap.receiveAcl(0x02, start);
  // Closing must discard the partial frame: the 2 bytes in rest would otherwise complete the 3
  // announced by start. A complete new frame afterwards must be ignored as well.
  h.l2cap.close();
  h.l2cap.receiveAcl(0x01, rest);
  auto whole = hex("01 00 04 00 13");
  h.l2cap.receiveAcl(0x02, whole);
  EXPECT_TRUE(h.att.empty());
  auto pdu = hex("0A 01 00");
  EXPECT_EQ(h.l2cap.send(kCidAtt, pdu)->text, "disconnected");
}

// The header counts towards the limit: 4 header bytes plus 9 of payload make 13, cut at 5 into 5,
// 5 and 3. The first fragment therefore carries just one payload byte.
TEST(L2capFragmentation, SplitsToAclMtu) {
  std::vector<Fragment> sent;
  L2cap l2cap{L2cap::Lower{[&](std::uint8_t flag, Bytes f) -> Status {
                             sent.push_back({flag, hex(f)});
                             return std::nullopt;
                           },
                           5, nullptr}};
  auto payload = hex("12 13 00 01 00 AA BB CC DD");
  EXPECT_FALSE(l2cap.send(kCidAtt, payload));
  ASSERT_EQ(sent.size(), 3u);
  // Outgoing frames start with flag 0x00 and continue with 0x01, whereas the receiving side
  // accepts both 0x00 and 0x02 as a start.
  EXPECT_EQ(sent[0].pbFlag, 0x00);
  EXPECT_EQ(sent[0].bytes, "09 00 04 00 12");
  EXPECT_EQ(sent[1].pbFlag, 0x01);
  EXPECT_EQ(sent[1].bytes, "13 00 01 00 AA");
  EXPECT_EQ(sent[2].pbFlag, 0x01);
  EXPECT_EQ(sent[2].bytes, "BB CC DD");
}

// The lower callback runs inside send, so it can start a competing sender between two fragments.
// At a limit of 4, the first frame is cut into 4 + 3 bytes and the second into 4 + 1; the second
// must wait until both pieces of the first are out.
TEST(L2capFragmentation, FramesNeverInterleave) {
  std::mutex m;
  std::vector<std::string> sent;
  L2cap* self = nullptr;
  std::thread other;
  L2cap l2cap{L2cap::Lower{[&](std::uint8_t, Bytes f) -> Status {
                             {
                               std::lock_guard lock(m);
                               sent.push_back(hex(f));
                             }
                             // True only on the first call: once assigned, the thread stays
                             // joinable until the join at the end, so the second frame's own
                             // callbacks start no further thread.
                             if (!other.joinable()) {
                               // Another sender arrives while the first frame is half out.
                               other = std::thread([&] {
                                 auto pdu = hex("1E");
                                 EXPECT_FALSE(self->send(kCidAtt, pdu));
                               });
                               // Gives the other thread time to reach send while this frame is
                               // unfinished. Without the pause, interleaving could go unnoticed
                               // through lucky timing.
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             }
                             return std::nullopt;
                           },
                           4, nullptr}};
  // Must be set before the first send, because the thread started from the callback uses it.
  self = &l2cap;
  auto payload = hex("0A 12 00");
  EXPECT_FALSE(l2cap.send(kCidAtt, payload));
  // The second frame is complete only after this join, so sent may not be checked earlier.
  other.join();
  EXPECT_EQ(sent, (std::vector<std::string>{"03 00 04 00", "0A 12 00", "01 00 04 00", "1E"}));
}

TEST(L2capFragmentation, LowerFailureReturned) {
  Harness h;
  h.sendResult = Error{"hci gone"};
  auto payload = hex("0A 12 00");
  auto status = h.l2cap.send(kCidAtt, payload);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, "hci gone");
}

struct SignalCase {
  const char* name;
  std::string in;                          // the signalling packet
  std::vector<std::string> out;            // whole frames sent back
  std::vector<std::vector<std::uint16_t>> updates;
  bool ignored;                            // reported as not acted on
};

TEST(L2capSignaling, Table) {
  // An update body holds minimum interval, maximum interval, latency and timeout, little-endian.
  // The reply repeats the identifier and ends in 00 00 for accepted or 01 00 for refused.
  // Intervals count 1.25 ms and timeouts 10 ms, so the timeout rule amounts to 4 * timeout > (1 +
  // latency) * maximum. With latency 4 and maximum 400 the right side is 2000: 501 gives 2004 and
  // passes, 500 gives exactly 2000 and is refused. Unsupported requests get a reject with code 01,
  // while responses and malformed packets get no answer.
  const SignalCase cases[] = {
      {"update accepted", "12 01 08 00 06 00 0C 00 00 00 C8 00", {"06 00 05 00 13 01 02 00 00 00"}, {{6, 12, 0, 200}}, false},
      {"widest intervals accepted", "12 02 08 00 06 00 80 0C 00 00 80 0C", {"06 00 05 00 13 02 02 00 00 00"}, {{6, 3200, 0, 3200}}, false},
      {"highest latency accepted", "12 02 08 00 06 00 06 00 F3 01 80 0C", {"06 00 05 00 13 02 02 00 00 00"}, {{6, 6, 499, 3200}}, false},
      {"latency too high for the interval", "12 02 08 00 06 00 80 0C F3 01 80 0C", {"06 00 05 00 13 02 02 00 01 00"}, {}, false},
      {"timeout just long enough", "12 03 08 00 90 01 90 01 04 00 F5 01", {"06 00 05 00 13 03 02 00 00 00"}, {{400, 400, 4, 501}}, false},
      {"timeout too short for latency", "12 03 08 00 90 01 90 01 04 00 F4 01", {"06 00 05 00 13 03 02 00 01 00"}, {}, false},
      {"interval below 6", "12 04 08 00 05 00 0C 00 00 00 C8 00", {"06 00 05 00 13 04 02 00 01 00"}, {}, false},
      {"interval above 3200", "12 04 08 00 06 00 81 0C 00 00 80 0C", {"06 00 05 00 13 04 02 00 01 00"}, {}, false},
      {"min above max", "12 05 08 00 0D 00 0C 00 00 00 C8 00", {"06 00 05 00 13 05 02 00 01 00"}, {}, false},
      {"latency 500", "12 06 08 00 06 00 06 00 F4 01 80 0C", {"06 00 05 00 13 06 02 00 01 00"}, {}, false},
      {"timeout below 10", "12 07 08 00 06 00 06 00 00 00 09 00", {"06 00 05 00 13 07 02 00 01 00"}, {}, false},
      {"timeout above 3200", "12 07 08 00 06 00 06 00 00 00 81 0C", {"06 00 05 00 13 07 02 00 01 00"}, {}, false},
      {"update with short body", "12 08 06 00 06 00 0C 00 00 00", {"06 00 05 00 01 08 02 00 00 00"}, {}, false},
      {"disconnection request rejected", "06 09 04 00 40 00 41 00", {"06 00 05 00 01 09 02 00 00 00"}, {}, false},
      {"credit based connection rejected", "14 0A 0A 00 80 00 40 00 F7 00 17 00 0A 00", {"06 00 05 00 01 0A 02 00 00 00"}, {}, false},
      {"unknown code rejected", "7F 0B 00 00", {"06 00 05 00 01 0B 02 00 00 00"}, {}, false},
      {"update response ignored", "13 01 02 00 00 00", {}, {}, true},
      {"command reject ignored", "01 01 02 00 00 00", {}, {}, true},
      {"credit indication ignored", "16 01 04 00 40 00 05 00", {}, {}, true},
      {"length larger than packet", "12 01 09 00 06 00 0C 00 00 00 C8 00", {}, {}, true},
      {"length smaller than packet", "12 01 07 00 06 00 0C 00 00 00 C8 00", {}, {}, true},
      {"truncated header", "12 01", {}, {}, true},
      {"identifier zero", "12 00 08 00 06 00 0C 00 00 00 C8 00", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto packet = hex(c.in);
    // The length's high byte is fixed at zero, so a table packet must stay below 256 bytes.
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(packet.size()), 0x00, 0x05, 0x00};
    frame.insert(frame.end(), packet.begin(), packet.end());
    // Each ignored row needs its own log line, whatever earlier rows have already logged.
    ble::resetDiagLimits();
    testing::internal::CaptureStderr();
    h.l2cap.receiveAcl(0x02, frame);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.sentFrames(), c.out);
    // A refused update must not reach the callback, so those rows expect an empty list.
    EXPECT_EQ(h.updates, c.updates);
    // The log is matched against the table text itself, so rows must be written as upper-case hex
    // pairs separated by single spaces.
    const std::string line = "ignore l2cap signal:[ " + c.in + " ]\n";
    if (c.ignored)
      EXPECT_NE(err.find(line), std::string::npos) << err;
    else
      EXPECT_EQ(err.find("ignore l2cap signal"), std::string::npos) << err;
  }
}

TEST(L2capSmp, PairingRefused) {
  // Both requests are answered with 05 05 on channel 6. An incoming failure gets no answer,
  // otherwise two peers that refuse pairing could keep replying to each other. The empty row
  // becomes a bare header of length 0, with no opcode to read, and must also stay silent.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"01 03 00 01 10 07 07", {"02 00 06 00 05 05"}},  // Pairing Request
      {"0B 01", {"02 00 06 00 05 05"}},                 // Security Request
      {"05 05", {}},                                    // their Pairing Failed
      {"", {}},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    Harness h;
    auto packet = hex(in);
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(packet.size()), 0x00, 0x06, 0x00};
    frame.insert(frame.end(), packet.begin(), packet.end());
    h.l2cap.receiveAcl(0x02, frame);
    EXPECT_EQ(h.sentFrames(), out);
  }
}

}  // namespace
}  // namespace ble
