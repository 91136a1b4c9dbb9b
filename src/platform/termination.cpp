#include "platform/termination.hpp"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace platform::termination {

namespace asio = boost::asio;

namespace {

bool ignored_now(int signal) {
  struct sigaction current{};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The dispositions the process was started with, read before main runs: a watch that ends puts the
// default action back, so a later look at the disposition would no longer see an inherited SIG_IGN.
struct StartDispositions {
  bool sigint = ignored_now(SIGINT);
  bool sigterm = ignored_now(SIGTERM);
  bool sighup = ignored_now(SIGHUP);
};
const StartDispositions kAtStart;

// The longest a signal's end may take in a process that bounds it: the children's grace (SIGTERM at once,
// SIGKILL 5 s later), the wait for their supervisors and the last logs, with room to spare.
constexpr auto kEndBound = std::chrono::seconds(12);

std::atomic<bool> end_bounded{false};
std::atomic<bool> end_armed{false};

// Flushes `stream` unless another thread holds it (a worker stuck writing to a full pipe, say): the end
// must not wait for that thread either.
void flush_if_free(FILE* stream) {
  if (::ftrylockfile(stream) != 0) return;
  (void)::fflush_unlocked(stream);
  ::funlockfile(stream);
}

// From the first watched signal on, the process ends within kEndBound whatever its threads do: a worker
// stuck in a system call that never returns holds the orderly end (its task is never resumed, and the pool
// waits for it at exit), so a thread of its own ends the process then, with 128 + the signal. Should no
// thread start, the end is the orderly one alone.
void arm_end_bound(int signal) {
  if (!end_bounded || end_armed.exchange(true)) return;
  try {
    std::thread([signal] {
      std::this_thread::sleep_for(kEndBound);
      flush_if_free(stdout);
      flush_if_free(stderr);
      ::_exit(exit_status_for(signal));
    }).detach();
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): the orderly end goes on
  }
}

std::vector<void (*)()>& hooks() {
  static std::vector<void (*)()> registered;
  return registered;
}

// Waits for the first signal, keeps it in `got` and ends the group's work: asks for its end when it has
// one of its own, else cancels it.
Task<void> end_at_signal(Watcher& signals, std::optional<int>& got, TaskGroup& group,
                         std::function<void()> end_work) {
  got = co_await signals.next();
  if (end_work) {
    end_work();
    // The further signals are taken, not acted on, until the work has ended.
    for (;;) (void)co_await signals.next();
  }
  group.cancel();
}

// The work; once a signal has ended it, what its clean-up raised (a terminal that closed with the signal,
// say) is not the process's outcome: the signal is.
Task<void> work_until_signal(Task<void> work, const std::optional<int>& got) {
  try {  // caught by hand: a cancel too, once the signal came
    co_await std::move(work);
  } catch (...) {
    if (!got) throw;
  }
}

}  // namespace

bool ignored_at_start(int signal) noexcept {
  switch (signal) {
    case SIGINT:
      return kAtStart.sigint;
    case SIGTERM:
      return kAtStart.sigterm;
    case SIGHUP:
      return kAtStart.sighup;
    default:
      return false;
  }
}

void at_signal(void (*hook)()) { hooks().push_back(hook); }

void bound_the_end() noexcept { end_bounded = true; }

struct Watcher::Impl {
  Impl() : set(loop()) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      if (!ignored_at_start(signal) && !ignored_now(signal)) set.add(signal);
  }
  asio::signal_set set;
};

Watcher::Watcher() : impl_(std::make_unique<Impl>()) {}

Watcher::~Watcher() {
  boost::system::error_code ignored;
  impl_->set.cancel(ignored);
  impl_->set.clear(ignored);
}

Task<int> Watcher::next() {
  auto [ec, signal] = co_await impl_->set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw CancelledError();
  if (ec) throw OsError(ec.value(), "sigwait");
  arm_end_bound(signal);
  for (auto* hook : hooks()) hook();
  co_return signal;
}

Task<std::optional<int>> until_terminated(Task<void> work, std::function<void()> end_work) {
  // Watched before the work starts, so a signal that comes at once ends the work too.
  Watcher signals;
  std::optional<int> got;
  TaskGroup group;
  group.spawn(work_until_signal(std::move(work), got));
  group.spawn_background(end_at_signal(signals, got, group, std::move(end_work)));
  co_await group.wait();
  co_return got;
}

}  // namespace platform::termination
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
