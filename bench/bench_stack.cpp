// SPDX-License-Identifier: MIT
// The whole stack in one process: a scripted controller on a SEQPACKET pair
// (one packet per read, like the kernel's HCI socket) pushes Handle Value
// Notifications through HCI, L2CAP, ATT and the GATT registry into
// onWindData on the stack's reader thread; a loopback receiver drains and
// counts its datagrams.
// The floor, in the same run: a bare loop that reads the same packets from
// the same kind of socket and sends one fixed datagram per packet.
//
// One iteration is a batch of packets; it ends when every sample has reached
// the receiver, so items_per_second is samples/s sustained with none lost.
// A batch that loses any is reported as an error, not as a figure.
// BM_AdvertisingReports: what a scan without the controller's duplicate
// filter costs, per advertising report, in a crowd of other boats' devices:
// each one's advertisement and scan response in turn, one report per event as
// controllers send them, up to the bridge's discovered handler.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/device.hpp"
#include "ble/gap.hpp"
#include "nmea/mwv.hpp"
#include "nmea/wind.hpp"
#include "sensor/handlers.hpp"
#include "sensor/pin.hpp"
#include "tests/unit/scripted_controller.hpp"

namespace {

using namespace std::chrono_literals;
using ble::test::cat;
using ble::test::Packet;
using ble::test::u16;

constexpr std::uint16_t kLink = 0x0040;
constexpr std::uint16_t kValueHandle = 0x0012;
constexpr std::uint16_t kCccdHandle = 0x0013;
const Packet kSample = {0x00, 0xD2, 0x04, 0x2C, 0x01};
const ble::PeerAddress kInstrument{{0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}, 0x01};

// H4 ACL, first fragment, one L2CAP frame on the ATT channel.
Packet attOverAcl(const Packet& pdu) {
  const auto l2cap = static_cast<std::uint16_t>(pdu.size());
  return cat({{ble::kH4Acl}, u16(kLink | 0x2000), u16(static_cast<std::uint16_t>(l2cap + 4)), u16(l2cap), u16(0x0004),
              pdu});
}

const Packet kNotification = attOverAcl(cat({{0x1B}, u16(kValueHandle), kSample}));

std::uint64_t processCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

long contextSwitches() {  // all threads of the process
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// A loopback UDP receiver that drains in the background and counts datagrams.
struct Receiver {
  int rx = -1;
  sockaddr_in address{};
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::thread drain;
  int rcvbuf = 0;

  Receiver() {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Big enough that a burst never overflows while the drainer waits for a core.
    int want = 32 << 20;
    if (::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
      ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    socklen_t len = sizeof rcvbuf;
    ::getsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address);
    len = sizeof address;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &len);
    timeval tv{0, 50000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    drain = std::thread([this] {
      // Many datagrams per call, so the receiver is never the bottleneck.
      constexpr int kBatch = 64;
      static char bufs[kBatch][128];
      iovec iov[kBatch];
      mmsghdr msgs[kBatch]{};
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop) {
        int n = ::recvmmsg(rx, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n > 0) received.fetch_add(n, std::memory_order_relaxed);
      }
    });
  }
  ~Receiver() {
    stop = true;
    drain.join();
    ::close(rx);
  }
  int connectedSender() const {
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(tx, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return tx;
  }
  // Waits until count datagrams have come in all, or none came for a while.
  bool waitFor(long count) {
    long last = received.load();
    auto quietSince = std::chrono::steady_clock::now();
    while (last < count) {
      std::this_thread::sleep_for(100us);
      long now = received.load();
      if (now != last) {
        last = now;
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince > 500ms) {
        return false;
      }
    }
    return true;
  }
};

Receiver& receiver() {
  static Receiver r;
  return r;
}

// A Device on the scripted controller, connected and subscribed to a wind
// characteristic with onWindData.
struct Stack {
  ble::test::ScriptedController ctl;  // outlives the device, as an adapter would
  std::unique_ptr<ble::Device> device;
  std::atomic<long> handled{0};  // onWindData calls: what the stack delivered
  std::atomic<long> presented{0};  // advertisements after the instrument's
  std::promise<ble::Peripheral> found;
  bool once = false;  // the reader's
  InstrumentPin pin;
  int udp = -1;

  bool up() {
    init_NMEAMWV();
    udp = receiver().connectedSender();
    UDPcon = udp;
    odebug = false;

    device = ble::test::openDevice(ctl);
    if (!device) return false;
    std::promise<std::string> subscribed;
    device->handle(
        [this](ble::Peripheral p, const ble::Advertisement& a, int rssi) {
          if (!once) {
            once = true;
            return found.set_value(p);
          }
          onPeriphDiscovered(p, a, rssi, "Skyvaner", pin);  // the bridge's; no other boat's name matches
          presented.fetch_add(1, std::memory_order_relaxed);
        },
        [&](ble::Peripheral p, const ble::Status& err) {
          if (err) return subscribed.set_value("connect: " + err->text);
          // What discovery would have found: known value handle, CCCD next to it.
          ble::Characteristic wind;
          wind.uuid = ble::Uuid::from16(0xCC91);
          wind.properties = ble::kPropertyNotify;
          wind.declarationHandle = kValueHandle - 1;
          wind.valueHandle = kValueHandle;
          wind.endHandle = kCccdHandle;
          wind.descriptors.push_back({ble::Uuid::from16(ble::kUuidClientCharacteristicConfiguration), kCccdHandle});
          ble::Status s = p.setNotifyValue(wind, [this](const ble::Characteristic& c, ble::Bytes v, const ble::Status& e) {
            onWindData(c, v, e);
            handled.fetch_add(1, std::memory_order_relaxed);
          });
          subscribed.set_value(s ? s->text : "ok");
        },
        [](ble::Peripheral, const ble::Status&) {});
    if (device->init([](ble::Device&, ble::State) {})) return false;

    auto scan = std::async(std::launch::async, [&] { device->scan({}, false); });
    ctl.answer(ble::kOpLeSetScanEnable);
    scan.get();
    ctl.leMeta(ble::kLeAdvertisingReport,
               cat({{0x02, ble::kAdvInd, kInstrument.type}, Packet(kInstrument.value.begin(), kInstrument.value.end()),
                    {0x03, 0x02, 0x01, 0x06, 0x7F}, {ble::kScanRsp, kInstrument.type},
                    Packet(kInstrument.value.begin(), kInstrument.value.end()), {0x0A, 0x09, 0x09}, ble::test::text("Skyvaner"),
                    {0x7F}}));
    auto foundFuture = found.get_future();
    if (foundFuture.wait_for(5s) != std::future_status::ready) return false;
    ble::Peripheral instrument = foundFuture.get();

    auto connect = std::async(std::launch::async, [&] { device->connect(instrument); });
    ctl.expectCommand(ble::kOpLeCreateConnection);
    ctl.commandStatus(ble::kOpLeCreateConnection);
    connect.get();
    ctl.leMeta(ble::kLeConnectionComplete,
               cat({{0x00}, u16(kLink), {0x00, kInstrument.type}, Packet(kInstrument.value.begin(), kInstrument.value.end()),
                    u16(6), u16(0), u16(10), {0x00}}));

    // The CCCD write, its buffer back, and the Write Response.
    ctl.expectAcl(cat({u16(kLink), u16(9), u16(5), u16(0x0004), {0x12}, u16(kCccdHandle), u16(0x0001)}));
    ctl.event(ble::kEvNumberOfCompletedPackets, cat({{0x01}, u16(kLink), u16(1)}));
    ctl.send(attOverAcl({0x13}));
    auto result = subscribed.get_future();
    if (result.wait_for(5s) != std::future_status::ready) return false;
    const std::string r = result.get();
    if (r != "ok") std::fprintf(stderr, "bench_stack: subscribe failed: %s\n", r.c_str());
    return r == "ok";
  }

  ~Stack() {
    device.reset();
    if (udp >= 0) ::close(udp);
  }
};

Stack* stack = nullptr;

void report(benchmark::State& state, long samples, std::uint64_t cpuBefore, long switchesBefore) {
  state.SetItemsProcessed(samples);
  const double n = static_cast<double>(samples);
  state.counters["cpu_ns_per_sample"] = static_cast<double>(processCpuNs() - cpuBefore) / n;
  state.counters["cswitch_per_sample"] = static_cast<double>(contextSwitches() - switchesBefore) / n;
}

void BM_Stack(benchmark::State& state) {
  if (!stack) return state.SkipWithError("the stack did not come up");
  const long batch = state.range(0);
  Receiver& rx = receiver();
  long samples = 0;
  const std::uint64_t cpu = processCpuNs();
  const long switches = contextSwitches();
  for (auto _ : state) {
    const long handledTarget = stack->handled.load() + batch;
    const long receivedTarget = rx.received.load() + batch;
    for (long i = 0; i < batch; ++i) stack->ctl.send(kNotification);
    if (!rx.waitFor(receivedTarget)) {
      const long short_ = receivedTarget - rx.received.load();
      const long stackShort = handledTarget - stack->handled.load();
      char why[160];
      std::snprintf(why, sizeof why, "lost %ld datagrams, of which the stack %ld", short_, stackShort);
      return state.SkipWithError(why);
    }
    samples += batch;
  }
  report(state, samples, cpu, switches);
}
BENCHMARK(BM_Stack)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// LE Advertising Report events of kBoats devices: a full advertisement
// (flags and manufacturer data, 31 bytes) and a scan response with a name.
std::vector<Packet> crowd() {
  constexpr int kBoats = 60;
  std::vector<Packet> events;
  for (int i = 0; i < kBoats; ++i) {
    const Packet address = {static_cast<std::uint8_t>(i), 0x42, 0x13, 0x37, 0xC0, 0xDE};
    Packet data = {0x02, 0x01, 0x06, 0x1A, 0xFF, 0x4C, 0x00};
    data.resize(31, static_cast<std::uint8_t>(i));
    const Packet name = cat({{0x08, 0x09}, ble::test::text("Boat " + std::to_string(10 + i))});
    for (const auto& [type, body] : {std::pair{ble::kAdvInd, data}, std::pair{ble::kScanRsp, name}}) {
      const Packet meta = cat({{ble::kLeAdvertisingReport, 0x01, type, 0x01}, address,
                               {static_cast<std::uint8_t>(body.size())}, body, {0xB5}});
      events.push_back(cat({{ble::kH4Event, ble::kEvLeMeta, static_cast<std::uint8_t>(meta.size())}, meta}));
    }
  }
  return events;
}

void BM_AdvertisingReports(benchmark::State& state) {
  if (!stack) return state.SkipWithError("the stack did not come up");
  const std::vector<Packet> events = crowd();
  const long batch = state.range(0);  // reports, two per advertisement
  long reports = 0;
  const std::uint64_t cpu = processCpuNs();
  const long switches = contextSwitches();
  for (auto _ : state) {
    const long target = stack->presented.load() + batch / 2;
    for (long i = 0; i < batch; ++i) stack->ctl.send(events[static_cast<std::size_t>(i) % events.size()]);
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (stack->presented.load() < target) {
      if (std::chrono::steady_clock::now() > giveUp) return state.SkipWithError("advertisements not presented");
      std::this_thread::sleep_for(100us);
    }
    reports += batch;
  }
  state.SetItemsProcessed(reports);
  const double n = static_cast<double>(reports);
  state.counters["cpu_ns_per_report"] = static_cast<double>(processCpuNs() - cpu) / n;
  state.counters["cswitch_per_report"] = static_cast<double>(contextSwitches() - switches) / n;
}
BENCHMARK(BM_AdvertisingReports)->Arg(12000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The floor: read a packet, send one fixed datagram.
struct Floor {
  int controller = -1;
  int host = -1;
  int udp = -1;
  std::thread loop;
  Floor() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    controller = fds[0];
    host = fds[1];
    udp = receiver().connectedSender();
    loop = std::thread([this] {
      SentenceBuffer out;
      init_NMEAMWV();
      const std::string_view sentence = composeSentence(kSample, out);
      std::uint8_t in[1100];
      while (::recv(host, in, sizeof in, 0) > 0) (void)::send(udp, sentence.data(), sentence.size(), MSG_NOSIGNAL);
    });
  }
  ~Floor() {
    ::shutdown(controller, SHUT_RDWR);
    loop.join();
    ::close(controller);
    ::close(host);
    ::close(udp);
  }
};

void BM_Floor(benchmark::State& state) {
  static Floor floor;
  const long batch = state.range(0);
  Receiver& rx = receiver();
  long samples = 0;
  const std::uint64_t cpu = processCpuNs();
  const long switches = contextSwitches();
  for (auto _ : state) {
    const long target = rx.received.load() + batch;
    for (long i = 0; i < batch; ++i) (void)::send(floor.controller, kNotification.data(), kNotification.size(), 0);
    if (!rx.waitFor(target)) {
      char why[80];
      std::snprintf(why, sizeof why, "lost %ld datagrams", target - rx.received.load());
      return state.SkipWithError(why);
    }
    samples += batch;
  }
  report(state, samples, cpu, switches);
}
BENCHMARK(BM_Floor)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "bench_stack: receiver SO_RCVBUF %d bytes\n", receiver().rcvbuf);
  auto s = std::make_unique<Stack>();
  if (s->up()) stack = s.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stack = nullptr;
  s.reset();
  return 0;
}
