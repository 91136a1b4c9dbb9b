#include "platform/process/supervisor.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "platform/error.hpp"
#include "platform/process/supervisor_protocol.h"
#include "platform/text/shown.hpp"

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

// Moves `fd` above the standard streams, so that none the child sets replaces it; -errno on failure.
int above_standard_streams(int fd) {
  if (fd > 2) return fd;
  int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  return above < 0 ? -error : above;
}

// Writes the whole program to `fd`; 0 or -errno.
int write_program(int fd) {
  for (std::size_t at = 0; at < kProgramSize;) {
    ssize_t n = ::write(fd, kProgram + at, kProgramSize - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    at += static_cast<std::size_t>(n);
  }
  return 0;
}

// The sealed memory file holding the supervisor program; -errno when it cannot be made (EACCES where the
// system lets no memory file be executed).
int memory_file() {
  // MFD_EXEC asks for an executable file where the system's default is not (older kernels refuse the flag).
  int fd = ::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(kName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -errno;
  int error = write_program(fd);
  if (error == 0 && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    error = -errno;
  if (error != 0) {
    ::close(fd);
    return error;
  }
  return above_standard_streams(fd);
}

// A digest of the program's bytes (64-bit FNV-1a), which names its private copy: a copy of another build is
// another file.
std::string program_digest() {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::size_t i = 0; i < kProgramSize; ++i) hash = (hash ^ kProgram[i]) * 1099511628211ULL;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Whether the open file `fd` is this user's regular file, 0700, that nobody else may write, holding exactly
// the program.
bool holds_the_program(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700 || static_cast<std::size_t>(st.st_size) != kProgramSize)
    return false;
  std::vector<unsigned char> bytes(kProgramSize);
  std::size_t got = 0;
  while (got < kProgramSize) {
    ssize_t n = ::pread(fd, bytes.data() + got, kProgramSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(bytes.data(), kProgram, kProgramSize) == 0;
}

// Where the private copy is kept, as the caller hands it (set_private_copy_folder), and why the last try to
// have a copy failed (what the failure to start then says).
std::function<CopyFolder()>& copy_folder_opener() {
  static auto* opener = new std::function<CopyFolder()>();  // never destroyed: read by the spawner's thread
  return *opener;
}
std::string copy_refusal;

// The supervisor program's private copy, written once in the folder the caller hands (this user's, 0700),
// reached through that folder's descriptor; a descriptor of the copy, or -errno (with copy_refusal saying
// why).
int private_copy(std::string& path) {
  if (!copy_folder_opener()) {
    copy_refusal = "no folder is set for it";
    return -ENOENT;
  }
  CopyFolder folder;
  try {
    folder = copy_folder_opener()();
  } catch (const Error& e) {
    copy_refusal = e.text();
    return -EACCES;
  } catch (const std::exception& e) {
    copy_refusal = e.what();
    return -EACCES;
  }
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{folder.fd};
  const std::string name = std::string(kName) + "-" + program_digest();
  path = folder.path + "/" + name;
  int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 && holds_the_program(fd)) return above_standard_streams(fd);
  if (fd >= 0) ::close(fd);
  const std::string temporary = name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(folder.fd, temporary.c_str(), 0);
  fd = ::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return -errno;
  int error = write_program(fd);
  if (error == 0 && ::fchmod(fd, 0700) != 0) error = -errno;
  if (::close(fd) != 0 && error == 0) error = -errno;
  if (error == 0 && ::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0) error = -errno;
  if (error != 0) {
    ::unlinkat(folder.fd, temporary.c_str(), 0);
    return error;
  }
  fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -errno;
  if (!holds_the_program(fd)) {
    ::close(fd);
    copy_refusal = path + " does not hold the program after it was written";
    return -EACCES;
  }
  return above_standard_streams(fd);
}

// One line on this process's standard error, once: the supervisor starts from its private copy.
void say_private_copy_once(const std::string& path, int memory_error) {
  static bool said = false;
  if (said) return;
  said = true;
  platform::terminal::say(stderr, std::string("tarnwick: this system lets no memory file be executed (") +
                                      std::strerror(memory_error) +
                                      "): the supervisor of child processes starts from its private copy " +
                                      path);
}

// The file the supervisor program starts from; -errno when it cannot be had. The sealed memory file, made at
// the first start; where the system refuses an executable one, the private copy under the home. Kept for
// the life of the process (close-on-exec, so no other child holds it); a failure is tried again at the next
// start. Here and below, called from the spawner's thread alone.
int made_program = -1;
bool program_in_memory = false;

// The private copy in place of a memory file that the system refused (`error`).
int program_copy_for(int error) {
  std::string path;
  const int copy = private_copy(path);
  if (copy < 0) return -error;
  say_private_copy_once(path, error);
  if (made_program >= 0) ::close(made_program);
  made_program = copy;
  program_in_memory = false;
  return copy;
}

int program_file() {
  if (made_program >= 0) return made_program;
  int fd = memory_file();
  if (fd == -EACCES || fd == -EPERM) return program_copy_for(-fd);
  if (fd < 0) return fd;
  made_program = fd;
  program_in_memory = true;
  return fd;
}

// Where the supervisor program cannot be started, an error that names it, not the user's command.
[[noreturn]] void cannot_start_supervisor(int error) {
  const std::string copy = copy_refusal.empty() ? "its private copy" : "its private copy: " + copy_refusal;
  throw OsError(error,
                "start the supervisor of child processes (from an executable memory file, or " + copy + ")",
                kName);
}

struct ChildPlan {
  const Launch* launch;
  int program;        // the memory file
  int report;         // the write end of the report pipe
  char* const* argv;  // the supervisor's
  int error;          // set by the child when a step before its exec fails
  bool exec_refused;  // set by the child when the system refused the exec of the program itself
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
  plan->exec_refused = errno == EACCES || errno == EPERM;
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

// Whether /proc numbers this process as it numbers itself and shows the calling thread's children list: a
// supervisor started from this thread, in the same pid namespace and with the same mounts, is then seen the
// same way and need not read /proc to learn it. Looked at for each start (two lookups of entries of this
// process that /proc keeps at hand), so a /proc mounted or gone meanwhile is seen.
bool proc_shows_this_process() {
  char number[32];
  const ssize_t n = ::readlink("/proc/self", number, sizeof number - 1);
  if (n <= 0) return false;
  number[n] = '\0';
  char* end = nullptr;
  const long self = std::strtol(number, &end, 10);
  return end == number + n && self == ::getpid() && ::access("/proc/thread-self/children", R_OK) == 0;
}

// One line on this process's standard error, once: a call's processes that leave its group are not ended
// with this process here.
void say_no_proc_once() {
  static bool said = false;
  if (said) return;
  said = true;
  platform::terminal::say(
      stderr,
      "tarnwick: /proc does not show this process's children (none is mounted, one of another pid "
      "namespace is, or the kernel keeps no children lists): a child that dies with this process ends "
      "with its process group only, not with the processes that left it");
}

}  // namespace

std::optional<int> command_end(const int (&record)[2]) {
  if (record[0] == kReportExited) return record[1];
  if (record[0] == kReportKilled) return 128 + record[1];
  return std::nullopt;
}

namespace {

// One start of the supervisor from the program file `file`; `exec_refused` tells whether the system refused
// the exec of the program itself.
Started start_from(int file, const Launch& launch, const std::string& program, bool& exec_refused) {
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
  char proc[] = {proc_shows_this_process() ? '1' : '0', '\0'};
  std::vector<char*> argv{const_cast<char*>(kName), parent.data(), report.data(), proc,
                          const_cast<char*>(launch.path)};
  for (char* const* arg = launch.argv; *arg != nullptr; ++arg) argv.push_back(*arg);
  argv.push_back(nullptr);

  ChildPlan plan{&launch, file, pipe[1], argv.data(), 0, false};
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
  // Up to the command's pid, or the failed step's errno, or the supervisor's end.
  while (error == 0 && started.command <= 0) {
    int record[2] = {0, 0};
    ssize_t n = ::read(pipe[0], record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record[0] == kReportCommand) started.command = record[1];
    if (record[0] == kReportNoProc) no_proc = true;
    if (record[0] == kReportError) error = record[1] != 0 ? record[1] : EIO;
  }
  if (error != 0 || started.command <= 0) {
    ::close(pipe[0]);
    reap(pid);
    exec_refused = plan.exec_refused;
    // A supervisor that reports nothing found its parent gone before it could start.
    throw OsError(error != 0 ? error : ECHILD, "spawn", program);
  }
  started.report = pipe[0];
  if (no_proc) say_no_proc_once();
  return started;
}

}  // namespace

void set_private_copy_folder(std::function<CopyFolder()> open) { copy_folder_opener() = std::move(open); }

int request(pid_t supervisor, int signal, bool group) noexcept {
  siginfo_t info{};
  info.si_signo = TW_SUPERVISOR_REQUEST;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = kRequestMark | (group ? kRequestGroup : kRequestCommand) << 8 | signal;
  return ::syscall(SYS_rt_sigqueueinfo, supervisor, TW_SUPERVISOR_REQUEST, &info) == 0 ? 0 : errno;
}

Started start(const Launch& launch, const std::string& program) {
  int file = program_file();
  if (file < 0) cannot_start_supervisor(-file);
  bool refused = false;
  try {
    return start_from(file, launch, program, refused);
  } catch (const OsError&) {
    if (!refused) throw;
  }
  // The system refused the program's exec: from the memory file, the private copy is tried once.
  if (!program_in_memory) cannot_start_supervisor(EACCES);
  file = program_copy_for(EACCES);
  if (file < 0) cannot_start_supervisor(-file);
  refused = false;
  try {
    return start_from(file, launch, program, refused);
  } catch (const OsError&) {
    if (!refused) throw;
  }
  cannot_start_supervisor(EACCES);
}

}  // namespace platform::process::supervisor
