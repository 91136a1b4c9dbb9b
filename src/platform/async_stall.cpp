#include "platform/async_stall.hpp"

#if TARNWICK_STALL_DETECTOR
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#endif

namespace platform::stall {

#if TARNWICK_STALL_DETECTOR

namespace {

constexpr int kMaxFrames = 64;
// A loop that stalls again and again is reported a few times, not at every stall.
constexpr std::size_t kMaxReports = 8;
// How often the watchdog looks at the loop.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

std::int64_t now_ms() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int> runs{0};  // runs of the loop under way
std::atomic<pthread_t> loop_thread{};
std::atomic<std::int64_t> last_turn_ms{0};
std::atomic<bool> first_turn_done{false};
// What the handler on the loop's thread reports: the stall's length and the report file, taken by it.
std::atomic<std::int64_t> stalled_ms{0};
std::atomic<int> report_fd{-1};
std::atomic<std::size_t> reported{0};

std::mutex folder_mutex;
std::string folder;  // guarded by folder_mutex

int stall_signal() { return SIGRTMIN + 7; }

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

void on_stall_signal(int) {
  const int saved = errno;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  const int file = report_fd.exchange(-1);
  for (int fd : {STDERR_FILENO, file}) {
    if (fd < 0) continue;
    put(fd, "event loop stalled for ");
    put_number(fd, stalled_ms.load());
    put(fd, " ms\nprocess ");
    put_number(fd, ::getpid());
    put(fd, " (");
    put(fd, program_invocation_short_name);
    put(fd, "), the loop thread's stack:\n");
    ::backtrace_symbols_fd(frames, count, fd);
  }
  if (file >= 0) ::close(file);
  reported.fetch_add(1);
  errno = saved;
}

// The report's own file in the folder set, opened before the loop's thread is signalled; -1 without one.
int open_report_file(std::size_t number) {
  std::string path;
  {
    std::lock_guard lock(folder_mutex);
    if (folder.empty()) return -1;
    path = folder + "/stall-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".txt";
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
}

[[noreturn]] void watch() {
  // The signals the process watches are taken by its other threads.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::int64_t reported_turn = -1;
  std::size_t signalled = 0;
  std::int64_t looked = now_ms();
  // Since when the watchdog itself has run on time: a look that comes late (the whole process was stopped, by
  // Ctrl-Z or SIGSTOP, or the machine gave this thread no time) says nothing of the loop, whose stall is then
  // counted from that look on.
  std::int64_t on_time_since = looked;
  for (;;) {
    std::this_thread::sleep_for(kLookEvery);
    const std::int64_t now = now_ms();
    if (now - looked > 4 * kLookEvery.count()) on_time_since = now;
    looked = now;
    if (runs.load() == 0 || !first_turn_done.load()) continue;
    const std::int64_t last = std::max(last_turn_ms.load(), on_time_since);
    const std::int64_t stalled = now - last;
    if (stalled < kStallMs || last == reported_turn || signalled >= kMaxReports) continue;
    reported_turn = last;
    stalled_ms = stalled;
    const int old = report_fd.exchange(open_report_file(++signalled));
    if (old >= 0) ::close(old);
    (void)::pthread_kill(loop_thread.load(), stall_signal());
  }
}

void start_watchdog() {
  {
    std::lock_guard lock(folder_mutex);
    if (const char* named = std::getenv(kReportFolderVariable)) folder = named;
  }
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

}  // namespace

bool detector_built() noexcept { return true; }

std::string report_folder() {
  std::lock_guard lock(folder_mutex);
  return folder;
}

void report_to(std::string named) {
  std::lock_guard lock(folder_mutex);
  folder = std::move(named);
}

std::size_t reports() noexcept { return reported.load(); }

void loop_entered() noexcept {
  static std::once_flag started;
  try {
    std::call_once(started, start_watchdog);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the loop then runs unwatched
  }
  loop_thread = ::pthread_self();
  last_turn_ms = now_ms();
  runs.fetch_add(1);
}

void loop_turned() noexcept {
  last_turn_ms.store(now_ms(), std::memory_order_relaxed);
  if (!first_turn_done.load(std::memory_order_relaxed)) first_turn_done = true;
}

void loop_left() noexcept { runs.fetch_sub(1); }

#else

bool detector_built() noexcept { return false; }
std::string report_folder() { return {}; }
void report_to(std::string) {}
std::size_t reports() noexcept { return 0; }
void loop_entered() noexcept {}
void loop_turned() noexcept {}
void loop_left() noexcept {}

#endif

}  // namespace platform::stall
