#pragma once
// CPU work whose cost grows with its input (a walk's rule matching, a patch of a large file, a diff) runs on
// the worker pool, never on the loop, which serves every other task of the process meanwhile. Such work
// checks a stop flag between its items (a directory entry, a file, a line): a cancel of the task that
// awaits it sets the flag, the work leaves its remaining items, and the cancel is raised once the worker is
// done, so nothing the work refers to goes away under it.

#include <atomic>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/loop/async.hpp"

namespace platform {

// Set once the task awaiting the work was cancelled; read by the work on its worker.
class StopFlag {
 public:
  bool requested() const { return stop_.load(std::memory_order_relaxed); }
  // Raises CancelledError once a stop was requested, for work that checks between its items.
  void check() const;
  void request() { stop_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

// Runs `fn(stop)` on the worker pool and resumes the calling task on the loop once it has returned. A cancel
// of the calling task sets the flag; the call then raises the cancel after `fn` has returned.
Task<void> run_stoppable_void(std::function<void(const StopFlag&)> fn);

// run_stoppable_void on `runs` workers at once (at least one), which share `fn`'s items out between
// themselves (an index each run takes the next item from); the calling task resumes once every run has
// returned. All runs read the one flag a cancel sets.
Task<void> run_stoppable_shared_void(std::size_t runs, std::function<void(const StopFlag&)> fn);

// The most workers one burst of shared work runs on (a walk's level, a search's files). Each worker more is
// a sleeping thread woken, and the workers of one burst contend in the kernel (the process's descriptor
// table, its memory): past a few, a burst costs markedly more CPU for little less time.
inline constexpr std::size_t kMostSharedRuns = 4;

// How many workers share out `items` items: one for each `items_per_run` of them, at least one, at most
// kMostSharedRuns and half the cores.
std::size_t shared_runs(std::size_t items, std::size_t items_per_run);

// The most items (directory entries, files, entries times the rules each is matched against) of work that
// runs where it is cheapest, on the loop itself: the hand-off to a worker and back (a wake each way) costs
// more than such work, a few microseconds.
inline constexpr std::size_t kItemsOnTheLoop = 256;

// run_stoppable_void for work of `items` items: run here, at once, when they are at most kItemsOnTheLoop,
// else on the worker pool. Here `fn` gets a flag of its own, which nothing sets while it runs (the loop
// runs nothing else meanwhile); a cancel of the caller that came before is raised before `fn` starts.
Task<void> run_stoppable_void(std::function<void(const StopFlag&)> fn, std::size_t items);

template <class F>
auto run_stoppable(F fn, std::size_t items = kItemsOnTheLoop + 1)
    -> Task<std::invoke_result_t<F&, const StopFlag&>> {
  using R = std::invoke_result_t<F&, const StopFlag&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_stoppable_void(std::move(fn), items);
  } else {
    std::optional<R> result;
    // The frame holding `result` and `fn` waits for the worker, also on a cancel.
    co_await run_stoppable_void([&](const StopFlag& stop) { result.emplace(fn(stop)); }, items);
    co_return std::move(*result);
  }
}

}  // namespace platform
