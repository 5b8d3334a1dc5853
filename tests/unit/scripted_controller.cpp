// SPDX-License-Identifier: MIT
#include "scripted_controller.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace ble::test {

namespace {
// How long the controller waits for the host before failing the test; a
// working host answers in microseconds.
constexpr int kGuardMs = 5000;
}  // namespace

// Low byte first, as HCI sends its numbers: 0x1234 becomes 34 12.
Packet u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

Packet cat(std::initializer_list<Packet> parts) {
  Packet out;
  for (const Packet& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Packet text(const std::string& s) { return Packet(s.begin(), s.end()); }

ScriptedController::ScriptedController(int type, bool trickle) : stream_(type == SOCK_STREAM), trickle_(trickle) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return;
  }
  fd_ = fds[0];
  hostFd_ = fds[1];
}

ScriptedController::~ScriptedController() {
  close();
  if (hostFd_ >= 0) ::close(hostFd_);
}

// Ownership moves to the caller: the -1 left behind keeps the destructor from closing the
// descriptor a second time.
int ScriptedController::takeHostFd() { return std::exchange(hostFd_, -1); }

void ScriptedController::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A stream may hand over a packet in pieces, so this reads on until n bytes are there. The guard
// time applies to each wait, not to the whole read.
bool ScriptedController::readExactly(std::uint8_t* out, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kGuardMs) <= 0) return false;
    ssize_t r = ::read(fd_, out + have, n - have);
    if (r <= 0) return false;
    have += static_cast<std::size_t>(r);
  }
  return true;
}

Packet ScriptedController::receive() {
  Packet p;
  if (fd_ < 0) return p;
  if (!stream_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, kGuardMs) > 0) {
      // One recv takes a whole packet and would cut off what does not fit; the largest ACL packet
      // is 1 + 4 + 65535 = 65540 bytes.
      p.resize(70000);
      ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
      p.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  } else {
    std::uint8_t type = 0;
    if (readExactly(&type, 1)) {
      // ACL has a two-byte handle and a two-byte length; a command has a two-byte opcode and a
      // one-byte length.
      std::size_t header = type == kH4Acl ? 4 : 3;
      p.resize(1 + header);
      p[0] = type;
      if (readExactly(p.data() + 1, header)) {
        // For ACL, length bytes 05 01 mean 0x0105, so 261 bytes follow.
        std::size_t length = type == kH4Acl ? (p[3] | (p[4] << 8)) : p[3];
        p.resize(1 + header + length);
        if (!readExactly(p.data() + 1 + header, length)) p.clear();
      } else {
        p.clear();
      }
    }
  }
  if (p.empty()) ADD_FAILURE() << "the host sent nothing";
  return p;
}

// Silence gives nullopt, a closed end an empty packet, so a test can tell the two apart.
std::optional<Packet> ScriptedController::poll(std::chrono::milliseconds wait) {
  if (fd_ < 0) return Packet{};
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return std::nullopt;
  if (p.revents & (POLLHUP | POLLERR)) return Packet{};  // the host closed its end
  return receive();
}

Packet ScriptedController::expectCommand(std::uint16_t opcode) {
  Packet p = receive();
  if (p.size() < 4 || p[0] != kH4Command || (p[1] | (p[2] << 8)) != opcode) {
    ADD_FAILURE() << "expected command " << hex16(opcode) << ", got "
                  << (p.size() >= 4 && p[0] == kH4Command ? hex16(static_cast<std::uint16_t>(p[1] | (p[2] << 8)))
                                                           : "another packet");
    return {};
  }
  // Drops the type, the two opcode bytes and the length, leaving just the parameters.
  return Packet(p.begin() + 4, p.end());
}

void ScriptedController::expectAcl(const Packet& acl) {
  Packet p = receive();
  EXPECT_EQ(p, cat({{kH4Acl}, acl}));
}

// Looks without waiting, so it tells only what has arrived by now, not what the host may still
// send.
bool ScriptedController::quiet() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void ScriptedController::send(const Packet& h4) {
  if (fd_ < 0) return;
  if (trickle_) {
    // One write per byte makes a host on a stream socket put the packet together from fragments.
    for (std::uint8_t b : h4) ASSERT_EQ(::write(fd_, &b, 1), 1);
    return;
  }
  // MSG_NOSIGNAL turns a closed host end into a failed assertion instead of a SIGPIPE that ends
  // the test program.
  ASSERT_EQ(::send(fd_, h4.data(), h4.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h4.size()));
}

void ScriptedController::event(std::uint8_t code, const Packet& params) {
  // The length is a single byte, so params must stay within 255 bytes.
  send(cat({{kH4Event, code, static_cast<std::uint8_t>(params.size())}, params}));
}

void ScriptedController::leMeta(std::uint8_t subevent, const Packet& params) {
  event(kEvLeMeta, cat({{subevent}, params}));
}

void ScriptedController::commandComplete(std::uint16_t opcode, const Packet& returned, std::uint8_t credits) {
  event(kEvCommandComplete, cat({{credits}, u16(opcode), returned}));
}

void ScriptedController::commandStatus(std::uint16_t opcode, std::uint8_t status, std::uint8_t credits) {
  // Here the status comes before the credits and the opcode last, whereas a command complete
  // starts with the credits.
  event(kEvCommandStatus, cat({{status, credits}, u16(opcode)}));
}

void ScriptedController::acl(const Packet& acl) { send(cat({{kH4Acl}, acl})); }

Packet ScriptedController::answer(std::uint16_t opcode, const Packet& returned) {
  Packet params = expectCommand(opcode);
  commandComplete(opcode, returned);
  return params;
}

// The order is part of the script: each answer() waits for its own opcode, so a host that skips or
// swaps a command fails the test.
void ScriptedController::playSetup(const Setup& s) {
  answer(kOpReset);
  answer(kOpReadLocalVersionInformation, s.version);
  answer(kOpReadLocalSupportedFeatures, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, s.features4, 0x00, 0x00, 0x00});
  answer(kOpSetEventMask);
  // With bit 0x20 set, the script goes straight on to the LE event mask and expects no host
  // support command.
  if (!(s.features4 & 0x20)) answer(kOpWriteLeHostSupport);
  answer(kOpLeSetEventMask);
  answer(kOpLeReadBufferSize, cat({{0x00}, u16(s.leMtu), {s.lePackets}}));
  // A zero LE size or count means LE shares the general ACL buffers, so the host has to ask for
  // those as well.
  if (s.leMtu == 0 || s.lePackets == 0)
    answer(kOpReadBufferSize, cat({{0x00}, u16(s.sharedMtu), {0x40}, u16(s.sharedPackets), u16(0)}));
  answer(kOpReadBdAddr, {0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x00});
  answer(kOpLeSetScanParameters);
}

std::unique_ptr<Device> openDevice(ScriptedController& controller, const DeviceOptions& options,
                                   const ScriptedController::Setup& setup) {
  int fd = controller.takeHostFd();
  // openOnSocket() waits for the answers, so the script has to play on a thread of its own.
  std::thread script([&] { controller.playSetup(setup); });
  Result<std::unique_ptr<Device>> d = Device::openOnSocket(fd, "hci0", options);
  // Joined before the result is looked at, since the script uses controller and setup by reference
  // and a joinable thread must not be destroyed.
  script.join();
  if (!d) {
    ADD_FAILURE() << "open failed: " << d.error().text;
    return nullptr;
  }
  return std::move(*d);
}

HciHost::HciHost(int fd, Hci::Options options, bool rawChannel)
    : transport(fd, "hci0", rawChannel), hci(transport, options) {
  reader_ = std::thread([this] {
    while (!stop_) {
      // The short wait lets the loop see stop_ and run tick() even when no packet comes.
      auto r = transport.read(std::chrono::milliseconds(20));
      if (!r) return;
      if (*r && (*r)->type == kH4Event && hci.receive((*r)->body)) ++passedUp;
      hci.tick(Hci::Clock::now());
    }
  });
}

HciHost::~HciHost() {
  stop_ = true;
  transport.quiet();
  // The thread uses transport and hci, so it has to end before those members are destroyed.
  reader_.join();
}

}  // namespace ble::test
