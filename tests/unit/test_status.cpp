// SPDX-License-Identifier: MIT
// The service manager's view: systemd's notification protocol on a socket
// the test listens on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "sensor/status.hpp"

namespace {

using namespace std::chrono_literals;

// A datagram socket bound to a path or, with a leading '@', an abstract name.
class Listener {
 public:
  explicit Listener(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string bytes = name_;
    // The kernel marks an abstract name by a leading zero byte where the text form has '@'. Such a
    // name leaves no file; a path does, and a socket file left by a killed run would make bind
    // fail, so it is removed first.
    if (bytes[0] == '@') bytes[0] = '\0';
    else ::unlink(bytes.c_str());
    std::memcpy(at.sun_path, bytes.data(), bytes.size());
    // The length ends at the name's last byte. In an abstract name every byte counts, so passing
    // the whole structure's size would bind a longer, zero-padded name that the sender's would not
    // match.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size())),
              0);
  }
  ~Listener() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  // Everything that came, one string per datagram.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    // Datagrams already queued are taken at once; 50 ms without another ends the list.
    while (::poll(&p, 1, 50) > 0) {
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::string name_;
  int fd_;
};

TEST(ServiceStatus, ReadyOnceThenStatusLinesInOrder) {
  for (const std::string& name : {"@skyvaner-test-" + std::to_string(::getpid()), "/tmp/skyvaner-test-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ServiceStatus status;
    status.open(name.c_str(), "Skyvaner");
    ASSERT_TRUE(status.enabled());
    status.scanning();
    status.scanning();  // a second powered-on report: ready only once
    status.connected(ble::Peripheral{});
    // The first sample after connecting writes the line, so it says 1 although five arrive.
    for (int i = 0; i < 5; ++i) status.sample();  // one line, not one per sample
    EXPECT_EQ(listener.received(), (std::vector<std::string>{
                                       "READY=1\nSTATUS=scanning for Skyvaner",
                                       "STATUS=scanning for Skyvaner",
                                       "STATUS=connected to 00:00:00:00:00:00, setting up",
                                       "STATUS=streaming: 1 samples, last 0.0 s ago, signal not measured",
                                   }));
  }
}

TEST(ServiceStatus, SilentWithoutNotifySocket) {
  // The cast gives the list one element type, which a bare nullptr beside string literals would
  // not. Null is also what getenv returns for an unset variable.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ServiceStatus status;
    status.open(value, "Skyvaner");
    EXPECT_FALSE(status.enabled());
    status.scanning();
    status.sample();
  }
}

TEST(ServiceStatus, StreamingTextTable) {
  // Tenths of a second are cut, not rounded: 999 ms reads 0.9 and 12345 ms reads 12.3. An rssi of
  // 127 stands for no measurement, while 0 is printed as a reading.
  const struct {
    unsigned long samples;
    std::chrono::milliseconds sinceLast;
    int rssi;
    const char* text;
  } cases[] = {
      {1, 0ms, 127, "streaming: 1 samples, last 0.0 s ago, signal not measured"},
      {40, 250ms, -67, "streaming: 40 samples, last 0.2 s ago, -67 dBm"},
      {123456, 12345ms, -101, "streaming: 123456 samples, last 12.3 s ago, -101 dBm"},
      {7, 999ms, 0, "streaming: 7 samples, last 0.9 s ago, 0 dBm"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceStatus::streamingText(c.samples, c.sinceLast, c.rssi), c.text);
}

}  // namespace
