#include "platform/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace platform::process::supervisor {

namespace {

// One entry of a getdents64 answer.
struct DirEntry {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The decimal number that `text` is entirely; -1 for anything else.
long decimal(const char* text) noexcept {
  if (*text == '\0') return -1;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 100000000) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

// Calls `each(number, name)` for every entry of the folder `dir` whose name is a decimal number (the
// processes of /proc, the descriptors of /proc/self/fd), read with getdents64: nothing is allocated, so a
// forked child may use it.
template <class F>
void for_each_numbered_entry(int dir, F&& each) noexcept {
  alignas(8) char buffer[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const DirEntry*>(buffer + at);
      at += entry->reclen;
      if (long number = decimal(entry->name); number >= 0) each(number, entry->name);
    }
  }
}

// Writes "/proc/<pid>/stat" into `out` (room for 32 characters).
void stat_path(char* out, const char* pid) noexcept {
  static constexpr char kHead[] = "/proc/";
  std::memcpy(out, kHead, sizeof kHead - 1);
  char* at = out + sizeof kHead - 1;
  for (int i = 0; pid[i] != '\0' && i < 12; ++i) *at++ = pid[i];
  std::memcpy(at, "/stat", 6);
}

// The parent (field 4) of the /proc/<pid>/stat text `text`; -1 when it cannot be read.
long parent_in_stat(const char* text, long size) noexcept {
  long close = -1;
  for (long i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  // ") S <ppid> "
  long at = close + 2;
  if (close < 0 || at + 2 > size) return -1;
  at += 2;
  long value = 0;
  bool any = false;
  for (; at < size && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    any = true;
  }
  return any ? value : -1;
}

// Sends SIGKILL to every child of this process, found through /proc. Gives how many it found.
int kill_children() noexcept {
  const long self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  for_each_numbered_entry(dir, [&](long pid, const char* name) {
    if (pid <= 1 || pid == self) return;
    char path[40];
    stat_path(path, name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char stat[256];
    long got = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (got > 0 && parent_in_stat(stat, got) == self) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ++found;
    }
  });
  ::close(dir);
  return found;
}

// The end of the whole call once the parent is gone: the command's group, then every child, again and
// again, since each killed process hands its own children to this one. Done when no child is left, a zombie
// included.
[[noreturn]] void end_everything(pid_t command) noexcept {
  for (;;) {
    ::kill(-command, SIGKILL);
    kill_children();
    int status = 0;
    pid_t reaped = ::waitpid(-1, &status, __WALL);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) break;
  }
  ::_exit(128 + SIGKILL);
}

// Exits the way the command exited, so that whoever waits for the supervisor sees the command's status: the
// same exit code, or death by the same signal (with no core file of the supervisor's own).
[[noreturn]] void exit_like(int status) noexcept {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    struct rlimit none{};
    ::setrlimit(RLIMIT_CORE, &none);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signal, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::kill(::getpid(), signal);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

// A signal nobody else sends: it arrives once for each thread of the parent that ends while holding this
// process (its children pass to another of the parent's threads first), so it is never passed on.
int parent_death_signal() noexcept { return SIGRTMAX; }

const char* const kName = "tw-supervisor";

int prepare(pid_t parent) noexcept {
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  if (::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) return errno;
  if (::prctl(PR_SET_PDEATHSIG, parent_death_signal()) != 0) return errno;
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) return ESRCH;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return errno;
  // What `ps` shows: a fork of this process that never calls exec would carry its name.
  ::prctl(PR_SET_NAME, kName);
  return 0;
}

void close_exec_descriptors(int keep) noexcept {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    // No /proc: every descriptor up to the limit is looked at.
    struct rlimit limit{};
    rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (most > 65536) most = 65536;
    for (int fd = 3; fd < static_cast<int>(most); ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (fd != keep && flags >= 0 && (flags & FD_CLOEXEC) != 0) ::close(fd);
    }
    return;
  }
  for_each_numbered_entry(dir, [&](long fd, const char*) {
    if (fd < 3 || fd == keep || fd == dir) return;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::close(static_cast<int>(fd));
  });
  ::close(dir);
}

void supervise(pid_t parent, pid_t command) noexcept {
  sigset_t every;
  sigfillset(&every);
  for (;;) {
    // The parent first: when it is gone, a command that has just exited does not let its tree go free.
    if (::getppid() != parent) end_everything(command);
    for (;;) {
      // A look first: the command stays a zombie, which keeps its pid and group id from being reused, until
      // this process exits; any other ended child (one reparented here) is collected.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid == 0) break;
      if (info.si_pid == command)
        exit_like(info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status));
      int ignored = 0;
      ::waitpid(info.si_pid, &ignored, __WALL);
    }
    // Every signal is blocked and taken here. SIGCHLD and the parent-death signal only wake the loop; any
    // other one was sent to this process itself (the group's signals reach the command, not it) and is
    // passed on to the command, so signalling the child signals the command. The tick is a safety net for a
    // missed parent death.
    struct timespec tick{1, 0};
    int signal = ::sigtimedwait(&every, nullptr, &tick);
    if (signal <= 0 || signal == SIGCHLD) continue;
    if (signal == parent_death_signal()) continue;
    ::kill(command, signal);
  }
}

}  // namespace platform::process::supervisor
