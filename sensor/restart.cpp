// SPDX-License-Identifier: MIT
#include "sensor/restart.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "ble/log.hpp"
#include "sensor/notify.hpp"

namespace restart {

std::chrono::milliseconds pauseAfter(std::uint32_t dryRuns) {
  if (dryRuns == 0) return std::chrono::milliseconds{0};
  const std::uint32_t doublings = std::min<std::uint32_t>(dryRuns - 1, 16);
  return std::min(kFirstPause * (1 << doublings), kLongestPause);
}

Plan plan(const Last& last, Ms nowMs) {
  Plan p{nowMs, 0};
  switch (last.phase) {
    case Phase::None:
      break;
    case Phase::Waiting:
      p = {last.notBeforeMs, last.dryRuns};
      break;
    case Phase::Running:
      if (last.wind) break;
      p.dryRuns = last.dryRuns + 1;
      p.notBeforeMs = last.beganMs + pauseAfter(p.dryRuns).count();
      break;
  }
  // A record from a clock we do not understand never holds a run longer
  // than the longest pause.
  p.notBeforeMs = std::clamp(p.notBeforeMs, nowMs, nowMs + kLongestPause.count());
  return p;
}

std::string waitingText(std::uint32_t dryRuns, Ms waitMs) {
  char number[24];
  std::string text = "waiting ";
  const Ms tenths = (waitMs + 50) / 100;
  text.append(number, std::to_chars(number, number + sizeof number, tenths / 10).ptr);
  text += '.';
  text += static_cast<char>('0' + tenths % 10);
  text += " s: ";
  text.append(number, std::to_chars(number, number + sizeof number, dryRuns).ptr);
  text += dryRuns == 1 ? " run brought no wind" : " runs in a row brought no wind";
  return text;
}

namespace {

// The record as it lies in the memory file. Only one run at a time writes
// it; fields that a later run's plan depends on are written before the phase
// that makes them count, so a run killed in between leaves a record that
// still makes sense.
struct Shared {
  static constexpr std::uint32_t kMagic = 0x53'4B'52'31;  // "SKR1": this layout
  std::uint32_t magic;
  std::atomic<std::uint32_t> phase;
  Ms beganMs;
  Ms notBeforeMs;
  std::uint32_t dryRuns;
  std::atomic<std::uint32_t> wind;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared with the next process");

constexpr std::string_view kRecordName = "record";
constexpr std::string_view kAdapterName = "adapter";
constexpr int kListenFdsStart = 3;  // systemd's first passed descriptor

Shared* record = nullptr;
bool staleRecord = false;  // one was kept that this build cannot read
int keptAdapter = -1;
int notifyFd = -1;
NotifyAddress manager;

Ms nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Ms>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void tell(std::string_view message, int fd = -1) { (void)sendNotify(notifyFd, manager, message, fd); }

Shared* mapRecord(int fd, bool fresh) {
  struct stat st{};
  if (fresh ? ::ftruncate(fd, sizeof(Shared)) != 0 : ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Shared)))
    return nullptr;
  void* at = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  Shared* s = static_cast<Shared*>(at);
  if (fresh) s->magic = Shared::kMagic;  // the rest is zeros: Phase::None
  if (s->magic != Shared::kMagic) {
    ::munmap(at, sizeof(Shared));
    return nullptr;
  }
  return s;
}

// What systemd passed (LISTEN_FDS, named by LISTEN_FDNAMES), for this
// process only (LISTEN_PID). Anything else passed is closed.
void takePassed() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  long n = 0;
  if (pid && count && std::strtol(pid, nullptr, 10) == ::getpid()) n = std::strtol(count, nullptr, 10);
  std::string_view rest = names ? names : "";
  for (long i = 0; i < std::clamp(n, 0L, 64L); ++i) {
    const int fd = kListenFdsStart + static_cast<int>(i);
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (name == kRecordName && !record && (record = mapRecord(fd, false))) {
      ::close(fd);  // the mapping and systemd's copy keep it
    } else if (name == kRecordName) {
      staleRecord = true;
      ::close(fd);
    } else if (name == kAdapterName && keptAdapter < 0) {
      keptAdapter = fd;
    } else {
      ::close(fd);
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
}

void newRecord() {
  const int fd = ::memfd_create("skyvaner-bridge-record", MFD_CLOEXEC);
  if (fd < 0) return;
  record = mapRecord(fd, true);
  // A record systemd did not take still paces nothing; the run goes on.
  if (record) {
    if (staleRecord) tell("FDSTOREREMOVE=1\nFDNAME=record");
    tell("FDSTORE=1\nFDNAME=record", fd);
  }
  ::close(fd);
}

void waitUntil(Ms notBefore) {
  timespec at{static_cast<time_t>(notBefore / 1000), static_cast<long>(notBefore % 1000) * 1'000'000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

void begin(const char* notifySocket) {
  const std::optional<NotifyAddress> to = NotifyAddress::parse(notifySocket);
  if (!to) return;
  manager = *to;
  notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  takePassed();
  if (!record) newRecord();
  if (!record) return;

  Last last;
  last.phase = static_cast<Phase>(record->phase.load());
  last.beganMs = record->beganMs;
  last.notBeforeMs = record->notBeforeMs;
  last.dryRuns = record->dryRuns;
  last.wind = record->wind.load() != 0;
  if (last.phase != Phase::Waiting && last.phase != Phase::Running) last.phase = Phase::None;
  const Ms now = nowMs();
  const Plan p = plan(last, now);

  record->notBeforeMs = p.notBeforeMs;
  record->dryRuns = p.dryRuns;
  record->phase.store(static_cast<std::uint32_t>(Phase::Waiting));
  if (p.notBeforeMs > now) {
    const std::string text = waitingText(p.dryRuns, p.notBeforeMs - now);
    ble::diag("run: " + text + ".");
    tell("STATUS=" + text);
    waitUntil(p.notBeforeMs);
  }
  record->wind.store(0);
  record->beganMs = nowMs();
  record->phase.store(static_cast<std::uint32_t>(Phase::Running));
}

int takeKeptAdapter() { return std::exchange(keptAdapter, -1); }

void keepAdapter(int fd) {
  if (record) tell("FDSTORE=1\nFDNAME=adapter", fd);
}

void letGoAdapter() { tell("FDSTOREREMOVE=1\nFDNAME=adapter"); }

void broughtWind() {
  if (record && !record->wind.load(std::memory_order_relaxed)) record->wind.store(1, std::memory_order_relaxed);
}

}  // namespace restart
