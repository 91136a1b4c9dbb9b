#include "platform/loop/async.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/test_harness.hpp"
#include "support/pace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

using platform::Task;
using platform::harness::cancel_after;
using platform::harness::failure_text;
using platform::harness::sleep_noting_cancel;

namespace {

TEST(TaskGroup, ChildFailureCancelsSiblingsAndReachesWaiter) {
  std::vector<std::string> log;
  auto body = [&]() -> Task<void> {
    auto sibling = [&]() -> Task<void> {
      co_await sleep_noting_cancel(10'000, [&] { log.push_back("sibling cancelled"); });
      log.push_back("sibling finished");
    };
    auto failing = []() -> Task<void> {
      co_await platform::sleep_ms(5);
      throw platform::Failure("boom");
    };
    platform::TaskGroup group;
    group.spawn(sibling());
    group.spawn(failing());
    co_await group.wait();
  };
  EXPECT_EQ(failure_text(body()), "Failure(boom)") << "expected the child's failure";
  EXPECT_EQ(log, std::vector<std::string>{"sibling cancelled"});
}

TEST(TaskGroup, CancellingTheWaiterCancelsChildren) {
  int cleaned = 0;
  auto body = [&]() -> Task<void> {
    auto middle = [&]() -> Task<void> {
      platform::TaskGroup inner;
      inner.spawn(sleep_noting_cancel(10'000, [&] { ++cleaned; }));
      co_await inner.wait();
    };
    co_await cancel_after(5, middle());
  };
  platform::block_on(body());
  EXPECT_EQ(cleaned, 1);
}

// `count` blocking calls at once, each of which waits (up to 10 s) until all have started: they all run only
// when the pool has started a worker for each.
struct Rendezvous {
  explicit Rendezvous(int count) : count(count) {}

  Task<void> run() {
    platform::TaskGroup group;
    for (int i = 0; i < count; ++i) group.spawn(one());
    co_await group.wait();
  }

  Task<void> one() {
    co_await platform::run_blocking_void([this] {
      ++started;
      auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
      while (started.load() < count) {
        if (std::chrono::steady_clock::now() > until) {
          ++timed_out;
          return;
        }
        std::this_thread::yield();
      }
    });
  }

  const int count;
  std::atomic<int> started{0};
  std::atomic<int> timed_out{0};
};

// Workers are started as jobs need them: jobs that wait for one another all run at once, whichever of them
// came first, and a job's failure reaches its caller. Eight rounds, so some find the watching workers and
// some the sleeping ones.
TEST(BlockingPool, JobsThatWaitForEachOtherRunAtOnceAndFailuresReachTheirCaller) {
  constexpr int kJobs = 4;
  for (int round = 0; round < 8; ++round) {
    Rendezvous jobs(kJobs);
    auto failing = []() -> Task<void> {
      co_await platform::run_blocking_void([] { throw platform::Failure("from the worker"); });
    };
    auto body = [&]() -> Task<void> {
      co_await jobs.run();
      co_await failing();
    };
    EXPECT_EQ(failure_text(body()), "Failure(from the worker)");
    EXPECT_EQ(jobs.started.load(), kJobs);
    EXPECT_EQ(jobs.timed_out.load(), 0) << "a job waited for workers that were never started";
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the watch
  }
}

// A worker woken for a job that another worker, just done with its own, took first is idle again and owed
// no wake: every job queued later still finds a worker, with as many threads started as the pool may have.
// Rounds of as many jobs as the pool has workers, each waiting for all of them: the next round is queued
// while the last worker of the round before is still on its way back, so some of its jobs are taken that
// way. A wake left owed would leave a round's job unstarted (the rendezvous then times out).
TEST(BlockingPool, AWakeAnotherWorkerAnsweredFirstIsNotLeftOwed) {
  const int most = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4U, 16U));
  auto burst = [](int count) -> Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < count; ++i) group.spawn(platform::run_blocking_void([] {}));
    co_await group.wait();
  };
  for (int round = 0; round < 200; ++round) {
    // Bursts of jobs that end at once: a worker done with one often finds the next queued before the
    // worker woken for it is up.
    for (int i = 0; i < 50; ++i) platform::block_on(burst(most));
    Rendezvous jobs(most);
    platform::block_on(jobs.run());
    ASSERT_EQ(jobs.timed_out.load(), 0) << "round " << round << ": a job was queued and no worker woken";
  }
}

// The threads of this process, by their ids.
std::vector<pid_t> threads_of_this_process() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  std::sort(out.begin(), out.end());
  return out;
}

// Run as a child by the test below, so that every worker of the pool is started here. All threads share one
// CPU and the workers run at idle priority: a worker that posts a call's answer is preempted at once by the
// loop's thread, which finishes the task before the worker goes on. The work a call holds on the loop must
// still be gone when its task ends: a worker that let it go later could count the loop's work down to none
// while the loop already runs the next task, and stop it there.
TEST(BlockingPoolChild, LoopWork) {
  if (std::getenv("TW_POOL_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of the test below";
  const int most = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4U, 16U));
  // Jobs that wait for one another start every worker the pool will have. They start at the priority and on
  // the processors the test was given: at idle priority on one processor, a machine busy with other work
  // could leave them waiting past the rendezvous' bound before the state this test needs is even set up.
  const auto before = threads_of_this_process();
  Rendezvous jobs(most);
  platform::block_on(jobs.run());
  ASSERT_EQ(jobs.timed_out.load(), 0) << "the pool started fewer workers than it may have";
  // Then every thread the pool started goes to idle priority on this thread's processor, beside this one.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  int workers = 0;
  for (pid_t tid : threads_of_this_process()) {
    if (std::binary_search(before.begin(), before.end(), tid)) continue;
    sched_param idle{};
    ASSERT_EQ(::sched_setscheduler(tid, SCHED_IDLE, &idle), 0);
    ASSERT_EQ(::sched_setaffinity(tid, sizeof one, &one), 0);
    ++workers;
  }
  ASSERT_GE(workers, most);
  int left_running = 0;
  for (int i = 0; i < 50; ++i) {
    int ran = 0;
    platform::block_on(platform::run_blocking_void([&] { ++ran; }));
    ASSERT_EQ(ran, 1);
    if (!platform::loop().stopped()) ++left_running;
  }
  EXPECT_EQ(left_running, 0) << "a worker still held work on the loop after its call's task had ended";
}

TEST(BlockingPool, ACallLeavesNoWorkOnTheLoopOnceItsTaskEnds) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=BlockingPoolChild.LoopWork";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text{"TW_POOL_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed; its output is above";
}

TEST(Timeout, RaisesTimeoutAndCancelsTheBody) {
  bool cancelled = false;
  auto body = [&]() -> Task<int> {
    co_return co_await platform::with_timeout<int>(20, [&]() -> Task<int> {
      try {
        co_await platform::sleep_ms(2 * std::int64_t{testsupport::kLoadedMachineBoundMs});
      } catch (...) {
        cancelled = true;
        throw;
      }
      co_return 1;
    });
  };
  EXPECT_THROW(platform::block_on(body()), platform::TimeoutError);
  EXPECT_TRUE(cancelled);
  auto fast = []() -> Task<int> {
    co_return co_await platform::with_timeout<int>(testsupport::kLoadedMachineBoundMs,
                                                   []() -> Task<int> { co_return 7; });
  };
  EXPECT_EQ(platform::block_on(fast()), 7);
}

TEST(Retry, WaitsExponentiallyAndStopsOnFatal) {
  struct Case {
    int fail_times;
    bool fatal;
    int expected_calls;
    std::vector<std::int64_t> expected_waits;
    bool succeeds;
  };
  platform::RetryPolicy policy{1000, 2.0, 16000, 5};
  std::vector<Case> cases = {
      {6, false, 6, {1000, 2000, 4000, 8000, 16000}, false},
      {2, false, 3, {1000, 2000}, true},
      {1, true, 1, {}, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<std::int64_t> waits;
    auto run = [&]() -> Task<int> {
      co_return co_await platform::retry<int>(
          policy,
          [&]() -> Task<int> {
            if (++calls <= c.fail_times) throw platform::Failure("x");
            co_return 1;
          },
          [&](std::exception_ptr) { return c.fatal; },
          [&](std::int64_t ms) -> Task<void> {
            waits.push_back(ms);
            co_return;
          });
    };
    if (c.succeeds) {
      EXPECT_EQ(platform::block_on(run()), 1);
    } else {
      EXPECT_THROW(platform::block_on(run()), platform::Failure);
    }
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(waits, c.expected_waits);
  }
}

TEST(Queue, PopWaitsForPushAndWorkerResumesOnLoop) {
  platform::Queue<int> q;
  auto body = [&]() -> Task<int> {
    auto producer = [&]() -> Task<void> {
      int v = co_await platform::run_blocking([] { return 41; });
      q.push(v + 1);
    };
    platform::TaskGroup group;
    group.spawn(producer());
    int got = co_await q.pop();
    co_await group.wait();
    co_return got;
  };
  EXPECT_EQ(platform::block_on(body()), 42);
}

TEST(Shielded, CleanupRunsAfterCancel) {
  bool cleaned = false;
  auto body = [&]() -> Task<void> {
    auto worker = [&]() -> Task<void> {
      try {
        co_await platform::sleep_ms(10'000);
      } catch (...) {
        // ignored: the cancel is what the test sends
      }
      PLATFORM_SHIELDED([&]() -> Task<void> {
        co_await platform::sleep_ms(5);
        cleaned = true;
      });
    };
    co_await cancel_after(2, worker());
  };
  platform::block_on(body());
  EXPECT_TRUE(cleaned);
}

// A failure comes back as a value for the caller to answer with more awaits; a cancellation, the task's own
// or Asio's, or one sent to the caller while it waits, is raised and the caller goes no further.
TEST(FailureOf, HandsBackAFailureAndRaisesACancellation) {
  enum class Ends { Value, Failure, Cancelled, Aborted, CallerCancelled };
  struct Case {
    Ends ends;
    std::string failure;  // the failure handed back, as text; "" for none
    bool raised;          // the caller saw a cancellation raised instead
  };
  const std::vector<Case> cases = {
      {Ends::Value, "", false},  {Ends::Failure, "Failure(broken)", false}, {Ends::Cancelled, "", true},
      {Ends::Aborted, "", true}, {Ends::CallerCancelled, "", true},
  };
  auto task = [](Ends ends) -> Task<int> {
    if (ends == Ends::Failure) throw platform::Failure("broken");
    if (ends == Ends::Cancelled) throw platform::CancelledError();
    if (ends == Ends::Aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (ends == Ends::CallerCancelled) co_await platform::sleep_ms(10'000);
    co_return 7;
  };
  auto as_void = [task](Ends ends) -> Task<void> { (void)co_await task(ends); };
  for (const auto& c : cases) {
    for (bool valued : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(c.ends) << (valued ? ", valued" : ""));
      std::optional<std::string> handed_back;
      std::optional<int> value;
      bool raised = false;
      auto caller = [&]() -> Task<void> {
        try {
          auto failure = valued ? co_await platform::failure_of(task(c.ends), value)
                                : co_await platform::failure_of(as_void(c.ends));
          handed_back = failure ? platform::error_text(failure) : "";
        } catch (...) {
          // The test tells a raised cancel apart.
          raised = platform::is_cancellation(std::current_exception());
        }
      };
      platform::block_on(cancel_after(5, caller()));
      EXPECT_EQ(raised, c.raised);
      EXPECT_EQ(handed_back, c.raised ? std::nullopt : std::optional<std::string>(c.failure));
      EXPECT_EQ(value, valued && c.ends == Ends::Value ? std::optional<int>(7) : std::nullopt);
    }
  }
}

// Waits on the loop it runs on until that loop is destroyed.
Task<void> wait_until_destroyed() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor);
  never.expires_at(boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

// Runs `task` on a loop of its own until it waits, calls `while_waiting`, then destroys the loop and with it
// the task's frame, never resumed.
void destroy_suspended(Task<void> task, const std::function<void()>& while_waiting) {
  std::optional<boost::asio::io_context> own(std::in_place);
  boost::asio::co_spawn(*own, std::move(task), boost::asio::detached);
  own->poll();
  while_waiting();
  own.reset();
}

// A permit held as a Semaphore::Permit goes back however its holder ends: a return, a throw, a cancel, and
// the destruction of its frame while suspended (a loop of its own, destroyed with the frame still waiting).
TEST(Semaphore, PermitGoesBackHoweverItsHolderEnds) {
  enum class Ends { Returns, Throws, Cancelled, Destroyed, ReleasedEarly };
  for (Ends ends : {Ends::Returns, Ends::Throws, Ends::Cancelled, Ends::Destroyed, Ends::ReleasedEarly}) {
    SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(ends));
    platform::Semaphore semaphore(1);
    std::size_t while_held = 99;
    std::size_t after_early_release = 99;
    auto holder = [](platform::Semaphore& s, Ends how, std::size_t& held, std::size_t& early) -> Task<void> {
      auto permit = co_await s.acquire_permit();
      held = s.available();
      if (how == Ends::Throws) throw platform::Failure("boom");
      if (how == Ends::ReleasedEarly) {
        permit.release();
        permit.release();  // once only
        early = s.available();
      }
      if (how == Ends::Cancelled) co_await platform::sleep_ms(10'000);
      if (how == Ends::Destroyed) co_await wait_until_destroyed();
    };
    if (ends == Ends::Destroyed) {
      destroy_suspended(holder(semaphore, ends, while_held, after_early_release), [&] {
        EXPECT_EQ(semaphore.available(), 0U) << "the frame waits, holding the permit";
      });
    } else if (ends == Ends::Cancelled) {
      platform::block_on(cancel_after(5, holder(semaphore, ends, while_held, after_early_release)));
    } else {
      EXPECT_EQ(failure_text(holder(semaphore, ends, while_held, after_early_release)),
                ends == Ends::Throws ? "Failure(boom)" : "");
    }
    EXPECT_EQ(while_held, 0U);
    EXPECT_EQ(after_early_release, ends == Ends::ReleasedEarly ? 1U : 99U);
    EXPECT_EQ(semaphore.available(), 1U) << "the permit went back";
  }
}

// A permit given back wakes a task that waits for one.
TEST(Semaphore, PermitGivenBackWakesAWaiter) {
  platform::Semaphore semaphore(1);
  std::vector<std::string> log;
  auto take = [](platform::Semaphore& s, std::vector<std::string>& out, std::string name) -> Task<void> {
    auto permit = co_await s.acquire_permit();
    out.push_back(name + " in");
    co_await platform::sleep_ms(5);
    out.push_back(name + " out");
  };
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    group.spawn(take(semaphore, log, "a"));
    group.spawn(take(semaphore, log, "b"));
    co_await group.wait();
  };
  platform::block_on(body());
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
  EXPECT_EQ(semaphore.available(), 1U);
}

// A guard runs its clean-up once on every way out of its scope, and not at all once dismissed.
TEST(ScopeGuard, RunsOnEveryExitUnlessDismissed) {
  enum class Ends { Returns, Throws, Cancelled, Destroyed, Dismissed };
  for (Ends ends : {Ends::Returns, Ends::Throws, Ends::Cancelled, Ends::Destroyed, Ends::Dismissed}) {
    SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(ends));
    int ran = 0;
    auto scope = [](int& count, Ends how) -> Task<void> {
      auto guard = platform::defer([&count] { ++count; });
      co_await platform::yield_now();
      if (how == Ends::Dismissed) guard.dismiss();
      if (how == Ends::Throws) throw platform::Failure("boom");
      if (how == Ends::Cancelled) co_await platform::sleep_ms(10'000);
      if (how == Ends::Destroyed) co_await wait_until_destroyed();
    };
    if (ends == Ends::Destroyed) {
      destroy_suspended(scope(ran, ends), [&] { EXPECT_EQ(ran, 0) << "not yet: the frame waits"; });
    } else if (ends == Ends::Cancelled) {
      platform::block_on(cancel_after(5, scope(ran, ends)));
    } else {
      EXPECT_EQ(failure_text(scope(ran, ends)), ends == Ends::Throws ? "Failure(boom)" : "");
    }
    EXPECT_EQ(ran, ends == Ends::Dismissed ? 0 : 1);
  }
}

// The callable form keeps the lambda, and what it captured, until its task has ended: here the lambda is a
// temporary gone before the task is first awaited, and its captured text is read after a suspension (the
// sanitizer build sees a read of a freed capture).
TEST(FailureOf, KeepsTheCallableAliveAcrossSuspension) {
  std::string seen;
  auto body = [&]() -> Task<void> {
    std::optional<Task<std::exception_ptr>> pending;
    pending.emplace(platform::failure_of([text = std::string(64, 'x'), &seen]() -> Task<void> {
      co_await platform::sleep_ms(2);
      seen = text;
    }));
    auto failure = co_await std::move(*pending);
    EXPECT_FALSE(failure);
    auto failed = co_await platform::failure_of([&seen]() -> Task<void> {
      co_await platform::yield_now();
      seen += "!";
      throw platform::Failure("after " + seen.substr(62));
    });
    EXPECT_EQ(platform::error_text(failed), "Failure(after xx!)");
    // A cancel is raised, not handed back: the caller goes no further.
    co_await cancel_after(2, [&]() -> Task<void> {
      (void)co_await platform::failure_of([]() -> Task<void> { co_await platform::sleep_ms(10'000); });
      seen = "went on after a cancel";
    }());
  };
  platform::block_on(body());
  EXPECT_EQ(seen, std::string(64, 'x') + "!");
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
