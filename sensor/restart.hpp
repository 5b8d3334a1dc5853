// SPDX-License-Identifier: MIT
#pragma once
// What one run hands on to the next under a service manager, and when a run
// may begin. systemd restarts the bridge at once after every end, so that
// the wind is back within a second or two of a disconnection; a run that
// brings no wind (no adapter, a link that never streams, a crash, a kill)
// must not make that a busy loop. So the runs keep a record in systemd's
// file descriptor store (a memory file: nothing on disk), and a run that
// follows one without wind waits before it touches the adapter, however the
// last one ended. The store also keeps the adapter's bound user-channel
// socket, so that the adapter is never let go between two runs.
//
// Only under a service manager (NOTIFY_SOCKET set): run by hand, nothing is
// stored and nothing waits.
#include <chrono>
#include <cstdint>
#include <string>

namespace restart {

using Ms = std::int64_t;  // CLOCK_MONOTONIC, in milliseconds: the same clock in every run of a boot

// ---- the pacing, pure: what a run does given what the last one left

enum class Phase : std::uint32_t { None = 0, Waiting = 1, Running = 2 };

struct Last {
  Phase phase = Phase::None;  // None: no earlier run under this start of the service
  Ms beganMs = 0;             // Running: when that run began
  Ms notBeforeMs = 0;         // Waiting: when that run was to begin
  std::uint32_t dryRuns = 0;  // runs in a row without wind before that one
  bool wind = false;          // Running: that run brought wind
};

struct Plan {
  Ms notBeforeMs;             // begin no sooner
  std::uint32_t dryRuns;      // runs in a row without wind, the last one included
};

// The pause from the start of the k-th run in a row without wind to the
// next start: soon after the first (a link that failed once at the edge of
// range is worth another try at once), doubling to one start every 5 s.
inline constexpr std::chrono::milliseconds kFirstPause{500};
inline constexpr std::chrono::milliseconds kLongestPause{5000};
std::chrono::milliseconds pauseAfter(std::uint32_t dryRuns);

// A run killed while it waited leaves its wait to the next run, unshortened.
Plan plan(const Last& last, Ms nowMs);

// "waiting 2.0 s: 3 runs in a row brought no wind"
std::string waitingText(std::uint32_t dryRuns, Ms waitMs);

// ---- the process side

// First thing in main: takes what the service manager kept (LISTEN_FDS),
// waits as planned, then marks this run begun.
void begin(const char* notifySocket);

// The adapter's user-channel socket the last run left, or -1. Taken once.
int takeKeptAdapter();
// Hands a newly taken adapter socket to the service manager (still ours too).
void keepAdapter(int fd);
// The kept socket will not do: the service manager drops its copy.
void letGoAdapter();

// Every wind sample: a store into the record's memory, no system call.
void broughtWind();

}  // namespace restart
