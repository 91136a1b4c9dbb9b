// The stall detector, compiled only into tw_stall_watch (the test binaries and tarnwick-watched): the working
// form where TARNWICK_STALL_DETECTOR is 1, which watches the loop from the program's start; an empty one
// otherwise (the thread sanitizer's build). The platform library, and so the tarnwick executable, holds none.
#include "platform/loop/stall.hpp"

#include <signal.h>

#if defined(TARNWICK_STALL_DETECTOR) && TARNWICK_STALL_DETECTOR
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#include "platform/loop/async.hpp"

namespace platform::stall {

#if defined(TARNWICK_STALL_DETECTOR) && TARNWICK_STALL_DETECTOR

namespace {

constexpr int kMaxFrames = 64;
// A loop that stalls again and again is reported a few times, not at every stall.
constexpr std::size_t kMaxReports = 8;
// How often the watchdog looks at the loop while a report folder is named.
constexpr auto kLookEvery = std::chrono::milliseconds(50);
constexpr std::uint64_t kNoTurn = std::numeric_limits<std::uint64_t>::max();

std::atomic<int> runs{0};  // runs of the loop under way
std::atomic<pthread_t> loop_thread{};
std::atomic<clockid_t> loop_clock{};  // the CPU-time clock of the loop's thread
// Turns of the loop (and entries into it) so far: the watchdog sees a turn as a change of the count.
std::atomic<std::uint64_t> turns{0};
std::atomic<bool> first_turn_done{false};
// What the handler on the loop's thread reports: the stall's length and the report file, taken by it.
std::atomic<std::int64_t> stalled_ms{0};
std::atomic<int> report_fd{-1};
std::atomic<std::size_t> reported{0};

// The folder named and what guards it, never destroyed: the watchdog may wait on them while the process
// exits (a condition variable destroyed under a waiter blocks the exit).
struct Named {
  std::mutex mutex;
  std::condition_variable named;  // the watchdog sleeps on it while no folder is named
  std::string folder;             // guarded by mutex
};
Named& named_folder() {
  static auto* const state = new Named();
  return *state;
}

// Async-signal-safe writes for the handler.
void put(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = ::write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}
void put(int fd, const char* text) noexcept {
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  put(fd, text, size);
}
void put_number(int fd, std::int64_t value) noexcept {
  char digits[24];
  std::size_t at = sizeof digits;
  auto left = static_cast<std::uint64_t>(value < 0 ? 0 : value);
  do {
    digits[--at] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left != 0 && at > 0);
  put(fd, digits + at, sizeof digits - at);
}

// Writes the report into the file the watchdog opened for it; nothing else (never a terminal).
void on_stall_signal(int) {
  const int saved = errno;
  const int file = report_fd.exchange(-1);
  if (file >= 0) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    put(file, "event loop stalled for ");
    put_number(file, stalled_ms.load());
    put(file, " ms of its thread's CPU time in one turn\nprocess ");
    put_number(file, ::getpid());
    put(file, " (");
    put(file, program_invocation_short_name);
    put(file, "), the loop thread's stack:\n");
    ::backtrace_symbols_fd(frames, count, file);
    ::close(file);
    reported.fetch_add(1);
  }
  errno = saved;
}

// The report's own file in the folder named, opened before the loop's thread is signalled; -1 without one.
int open_report_file(std::size_t number) {
  std::string path;
  {
    Named& n = named_folder();
    std::lock_guard lock(n.mutex);
    if (n.folder.empty()) return -1;
    path = n.folder + "/stall-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".txt";
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
}

std::int64_t cpu_ms(clockid_t clock) noexcept {
  timespec at{};
  if (::clock_gettime(clock, &at) != 0) return -1;
  return static_cast<std::int64_t>(at.tv_sec) * 1000 + at.tv_nsec / 1'000'000;
}

[[noreturn]] void watch() {
  // Named, so that a look at the process's threads finds it.
  (void)::pthread_setname_np(::pthread_self(), kWatchdogThreadName);
  // The signals the process watches are taken by its other threads.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // The turn count at the last look, and the loop thread's CPU time when the watchdog first saw it: what
  // the thread spends beyond that without a turn is its stall (a turn just before the look is not missed
  // by more than one look's worth of CPU).
  std::uint64_t seen_turns = kNoTurn;
  std::int64_t cpu_at_turn = 0;
  std::uint64_t reported_turns = kNoTurn;
  std::size_t signalled = 0;
  for (;;) {
    {
      Named& n = named_folder();
      std::unique_lock lock(n.mutex);
      if (n.folder.empty()) seen_turns = kNoTurn;
      n.named.wait(lock, [&n] { return !n.folder.empty(); });
    }
    std::this_thread::sleep_for(kLookEvery);
    if (runs.load() == 0 || !first_turn_done.load()) {
      seen_turns = kNoTurn;
      continue;
    }
    const std::uint64_t now_turns = turns.load();
    const std::int64_t now_cpu = cpu_ms(loop_clock.load());
    if (now_cpu < 0) {
      seen_turns = kNoTurn;
      continue;
    }
    if (now_turns != seen_turns) {
      seen_turns = now_turns;
      cpu_at_turn = now_cpu;
      continue;
    }
    const std::int64_t stalled = now_cpu - cpu_at_turn;
    if (stalled < kStallMs || now_turns == reported_turns || signalled >= kMaxReports) continue;
    const int file = open_report_file(signalled + 1);
    if (file < 0) continue;
    ++signalled;
    reported_turns = now_turns;
    stalled_ms = stalled;
    const int old = report_fd.exchange(file);
    if (old >= 0) ::close(old);
    (void)::pthread_kill(loop_thread.load(), stall_signal());
  }
}

// Run once, when a folder is first named.
void start_watchdog() {
  // The first backtrace loads the unwinder, which the handler must not do.
  void* warm[1];
  (void)::backtrace(warm, 1);
  struct sigaction action{};
  action.sa_handler = on_stall_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(stall_signal(), &action, nullptr);
  try {
    std::thread(watch).detach();
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): the loop then runs unwatched
  }
}

void name_folder(std::string folder) {
  static std::once_flag started;
  Named& n = named_folder();
  std::lock_guard lock(n.mutex);
  n.folder = std::move(folder);
  if (n.folder.empty()) return;
  try {
    std::call_once(started, start_watchdog);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the loop then runs unwatched
  }
  n.named.notify_all();
}

// The folder the environment names, taken once, before any other choice of the process.
void read_environment() {
  static const bool read = [] {
    const char* named = std::getenv(kReportFolderVariable);
    if (named != nullptr && *named != '\0') name_folder(named);
    return true;
  }();
  (void)read;
}

}  // namespace

int stall_signal() noexcept { return SIGRTMIN + 7; }
bool detector_built() noexcept { return true; }

std::string report_folder() {
  read_environment();
  Named& n = named_folder();
  std::lock_guard lock(n.mutex);
  return n.folder;
}

void report_to(std::string named) {
  read_environment();
  name_folder(std::move(named));
}

std::size_t reports() noexcept { return reported.load(); }

namespace {

// The loop's calls (platform::LoopWatch): around a run of the loop on this thread, and after each of its
// turns.
void loop_entered() noexcept {
  try {
    read_environment();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the loop then runs unwatched
  }
  const pthread_t self = ::pthread_self();
  clockid_t clock{};
  if (::pthread_getcpuclockid(self, &clock) == 0) loop_clock = clock;
  loop_thread = self;
  turns.fetch_add(1);
  runs.fetch_add(1);
}

void loop_turned() noexcept {
  turns.fetch_add(1, std::memory_order_relaxed);
  if (!first_turn_done.load(std::memory_order_relaxed)) first_turn_done = true;
}

void loop_left() noexcept { runs.fetch_sub(1); }

constexpr LoopWatch kWatch{&loop_entered, &loop_turned, &loop_left};
// Linked into a program, the detector watches its loop from the start.
[[maybe_unused]] const bool watching = (watch_the_loop(&kWatch), true);

}  // namespace

#else

int stall_signal() noexcept { return SIGRTMIN + 7; }
bool detector_built() noexcept { return false; }
std::string report_folder() { return {}; }
void report_to(std::string) {}  // NOLINT(performance-unnecessary-value-param): the working form keeps it
std::size_t reports() noexcept { return 0; }

#endif

}  // namespace platform::stall
