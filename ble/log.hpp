// SPDX-License-Identifier: MIT
#pragma once
// The stack's diagnostics: one line on standard error, local date and time first
// ("2026/12/16 09:41:07 dev: hci0 up"). Only the stack writes there.
//
// A peer can provoke some kinds of line as often as it likes (a notification
// for a handle we never subscribed, a malformed packet, ...). Each such kind
// goes through diagAllowed, which lets a few lines of it through per minute
// and counts the rest, so a hostile or broken peer cannot fill the journal.
// Lines about the adapter, the link's coming and going and errors that end
// something are written plain, never left out.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "ble/bytes.hpp"

namespace ble {

void diag(std::string_view line);
// The local date and time that starts each line, with its trailing space;
// empty if the time cannot be converted.
std::string stampAt(std::time_t when);
// "PREFIX[ 01 AB FF ]" and SUFFIX: bytes as upper-case hex pairs, space separated.
void diagBytes(std::string_view prefix, Bytes bytes, std::string_view suffix);

// The kinds of diagnostic a peer (or a misbehaving controller) can repeat at will.
enum class Flood : std::uint8_t {
  UnsubscribedNotification,
  MismatchedResponse,
  UnexpectedResponse,
  MalformedAtt,
  IgnoredSignal,
  MalformedL2cap,
  UnknownChannel,
  MalformedAcl,
  MalformedEvent,
  RepeatedConnection,
  OtherInstrument,
};
inline constexpr std::size_t kFloodKinds = 11;
static_assert(static_cast<std::size_t>(Flood::OtherInstrument) + 1 == kFloodKinds);
// How the summary line names the kind.
std::string_view floodName(Flood kind);

// Counts lines per kind in windows of kWindow: the first kPerWindow of a
// window are written, the rest left out and counted. The first line after a
// window has passed opens the next one and carries the count of the last.
// The time is the caller's, so tests drive it. No allocation; lock-safe: its
// lock may be taken under any of the stack's and nothing is called under it.
class DiagLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kPerWindow = 5;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  struct Verdict {
    bool write = false;
    std::uint64_t leftOutBefore = 0;  // to be said before this line, when not 0
  };
  Verdict admit(Flood kind, Clock::time_point now);
  // The counts left out and not yet said, per kind; they are said now (reset).
  std::array<std::uint64_t, kFloodKinds> takeLeftOut();
  // Every kind's allowance anew, nothing counted.
  void reset();

 private:
  struct Window {
    Clock::time_point start;
    unsigned written = 0;
    std::uint64_t leftOut = 0;
  };
  std::mutex mutex_;
  std::array<Window, kFloodKinds> windows_{};
};

// Through the process's limiter on the steady clock: whether a line of this
// kind may be written now. When it opens a new window after lines were left
// out, the count is written first.
bool diagAllowed(Flood kind);
inline void diag(Flood kind, std::string_view line) {
  if (diagAllowed(kind)) diag(line);
}
inline void diagBytes(Flood kind, std::string_view prefix, Bytes bytes, std::string_view suffix) {
  if (diagAllowed(kind)) diagBytes(prefix, bytes, suffix);
}
// Writes the counts not yet said, for every kind: at a disconnection, so a
// flood that stopped before its kind's next line is still told.
void diagLeftOut();
// Tests that look for a line start each case from a fresh allowance.
void resetDiagLimits();

}  // namespace ble
