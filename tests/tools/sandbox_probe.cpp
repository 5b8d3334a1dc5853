// SPDX-License-Identifier: MIT
// Enters the bridge's sandbox, then makes one kind of call:
//   sandbox_probe CALL
// Forbidden ones (open, socket, fork, exec-mapping, ioctl, foreign-abi, x32)
// must be refused: one "sandbox: refused system call" line on standard error
// and status 1; so must "recv", the one-packet read the reader no longer
// makes. "threads" does what the bridge does after the drop (threads
// started and ended, memory, locks, time, writes, the reader's batched read
// of a packet socket), "trim" has malloc give
// memory back on every kind of thread, "libc" has the C library do on every
// thread what the bridge has it do after the drop (error texts, local time,
// number formatting, stack growth): each must end with status 0. Other
// statuses: 2 the sandbox could not be entered, 3 this build has no filter,
// 4 the call does not exist on this architecture, 5 a forbidden call came
// back, 6 an allowed one did not do its work. "wait" waits in the sandbox for a signal from outside. "ia32-entry" enters no sandbox: status 0 when the kernel has the
// 32-bit system call entry (x86-64).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ble/log.hpp"
#include "sensor/restart.hpp"
#include "sensor/sandbox.hpp"

namespace {

int survived(const char* what, long rc) {
  std::printf("%s came back: %ld\n", what, rc);
  return 5;
}

int wrong(const char* what, long rc) {
  std::printf("%s: %ld (%s)\n", what, rc, std::strerror(errno));
  return 6;
}

// The reader's way with the HCI socket, on a packet socket made before the
// drop: a burst sent, poll, one recvmmsg that takes all of it, and one that
// finds the socket empty.
int readBatch(int pair[2]) {
  constexpr unsigned kBurst = 3;
  for (unsigned i = 0; i < kBurst; ++i) {
    const unsigned char packet[] = {0x02, static_cast<unsigned char>(i)};
    if (::send(pair[1], packet, sizeof packet, MSG_NOSIGNAL) != sizeof packet) return wrong("send", -1);
  }
  pollfd p{pair[0], POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return wrong("poll", -1);
  unsigned char buffers[kBurst + 1][16];
  iovec iov[kBurst + 1];
  mmsghdr msgs[kBurst + 1] = {};
  for (unsigned i = 0; i <= kBurst; ++i) {
    iov[i] = iovec{buffers[i], sizeof buffers[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = ::recvmmsg(pair[0], msgs, kBurst + 1, MSG_DONTWAIT, nullptr);
  if (got != static_cast<int>(kBurst) || msgs[2].msg_len != 2 || buffers[2][1] != 2) return wrong("recvmmsg", got);
  const int none = ::recvmmsg(pair[0], msgs, kBurst + 1, MSG_DONTWAIT, nullptr);
  if (none != -1 || errno != EAGAIN) return wrong("recvmmsg of an empty socket", none);
  return 0;
}

// The bridge's own pattern: a thread waits on a condition another sets,
// memory comes and goes on both, a big block and the
// clock are used, lines are written, packets read; every thread ends.
int threads(int wake, int pair[2]) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> started;
  for (int i = 0; i < 6; ++i) {  // more than the arenas malloc may make
    started.emplace_back([&, i] {
      std::vector<char> block(static_cast<std::size_t>(200000) * (i + 1), 'x');
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
      (void)!::write(STDERR_FILENO, block.data(), 0);
    });
  }
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  for (auto& t : started) t.join();
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  pollfd p{wake, POLLIN, 0};
  (void)::poll(&p, 1, 1000);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  (void)std::chrono::steady_clock::now();
  int read = 0;
  std::thread([&] { read = readBatch(pair); }).join();  // on the reader's kind of thread
  if (read) return read;
  std::printf("threads: ok\n");
  return 0;
}

// A heap grown past malloc's trim threshold and given back, on the main
// thread, on a thread and on a thread that thread started (the reader and
// the connected handler), then an explicit trim: glibc returns the memory
// to the kernel on its own here, whatever the filter allows.
void growAndShrink() {
  std::vector<char*> blocks;
  for (int i = 0; i < 4000; ++i) blocks.push_back(new char[1000]);
  for (char* b : blocks) delete[] b;
}

// Touches a stack this deep, page by page: the main thread's grows on
// demand, a thread's was mapped whole at its start.
int deepStack(int kilobytes) {
  volatile char page[1024];
  page[0] = static_cast<char>(kilobytes);
  return kilobytes > 0 ? deepStack(kilobytes - 1) + page[0] : 0;
}

// What the bridge asks of the C library after the drop, with the
// environment the test gives (a time zone, a language): error texts for
// failed sends, local time for the stderr lines, decimal formatting.
void libcCalls() {
  for (int e : {ENETUNREACH, ECONNREFUSED, EHOSTUNREACH, ENOBUFS, EPIPE, 9999}) (void)std::strlen(std::strerror(e));
  // The stderr lines' own stamp: localtime_r and strftime without %Z, which
  // never look at the zone's file again once tzset has read it.
  (void)ble::stampAt(std::time(nullptr));
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.1f %llu", 359.9, 18446744073709551615ull);
  (void)deepStack(256);
}

// On the main thread, on a thread and on a thread that thread started: the
// bridge's main thread, its reader and its connected handler.
void onEveryThread(void (*work)()) {
  work();
  std::thread([work] {
    work();
    std::thread(work).join();
  }).join();
}

int libc() {
  onEveryThread(libcCalls);
  std::printf("libc: ok\n");
  return 0;
}

int trim() {
  onEveryThread(growAndShrink);
  ::malloc_trim(0);
  std::printf("trim: ok\n");
  return 0;
}

// Whether this kernel has the 32-bit system call entry at all, without any
// filter: some are built without it (IA32 emulation off, or ia32_emulation=0),
// and then int 0x80 faults (SIGSEGV) before a filter could see it.
int ia32Entry() {
#if defined(__x86_64__)
  long rc = 20;  // i386's getpid
  asm volatile("int $0x80" : "+a"(rc) : : "memory");
  std::printf("32-bit entry: getpid %ld\n", rc);
  return rc == ::getpid() ? 0 : 1;
#else
  std::printf("no 32-bit entry to try here\n");
  return 4;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string_view call = argc == 2 ? argv[1] : "";
  if (call == "ia32-entry") return ia32Entry();
  restart::begin(std::getenv("NOTIFY_SOCKET"));  // as the bridge: paced alike under a service manager
  if (ble::Status failed = sandbox::prepare()) {
    std::printf("not prepared: %s\n", failed->text.c_str());
    return 2;
  }
  // As in the bridge, made before the drop: the stack's eventfd, and a thread
  // (the set-up's reader), whose first start has glibc install its handlers.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int pair[2] = {-1, -1};  // the HCI socket's stand-in: one packet per read
  (void)::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
  std::thread([] { delete[] new char[64]; }).join();
  if (ble::Status failed = sandbox::enter()) {
    std::printf("not entered: %s\n", failed->text.c_str());
    return 2;
  }
  if (!sandbox::kSyscallFilter) {
    std::printf("no system call filter in this build\n");
    return 3;
  }
  if (call == "threads") return threads(wake, pair);
  if (call == "wait") {  // for a signal from outside
    std::printf("waiting\n");
    for (;;) (void)::poll(nullptr, 0, -1);
  }
  if (call == "trim") return trim();
  if (call == "libc") return libc();
  if (call == "open") return survived("open", ::open("/", O_RDONLY | O_CLOEXEC));
  if (call == "socket") return survived("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (call == "fork") return survived("fork", ::fork());
  if (call == "ioctl") return survived("ioctl", ::ioctl(wake, FIONREAD, &argc));
  if (call == "recv") {
    char byte;
    return survived("recv", ::recv(pair[0], &byte, 1, MSG_DONTWAIT));
  }
  if (call == "exec-mapping") {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return survived("mmap PROT_EXEC", reinterpret_cast<long>(p));
  }
  if (call == "foreign-abi") {
#if defined(__x86_64__)
    // getpid through the 32-bit entry: i386's number 20.
    long rc = 20;
    asm volatile("int $0x80" : "+a"(rc) : : "memory");
    return survived("int 0x80 getpid", rc);
#else
    std::printf("no other ABI to try here\n");
    return 4;
#endif
  }
  if (call == "x32") {
#if defined(__x86_64__)
    return survived("x32 getpid", ::syscall(__X32_SYSCALL_BIT | SYS_getpid));
#else
    std::printf("no x32 here\n");
    return 4;
#endif
  }
  std::printf("usage: sandbox_probe threads|trim|libc|wait|open|socket|fork|ioctl|recv|exec-mapping|foreign-abi|x32|ia32-entry\n");
  return 2;
}
