// SPDX-License-Identifier: MIT
// The ATT bearer against a peer that answers from inside the send callback.
// The bearer's timeout is zero, so a request nobody answers fails at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/att.hpp"
#include "tests/unit/hex.hpp"

namespace ble {
namespace {

using namespace std::chrono_literals;

// The bearer sends through onSend, which feeds the queued answers back on the same thread before
// it returns. A response is thus already in when send comes back, which is why a timeout of zero
// is enough for an answered request. The callbacks hold this, so a Peer must stay where it was
// built.
struct Peer {
  std::vector<std::string> sent;
  std::vector<std::string> answers;  // fed back, in order, when the next PDU goes out
  // Handle and value of each notification or indication the bearer hands on, in order of arrival.
  std::vector<std::pair<std::uint16_t, std::string>> values;
  // Empty means the send succeeded. An Error set here is what every later send reports, though the
  // PDU is still recorded in sent and the answers are still fed.
  Status sendResult;
  // Declared last, so the vectors its callbacks write to are built before it and destroyed after
  // it.
  AttBearer bearer{[this](Bytes pdu) { return onSend(pdu); }, 0ms};

  Peer() {
    bearer.setValueReceiver([this](std::uint16_t h, Bytes v) { values.emplace_back(h, hex(v)); });
  }
  Status onSend(Bytes pdu) {
    sent.push_back(hex(pdu));
    // Taken out before feeding, because feed can come back into onSend: an indication among the
    // answers makes the bearer send its confirmation from inside receive. The nested call then
    // finds no answers, and the vector being walked is not changed under the loop. The clear()
    // gives the moved-from vector a known state.
    auto now = std::move(answers);
    answers.clear();
    for (const auto& a : now) feed(a);
    return sendResult;
  }
  void feed(const std::string& pdu) {
    auto bytes = hex(pdu);
    bearer.receive(bytes);
  }
  Result<std::vector<std::uint8_t>> request(const std::string& pdu) {
    auto bytes = hex(pdu);
    return bearer.request(bytes);
  }
};

// One exchange: the PDUs that come back for a fixed request, and what the caller gets in the end.
struct ExchangeCase {
  const char* name;
  std::vector<std::string> answers;
  std::string result;  // the response PDU, or "error: text"
  // Text that must end a line on stderr; when empty, no message about a mismatch may appear at
  // all.
  std::string diagnostic;
};

// A Read Request for handle 0x0012, and whatever comes back.
TEST(AttRequest, ResponsesMatchedToTheRequest) {
  // Opcode 0x0B answers 0x0A. An error response, 0x01, names in its second byte the request it
  // refuses: "01 0A 12 00 02" refuses ours with code 0x02 and so ends it, while "01 08 01 00 0A"
  // speaks of 0x08 and is only reported. A mismatch does not end the wait: the next answer still
  // counts, and the timeout comes only when none fits.
  const ExchangeCase cases[] = {
      {"response", {"0B 01 02"}, "0B 01 02", ""},
      {"error response", {"01 0A 12 00 02"}, "01 0A 12 00 02", ""},
      {"other response first", {"09 07 11 00", "0B 05"}, "0B 05", "Request 0x0a got a mismatched response: 0x09"},
      {"error for another request first", {"01 08 01 00 0A", "0B 05"}, "0B 05", "Request 0x0a got a mismatched response: 0x01"},
      {"malformed error response dropped", {"01 0A 12", "0B 05"}, "0B 05", ""},
      {"notification meanwhile", {"1B 20 00 07", "0B 05"}, "0B 05", ""},
      {"second response dropped", {"0B 05", "0B 06"}, "0B 05", ""},
      {"only mismatched", {"13"}, "error: timeout", "Request 0x0a got a mismatched response: 0x13"},
      {"nothing", {}, "error: timeout", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bearer for each case, since one that has timed out refuses further requests.
    Peer peer;
    peer.answers = c.answers;
    testing::internal::CaptureStderr();
    auto r = peer.request("0A 12 00");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r ? hex(*r) : "error: " + r.error().text, c.result);
    // Just the request went out: nothing that came back, mismatched or malformed, earned a reply.
    EXPECT_EQ(peer.sent, std::vector<std::string>{"0A 12 00"});
    if (c.diagnostic.empty()) {
      EXPECT_EQ(err.find("mismatched"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.diagnostic + "\n"), std::string::npos) << err;
    }
  }
}

// A response that arrives while no request is out must not be kept for the next one. If it were,
// the request below would return 0B 99 or the error instead of 0B 01.
TEST(AttRequest, ResponseWithNothingPendingDropped) {
  Peer peer;
  testing::internal::CaptureStderr();
  peer.feed("0B 99");
  peer.feed("01 0A 12 00 02");
  testing::internal::GetCapturedStderr();
  peer.answers = {"0B 01"};
  auto r = peer.request("0A 12 00");
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(*r), "0B 01");
}

// ATT responses carry no transaction number, so after a timeout a late 0B could pass for the
// answer to the next read. The bearer therefore fails later requests with the same error, even
// though a fitting answer is queued here.
TEST(AttRequest, TimeoutLeavesTheBearerUnusable) {
  Peer peer;
  auto first = peer.request("0A 12 00");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "timeout");
  testing::internal::CaptureStderr();
  peer.feed("0B 01");  // too late
  testing::internal::GetCapturedStderr();
  peer.answers = {"0B 01"};
  auto second = peer.request("0A 12 00");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "timeout");
  // The second request failed without reaching the send callback.
  EXPECT_EQ(peer.sent.size(), 1u);
}

TEST(AttRequest, CloseFailsPendingAndLaterRequests) {
  // The link drops while the request is out; a long timeout would hang the
  // test, were close() not to wake the waiter.
  AttBearer closing{[&closing](Bytes) -> Status {
                      // Runs on the requesting thread, before send has returned. Send then reports
                      // success, yet the request must still end as disconnected.
                      closing.close();
                      return std::nullopt;
                    },
                    10min};
  auto pdu = hex("0A 12 00");
  auto pending = closing.request(pdu);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text, "disconnected");

  // On a bearer closed beforehand the request fails before anything is sent.
  Peer peer;
  peer.bearer.close();
  auto later = peer.request("0A 12 00");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "disconnected");
  EXPECT_TRUE(peer.sent.empty());
}

// The caller gets the send callback's own error text, not a timeout, although no response came
// either.
TEST(AttRequest, SendFailureReturned) {
  Peer peer;
  peer.sendResult = Error{"hci gone"};
  auto r = peer.request("0A 12 00");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "hci gone");
}

TEST(AttRequest, RequestsMustFitTheMtu) {
  Peer peer;
  // 23 bytes is the MTU before any exchange, so this PDU just fits. With one byte more it is
  // refused before sending, and sent stays at one entry.
  std::vector<std::uint8_t> pdu(23, 0x00);
  pdu[0] = 0x12;
  peer.answers = {"13"};
  EXPECT_TRUE(peer.bearer.request(pdu));
  pdu.push_back(0);
  auto tooLong = peer.bearer.request(pdu);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(peer.sent.size(), 1u);

  // The smaller of the two values counts, but never less than 23: 500 and 100 give 100, 500 and 10
  // give 23, 247 and 500 give 247.
  peer.bearer.setExchangedMtu(500, 100);
  EXPECT_EQ(peer.bearer.mtu(), 100);
  pdu = std::vector<std::uint8_t>(100, 0x00);  // not resize(): GCC 12 warns falsely under ThreadSanitizer
  pdu[0] = 0x12;
  peer.answers = {"13"};
  EXPECT_TRUE(peer.bearer.request(pdu));
  pdu.push_back(0);
  EXPECT_FALSE(peer.bearer.request(pdu));

  peer.bearer.setExchangedMtu(500, 10);
  EXPECT_EQ(peer.bearer.mtu(), 23);
  peer.bearer.setExchangedMtu(247, 500);
  EXPECT_EQ(peer.bearer.mtu(), 247);
}

// The peer asks us, as if we were a server.
TEST(AttPeerRequests, Table) {
  // An Exchange MTU request, 02, carries the peer's MTU low byte first and is answered with ours,
  // F4 01 or 500. The smaller one then holds, but at least 23: 40 00 gives 64, 00 04 (1024) gives
  // 500, 05 00 gives 23. A truncated one gets error 04 and changes nothing. Other requests get
  // error 06 with handle 0. Commands, which have bit 0x40 set as in 52 and D2, get no reply, nor
  // do a confirmation or a notification.
  const struct {
    const char* in;
    const char* out;  // "" when nothing is owed
    // The bearer's MTU after the PDU; 23 where no exchange succeeded.
    std::uint16_t mtu;
  } cases[] = {
      {"02 F4 01", "03 F4 01", 500},
      {"02 40 00", "03 F4 01", 64},
      {"02 00 04", "03 F4 01", 500},
      {"02 05 00", "03 F4 01", 23},
      {"02 F4", "01 02 00 00 04", 23},
      {"0A 03 00", "01 0A 00 00 06", 23},
      {"08 01 00 FF FF 03 28", "01 08 00 00 06", 23},
      {"10 01 00 FF FF 00 28", "01 10 00 00 06", 23},
      {"12 03 00 01 00", "01 12 00 00 06", 23},
      {"30", "01 30 00 00 06", 23},
      {"52 03 00 01", "", 23},
      {"D2 03 00 01 00 00 00 00 00 00 00 00 00 00 00 00", "", 23},
      {"1E", "", 23},
      {"23 15 00 01 00 AA", "", 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Peer peer;
    peer.feed(c.in);
    // An empty out is read as no PDU sent, not as one empty PDU.
    EXPECT_EQ(peer.sent, *c.out ? std::vector<std::string>{c.out} : std::vector<std::string>{});
    EXPECT_EQ(peer.bearer.mtu(), c.mtu);
  }
}

// 1B is a notification and 1D an indication; only the two indications are confirmed, each with 1E.
// A PDU too short for its handle is dropped, whereas "1B 16 00" has a handle and no value, and is
// handed on with an empty one.
TEST(AttValues, HandedOnInOrderIndicationsConfirmed) {
  Peer peer;
  testing::internal::CaptureStderr();
  peer.feed("1B 15 00 01 02");
  peer.feed("1D 15 00 03");
  peer.feed("1B 15");  // no handle: dropped
  peer.feed("1B 16 00");
  peer.feed("1D 17 00 04 05");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(peer.values, (std::vector<std::pair<std::uint16_t, std::string>>{
                             {0x15, "01 02"}, {0x15, "03"}, {0x16, ""}, {0x17, "04 05"}}));
  EXPECT_EQ(peer.sent, (std::vector<std::string>{"1E", "1E"}));
}

// ---- Discovery responses: parse, and serialize back to the same bytes ----

struct ParseCase {
  const char* name;
  std::string pdu;
  std::string parsed;  // the entries, or the error's text
};

std::string handleText(std::uint16_t handle) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", handle);
  return text;
}

// Entries joined by ", ".
template <class List, class Entry>
std::string listText(const List& list, Entry entry) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : ", ") + entry(item);
  return out;
}

// Parses the case's PDU and compares either the described entries or the error's text with the one
// expected string. Whatever parses must also serialize to the very bytes it came from, so a field
// lost or reordered by either direction shows up.
template <class Response, class Describe>
void expectParses(const ParseCase& c, Describe describe) {
  SCOPED_TRACE(c.name);
  const auto pdu = hex(c.pdu);
  auto r = Response::parse(pdu);
  EXPECT_EQ(r ? describe(*r) : r.error().text, c.parsed);
  if (r) {
    EXPECT_EQ(hex(r->serialize()), c.pdu);
  }
}

// UUIDs as they travel, lowest byte first. The second is the 16-bit UUID 0xCC91 written out on the
// Bluetooth base UUID, its two bytes standing at positions 12 and 13.
const std::string kLong1234 = "F0 DE BC 9A 78 56 34 12 F0 DE BC 9A 78 56 34 12";
const std::string kLongCc91 = "FB 34 9B 5F 80 00 00 80 00 10 00 00 91 CC 00 00";
const std::string kMalformed = "malformed response";

TEST(AttFindByTypeValueResponse, Parse) {
  // After the opcode each group takes 4 bytes: the handle found and the end of its group. The end
  // may equal the handle but not lie below it, and one bad group rejects the whole response.
  const ParseCase cases[] = {
      {"one group", "07 10 00 18 00", "0010-0018"},
      {"several groups", "07 10 00 18 00 20 00 28 00 30 00 FF FF", "0010-0018, 0020-0028, 0030-ffff"},
      {"a group of one handle", "07 FF FF FF FF", "ffff-ffff"},
      // Whether groups move forward is the procedure's to judge.
      {"groups out of order", "07 20 00 28 00 10 00 18 00", "0020-0028, 0010-0018"},
      {"empty", "", kMalformed},
      {"another response", "09 10 00 18 00", kMalformed},
      {"no groups", "07", kMalformed},
      {"body not a multiple of 4", "07 10 00 18", kMalformed},
      {"a group and a half", "07 10 00 18 00 20 00", kMalformed},
      {"end before found", "07 10 00 08 00", kMalformed},
      {"end before found in a later group", "07 10 00 18 00 28 00 20 00", kMalformed},
  };
  for (const auto& c : cases)
    expectParses<FindByTypeValueResponse>(c, [](const FindByTypeValueResponse& r) {
      return listText(r.groups, [](const auto& g) { return handleText(g.found) + "-" + handleText(g.end); });
    });
}

TEST(AttReadByGroupTypeResponse, Parse) {
  // The second byte is the size of every entry: two handles and a UUID, so 6 (2+2+2) or 20, 0x14
  // (2+2+16). Any other length is refused, even when the body is a multiple of it.
  const ParseCase cases[] = {
      {"16-bit UUIDs", "11 06 01 00 05 00 00 18 10 00 18 00 90 CC", "0001-0005 00 18, 0010-0018 90 CC"},
      {"128-bit UUID", "11 14 20 00 FF FF " + kLong1234, "0020-ffff " + kLong1234},
      {"empty", "", kMalformed},
      {"another response", "09 06 01 00 05 00 00 18", kMalformed},
      {"no length", "11", kMalformed},
      {"length 0", "11 00", kMalformed},
      {"length 4: no UUID", "11 04 01 00 05 00", kMalformed},
      {"length 7", "11 07 01 00 05 00 00 18 00", kMalformed},
      {"no groups", "11 06", kMalformed},
      {"body not a multiple", "11 06 01 00 05 00 00", kMalformed},
      {"length 20 with a 6-byte group", "11 14 01 00 05 00 00 18", kMalformed},
      {"end before the handle", "11 06 01 00 05 00 00 18 10 00 08 00 90 CC", kMalformed},
  };
  for (const auto& c : cases)
    expectParses<ReadByGroupTypeResponse>(c, [](const ReadByGroupTypeResponse& r) {
      return listText(r.groups,
                      [](const auto& g) { return handleText(g.handle) + "-" + handleText(g.end) + " " + hex(g.uuid); });
    });
}

TEST(AttReadByTypeResponse, Parse) {
  // Each declaration is handle, properties, value handle and UUID: 7 bytes (2+1+2+2) or 21, 0x15
  // (2+1+2+16). The value handle must lie above the declaration's own, so 0011 with value 0011 is
  // refused.
  const ParseCase cases[] = {
      {"16-bit UUIDs", "09 07 11 00 12 12 00 91 CC 13 00 10 14 00 92 CC", "0011 12 0012 91 CC, 0013 10 0014 92 CC"},
      // The long form of a short UUID stays long: only GATT compares UUIDs.
      {"128-bit UUID", "09 15 11 00 10 12 00 " + kLongCc91, "0011 10 0012 " + kLongCc91},
      {"at the top of the handle space", "09 07 FE FF 10 FF FF 91 CC", "fffe 10 ffff 91 CC"},
      {"empty", "", kMalformed},
      {"another response", "11 07 11 00 12 12 00 91 CC", kMalformed},
      {"no length", "09", kMalformed},
      {"length 0", "09 00", kMalformed},
      {"length 6", "09 06 11 00 10 12 00 91", kMalformed},
      {"length 8", "09 08 11 00 10 12 00 91 CC 00", kMalformed},
      {"no declarations", "09 07", kMalformed},
      {"body not a multiple", "09 07 11 00 10 12 00 91 CC 13 00", kMalformed},
      {"length 21 with a 7-byte declaration", "09 15 11 00 10 12 00 91 CC", kMalformed},
      {"value at its declaration", "09 07 11 00 10 11 00 91 CC", kMalformed},
      {"value before its declaration in a later one", "09 07 11 00 10 12 00 91 CC 14 00 10 13 00 92 CC", kMalformed},
  };
  for (const auto& c : cases)
    expectParses<ReadByTypeResponse>(c, [](const ReadByTypeResponse& r) {
      return listText(r.declarations, [](const auto& d) {
        // Put in an array because hex takes a run of bytes, not a single one.
        const std::uint8_t properties[] = {d.properties};
        return handleText(d.handle) + " " + hex(properties) + " " + handleText(d.valueHandle) + " " + hex(d.uuid);
      });
    });
}

TEST(AttFindInformationResponse, Parse) {
  // The format byte sets the entry size: 1 for 4 bytes (handle and short UUID), 2 for 18 (handle
  // and long UUID). A wrong format shows as a remainder: 18 bytes read as format 1 leave 2 over.
  const ParseCase cases[] = {
      {"format 1", "05 01 13 00 02 29 14 00 01 29", "0013 02 29, 0014 01 29"},
      {"format 2", "05 02 13 00 " + kLong1234, "0013 " + kLong1234},
      // Order and range are the procedure's to judge.
      {"handles going backwards", "05 01 14 00 02 29 13 00 01 29", "0014 02 29, 0013 01 29"},
      {"empty", "", kMalformed},
      {"another response", "07 01 13 00 02 29", kMalformed},
      {"no format", "05", kMalformed},
      {"format 0", "05 00 13 00 02 29", kMalformed},
      {"format 3", "05 03 13 00 02 29", kMalformed},
      {"no entries", "05 01", kMalformed},
      {"body not a multiple", "05 01 13 00 02 29 14 00", kMalformed},
      {"format 1 with an 18-byte entry", "05 01 13 00 " + kLong1234, kMalformed},
      {"format 2 with a 4-byte entry", "05 02 13 00 02 29", kMalformed},
  };
  for (const auto& c : cases)
    expectParses<FindInformationResponse>(c, [](const FindInformationResponse& r) {
      return listText(r.information, [](const auto& i) { return handleText(i.handle) + " " + hex(i.uuid); });
    });
}

// header, then entries copies of entry, as long as it comes.
std::vector<std::uint8_t> repeated(const std::string& header, const std::string& entry, std::size_t entries) {
  auto pdu = hex(header);
  const auto one = hex(entry);
  for (std::size_t i = 0; i < entries; ++i) pdu.insert(pdu.end(), one.begin(), one.end());
  return pdu;
}

// As many entries as fit our receive MTU parse; one more and the PDU is longer
// than any MTU of ours lets a server send.
TEST(AttDiscoveryResponses, AsLongAsOurReceiveMtu) {
  // Rounds down to whole entries. With a receive MTU of 500, a 1-byte header and 4-byte entries
  // give 124 of them in 497 bytes; the 125th makes 501.
  auto most = [](std::size_t header, std::size_t entry) { return (kAttReceiveMtu - header) / entry; };
  {
    const std::size_t n = most(1, 4);
    auto r = FindByTypeValueResponse::parse(repeated("07", "10 00 18 00", n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->groups.size(), n);
    // The longer PDU is well formed in every other way, so its length alone must make parse refuse
    // it.
    EXPECT_FALSE(FindByTypeValueResponse::parse(repeated("07", "10 00 18 00", n + 1)));
  }
  {
    const std::size_t n = most(2, 6);
    auto r = ReadByGroupTypeResponse::parse(repeated("11 06", "01 00 05 00 00 18", n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->groups.size(), n);
    EXPECT_FALSE(ReadByGroupTypeResponse::parse(repeated("11 06", "01 00 05 00 00 18", n + 1)));
  }
  {
    const std::size_t n = most(2, 7);
    auto r = ReadByTypeResponse::parse(repeated("09 07", "11 00 10 12 00 91 CC", n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->declarations.size(), n);
    EXPECT_FALSE(ReadByTypeResponse::parse(repeated("09 07", "11 00 10 12 00 91 CC", n + 1)));
  }
  {
    const std::size_t n = most(2, 4);
    auto r = FindInformationResponse::parse(repeated("05 01", "13 00 02 29", n));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->information.size(), n);
    EXPECT_FALSE(FindInformationResponse::parse(repeated("05 01", "13 00 02 29", n + 1)));
  }
}

// One attribute length per response: entries whose UUIDs differ in size, or
// are of a size no response carries, make no PDU at all.
TEST(AttDiscoveryResponses, SerializeNeedsOneUuidSize) {
  // UUIDs of 2, 16 and 4 bytes; the last size fits none of these responses.
  const auto shortUuid = hex("90 CC");
  const auto longUuid = hex(kLong1234);
  const auto oddUuid = hex("90 CC 00 00");

  ReadByGroupTypeResponse services;
  services.groups.push_back({0x0001, 0x0005, shortUuid});
  EXPECT_EQ(hex(services.serialize()), "11 06 01 00 05 00 90 CC");
  services.groups.push_back({0x0010, 0x0018, longUuid});
  // An empty result is how serialize reports that the entries make no PDU.
  EXPECT_TRUE(services.serialize().empty());

  ReadByTypeResponse characteristics;
  characteristics.declarations.push_back({0x0011, 0x10, 0x0012, oddUuid});
  // Refused on its own, with no second entry to disagree with.
  EXPECT_TRUE(characteristics.serialize().empty());

  FindInformationResponse descriptors;
  descriptors.information.push_back({0x0013, longUuid});
  EXPECT_EQ(hex(descriptors.serialize()), "05 02 13 00 " + kLong1234);
  descriptors.information.push_back({0x0014, shortUuid});
  EXPECT_TRUE(descriptors.serialize().empty());
}

// The code is appended as two lowercase hex digits whatever the name. 0x80 falls in the range left
// to applications, 0x30 in none that has a meaning.
TEST(AttErrorText, NamesAndCodes) {
  EXPECT_EQ(attErrorText(0x02), "read not permitted (0x02)");
  EXPECT_EQ(attErrorText(0x05), "insufficient authentication (0x05)");
  EXPECT_EQ(attErrorText(0x0A), "attribute not found (0x0a)");
  EXPECT_EQ(attErrorText(0x80), "application error (0x80)");
  EXPECT_EQ(attErrorText(0x30), "reserved error (0x30)");
}

// Callers on several threads, a peer answering on its own: never two requests out.
TEST(AttRequest, CallersTakeTurns) {
  // Guards inbox, outstanding, most and stop, which the callers' sends share with the server
  // thread.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> inbox;
  // Requests sent that the server has not yet taken up, and the highest that number ever was.
  int outstanding = 0, most = 0;
  bool stop = false;
  AttBearer bearer{[&](Bytes pdu) -> Status {
                     std::lock_guard lock(m);
                     most = std::max(most, ++outstanding);
                     inbox.emplace_back(pdu.begin(), pdu.end());
                     cv.notify_one();
                     return std::nullopt;
                   },
                   kAttTransactionTimeout};
  // The peer: takes one request at a time and answers it from this thread, while the caller waits
  // inside request.
  std::thread server([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !inbox.empty(); });
      if (stop) return;
      auto req = std::move(inbox.front());
      inbox.pop_front();
      // Counted down before the answer goes out. The answer lets the next caller send at once, and
      // its ++outstanding could otherwise run first and make most 2 with the bearer at no fault.
      --outstanding;
      // The bearer is called without m held, since the send callback takes m on the callers'
      // threads.
      lock.unlock();
      // Request opcode plus one is the matching response, and the echoed handle byte lets each
      // caller know its own answer.
      const std::uint8_t response[] = {static_cast<std::uint8_t>(req[0] + 1), req[1]};
      bearer.receive(response);
      lock.lock();
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // t * 50 + i runs from 0 to 199, so it fits one byte and no two requests share it.
        const std::uint8_t req[] = {kAttReadRequest, static_cast<std::uint8_t>(t * 50 + i), 0x00};
        auto r = bearer.request(req);
        if (r && r->size() == 2 && (*r)[1] == req[1]) ++good;
      }
    });
  }
  // The callers finish first: the server leaves as soon as it sees stop, and a request still out
  // would then wait for its timeout.
  for (auto& c : callers) c.join();
  {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_one();
  }
  server.join();
  // Four callers with 50 requests each, every one answered with its own handle byte.
  EXPECT_EQ(good, 200);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace ble
