// The supervisor program: the first process of a child that dies with the process that started it (see
// supervisor.hpp). It is a small program of its own, built static, embedded in the executable and started
// by exec, so the starting process's memory stays its own and the start costs the exec of a few pages. On
// x86-64 and AArch64 it makes its system calls itself and needs no C library; elsewhere the build gives it
// the C library's (TW_SUPERVISOR_WITH_LIBC). Either way it speaks to the kernel in the kernel's own terms:
// the kernel's signal sets (whatever size the C library gives its own) and 64-bit times.
//
//   tw-supervisor <parent pid> <report descriptor> <proc> <program path> <argv[0]> [<argv[1]>...]
//
// started with the write end of the report pipe at the descriptor named, and the command's streams,
// directory and environment as its own; <proc> is 1 where the starter found /proc numbering it as it
// numbers itself and showing its children lists (then so it does this process, which reads nothing of /proc
// to learn it), else 0. It asks for the parent-death signal, makes itself a child subreaper, starts the
// command by vfork (its own group, default signal actions, an empty mask, a parent-death SIGKILL) and reports
// the command's pid, or the errno of a failed step, through the pipe; later the command's end.
//
// It then watches the whole of the command's work, learning what is left from its own children and the
// call's own tree, never from the machine's whole process table, and sleeping between events (a child's
// end, the parent's death, a signal): it costs what the call's processes cost. Every process of the call
// whose parent ends is reparented here and collected here when it ends, so none stays a zombie whoever is
// the first process of the pid namespace, and a wait that finds no running child says nothing is left.
// When the command ends and nothing else runs here, the supervisor ends the way the command ended. Else it
// reports how the command ended and stays for as long as anything it adopted runs (a server the command
// left in the background is still its starter's work). A SIGTERM is the starter's bounded stop: SIGTERM at
// once to every process of the call's tree, SIGKILL to what is left five seconds later. When the parent is
// gone the whole tree is killed at once, again and again until nothing runs. Any other signal sent to the
// supervisor is passed on to the command while it runs; the starter's requests (supervisor_protocol.h)
// signal the command or its group.
//
// The tree is read from the children lists /proc keeps of each thread (/proc/<pid>/task/<tid>/children),
// where /proc shows this process and its children; each process found is signalled through a descriptor of
// its /proc folder, the process that was read, never a number. The command's zombie is collected last,
// when the supervisor ends: it keeps the command's pid and group id from being reused while the group may
// still be signalled, on every road. Where /proc does not serve (none is mounted, one of a pid namespace
// this process is not in, no children lists), only the command's group can be reached, and the processes
// the command left that ended wait as zombies until the supervisor ends.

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

typedef __SIZE_TYPE__ size_t;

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
    "  hlt\n"
    // vfork: the return address is taken off the shared stack before the call and put back after it, so
    // the child's calls cannot overwrite it before the parent returns.
    ".global vfork_now\n"
    "vfork_now:\n"
    "  pop %rdx\n"
    "  mov $58, %eax\n"  // __NR_vfork
    "  syscall\n"
    "  push %rdx\n"
    "  ret\n");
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
    "  brk #0\n"
    // vfork as clone(CLONE_VM | CLONE_VFORK | SIGCHLD) on the same stack; the return address stays in x30.
    ".global vfork_now\n"
    "vfork_now:\n"
    "  mov x0, #0x4111\n"
    "  mov x1, #0\n"
    "  mov x8, #220\n"  // __NR_clone
    "  svc 0\n"
    "  ret\n");
#define TW_OWN_START 1
#else
// The C library's system call entry and its errno (the library's headers would clash with the kernel's).
long syscall(long number, ...);
int* __errno_location(void);
int vfork(void) __attribute__((returns_twice));
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  long ret = syscall(n, a, b, c, d, e, f);
  return ret == -1 ? -(long)*__errno_location() : ret;
}
#endif

// vfork_now(): the child's pid, 0 in the child; on failure -errno (own calls) or -1 with errno set (the C
// library's vfork, called where it is written: through a function of this file, the child would overwrite
// that function's frame before the parent returns from it). The caller is suspended until the child has
// run exec or ended; the child runs on the caller's stack and only calls a function that never returns.
#ifdef TW_OWN_START
long vfork_now(void) __attribute__((returns_twice));
#else
#define vfork_now() ((long)vfork())
#endif

#define SYS0(n) sys6((n), 0, 0, 0, 0, 0, 0)
#define SYS1(n, a) sys6((n), (long)(a), 0, 0, 0, 0, 0)
#define SYS2(n, a, b) sys6((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define SYS3(n, a, b, c) sys6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define SYS4(n, a, b, c, d) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define SYS5(n, a, b, c, d, e) sys6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

// The calls that take a time: on a 32-bit processor the ones with 64-bit times.
#ifdef __NR_rt_sigtimedwait_time64
#define TW_NR_SIGTIMEDWAIT __NR_rt_sigtimedwait_time64
#else
#define TW_NR_SIGTIMEDWAIT __NR_rt_sigtimedwait
#endif
#ifdef __NR_clock_gettime64
#define TW_NR_CLOCK_GETTIME __NR_clock_gettime64
#else
#define TW_NR_CLOCK_GETTIME __NR_clock_gettime
#endif

// The kernel's signals and its signal set, one bit for each (the C library's set may be of another size,
// and the kernel refuses any but its own).
#ifdef __mips__
#define TW_SIGNALS 128
#else
#define TW_SIGNALS 64
#endif
#define TW_WORD_BITS ((int)(8 * sizeof(unsigned long)))
struct SignalSet {
  unsigned long word[TW_SIGNALS / TW_WORD_BITS];
};

// The signal this program asks for at its parent's death; it only wakes the watch, which looks at its
// parent itself.
static const int kParentDeathSignal = TW_SIGNALS;
// How long the bounded stop lets the processes it sent SIGTERM to end before SIGKILL, in milliseconds.
static const long kStopGraceMs = 5000;
// How often the end of everything, once the parent is gone, looks again at what it killed.
static const long kEndLookMs = 200;
// The parent-death signal comes when the starter's thread that forked this process ends, and again at each
// step of the starter's exit that hands this process on; the starter forks from a thread that lives as long
// as it does, so the signal means the starter is ending. Where it came while the parent still showed (the
// starter's other threads not ended yet), the parent is looked at every kEndLookMs for this long, so its
// end is seen even when no later signal reaches this process.
static const long kParentLookMs = 10000;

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

// Every signal, but `but` (none when 0).
static void set_every_signal(struct SignalSet* set, int but) {
  for (int i = 0; i < TW_SIGNALS / TW_WORD_BITS; ++i) set->word[i] = ~0UL;
  if (but > 0) set->word[(but - 1) / TW_WORD_BITS] &= ~(1UL << ((but - 1) % TW_WORD_BITS));
}

static void set_mask(const struct SignalSet* set) {
  SYS4(__NR_rt_sigprocmask, SIG_SETMASK, set, 0, sizeof *set);
}

// The default action for `signal`. A zeroed action is the default one (handler 0, no flags, an empty mask)
// in every layout the kernel's struct takes, which the C library's headers need not describe.
static int set_default(int signal) {
  unsigned long long action[8];
  memset(action, 0, sizeof action);
  return (int)SYS4(__NR_rt_sigaction, signal, action, 0, sizeof(struct SignalSet));
}

static long monotonic_ms(void) {
  struct __kernel_timespec now = {0, 0};
  SYS2(TW_NR_CLOCK_GETTIME, CLOCK_MONOTONIC, &now);
  return (long)(now.tv_sec * 1000 + now.tv_nsec / 1000000);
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

// Writes `prefix`, the decimal `number` and `suffix` to `out` (room for 64 bytes).
static void number_path(char* out, const char* prefix, long number, const char* suffix) {
  long at = 0;
  while (*prefix != '\0' && at < 24) out[at++] = *prefix++;
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + number % 10);
    number /= 10;
  } while (number > 0 && n < 20);
  while (n > 0) out[at++] = digits[--n];
  while (*suffix != '\0' && at < 63) out[at++] = *suffix++;
  out[at] = '\0';
}

// The write end of the report pipe: the one descriptor this process keeps (the command's exec closes it
// there), so the starter learns of the command's end while this process stays.
static long report_fd;

static void report(int kind, int value) {
  const int record[2] = {kind, value};
  while (SYS3(__NR_write, report_fd, record, sizeof record) == -EINTR) {
  }
}

__attribute__((noreturn)) static void fail(long error) {
  report(kReportError, (int)-error);
  exit_now(127);
}

// ---- /proc ----

// Where this process stands in /proc: its number there (the numbering of every parent field and children
// list /proc shows), and how deep its own pid namespace lies below that of /proc (0 when /proc numbers this
// process as it numbers itself); depth -1 when /proc cannot show this process's children (none is mounted,
// one of a pid namespace this process is not in, or the kernel keeps no children lists).
struct ProcView {
  long self;
  int depth;
};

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

// Reads the file `name` of the folder `dir` into `text` (at most `size` bytes, in as many reads as it
// takes); gives how many bytes it read, -1 when it cannot be opened.
static long entry_text(int dir, const char* name, char* text, long size) {
  int fd = (int)SYS4(__NR_openat, dir, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  long total = 0;
  while (total < size) {
    long got = SYS3(__NR_read, fd, text + total, size - total);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    total += got;
  }
  SYS1(__NR_close, fd);
  return total;
}

// Where /proc gives this process its own number, its numbering is taken as this process's (a namespace of
// /proc's that numbered it the same by chance would only leave zombies uncollected until the end, and spare
// a process the first signal of the bounded stop); else the NSpid line of its status says how deep below.
// With `same`, the starter has found /proc numbering it as it numbers itself and showing its children lists:
// this process, its child in the same pid namespace and the same mounts, is seen the same way, and nothing
// of /proc is read here.
static struct ProcView proc_view(int same) {
  struct ProcView view = {-1, -1};
  if (same) {
    view.self = pid_of_self();
    view.depth = 0;
    return view;
  }
  char text[4096];
  long got = SYS4(__NR_readlinkat, AT_FDCWD, "/proc/self", text, 24);
  view.self = got > 0 ? decimal(text, got) : -1;
  if (view.self <= 0) return view;
  if (SYS4(__NR_faccessat, AT_FDCWD, "/proc/thread-self/children", 4 /* R_OK */, 0) != 0) return view;
  if (view.self == pid_of_self()) {
    view.depth = 0;
    return view;
  }
  int count = 0;
  got = entry_text(AT_FDCWD, "/proc/self/status", text, sizeof text);
  if (got > 0 && nspid(text, got, 0, &count) == view.self) view.depth = count - 1;
  return view;
}

// The parent (field 4) and process group (field 5) of the /proc/<pid>/stat text `text`; the parent is -1
// when it cannot be read.
static long parent_in_stat(const char* text, long size, long* group) {
  long close = -1;
  for (long i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  // ") S <ppid> <pgrp> "
  long at = close + 4;
  if (close < 0 || at >= size) return -1;
  long start = at;
  while (at < size && text[at] >= '0' && text[at] <= '9') ++at;
  const long parent = decimal(text + start, at - start);
  start = ++at;
  while (at < size && text[at] >= '0' && text[at] <= '9') ++at;
  *group = decimal(text + start, at - start);
  return parent;
}

// A process of the call's tree found in a children list.
struct Found {
  long pid;
  long parent;  // the parent /proc must name for it (in /proc's numbering)
};

// Adds the numbers of the children list `name` of the folder `dir` ("<pid> <pid> ... ") to `out`, each
// with `parent` beside it, past `count` and below `most`; gives the new count. With `unseen`, a number
// already among the first `count` is not added again.

static int add_children(int dir, const char* name, long parent, struct Found* out, int count, int most,
                        int unseen) {
  static char text[65536];
  const long got = entry_text(dir, name, text, sizeof text);
  long value = -1;
  for (long i = 0; i <= got && count < most; ++i) {
    if (i < got && text[i] >= '0' && text[i] <= '9') {
      if (value < 100000000) value = (value < 0 ? 0 : value) * 10 + (text[i] - '0');
      continue;
    }
    int seen = 0;
    for (int k = 0; unseen && value > 0 && k < count && !seen; ++k) seen = out[k].pid == value;
    if (value > 0 && !seen) {
      out[count].pid = value;
      out[count].parent = parent;
      ++count;
    }
    value = -1;
  }
  return count;
}

// One entry of a getdents64 answer.
struct DirEntry {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Adds the children of every thread of the process whose /proc folder is `process` (number `pid`).
static int add_children_of_threads(int process, long pid, struct Found* out, int count, int most) {
  int tasks = (int)SYS4(__NR_openat, process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (tasks < 0) return count;
  __attribute__((aligned(8))) char buffer[2048];
  for (;;) {
    long n = SYS3(__NR_getdents64, tasks, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const struct DirEntry* entry = (const struct DirEntry*)(buffer + at);
      at += entry->reclen;
      const long tid = decimal(entry->name, length(entry->name));
      if (tid <= 0) continue;
      char name[64];
      number_path(name, "", tid, "/children");
      count = add_children(tasks, name, pid, out, count, most, 0);
    }
  }
  SYS1(__NR_close, tasks);
  return count;
}

// The most processes one walk of the call's tree reaches; what lies past them is reached by the next walk.
#define TW_MOST_IN_TREE 2048

// Sends `signal` to every process of the call's tree, but the members of the group `spared` (in /proc's
// numbering; 0 spares none): the children of this process and, again and again, every child of theirs.
// Each is opened as its /proc folder, which stays that process's whatever becomes of its number; it is taken
// only while its stat, read through that folder, names the parent it was found under (or this process,
// which adopts it when that parent ends meanwhile); its children are read before it is signalled, so one
// that ends at the signal hands none here unseen; and the signal goes through the folder, to the process
// that was read. This process's own children are read again at the end, for the ones it adopted meanwhile.
static void signal_tree(const struct ProcView* view, int signal, long spared) {
  static struct Found found[TW_MOST_IN_TREE];
  int count = 0;
  for (int at = 0;;) {
    const int before = count;
    count =
        add_children(AT_FDCWD, "/proc/thread-self/children", view->self, found, count, TW_MOST_IN_TREE, 1);
    if (count == before) return;
    for (; at < count; ++at) {
      char path[64];
      number_path(path, "/proc/", found[at].pid, "");
      int process = (int)SYS4(__NR_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      if (process < 0) continue;
      char text[512];
      long group = -1;
      const long got = entry_text(process, "stat", text, sizeof text);
      const long parent = got > 0 ? parent_in_stat(text, got, &group) : -1;
      if (parent > 0 && (parent == found[at].parent || parent == view->self)) {
        count = add_children_of_threads(process, found[at].pid, found, count, TW_MOST_IN_TREE);
        if (spared == 0 || group != spared) SYS4(__NR_pidfd_send_signal, process, signal, 0, 0);
      }
      SYS1(__NR_close, process);
    }
  }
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
  long command_in_proc;    // the command's number in /proc (0 until known)
  int ended;               // the command has ended
  int reported;            // and its end was reported, this process staying after it
  siginfo_t end;           // how the command ended
  long stop_at;            // when the bounded stop sends SIGKILL (monotonic ms); 0 while none was asked for
  long parent_look_until;  // after a parent-death signal while the parent still showed: till when to look
};

// The number process `pid` of /proc has in this process's pid namespace, -1 when it cannot be read.
static long own_number(const struct Watch* watch, long pid) {
  if (watch->view.depth == 0) return pid;
  char path[64], text[4096];
  number_path(path, "/proc/", pid, "/status");
  const long got = entry_text(AT_FDCWD, path, text, sizeof text);
  return got > 0 ? nspid(text, got, watch->view.depth, 0) : -1;
}

// The command's number in /proc: its own where /proc numbers as this process does, else the child of this
// process whose number here is the command's. A children list gives the thread's children in the order of
// the kernel's list of them, to whose end each fork and each adoption adds one: the command, this process's
// first and only fork, comes first, so the first entries read hold it.
static long command_in_proc(struct Watch* watch) {
  if (watch->command_in_proc != 0 || watch->view.depth < 0) return watch->command_in_proc;
  if (watch->view.depth == 0) return watch->command_in_proc = watch->command;
  static struct Found children[256];
  const int count = add_children(AT_FDCWD, "/proc/thread-self/children", 0, children, 0, 256, 0);
  for (int i = 0; i < count; ++i)
    if (own_number(watch, children[i].pid) == watch->command) watch->command_in_proc = children[i].pid;
  return watch->command_in_proc;
}

// Notes the command's end once it has ended (its zombie stays), and collects every other ended child the
// kernel's wait gives before it. A wait with WNOWAIT reports a zombie and leaves it in place, still waitable;
// the wait looks at the children in the order of the kernel's list of them (see command_in_proc), where the
// command comes first, so it gives the command's zombie first once there is one.
static void look_at_children(struct Watch* watch) {
  siginfo_t info;
  for (;;) {
    int got = wait_for(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    if (got == -EINTR) continue;
    if (got < 0 || info.si_pid == 0) return;
    if (info.si_pid != watch->command) {
      collect(info.si_pid);
      continue;
    }
    if (!watch->ended) {
      watch->end = info;
      watch->ended = 1;
    }
    return;
  }
}

// Collects the ended children but the command once its zombie stands first: the ones /proc lists as this
// process's children (zombies included), each collected by its number only when it has ended.
static void collect_others(struct Watch* watch) {
  if (watch->view.depth < 0) return;
  static struct Found children[4096];
  const int count = add_children(AT_FDCWD, "/proc/thread-self/children", 0, children, 0, 4096, 0);
  for (int i = 0; i < count; ++i) {
    const long pid = own_number(watch, children[i].pid);
    siginfo_t info;
    if (pid > 0 && pid != watch->command)
      while (wait_for(P_PID, pid, &info, WEXITED | WNOHANG | __WALL) == -EINTR) {
      }
  }
}

// Whether a child runs, the command or one adopted here (a zombie does not count): a wait without WEXITED
// passes a zombie by, answering ECHILD when every child left is a zombie and 0 while one runs or is stopped.
static int a_child_runs(void) {
  siginfo_t info;
  int got;
  while ((got = wait_for(P_ALL, 0, &info, WSTOPPED | WNOHANG | WNOWAIT | __WALL)) == -EINTR) {
  }
  return got != -ECHILD;
}

// Whether any of the work this process can end runs: any child where /proc shows the call's tree; else the
// command, or a child of this process in the command's group.
static int reachable_work_runs(const struct Watch* watch) {
  if (watch->view.depth >= 0) return a_child_runs();
  siginfo_t info;
  int got;
  while ((got = wait_for(P_PGID, watch->command, &info, WSTOPPED | WNOHANG | WNOWAIT | __WALL)) == -EINTR) {
  }
  return !watch->ended || got != -ECHILD;
}

// Collects the command, then every other ended child, last of all this process does before it ends.
static void collect_everything(const struct Watch* watch) {
  collect(watch->command);
  siginfo_t info;
  int got;
  while ((got = wait_for(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL)) == -EINTR ||
         (got == 0 && info.si_pid != 0)) {
  }
}

// The signal that woke the watch (0 when `timeout_ms` passed; none is -1: no time-out), with its `info`.
static long next_signal(siginfo_t* info, long timeout_ms) {
  struct SignalSet every;
  set_every_signal(&every, 0);
  struct __kernel_timespec wait = {timeout_ms / 1000, (long long)(timeout_ms % 1000) * 1000000};
  memset(info, 0, sizeof *info);
  long got = SYS4(TW_NR_SIGTIMEDWAIT, &every, info, timeout_ms < 0 ? 0 : &wait, sizeof every);
  return got == -EAGAIN ? 0 : got;
}

// The end of the whole call once the parent is gone: SIGKILL to the command's group, the command and every
// process of the call's tree, again whenever what was killed hands its children here, until nothing of it
// runs; then the command and every other zombie are collected. Where /proc does not show the tree, the
// group and the command alone are ended, and what left the group passes to the reaper above this process.
__attribute__((noreturn)) static void end_everything(struct Watch* watch) {
  for (;;) {
    SYS2(__NR_kill, -watch->command, SIGKILL);
    if (!watch->ended) SYS2(__NR_kill, watch->command, SIGKILL);
    if (watch->view.depth >= 0) signal_tree(&watch->view, SIGKILL, 0);
    look_at_children(watch);
    collect_others(watch);
    if (!reachable_work_runs(watch)) break;
    siginfo_t info;
    next_signal(&info, kEndLookMs);
  }
  collect_everything(watch);
  exit_now(128 + SIGKILL);
}

// Exits the way the command exited, so that whoever waits for the supervisor sees the command's status: the
// same exit code, or death by the same signal (with no core file of the supervisor's own). The command's
// zombie is collected first, last of all this process does: its id stays reserved up to here, and when the
// supervisor's end is seen the command is gone too, not left to a reaper above that may collect it late or
// never (a container's first process that reaps nothing).
__attribute__((noreturn)) static void exit_like(const struct Watch* watch) {
  const int code = watch->end.si_code, status = watch->end.si_status;
  collect_everything(watch);
  if (code == CLD_EXITED) exit_now(status & 0xff);
  const int signal = status;
  struct rlimit64 none = {0, 0};
  SYS4(__NR_prlimit64, 0, RLIMIT_CORE, &none, 0);
  set_default(signal);
  SYS2(__NR_kill, pid_of_self(), signal);
  struct SignalSet all_but;
  set_every_signal(&all_but, signal);
  set_mask(&all_but);
  exit_now(128 + signal);
}

// Once the command has ended: when nothing else runs here, this process ends the way the command ended (the
// starter sees the command's end as this one's, the command collected); else it reports the command's end
// and stays, collecting what ends, until nothing runs here.
static void settle_command_end(struct Watch* watch) {
  if (!watch->ended) return;
  if (!a_child_runs()) exit_like(watch);
  collect_others(watch);
  if (watch->reported) return;
  report(watch->end.si_code == CLD_EXITED ? kReportExited : kReportKilled, watch->end.si_status);
  watch->reported = 1;
}

// The starter's bounded stop: SIGTERM now to the command's group and to every other process of the call's
// tree; SIGKILL to the whole tree when the grace has passed.
static void begin_stop(struct Watch* watch) {
  if (watch->stop_at != 0) return;
  watch->stop_at = monotonic_ms() + kStopGraceMs;
  SYS2(__NR_kill, -watch->command, SIGTERM);
  if (watch->view.depth >= 0) {
    signal_tree(&watch->view, SIGTERM, command_in_proc(watch));
  } else if (SYS1(__NR_getpgid, watch->command) != watch->command) {
    SYS2(__NR_kill, watch->command, SIGTERM);
  }
}

// A request of the starter (supervisor_protocol.h): `signal` to the command or to its group.
static int take_request(const struct Watch* watch, const siginfo_t* info) {
  const int value = info->si_int;
  if (info->si_code != SI_QUEUE || (value & ~0xffff) != kRequestMark) return 0;
  const int signal = value & 0xff;
  if (signal <= 0 || signal > TW_SIGNALS) return 1;
  if (((value >> 8) & 0xff) == kRequestGroup) {
    SYS2(__NR_kill, -watch->command, signal);
  } else {
    SYS2(__NR_kill, watch->command, signal);
  }
  return 1;
}

__attribute__((noreturn)) static void watch_over(struct Watch* watch) {
  for (;;) {
    // The parent first: when it is gone, a command that has just exited does not let its tree go free.
    if (parent_pid() != watch->parent) end_everything(watch);
    look_at_children(watch);
    settle_command_end(watch);
    long timeout = -1;
    if (watch->stop_at != 0) {
      timeout = watch->stop_at - monotonic_ms();
      if (timeout <= 0) end_everything(watch);
    }
    if (watch->parent_look_until != 0) {
      if (monotonic_ms() >= watch->parent_look_until) {
        watch->parent_look_until = 0;
      } else if (timeout < 0 || timeout > kEndLookMs) {
        timeout = kEndLookMs;
      }
    }
    // Every signal is blocked and taken here, with no time-out but the bounded stop's. SIGCHLD and the
    // parent-death signal only wake the loop; a request of the starter is done; any other signal was sent
    // to this process itself (the group's signals reach the command, not it) and is passed on to the
    // command while it runs, so signalling the child signals the command. SIGTERM is the bounded stop of
    // everything here instead.
    siginfo_t info;
    const long signal = next_signal(&info, timeout);
    if (signal == kParentDeathSignal) watch->parent_look_until = monotonic_ms() + kParentLookMs;
    if (signal <= 0 || signal == SIGCHLD || signal == kParentDeathSignal) continue;
    if (signal == TW_SUPERVISOR_REQUEST && take_request(watch, &info)) continue;
    if (signal == SIGTERM) {
      begin_stop(watch);
    } else if (!watch->ended) {
      SYS2(__NR_kill, watch->command, signal);
    }
  }
}

// Where a step of the command's side of the vfork failed before its exec: its errno (the child shares this
// process's memory until then).
static int command_failure;

// The command's side of the vfork: its own group, the parent-death SIGKILL, an empty mask, then exec. A step
// that fails leaves its errno in command_failure. A function of its own, whose frame lies below the
// caller's, so nothing it keeps on the stack overwrites what the caller reads when it resumes.
__attribute__((noreturn, noinline)) static void run_command(long supervisor, const char* path, char** argv,
                                                            char** envp) {
  long error = SYS2(__NR_setpgid, 0, 0);
  if (error == 0) error = SYS2(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (error == 0) {
    if (parent_pid() != supervisor) exit_now(127);
    struct SignalSet none;
    memset(&none, 0, sizeof none);
    set_mask(&none);
    error = SYS3(__NR_execve, path, argv, envp);
  }
  *(volatile int*)&command_failure = (int)-error;
  exit_now(127);
}

// Starts the command by vfork (no copy of this process's memory is made for the little the child does before
// its exec) and gives its pid once it has run exec, or reports the errno of the step that failed and exits.
// The command's group is made by the command itself, before its exec, so it stands once this returns.
static long fork_command(const char* path, char** argv, char** envp) {
  const long self = pid_of_self();
  *(volatile int*)&command_failure = 0;
  // vfork's hazard, a parent suspended for as long as the child runs, is what is wanted here: the child only
  // sets up its group, mask and parent-death signal and runs exec (posix_spawn cannot ask for the last).
  long command = vfork_now();  // NOLINT(bugprone-unsafe-functions)
  if (command == 0) run_command(self, path, argv, envp);
#ifndef TW_OWN_START
  if (command < 0) command = -(long)*__errno_location();
#endif
  if (command < 0) fail(command);
  const int failure = *(volatile int*)&command_failure;
  if (failure == 0) return command;
  collect(command);
  fail(-(long)failure);
}

// Closes every descriptor but the report pipe's.
static void close_all_but_report(void) {
  if (report_fd > 0) SYS3(__NR_close_range, 0, report_fd - 1, 0);
  SYS3(__NR_close_range, report_fd + 1, ~0U, 0);
}

__attribute__((noreturn)) static void start_supervising(long argc, char** argv, char** envp) {
  struct SignalSet every;
  set_every_signal(&every, 0);
  set_mask(&every);
  if (argc < 6) exit_now(127);
  const long parent = decimal(argv[1], length(argv[1]));
  report_fd = decimal(argv[2], length(argv[2]));
  const int proc_same = argv[3][0] == '1' && argv[3][1] == '\0';
  const char* path = argv[4];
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
  for (int signal = 1; signal <= TW_SIGNALS; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) set_default(signal);
  struct Watch watch;
  memset(&watch, 0, sizeof watch);
  watch.parent = parent;
  watch.view = proc_view(proc_same);
  if (watch.view.depth < 0) report(kReportNoProc, 0);
  watch.command = fork_command(path, argv + 5, envp);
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
