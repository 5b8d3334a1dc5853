// SPDX-License-Identifier: MIT
// The per-sample path: compose a sentence, and the whole handler with its
// datagram write, next to a bare send() of the same bytes as the floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <thread>

#include "nmea/mwv.hpp"
#include "nmea/wind.hpp"
#include "sensor/status.hpp"

// Counts heap allocations so the benchmarks can show the path makes none.
// (GCC cannot see that these replace the global pair, hence the pragma.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> allocations{0};
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::uint8_t kSample[] = {0x00, 0xD2, 0x04, 0x2C, 0x01};

// A loopback receiver that drains in the background, so its buffer never fills.
struct Loopback {
  int rx = -1;
  int tx = -1;
  std::atomic<bool> stop{false};
  std::thread drain;
  Loopback() {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    timeval tv{0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    drain = std::thread([this] {
      char buf[256];
      while (!stop) (void)::recv(rx, buf, sizeof buf, 0);
    });
  }
  ~Loopback() {
    stop = true;
    drain.join();
    ::close(tx);
    ::close(rx);
  }
};

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_ComposeSentence(benchmark::State& state) {
  init_NMEAMWV();
  SentenceBuffer out;
  composeSentence(kSample, out);  // first sample sizes the record's fields
  const long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(composeSentence(kSample, out).size());
  reportAllocations(state, before);
}
BENCHMARK(BM_ComposeSentence);

void BM_BareSend(benchmark::State& state) {
  Loopback link;
  SentenceBuffer out;
  const std::string_view sentence = composeSentence(kSample, out);
  for (auto _ : state) benchmark::DoNotOptimize(::send(link.tx, sentence.data(), sentence.size(), MSG_NOSIGNAL));
}
BENCHMARK(BM_BareSend);

void BM_OnWindData(benchmark::State& state) {
  Loopback link;
  init_NMEAMWV();
  UDPcon = link.tx;
  odebug = false;
  const ble::Characteristic wind;
  onWindData(wind, kSample, {});
  const long before = allocations.load();
  for (auto _ : state) onWindData(wind, kSample, {});
  reportAllocations(state, before);
}
BENCHMARK(BM_OnWindData);

// What each sample adds under systemd (NOTIFY_SOCKET set): the status hook,
// which writes at most every 10 s. Its cost is this against OnWindData's.
void BM_ServiceStatusSample(benchmark::State& state) {
  const std::string name = "@skyvaner-bench-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + 1, name.data() + 1, name.size() - 1);
  ::bind(listener, reinterpret_cast<const sockaddr*>(&at),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
  ServiceStatus status;
  status.open(name.c_str(), "Skyvaner");
  status.connected(ble::Peripheral{});
  status.sample();
  const long before = allocations.load();
  for (auto _ : state) status.sample();
  reportAllocations(state, before);
  ::close(listener);
}
BENCHMARK(BM_ServiceStatusSample);

}  // namespace

BENCHMARK_MAIN();
