// The supervisor program: the first process of a child that dies with the process that started it (see
// supervisor.hpp). It is a small program of its own, built static and without the C library, embedded in
// the executable and started by exec, so the starting process's memory stays its own and the start costs
// the exec of a few pages.
//
//   tw-supervisor <parent pid> <report descriptor> <program path> <argv[0]> [<argv[1]>...]
//
// started with the write end of the report pipe at the descriptor named, and the command's streams,
// directory and environment as its own. It asks for the parent-death signal, makes itself a child subreaper,
// forks the command (its own group, default signal actions, an empty mask, a parent-death SIGKILL) and
// reports the command's pid, or the errno of a failed step, through the pipe. Then it waits: it exits the way
// the command exits, passes a signal sent to it on to the command, and when the parent is gone it ends the
// command's whole tree.
//
// The command's zombie is collected last, by its pid, when the supervisor ends: it keeps the command's pid
// and group id from being reused while the group may still be signalled.

#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/wait.h>

#include "supervisor_protocol.h"

typedef unsigned long size_t;
typedef long ssize_t;

// ---- System calls ----

#if defined(__x86_64__)
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call start\n"
    "  hlt\n");
#elif defined(__aarch64__)
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  and sp, x0, #-16\n"
    "  bl start\n"
    "  brk #0\n");
#else
#error "the supervisor program knows the system calls of x86-64 and AArch64 only"
#endif

#define SYS0(n) sys6((n), 0, 0, 0, 0, 0, 0)
#define SYS1(n, a) sys6((n), (long)(a), 0, 0, 0, 0, 0)
#define SYS2(n, a, b) sys6((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define SYS3(n, a, b, c) sys6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define SYS4(n, a, b, c, d) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define SYS5(n, a, b, c, d, e) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef __NR_pidfd_send_signal
#define __NR_pidfd_send_signal 424
#endif

enum {
  kSigKill = 9,
  kSigChld = 17,
  kSigStop = 19,
  kSigMax = 64,  // the kernel's last signal, SIGRTMAX
  kSigSetMask = 2,
  kErrIntr = 4,
  kCldExited = 1,
  kRlimitCore = 4,
};

// The signal the supervisor asks for on its parent's death (as the starting process names it).
static const int kParentDeathSignal = kSigMax;

struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// The start of siginfo_t for a child's state change, as waitid fills it (128 bytes in all).
struct ChildInfo {
  int signo, error, code, pad;
  int pid;
  unsigned uid;
  int status;
  char rest[128 - 28];
};

struct Timespec {
  long sec, nsec;
};

struct Rlimit {
  unsigned long long cur, max;
};

// The compiler may call these for copies and clears of structs.
void* memset(void* to, int value, size_t n) {
  unsigned char* at = to;
  while (n-- > 0) *at++ = (unsigned char)value;
  return to;
}
void* memcpy(void* to, const void* from, size_t n) {
  unsigned char* at = to;
  const unsigned char* source = from;
  while (n-- > 0) *at++ = *source++;
  return to;
}

__attribute__((noreturn)) static void exit_now(int code) {
  for (;;) SYS1(__NR_exit_group, code);
}

static long pid_of_self(void) { return SYS0(__NR_getpid); }
static long parent_pid(void) { return SYS0(__NR_getppid); }

static void set_mask(unsigned long mask) { SYS4(__NR_rt_sigprocmask, kSigSetMask, &mask, 0, sizeof mask); }

static int set_default(int signal) {
  struct KernelSigaction dfl = {0, 0, 0, 0};
  return (int)SYS4(__NR_rt_sigaction, signal, &dfl, 0, sizeof dfl.mask);
}

static long decimal(const char* text, long size) {
  if (size <= 0) return -1;
  long value = 0;
  for (long i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9' || value > 100000000) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

static long length(const char* text) {
  long n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// The report pipe, until the supervisor closes every descriptor (the command's exec closes it there).
static long report_fd = -1;

static void report(int kind, int value) {
  const int record[2] = {kind, value};
  while (SYS3(__NR_write, report_fd, record, sizeof record) == -kErrIntr) {
  }
}

__attribute__((noreturn)) static void fail(long error) {
  report(kReportError, (int)-error);
  exit_now(127);
}

// ---- /proc ----

// This process's number in the pid namespace of the /proc that is mounted here (its /proc/self), which is
// the numbering of every parent field /proc shows: -1 when /proc does not show this process (none is
// mounted, or one of a pid namespace this process is not in).
static long self_in_proc(void) {
  char link[24];
  long got = SYS4(__NR_readlinkat, AT_FDCWD, "/proc/self", link, sizeof link);
  return got > 0 ? decimal(link, got) : -1;
}

// One entry of a getdents64 answer.
struct DirEntry {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The parent (field 4) of the /proc/<pid>/stat text `text`; -1 when it cannot be read.
static long parent_in_stat(const char* text, long size) {
  long close = -1;
  for (long i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  // ") S <ppid> "
  long at = close + 4;
  if (close < 0 || at >= size) return -1;
  long start = at;
  while (at < size && text[at] >= '0' && text[at] <= '9') ++at;
  return decimal(text + start, at - start);
}

// The numbers of the "NSpid:" line of a /proc/<pid>/status text: the process's number in /proc's pid
// namespace first, then in each namespace below it down to its own. Gives the one at `index`, -1 when there
// is none; with `count`, how many there are.
static long nspid(const char* text, long size, int index, int* count) {
  static const char kKey[] = "\nNSpid:";
  long at = -1;
  for (long i = 0; i + (long)sizeof kKey - 1 <= size && at < 0; ++i) {
    long k = 0;
    while (kKey[k] != '\0' && text[i + k] == kKey[k]) ++k;
    if (kKey[k] == '\0') at = i + k;
  }
  if (count) *count = 0;
  if (at < 0) return -1;
  long found = -1;
  for (int n = 0;; ++n) {
    while (at < size && (text[at] == ' ' || text[at] == '\t')) ++at;
    long start = at;
    while (at < size && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) break;
    if (n == index) found = decimal(text + start, at - start);
    if (count) *count = n + 1;
  }
  return found;
}

// Reads the file `name` of the /proc/<pid> folder `process` into `text`; gives how many bytes it read.
static long read_at(int process, const char* name, char* text, long size) {
  int fd = (int)SYS4(__NR_openat, process, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  long got = SYS3(__NR_read, fd, text, size);
  SYS1(__NR_close, fd);
  return got;
}

// How deep this process's own pid namespace lies below that of /proc (0 when /proc numbers this process as
// it numbers itself); -1 when it cannot be read.
static int depth_below_proc(void) {
  char text[4096];
  int count = 0;
  long got = SYS4(__NR_openat, AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (got < 0) return -1;
  int self = (int)got;
  got = read_at(self, "status", text, sizeof text);
  SYS1(__NR_close, self);
  if (got <= 0 || nspid(text, got, 0, &count) < 0) return -1;
  return count - 1;
}

// Where this process stands in /proc: its number there and the depth of its own namespace below /proc's.
struct ProcView {
  long self;
  int depth;
};

// Sends SIGKILL to every child of this process that /proc shows, but the command, and puts the numbers they
// have in this process's namespace (the ones to collect them by) into `found`, at most `most` of them.
// Each process is signalled through a descriptor of its /proc folder, opened before its parent is read:
// the process whose parent was read is the one signalled, never another that got its number since.
static int kill_children(struct ProcView view, long command, long* found, int most) {
  int dir = (int)SYS4(__NR_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return 0;
  int count = 0;
  __attribute__((aligned(8))) char buffer[4096];
  for (;;) {
    long n = SYS3(__NR_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n && count < most;) {
      const struct DirEntry* entry = (const struct DirEntry*)(buffer + at);
      at += entry->reclen;
      long pid = decimal(entry->name, length(entry->name));
      if (pid <= 1 || pid == view.self) continue;
      int process = (int)SYS4(__NR_openat, dir, entry->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      if (process < 0) continue;
      char text[4096];
      long got = read_at(process, "stat", text, 512);
      if (got > 0 && parent_in_stat(text, got) == view.self) {
        long own = pid;
        if (view.depth > 0) {
          got = read_at(process, "status", text, sizeof text);
          own = got > 0 ? nspid(text, got, view.depth, 0) : -1;
        }
        if (own != command && SYS4(__NR_pidfd_send_signal, process, kSigKill, 0, 0) == 0 && own > 0)
          found[count++] = own;
      }
      SYS1(__NR_close, process);
    }
  }
  SYS1(__NR_close, dir);
  return count;
}

// ---- The supervisor ----

static int wait_for(int idtype, long id, struct ChildInfo* info, int options) {
  memset(info, 0, sizeof *info);
  return (int)SYS5(__NR_waitid, idtype, id, info, options, 0);
}

// The end of the whole call once the parent is gone. The command's group is killed, and the command, whose
// end hands its children to this one; then every child /proc shows is killed and collected, again and
// again, since each killed process hands its own children here, until none is left but the command's
// zombie; then the group once more, and the command's zombie is collected last. When /proc does not show
// this process, its children cannot be told from other processes: the group alone is ended, and what left it
// passes to the reaper above this process.
__attribute__((noreturn)) static void end_everything(long command) {
  struct ChildInfo info;
  for (;;) {
    SYS2(__NR_kill, -command, kSigKill);
    SYS2(__NR_kill, command, kSigKill);
    if (wait_for(P_PID, command, &info, WEXITED | WNOWAIT | __WALL) != -kErrIntr) break;
  }
  struct ProcView view = {self_in_proc(), -1};
  if (view.self > 0) view.depth = depth_below_proc();
  while (view.self > 0 && view.depth >= 0) {
    SYS2(__NR_kill, -command, kSigKill);
    long found[256];
    int count = kill_children(view, command, found, 256);
    if (count == 0) break;
    for (int i = 0; i < count; ++i)
      while (wait_for(P_PID, found[i], &info, WEXITED | __WALL) == -kErrIntr) {
      }
  }
  SYS2(__NR_kill, -command, kSigKill);
  while (wait_for(P_PID, command, &info, WEXITED | __WALL) == -kErrIntr) {
  }
  exit_now(128 + kSigKill);
}

// Exits the way the command exited, so that whoever waits for the supervisor sees the command's status: the
// same exit code, or death by the same signal (with no core file of the supervisor's own). The command's
// zombie is collected first, last of all this process does: its id stays reserved up to here, and when the
// supervisor's end is seen the command is gone too, not left to a reaper above that may collect it late or
// never (a container's first process that reaps nothing).
__attribute__((noreturn)) static void exit_like(long command, const struct ChildInfo* seen) {
  const int code = seen->code, status = seen->status;
  struct ChildInfo info;
  while (wait_for(P_PID, command, &info, WEXITED | __WALL) == -kErrIntr) {
  }
  if (code == kCldExited) exit_now(status & 0xff);
  const int signal = status;
  struct Rlimit none = {0, 0};
  SYS4(__NR_prlimit64, 0, kRlimitCore, &none, 0);
  set_default(signal);
  SYS2(__NR_kill, pid_of_self(), signal);
  set_mask(~(1UL << (signal - 1)));
  exit_now(128 + signal);
}

__attribute__((noreturn)) static void supervise(long parent, long command) {
  const unsigned long every = ~0UL;
  struct ChildInfo info;
  for (;;) {
    // The parent first: when it is gone, a command that has just exited does not let its tree go free.
    if (parent_pid() != parent) end_everything(command);
    // A look first: the command stays a zombie, which keeps its pid and group id from being reused, until
    // this process ends (it is collected last); any other ended child (one reparented here) is collected by
    // its pid.
    for (;;) {
      int got = wait_for(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
      if (got == -kErrIntr) continue;
      if (got < 0 || info.pid == 0) break;
      if (info.pid == command) exit_like(command, &info);
      wait_for(P_PID, info.pid, &info, WEXITED | __WALL);
    }
    // Every signal is blocked and taken here. SIGCHLD and the parent-death signal only
    // wake the loop; any other one was sent to this process itself (the group's signals reach the command,
    // not it) and is passed on to the command, so signalling the child signals the command. The tick is a
    // safety net for a missed parent death.
    struct Timespec tick = {1, 0};
    long signal = SYS4(__NR_rt_sigtimedwait, &every, 0, &tick, sizeof every);
    if (signal <= 0 || signal == kSigChld || signal == kParentDeathSignal) continue;
    SYS2(__NR_kill, command, signal);
  }
}

// The command's side of the fork: its own group, the parent-death SIGKILL, an empty mask, then exec.
__attribute__((noreturn)) static void run_command(long supervisor, const char* path, char** argv,
                                                  char** envp) {
  long error = SYS2(__NR_setpgid, 0, 0);
  if (error != 0) fail(error);
  error = SYS2(__NR_prctl, PR_SET_PDEATHSIG, kSigKill);
  if (error != 0) fail(error);
  if (parent_pid() != supervisor) exit_now(127);
  set_mask(0);
  fail(SYS3(__NR_execve, path, argv, envp));
}

__attribute__((used, noreturn)) void start(long* stack) {
  const long argc = stack[0];
  char** argv = (char**)(stack + 1);
  char** envp = argv + argc + 1;
  set_mask(~0UL);
  if (argc < 5) exit_now(127);
  const long parent = decimal(argv[1], length(argv[1]));
  report_fd = decimal(argv[2], length(argv[2]));
  const char* path = argv[3];
  // The report pipe ends with the command's exec.
  if (report_fd < 0 || SYS3(__NR_fcntl, report_fd, F_SETFD, FD_CLOEXEC) != 0) exit_now(127);
  long error = SYS2(__NR_prctl, PR_SET_PDEATHSIG, kParentDeathSignal);
  if (error != 0) fail(error);
  // The parent may have ended before the signal was asked for; it is not waiting for a report then.
  if (parent_pid() != parent) exit_now(127);
  error = SYS2(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1);
  if (error != 0) fail(error);
  // What `ps` shows (an exec through a descriptor would name it by the descriptor's number).
  SYS2(__NR_prctl, PR_SET_NAME, TW_SUPERVISOR_NAME);
  // Ignored signals stay ignored across exec: every one is back to its default action, for the command.
  for (int signal = 1; signal <= kSigMax; ++signal)
    if (signal != kSigKill && signal != kSigStop) set_default(signal);
  if (self_in_proc() < 0) report(kReportNoProc, 0);
  const long self = pid_of_self();
  const long command = SYS5(__NR_clone, kSigChld, 0, 0, 0, 0);
  if (command < 0) fail(command);
  if (command == 0) run_command(self, path, argv + 4, envp);
  // Either may make the group first; the command's own call is the one that counts once it has run exec.
  SYS2(__NR_setpgid, command, command);
  report(kReportCommand, (int)command);
  // The supervisor holds no descriptor: not the report pipe, not the command's streams (the command alone
  // decides when they end), nothing inherited.
  SYS3(__NR_close_range, 0, ~0U, 0);
  supervise(parent, command);
}
