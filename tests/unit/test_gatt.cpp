// SPDX-License-Identifier: MIT
// GATT client procedures against scripts of raw PDUs: each step is the request
// we must send and what the peer answers. A request off the script, or past its
// end, gets no answer and so fails at once (the bearer's timeout is zero).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "ble/gatt.hpp"
#include "ble/log.hpp"
#include "tests/unit/hex.hpp"

namespace ble {
namespace {

using namespace std::chrono_literals;

// Both sides are written as upper-case hex with single spaces, because onSend compares the request
// as text: "02 f4 01" would not match "02 F4 01". An empty answers list means the request is
// expected but left unanswered, which the client sees as a timeout.
struct Step {
  std::string request;
  std::vector<std::string> answers;
};
using Script = std::vector<Step>;

struct ScriptedPeer {
  Script script;
  // Index of the step still to be taken. It moves only when a request matches, so after a mismatch
  // the same step is still awaited.
  std::size_t next = 0;
  std::vector<std::string> offScript;  // requests the script did not expect
  std::vector<std::string> confirmations;
  // The callback captures this, so a peer must stay where it was built; a copied or moved one
  // would still call into the old object. With no time to wait, answers count only if they are fed
  // while the send is still running, as onSend does. Members are initialised in declaration order,
  // so the bearer has to stand before gatt, which is built from it.
  AttBearer bearer{[this](Bytes pdu) { return onSend(pdu); }, 0ms};
  GattClient gatt{bearer};

  explicit ScriptedPeer(Script s) : script(std::move(s)) {}

  // Plays the peer for one outgoing PDU. It reports a successful send on every path, even for a
  // request off the script, so such a request ends as a "timeout" in the client and is recorded
  // here for expectScriptDone.
  Status onSend(Bytes pdu) {
    const std::string text = hex(pdu);
    // 1E is ATT's Handle Value Confirmation, which answers an indication. It is taken out before
    // the script is looked at, so scripts need not list confirmations and they never use up a
    // step.
    if (text == "1E") {
      confirmations.push_back(text);
      return std::nullopt;
    }
    if (next >= script.size() || script[next].request != text) {
      offScript.push_back(text);
      return std::nullopt;
    }
    // next has already moved on when the first answer is fed, so a request sent in reaction to an
    // answer would be matched against the following step. Several answers arrive in their listed
    // order, all before the send returns.
    for (const auto& a : script[next++].answers) feed(a);
    return std::nullopt;
  }
  // Hands one PDU to the bearer as if it came from the peer. Tests also call it directly for
  // values that answer no request.
  void feed(const std::string& pdu) {
    auto bytes = hex(pdu);
    bearer.receive(bytes);
  }
  // Every step taken, nothing else sent.
  void expectScriptDone() {
    EXPECT_EQ(next, script.size()) << "stopped before: " << (next < script.size() ? script[next].request : "");
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(offScript.empty()) << "off script: " << offScript.front();
  }
};

// Success becomes the empty string, so a table needs just one error column for both outcomes. The
// two overloads test in opposite senses: a Result is true when it holds a value, a Status is true
// when it holds an error.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().text;
}
std::string errorOf(const Status& s) { return s ? s->text : ""; }

const Uuid kWindService = Uuid::from16(0xCC90);
const Uuid kWind = Uuid::from16(0xCC91);

// ---- Exchange MTU ----

TEST(GattExchangeMtu, Table) {
  // The resulting MTU is the smaller of the two sides' values, but not below 23. We offer 500:
  // against 512 (00 02, low byte first) it stays 500, against 256 it becomes 256, and against 16
  // it is held at 23. After an error or a timeout it stays at the default of 23.
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::string error;
    std::uint16_t mtu;
  } cases[] = {
      {"theirs larger", {"03 00 02"}, "", 500},
      {"theirs smaller", {"03 00 01"}, "", 256},
      {"theirs the default", {"03 17 00"}, "", 23},
      {"theirs below the default", {"03 10 00"}, "", 23},
      {"rejected", {"01 02 00 00 06"}, "request not supported (0x06)", 23},
      {"truncated", {"03 F4"}, "malformed response", 23},
      {"too long", {"03 F4 01 00"}, "malformed response", 23},
      {"no answer", {}, "timeout", 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // F4 01 is 0x01F4, the 500 passed to exchangeMtu below, low byte first. The two have to be
    // changed together.
    ScriptedPeer peer(Script{{"02 F4 01", c.answers}});
    EXPECT_EQ(errorOf(peer.gatt.exchangeMtu(500)), c.error);
    EXPECT_EQ(peer.bearer.mtu(), c.mtu);
    peer.expectScriptDone();
  }
}

// ---- Primary services by UUID ----

struct ServiceCase {
  const char* name;
  Script script;
  std::string error;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> found;
};

// Reduces services to their start and end handles, in discovery order, so that a whole result can
// be compared at once.
std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges(const std::vector<Service>& ss) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  for (const auto& s : ss) out.emplace_back(s.startHandle, s.endHandle);
  return out;
}

TEST(GattDiscoverServices, ByUuid) {
  // Find By Type Value Request: handles 0x0001 to 0xFFFF, type 0x2800 (primary service), value
  // 0xCC90, all low byte first.
  const std::string from1 = "06 01 00 FF FF 00 28 90 CC";
  // Each further request starts one past the last end handle: a group 0x10 to 0x18 is followed by
  // a request from 0x19. Error 0x0A (attribute not found) is the normal end of the search, not a
  // failure, while other errors are returned. A group ending at 0xFFFF ends the search without a
  // request, since the next start would wrap to zero. A malformed page ends it too, and groups
  // from earlier pages are not returned.
  const ServiceCase cases[] = {
      {"one service", {{from1, {"07 10 00 18 00"}}, {"06 19 00 FF FF 00 28 90 CC", {"01 06 19 00 0A"}}}, "", {{0x10, 0x18}}},
      {"two on a page, two pages",
       {{from1, {"07 10 00 18 00 20 00 28 00"}},
        {"06 29 00 FF FF 00 28 90 CC", {"07 30 00 38 00"}},
        {"06 39 00 FF FF 00 28 90 CC", {"01 06 39 00 0A"}}},
       "",
       {{0x10, 0x18}, {0x20, 0x28}, {0x30, 0x38}}},
      {"none", {{from1, {"01 06 01 00 0A"}}}, "", {}},
      {"last ends at 0xFFFF: no wrap to 0x0000", {{from1, {"07 10 00 FF FF"}}}, "", {{0x10, 0xFFFF}}},
      {"one handle at 0xFFFF", {{from1, {"07 FF FF FF FF"}}}, "", {{0xFFFF, 0xFFFF}}},
      {"other error", {{from1, {"01 06 01 00 05"}}}, "insufficient authentication (0x05)", {}},
      {"empty body", {{from1, {"07"}}}, "malformed response", {}},
      {"body not a multiple of 4", {{from1, {"07 10 00 18"}}}, "malformed response", {}},
      {"end before start", {{from1, {"07 10 00 08 00"}}}, "malformed response", {}},
      {"same group twice", {{from1, {"07 10 00 18 00 10 00 18 00"}}}, "malformed response", {}},
      {"next page goes backwards",
       {{from1, {"07 10 00 18 00"}}, {"06 19 00 FF FF 00 28 90 CC", {"07 05 00 08 00"}}},
       "malformed response",
       {}},
      {"next page repeats the last", {{from1, {"07 10 00 18 00"}}, {"06 19 00 FF FF 00 28 90 CC", {"07 10 00 18 00"}}}, "malformed response", {}},
      {"found handle zero", {{from1, {"07 00 00 18 00"}}}, "malformed response", {}},
      {"no answer", {{from1, {}}}, "timeout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const Uuid filter[] = {kWindService};
    auto r = peer.gatt.discoverPrimaryServices(filter);
    EXPECT_EQ(errorOf(r), c.error);
    // On failure there is no list to compare, so the found column of a failing case is not looked
    // at.
    if (r) {
      EXPECT_EQ(ranges(*r), c.found);
      for (const auto& s : *r) EXPECT_EQ(s.uuid, kWindService);
    }
    peer.expectScriptDone();
  }
}

TEST(GattDiscoverServices, UuidForms) {
  // The 128-bit form of a short UUID goes out short; a long one goes out whole.
  Uuid longForm = kWindService;
  // Each filter entry gets its own search from handle 0x0001, in filter order. The first finds
  // nothing, which must not stop the second; that one finds 0x40 to 0x50 and goes on from 0x51.
  ScriptedPeer peer(Script{{"06 01 00 FF FF 00 28 90 CC", {"01 06 01 00 0A"}},
                     {"06 01 00 FF FF 00 28 F0 DE BC 9A 78 56 34 12 F0 DE BC 9A 78 56 34 12", {"07 40 00 50 00"}},
                     {"06 51 00 FF FF 00 28 F0 DE BC 9A 78 56 34 12 F0 DE BC 9A 78 56 34 12", {"01 06 51 00 0A"}}});
  Uuid custom;
  // The bytes are stored least significant first, the same order as in the request above.
  for (int i = 0; i < 16; ++i) custom.bytes[i] = hex("F0 DE BC 9A 78 56 34 12 F0 DE BC 9A 78 56 34 12")[i];
  const Uuid filter[] = {longForm, custom};
  auto r = peer.gatt.discoverPrimaryServices(filter);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].uuid, custom);
  peer.expectScriptDone();
}

TEST(GattDiscoverServices, AllWithEmptyFilter) {
  // Without a filter the client uses Read By Group Type, where one length byte covers all entries
  // of a response. Length 06 is two handles and a 16-bit UUID; 14 is 20 bytes, two handles and a
  // 128-bit UUID, so the two kinds need separate pages. The second page ends at 0xFFFF, so no
  // third request follows.
  ScriptedPeer peer(Script{{"10 01 00 FF FF 00 28", {"11 06 01 00 05 00 00 18 10 00 18 00 90 CC"}},
                     {"10 19 00 FF FF 00 28", {"11 14 20 00 FF FF F0 DE BC 9A 78 56 34 12 F0 DE BC 9A 78 56 34 12"}}});
  auto r = peer.gatt.discoverPrimaryServices({});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(ranges(*r), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 5}, {0x10, 0x18}, {0x20, 0xFFFF}}));
  EXPECT_EQ((*r)[1].uuid, kWindService);
  peer.expectScriptDone();

  // In turn: an entry length that is neither 6 nor 20, an entry one byte short of its length, and
  // a length with no entries after it.
  for (const char* bad : {"11 07 01 00 05 00 00 18 00", "11 06 01 00 05 00 00", "11 06"}) {
    SCOPED_TRACE(bad);
    ScriptedPeer p(Script{{"10 01 00 FF FF 00 28", {bad}}});
    EXPECT_EQ(errorOf(p.gatt.discoverPrimaryServices({})), "malformed response");
  }
}

// ---- Characteristics by UUID within service 0x0010..0x0020 ----

struct CharacteristicCase {
  const char* name;
  Script script;
  std::string error;
  // declaration, properties, value, end
  std::vector<std::array<std::uint16_t, 4>> found;
};

TEST(GattDiscoverCharacteristics, ByUuid) {
  // Read By Type Request over the service's handles, 0x0010 to 0x0020, for type 0x2803
  // (characteristic declaration).
  const std::string from10 = "08 10 00 20 00 03 28";
  // The 128-bit form of 0xCC91, low byte first: the Bluetooth base UUID with 91 CC in bytes 12 and
  // 13.
  const std::string kCc91Long = "FB 34 9B 5F 80 00 00 80 00 10 00 00 91 CC 00 00";
  // A characteristic ends one handle before the next declaration, whatever that one's UUID, or at
  // the service end if none follows. With declarations at 0x11 and 0x18 the first ends at 0x17,
  // even though the second comes on a later page and is filtered out. So the search must go on
  // after a match. Each further request starts one past the last declaration, not past its value:
  // 0x11 is followed by 0x12. Entry length 07 carries a 16-bit UUID, 15 (21 bytes) a 128-bit one.
  const CharacteristicCase cases[] = {
      {"wind among others",
       {{from10, {"09 07 11 00 12 12 00 91 CC 13 00 10 14 00 92 CC"}}, {"08 14 00 20 00 03 28", {"01 08 14 00 0A"}}},
       "",
       {{0x11, 0x12, 0x12, 0x12}}},
      {"last one ends with the service",
       {{from10, {"09 07 11 00 02 12 00 92 CC 15 00 10 16 00 91 CC"}}, {"08 16 00 20 00 03 28", {"01 08 16 00 0A"}}},
       "",
       {{0x15, 0x10, 0x16, 0x20}}},
      {"ends at the next declaration on a later page",
       {{from10, {"09 07 11 00 10 12 00 91 CC"}},
        {"08 12 00 20 00 03 28", {"09 07 18 00 02 19 00 93 CC"}},
        {"08 19 00 20 00 03 28", {"01 08 19 00 0A"}}},
       "",
       {{0x11, 0x10, 0x12, 0x17}}},
      {"128-bit form equals the 16-bit one",
       {{from10, {"09 15 11 00 10 12 00 " + kCc91Long}}, {"08 12 00 20 00 03 28", {"01 08 12 00 0A"}}},
       "",
       {{0x11, 0x10, 0x12, 0x20}}},
      {"last declaration just below the service end",
       {{from10, {"09 07 1F 00 10 20 00 91 CC"}}, {"08 20 00 20 00 03 28", {"01 08 20 00 0A"}}},
       "",
       {{0x1F, 0x10, 0x20, 0x20}}},
      {"none", {{from10, {"01 08 10 00 0A"}}}, "", {}},
      {"only other UUIDs", {{from10, {"09 07 11 00 10 12 00 92 CC"}}, {"08 12 00 20 00 03 28", {"01 08 12 00 0A"}}}, "", {}},
      {"error", {{from10, {"01 08 10 00 05"}}}, "insufficient authentication (0x05)", {}},
      {"attribute length 6", {{from10, {"09 06 11 00 10 12 00 91"}}}, "malformed response", {}},
      {"attribute length 8", {{from10, {"09 08 11 00 10 12 00 91 CC 00"}}}, "malformed response", {}},
      {"attribute length 0", {{from10, {"09 00"}}}, "malformed response", {}},
      {"length 21 with a 7-byte entry", {{from10, {"09 15 11 00 10 12 00 91 CC"}}}, "malformed response", {}},
      {"body not a multiple", {{from10, {"09 07 11 00 10 12 00 91 CC 13 00"}}}, "malformed response", {}},
      {"empty body", {{from10, {"09 07"}}}, "malformed response", {}},
      {"no length", {{from10, {"09"}}}, "malformed response", {}},
      {"declaration before the range", {{from10, {"09 07 0F 00 10 12 00 91 CC"}}}, "malformed response", {}},
      {"declaration after the range", {{from10, {"09 07 21 00 10 22 00 91 CC"}}}, "malformed response", {}},
      {"value before its declaration", {{from10, {"09 07 11 00 10 11 00 91 CC"}}}, "malformed response", {}},
      {"value after the service", {{from10, {"09 07 11 00 10 21 00 91 CC"}}}, "malformed response", {}},
      {"value in the next characteristic", {{from10, {"09 07 11 00 10 13 00 91 CC 12 00 10 14 00 92 CC"}}}, "malformed response", {}},
      {"next page goes backwards",
       {{from10, {"09 07 15 00 10 16 00 92 CC"}}, {"08 16 00 20 00 03 28", {"09 07 11 00 10 12 00 91 CC"}}},
       "malformed response",
       {}},
      {"same declaration twice on a page", {{from10, {"09 07 11 00 10 12 00 91 CC 11 00 10 12 00 91 CC"}}}, "malformed response", {}},
      {"no answer", {{from10, {}}}, "timeout", {}},
  };
  const Service s{kWindService, 0x10, 0x20};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const Uuid filter[] = {kWind};
    auto r = peer.gatt.discoverCharacteristics(filter, s);
    EXPECT_EQ(errorOf(r), c.error);
    if (r) {
      std::vector<std::array<std::uint16_t, 4>> got;
      for (const auto& ch : *r) {
        // The order of the fields must be that of the found column.
        got.push_back({ch.declarationHandle, ch.properties, ch.valueHandle, ch.endHandle});
        EXPECT_EQ(ch.uuid, kWind);
      }
      EXPECT_EQ(got, c.found);
    }
    peer.expectScriptDone();
  }
}

TEST(GattDiscoverCharacteristics, ServiceAtTheTopOfTheHandleSpace) {
  // The declaration at 0xFFFE leaves one handle to ask about, 0xFFFF. The search ends there, and
  // the characteristic takes the service's end as its own.
  ScriptedPeer peer(Script{{"08 F0 FF FF FF 03 28", {"09 07 FE FF 10 FF FF 91 CC"}},
                     {"08 FF FF FF FF 03 28", {"01 08 FF FF 0A"}}});
  const Service s{kWindService, 0xFFF0, 0xFFFF};
  auto r = peer.gatt.discoverCharacteristics({}, s);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].endHandle, 0xFFFF);
  peer.expectScriptDone();
}

// ---- Read ----

TEST(GattRead, Table) {
  // A response of the opcode alone is a successful read of an empty value, which must stay
  // distinct from an error.
  const struct {
    const char* name;
    std::vector<std::string> answers;
    std::string error;
    std::string value;
  } cases[] = {
      {"value", {"0B 01 02 03"}, "", "01 02 03"},
      {"empty value", {"0B"}, "", ""},
      {"read not permitted", {"01 0A 12 00 02"}, "read not permitted (0x02)", ""},
      {"insufficient authentication", {"01 0A 12 00 05"}, "insufficient authentication (0x05)", ""},
      {"no answer", {}, "timeout", ""},
  };
  Characteristic c;
  // The read request carries nothing but the value handle, so the other fields can keep their
  // defaults.
  c.valueHandle = 0x12;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer(Script{{"0A 12 00", k.answers}});
    auto r = peer.gatt.read(c);
    EXPECT_EQ(errorOf(r), k.error);
    if (r) {
      EXPECT_EQ(hex(*r), k.value);
    }
    peer.expectScriptDone();
  }
}

TEST(GattRead, DisconnectedAfterClose) {
  ScriptedPeer peer(Script{});
  peer.bearer.close();
  Characteristic c;
  c.valueHandle = 0x12;
  // A request that had gone out unanswered would read "timeout"; the different text tells a closed
  // bearer from a silent peer.
  EXPECT_EQ(errorOf(peer.gatt.read(c)), "disconnected");
}

// ---- Descriptors of a characteristic with value 0x0012 ending at 0x0015 ----

struct DescriptorCase {
  const char* name;
  Script script;
  std::string error;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> found;  // handle, short UUID
};

TEST(GattDiscoverDescriptors, Table) {
  // Find Information Request from one past the value handle, 0x0013, to the characteristic's end,
  // 0x0015.
  const std::string from13 = "04 13 00 15 00";
  // Format 1 means 4-byte entries (handle and 16-bit UUID), format 2 means 18-byte ones (handle
  // and 128-bit UUID). The next request starts one past the last handle: after 0x14 it asks for
  // 0x15 alone. Once the end handle itself has been reported, nothing more is asked. Handles must
  // rise within a page and from page to page.
  const DescriptorCase cases[] = {
      {"two, then the rest of the range is empty",
       {{from13, {"05 01 13 00 02 29 14 00 01 29"}}, {"04 15 00 15 00", {"01 04 15 00 0A"}}},
       "",
       {{0x13, 0x2902}, {0x14, 0x2901}}},
      {"last one at the end handle: no further request", {{from13, {"05 01 13 00 02 29 15 00 01 29"}}}, "", {{0x13, 0x2902}, {0x15, 0x2901}}},
      {"128-bit entries",
       {{from13, {"05 02 13 00 FB 34 9B 5F 80 00 00 80 00 10 00 00 02 29 00 00"}}, {"04 14 00 15 00", {"01 04 14 00 0A"}}},
       "",
       {{0x13, 0x2902}}},
      {"none", {{from13, {"01 04 13 00 0A"}}}, "", {}},
      {"duplicate CCCDs kept in order", {{from13, {"05 01 13 00 02 29 14 00 02 29 15 00 02 29"}}}, "", {{0x13, 0x2902}, {0x14, 0x2902}, {0x15, 0x2902}}},
      {"error", {{from13, {"01 04 13 00 05"}}}, "insufficient authentication (0x05)", {}},
      {"format 3", {{from13, {"05 03 13 00 02 29"}}}, "malformed response", {}},
      {"format 1 with an 18-byte entry", {{from13, {"05 01 13 00 FB 34 9B 5F 80 00 00 80 00 10 00 00 02 29 00 00"}}}, "malformed response", {}},
      {"body not a multiple", {{from13, {"05 01 13 00 02 29 14 00"}}}, "malformed response", {}},
      {"empty body", {{from13, {"05 01"}}}, "malformed response", {}},
      {"no format", {{from13, {"05"}}}, "malformed response", {}},
      {"handle before the range", {{from13, {"05 01 12 00 02 29"}}}, "malformed response", {}},
      {"handle after the range", {{from13, {"05 01 16 00 02 29"}}}, "malformed response", {}},
      {"handles going backwards", {{from13, {"05 01 14 00 02 29 13 00 01 29"}}}, "malformed response", {}},
      {"next page goes backwards", {{from13, {"05 01 13 00 02 29"}}, {"04 14 00 15 00", {"05 01 13 00 02 29"}}}, "malformed response", {}},
      {"no answer", {{from13, {}}}, "timeout", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer(k.script);
    Characteristic c;
    c.valueHandle = 0x12;
    c.endHandle = 0x15;
    auto r = peer.gatt.discoverDescriptors({}, c);
    EXPECT_EQ(errorOf(r), k.error);
    if (r) {
      std::vector<std::pair<std::uint16_t, std::uint16_t>> got, stored;
      // A UUID without a short form becomes 0, which matches no expected entry.
      for (const auto& d : *r) got.emplace_back(d.handle, d.uuid.as16().value_or(0));
      for (const auto& d : c.descriptors) stored.emplace_back(d.handle, d.uuid.as16().value_or(0));
      EXPECT_EQ(got, k.found);
      // Discovery also stores the list in the characteristic, where subscribe later looks for the
      // configuration descriptor.
      EXPECT_EQ(stored, k.found);
    }
    peer.expectScriptDone();
  }
}

TEST(GattDiscoverDescriptors, EmptyRangesAskNothing) {
  // Value and end handles that leave no room for descriptors: the value is the last handle, the
  // value is at 0xFFFF so that adding one would wrap to zero, and the end lies below the value.
  const std::pair<std::uint16_t, std::uint16_t> ranges[] = {{0x12, 0x12}, {0xFFFF, 0xFFFF}, {0x12, 0x00}};
  for (auto [value, end] : ranges) {
    ScriptedPeer peer(Script{});
    Characteristic c;
    c.valueHandle = value;
    c.endHandle = end;
    // A leftover from before. Discovery has to clear it even though it sends no request, or a
    // subscription could write to a stale handle.
    c.descriptors = {Descriptor{Uuid::from16(0x2902), 0x99}};
    auto r = peer.gatt.discoverDescriptors({}, c);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(c.descriptors.empty());
    peer.expectScriptDone();
  }
}

TEST(GattDiscoverDescriptors, TopOfTheHandleSpace) {
  // The only descriptor sits at 0xFFFF. The search must stop on reaching the end handle, since one
  // past it would wrap to zero.
  ScriptedPeer peer(Script{{"04 FF FF FF FF", {"05 01 FF FF 02 29"}}});
  Characteristic c;
  c.valueHandle = 0xFFFE;
  c.endHandle = 0xFFFF;
  auto r = peer.gatt.discoverDescriptors({}, c);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(c.cccdHandle(), 0xFFFF);
  peer.expectScriptDone();
}

TEST(GattDiscoverDescriptors, FilterKeepsAllStored) {
  // The filter narrows only what is returned: 0x14 comes back alone, while both 0x13 and 0x14 are
  // stored in the characteristic.
  ScriptedPeer peer(Script{{"04 13 00 14 00", {"05 01 13 00 01 29 14 00 02 29"}}});
  Characteristic c;
  c.valueHandle = 0x12;
  c.endHandle = 0x14;
  const Uuid filter[] = {Uuid::from16(0x2902)};
  auto r = peer.gatt.discoverDescriptors(filter, c);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].handle, 0x14);
  EXPECT_EQ(c.descriptors.size(), 2u);
}

// ---- Subscribe: value handle 0x0012, CCCD 0x0013 ----

Characteristic windCharacteristic(std::uint8_t properties, std::vector<std::uint16_t> cccds = {0x13}) {
  Characteristic c;
  c.uuid = kWind;
  c.properties = properties;
  c.declarationHandle = 0x11;
  c.valueHandle = 0x12;
  c.endHandle = 0x15;
  // The given order is kept, so a test can choose which of several configuration descriptors comes
  // first.
  for (auto h : cccds) c.descriptors.push_back(Descriptor{Uuid::from16(0x2902), h});
  return c;
}

// Collects what a subscription delivers, as text. The handler keeps a pointer to this object,
// which must therefore still exist whenever a value can arrive.
struct Received {
  std::mutex m;
  std::vector<std::string> values;
  NotificationHandler handler() {
    return [this](const Characteristic& c, Bytes v, const Status& err) {
      std::lock_guard lock(m);
      // An error is recorded first, then a value for any handle but 0x12, so either one spoils the
      // comparison with the expected values.
      values.push_back(err ? "error" : c.valueHandle == 0x12 ? hex(v) : "wrong characteristic");
    };
  }
};

TEST(GattSubscribe, Table) {
  // Subscribing writes 01 00 to the configuration descriptor for notifications and 02 00 for
  // indications. Property 0x10 is notify and 0x20 indicate; with both (0x30) notifications are
  // chosen. The two cases with an empty script must fail before anything is sent.
  const struct {
    const char* name;
    std::uint8_t properties;
    std::vector<std::uint16_t> cccds;
    Script script;
    std::string error;
  } cases[] = {
      {"notify", 0x10, {0x13}, {{"12 13 00 01 00", {"13"}}}, ""},
      {"notify and read", 0x12, {0x13}, {{"12 13 00 01 00", {"13"}}}, ""},
      {"indicate only", 0x20, {0x13}, {{"12 13 00 02 00", {"13"}}}, ""},
      {"notify and indicate", 0x30, {0x13}, {{"12 13 00 01 00", {"13"}}}, ""},
      {"duplicate CCCDs: the first", 0x10, {0x14, 0x13}, {{"12 14 00 01 00", {"13"}}}, ""},
      {"no CCCD", 0x10, {}, {}, "no client configuration descriptor"},
      {"neither notify nor indicate", 0x02, {0x13}, {}, "characteristic neither notifies nor indicates"},
      {"write refused", 0x10, {0x13}, {{"12 13 00 01 00", {"01 12 13 00 03"}}}, "write not permitted (0x03)"},
      {"malformed write response", 0x10, {0x13}, {{"12 13 00 01 00", {"13 00"}}}, "malformed response"},
      {"no answer", 0x10, {0x13}, {{"12 13 00 01 00", {}}}, "timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer(k.script);
    Received got;
    Characteristic c = windCharacteristic(k.properties, k.cccds);
    EXPECT_EQ(errorOf(peer.gatt.subscribe(c, got.handler())), k.error);
    peer.expectScriptDone();
    // Only a subscription that took hears values afterwards.
    ble::resetDiagLimits();
    testing::internal::CaptureStderr();
    // A notification (1B) of the value AA for handle 0x0012.
    peer.feed("1B 12 00 AA");
    const std::string err = testing::internal::GetCapturedStderr();
    if (k.error.empty()) {
      EXPECT_EQ(got.values, std::vector<std::string>{"AA"});
    } else {
      EXPECT_TRUE(got.values.empty());
      EXPECT_NE(err.find("notified by unsubscribed handle\n"), std::string::npos) << err;
    }
  }
}

// The configuration descriptor is the one with its UUID, wherever it stands
// among the others.
TEST(GattSubscribe, FindsTheCccdByUuidAfterOtherDescriptors) {
  ScriptedPeer peer(Script{{"04 13 00 15 00", {"05 01 13 00 01 29 14 00 02 29"}},
                           {"04 15 00 15 00", {"01 04 15 00 0A"}},
                           {"12 14 00 01 00", {"13"}}});
  Received got;
  // It starts without descriptors; discoverDescriptors fills them in, and subscribe must then pick
  // 0x14 rather than the first one at 0x13.
  Characteristic c = windCharacteristic(0x10, {});
  ASSERT_TRUE(peer.gatt.discoverDescriptors({}, c));
  EXPECT_EQ(errorOf(peer.gatt.subscribe(c, got.handler())), "");
  peer.expectScriptDone();
}

TEST(GattSubscribe, NotificationOvertakingTheWriteResponseKept) {
  // The value is fed before the write response (13), while subscribe is still waiting. It would be
  // lost if the handler were put in place only after the response.
  ScriptedPeer peer(Script{{"12 13 00 01 00", {"1B 12 00 01 02 03 04 05", "13"}}});
  Received got;
  Characteristic c = windCharacteristic(kPropertyNotify);
  // A Status holds a value only on error, so false means the subscription took.
  ASSERT_FALSE(peer.gatt.subscribe(c, got.handler()));
  EXPECT_EQ(got.values, std::vector<std::string>{"01 02 03 04 05"});
}

TEST(GattSubscribe, ValuesInOrderIndicationsConfirmed) {
  ScriptedPeer peer(Script{{"12 13 00 02 00", {"13"}}});
  Received got;
  Characteristic c = windCharacteristic(kPropertyIndicate);
  ASSERT_FALSE(peer.gatt.subscribe(c, got.handler()));
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    char pdu[32];
    // Each third PDU, starting with the first, is an indication (1D), which makes 100 of the 300.
    // The counter goes out in two bytes, low byte first, so values past 255 still differ: 299 is
    // 2B 01.
    std::snprintf(pdu, sizeof pdu, "%s 12 00 %02X %02X", i % 3 ? "1B" : "1D", i & 0xFF, i >> 8);
    peer.feed(pdu);
    // Skips the nine characters of opcode and handle, such as "1B 12 00 ", and leaves the value.
    expected.push_back(std::string(pdu).substr(9));
  }
  EXPECT_EQ(got.values, expected);
  EXPECT_EQ(peer.confirmations.size(), 100u);
}

TEST(GattSubscribe, UnsubscribedHandleReported) {
  ScriptedPeer peer(Script{{"12 13 00 01 00", {"13"}}});
  Received got;
  Characteristic c = windCharacteristic(kPropertyNotify);
  ASSERT_FALSE(peer.gatt.subscribe(c, got.handler()));
  testing::internal::CaptureStderr();
  // Handle 0x0022 has no subscription: first a notification, then an indication. The handler for
  // 0x0012 must hear neither.
  peer.feed("1B 22 00 AA");
  peer.feed("1D 22 00 BB");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.values.empty());
  EXPECT_NE(err.find("notified by unsubscribed handle\n"), std::string::npos);
  EXPECT_EQ(peer.confirmations.size(), 1u);  // confirmed all the same
}

// ---- Uuid ----

TEST(GattUuid, ShortAndLongForms) {
  const auto longCc90 = hex("FB 34 9B 5F 80 00 00 80 00 10 00 00 90 CC 00 00");
  const auto shortCc90 = hex("90 CC");
  EXPECT_EQ(Uuid::fromBytes(longCc90), Uuid::from16(0xCC90));
  EXPECT_EQ(Uuid::fromBytes(shortCc90), Uuid::from16(0xCC90));
  EXPECT_EQ(Uuid::from16(0xCC90).as16(), 0xCC90);
  EXPECT_EQ(Uuid::from16(0xCC90).toString(), "cc90");
  const auto custom = hex("F0 DE BC 9A 78 56 34 12 F0 DE BC 9A 78 56 34 12");
  auto u = Uuid::fromBytes(custom);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->as16());
  // The text form runs from the most significant byte, so it is the stored bytes in reverse.
  EXPECT_EQ(u->toString(), "12345678-9abc-def0-1234-56789abcdef0");
  const auto thirtyTwo = hex("90 CC 00 00");
  EXPECT_FALSE(Uuid::fromBytes(thirtyTwo));
  // A 32-bit UUID on the base is not a 16-bit one.
  auto wide = Uuid::from16(0xCC90);
  // Bytes 12 to 15 hold the first 32 bits of the UUID, low byte first, so this makes 0x0001CC90.
  // Cutting it to 16 bits would confuse it with 0xCC90.
  wide.bytes[14] = 0x01;
  EXPECT_FALSE(wide.as16());
}

}  // namespace
}  // namespace ble
