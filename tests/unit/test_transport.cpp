// SPDX-License-Identifier: MIT
// The transport's reads of a packet socket (the kernel's HCI socket gives one
// packet per read, as a SEQPACKET pair does): whatever a burst queued comes
// out whole, in order, each packet as it was sent, whether it fits one batch
// or spans several, and a wake-up is neither lost nor in the way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ble/transport.hpp"

using namespace ble;
using namespace std::chrono_literals;

namespace {

struct Pair {
  int far = -1;
  std::unique_ptr<Transport> t;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    far = fds[1];
    t = std::make_unique<Transport>(fds[0], "hci9");
  }
  ~Pair() {
    if (far >= 0) ::close(far);
  }
  // Packet n: an ACL packet of its own length, its bytes from n.
  static std::vector<std::uint8_t> packet(unsigned n, std::size_t size) {
    std::vector<std::uint8_t> p(1 + size);
    p[0] = kH4Acl;
    for (std::size_t i = 0; i < size; ++i) p[1 + i] = static_cast<std::uint8_t>(n + i);
    return p;
  }
  void send(const std::vector<std::uint8_t>& p) const {
    ASSERT_EQ(::send(far, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
  }
  // The next packet read, as it was sent; empty when none came.
  std::vector<std::uint8_t> next(std::chrono::milliseconds wait = 0ms) const {
    Result<std::optional<H4Packet>> r = t->read(wait);
    EXPECT_TRUE(r) << r.error().text;
    if (!r || !*r) return {};
    std::vector<std::uint8_t> p{(*r)->type};
    p.insert(p.end(), (*r)->body.begin(), (*r)->body.end());
    return p;
  }
};

// Sizes of every kind: none past the header, a sample, the longest LE ACL,
// one across a page; the second packet of a burst is the longest HCI allows
// (one of them: the socket's send buffer holds a few hundred kB).
std::size_t sizeOf(unsigned n) {
  constexpr std::size_t kSizes[] = {0, 20, 255, 5000};
  return n == 1 ? 4 + 0xFFFF : kSizes[n % std::size(kSizes)];
}

}  // namespace

TEST(Transport, BurstsAroundTheBatchSizeArriveWholeInOrder) {
  for (unsigned burst : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 40u}) {
    SCOPED_TRACE("burst of " + std::to_string(burst));
    Pair pair;
    ASSERT_TRUE(pair.t);
    std::vector<std::vector<std::uint8_t>> sent;
    for (unsigned n = 0; n < burst; ++n) {
      sent.push_back(Pair::packet(n, sizeOf(n)));
      pair.send(sent.back());
    }
    for (unsigned n = 0; n < burst; ++n) ASSERT_EQ(pair.next(), sent[n]) << "packet " << n;
    EXPECT_TRUE(pair.next().empty());
    // More after the socket was found empty: read on the next poll.
    const auto later = Pair::packet(99, 3);
    pair.send(later);
    EXPECT_EQ(pair.next(1000ms), later);
  }
}

// Packets that come while a batch is being handed out are read after it,
// in the order sent.
TEST(Transport, PacketsSentMidBatchFollowIt) {
  Pair pair;
  ASSERT_TRUE(pair.t);
  std::vector<std::vector<std::uint8_t>> sent;
  for (unsigned n = 0; n < 3; ++n) sent.push_back(Pair::packet(n, 10 + n));
  for (unsigned n = 0; n < 3; ++n) pair.send(sent[n]);
  ASSERT_EQ(pair.next(), sent[0]);
  for (unsigned n = 3; n < 12; ++n) {
    sent.push_back(Pair::packet(n, 10 + n));
    pair.send(sent.back());
  }
  for (unsigned n = 1; n < 12; ++n) ASSERT_EQ(pair.next(), sent[n]) << "packet " << n;
  EXPECT_TRUE(pair.next().empty());
}

// A wake-up while a batch is handed out waits for the poll after it: the
// queued packets first, then one read that returns at once, empty.
TEST(Transport, WakeUpDuringABatchComesAfterIt) {
  Pair pair;
  ASSERT_TRUE(pair.t);
  const auto first = Pair::packet(1, 5), second = Pair::packet(2, 6);
  pair.send(first);
  pair.send(second);
  ASSERT_EQ(pair.next(), first);
  pair.t->wake();
  EXPECT_EQ(pair.next(-1ms), second);
  EXPECT_TRUE(pair.next(-1ms).empty());  // would never return without the wake-up
  EXPECT_TRUE(pair.next().empty());
}

// The far end closing after a burst: the burst is read, then the transport
// is lost, once.
TEST(Transport, BurstBeforeTheEndIsReadThenTheLoss) {
  Pair pair;
  ASSERT_TRUE(pair.t);
  int lost = 0;
  pair.t->setLostHandler([&](const Error&) { ++lost; });
  std::vector<std::vector<std::uint8_t>> sent;
  for (unsigned n = 0; n < 10; ++n) {
    sent.push_back(Pair::packet(n, 8));
    pair.send(sent.back());
  }
  ::close(std::exchange(pair.far, -1));
  for (unsigned n = 0; n < 10; ++n) ASSERT_EQ(pair.next(1000ms), sent[n]) << "packet " << n;
  Result<std::optional<H4Packet>> end = pair.t->read(1000ms);
  EXPECT_FALSE(end);
  EXPECT_FALSE(pair.t->read(0ms));
  EXPECT_EQ(lost, 1);
}
