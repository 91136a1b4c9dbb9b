#include "platform/loop/termination.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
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

// Flushes `stream` unless another thread holds it (a worker stuck writing to a full pipe, say): the end
// must not wait for that thread either.
void flush_if_free(FILE* stream) {
  if (::ftrylockfile(stream) != 0) return;
  (void)::fflush_unlocked(stream);
  ::funlockfile(stream);
}

// What a watcher holds of the signals that came: filled on the loop, in the order they came.
struct Inbox {
  std::deque<int> signals;
  Event arrived;
};

// The watched signals reach the process through a handler that only writes the signal's number into a
// pipe, whatever thread it interrupts. A thread of its own reads the pipe: it arms the end's bound at the
// first signal, whatever the event loop is doing (a loop kept busy by a long computation would otherwise
// defer the end for as long as the computation takes), and hands the signal to the watchers on the loop,
// which runs the orderly end when it can. No signal is blocked for it, so no thread and no child inherits a
// blocked mask, and a child's exec puts the handler back to the default action.
class Dispatch {
 public:
  static Dispatch& get() {
    static Dispatch* instance = new Dispatch();  // never destroyed: its thread reads the pipe until exit
    return *instance;
  }

  // Adds `inbox` as a watcher of `signals`, taking the signals from their default action to the handler.
  // Without the pipe or its reader a handler would swallow every signal: then the signals keep their
  // default action (the end of the process at once) and false is given.
  bool watch(const std::shared_ptr<Inbox>& inbox, const std::vector<int>& signals) {
    std::lock_guard lock(mutex_);
    if (make_pipe_and_reader()) return false;
    inboxes_.push_back(inbox);
    for (int signal : signals)
      if (watchers_[signal]++ == 0) set_action(signal, on_signal);
    return true;
  }

  // Removes `inbox`, which `watch` took; a signal no watcher is left for has its default action again.
  void unwatch(const std::shared_ptr<Inbox>& inbox, const std::vector<int>& signals) {
    std::lock_guard lock(mutex_);
    std::erase_if(inboxes_, [&](const std::weak_ptr<Inbox>& held) {
      auto live = held.lock();
      return !live || live == inbox;
    });
    for (int signal : signals)
      if (--watchers_[signal] == 0) set_action(signal, SIG_DFL);
  }

 private:
  Dispatch() = default;

  static inline std::atomic<int> write_end{-1};

  static void on_signal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    const int fd = write_end.load();
    // A full pipe (hundreds of signals not yet read) drops this one: those before it end the process.
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
  }

  static void set_action(int signal, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(signal, &action, nullptr);
  }

  // Makes the pipe, then starts its reader, each once: nothing when both are there, else why one is not.
  // A later call tries again, so a process short of descriptors for a moment is not left without them.
  std::optional<std::string> make_pipe_and_reader() {
    if (pipe_[0] < 0) {
      int made[2];
      if (::pipe2(made, O_CLOEXEC | O_NONBLOCK) != 0) return refusal("their pipe", errno);
      pipe_[0] = made[0];
      pipe_[1] = made[1];
      write_end.store(pipe_[1]);
    }
    if (!reader_started_) {
      try {
        std::thread([this] { read_signals(); }).detach();
        reader_started_ = true;
      } catch (const std::system_error& e) {
        return refusal("the thread that reads them", e.code().value());
      }
    }
    return std::nullopt;
  }

  // The line of a process that cannot watch the signals: what could not be made and why, and the fix where
  // the cause is the limit on open files.
  static std::string refusal(const char* what, int code) {
    std::string line = "SIGINT, SIGTERM and SIGHUP cannot be watched: " + std::string(what) +
                       " could not be made (" + std::error_code(code, std::generic_category()).message() +
                       ")";
    if (code == EMFILE || code == ENFILE)
      line += "; raise the limit on open files (`ulimit -n`) and start again";
    return line;
  }

  void read_signals() {
    // The handler runs on the other threads; this one only reads what they wrote.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int first = 0;
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) end_now(first);
        timeout_ms = static_cast<int>(left.count());
      }
      pollfd readable{pipe_[0], POLLIN, 0};
      if (::poll(&readable, 1, timeout_ms) <= 0) continue;
      unsigned char got[64];
      const ssize_t n = ::read(pipe_[0], got, sizeof got);
      for (ssize_t i = 0; i < n; ++i) {
        const int signal = got[i];
        if (!deadline && end_bounded) {
          first = signal;
          deadline = std::chrono::steady_clock::now() + kEndBound;
        }
        hand_to_watchers(signal);
      }
    }
  }

  // Queues the signal for each watcher on the loop, which wakes for it.
  void hand_to_watchers(int signal) {
    std::lock_guard lock(mutex_);
    for (const auto& inbox : inboxes_)
      asio::post(loop(), [inbox, signal] {
        if (auto live = inbox.lock()) {
          live->signals.push_back(signal);
          live->arrived.notify_all();
        }
      });
  }

  // The bound has passed and the orderly end has not come: the process ends with 128 + the signal. The
  // children's supervisors see this process die and end each child's whole group and tree at once.
  [[noreturn]] static void end_now(int signal) {
    flush_if_free(stdout);
    flush_if_free(stderr);
    ::_exit(exit_status_for(signal));
  }

  int pipe_[2] = {-1, -1};
  std::mutex mutex_;
  bool reader_started_ = false;
  std::vector<std::weak_ptr<Inbox>> inboxes_;
  int watchers_[NSIG] = {};
};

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
  Impl() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
      if (!ignored_at_start(signal) && !ignored_now(signal)) signals.push_back(signal);
    if (!Dispatch::get().watch(inbox, signals)) signals.clear();
  }
  ~Impl() { Dispatch::get().unwatch(inbox, signals); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::vector<int> signals;
};

Watcher::Watcher() : impl_(std::make_unique<Impl>()) {}

Watcher::~Watcher() = default;

Task<int> Watcher::next() {
  while (impl_->inbox->signals.empty()) co_await impl_->inbox->arrived.wait();
  const int signal = impl_->inbox->signals.front();
  impl_->inbox->signals.pop_front();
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
