// SPDX-License-Identifier: MIT
// Loaded into the packaged bridge by the deployment rehearsal (LD_PRELOAD in
// a drop-in): plays a C library update that makes a new call behind the
// bridge's back. Once the bridge scans (its READY=1 on the notification
// socket, after its own filter is in) the process opens a file, which the
// filter refuses.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

using SendTo = ssize_t (*)(int, const void*, std::size_t, int, const sockaddr*, socklen_t);
SendTo realSendTo = nullptr;

// Looked up before the filter is in: dlsym itself may open files.
__attribute__((constructor)) void findSendTo() {
  realSendTo = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* data, std::size_t size, int flags, const sockaddr* to,
                          socklen_t length) {
  static constexpr char kReady[] = "READY=1";
  if (data != nullptr && size >= sizeof kReady - 1 && std::memcmp(data, kReady, sizeof kReady - 1) == 0)
    (void)::syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY | O_CLOEXEC);
  if (realSendTo == nullptr) return -1;
  return realSendTo(fd, data, size, flags, to, length);
}
