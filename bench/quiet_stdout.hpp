#pragma once
// Standard output sent to /dev/null for the life of the object, so that what a benchmarked daemon prints
// does not mix with the benchmark's own table.
#include <fcntl.h>
#include <unistd.h>

namespace bench {

struct QuietStdout {
  QuietStdout() : saved(::dup(1)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved, 1);
    ::close(saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
  int saved;
};

}  // namespace bench
