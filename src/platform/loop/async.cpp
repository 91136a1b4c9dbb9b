#include "platform/loop/async.hpp"

#include <openssl/crypto.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/machine_load.hpp"
#include "platform/text/shown.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform {

namespace asio = boost::asio;

namespace {
// Set while the loop is torn down at exit: the frames of tasks still suspended on it are destroyed then, and
// the clean-ups they run (a lock released, a semaphore given back) must not touch timers whose service has
// already shut down.
std::atomic<bool> loop_closing_flag{false};

struct Loop {
  asio::io_context ctx{1};
  ~Loop() {
    loop_closing_flag = true;
    ctx.stop();
  }
};
}  // namespace

bool loop_closing() { return loop_closing_flag; }

asio::io_context& loop() {
  static Loop instance;
  return instance.ctx;
}

bool run_later_on_loop(std::function<void()> fn) {
  auto& ctx = loop();
  if (loop_closing_flag || ctx.stopped() || !ctx.get_executor().running_in_this_thread()) return false;
  asio::post(ctx, std::move(fn));
  return true;
}

namespace {
// What the loop and the pool's workers read of each other without a lock, so that a task's blocking calls,
// which come one after another (each queued a few microseconds after the one before has answered), are
// handed over without a wake: a sleeping thread's wake is the kernel's, tens of microseconds on an idle
// machine, whose cores sleep. Each side watches for the other a short, bounded while before it sleeps, only
// while the other is at work for it and only where a core is free for the watch (watch_may_pay, below): an
// idle process watches for nothing and sleeps, and a loaded machine's cores are left to its work.
struct Handoff {
  std::atomic<std::int64_t> waits{0};     // the loop's waits on the pool not yet posted back (below 0 for a
                                          // moment when an answer is posted before its wait is counted)
  std::atomic<bool> caught{false};        // a wait posted since the loop last watched was taken by a watching
                                          // worker: its answer may come before a sleep would even begin
  std::atomic<std::uint64_t> answers{0};  // waits posted back to the loop, ever
  std::atomic<std::uint64_t> loop_sleeps{0};  // times the loop went to sleep with nothing ready, ever
  std::atomic<std::size_t> watching{0};       // workers watching the queue for the next job
};
Handoff handoff;

// How long the loop watches for the answer of a wait it just posted before it sleeps: the time a worker
// watching the queue takes to run a small call (a stat, a read of a small file, a log line) and post it
// back, about what the loop's own wake would take (tens of microseconds where idle cores sleep, in a virtual
// machine too).
constexpr auto kLoopWatchFor = std::chrono::microseconds(40);
// How long a worker done with its job watches for the next before it sleeps: the time the loop takes to wake
// for the answer, run it and queue the next call, of which a sleeping loop's wake alone can take most (in an
// exec of 20 tool calls, a watch of 30 microseconds ran out before the next call in more than a quarter of
// the watches, one of 100 in a twelfth). The watch ends as soon as the loop goes to sleep instead, so most
// watches that catch nothing end long before the bound.
constexpr auto kWorkerWatchFor = std::chrono::microseconds(100);
// At most one worker watches: the calls of a task come one at a time.
constexpr std::size_t kMostWatching = 1;

// What a side's watches (the workers', the loop's) have found of late, so that a side watches only while its
// watches mostly catch what they watch for. Where the next call comes at once (a task's file operations one
// after another: in an exec of 20 tool calls nine watches of ten catch), a watch saves a wake for a few
// microseconds of looking; where the loop works on longer than a watch lasts before it queues the next
// (among a daemon's tool-exec calls six watches of ten ran out their bound), each watch costs its whole
// bound and catches little. A score from 0 to 1024 moves an eighth of the way to 1024 with each watch that
// caught and to 0 with each that ran out (one the loop's sleep ended says nothing); while it is below
// kWorthWatching the side leaves its watches out and sleeps at once, and what each left-out watch would
// have found (whether what it would have watched for came within its bound) moves the score as a watch's
// outcome would, so a side that stopped watching starts again once its watches would catch.
class WatchOdds {
 public:
  bool worth_watching() const { return score_.load(std::memory_order_relaxed) >= kWorthWatching; }
  // A watch's outcome, or a left-out one's: whether it caught (races between the workers' outcomes lose
  // one now and then, which only blurs the score).
  void found(bool caught) {
    const int score = score_.load(std::memory_order_relaxed);
    score_.store(caught ? score + (1024 - score + 7) / 8 : score - (score + 7) / 8,
                 std::memory_order_relaxed);
  }

 private:
  // About seven of ten of late caught: the watches of an exec's tool calls (nine of ten caught) cost no more
  // CPU than the wakes they saved, those of a daemon's tool-exec calls (four of ten) a tenth of the daemon's.
  static constexpr int kWorthWatching = 704;
  std::atomic<int> score_{1024};
};
WatchOdds worker_odds;
WatchOdds loop_odds;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether the calling thread may run on more than one core, looked at again every 50 ms (the process's
// processors can change).
bool another_core_may_run(std::chrono::steady_clock::time_point now) {
  thread_local std::chrono::steady_clock::time_point looked{};
  thread_local bool many = false;
  if (now - looked >= std::chrono::milliseconds(50)) {
    looked = now;
    cpu_set_t set;
    CPU_ZERO(&set);
    many = ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }
  return many;
}

// The machine's cores, as many as were online when first asked.
long machine_cores() {
  static const long cores = std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L);
  return cores;
}

// What the last look at the machine's load found, and when (steady-clock nanoseconds, 0 for never): shared by
// the loop and the workers, looked at again by whichever thread first finds it too old.
constexpr std::int64_t kLoadLookEveryNs = 50'000'000;
std::atomic<std::int64_t> load_looked_at{0};
std::atomic<bool> free_core{false};

// Whether a watch may pay now. A watch holds a core while it looks, and pays only where that core was free:
// on one core (the calling thread's processors) it keeps the side it waits for off the core, and on a
// machine whose every core has work (as many threads runnable as it has cores, this one among them) it
// takes its time from that work while gaining little, a wake being short where no core sleeps. The
// machine's runnable threads are read (one read of /proc/loadavg, about 10 microseconds) at most every 50 ms,
// so watches stop within moments of a load and come back once it is gone; an idle process reads nothing, nor
// does a side whose watches have caught too little of late.
bool watch_may_pay() {
  const auto now = std::chrono::steady_clock::now();
  if (!another_core_may_run(now)) return false;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t looked = load_looked_at.load(std::memory_order_relaxed);
  if ((looked == 0 || at - looked >= kLoadLookEveryNs) &&
      load_looked_at.compare_exchange_strong(looked, at, std::memory_order_relaxed)) {
    const auto runnable = runnable_threads_now();
    free_core.store(runnable && *runnable < machine_cores(), std::memory_order_relaxed);
  }
  return free_core.load(std::memory_order_relaxed);
}

// Spins until `done()` or `bound` has passed; true when `done()` held. The caller asked watch_may_pay().
template <class Done>
bool watch_until(Done done, std::chrono::nanoseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (unsigned spin = 1;; ++spin) {
    if (done()) return true;
    spin_pause();
    if ((spin & 31U) == 0 && std::chrono::steady_clock::now() >= until) return done();
  }
}

// A wait of the loop's was posted to the pool (on the loop's thread, after the post, which may raise).
void wait_posted() { handoff.waits.fetch_add(1, std::memory_order_seq_cst); }
// Set on a worker whose job posted a wait's answer back to the loop, until the worker looks at it.
thread_local bool answered_the_loop = false;
// A wait's answer was posted back to the loop (on a worker).
void answer_posted() {
  handoff.waits.fetch_sub(1, std::memory_order_seq_cst);
  handoff.answers.fetch_add(1, std::memory_order_seq_cst);
  answered_the_loop = true;
}
}  // namespace

// The worker pool of blocking calls. A worker done with a job takes the next one queued before it sleeps;
// with none queued, one worker at a time watches the queue a short while first (kWorkerWatchFor) where a
// watch may pay and the workers' watches have caught of late, and a job queued meanwhile costs no wake.
// Otherwise a job is handed to a sleeping worker by a wake (its condition variable). Threads are started as
// jobs need them, up to `most` (a command that blocks on nothing starts none), and stay for the life of the
// process.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t most) : most_(most) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, which must not throw. Raises only when no worker could be started at all.
  void post(std::function<void()> job) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (stopping_) return;
    // The first worker is started for the first job, which it takes; a failure raises before anything was
    // queued.
    const bool first = threads_ == 0;
    if (first) start_worker();
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_seq_cst);
    if (first) return;
    // What the watch a worker left out before it slept would have found.
    if (left_out_at_ != std::chrono::steady_clock::time_point{}) {
      worker_odds.found(std::chrono::steady_clock::now() - left_out_at_ < kWorkerWatchFor);
      left_out_at_ = {};
    }
    // A watching worker takes it: each one looks at the queue under the lock once its watch ends, whether or
    // not it saw the job while it watched (the count is read under the lock the job was queued under, so a
    // watcher counted here comes to the lock after it).
    if (jobs_.size() <= handoff.watching.load(std::memory_order_seq_cst)) {
      handoff.caught.store(true, std::memory_order_seq_cst);
      return;
    }
    // A sleeping worker not yet woken for an earlier job takes it; else a new worker, while there may be.
    if (idle_ > waking_) {
      ++waking_;
      hold.unlock();
      wake_.notify_one();
      return;
    }
    if (threads_ < most_ && jobs_.size() > starting_) {
      try {
        start_worker();
      } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): a running worker takes it later
      }
    }
  }

  // At exit: queued jobs are dropped and the running ones awaited, as the pool's owner goes away.
  void stop() {
    std::unique_lock<std::mutex> hold(mutex_);
    stopping_ = true;
    jobs_.clear();
    queued_.store(0, std::memory_order_seq_cst);
    wake_.notify_all();
    stopped_.wait(hold, [&] { return busy_ == 0; });
  }

 private:
  void start_worker() {
    std::thread([this] { work(); }).detach();
    ++threads_;
    ++starting_;
  }

  // Takes the next job into `job`; false when none is queued. Under the lock.
  bool take(std::function<void()>& job) {
    if (jobs_.empty() || stopping_) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_seq_cst);
    ++busy_;
    return true;
  }

  // Watches the queue until a job is queued, the loop goes to sleep (it queues nothing more until it
  // wakes) or the bound passes, unless another worker watches already. Without the lock.
  void watch() {
    if (handoff.watching.fetch_add(1, std::memory_order_seq_cst) < kMostWatching) {
      const auto slept = handoff.loop_sleeps.load(std::memory_order_seq_cst);
      const bool ended = watch_until(
          [&] {
            return queued_.load(std::memory_order_seq_cst) > 0 ||
                   handoff.loop_sleeps.load(std::memory_order_relaxed) != slept;
          },
          kWorkerWatchFor);
      if (queued_.load(std::memory_order_seq_cst) > 0) {
        worker_odds.found(true);
      } else if (!ended) {
        worker_odds.found(false);
      }
    }
    handoff.watching.fetch_sub(1, std::memory_order_seq_cst);
  }

  [[noreturn]] void work() {
    std::function<void()> job;
    std::unique_lock<std::mutex> hold(mutex_);
    --starting_;
    // Done with a job that answered a wait of the loop's just now, where a watch may pay: the task it resumes
    // may queue its next call soon. A job that answered nothing (a run of a shared call but the last)
    // resumes nobody, and a loop left asleep queues nothing: no watch. Where the workers' watches have
    // caught too little of late, the watch is left out and what it would have found is told at the next
    // post (left_out_at_).
    bool watch_next = false;
    bool left_out = false;
    for (;;) {
      if (take(job)) {
        hold.unlock();
        job();
        job = nullptr;
        const bool answered = std::exchange(answered_the_loop, false);
        left_out = answered && !worker_odds.worth_watching();
        // Asked off the lock: it may read the machine's load.
        watch_next = answered && !left_out && watch_may_pay();
        hold.lock();
        if (--busy_ == 0 && stopping_) stopped_.notify_all();
        continue;
      }
      if (std::exchange(watch_next, false)) {
        hold.unlock();
        watch();
        hold.lock();
        continue;  // the queue is looked at under the lock again, a job seen or not
      }
      // Every return from the wait counts as the wake it may be: a worker woken for a job that another one,
      // just done with its own, took first goes back to sleep as an idle worker no wake is owed to. Counted
      // only when the job was found, a wake taken that way would stay owed for ever, and once as many wakes
      // are owed as workers sleep, a job queued with every thread started would wake nobody.
      if (std::exchange(left_out, false)) left_out_at_ = std::chrono::steady_clock::now();
      ++idle_;
      wake_.wait(hold);
      --idle_;
      if (waking_ > 0) --waking_;
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable stopped_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for a watching worker to read without the lock
  std::size_t threads_ = 0;
  std::size_t starting_ = 0;  // started, not yet at the queue: each takes a job queued
  std::size_t idle_ = 0;      // asleep on `wake_`
  std::size_t waking_ = 0;    // of those, woken for a job and not yet up
  std::size_t busy_ = 0;
  bool stopping_ = false;
  // When the last worker that left out its watch went to sleep (none: the epoch), until the next post.
  std::chrono::steady_clock::time_point left_out_at_{};
};

namespace {
std::atomic<const LoopWatch*> the_watch{nullptr};
}  // namespace

void watch_the_loop(const LoopWatch* watch) noexcept { the_watch.store(watch); }

static BlockingPool& workers() {
  // OpenSSL loads its configuration here, on the thread that first needs the pool: done by the first
  // digest on a worker instead, it leaves per-thread error state there that is never freed.
  static const bool crypto_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)crypto_ready;
  // The pool is never destroyed (a worker may still hold it while the process ends); the holder's
  // destructor stops it at exit and waits for the jobs that are running.
  struct Holder {
    BlockingPool* pool = new BlockingPool(std::clamp(std::thread::hardware_concurrency(), 4U, 16U));
    ~Holder() { pool->stop(); }
  };
  static Holder holder;
  return *holder.pool;
}

static void report_escaped_failure(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown error";
  }
  terminal::say(stderr, "tarnwick: a task failed outside its own code and was ended: " + text);
}

// Runs one handler of the loop, waiting for one if none is ready. While a worker watches the queue, or a
// wait the loop just posted was taken by a watching worker, the loop first runs a ready handler if there is
// one; with none, it watches for that wait's answer a short while (kLoopWatchFor) before it sleeps, where a
// watch may pay and its watches have caught of late (a wait handed to a sleeping worker is not watched for:
// its wake alone outlasts the watch), and a sleep is told to the watching worker, which then stops watching.
static std::size_t run_one_turn(asio::io_context& ctx) {
  // A watch the loop left out (its watches caught too little of late), while the answer it would have
  // watched for has not come: when it was left out, and the answers posted back by then.
  static std::chrono::steady_clock::time_point left_out_at{};
  static std::uint64_t left_out_answers = 0;
  auto tell_left_out = [] {
    if (left_out_at == std::chrono::steady_clock::time_point{} ||
        handoff.answers.load(std::memory_order_seq_cst) == left_out_answers)
      return;
    loop_odds.found(std::chrono::steady_clock::now() - left_out_at < kLoopWatchFor);
    left_out_at = {};
  };
  if (handoff.watching.load(std::memory_order_seq_cst) == 0 &&
      !(handoff.waits.load(std::memory_order_seq_cst) > 0 &&
        handoff.caught.load(std::memory_order_seq_cst))) {
    const std::size_t ran = ctx.run_one();
    tell_left_out();
    return ran;
  }
  const auto answered = handoff.answers.load(std::memory_order_seq_cst);
  if (const std::size_t ran = ctx.poll_one(); ran > 0) {
    tell_left_out();
    return ran;
  }
  auto answer_came = [&] { return handoff.answers.load(std::memory_order_seq_cst) != answered; };
  if (handoff.waits.load(std::memory_order_seq_cst) > 0 && handoff.caught.exchange(false)) {
    if (!loop_odds.worth_watching()) {
      if (left_out_at == std::chrono::steady_clock::time_point{}) {
        left_out_at = std::chrono::steady_clock::now();
        left_out_answers = answered;
      }
    } else if (watch_may_pay()) {
      loop_odds.found(watch_until(answer_came, kLoopWatchFor));
    }
  }
  if (!answer_came()) handoff.loop_sleeps.fetch_add(1, std::memory_order_seq_cst);
  const std::size_t ran = ctx.run_one();
  tell_left_out();
  return ran;
}

void block_on_void(Task<void> task) {
  auto& ctx = loop();
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  if (ctx.stopped()) ctx.restart();
  // A watch (the suite's stall detector) counts the CPU time the loop's thread spends without a turn: the
  // wait for work costs none, so the loop waits in one call however long.
  const LoopWatch* const watch = the_watch.load();
  if (watch != nullptr) watch->entered();
  struct Left {
    const LoopWatch* watch;
    explicit Left(const LoopWatch* w) : watch(w) {}
    Left(const Left&) = delete;
    Left& operator=(const Left&) = delete;
    ~Left() {
      if (watch != nullptr) watch->left();
    }
  } left(watch);
  while (!done) {
    std::size_t ran = 0;
    try {  // the loop's own thread, not a coroutine
      ran = run_one_turn(ctx);
    } catch (...) {
      // A failure that escaped one task's completion (a library raising inside an I/O callback) ends that
      // task alone: it is reported and the loop goes on serving every other task.
      if (watch != nullptr) watch->turned();
      report_escaped_failure(std::current_exception());
      continue;
    }
    if (watch != nullptr) watch->turned();
    if (ran == 0) {
      // Nothing is left that could resume the task.
      ctx.restart();
      if (!done) throw PlatformError("event loop ran out of work before the task finished");
    }
  }
  if (error) std::rethrow_exception(error);
}

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return true;
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> check_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancelledError();
}

Task<void> sleep_ms(std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Posts a worker's finished wait (its handler `h` and work guard `w`) back to the loop. The work guard goes
// back with the handler and ends on the loop's thread. Ended on the worker, it could count the loop's work
// down to none while that thread already runs the next task; the loop then stops late, under that task,
// which finds it stopped with work still to do.
template <class Box>
void resume_on_the_loop(Box& box) {
  auto ex = box.w.get_executor();
  asio::post(ex, [h = std::move(box.h), w = std::move(box.w)]() mutable {
    w.reset();
    std::move(h)();
  });
  answer_posted();
}

Task<void> run_blocking_void(std::function<void()> fn) {
  std::exception_ptr error;
  // The blocking call cannot be interrupted, so the wait ignores cancellation (an empty slot).
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // std::function needs a copyable callable: the handler and its work guard move into a shared box.
        struct Box {
          decltype(handler) h;
          decltype(work) w;
        };
        auto box = std::make_shared<Box>(Box{std::move(handler), std::move(work)});
        workers().post([&, box] {
          try {  // on a worker thread, not a coroutine
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          resume_on_the_loop(*box);
        });
        wait_posted();
      },
      token);
  if (error) std::rethrow_exception(error);
}

Task<void> run_blocking_shared_void(std::size_t runs, std::function<void()> fn) {
  runs = std::max<std::size_t>(runs, 1);
  // The runs' shared state: how many have not returned yet, and the first failure.
  struct Shared {
    std::atomic<std::size_t> running;
    std::mutex mutex;
    std::exception_ptr error;
    explicit Shared(std::size_t n) : running(n) {}
  };
  auto shared = std::make_shared<Shared>(runs);
  // The blocking calls cannot be interrupted, so the wait ignores cancellation (an empty slot).
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        struct Box {
          decltype(handler) h;
          decltype(work) w;
        };
        auto box = std::make_shared<Box>(Box{std::move(handler), std::move(work)});
        auto run = [&fn, shared, box] {
          try {  // on a worker thread, not a coroutine
            fn();
          } catch (...) {
            const std::lock_guard<std::mutex> hold(shared->mutex);
            if (!shared->error) shared->error = std::current_exception();
          }
          if (shared->running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
          // The last run back resumes the caller.
          resume_on_the_loop(*box);
        };
        // Only the first post can raise (no worker could be started), before any run was queued.
        for (std::size_t k = 0; k < runs; ++k) workers().post(run);
        wait_posted();
      },
      token);
  if (shared->error) std::rethrow_exception(shared->error);
}

Task<void> run_blocking_leaving_on_cancel(std::function<void()> fn) {
  struct State {
    bool done = false;
    std::exception_ptr error;
    Event finished;
  };
  auto state = std::make_shared<State>();
  auto& ctx = loop();
  workers().post([state, &ctx, fn = std::move(fn)] {
    try {  // on a worker thread, not a coroutine
      fn();
    } catch (...) {
      state->error = std::current_exception();
    }
    // Told on the loop, where the waiter is, if it still waits.
    asio::post(ctx, [state] {
      state->done = true;
      state->finished.notify_all();
    });
    answer_posted();
  });
  wait_posted();
  while (!state->done) co_await state->finished.wait();
  if (state->error) std::rethrow_exception(state->error);
}

Task<std::exception_ptr> failure_of(Task<void> task) {
  // The one place the failure is caught by hand for the callers.
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  co_return failure;
}

Task<void> shielded(std::function<Task<void>()> cleanup) {
  auto state = co_await asio::this_coro::cancellation_state;
  bool was_cancelled = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Caught by hand: the clean-up's own cancel is raised only after the state is put back.
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(co_await asio::this_coro::executor, cleanup(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (...) {
    error = std::current_exception();
  }
  auto after = co_await asio::this_coro::cancellation_state;
  was_cancelled = was_cancelled || after.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::throw_if_cancelled(true);
  if (error) std::rethrow_exception(error);
  if (was_cancelled) throw CancelledError();
}

Task<void> with_timeout_void(std::int64_t ms, std::function<Task<void>()> fn) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
  // Whichever ends first decides: the work's own outcome (a value or its error) is passed on at once; only
  // the timer's expiry is a time-out. The loser is cancelled and awaited; a cancel of the caller reaches
  // both.
  auto [order, work_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, fn(), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return;
  }
  if (!timer_error) throw TimeoutError();
  // The timer was cancelled, not expired: the caller was cancelled.
  if (work_error) std::rethrow_exception(work_error);
  throw CancelledError();
}

// ---- Event ----

struct Event::Impl {
  explicit Impl(asio::io_context& ctx) : timer(ctx) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
};

Event::Event() : impl_(std::make_unique<Impl>(loop())) {}
Event::~Event() = default;

Task<void> Event::wait() {
  boost::system::error_code ec;
  co_await impl_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancelledError();
}

void Event::notify_all() {
  if (loop_closing_flag) return;  // nobody can wait any more
  impl_->timer.cancel();
  impl_->timer.expires_at(asio::steady_timer::time_point::max());
}

// ---- TaskGroup ----

struct TaskGroup::State {
  struct Child {
    asio::cancellation_signal signal;
    bool background = false;
    // Set by the child itself as its last step, while its frame still exists: after that, emitting on the
    // signal would reach a cancellation handler whose frame may already be gone, so nobody emits any more.
    bool done = false;
  };
  std::list<Child> children;
  std::size_t running = 0;
  std::size_t waited = 0;  // running children that are not background ones
  bool cancelled = false;
  std::exception_ptr first_error;
  std::vector<std::function<Task<void>()>> deferred;
  Event changed;

  void cancel_all() {
    cancelled = true;
    emit_to([](const Child&) { return true; });
  }
  void cancel_background() {
    emit_to([](const Child& c) { return c.background; });
  }
  // An emit may complete that child at once, which erases its entry: step on before emitting.
  template <class Pred>
  void emit_to(Pred pred) {
    for (auto i = children.begin(); i != children.end();) {
      auto current = i++;
      if (!current->done && pred(*current)) current->signal.emit(asio::cancellation_type::terminal);
    }
  }
  // Ends the background children, waits for every child, then runs the clean-ups newest first. Run shielded.
  Task<void> finish(bool keep_errors) {
    cancel_background();
    while (running > 0) co_await changed.wait();
    while (!deferred.empty()) {
      auto cleanup = std::move(deferred.back());
      deferred.pop_back();
      try {  // caught by hand: shielded clean-ups, a cancel among them, all run
        co_await cleanup();
      } catch (...) {
        if (keep_errors && !first_error) first_error = std::current_exception();
      }
    }
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  if (state_->running > 0) state_->cancel_all();
}

void TaskGroup::spawn(Task<void> task) { spawn_child(std::move(task), false, false); }
void TaskGroup::spawn_ignoring_failure(Task<void> task) { spawn_child(std::move(task), false, true); }
void TaskGroup::spawn_background(Task<void> task) { spawn_child(std::move(task), true, false); }
void TaskGroup::defer(std::function<Task<void>()> cleanup) { state_->deferred.push_back(std::move(cleanup)); }

void TaskGroup::spawn_child(Task<void> task, bool background, bool ignore_failure) {
  auto state = state_;
  auto it = state->children.emplace(state->children.end());
  it->background = background;
  ++state->running;
  if (!background) ++state->waited;
  auto run = [](Task<void> body, std::list<State::Child>::iterator self) -> Task<void> {
    try {
      co_await std::move(body);
    } catch (...) {
      self->done = true;
      throw;
    }
    self->done = true;
  };
  asio::co_spawn(
      loop(), run(std::move(task), it),
      asio::bind_cancellation_slot(it->signal.slot(), [state, it, ignore_failure](std::exception_ptr e) {
        if (e && !ignore_failure && !is_cancellation(e) && !state->first_error) {
          state->first_error = e;
          state->cancel_all();
        }
        if (!it->background) --state->waited;
        state->children.erase(it);
        --state->running;
        state->changed.notify_all();
      }));
  if (state->cancelled) it->signal.emit(asio::cancellation_type::terminal);
}

Task<void> TaskGroup::wait() {
  auto state = state_;
  bool cancelled = false;
  while (state->waited > 0) {
    try {  // caught by hand: the cancel itself is answered here
      co_await state->changed.wait();
    } catch (...) {
      if (!is_cancellation(std::current_exception())) throw;
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    PLATFORM_SHIELDED([state]() -> Task<void> {
      state->cancel_all();
      co_await state->finish(false);
    });
  } else if (state->running > 0 || !state->deferred.empty()) {
    PLATFORM_SHIELDED([state]() -> Task<void> { co_await state->finish(true); });
  }
  if (state->first_error) {
    auto e = state->first_error;
    state->first_error = nullptr;
    std::rethrow_exception(e);
  }
}

void TaskGroup::cancel() { state_->cancel_all(); }
std::size_t TaskGroup::size() const { return state_->running; }
bool TaskGroup::cancelled() const { return state_->cancelled; }

// ---- Semaphore ----

Task<void> Semaphore::acquire() {
  while (permits_ == 0) co_await released_.wait();
  --permits_;
}

Task<Semaphore::Permit> Semaphore::acquire_permit() {
  co_await acquire();
  co_return Permit(*this);
}

bool Semaphore::try_acquire() {
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

void Semaphore::release() {
  ++permits_;
  released_.notify_all();
}

// ---- retry ----

std::int64_t RetryPolicy::delay_ms(int retry) const {
  double d = static_cast<double>(first_delay_ms) * std::pow(factor, retry);
  if (d > static_cast<double>(max_delay_ms)) return max_delay_ms;
  return static_cast<std::int64_t>(d);
}

Task<void> retry_void(const RetryPolicy& policy, std::function<Task<void>()> fn,
                      std::function<bool(std::exception_ptr)> is_fatal, Sleeper sleeper) {
  RetryPolicy p = policy;
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr error = co_await failure_of(fn());
    if (!error) co_return;
    if (attempt >= p.max_retries || (is_fatal && is_fatal(error))) std::rethrow_exception(error);
    co_await check_cancelled();
    std::int64_t wait = p.delay_ms(attempt);
    if (sleeper) {
      co_await sleeper(wait);
    } else {
      co_await sleep_ms(wait);
    }
  }
}

}  // namespace platform
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
