// Appending agent events to a broadcast log followed by 100 registered readers in a session, at 1,000,
// 10,000 and 100,000 events (the cost should grow linearly). Two producers: one that puts every event in a
// burst (readers catch up afterwards) and one that yields to the readers after every put (each put wakes all
// 100 readers). The anchor is the same delivery without the runtime: 100 callbacks called in a plain loop
// over a vector of the same events.
#include <benchmark/benchmark.h>

#include <vector>

#include "event/event.hpp"
#include "internal/broadcast/broadcast.hpp"

namespace {

constexpr int kReaders = 100;

std::vector<event::Event> make_events(int n) {
  std::vector<event::Event> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.emplace_back(trelmont::uuid::Uuid{1, static_cast<std::uint64_t>(i)}, i,
                     event::AssistantMessageDelta{"token " + std::to_string(i)});
  return out;
}

platform::Task<void> run_session(const std::vector<event::Event>& events, bool yield_each,
                                 std::int64_t& seen) {
  internal::broadcast::Broadcast<event::Event> log;
  for (int k = 0; k < kReaders; ++k) {
    log.add_listener(
        [&seen](const event::Event& e) -> platform::Task<void> {
          seen += e.created() & 1;
          co_return;
        },
        true);
  }
  platform::TaskGroup group;
  auto session = co_await log.spawn_in(group);
  for (const auto& e : events) {
    log.put(e);
    if (yield_each) co_await platform::yield_now();
  }
  session.stop();
  co_await group.wait();
}

void bench_session(benchmark::State& state, bool yield_each) {
  auto events = make_events(static_cast<int>(state.range(0)));
  std::int64_t seen = 0;
  for (auto _ : state) platform::block_on(run_session(events, yield_each, seen));
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * state.range(0) * kReaders);
}

void BM_BroadcastBurst100Readers(benchmark::State& state) { bench_session(state, false); }
void BM_BroadcastYieldEachPut100Readers(benchmark::State& state) { bench_session(state, true); }

void BM_AnchorPlainLoop100Readers(benchmark::State& state) {
  auto events = make_events(static_cast<int>(state.range(0)));
  std::int64_t seen = 0;
  std::vector<std::function<void(const event::Event&)>> readers(
      kReaders, [&seen](const event::Event& e) { seen += e.created() & 1; });
  for (auto _ : state) {
    std::vector<event::Event> log;
    for (const auto& e : events) log.push_back(e);
    for (auto& r : readers)
      for (const auto& e : log) r(e);
    benchmark::DoNotOptimize(log.data());
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * state.range(0) * kReaders);
}

BENCHMARK(BM_AnchorPlainLoop100Readers)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BroadcastBurst100Readers)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BroadcastYieldEachPut100Readers)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
