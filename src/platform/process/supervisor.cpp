#include "platform/process/supervisor.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "platform/error.hpp"
#include "platform/process/supervisor_protocol.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A build under the thread sanitizer starts the supervisor by fork (see start).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_THREAD_SANITIZER 1
#endif
#endif

namespace platform::process::supervisor {

// The supervisor program's bytes (generated at build time, see cmake/supervisor_program.cmake).
extern const unsigned char kProgram[];
extern const std::size_t kProgramSize;

const char* const kName = TW_SUPERVISOR_NAME;

namespace {

// The sealed memory file holding the supervisor program; -errno when it cannot be made. Made at the first
// start and kept for the life of the process (close-on-exec, so no other child holds it); a failure is
// tried again at the next start. Here and below, called from the spawner's thread alone.
int program_file() {
  static int made = -1;
  if (made >= 0) return made;
  // MFD_EXEC asks for an executable file where the system's default is not (older kernels refuse the flag).
  int fd = ::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -errno;
  for (std::size_t at = 0; at < kProgramSize;) {
    ssize_t n = ::write(fd, kProgram + at, kProgramSize - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return -error;
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int error = errno;
    ::close(fd);
    return -error;
  }
  // Above the standard streams, so that none the child sets replaces it.
  if (fd <= 2) {
    int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    if (above < 0) return -error;
    fd = above;
  }
  made = fd;
  return made;
}

struct ChildPlan {
  const Launch* launch;
  int program;        // the memory file
  int report;         // the write end of the report pipe
  char* const* argv;  // the supervisor's
  int error;          // set by the child when a step before its exec fails
};

#define TW_CHILD_SIDE __attribute__((no_sanitize("address", "undefined", "thread")))

[[noreturn]] TW_CHILD_SIDE void fail(ChildPlan* plan, int error) {
  plan->error = error;
  for (;;) ::syscall(SYS_exit_group, 127);
}

// The child's side of the start, run in this process's memory until its exec (a clone that shares it, as
// posix_spawn's does): the report pipe kept open across the exec, the streams, the directory, a group of
// its own, then the exec of the supervisor program. Every signal is blocked (the spawner's thread blocks them
// all), so no handler of this process runs here. Only raw system calls, which no sanitizer intercepts, on a
// stack of its own, writing nothing but its own frame and the plan's error.
TW_CHILD_SIDE int run_child(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const Launch& launch = *plan->launch;
  if (::syscall(SYS_fcntl, plan->report, F_SETFD, 0) < 0) fail(plan, errno);
  static constexpr int kNullFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3; ++target) {
    if (launch.modes[target] == Stdio::Pipe) {
      const int fd = launch.fds[target];
      long done =
          fd == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0) : ::syscall(SYS_dup3, fd, target, 0);
      if (done < 0) fail(plan, errno);
    } else if (launch.modes[target] == Stdio::Null) {
      long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", kNullFlags[target], 0);
      if (fd < 0) fail(plan, errno);
      if (fd != target) {
        if (::syscall(SYS_dup3, fd, target, 0) < 0) fail(plan, errno);
        ::syscall(SYS_close, fd);
      }
    }
  }
  if (launch.cwd != nullptr && ::syscall(SYS_chdir, launch.cwd) != 0) fail(plan, errno);
  if (::syscall(SYS_setpgid, 0, 0) != 0) fail(plan, errno);
  ::syscall(SYS_execveat, plan->program, "", plan->argv, launch.envp, AT_EMPTY_PATH);
  fail(plan, errno);
}

// The stack the child runs on until its exec, mapped once (the spawner's thread waits meanwhile).
constexpr std::size_t kChildStack = std::size_t{64} * 1024;
[[maybe_unused]] char* child_stack() {
  static char* mapped = nullptr;
  if (mapped == nullptr) {
    void* at =
        ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (at == MAP_FAILED) throw OsError(errno, "mmap");
    mapped = static_cast<char*>(at);
  }
  return mapped;
}

void reap(pid_t pid) {
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// One line on this process's standard error, once: a call's processes that leave its group are not ended
// with this process here.
void say_no_proc_once() {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(
      stderr,
      "tarnwick: /proc does not show this process (none is mounted, or one of another pid namespace): "
      "a child that dies with this process ends with its process group only, not with the processes "
      "that left it\n");
  std::fflush(stderr);
}

}  // namespace

Started start(const Launch& launch, const std::string& program) {
  const int file = program_file();
  if (file < 0) throw OsError(-file, "spawn", program);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw OsError(errno, "pipe");
  // The write end above the standard streams, so that none the child sets replaces it.
  if (pipe[1] <= 2) {
    int above = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(pipe[1]);
    if (above < 0) {
      ::close(pipe[0]);
      throw OsError(error, "pipe");
    }
    pipe[1] = above;
  }
  std::string parent = std::to_string(::getpid());
  std::string report = std::to_string(pipe[1]);
  std::vector<char*> argv{const_cast<char*>(kName), parent.data(), report.data(),
                          const_cast<char*>(launch.path)};
  for (char* const* arg = launch.argv; *arg != nullptr; ++arg) argv.push_back(*arg);
  argv.push_back(nullptr);

  ChildPlan plan{&launch, file, pipe[1], argv.data(), 0};
#ifdef TW_THREAD_SANITIZER
  // The thread sanitizer cannot follow a clone that shares this process's memory: a fork here, whose
  // failure before the exec shows as a start that reported no command.
  pid_t pid = ::fork();
  if (pid == 0) run_child(&plan);
#else
  char* stack = nullptr;
  try {
    stack = child_stack();
  } catch (...) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    throw;
  }
  pid_t pid = ::clone(run_child, stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
  const int clone_error = errno;
  ::close(pipe[1]);
  if (pid < 0) {
    ::close(pipe[0]);
    throw OsError(clone_error, "spawn", program);
  }
  Started started;
  started.supervisor = pid;
  int error = plan.error;
  bool no_proc = false;
  while (error == 0) {
    int record[2] = {0, 0};
    ssize_t n = ::read(pipe[0], record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record[0] == kReportCommand) started.command = record[1];
    if (record[0] == kReportNoProc) no_proc = true;
    if (record[0] == kReportError) error = record[1] != 0 ? record[1] : EIO;
  }
  ::close(pipe[0]);
  if (error != 0 || started.command <= 0) {
    reap(pid);
    // A supervisor that reports nothing found its parent gone before it could start.
    throw OsError(error != 0 ? error : ECHILD, "spawn", program);
  }
  if (no_proc) say_no_proc_once();
  return started;
}

}  // namespace platform::process::supervisor
