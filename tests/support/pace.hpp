#pragma once
// Waits in tests. A test waits for an event it controls (a marker file a command writes, a line of output,
// a pipe, a screen's text, a request a fake server got), never for a moment by the clock: the machine that
// runs the suite may be loaded many times over its cores, where a child takes seconds to start and a
// poll's look comes late. A wait that needs a bound, so that a hung run ends with a failure instead of at
// the runner's time-out, takes kLoadedMachineBoundMs: far past what any loaded machine needs, reached only
// by a run that hangs. A timing a test measures is held to an upper bound only where the bound is what the
// product promises against a larger one (an answer within seconds where the wait it ends is minutes), with
// that room again; its lower bound stays exact. What a computation or a read costs is held to what the
// machine's pace does not change: the CPU time of the thread that computed, the bytes read.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// The bound of a wait for an event: only a hung run reaches it (ctest gives each test 300 s).
inline constexpr int kLoadedMachineBoundMs = 90000;

// Whether `ok` holds within `bound_ms` (looked at every `every_ms`, and once more at the bound).
inline bool wait_until(const std::function<bool()>& ok, int bound_ms = kLoadedMachineBoundMs,
                       int every_ms = 50) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
  return ok();
}

// The CPU time the calling thread has used, in milliseconds: a loaded machine stretches the wall time of a
// computation many times over, not the CPU time it takes.
inline double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The bytes this process has read through read calls so far (rchar of /proc/self/io), or -1 when the kernel
// does not show them.
inline std::int64_t bytes_read_by_this_process() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// For a call that must not wait on the FIFO at `path` (it has no other end): from the bound on (reached only
// by a call that waits on it) the FIFO is opened for reading and writing and closed again, every 50 ms,
// which ends an open(2) blocked on it either way, and end() tells the test. Ending the watch
// (destroying it, once the call returned) before the bound releases nothing.
class FifoRelease {
 public:
  explicit FifoRelease(std::string path, int bound_ms = kLoadedMachineBoundMs)
      : thread_([this, path = std::move(path), bound_ms] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, std::chrono::milliseconds(bound_ms), [this] { return done_; })) return;
          // Again and again until the watch ends, for every call that waits on it in turn.
          do {
            struct stat st{};
            if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
              const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
              released_ = true;
            }
          } while (!ended_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; }));
        }) {}
  ~FifoRelease() { end(); }
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;
  // Ends the watch; whether the FIFO had to be opened for the call to end.
  bool end() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace testsupport
