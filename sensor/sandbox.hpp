// SPDX-License-Identifier: MIT
#pragma once
// What the bridge gives up before the first byte from a radio peer reaches it.
//
// Called once the adapter's socket, the UDP destination and the notification
// socket are open, while the process still has its main thread only. Started
// as root, the process becomes an unprivileged user (_skyvaner-bridge, else
// nobody); under the service (a dynamic user with an ambient CAP_NET_ADMIN)
// it keeps its user. Either way it ends with no capabilities in any set,
// no_new_privs, and a system call filter that ends the process on any call
// the rest of the run does not make.
#include "ble/error.hpp"

namespace sandbox {

// The filter would kill the sanitizer runtimes (their own threads, files and
// tracers): sanitizer and fuzz builds are made without it.
#if defined(SKYVANER_NO_SYSCALL_FILTER)
inline constexpr bool kSyscallFilter = false;
#else
inline constexpr bool kSyscallFilter = true;
#endif

// First thing in main, before any thread: what enter() needs of the C
// library that only holds when no thread has started yet.
ble::Status prepare();

// Everything or nothing: on an error the process is in an unknown state
// between the two and must end. A call the filter refuses ends the process
// with one line on standard error that names it, and status 1.
ble::Status enter();

}  // namespace sandbox
