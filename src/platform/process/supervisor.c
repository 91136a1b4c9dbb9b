// The supervisor program: the first process of a child that dies with the process that started it (see
// supervisor.hpp). It is a small program of its own, built static, embedded in the executable and started
// by exec, so the starting process's memory stays its own and the start costs the exec of a few pages. On
// x86-64 and AArch64 it makes its system calls itself and needs no C library; elsewhere the build gives it
// the C library's (TW_SUPERVISOR_WITH_LIBC).
//
//   tw-supervisor <parent pid> <report descriptor> <program path> <argv[0]> [<argv[1]>...]
//
// started with the write end of the report pipe at the descriptor named, and the command's streams,
// directory and environment as its own. It asks for the parent-death signal, makes itself a child subreaper,
// forks the command (its own group, default signal actions, an empty mask, a parent-death SIGKILL) and
// reports the command's pid, or the errno of a failed step, through the pipe; later the command's end.
//
// It then watches the whole of the command's work. Every process of it whose parent ends is reparented
// here, and is collected here when it ends, so none stays a zombie whoever is the first process of the pid
// namespace. When the command ends and nothing else runs here, the supervisor ends the way the command
// ended. Else it reports how the command ended and stays for as long as anything it adopted runs (a server
// the command left in the background is still its starter's work): it exits once nothing but the command's
// zombie is left. A SIGTERM is the starter's bounded stop: SIGTERM to the
// command, its group and every process here, SIGKILL to all of them five seconds later. When the parent is
// gone the whole tree is ended at once. Any other signal sent to the supervisor is passed on to the command
// while it runs.
//
// The command's zombie is collected last, by its pid, when the supervisor ends: it keeps the command's pid
// and group id from being reused while the group may still be signalled.

#include <asm-generic/errno-base.h>
#include <asm/siginfo.h>
#include <asm/signal.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/resource.h>
#include <linux/time.h>
#include <linux/time_types.h>
#include <linux/wait.h>

#include "supervisor_protocol.h"

typedef unsigned long size_t;
typedef long ssize_t;

// ---- System calls ----

#if defined(__x86_64__) && !defined(TW_SUPERVISOR_WITH_LIBC)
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
    "  call start_from_stack\n"
    "  hlt\n");
#define TW_OWN_START 1
#elif defined(__aarch64__) && !defined(TW_SUPERVISOR_WITH_LIBC)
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
    "  bl start_from_stack\n"
    "  brk #0\n");
#define TW_OWN_START 1
#else
// The C library's system call entry and its errno (the library's headers would clash with the kernel's).
long syscall(long number, ...);
int* __errno_location(void);
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  long ret = syscall(n, a, b, c, d, e, f);
  return ret == -1 ? -(long)*__errno_location() : ret;
}
#endif

#define SYS0(n) sys6((n), 0, 0, 0, 0, 0, 0)
#define SYS1(n, a) sys6((n), (long)(a), 0, 0, 0, 0, 0)
#define SYS2(n, a, b) sys6((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define SYS3(n, a, b, c) sys6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define SYS4(n, a, b, c, d) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define SYS5(n, a, b, c, d, e) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

// The kernel's last signal: one bit of its signal set for each.
#define TW_LAST_SIGNAL ((int)(8 * sizeof(sigset_t)))

// The signal this program asks for at its parent's death; it only wakes the watch, which looks at its
// parent itself.
static const int kParentDeathSignal = TW_LAST_SIGNAL;
// How long the bounded stop lets the processes it sent SIGTERM to end before SIGKILL.
static const long kStopGraceSeconds = 5;

#ifdef TW_OWN_START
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
#else
void* memset(void* to, int value, size_t n);
#endif

__attribute__((noreturn)) static void exit_now(int code) {
  for (;;) SYS1(__NR_exit_group, code);
}

static long pid_of_self(void) { return SYS0(__NR_getpid); }
static long parent_pid(void) { return SYS0(__NR_getppid); }

static void set_mask(unsigned long mask) { SYS4(__NR_rt_sigprocmask, SIG_SETMASK, &mask, 0, sizeof mask); }

static int set_default(int signal) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  return (int)SYS4(__NR_rt_sigaction, signal, &dfl, 0, sizeof(sigset_t));
}

static long monotonic_seconds(void) {
  struct __kernel_timespec now = {0, 0};
  SYS2(__NR_clock_gettime, CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec;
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

// The write end of the report pipe: the one descriptor this process keeps (the command's exec closes it
// there), so the starter learns of the command's end while this process stays.
static long report_fd = -1;

static void report(int kind, int value) {
  const int record[2] = {kind, value};
  while (SYS3(__NR_write, report_fd, record, sizeof record) == -EINTR) {
  }
}

__attribute__((noreturn)) static void fail(long error) {
  report(kReportError, (int)-error);
  exit_now(127);
}

// In the command's side of the fork, before its exec: the errno of a failed step, to the supervisor.
__attribute__((noreturn)) static void fail_to(long fd, long error) {
  const int value = (int)-error;
  while (SYS3(__NR_write, fd, &value, sizeof value) == -EINTR) {
  }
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

// The state (field 3) and parent (field 4) of the /proc/<pid>/stat text `text`; the parent is -1 when it
// cannot be read.
static long parent_in_stat(const char* text, long size, char* state) {
  long close = -1;
  for (long i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  // ") S <ppid> "
  long at = close + 4;
  if (close < 0 || at >= size) return -1;
  *state = text[close + 2];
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
static long proc_entry_text(int process, const char* name, char* text, long size) {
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
  got = proc_entry_text(self, "status", text, sizeof text);
  SYS1(__NR_close, self);
  if (got <= 0 || nspid(text, got, 0, &count) < 0) return -1;
  return count - 1;
}

// Where this process stands in /proc: its number there and the depth of its own namespace below /proc's
// (-1 when /proc cannot tell this process's children from other processes).
struct ProcView {
  long self;
  int depth;
};

static struct ProcView proc_view(void) {
  struct ProcView view = {self_in_proc(), -1};
  if (view.self > 0) view.depth = depth_below_proc();
  return view;
}

// Which children a look through /proc picks.
enum Pick { kEveryChild, kEndedChildren };

// Finds the children of this process that /proc shows, but the command: every one, or the ended ones (the
// zombies). Sends `signal` (none when 0) to each, and puts the numbers they have in this process's
// namespace (the ones to collect them by) into `found`, at most `most` of them. Each process is signalled
// through a descriptor of its /proc folder, opened before its parent is read: the process whose parent was
// read is the one signalled, never another that got its number since.
static int children_in_proc(struct ProcView view, long command, enum Pick pick, int signal, long* found,
                            int most) {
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
      char state = '?';
      long got = proc_entry_text(process, "stat", text, 512);
      if (got > 0 && parent_in_stat(text, got, &state) == view.self &&
          (pick == kEveryChild || state == 'Z')) {
        long own = pid;
        if (view.depth > 0) {
          got = proc_entry_text(process, "status", text, sizeof text);
          own = got > 0 ? nspid(text, got, view.depth, 0) : -1;
        }
        int sent = signal == 0 || SYS4(__NR_pidfd_send_signal, process, signal, 0, 0) == 0;
        if (own != command && own > 0 && sent) found[count++] = own;
      }
      SYS1(__NR_close, process);
    }
  }
  SYS1(__NR_close, dir);
  return count;
}

// ---- The supervisor ----

static int wait_for(int idtype, long id, siginfo_t* info, int options) {
  memset(info, 0, sizeof *info);
  return (int)SYS5(__NR_waitid, idtype, id, info, options, 0);
}

static void collect(long pid) {
  siginfo_t info;
  while (wait_for(P_PID, pid, &info, WEXITED | __WALL) == -EINTR) {
  }
}

// What the supervisor knows of the work it watches.
struct Watch {
  long parent;
  long command;
  struct ProcView view;
  int ended;      // the command has ended
  int reported;   // and its end was reported, this process staying after it
  int collected;  // the command's zombie was collected already (only where /proc cannot help)
  siginfo_t end;  // how the command ended
  long stop_at;   // when the bounded stop sends SIGKILL; 0 while none was asked for
};

// The end of the whole call once the parent is gone. The command's group is killed, and the command, whose
// end hands its children to this one; then every child /proc shows is killed and collected, again and
// again, since each killed process hands its own children here, until none is left but the command's
// zombie; then the group once more, and the command's zombie is collected last. When /proc does not show
// this process, its children cannot be told from other processes: the group alone is ended, and what left it
// passes to the reaper above this process.
__attribute__((noreturn)) static void end_everything(const struct Watch* watch) {
  const long command = watch->command;
  siginfo_t info;
  for (;;) {
    SYS2(__NR_kill, -command, SIGKILL);
    if (!watch->collected) SYS2(__NR_kill, command, SIGKILL);
    if (watch->collected || wait_for(P_PID, command, &info, WEXITED | WNOWAIT | __WALL) != -EINTR) break;
  }
  const struct ProcView view = watch->view;
  while (view.self > 0 && view.depth >= 0) {
    SYS2(__NR_kill, -command, SIGKILL);
    long found[256];
    int count = children_in_proc(view, command, kEveryChild, SIGKILL, found, 256);
    if (count == 0) break;
    for (int i = 0; i < count; ++i) collect(found[i]);
  }
  SYS2(__NR_kill, -command, SIGKILL);
  if (!watch->collected) collect(command);
  exit_now(128 + SIGKILL);
}

// Exits the way the command exited, so that whoever waits for the supervisor sees the command's status: the
// same exit code, or death by the same signal (with no core file of the supervisor's own). The command's
// zombie is collected first, last of all this process does: its id stays reserved up to here, and when the
// supervisor's end is seen the command is gone too, not left to a reaper above that may collect it late or
// never (a container's first process that reaps nothing).
__attribute__((noreturn)) static void exit_like(const struct Watch* watch) {
  const int code = watch->end.si_code, status = watch->end.si_status;
  if (!watch->collected) collect(watch->command);
  if (code == CLD_EXITED) exit_now(status & 0xff);
  const int signal = status;
  struct rlimit64 none = {0, 0};
  SYS4(__NR_prlimit64, 0, RLIMIT_CORE, &none, 0);
  set_default(signal);
  SYS2(__NR_kill, pid_of_self(), signal);
  set_mask(~(1UL << (signal - 1)));
  exit_now(128 + signal);
}

// Notes the command's end once it has ended; its zombie stays.
static void look_at_command(struct Watch* watch) {
  if (watch->ended) return;
  siginfo_t info;
  int got = wait_for(P_PID, watch->command, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
  if (got != 0 || info.si_pid == 0) return;
  watch->end = info;
  watch->ended = 1;
}

// Collects every ended child but the command's zombie. The ones ended before the command are found by the
// kernel's wait; once the command's zombie is there, which that wait gives first, through /proc. Where
// /proc cannot tell this process's children, the command's zombie is collected then, and the wait goes on.
static void collect_ended_children(struct Watch* watch) {
  siginfo_t info;
  for (;;) {
    int got = wait_for(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    if (got == -EINTR) continue;
    if (got < 0 || info.si_pid == 0) return;
    if (info.si_pid == watch->command) {
      look_at_command(watch);
      if (watch->view.depth >= 0) break;
      collect(watch->command);
      watch->collected = 1;
      continue;
    }
    collect(info.si_pid);
  }
  if (!watch->ended || watch->collected) return;
  for (;;) {
    long found[256];
    int count = children_in_proc(watch->view, watch->command, kEndedChildren, 0, found, 256);
    for (int i = 0; i < count; ++i) collect(found[i]);
    if (count < 256) return;
  }
}

// Whether a child runs, the command or one adopted here (a zombie does not count).
static int a_child_runs(void) {
  siginfo_t info;
  int got;
  while ((got = wait_for(P_ALL, 0, &info, WSTOPPED | WNOHANG | WNOWAIT | __WALL)) == -EINTR) {
  }
  return got != -ECHILD;
}

// Once the command has ended: when nothing else runs here, this process ends the way the command ended (the
// starter sees the command's end as this one's, the command collected); else it reports the command's end
// and stays, until nothing runs here.
static void settle_command_end(struct Watch* watch) {
  if (!watch->ended) return;
  if (!a_child_runs()) exit_like(watch);
  if (watch->reported) return;
  report(watch->end.si_code == CLD_EXITED ? kReportExited : kReportKilled, watch->end.si_status);
  watch->reported = 1;
}

// The starter's bounded stop: SIGTERM now to the command, its group and every process adopted here; SIGKILL
// to the whole tree when the grace has passed.
static void begin_stop(struct Watch* watch) {
  if (watch->stop_at != 0) return;
  watch->stop_at = monotonic_seconds() + kStopGraceSeconds;
  SYS2(__NR_kill, -watch->command, SIGTERM);
  if (!watch->ended) SYS2(__NR_kill, watch->command, SIGTERM);
  long found[256];
  if (watch->view.depth >= 0) children_in_proc(watch->view, watch->command, kEveryChild, SIGTERM, found, 256);
}

// The signal that woke the watch (0 when the tick passed), waiting at most a second.
static long next_signal(const struct Watch* watch) {
  const unsigned long every = ~0UL;
  struct __kernel_timespec tick = {1, 0};
  if (watch->stop_at != 0 && watch->stop_at - monotonic_seconds() < 1) {
    tick.tv_sec = 0;
    tick.tv_nsec = 100000000;
  }
  return SYS4(__NR_rt_sigtimedwait, &every, 0, &tick, sizeof every);
}

__attribute__((noreturn)) static void watch_over(struct Watch* watch) {
  for (;;) {
    // The parent first: when it is gone, a command that has just exited does not let its tree go free.
    if (parent_pid() != watch->parent) end_everything(watch);
    collect_ended_children(watch);
    look_at_command(watch);
    settle_command_end(watch);
    if (watch->stop_at != 0 && monotonic_seconds() >= watch->stop_at) end_everything(watch);
    // Every signal is blocked and taken here. SIGCHLD and the parent-death signal only wake the loop; any
    // other one was sent to this process itself (the group's signals reach the command, not it) and is
    // passed on to the command while it runs, so signalling the child signals the command. SIGTERM also
    // begins the bounded stop of everything here. The tick is a safety net for a missed parent death.
    long signal = next_signal(watch);
    if (signal <= 0 || signal == SIGCHLD || signal == kParentDeathSignal) continue;
    if (!watch->ended) SYS2(__NR_kill, watch->command, signal);
    if (signal == SIGTERM) begin_stop(watch);
  }
}

// The command's side of the fork: its own group, the parent-death SIGKILL, an empty mask, then exec. A step
// that fails is told through `told` (close-on-exec: its end at the exec says the exec was done).
__attribute__((noreturn)) static void run_command(long supervisor, long told, const char* path, char** argv,
                                                  char** envp) {
  long error = SYS2(__NR_setpgid, 0, 0);
  if (error != 0) fail_to(told, error);
  error = SYS2(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (error != 0) fail_to(told, error);
  if (parent_pid() != supervisor) exit_now(127);
  set_mask(0);
  fail_to(told, SYS3(__NR_execve, path, argv, envp));
}

// Forks the command and waits for its exec; gives its pid, or reports the errno of the step that failed and
// exits.
static long fork_command(const char* path, char** argv, char** envp) {
  int told[2];
  long error = SYS2(__NR_pipe2, told, O_CLOEXEC);
  if (error != 0) fail(error);
  const long self = pid_of_self();
  const long command = SYS5(__NR_clone, SIGCHLD, 0, 0, 0, 0);
  if (command < 0) fail(command);
  if (command == 0) run_command(self, told[1], path, argv, envp);
  // Either may make the group first; the command's own call is the one that counts once it has run exec.
  SYS2(__NR_setpgid, command, command);
  SYS1(__NR_close, told[1]);
  int value = 0;
  long got;
  while ((got = SYS3(__NR_read, told[0], &value, sizeof value)) == -EINTR) {
  }
  SYS1(__NR_close, told[0]);
  if (got == 0) return command;
  collect(command);
  fail(got == (long)sizeof value && value != 0 ? -(long)value : -EIO);
}

// Closes every descriptor but the report pipe's.
static void close_all_but_report(void) {
  if (report_fd > 0) SYS3(__NR_close_range, 0, report_fd - 1, 0);
  SYS3(__NR_close_range, report_fd + 1, ~0U, 0);
}

__attribute__((noreturn)) static void start_supervising(long argc, char** argv, char** envp) {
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
  for (int signal = 1; signal <= TW_LAST_SIGNAL; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) set_default(signal);
  struct Watch watch;
  memset(&watch, 0, sizeof watch);
  watch.parent = parent;
  watch.view = proc_view();
  if (watch.view.depth < 0) report(kReportNoProc, 0);
  watch.command = fork_command(path, argv + 4, envp);
  report(kReportCommand, (int)watch.command);
  // The supervisor holds nothing of the command's: not its streams (the command alone decides when they
  // end), nothing inherited; only the report pipe.
  close_all_but_report();
  watch_over(&watch);
}

#ifdef TW_OWN_START
__attribute__((used, noreturn)) void start_from_stack(long* stack) {
  const long argc = stack[0];
  char** argv = (char**)(stack + 1);
  start_supervising(argc, argv, argv + argc + 1);
}
#else
int main(int argc, char** argv, char** envp) { start_supervising(argc, argv, envp); }
#endif
