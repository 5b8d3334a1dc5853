// SPDX-License-Identifier: MIT
#include "ble/log.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

namespace ble {

namespace {

// One write() per line, so lines from several threads never interleave.
void emit(std::string& line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write leaves the rest of the line in place, so the next pass continues from done. An
    // error or a zero return gives up on what remains of this line.
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string stamp() { return stampAt(std::time(nullptr)); }

}  // namespace

// A 32-bit time_t ends in January 2038, well within a boat computer's life:
// 32-bit builds take glibc's 64-bit time (-D_TIME_BITS=64).
static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

std::string stampAt(std::time_t when) {
  std::tm local{};
  // localtime_r fills our own tm, so several threads may stamp at once. When the time can't be
  // converted the stamp is empty and the line goes out without one.
  if (localtime_r(&when, &local) == nullptr) return {};
  std::array<char, 32> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf.data(), n);
}

namespace {

// Never destroyed: diag may run on the stack's threads while the process ends.
DiagLimiter& processLimiter() {
  static DiagLimiter* const limiter = new DiagLimiter;
  return *limiter;
}

void sayLeftOut(Flood kind, std::uint64_t count) {
  char line[160];
  const std::string_view name = floodName(kind);
  // A string_view need not end in a NUL, so the name is printed by its length.
  std::snprintf(line, sizeof line, "left out %llu more \"%.*s\" lines (at most %u a minute are written)",
                static_cast<unsigned long long>(count), static_cast<int>(name.size()), name.data(),
                DiagLimiter::kPerWindow);
  // Goes through plain diag, which no limit applies to, so this summary uses up none of the kind's
  // allowance.
  diag(line);
}

}  // namespace

void diag(std::string_view text) {
  std::string line = stamp();
  line.append(text);
  emit(line);
}

void diagBytes(std::string_view prefix, Bytes bytes, std::string_view suffix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = stamp();
  line.append(prefix);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) line.push_back(' ');
    // High nibble first: 0x3E is written as "3E".
    line.push_back(kHex[bytes[i] >> 4]);
    line.push_back(kHex[bytes[i] & 0xF]);
  }
  line.append(suffix);
  emit(line);
}

std::string_view floodName(Flood kind) {
  switch (kind) {
    case Flood::UnsubscribedNotification: return "notified by unsubscribed handle";
    case Flood::MismatchedResponse: return "mismatched response";
    case Flood::UnexpectedResponse: return "att: response with no request pending";
    case Flood::MalformedAtt: return "att: malformed pdu";
    case Flood::IgnoredSignal: return "ignore l2cap signal";
    case Flood::MalformedL2cap: return "l2cap: malformed frame";
    case Flood::UnknownChannel: return "l2cap: frame for an unknown channel";
    case Flood::MalformedAcl: return "dropped ACL packet";
    case Flood::MalformedEvent: return "dropped event";
    case Flood::RepeatedConnection: return "LE Connection Complete repeated";
    case Flood::OtherInstrument: return "not the chosen instrument";
  }
  return "diagnostic";
}

// Each kind has its own window, which opens with the first line admitted rather than on a clock
// boundary. Once kPerWindow lines are written the rest are only counted, and the first line after
// the window ends carries that count out: with 5 left out, it returns {true, 5}.
DiagLimiter::Verdict DiagLimiter::admit(Flood kind, Clock::time_point now) {
  const auto i = static_cast<std::size_t>(kind);
  if (i >= windows_.size()) return {};
  std::lock_guard lock(mutex_);
  Window& w = windows_[i];
  if (w.written == 0 || now - w.start >= kWindow) {
    // Read before the next line overwrites the window and its count.
    const std::uint64_t before = w.leftOut;
    w = Window{now, 1, 0};
    return {true, before};
  }
  if (w.written < kPerWindow) {
    ++w.written;
    return {true, 0};
  }
  ++w.leftOut;
  return {};
}

// Takes the counts and zeroes them under one lock, so admit won't report them again. Start and
// written stay, so a full window remains full.
std::array<std::uint64_t, kFloodKinds> DiagLimiter::takeLeftOut() {
  std::array<std::uint64_t, kFloodKinds> counts{};
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    counts[i] = windows_[i].leftOut;
    windows_[i].leftOut = 0;
  }
  return counts;
}

void DiagLimiter::reset() {
  std::lock_guard lock(mutex_);
  windows_ = {};
}

bool diagAllowed(Flood kind) {
  // admit has let go of its lock by the time it returns, so the summary is written without it,
  // ahead of the caller's own line.
  const DiagLimiter::Verdict v = processLimiter().admit(kind, DiagLimiter::Clock::now());
  if (v.leftOutBefore) sayLeftOut(kind, v.leftOutBefore);
  return v.write;
}

// admit reports a count only when another line of that kind arrives; this writes out those still
// pending for floods that have stopped.
void diagLeftOut() {
  const auto counts = processLimiter().takeLeftOut();
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) sayLeftOut(static_cast<Flood>(i), counts[i]);
}

void resetDiagLimits() { processLimiter().reset(); }

}  // namespace ble
