// One trip through the worker pool of blocking calls (`platform::run_blocking_void` of an empty call, awaited
// on the event loop: the post to a worker and the resumption on the loop), one trip after another as a task's
// file operations go, beside the floor of a trip that wakes a sleeping thread each way: two threads handing
// one token back and forth through a mutex and condition variable. The pool hands each job to a sleeping
// worker by such a wake (no worker spins for the next one), so its trip costs about that floor.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/loop/async.hpp"

namespace {

constexpr int kTrips = 20'000;

// The real time of an iteration per trip, shown in seconds with an SI prefix.
benchmark::Counter per_trip() {
  return benchmark::Counter(kTrips,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PoolRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    platform::block_on_void([]() -> platform::Task<void> {
      for (int i = 0; i < kTrips; ++i) co_await platform::run_blocking_void([] {});
    }());
  }
  state.counters["time_per_trip"] = per_trip();
}

void BM_SleepingThreadRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 0: the caller's, 1: the helper's, 2: the helper ends
  std::thread helper([&] {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      changed.wait(hold, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kTrips; ++i) {
      std::unique_lock<std::mutex> hold(mutex);
      turn = 1;
      changed.notify_all();
      changed.wait(hold, [&] { return turn == 0; });
    }
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    turn = 2;
  }
  changed.notify_all();
  helper.join();
  state.counters["time_per_trip"] = per_trip();
}

}  // namespace

BENCHMARK(BM_PoolRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SleepingThreadRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
