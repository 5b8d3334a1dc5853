#include "sensor/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

namespace {

// main, the reader, the connected handler
constexpr int kArenas = 3;

ble::Error failed(const std::string& what, int err) { return ble::Error{what + ": " + std::strerror(err)}; }

// ------------------------------------------------------------ system calls
//
// Every call the bridge makes once it scans, on each thread, until it ends:
//   reader       poll, recv and send on the HCI socket, read and write on its
//                eventfd, write to standard error; the handlers it runs:
//                write (standard output), send (UDP), sendto (notification
//                socket)
//   any thread   futex; clock_gettime and time where the vDSO cannot answer
//                (a clock source it cannot read: virtual machines)
//   new threads  init() starts the reader's, the reader the connected
//                handler's: mmap, mprotect (stack
//                and guard, never executable), rt_sigprocmask, clone (a
//                thread: CLONE_THREAD), set_robust_list, rseq; malloc's arena
//                for it: mmap, mprotect, munmap (its number is capped first,
//                see enter()); at a thread's end madvise and exit
//   memory       brk, mmap, munmap (buffers)
//   the end      exit_group (std::_Exit); a stop signal during a wait with
//                a timeout resumes it with restart_syscall
// clone3 cannot be inspected (its flags are behind a pointer), so it gets
// ENOSYS and glibc falls back to clone, whose flags are checked. Not here, so
// fatal: open and every other way to a file or a socket, ioctl, signal
// handlers, abort's tgkill (a failed assertion ends by SIGSYS after its
// message instead of by SIGABRT).
#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr int kAllowed[] = {
    __NR_read,  __NR_write,  __NR_poll,          __NR_recvfrom,        __NR_sendto,          __NR_futex,
    __NR_clock_gettime,      __NR_time,          __NR_brk,             __NR_munmap,          __NR_madvise,
    __NR_rt_sigprocmask,     __NR_set_robust_list, __NR_rseq,          __NR_restart_syscall, __NR_exit,
    __NR_exit_group,
};
constexpr int kMmap = __NR_mmap;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr int kAllowed[] = {
    __NR_read,  __NR_write,  __NR_ppoll,         __NR_recvfrom,        __NR_sendto,          __NR_futex,
    __NR_clock_gettime,      __NR_brk,           __NR_munmap,          __NR_madvise,         __NR_rt_sigprocmask,
    __NR_set_robust_list,    __NR_rseq,          __NR_restart_syscall, __NR_exit,            __NR_exit_group,
};
constexpr int kMmap = __NR_mmap;
#elif defined(__arm__) && defined(__ARM_EABI__)
// 32-bit ARM: glibc tries the 64-bit time calls first (timed futex waits,
// the clock without the vDSO) and falls back to the old ones on kernels
// without them; send and recv have calls of their own.
constexpr std::uint32_t kArch = AUDIT_ARCH_ARM;
constexpr int kAllowed[] = {
    __NR_read,  __NR_write,  __NR_poll,          __NR_recv,            __NR_send,            __NR_sendto,
    __NR_futex, __NR_futex_time64,               __NR_clock_gettime,   __NR_clock_gettime64,
    __NR_brk,   __NR_munmap, __NR_madvise,       __NR_rt_sigprocmask,  __NR_set_robust_list, __NR_rseq,
    __NR_restart_syscall,    __NR_exit,          __NR_exit_group,
};
constexpr int kMmap = __NR_mmap2;
#else
#error "no system call filter for this architecture: write one (sensor/sandbox.cpp)"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads an argument's low word first");

constexpr std::uint32_t kArgLow(int i) { return offsetof(seccomp_data, args) + 8u * static_cast<unsigned>(i); }

struct Program {
  std::vector<sock_filter> code;
  void load(std::uint32_t offset) { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t action) { code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jumpIfEqual(std::uint32_t value, std::uint8_t then, std::uint8_t otherwise) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, then, otherwise));
  }
  void jumpIfAny(std::uint32_t bits, std::uint8_t then, std::uint8_t otherwise) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, then, otherwise));
  }
  void andWith(std::uint32_t bits) { code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
};

// Kill, not errno: a call nobody foresaw must show (the kernel logs the kill
// with the call's number, the service restarts the bridge), not be answered
// with an error the code may take for a bad adapter.
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;

Program filter() {
  Program p;
  // Numbers mean something only for the ABI they were made for.
  p.load(offsetof(seccomp_data, arch));
  p.jumpIfEqual(kArch, 1, 0);
  p.ret(kKill);
  p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // x32's numbers are x86-64's with a high bit: same arch, other ABI.
  p.code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  p.ret(kKill);
#endif
  for (int nr : kAllowed) {
    p.jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 1);
    p.ret(kAllow);
  }
  // Threads only: no new process, no other namespace.
  constexpr std::uint32_t kThread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
  p.jumpIfEqual(__NR_clone, 0, 5);
  p.load(kArgLow(0));
  p.andWith(kThread);
  p.jumpIfEqual(kThread, 0, 1);
  p.ret(kAllow);
  p.ret(kKill);
  p.jumpIfEqual(__NR_clone3, 0, 1);
  p.ret(SECCOMP_RET_ERRNO | ENOSYS);
  // Memory for stacks and heaps, never executable: nothing new to run.
  for (int nr : {kMmap, static_cast<int>(__NR_mprotect)}) {
    p.jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 4);
    p.load(kArgLow(2));
    p.jumpIfAny(PROT_EXEC, 1, 0);
    p.ret(kAllow);
    p.ret(kKill);
  }
  p.ret(kKill);
  return p;
}

// ------------------------------------------------------------ the steps

// Capabilities and no_new_privs are per thread, so every thread must take
// the steps; the stack starts its threads only after them. A thread just
// joined may still be counted for a moment while the kernel reaps it.
ble::Status onlyThread() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // no /proc: the filter's TSYNC still covers every thread
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    const char* threads = std::strstr(text, "\nThreads:\t");
    if (!threads || std::strncmp(threads + 10, "1\n", 2) == 0) return std::nullopt;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return ble::Error{"other threads are running; they would keep their privileges"};
}

struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

ble::Status readCapabilities(Capabilities& c) {
  if (::syscall(SYS_capget, &c.header, c.data) != 0) return failed("capget", errno);
  return std::nullopt;
}

bool holds(const Capabilities& c, int cap) { return c.data[cap / 32].effective & (1u << (cap % 32)); }

// Only with CAP_SETPCAP; without it the set cannot be lowered, and nothing is
// lost: no_new_privs keeps any of it from coming back.
ble::Status dropBoundingSet() {
  for (int cap = 0;; ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) {
      if (errno == EINVAL) return std::nullopt;  // past the kernel's last capability
      return failed("PR_CAPBSET_READ", errno);
    }
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return failed("PR_CAPBSET_DROP " + std::to_string(cap), errno);
  }
}

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// A user of /etc/passwd by name. The file itself rather than getpwnam: the
// name service would map its modules into the process for the rest of the
// run (some 300 kB resident) to find two system users that the package's
// sysusers file and the base system always put in this file.
std::optional<Account> localUser(const char* name) {
  std::FILE* file = std::fopen("/etc/passwd", "re");
  if (!file) return std::nullopt;
  std::optional<Account> found;
  passwd entry{};
  passwd* pw = nullptr;
  char buffer[1024];
  while (!found && ::fgetpwent_r(file, &entry, buffer, sizeof buffer, &pw) == 0 && pw)
    if (std::strcmp(pw->pw_name, name) == 0 && pw->pw_uid != 0 && pw->pw_gid != 0)
      found = Account{name, pw->pw_uid, pw->pw_gid};
  std::fclose(file);
  return found;
}

// The package's system user, else nobody; on a system with neither in its
// user database (a bare container), nobody's customary ids, which are also
// the kernel's overflow ids.
Account unprivilegedUser() {
  for (const char* name : {"_skyvaner-bridge", "nobody"})
    if (std::optional<Account> a = localUser(name)) return *a;
  return Account{"nobody", 65534, 65534};
}

ble::Status becomeUser(const Account& a) {
  const std::string who = " " + a.name + " (" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + ")";
  if (::setgroups(0, nullptr) != 0) return failed("setgroups", errno);
  if (::setresgid(a.gid, a.gid, a.gid) != 0) return failed("setresgid" + who, errno);
  if (::setresuid(a.uid, a.uid, a.uid) != 0) return failed("setresuid" + who, errno);
  // Root must be out of reach for good, not only out of sight.
  if (::setuid(0) == 0 || ::setgid(0) == 0) return ble::Error{"root could be taken back after switching to" + who};
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return failed("getresuid", errno);
  if (r != a.uid || e != a.uid || s != a.uid || rg != a.gid || eg != a.gid || sg != a.gid || ::getgroups(0, nullptr) != 0)
    return ble::Error{"still other ids after switching to" + who};
  return std::nullopt;
}

ble::Status clearCapabilities() {
  Capabilities none;
  if (::syscall(SYS_capset, &none.header, none.data) != 0) return failed("capset", errno);
  // A kernel older than ambient capabilities (4.3) has none to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("PR_CAP_AMBIENT_CLEAR_ALL", errno);
  Capabilities left;
  if (ble::Status s = readCapabilities(left)) return s;
  for (const auto& d : left.data)
    if (d.effective || d.permitted || d.inheritable) return ble::Error{"capabilities left after capset"};
  return std::nullopt;
}

ble::Status installFilter() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("PR_SET_NO_NEW_PRIVS", errno);
  if constexpr (!kSyscallFilter) return std::nullopt;
  Program p = filter();
  sock_fprog program{static_cast<unsigned short>(p.code.size()), p.code.data()};
  // TSYNC: any thread there might be gets the filter too (and no_new_privs).
  const long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
  if (rc > 0) return ble::Error{"seccomp: thread " + std::to_string(rc) + " could not take the filter"};
  if (rc == 0) return std::nullopt;
  // A filter above ours may refuse seccomp(2) itself (systemd's
  // @system-service has prctl but not seccomp): the older way, for this
  // thread, which is the only one (onlyThread).
  if (errno != EPERM && errno != EACCES && errno != ENOSYS) return failed("seccomp", errno);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return failed("PR_SET_SECCOMP", errno);
  return std::nullopt;
}

}  // namespace

ble::Status enter() {
  // The stderr lines carry local time: the time zone is read now, while
  // files can still be opened.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);

  // With no cap on malloc's arenas glibc counts the CPUs (reading
  // /sys/devices/system/cpu/online) when a thread needs one beyond the first
  // few: on 32-bit ARM, already the connected handler's. One per thread of
  // the stack, and it never looks.
  // (Only with the filter: the sanitizers' allocators take the call and refuse it.)
  if (kSyscallFilter && ::mallopt(M_ARENA_MAX, kArenas) != 1) return ble::Error{"mallopt M_ARENA_MAX: refused"};
  if (ble::Status s = onlyThread()) return s;
  uid_t r, e, s;
  if (::getresuid(&r, &e, &s) != 0) return failed("getresuid", errno);
  Capabilities held;
  if (ble::Status st = readCapabilities(held)) return st;
  if (holds(held, CAP_SETPCAP))
    if (ble::Status st = dropBoundingSet()) return st;
  if (r == 0 || e == 0 || s == 0) {
    if (ble::Status st = becomeUser(unprivilegedUser())) return st;
  }
  if (ble::Status st = clearCapabilities()) return st;
  return installFilter();
}

}  // namespace sandbox
