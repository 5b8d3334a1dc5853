// SPDX-License-Identifier: MIT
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
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>


namespace sandbox {

namespace {

ble::Error failed(const std::string& what, int err) { return ble::Error{what + ": " + std::strerror(err)}; }

// ------------------------------------------------------------ system calls
//
// Every call the bridge makes once it scans, on each thread, until it ends:
//   reader       poll, recvmmsg and send on the HCI socket, read and write on its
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
// message instead of by SIGABRT: abort blocks every signal around the call,
// so the kernel ends the process without the refused line).
#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr int kAllowed[] = {
    __NR_read,  __NR_write,  __NR_poll,          __NR_recvmmsg,        __NR_sendto,          __NR_futex,
    __NR_clock_gettime,      __NR_time,          __NR_brk,             __NR_munmap,          __NR_madvise,
    __NR_rt_sigprocmask,     __NR_set_robust_list, __NR_rseq,          __NR_restart_syscall, __NR_exit,
    __NR_exit_group,
};
constexpr int kMmap = __NR_mmap;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr int kAllowed[] = {
    __NR_read,  __NR_write,  __NR_ppoll,         __NR_recvmmsg,        __NR_sendto,          __NR_futex,
    __NR_clock_gettime,      __NR_brk,           __NR_munmap,          __NR_madvise,         __NR_rt_sigprocmask,
    __NR_set_robust_list,    __NR_rseq,          __NR_restart_syscall, __NR_exit,            __NR_exit_group,
};
constexpr int kMmap = __NR_mmap;
#elif defined(__arm__) && defined(__ARM_EABI__)
// 32-bit ARM: glibc tries the 64-bit time calls first (timed futex waits,
// the clock without the vDSO, recvmmsg for its timeout) and falls back to
// the old ones on kernels without them; send has a call of its own.
constexpr std::uint32_t kArch = AUDIT_ARCH_ARM;
constexpr int kAllowed[] = {
    __NR_read,       __NR_write,           __NR_poll,          __NR_recvmmsg_time64, __NR_recvmmsg,
    __NR_send,       __NR_sendto,          __NR_futex,         __NR_futex_time64,    __NR_clock_gettime,
    __NR_clock_gettime64,                  __NR_brk,           __NR_munmap,          __NR_madvise,
    __NR_rt_sigprocmask,                   __NR_set_robust_list, __NR_rseq,          __NR_restart_syscall,
    __NR_exit,       __NR_exit_group,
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

// Fatal, not errno: a call nobody foresaw must show, not be answered with an
// error the code may take for a bad adapter. The kernel stops the call and
// raises SIGSYS, whose handler (refused, below) names it on standard error
// and ends the process: the call itself never runs.
constexpr std::uint32_t kRefuse = SECCOMP_RET_TRAP;
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;

Program filter() {
  Program p;
  // Numbers mean something only for the ABI they were made for.
  p.load(offsetof(seccomp_data, arch));
  p.jumpIfEqual(kArch, 1, 0);
  p.ret(kRefuse);
  p.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // x32's numbers are x86-64's with a high bit: same arch, other ABI.
  p.code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  p.ret(kRefuse);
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
  p.ret(kRefuse);
  // Answered by the other filter (clone3Refused).
  p.jumpIfEqual(__NR_clone3, 0, 1);
  p.ret(kAllow);
  // Memory for stacks and heaps, never executable: nothing new to run.
  for (int nr : {kMmap, static_cast<int>(__NR_mprotect)}) {
    p.jumpIfEqual(static_cast<std::uint32_t>(nr), 0, 4);
    p.load(kArgLow(2));
    p.jumpIfAny(PROT_EXEC, 1, 0);
    p.ret(kAllow);
    p.ret(kRefuse);
  }
  p.ret(kRefuse);
  return p;
}

// clone3 cannot be inspected, so it is told it does not exist, and glibc
// falls back to clone. A filter of its own: the allowlist's refusals are
// logged by the kernel (SECCOMP_FILTER_FLAG_LOG), and the kernel logs an
// answer by the filter that gave it, so this one, unlogged, keeps every
// thread's start out of the kernel's log.
Program clone3Refused() {
  Program p;
  p.load(offsetof(seccomp_data, arch));
  p.jumpIfEqual(kArch, 0, 3);
  p.load(offsetof(seccomp_data, nr));
  p.jumpIfEqual(__NR_clone3, 0, 1);
  p.ret(SECCOMP_RET_ERRNO | ENOSYS);
  p.ret(kAllow);
  return p;
}

// ------------------------------------------------------------ a refused call

// Names for the calls a C library or a mistake is likeliest to make; others
// are told by number alone.
struct CallName {
  long nr;
  const char* name;
};
#define NAMED(call) CallName{__NR_##call, #call}
constexpr CallName kCallNames[] = {
    NAMED(read), NAMED(write), NAMED(openat), NAMED(openat2), NAMED(close), NAMED(close_range), NAMED(fstat),
    NAMED(statx), NAMED(lseek), NAMED(pread64), NAMED(pwrite64), NAMED(readv), NAMED(writev), NAMED(faccessat),
    NAMED(faccessat2), NAMED(readlinkat), NAMED(getdents64), NAMED(fcntl), NAMED(dup), NAMED(dup3), NAMED(pipe2),
    NAMED(ioctl), NAMED(socket), NAMED(socketpair), NAMED(connect), NAMED(bind), NAMED(listen), NAMED(accept),
    NAMED(accept4), NAMED(getsockopt), NAMED(setsockopt), NAMED(getsockname), NAMED(getpeername), NAMED(sendmsg),
    NAMED(recvmsg), NAMED(shutdown), NAMED(mprotect), NAMED(munmap), NAMED(mremap), NAMED(madvise), NAMED(brk),
    NAMED(msync), NAMED(mlock), NAMED(clone), NAMED(clone3), NAMED(execve), NAMED(execveat), NAMED(wait4),
    NAMED(kill), NAMED(tgkill), NAMED(tkill), NAMED(getpid), NAMED(gettid), NAMED(getppid), NAMED(getuid),
    NAMED(geteuid), NAMED(getgid), NAMED(getegid), NAMED(rt_sigaction), NAMED(rt_sigprocmask), NAMED(rt_sigreturn),
    NAMED(sigaltstack), NAMED(rt_sigtimedwait), NAMED(nanosleep), NAMED(clock_nanosleep), NAMED(clock_gettime),
    NAMED(clock_getres), NAMED(gettimeofday), NAMED(futex), NAMED(set_robust_list), NAMED(get_robust_list),
    NAMED(rseq), NAMED(set_tid_address), NAMED(sched_yield), NAMED(sched_getaffinity), NAMED(sched_setaffinity),
    NAMED(prctl), NAMED(prlimit64), NAMED(setrlimit), NAMED(getrusage), NAMED(sysinfo), NAMED(uname),
    NAMED(getrandom), NAMED(getcwd), NAMED(membarrier), NAMED(ppoll), NAMED(pselect6), NAMED(epoll_create1),
    NAMED(epoll_ctl), NAMED(epoll_pwait), NAMED(eventfd2), NAMED(timerfd_create), NAMED(sendto), NAMED(recvfrom),
    NAMED(sendmmsg), NAMED(recvmmsg), NAMED(exit), NAMED(exit_group), NAMED(restart_syscall), NAMED(seccomp),
    NAMED(capget), NAMED(capset), NAMED(setuid), NAMED(setgid), NAMED(setresuid), NAMED(setresgid), NAMED(setgroups),
    NAMED(chdir), NAMED(unlinkat), NAMED(mkdirat), NAMED(renameat2), NAMED(truncate), NAMED(ftruncate),
    NAMED(memfd_create), NAMED(mount), NAMED(umount2), NAMED(ptrace), NAMED(bpf), NAMED(perf_event_open),
    NAMED(io_uring_setup), NAMED(userfaultfd), NAMED(keyctl), NAMED(add_key), NAMED(pkey_mprotect),
#if defined(__x86_64__) || defined(__arm__)
    NAMED(stat), NAMED(lstat), NAMED(open), NAMED(access), NAMED(readlink), NAMED(fork), NAMED(vfork), NAMED(poll),
    NAMED(epoll_wait), NAMED(unlink), NAMED(mkdir), NAMED(rename),
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    NAMED(newfstatat), NAMED(mmap), NAMED(getrlimit),
#endif
#if defined(__arm__)
    NAMED(fstatat64), NAMED(stat64), NAMED(fstat64), NAMED(_llseek), NAMED(fcntl64), NAMED(mmap2),
    NAMED(rt_sigtimedwait_time64), NAMED(clock_nanosleep_time64), NAMED(clock_gettime64), NAMED(futex_time64),
    NAMED(ppoll_time64), NAMED(recvmmsg_time64), NAMED(send), NAMED(recv),
#endif
#if defined(__x86_64__)
    NAMED(time), NAMED(arch_prctl), NAMED(select),
#endif
};
#undef NAMED

// The local time's offset from UTC when the sandbox was entered: the handler
// cannot read the time zone (no files, no locks), so its line carries the
// offset of the start.
long gUtcOffset = 0;

// Appends to a fixed buffer; only what a signal handler may do.
struct Line {
  char text[192];
  std::size_t size = 0;
  void put(const char* s) {
    while (*s && size < sizeof text) text[size++] = *s++;
  }
  void number(unsigned long v, unsigned width = 1, unsigned base = 10) {
    char digits[24];
    unsigned n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < sizeof digits);
    while (n < width && n < sizeof digits) digits[n++] = '0';
    while (n && size < sizeof text) text[size++] = digits[--n];
  }
};

// Year, month and day of a day count from 1970-01-01 (proleptic Gregorian).
void civilDate(long days, long& y, unsigned& m, unsigned& d) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long>(yoe) + era * 400 + (m <= 2);
}

// SIGSYS from the filter: one line that names the call, then status 1 at
// once (the next run is paced by the service, restart.hpp). A SIGSYS sent
// by a process is no refused call and is not named as one.
// Another refused call in here finds SIGSYS blocked, and the kernel ends the
// process by the signal instead.
// si_code of the filter's SIGSYS (the kernel's SYS_SECCOMP; not every C
// library names it).
constexpr int kSysSeccomp = 1;

void refused(int, siginfo_t* info, void*) {
  Line line;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + gUtcOffset;
  long days = local / 86400, secs = local % 86400;
  if (secs < 0) secs += 86400, --days;
  long year;
  unsigned month, day;
  civilDate(days, year, month, day);
  line.number(static_cast<unsigned long>(year), 4);
  line.put("/");
  line.number(month, 2);
  line.put("/");
  line.number(day, 2);
  line.put(" ");
  line.number(static_cast<unsigned long>(secs / 3600), 2);
  line.put(":");
  line.number(static_cast<unsigned long>(secs / 60 % 60), 2);
  line.put(":");
  line.number(static_cast<unsigned long>(secs % 60), 2);
  if (info->si_code != kSysSeccomp) {
    line.put(" sandbox: SIGSYS sent by process ");
    line.number(static_cast<unsigned long>(info->si_pid));
    line.put(": the bridge ends.\n");
    (void)!::write(STDERR_FILENO, line.text, line.size);
    ::syscall(SYS_exit_group, 1);
  }
  line.put(" sandbox: refused system call ");
  const long nr = info->si_syscall;
  line.number(static_cast<unsigned long>(nr));
  if (info->si_arch != kArch) {
    line.put(" of another ABI (audit arch 0x");
    line.number(info->si_arch, 8, 16);
    line.put(")");
  } else {
    for (const CallName& c : kCallNames)
      if (c.nr == nr) {
        line.put(" (");
        line.put(c.name);
        line.put(")");
        break;
      }
  }
  line.put(": the bridge ends; please report this line.\n");
  (void)!::write(STDERR_FILENO, line.text, line.size);
  ::syscall(SYS_exit_group, 1);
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
  struct sigaction onRefused{};
  onRefused.sa_sigaction = refused;
  onRefused.sa_flags = SA_SIGINFO;
  sigfillset(&onRefused.sa_mask);
  if (::sigaction(SIGSYS, &onRefused, nullptr) != 0) return failed("sigaction SIGSYS", errno);
  // The allowlist last: it refuses seccomp and prctl themselves.
  Program clone3 = clone3Refused(), allowlist = filter();
  sock_fprog programs[] = {{static_cast<unsigned short>(clone3.code.size()), clone3.code.data()},
                           {static_cast<unsigned short>(allowlist.code.size()), allowlist.code.data()}};
  // TSYNC: any thread there might be gets the filters too (and no_new_privs).
  // LOG, on the allowlist: a refusal the handler cannot name (a call made
  // with every signal blocked, as glibc's fork and thread start do, ends the
  // process by SIGSYS) is still named in the kernel's log.
  const unsigned logged = SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG;
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &programs[0]);
  if (rc == 0) {
    rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, logged, &programs[1]);
    if (rc < 0 && errno == EINVAL)  // a kernel before 4.14: no LOG
      rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &programs[1]);
    if (rc < 0) return failed("seccomp", errno);
  }
  if (rc > 0) return ble::Error{"seccomp: thread " + std::to_string(rc) + " could not take the filter"};
  if (rc == 0) return std::nullopt;
  // A filter above ours may refuse seccomp(2) itself (systemd's
  // @system-service has prctl but not seccomp): the older way, for this
  // thread, which is the only one (onlyThread).
  if (errno != EPERM && errno != EACCES && errno != ENOSYS) return failed("seccomp", errno);
  for (sock_fprog& program : programs)
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return failed("PR_SET_SECCOMP", errno);
  return std::nullopt;
}

// One malloc arena for every thread. A thread with an arena of its own gets
// a heap of its own, and the first time glibc trims such a heap it reads
// /proc/sys/vm/overcommit_memory: after the filter, a refused call, taken on
// whichever thread frees enough (a peer with a large database makes the
// connected handler do it). The main arena shrinks with brk instead. An
// arena once made goes to the next thread that starts, so this must come
// before the first thread. It also keeps glibc from counting the CPUs
// (/sys/devices/system/cpu/online) to size its arenas.
// (Only with the filter: the sanitizers' allocators take the call and refuse it.)
ble::Status oneArena() {
  if (!kSyscallFilter) return std::nullopt;
  if (::mallopt(M_ARENA_MAX, 1) != 1) return ble::Error{"mallopt M_ARENA_MAX: refused"};
  return std::nullopt;
}

// malloc's own account of its arenas: a second one means a thread got one
// before oneArena() took effect, and its heap could be trimmed later.
ble::Status onlyMainArena() {
  if (!kSyscallFilter) return std::nullopt;
  char* report = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&report, &size);
  if (!out) return failed("open_memstream", errno);
  const int rc = ::malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  for (const char* at = report; rc == 0 && at && (at = std::strstr(at, "<heap nr=")); ++at) ++heaps;
  std::free(report);
  if (rc != 0) return ble::Error{"malloc_info: failed"};
  if (heaps != 1)
    return ble::Error{"malloc has " + std::to_string(heaps) + " arenas; a thread started before sandbox::prepare()"};
  return std::nullopt;
}

}  // namespace

ble::Status prepare() { return oneArena(); }

ble::Status enter() {
  // The stderr lines carry local time: the time zone is read now, while
  // files can still be opened.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  gUtcOffset = local.tm_gmtoff;

  if (ble::Status st = oneArena()) return st;
  if (ble::Status st = onlyMainArena()) return st;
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
