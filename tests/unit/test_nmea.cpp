// SPDX-License-Identifier: MIT
// The MWV record, checksum, number texts and the wind-sample handler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nmea/mwv.hpp"
#include "nmea/wind.hpp"

namespace {

// The exact binary value of the single-precision quotient, rounded half-to-even
// to one decimal with integer arithmetic only, so it shares nothing with the
// formatting under test.
std::string oracle(std::uint16_t raw, float divisor) {
  const float q = static_cast<float>(raw) / divisor;
  if (q == 0.0f) return "0.0";
  int exponent = 0;
  const float fraction = std::frexp(q, &exponent);  // q = fraction * 2^exponent, exact
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
  const int shift = 24 - exponent;  // q = mantissa / 2^shift
  EXPECT_GT(shift, 0);
  const std::uint64_t scaled = mantissa * 10;  // 10q = scaled / 2^shift
  std::uint64_t tenths = scaled >> shift;
  const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (tenths & 1))) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string format(std::uint16_t raw, float divisor) {
  std::array<char, 16> buf;
  return std::string(formatQuotient(raw, divisor, buf));
}

std::vector<std::uint8_t> sample(std::uint16_t angle, std::uint16_t speed, std::uint8_t first = 0) {
  return {first, static_cast<std::uint8_t>(angle), static_cast<std::uint8_t>(angle >> 8),
          static_cast<std::uint8_t>(speed), static_cast<std::uint8_t>(speed >> 8)};
}

// A loopback listener and a socket connected to it, installed as UDPcon.
class WindOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    init_NMEAMWV();
    listener_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int big = 4 << 20;
    // Room for a whole burst of datagrams: past net.core.rmem_max (small on a
    // small machine) where we may, else as much as it allows.
    if (::setsockopt(listener_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    UDPcon = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::connect(UDPcon, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    odebug = false;
  }
  void TearDown() override {
    ::close(UDPcon);
    ::close(listener_);
    odebug = false;
  }
  // The next datagram, or "" when none comes within a second.
  std::string receive() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "";
    char buf[256];
    const ssize_t n = ::recv(listener_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }
  bool nothingWaiting() {
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }
  void feed(const std::vector<std::uint8_t>& value) { onWindData(wind_, value, {}); }

  // Runs f with standard output captured and returns what it wrote.
  template <class F>
  std::string captureStdout(F f) {
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(tmp), STDOUT_FILENO);
    f();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(tmp);
    std::string text;
    for (int c; (c = std::fgetc(tmp)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(tmp);
    return text;
  }

  int listener_ = -1;
  ble::Characteristic wind_;
};

}  // namespace

TEST(Checksum, Examples) {
  EXPECT_EQ(nmea0183_checksum(""), "00");
  EXPECT_EQ(nmea0183_checksum("WIMWV,0.0,R,0.0,N,A"), "23");
  EXPECT_EQ(nmea0183_checksum("WIMWV,45.0,R,12.3,N,A"), "22");
  EXPECT_EQ(nmea0183_checksum("WIMWV,123.4,R,5.6,N,A"), "24");
  EXPECT_EQ(nmea0183_checksum("A@"), "01");  // below 0x10 keeps its leading zero
  EXPECT_EQ(nmea0183_checksum("\xff"), "FF");
}

TEST(Sentence, AssembledFromTheRecord) {
  init_NMEAMWV();
  iNMEAMWV r = nmea;
  r.WindAngle = "123.4";
  r.WindSpeed = "5.6";
  SentenceBuffer crcBuf, outBuf;
  EXPECT_EQ(nmea_crc_ip(r, crcBuf), "WIMWV,123.4,R,5.6,N,A");
  EXPECT_EQ(nmea_output(r, nmea0183_checksum(nmea_crc_ip(r, crcBuf)), outBuf), "$WIMWV,123.4,R,5.6,N,A*24\r\n");
}

TEST(NumberText, RoundingTable) {
  const struct {
    std::uint16_t raw;
    const char* text;
  } speeds[] = {{1234, "12.3"}, {1235, "12.4"}, {1245, "12.4"}, {12345, "123.4"},
                {65535, "655.3"}, {25, "0.2"},    {75, "0.8"},    {0, "0.0"}};
  for (const auto& row : speeds) EXPECT_EQ(format(row.raw, 100.0f), row.text) << row.raw;
  const struct {
    std::uint16_t raw;
    const char* text;
  } angles[] = {{0, "0.0"}, {5, "0.5"}, {3599, "359.9"}, {65535, "6553.5"}};
  for (const auto& row : angles) EXPECT_EQ(format(row.raw, 10.0f), row.text) << row.raw;
}

TEST(NumberText, EveryRawValueMatchesTheExactOracle) {
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const auto r = static_cast<std::uint16_t>(raw);
    ASSERT_EQ(format(r, 100.0f), oracle(r, 100.0f)) << "speed " << raw;
    ASSERT_EQ(format(r, 10.0f), oracle(r, 10.0f)) << "angle " << raw;
    // An angle is the raw number with a point before its last digit.
    ASSERT_EQ(format(r, 10.0f), std::to_string(raw / 10) + "." + std::to_string(raw % 10));
  }
}

TEST_F(WindOutput, OneDatagramPerSample) {
  feed({0x00, 0xD2, 0x04, 0x2C, 0x01});
  EXPECT_EQ(receive(), "$WIMWV,123.4,R,3.0,N,A*24\r\n");
  feed({0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(receive(), "$WIMWV,0.0,R,0.0,N,A*23\r\n");
  // The first byte and anything after the fifth change nothing.
  feed({0xFF, 0xD2, 0x04, 0x2C, 0x01, 0x55, 0x66, 0x77});
  EXPECT_EQ(receive(), "$WIMWV,123.4,R,3.0,N,A*24\r\n");
  // Identical samples are not suppressed.
  feed(sample(450, 1230));
  feed(sample(450, 1230));
  EXPECT_EQ(receive(), "$WIMWV,45.0,R,12.3,N,A*22\r\n");
  EXPECT_EQ(receive(), "$WIMWV,45.0,R,12.3,N,A*22\r\n");
  EXPECT_TRUE(nothingWaiting());
}

TEST_F(WindOutput, ShortValueIsDroppedWithAMessage) {
  const std::string out = captureStdout([&] {
    feed({});
    feed({0x00, 0xD2, 0x04, 0x2C});
    feed(sample(0, 0));
  });
  EXPECT_EQ(out,
            "ERROR: Failed to decode wind sample - value has 0 bytes, at least 5 needed\n"
            "ERROR: Failed to decode wind sample - value has 4 bytes, at least 5 needed\n");
  EXPECT_EQ(receive(), "$WIMWV,0.0,R,0.0,N,A*23\r\n");
  EXPECT_TRUE(nothingWaiting());
}

TEST_F(WindOutput, DebugPrintsAndSendsNothing) {
  odebug = true;
  const std::string out = captureStdout([&] {
    feed({0x00, 0xD2, 0x04, 0x2C, 0x01});
    feed(sample(0, 0));
  });
  EXPECT_EQ(out, "$WIMWV,123.4,R,3.0,N,A*24\r\n$WIMWV,0.0,R,0.0,N,A*23\r\n");
  EXPECT_TRUE(nothingWaiting());
}

TEST_F(WindOutput, FailedSendPrintsOnlyTheErrorAndGoesOn) {
  // A socket that cannot send at all: every sample fails alike.
  const int working = UDPcon;
  UDPcon = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::shutdown(UDPcon, SHUT_WR);
  const std::string out = captureStdout([&] {
    feed(sample(1, 1));
    feed(sample(2, 2));
  });
  ::close(UDPcon);
  UDPcon = working;
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.substr(0, out.size() / 2), out.substr(out.size() / 2));  // two failures, one line
  feed(sample(3, 3));
  EXPECT_EQ(receive(), "$WIMWV,0.3,R,0.0,N,A*20\r\n");
}

// Many threads at once: every datagram must be the sentence of one sample, with
// the angle and speed that belong together and a matching checksum.
TEST_F(WindOutput, ConcurrentSamplesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Thread t sends angle 100*t+1 with speed 1000*t+1: pairs identify the thread.
      const auto s = sample(static_cast<std::uint16_t>(100 * t + 1), static_cast<std::uint16_t>(1000 * t + 1));
      for (int i = 0; i < kPerThread; ++i) onWindData(wind_, s, {});
    });
  for (auto& th : threads) th.join();

  std::set<std::string> expected;
  SentenceBuffer buf;
  for (int t = 0; t < kThreads; ++t) {
    const auto s = sample(static_cast<std::uint16_t>(100 * t + 1), static_cast<std::uint16_t>(1000 * t + 1));
    expected.insert(std::string(composeSentence(s, buf)));
  }
  int received = 0;
  for (std::string d; !(d = receive()).empty(); ++received) {
    ASSERT_TRUE(expected.count(d)) << d;
    if (received + 1 == kThreads * kPerThread) break;
  }
  EXPECT_EQ(received + 1, kThreads * kPerThread);
}
