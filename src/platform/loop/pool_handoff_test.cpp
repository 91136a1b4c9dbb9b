// The hand-off between the loop and the worker pool under stress: rounds of bursts of jobs and waits, every
// thread of the process on one core, so that each interleaving of a worker done with its job, a worker
// watching the queue, one woken and one asleep comes up again and again. A wake lost or left owed leaves a
// job queued that no worker starts; a watchdog then names that job and ends the run.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/async.hpp"
#include "support/pace.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace pool_handoff_test {

using platform::Task;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TW_POOL_STRESS_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define TW_POOL_TEST_ASAN 1
#endif
#endif

// Rounds: TW_POOL_STRESS_ROUNDS when set; else 20,000 in the plain build and 200,000 in the thread
// sanitizer's, where the suite also runs it for 1,000,000 (BlockingPool.AMillionRoundsOfBursts...,
// cmake/package_rules.cmake) for what the sanitizer sees of each round's ordering.
long rounds_asked() {
  if (const char* v = std::getenv("TW_POOL_STRESS_ROUNDS")) return std::atol(v);
#ifdef TW_POOL_STRESS_TSAN
  return 200'000;
#else
  return 20'000;
#endif
}

// The threads of this process, by their ids.
std::vector<pid_t> threads_now() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return out;
}

// Every thread of the process (and each one they start) on `cores` cores (this thread's and the next it
// may run on) for the life of the object; each gets its own processors back after.
class Pinned {
 public:
  explicit Pinned(int cores) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int here = ::sched_getcpu();
    CPU_SET(here, &one);
    for (int cpu = 0, more = cores - 1; cpu < CPU_SETSIZE && more > 0; ++cpu) {
      if (cpu != here && CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        --more;
      }
    }
    for (pid_t tid : threads_now()) {
      cpu_set_t own;
      if (::sched_getaffinity(tid, sizeof own, &own) != 0) continue;
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) kept_.push_back({tid, own});
    }
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() {
    // Threads started meanwhile (pool workers) are given the processors of the test's thread.
    cpu_set_t mine = kept_.empty() ? cpu_set_t{} : kept_.front().second;
    for (const auto& [tid, own] : kept_) ::sched_setaffinity(tid, sizeof own, &own);
    for (pid_t tid : threads_now()) {
      if (std::none_of(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == tid; }))
        ::sched_setaffinity(tid, sizeof mine, &mine);
    }
  }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> kept_;
};

constexpr int kMostJobs = 16;  // the pool's most workers

// What the jobs of the round running have done: each slot is a job of the round, named by the round's
// kind and its place. The watchdog reads it when a round outlasts the hung run's bound.
struct Board {
  std::atomic<long> round{-1};
  std::atomic<int> kind{0};
  std::atomic<int> jobs{0};
  std::array<std::atomic<int>, kMostJobs> state{};  // 0 queued, 1 started, 2 returned
  std::atomic<int> started{0};

  void begin(long r, int k, int count) {
    for (auto& s : state) s.store(0);
    started.store(0);
    jobs.store(count);
    kind.store(k);
    round.store(r);
  }
  // A job's body: started, then (when `together`) it waits until every job of the round has started, as
  // jobs that wait for one another do; each needs a worker of its own at once.
  void run(int slot, bool together) {
    state[static_cast<std::size_t>(slot)].store(1);
    started.fetch_add(1);
    if (together) {
      while (started.load() < jobs.load()) std::this_thread::yield();
    }
    state[static_cast<std::size_t>(slot)].store(2);
  }
};

const char* const kKinds[] = {
    "calls waiting for one another",                 // one run_blocking_void per job, all running at once
    "a shared call's runs waiting for one another",  // run_blocking_shared_void
    "a burst of calls ending at once, then one call",
    "a call left on cancel beside calls",  // run_blocking_leaving_on_cancel among run_blocking_void
    "as many calls as the pool has workers, waiting for one another",
};

// Ends the run, naming each job of the round that never started, when a round outlasts the hung run's bound.
class Watchdog {
 public:
  explicit Watchdog(const Board& board) : board_(board), thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> hold(mutex_);
    long seen = board_.round.load();
    auto since = std::chrono::steady_clock::now();
    const auto bound = std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    while (!changed_.wait_for(hold, std::chrono::seconds(1), [&] { return done_; })) {
      const long round = board_.round.load();
      const auto now = std::chrono::steady_clock::now();
      if (round != seen) {
        seen = round;
        since = now;
        continue;
      }
      if (now - since < bound) continue;
      std::string stuck;
      for (int j = 0; j < board_.jobs.load(); ++j) {
        if (board_.state[static_cast<std::size_t>(j)].load() == 0)
          stuck += "\n  job " + std::to_string(j + 1) + " of " + std::to_string(board_.jobs.load()) + " (" +
                   kKinds[board_.kind.load()] + ") never started";
      }
      std::fprintf(stderr, "round %ld did not end within %d ms:%s\n", round,
                   testsupport::kLoadedMachineBoundMs, stuck.empty() ? " every job started" : stuck.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  const Board& board_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

Task<void> one_round(Board* board, long round, int most) {
  const int k = 1 + static_cast<int>(round % 4);  // 1-4 workers at once
  // Every 64 rounds every worker the pool may have is needed at once: with as many threads started as there
  // may be, a wake left owed is a job no worker starts.
  const int kind = round % 64 == 63 ? 4 : static_cast<int>((round / 4) % 4);
  const int count = kind == 4 ? most : kind == 2 ? k + 1 : k;
  board->begin(round, kind, count);
  platform::TaskGroup group;
  switch (kind) {
    case 0:
    case 4:
      for (int j = 0; j < count; ++j)
        group.spawn(platform::run_blocking_void([board, j] { board->run(j, true); }));
      co_await group.wait();
      break;
    case 1: {
      std::atomic<int> next{0};
      co_await platform::run_blocking_shared_void(static_cast<std::size_t>(k),
                                                  [&] { board->run(next.fetch_add(1), true); });
      break;
    }
    case 2:
      for (int j = 0; j < k; ++j)
        group.spawn(platform::run_blocking_void([board, j] { board->run(j, false); }));
      co_await group.wait();
      // The next call, queued while the workers of the burst are on their way back to the queue.
      co_await platform::run_blocking_void([board, k] { board->run(k, false); });
      break;
    default:
      group.spawn(platform::run_blocking_leaving_on_cancel([board] { board->run(0, true); }));
      for (int j = 1; j < count; ++j)
        group.spawn(platform::run_blocking_void([board, j] { board->run(j, true); }));
      co_await group.wait();
      break;
  }
}

// Rounds of bursts: calls that wait for one another on 1-4 workers, a shared call's runs, bursts that end
// at once followed by one call (which a worker watching the queue, one on its way back, or a sleeping one
// takes), a call left on cancel among calls, and now and then every worker at once. Three quarters of the
// rounds run on one core, where every step of a thread can be cut short by another's; the rest on two,
// where the loop and the workers watch for each other before they sleep (which they leave out on one
// core). Every job of every round starts and returns.
TEST(BlockingPool, BurstsOfJobsOnOneCoreAllStart) {
  const int most = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4U, 16U));
  const long rounds = rounds_asked();
  Board board;
  long ended = 0;
  const Watchdog watchdog(board);
  auto run = [&](long from, long to) {
    platform::block_on_void([&]() -> Task<void> {
      for (long r = from; r < to; ++r) {
        co_await one_round(&board, r, most);
        ++ended;
      }
    }());
  };
  {
    const Pinned one_core(1);
    run(0, rounds * 3 / 4);
  }
  {
    const Pinned two_cores(2);
    run(rounds * 3 / 4, rounds);
  }
  EXPECT_EQ(ended, rounds);
}

// A process that only computes, for as long as it lives, on whichever core the scheduler gives it.
class BusyLoop {
 public:
  BusyLoop() : pid_(::fork()) {
    if (pid_ == 0) {
      // The child of a process with threads: nothing but the loop until it is killed.
      volatile unsigned long turns = 0;
      for (;;) turns = turns + 1;
    }
  }
  BusyLoop(const BusyLoop&) = delete;
  BusyLoop& operator=(const BusyLoop&) = delete;
  ~BusyLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// The threads runnable on the machine now, as /proc/loadavg counts them (this one among them); -1 unread.
long runnable_now() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen, counts;
  if (!(in >> one >> five >> fifteen >> counts)) return -1;
  return std::stol(counts.substr(0, counts.find('/')));
}

// The voluntary context switches of every thread of this process so far: each is a thread that went to
// sleep (a worker waiting for its next job, the loop waiting for an answer).
long sleeps_of_this_process() {
  long sleeps = 0;
  for (const pid_t tid : threads_now()) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) sleeps += std::stol(line.substr(24));
  }
  return sleeps;
}

// With a process computing on every core of the machine, neither side watches for the other: a watch there
// holds a core another runnable thread waits for, and a wake is short where no core sleeps. So calls one
// after another, each queued as soon as the one before has answered (what a watching worker and a watching
// loop hand over without sleeping), are handed over by wakes: the pool's threads and the loop sleep at least
// once for each call (watching, they slept a few hundred times at most in two thousand calls).
TEST(BlockingPool, WithEveryCoreBusyEachCallIsHandedOverByAWake) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "on one core the pool never watches";
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<std::unique_ptr<BusyLoop>> loops;
  for (long k = 0; k < cores; ++k) {
    loops.push_back(std::make_unique<BusyLoop>());
    ASSERT_TRUE(loops.back()->started());
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return runnable_now() > cores; }))
      << "the machine never showed its busy loops runnable";
  constexpr int kCalls = 2000;
  // The pool looks at the machine's load again at the first call 50 ms or more after its last look: the
  // calls counted come after one such call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long before = 0;
  platform::block_on_void([&]() -> Task<void> {
    co_await platform::run_blocking_void([] {});  // a worker started, and the load looked at
    before = sleeps_of_this_process();
    for (int k = 0; k < kCalls; ++k) co_await platform::run_blocking_void([] {});
  }());
  const long slept = sleeps_of_this_process() - before;
  EXPECT_GE(slept, kCalls) << "the pool's threads slept " << slept << " times in " << kCalls << " calls";
}

// The CPU time every thread of this process but the calling one has used so far, in nanoseconds (the first
// field of each thread's schedstat).
long long cpu_ns_of_other_threads() {
  const pid_t self = ::gettid();
  long long ns = 0;
  for (const pid_t tid : threads_now()) {
    if (tid == self) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ran = 0;
    if (in >> ran) ns += ran;
  }
  return ns;
}

// Calls whose answers the loop works on longer than a watch lasts before it queues the next call, without
// sleeping: a worker's watch after each call runs out its bound and catches nothing, so the workers soon
// leave their watches out and sleep at once after each call. Their CPU time then stays below a fifth of the
// loop's (watching after every call, it is more than a third: each watch the whole 100 microseconds of its
// bound). The sanitizers multiply the cost of the workers' own steps, not the loop's work, which is held to
// the clock: they leave the test out.
TEST(BlockingPool, WatchesThatCatchNothingAreLeftOut) {
#if defined(TW_POOL_STRESS_TSAN) || defined(TW_POOL_TEST_ASAN)
  GTEST_SKIP() << "a sanitizer's cost of the workers' steps is no measure of their watches";
#endif
  constexpr int kCalls = 400;
  long long workers_ns = 0;
  double loop_ms = 0;
  platform::block_on_void([&]() -> Task<void> {
    co_await platform::run_blocking_void([] {});  // a worker started
    const long long workers_before = cpu_ns_of_other_threads();
    const double loop_before = testsupport::thread_cpu_ms();
    for (int k = 0; k < kCalls; ++k) {
      co_await platform::run_blocking_void([] {});
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
           std::chrono::steady_clock::now() < until;) {
      }
    }
    workers_ns = cpu_ns_of_other_threads() - workers_before;
    loop_ms = testsupport::thread_cpu_ms() - loop_before;
  }());
  const double workers_ms = static_cast<double>(workers_ns) / 1e6;
  EXPECT_LT(workers_ms * 5, loop_ms) << "the workers used " << workers_ms << " ms of CPU, the loop "
                                     << loop_ms;
}

}  // namespace pool_handoff_test
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
