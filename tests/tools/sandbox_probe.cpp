// Enters the bridge's sandbox, then makes one kind of call:
//   sandbox_probe CALL
// Forbidden ones (open, socket, fork, exec-mapping, ioctl, foreign-abi) must
// end the process by SIGSYS; "threads" does what the bridge does after the
// drop (threads started and ended, memory, locks, time, writes) and must end
// with status 0. Other statuses: 2 the sandbox could not be entered, 3 this
// build has no filter, 4 the call does not exist on this architecture, 1 a
// forbidden call came back.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "sensor/sandbox.hpp"

namespace {

int survived(const char* what, long rc) {
  std::printf("%s came back: %ld\n", what, rc);
  return 1;
}

// The bridge's own pattern: a thread waits on a condition another sets,
// memory comes and goes on both, a big block and the
// clock are used, lines are written; every thread ends.
int threads(int wake) {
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
  std::printf("threads: ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string_view call = argc == 2 ? argv[1] : "";
  // As in the bridge, made before the drop: the stack's eventfd, and a thread
  // (the set-up's reader), whose first start has glibc install its handlers.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread([] {}).join();
  if (ble::Status failed = sandbox::enter()) {
    std::printf("not entered: %s\n", failed->text.c_str());
    return 2;
  }
  if (!sandbox::kSyscallFilter) {
    std::printf("no system call filter in this build\n");
    return 3;
  }
  if (call == "threads") return threads(wake);
  if (call == "open") return survived("open", ::open("/", O_RDONLY | O_CLOEXEC));
  if (call == "socket") return survived("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (call == "fork") return survived("fork", ::fork());
  if (call == "ioctl") return survived("ioctl", ::ioctl(wake, FIONREAD, &argc));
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
  std::printf("usage: sandbox_probe threads|open|socket|fork|ioctl|exec-mapping|foreign-abi|x32\n");
  return 2;
}
