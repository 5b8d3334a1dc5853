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

struct Peer {
  std::vector<std::string> sent;
  std::vector<std::string> answers;  // fed back, in order, when the next PDU goes out
  std::vector<std::pair<std::uint16_t, std::string>> values;
  Status sendResult;
  AttBearer bearer{[this](Bytes pdu) { return onSend(pdu); }, 0ms};

  Peer() {
    bearer.setValueReceiver([this](std::uint16_t h, Bytes v) { values.emplace_back(h, hex(v)); });
  }
  Status onSend(Bytes pdu) {
    sent.push_back(hex(pdu));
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

struct ExchangeCase {
  const char* name;
  std::vector<std::string> answers;
  std::string result;  // the response PDU, or "error: text"
  std::string diagnostic;
};

// A Read Request for handle 0x0012, and whatever comes back.
TEST(AttRequest, ResponsesMatchedToTheRequest) {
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
    Peer peer;
    peer.answers = c.answers;
    testing::internal::CaptureStderr();
    auto r = peer.request("0A 12 00");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r ? hex(*r) : "error: " + r.error().text, c.result);
    EXPECT_EQ(peer.sent, std::vector<std::string>{"0A 12 00"});
    if (c.diagnostic.empty()) {
      EXPECT_EQ(err.find("mismatched"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.diagnostic + "\n"), std::string::npos) << err;
    }
  }
}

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
  EXPECT_EQ(peer.sent.size(), 1u);
}

TEST(AttRequest, CloseFailsPendingAndLaterRequests) {
  // The link drops while the request is out; a long timeout would hang the
  // test, were close() not to wake the waiter.
  AttBearer closing{[&closing](Bytes) -> Status {
                      closing.close();
                      return std::nullopt;
                    },
                    10min};
  auto pdu = hex("0A 12 00");
  auto pending = closing.request(pdu);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text, "disconnected");

  Peer peer;
  peer.bearer.close();
  auto later = peer.request("0A 12 00");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "disconnected");
  EXPECT_TRUE(peer.sent.empty());
}

TEST(AttRequest, SendFailureReturned) {
  Peer peer;
  peer.sendResult = Error{"hci gone"};
  auto r = peer.request("0A 12 00");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "hci gone");
}

TEST(AttRequest, RequestsMustFitTheMtu) {
  Peer peer;
  std::vector<std::uint8_t> pdu(23, 0x00);
  pdu[0] = 0x12;
  peer.answers = {"13"};
  EXPECT_TRUE(peer.bearer.request(pdu));
  pdu.push_back(0);
  auto tooLong = peer.bearer.request(pdu);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(peer.sent.size(), 1u);

  peer.bearer.setExchangedMtu(500, 100);
  EXPECT_EQ(peer.bearer.mtu(), 100);
  pdu.resize(100);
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
  const struct {
    const char* in;
    const char* out;  // "" when nothing is owed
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
    EXPECT_EQ(peer.sent, *c.out ? std::vector<std::string>{c.out} : std::vector<std::string>{});
    EXPECT_EQ(peer.bearer.mtu(), c.mtu);
  }
}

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

TEST(AttErrorText, NamesAndCodes) {
  EXPECT_EQ(attErrorText(0x02), "read not permitted (0x02)");
  EXPECT_EQ(attErrorText(0x05), "insufficient authentication (0x05)");
  EXPECT_EQ(attErrorText(0x0A), "attribute not found (0x0a)");
  EXPECT_EQ(attErrorText(0x80), "application error (0x80)");
  EXPECT_EQ(attErrorText(0x30), "reserved error (0x30)");
}

// Callers on several threads, a peer answering on its own: never two requests out.
TEST(AttRequest, CallersTakeTurns) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> inbox;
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
  std::thread server([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !inbox.empty(); });
      if (stop) return;
      auto req = std::move(inbox.front());
      inbox.pop_front();
      --outstanding;
      lock.unlock();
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
        const std::uint8_t req[] = {kAttReadRequest, static_cast<std::uint8_t>(t * 50 + i), 0x00};
        auto r = bearer.request(req);
        if (r && r->size() == 2 && (*r)[1] == req[1]) ++good;
      }
    });
  }
  for (auto& c : callers) c.join();
  {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_one();
  }
  server.join();
  EXPECT_EQ(good, 200);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace ble
