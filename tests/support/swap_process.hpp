#pragma once
// A second process that exchanges two names (renameat2 with RENAME_EXCHANGE) as fast as it can, for tests
// that race a tool against a directory or file swapped for a symbolic link. It runs until the object is
// destroyed and dies with the test process.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class SwapProcess {
 public:
  SwapProcess(const std::string& a, const std::string& b) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  SwapProcess(const SwapProcess&) = delete;
  SwapProcess& operator=(const SwapProcess&) = delete;
  ~SwapProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
