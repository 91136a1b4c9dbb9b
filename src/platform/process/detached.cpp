#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/error.hpp"
#include "platform/process/process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform::process {

namespace {

// What the program's side of the double fork reports: its pid from the middle process, or the errno of a
// failed step.
struct Report {
  pid_t pid = 0;
  int error = 0;
};

void write_report(int fd, Report report) { (void)!::write(fd, &report, sizeof report); }

// The program's side, between the fork and the exec: async-signal-safe calls only. A session of its own (it
// leads it), its standard streams on
// /dev/null, every other descriptor closed at the exec (the report pipe with them), every signal at its
// default action and none blocked.
[[noreturn]] void exec_program(char* const* argv, int report_fd) {
  ::setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(argv[0], argv, environ);
  write_report(report_fd, {0, errno});
  ::_exit(127);
}

}  // namespace

pid_t start_detached(Outlives, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  for (std::size_t i = 1; i < args.size(); ++i) storage.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) throw OsError(errno, "spawn", program);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw OsError(error, "spawn", program);
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t started = ::fork();
    if (started == 0) exec_program(argv.data(), report[1]);
    write_report(report[1], started < 0 ? Report{0, errno} : Report{started, 0});
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  Report got, record;
  for (;;) {
    const ssize_t n = ::read(report[0], &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.pid > 0) got.pid = record.pid;
    if (record.error != 0) got.error = record.error;
  }
  ::close(report[0]);
  if (got.error != 0 || got.pid <= 0) throw OsError(got.error != 0 ? got.error : ECHILD, "spawn", program);
  return got.pid;
}

}  // namespace platform::process
