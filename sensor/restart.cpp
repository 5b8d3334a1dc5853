// SPDX-License-Identifier: MIT
#include "sensor/restart.hpp"

#include <poll.h>

#include <cstdint>
#include <ctime>

namespace restart {
namespace {

bool held = false;
std::int64_t notBeforeMs = 0;

// Monotonic: a clock set meanwhile (NTP at boot, a GPS fix) neither
// lengthens nor skips the wait.
bool nowMs(std::int64_t& ms) {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  return true;
}

}  // namespace

void begin(const char* notifySocket) {
  held = notifySocket && *notifySocket && nowMs(notBeforeMs);
  notBeforeMs += std::chrono::milliseconds(kFailedRunEvery).count();
}

// poll with no descriptors, as the system call filter lets every thread
// poll and has no sleep of its own.
void holdFailedEnd() {
  std::int64_t now = 0;
  while (held && nowMs(now) && now < notBeforeMs) {
    (void)::poll(nullptr, 0, static_cast<int>(notBeforeMs - now));
  }
}

}  // namespace restart
