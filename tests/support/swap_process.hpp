#pragma once
// A second process that exchanges two names (renameat2 with RENAME_EXCHANGE) as fast as it can, for tests
// that race a tool against a directory or file swapped for a symbolic link. It runs until the object is
// destroyed and dies with the test process. Given a user id (a test run as root), it runs as that user, as
// another local user of a shared folder would.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/interrupted.hpp"

namespace testsupport {

class SwapProcess {
 public:
  SwapProcess(const std::string& a, const std::string& b, std::optional<uid_t> as_user = std::nullopt) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (as_user && (::setgroups(0, nullptr) != 0 || ::setresgid(*as_user, *as_user, *as_user) != 0 ||
                      ::setresuid(*as_user, *as_user, *as_user) != 0))
        ::_exit(1);
      // After the change of user, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  SwapProcess(const SwapProcess&) = delete;
  SwapProcess& operator=(const SwapProcess&) = delete;
  ~SwapProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_child(pid_);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
