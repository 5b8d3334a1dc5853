// SPDX-License-Identifier: MIT
#pragma once
// How soon the service manager may start the bridge again after a run that
// failed. The unit restarts the bridge at once, so that the wind is back
// within a second of a disconnection; a run that fails (no adapter, the
// adapter refused, the sandbox refused) instead ends no sooner than
// kFailedRunEvery after it began, so that an unplugged dongle costs one start
// every 5 s and not a busy loop. Only when a service manager listens
// (NOTIFY_SOCKET set): run by hand, a failure ends at once.
#include <chrono>

namespace restart {

inline constexpr std::chrono::seconds kFailedRunEvery{5};

// First thing in main: when the run began, and whether it is held at all.
void begin(const char* notifySocket);

// Returns once kFailedRunEvery has passed since begin() (at once when not
// under a service manager, or begin() was never called). Only
// async-signal-safe calls, so the filter's refusal handler may use it too.
void holdFailedEnd();

}  // namespace restart
