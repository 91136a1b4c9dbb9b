#pragma once
// A process other than the test's own that holds a file lock, for the tests of what a second process sees.
// It is a plain fork() child that makes raw system calls only (the parent has threads, so a child must not
// touch the allocator or the runtime) and talks to the parent through pipes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "trelmont/fsx/sys.hpp"

namespace trelmont::fsx::testing {

// A child process that locks `path` and holds the lock until the parent closes `release_fd`, or for `hold_ms`
// when that is not negative.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path, int hold_ms = -1) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock region = sys::whole_file_write_lock();
      char status = (fd >= 0 && ::fcntl(fd, F_SETLK, &region) == 0) ? 'L' : 'E';
      (void)!::write(ready[1], &status, 1);
      if (hold_ms >= 0) {
        struct timespec ts = {hold_ms / 1000, (hold_ms % 1000) * 1000000L};
        ::nanosleep(&ts, nullptr);
      } else {
        char c;
        (void)!::read(release[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(status, 'L') << "the child could not take the lock";
  }
  ~LockHolder() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

}  // namespace trelmont::fsx::testing
