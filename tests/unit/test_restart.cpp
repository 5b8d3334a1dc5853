// SPDX-License-Identifier: MIT
// When a run may begin, from what the last one left, against a fake clock.
#include <gtest/gtest.h>

#include <cstdint>

#include "sensor/restart.hpp"

namespace {

using restart::Last;
using restart::Phase;

// The index is the number of dry runs: 0 gives no pause, 1 gives 500 ms, 4 gives 4000, and 5 would
// give 8000 but is held at 5000.
TEST(Restart, PauseDoublesFromHalfASecondToFive) {
  const std::int64_t expected[] = {0, 500, 1000, 2000, 4000, 5000, 5000, 5000};
  for (std::uint32_t dry = 0; dry < std::size(expected); ++dry)
    EXPECT_EQ(restart::pauseAfter(dry).count(), expected[dry]) << dry;
  // Doubling once per run would overflow long before this count, so the cap has to hold however
  // large the count grows.
  EXPECT_EQ(restart::pauseAfter(4'000'000'000u).count(), 5000);
}

TEST(Restart, WhatTheLastRunLeftDecidesTheStart) {
  const restart::Ms now = 100'000;
  struct Case {
    const char* what;
    Last last;
    restart::Ms notBefore;
    std::uint32_t dryRuns;
  };
  // After a Running record without wind the pause counts from when that run began: three dry runs
  // become four, the pause is 4000 ms, and a start 1000 ms ago leaves now + 3000. A Waiting record
  // keeps its deadline and its count. No result falls before now or after now + 5000.
  const Case cases[] = {
      {"the first run of the service", {}, now, 0},
      {"after wind: at once, and the count starts again", {Phase::Running, now - 200, 0, 7, true}, now, 0},
      {"after a run without wind that began 0.2 s ago", {Phase::Running, now - 200, 0, 0, false}, now + 300, 1},
      {"the fourth in a row", {Phase::Running, now - 1000, 0, 3, false}, now + 3000, 4},
      {"many in a row: one start every 5 s", {Phase::Running, now - 1000, 0, 40, false}, now + 4000, 41},
      {"a dry run that lasted longer than its pause", {Phase::Running, now - 9000, 0, 5, false}, now, 6},
      {"killed while it waited: the same wait, not counted",
       {Phase::Waiting, now - 50, now + 700, 2, false}, now + 700, 2},
      {"killed while it waited, its time since passed", {Phase::Waiting, 0, now - 10, 2, false}, now, 2},
      // A record that makes no sense here (another boot's clock) holds no
      // run past the longest pause.
      {"a wait far in the future", {Phase::Waiting, 0, now + 3'600'000, 9, false}, now + 5000, 9},
      {"a run that began in the future", {Phase::Running, now + 3'600'000, 0, 1, false}, now + 5000, 2},
  };
  for (const Case& c : cases) {
    const restart::Plan p = restart::plan(c.last, now);
    EXPECT_EQ(p.notBeforeMs, c.notBefore) << c.what;
    EXPECT_EQ(p.dryRuns, c.dryRuns) << c.what;
  }
}

TEST(Restart, WaitingText) {
  // 480 ms is rounded to the nearest tenth, not cut to 0.4, and a single run has its own wording.
  EXPECT_EQ(restart::waitingText(1, 480), "waiting 0.5 s: 1 run brought no wind");
  EXPECT_EQ(restart::waitingText(12, 5000), "waiting 5.0 s: 12 runs in a row brought no wind");
}

}  // namespace
