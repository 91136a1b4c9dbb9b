#pragma once
// The signals that end a process from outside, watched on the event loop: SIGINT (Ctrl-C where the terminal
// sends it), SIGTERM (a time-out of a CI job, a service manager) and SIGHUP (the terminal closed). A
// process ended by one of them first ends the work it started (a turn is cancelled, its children get their
// bounded stop), then exits 128 + the signal's number, its logs written whole; in the program, within a
// bound even when a worker thread never comes back (bound_the_end). Every front end (exec, the
// chats, the daemon, the gateway) watches them here and nowhere else, so a signal the process was started
// with ignored (`nohup`) stays ignored on every road.

#include <functional>
#include <memory>
#include <optional>

#include "platform/loop/async.hpp"

namespace platform::termination {

// Watches SIGINT, SIGTERM and SIGHUP while it lives; meanwhile their default action (the end of the process
// at once) is off. A signal this process was started with ignored (`nohup`, a background job of a
// non-interactive shell) stays ignored and is not watched: what counts is the disposition at the start of
// the process, whatever was watched since. Once the watcher is gone a signal ends the process again.
// Before a signal is given, the hooks of `at_signal` run. The signals are taken by a handler that only wakes
// a thread of their own, which hands them to the watchers on the loop: no signal mask is changed, so a
// child never inherits one. A process that cannot make that pipe or thread (short of descriptors) leaves
// the signals at their default action, so no signal is ever taken and lost: the process ends at once.
class Watcher {
 public:
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // The number of the next watched signal to arrive. Cancellable.
  Task<int> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Adds `hook`, run (once per added call) by every watcher when a watched signal arrives, before the signal
// is given to its caller: the terminal layer puts its raw terminals back at once there. Loop thread only.
void at_signal(void (*hook)());

// For the program itself, not a test of it: from the first watched signal on, the process ends within a
// bound (the children's 5 s grace and their drain, with room to spare) with 128 + the signal even when its
// orderly end does not come, because a worker thread is stuck in a system call that never returns (an open
// of a FIFO nobody writes, a read of a hung network file system) or the event loop itself is kept busy. The
// bound is armed when the signal arrives, by a thread of its own, not when the loop gets to it.
// That thread and the pipe the signals reach it through are made by the first watcher, so a command that
// watches no signal (`version`) starts no thread; a watcher that cannot make them (its limit on open files
// very low) leaves the signals at their default action, which ends the process at once: a signal is never
// taken and lost.
void bound_the_end() noexcept;

// Whether `signal` was ignored when the process started.
bool ignored_at_start(int signal) noexcept;

// Runs `work` to its end, unless SIGINT, SIGTERM or SIGHUP arrives first: then `work` is cancelled and
// waited for (its clean-up runs to its end: children get their bounded stop) and the signal's number is
// given, whatever the clean-up raised. Further signals meanwhile are taken and ignored, so the clean-up is
// not cut short. Otherwise raises what `work` raised.
// With `end_work`, the signal calls it instead of cancelling `work`: for work that has an orderly end of its
// own to ask for (a screen to leave, then its tasks to cancel and wait for), which `work` then runs.
Task<std::optional<int>> until_terminated(Task<void> work, std::function<void()> end_work = nullptr);

// The exit status of a process that a signal ended: 128 + its number.
constexpr int exit_status_for(int signal) noexcept { return 128 + signal; }

}  // namespace platform::termination
