// SPDX-License-Identifier: MIT
// How often a kind of diagnostic a peer can provoke is written.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/log.hpp"

namespace {

// Tests elsewhere in this binary look for lines of these kinds: each test
// starts from a fresh allowance, whatever ran before it.
class FreshAllowance : public testing::EmptyTestEventListener {
  // Runs ahead of each test's body, so lines written by one test never use up the process-wide
  // allowance that the DiagLimits test below counts against. The DiagLimiter tests build limiters
  // of their own.
  void OnTestStart(const testing::TestInfo&) override { ble::resetDiagLimits(); }
};
// Only the initialiser matters: it registers the listener during static initialisation, before any
// test starts. The listener list owns what is appended to it, so nothing here deletes the object.
[[maybe_unused]] const bool kFreshAllowance = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshAllowance);
  return true;
}();

using ble::DiagLimiter;
using ble::Flood;
using std::chrono::seconds;

// A comparable, printable copy of the two verdict fields the tests check, so a whole run of
// verdicts can be compared as one vector.
struct Expect {
  bool write;
  std::uint64_t leftOutBefore;
  bool operator==(const Expect&) const = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints readable
// verdicts instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Expect& e) {
  return os << (e.write ? "write" : "leave out") << "/" << e.leftOutBefore;
}

// The boundary case: five lines at second 10 are written, the sixth and the one at 69 are left
// out, and 70 = 10 + 60 opens a new window whose first line carries the count 2. In the quiet case
// the line at 120 says 1 and the one at 300 says 0, because a count is dropped once told.
TEST(DiagLimiter, FirstFewOfAWindowThenOneCountOfTheRest) {
  constexpr Expect W{true, 0}, L{false, 0};
  const struct {
    const char* what;
    std::vector<int> at;  // seconds
    std::vector<Expect> verdicts;
    std::uint64_t stillLeftOut;  // not yet said when the lines stop
  } cases[] = {
      {"a few", {0, 1, 2}, {W, W, W}, 0},
      {"exactly the allowance", {0, 0, 0, 0, 0}, {W, W, W, W, W}, 0},
      {"a burst", {0, 0, 0, 0, 0, 0, 0, 0}, {W, W, W, W, W, L, L, L}, 3},
      {"the next window says the count first", {0, 1, 2, 3, 4, 5, 6, 60, 61}, {W, W, W, W, W, L, L, {true, 2}, W}, 0},
      {"a window is a full minute from its first line", {10, 10, 10, 10, 10, 10, 69, 70}, {W, W, W, W, W, L, L, {true, 2}}, 0},
      {"quiet windows say nothing", {0, 0, 0, 0, 0, 0, 120, 300}, {W, W, W, W, W, L, {true, 1}, W}, 0},
  };
  for (const auto& c : cases) {
    // A new limiter for each row, fed invented times, so minutes pass without sleeping and no row
    // inherits another's window.
    DiagLimiter limiter;
    const DiagLimiter::Clock::time_point t0{};
    std::vector<Expect> got;
    for (int s : c.at) {
      const auto v = limiter.admit(Flood::UnsubscribedNotification, t0 + seconds(s));
      got.push_back({v.write, v.leftOutBefore});
    }
    EXPECT_EQ(got, c.verdicts) << c.what;
    // Taking the counts also clears them, which is why the second call below must give 0.
    const auto left = limiter.takeLeftOut();
    EXPECT_EQ(left[static_cast<std::size_t>(Flood::UnsubscribedNotification)], c.stillLeftOut) << c.what;
    EXPECT_EQ(limiter.takeLeftOut()[static_cast<std::size_t>(Flood::UnsubscribedNotification)], 0u) << c.what;
  }
}

TEST(DiagLimiter, KindsAreCountedApartAndACountIsSaidOnce) {
  DiagLimiter limiter;
  const DiagLimiter::Clock::time_point t0{};
  // All at one instant, hence in one window: 5 are written and 95 left out.
  for (int i = 0; i < 100; ++i) limiter.admit(Flood::IgnoredSignal, t0);
  EXPECT_TRUE(limiter.admit(Flood::MismatchedResponse, t0).write);

  // Stands in for the disconnection: the pending counts of all kinds are handed over together and
  // zeroed.
  auto left = limiter.takeLeftOut();
  EXPECT_EQ(left[static_cast<std::size_t>(Flood::IgnoredSignal)], 95u);
  EXPECT_EQ(left[static_cast<std::size_t>(Flood::MismatchedResponse)], 0u);
  // Said at the disconnection: the next window does not say it again.
  const auto next = limiter.admit(Flood::IgnoredSignal, t0 + seconds(60));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.leftOutBefore, 0u);
}

// Every thread passes the same instant, so 4 * 500 = 2000 calls fall in one window: 5 may be
// written and 1995 must be counted. A lost update between threads would shift one of the two
// totals.
TEST(DiagLimiter, ThreadsShareOneAllowance) {
  DiagLimiter limiter;
  const DiagLimiter::Clock::time_point t0{};
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (limiter.admit(Flood::UnsubscribedNotification, t0).write) ++written;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written, static_cast<int>(DiagLimiter::kPerWindow));
  EXPECT_EQ(limiter.takeLeftOut()[static_cast<std::size_t>(Flood::UnsubscribedNotification)],
            kThreads * kEach - DiagLimiter::kPerWindow);
}

}  // namespace

namespace {

// Counts non-overlapping matches, resuming after the end of each one. The part must not be empty:
// the search would then never advance.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(DiagLimits, AFloodIsWrittenAFewTimesAndCountedAtTheDisconnection) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i) ble::diag(ble::Flood::UnsubscribedNotification, "notified by unsubscribed handle");
  const std::uint8_t packet[] = {0x13, 0x01, 0x02, 0x00, 0x00, 0x00};
  // Seven calls, two over the allowance. The bytes come out as two-digit hex separated by spaces
  // between the prefix and the suffix.
  for (int i = 0; i < 7; ++i) ble::diagBytes(ble::Flood::IgnoredSignal, "ignore l2cap signal:[ ", packet, " ]");
  ble::diag("dev: hci0 up");  // never limited
  ble::diagLeftOut();
  ble::diagLeftOut();  // said once
  const std::string err = testing::internal::GetCapturedStderr();
  // The newline in the pattern matters: the left-out summary quotes the same text, but follows it
  // with a quotation mark, so it is not counted here.
  EXPECT_EQ(count(err, "notified by unsubscribed handle\n"), ble::DiagLimiter::kPerWindow) << err;
  EXPECT_EQ(count(err, "ignore l2cap signal:[ 13 01 02 00 00 00 ]\n"), ble::DiagLimiter::kPerWindow) << err;
  EXPECT_EQ(count(err, "left out 1995 more \"notified by unsubscribed handle\" lines (at most 5 a minute are written)\n"),
            1u) << err;
  // The summary names the kind without the ":[ " that opens the byte list.
  EXPECT_EQ(count(err, "left out 2 more \"ignore l2cap signal\" lines"), 1u) << err;
  // One summary for each flooded kind and no more, which shows that the second diagLeftOut() wrote
  // nothing.
  EXPECT_EQ(count(err, "left out"), 2u) << err;
  EXPECT_EQ(count(err, "dev: hci0 up\n"), 1u) << err;
}

}  // namespace

namespace {

// Lines are stamped in local time: pin the zone so the cases are exact.
class LogStamp : public ::testing::Test {
 protected:
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv that follows. tzset makes the C library take up the new zone.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ was not set at all, so that TearDown removes the variable instead of leaving it
  // set to an empty text.
  std::optional<std::string> saved_;
};

// Either side of the 32-bit time_t limit (2038-01-19 03:14:07 UTC): a build
// with a 32-bit clock would wrap to 1901 or fail to convert past it.
TEST_F(LogStamp, FormatsDatesEitherSideOf2038) {
  struct Case {
    std::time_t when;
    const char* text;
  };
  // The trailing space belongs to the stamp, which is put directly in front of a line's text.
  const Case cases[] = {
      {0, "1970/01/01 00:00:00 "},
      {2147483647, "2038/01/19 03:14:07 "},
      {2147483648LL, "2038/01/19 03:14:08 "},
      {4102444800LL, "2100/01/01 00:00:00 "},
  };
  for (const Case& c : cases) EXPECT_EQ(ble::stampAt(c.when), c.text) << c.when;
}

}  // namespace
