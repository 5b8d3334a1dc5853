// SPDX-License-Identifier: MIT
// skyvaner-bridge: wind samples from a Bluetooth LE instrument as NMEA 0183 MWV
// sentences, one UDP datagram each.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nmea/mwv.hpp"
#include "nmea/offset.hpp"
#include "nmea/wind.hpp"
#include "sensor/done.hpp"
#include "sensor/handlers.hpp"
#include "sensor/restart.hpp"
#include "sensor/sandbox.hpp"
#include "sensor/status.hpp"
#include "ble/device.hpp"
#include "ble/log.hpp"

#ifndef SKYVANER_VERSION
#define SKYVANER_VERSION "unknown"
#endif

namespace {

// Exit statuses: scripts and service managers must be able to tell a failure
// from the orderly end (the instrument disconnected).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "host:port" as an IPv4 UDP address; the host may be a name or an address and
// the port a number or a service name. On failure, err names input and reason.
std::optional<sockaddr_in> resolveUdp4(const std::string& hostport, std::string& err) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    err = "address " + hostport + ": missing port in address";
    return std::nullopt;
  }
  const std::string host = hostport.substr(0, colon);
  const std::string port = hostport.substr(colon + 1);
  if (port.empty()) {
    err = "address " + hostport + ": missing port in address";
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    err = "lookup udp4 " + hostport + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    return std::nullopt;
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return address;
}

// A UDP socket connected to the destination. Broadcast is allowed, since users
// send NMEA to the whole boat network (x.x.x.255 or 255.255.255.255).
int openUdp(const sockaddr_in& address, const std::string& hostport, std::string& err) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "dial udp4 " + hostport + ": socket: " + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    err = "dial udp4 " + hostport + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr const char* kHelp =
    "Usage: skyvaner-bridge HOST:PORT [debug]\n"
    "\n"
    "Finds the Bluetooth LE wind instrument that advertises the name \"Skyvaner\",\n"
    "connects to it and sends one NMEA 0183 MWV sentence per wind sample as a UDP\n"
    "datagram to HOST:PORT (an IPv4 address or a name; PORT a number or a service).\n"
    "With debug, the sentences are printed on standard output instead; HOST:PORT\n"
    "must still resolve. Ends when the instrument disconnects.\n"
    "\n"
    "Environment:\n"
    "  SKYVANER_ADAPTER     the Bluetooth adapter to use and no other: its address\n"
    "                       (00:1A:7D:DA:71:13, as the journal's dev: lines show it),\n"
    "                       or hci1, or 1 (unset: the first one that supports LE and\n"
    "                       can be taken)\n"
    "  SKYVANER_INSTRUMENT  the instrument's address, as the journal's connection\n"
    "                       line shows it (C4:7F:51:0A:3E:12): connect to it and no\n"
    "                       other (unset: the first one heard with the name)\n"
    "  SKYVANER_ANGLE_OFFSET\n"
    "                       degrees added to every wind angle, -180.0 to 180.0,\n"
    "                       one decimal at most (-3.5): the negative of the angle\n"
    "                       shown head to wind (unset: each angle as sent)\n"
    "  NOTIFY_SOCKET        set by systemd: readiness and status are reported there,\n"
    "                       systemd keeps the adapter and a record of the runs\n"
    "                       between two runs, and a run after one without wind\n"
    "                       waits first (0.5 s, doubling to 5 s)\n"
    "\n"
    "  -h, --help           this text\n"
    "  --version            the program's version\n"
    "\n"
    "More in the manual page: man 8 skyvaner-bridge\n";

struct CloseOnReturn {
  int fd;
  ~CloseOnReturn() { ::close(fd); }
};

int bridgeMain(int argc, char** argv);
int runBridge();

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that every kind of run, a failing one too, is
  // paced the same (restart.hpp).
  restart::begin(std::getenv("NOTIFY_SOCKET"));
  return bridgeMain(argc, argv);
}

namespace {

int bridgeMain(int argc, char** argv) {
  // Messages and debug sentences appear at once, also in a pipe or a file.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Before the first thread (the stack's set-up starts one).
  if (ble::Status failed = sandbox::prepare()) {
    ble::diag("sandbox: can't drop privileges, err: " + failed->text + ".");
    return kExitFailure;
  }

  const std::vector<std::string_view> arguments(argv, argv + argc);
  if (arguments.size() == 2 && (arguments[1] == "-h" || arguments[1] == "--help")) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (arguments.size() == 2 && arguments[1] == "--version") {
    std::fputs("skyvaner-bridge " SKYVANER_VERSION "\n", stdout);
    return kExitOk;
  }
  if (arguments.size() < 2) {
    std::fputs("Please provide a host:port string - eg 0.0.0.0:3000 \n", stdout);
    return kExitUsage;
  }

  odebug = false;
  if (arguments.size() == 3 && arguments[2] == "debug") odebug = true;

  const std::string CONNECT(arguments[1]);
  std::string errs;
  const auto UDPadr = resolveUdp4(CONNECT, errs);
  if (!UDPadr) {
    std::printf("%s\n", errs.c_str());
    return kExitFailure;
  }
  UDPcon = openUdp(*UDPadr, CONNECT, errs);
  if (UDPcon < 0) {
    std::printf("%s\n", errs.c_str());
    return kExitFailure;
  }
  const CloseOnReturn closeUdp{UDPcon};

  init_NMEAMWV();
  // Read here, before any adapter is touched, so the test build applies it too.
  if (const char* offset = std::getenv("SKYVANER_ANGLE_OFFSET"); offset && *offset) {
    const auto tenths = parseAngleOffset(offset);
    if (!tenths) {
      ble::diag(std::string("dev: SKYVANER_ANGLE_OFFSET=") + offset +
                " is not an angle offset (degrees from -180.0 to 180.0, at most one decimal, like -3.5).");
      std::fputs("ERROR: Unable to get bluetooth device.", stdout);
      return kExitFailure;
    }
    angleOffsetTenths = *tenths;
  }

  return runBridge();
}

#ifdef SKYVANER_FEED_SAMPLES
// Test build only: hex samples, one per line on standard input, go through the
// same handler the BLE stack calls; the command line above is the program's own.
int runBridge() {
  const ble::Characteristic wind;
  char line[1024];
  while (std::fgets(line, sizeof line, stdin)) {
    std::vector<std::uint8_t> value;
    int high = -1;
    for (const char* p = line; *p; ++p) {
      const char c = *p;
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        value.push_back(static_cast<std::uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    onWindData(wind, value, {});
    restart::broughtWind();
  }
  return kExitOk;
}
#else
// Opens the BLE stack, wires the handlers and waits for the end of the
// connection. All work happens in the handlers, on the stack's threads.
int runBridge() {
  // Static: the stack's threads may still hold them while the process ends.
  static OneShot done;
  static std::atomic<bool> adapterFailed{false};
  static const std::string deviceID = "Skyvaner";
  static std::optional<InstrumentPin> pin;

  ble::DeviceOptions options;
  options.maxConnections = 1;
  if (const char* chosen = std::getenv("SKYVANER_ADAPTER"); chosen && *chosen) {
    options.adapter = ble::parseAdapterId(chosen);
    if (!options.adapter) {
      ble::diag(std::string("dev: SKYVANER_ADAPTER=") + chosen +
                " is not an adapter (its address like 00:1A:7D:DA:71:13, hciN or N).");
      std::fputs("ERROR: Unable to get bluetooth device.", stdout);
      return kExitFailure;
    }
  }
  std::optional<ble::Address> chosenInstrument;
  if (const char* chosen = std::getenv("SKYVANER_INSTRUMENT"); chosen && *chosen) {
    chosenInstrument = ble::parseAddress(chosen);
    if (!chosenInstrument) {
      ble::diag(std::string("dev: SKYVANER_INSTRUMENT=") + chosen + " is not an address (like C4:7F:51:0A:3E:12).");
      std::fputs("ERROR: Unable to get bluetooth device.", stdout);
      return kExitFailure;
    }
  }
  pin.emplace(chosenInstrument);
  serviceStatus.open(std::getenv("NOTIFY_SOCKET"), deviceID);
  // The adapter gone while no connection was pending or up, or scanning
  // refused: nothing more can happen, so end (with a failure) instead of
  // waiting for ever; the service starts the bridge again.
  options.onAdapterFailed = [] {
    adapterFailed = true;
    done.raise();
  };
  // Under a service manager the adapter stays taken between two runs.
  options.keptSocket = restart::takeKeptAdapter();
  options.onKeptUnusable = restart::letGoAdapter;
  options.onTaken = restart::keepAdapter;
  auto opened = ble::Device::open(options);
  if (!opened) {
    std::fputs("ERROR: Unable to get bluetooth device.", stdout);
    return kExitFailure;
  }
  // Never closed: the process end lets it go, and closing it would wait for
  // handler threads that may still be blocked.
  ble::Device& d = *opened->release();
  // Before the first advertisement: whatever a peer sends is parsed by a
  // process that can do nothing else.
  if (ble::Status failed = sandbox::enter()) {
    ble::diag("sandbox: can't drop privileges, err: " + failed->text + ".");
    return kExitFailure;  // never on with more than it needs
  }

  d.handle([](ble::Peripheral p, const ble::Advertisement& a, int rssi) { onPeriphDiscovered(p, a, rssi, deviceID, *pin); },
           [](ble::Peripheral p, const ble::Status& err) { onPeriphConnected(p, done, err); },
           [](ble::Peripheral p, const ble::Status& err) { onPeriphDisconnected(p, done, err); });
  (void)d.init(onStateChanged);  // its result is not looked at: the state handler reports

  done.wait();
  // End at once, whatever the stack's threads are doing: destructors of
  // statics must not run under them. The kernel closes UDPcon and our socket
  // of the adapter, which frees the adapter only when run by hand: under a
  // service manager the copy in its store keeps it for the next run.
  std::_Exit(adapterFailed ? kExitFailure : kExitOk);
}
#endif

}  // namespace
