#pragma once
// The asynchronous runtime: one event-loop thread runs every task as a C++20 coroutine (`Task<T>`, an Asio
// awaitable); blocking calls go to a worker pool and resume on the loop. Coordination between tasks uses the
// primitives here (task groups, events, queues, semaphores), never thread locks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace boost::asio {
class io_context;
}

namespace platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The process's one event loop.
boost::asio::io_context& loop();

// Runs `task` on the loop until it completes and returns its result (or raises its error). Other tasks on the
// loop run meanwhile and stay alive after it returns. For the program entry and for tests. No failure of
// another task ends the loop: one that escapes a completion (a library raising inside an I/O callback) is
// reported on standard error and ends only the work it came from.
void block_on_void(Task<void> task);
template <class T>
T block_on(Task<T> task);
inline void block_on(Task<void> task) { block_on_void(std::move(task)); }

// On the loop's thread while it runs: queues `fn` to run on the loop after the handlers already queued, and
// returns true. Elsewhere (another thread, or before the loop runs) it returns false and `fn` is not kept.
bool run_later_on_loop(std::function<void()> fn);

// What may watch the loop's runs and turns: the test suite's stall detector, which only the test programs
// link (src/platform/loop/stall.cpp). None in the tarnwick executable, where the loop calls nothing.
struct LoopWatch {
  void (*entered)() noexcept;  // a run of the loop starts on this thread
  void (*turned)() noexcept;   // after each handler the loop ran
  void (*left)() noexcept;     // that run ends
};
// Sets the watch every later run of the loop calls (a static object's; nullptr for none).
void watch_the_loop(const LoopWatch* watch) noexcept;

// Suspends the calling task for `ms` milliseconds (raises on cancellation).
Task<void> sleep_ms(std::int64_t ms);
// Lets other ready tasks run.
Task<void> yield_now();

// Runs a blocking function on the worker pool and resumes the calling task on the loop with its result.
Task<void> run_blocking_void(std::function<void()> fn);
template <class F>
auto run_blocking(F fn) -> Task<decltype(fn())>;
// Runs `fn` on `runs` workers at once (at least one) and resumes the calling task on the loop once every
// one of them has returned, with the first failure raised: for work the runs share out between themselves
// (an index over its items that each run takes the next item from). The loop is told once, by the run that
// returns last, instead of once for each.
Task<void> run_blocking_shared_void(std::size_t runs, std::function<void()> fn);
// run_blocking_void for work whose outcome outlives its caller (a count kept with what it counts): a cancel
// of the calling task ends the wait at once and is raised, while `fn` runs on to its end on its worker.
// `fn` owns, or shares, everything it touches.
Task<void> run_blocking_leaving_on_cancel(std::function<void()> fn);

// True when the error is a cancellation (ours or Asio's operation_aborted).
bool is_cancellation(std::exception_ptr e);
// True while the loop is being torn down at exit: the frames of tasks still suspended on it are destroyed
// then, after other static objects (a lock's slot table, say) may already be gone, so their clean-ups must
// not touch shared state.
bool loop_closing();
// Raises CancelledError if the calling task has been cancelled.
Task<void> check_cancelled();

// Whether the calling task was asked to cancel and is not inside a shielded section (whose clean-up runs
// with a fresh state). Never raises: awaiting a task from a cancelled coroutine raises at once, so the query
// reads the coroutine's own state in place through the statement form PLATFORM_CANCELLATION_REQUESTED(),
// for code that answers a cancellation as an ordinary result instead of an error.
inline bool cancellation_requested(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}
#define PLATFORM_CANCELLATION_REQUESTED() \
  ::platform::cancellation_requested(co_await ::boost::asio::this_coro::cancellation_state)

// Awaits `task` and hands back its failure instead of raising it (empty when it succeeded), for code that
// answers a failure with more awaits, which cannot stand in a catch block:
//   if (auto failure = co_await platform::failure_of(send(reply))) co_await log(error_text(failure));
// A cancellation is raised, never handed back: the task was asked to stop, and so is its caller. The second
// form also keeps the task's value in `value` when it succeeds (await it in the statement that calls it).
Task<std::exception_ptr> failure_of(Task<void> task);
template <class T>
Task<std::exception_ptr> failure_of(Task<T> task, std::optional<T>& value);
// The same for a callable that makes the task: `fn` (a lambda coroutine and what it captures) is kept in
// this call's own frame until its task has ended, so the lambda may capture the caller's locals by reference:
//   auto failure = co_await platform::failure_of([&]() -> Task<void> { text = co_await read(path); });
template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
Task<std::exception_ptr> failure_of(F fn);

// Runs `fn` when the scope that holds the guard is left: a return, a throw, a cancel alike. Not while the
// loop is torn down (loop_closing()): a frame destroyed then is never resumed, and the shared state `fn`
// would touch may already be gone. `fn` must not throw. `dismiss()` keeps it from running, for a clean-up
// that only a failure needs:
//   binding->running = true;
//   auto undo = platform::defer([&] { binding->running = false; });
//   co_await journal(started);
//   undo.dismiss();
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_ && !loop_closing()) fn_();
  }
  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};
template <class F>
[[nodiscard]] ScopeGuard<F> defer(F fn) {
  return ScopeGuard<F>(std::move(fn));
}

// Runs `cleanup` to its end even when the calling task has been cancelled (stopping a child, closing a
// connection); a cancel that arrived before or during it is raised afterwards. A cancelled coroutine fails
// every further co_await, so PLATFORM_SHIELDED(fn), one expression of two awaits in order, first switches
// that off for the caller; `shielded` switches it back on when the clean-up is done.
Task<void> shielded(std::function<Task<void>()> cleanup);
#define PLATFORM_SHIELDED(cleanup) \
  (co_await ::boost::asio::this_coro::throw_if_cancelled(false), co_await ::platform::shielded(cleanup))

// Runs `fn` for at most `ms` milliseconds. When `fn` ends first, its value or its error is passed on at once.
// When the time passes first, `fn` is cancelled, awaited, and TimeoutError is raised. A cancel of the caller
// cancels `fn` too.
Task<void> with_timeout_void(std::int64_t ms, std::function<Task<void>()> fn);
template <class T>
Task<T> with_timeout(std::int64_t ms, std::function<Task<T>()> fn);

// A one-shot or repeatable signal: waiters suspend until `notify_all`. Used to build the other primitives.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // Waits for the next notify_all (raises CancelledError when the waiting task is cancelled).
  Task<void> wait();
  void notify_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Owns child tasks. A child's failure cancels its siblings and is raised by `wait`; cancelling the group or
// destroying it cancels every child. Cancelling the task that waits cancels the children, waits for them to
// end, and raises the cancel.
//
// Besides plain children a group holds children whose failure it ignores (`spawn_ignoring_failure`),
// background children that it does not wait for (`spawn_background`: cancelled once every waited child has
// ended) and deferred clean-ups (`defer`), which `wait` runs after all children have ended, newest first and
// shielded from cancellation, also when the group ends through a failure or a cancel. A failing clean-up is
// raised by `wait` unless a child's failure or a cancel came first. `cancel` ends the group at once: every
// child is cancelled, and `wait` returns normally once they have ended (raising only an earlier failure).
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Task<void> task);
  // A waited child whose failure neither cancels its siblings nor reaches `wait`.
  void spawn_ignoring_failure(Task<void> task);
  // A child that `wait` does not wait for; it is cancelled when the last waited child has ended. Its failure
  // counts like a plain child's.
  void spawn_background(Task<void> task);
  // Registers a clean-up that `wait` runs once every child has ended.
  void defer(std::function<Task<void>()> cleanup);
  // Waits until every child has ended; raises the first failure (cancellations of children do not count).
  Task<void> wait();
  void cancel();
  std::size_t size() const;
  bool cancelled() const;

 private:
  void spawn_child(Task<void> task, bool background, bool ignore_failure);
  struct State;
  std::shared_ptr<State> state_;
};

// Unbounded FIFO queue between tasks.
template <class T>
class Queue {
 public:
  void push(T item) {
    items_.push_back(std::move(item));
    ready_.notify_all();
  }
  Task<T> pop() {
    while (items_.empty()) co_await ready_.wait();
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<T> items_;
  Event ready_;
};

// Counting semaphore between tasks.
class Semaphore {
 public:
  // One permit of a semaphore, given back when the holder ends: on a return, a throw or a cancel alike, and
  // when the frame that holds it is destroyed. Not while the loop is torn down (loop_closing()): nobody waits
  // any more then, and the semaphore may already be gone.
  class [[nodiscard]] Permit {
   public:
    // Takes over a permit already acquired from `semaphore`.
    explicit Permit(Semaphore& semaphore) : semaphore_(&semaphore) {}
    Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {  // NOLINT(bugprone-exception-escape): a timer's cancel on the loop does not fail
      if (semaphore_ != nullptr && !loop_closing()) semaphore_->release();
    }
    // Gives the permit back before the holder ends.
    void release() {
      if (auto* semaphore = std::exchange(semaphore_, nullptr)) semaphore->release();
    }

   private:
    Semaphore* semaphore_;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Task<void> acquire();
  // Waits for a permit like `acquire` and hands it back as a Permit.
  Task<Permit> acquire_permit();
  bool try_acquire();
  void release();
  std::size_t available() const { return permits_; }

 private:
  std::size_t permits_;
  Event released_;
};

// Condition variable between tasks: `wait` suspends until the next notify; callers re-check their condition.
class CondVar {
 public:
  Task<void> wait() { return event_.wait(); }
  void notify_all() { event_.notify_all(); }

 private:
  Event event_;
};

// Exponential retry. The delay before retry n (from 0) is min(first_delay_ms * factor^n, max_delay_ms).
struct RetryPolicy {
  std::int64_t first_delay_ms = 1000;
  double factor = 2.0;
  std::int64_t max_delay_ms = 16000;
  int max_retries = 5;
  std::int64_t delay_ms(int retry) const;
};
using Sleeper = std::function<Task<void>(std::int64_t)>;
// Runs `fn`; after a failure that `is_fatal` does not mark, sleeps and tries again, at most max_retries more
// times, then raises the last error. A cancel stops at once. `sleeper` replaces sleep_ms (tests).
Task<void> retry_void(const RetryPolicy& policy, std::function<Task<void>()> fn,
                      std::function<bool(std::exception_ptr)> is_fatal, Sleeper sleeper = {});
template <class T>
Task<T> retry(const RetryPolicy& policy, std::function<Task<T>()> fn,
              std::function<bool(std::exception_ptr)> is_fatal, Sleeper sleeper = {});

// ---- template definitions ----

template <class T>
T block_on(Task<T> task) {
  std::optional<T> result;
  block_on_void([](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); }(
                                                         std::move(task), result));
  return std::move(*result);
}

template <class T>
Task<std::exception_ptr> failure_of(Task<T> task, std::optional<T>& value) {
  co_return co_await failure_of([](Task<T> t, std::optional<T>& out) -> Task<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), value));
}

template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
Task<std::exception_ptr> failure_of(F fn) {
  co_return co_await failure_of(fn());
}

template <class F>
auto run_blocking(F fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_void(std::move(fn));
  } else {
    std::optional<R> result;
    co_await run_blocking_void([&] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

template <class T>
Task<T> with_timeout(std::int64_t ms, std::function<Task<T>()> fn) {
  std::optional<T> result;
  co_await with_timeout_void(ms, [&]() -> Task<void> { result.emplace(co_await fn()); });
  co_return std::move(*result);
}

template <class T>
Task<T> retry(const RetryPolicy& policy, std::function<Task<T>()> fn,
              std::function<bool(std::exception_ptr)> is_fatal, Sleeper sleeper) {
  std::optional<T> result;
  co_await retry_void(
      policy, [&]() -> Task<void> { result.emplace(co_await fn()); }, std::move(is_fatal),
      std::move(sleeper));
  co_return std::move(*result);
}

}  // namespace platform
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
