#include "platform/loop/termination.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

using platform::Task;

namespace {

// Work that sends `signal` to this process after a moment, then waits past a hung run's bound; `cleaned` says
// whether its clean-up ran once it was cancelled.
Task<void> signalled_work(int signal, bool* cleaned) {
  co_await platform::sleep_ms(50);
  ::raise(signal);
  try {  // caught by hand: the clean-up of a cancel is what the test looks for
    co_await platform::sleep_ms(2 * std::int64_t{testsupport::kLoadedMachineBoundMs});
  } catch (...) {
    *cleaned = platform::is_cancellation(std::current_exception());
    throw;
  }
}

TEST(Termination, EachSignalCancelsTheWorkWhichEndsItsCleanUpFirst) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    if (platform::termination::ignored_at_start(signal)) {
      // A process started with the signal ignored (a background job of a shell without job control) keeps
      // it ignored, as the product promises: there is nothing to end the work.
      std::cout << "[ skipped  ] signal " << signal << ": ignored since the test started\n";
      continue;
    }
    bool cleaned = false;
    const auto started = std::chrono::steady_clock::now();
    std::optional<int> got =
        platform::block_on(platform::termination::until_terminated(signalled_work(signal, &cleaned)));
    EXPECT_EQ(got, signal);
    EXPECT_TRUE(cleaned);
    // Before the work's own end: the signal cancelled it.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
    EXPECT_EQ(platform::termination::exit_status_for(signal), 128 + signal);
  }
}

// Work with an orderly end of its own: the signal asks for it (a second one meanwhile changes nothing), and
// the work ends by itself, not by a cancel.
TEST(Termination, AnOrderlyEndIsAskedForInsteadOfACancel) {
  bool asked = false, cancelled = false;
  auto work = [](bool* asked, bool* cancelled) -> Task<void> {
    co_await platform::sleep_ms(50);
    ::raise(SIGTERM);
    try {  // caught by hand: the test looks whether a cancel came
      while (!*asked) co_await platform::sleep_ms(10);
      ::raise(SIGTERM);
      co_await platform::sleep_ms(100);
    } catch (...) {
      *cancelled = true;
      throw;
    }
  };
  std::optional<int> got = platform::block_on(
      platform::termination::until_terminated(work(&asked, &cancelled), [&asked] { asked = true; }));
  EXPECT_EQ(got, SIGTERM);
  EXPECT_TRUE(asked);
  EXPECT_FALSE(cancelled);
}

TEST(Termination, WorkThatEndsOrFailsWithoutASignal) {
  auto done = []() -> Task<void> { co_await platform::sleep_ms(10); };
  EXPECT_EQ(platform::block_on(platform::termination::until_terminated(done())), std::nullopt);
  auto fails = []() -> Task<void> {
    co_await platform::sleep_ms(10);
    throw std::runtime_error("broken");
  };
  EXPECT_THROW(platform::block_on(platform::termination::until_terminated(fails())), std::runtime_error);
}

// A signal the process was started with ignored (nohup) stays ignored: the work runs to its end.
TEST(Termination, ASignalIgnoredAtTheStartStaysIgnored) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old), 0);
  auto work = []() -> Task<void> {
    ::raise(SIGHUP);
    co_await platform::sleep_ms(200);
  };
  std::optional<int> got = platform::block_on(platform::termination::until_terminated(work()));
  EXPECT_EQ(got, std::nullopt);
  struct sigaction after{};
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGHUP, &old, nullptr);
}

// What must happen at once at a signal (a raw terminal put back) runs before the signal is given.
bool hook_ran = false;
TEST(Termination, TheHooksRunBeforeTheSignalIsGiven) {
  platform::termination::at_signal([] { hook_ran = true; });
  auto watch = []() -> Task<bool> {
    platform::termination::Watcher signals;
    ::raise(SIGTERM);
    (void)co_await signals.next();
    co_return hook_ran;
  };
  EXPECT_TRUE(platform::block_on(watch()));
}

}  // namespace

// The bound of a signal's end holds while the loop itself is held (a long computation on it): the process
// ends within the bound with 128 + the signal, though the watcher is never resumed.
TEST(TerminationBound, TheEndIsBoundedWhileTheLoopIsHeld) {
  if (platform::termination::ignored_at_start(SIGINT))
    GTEST_SKIP() << "SIGINT is ignored since the test started (a background job of a shell): it ends nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        platform::termination::bound_the_end();
        platform::block_on([]() -> Task<void> {
          platform::termination::Watcher signals;
          ::raise(SIGINT);
          // Held far past the bound: only the bound ends the process.
          std::this_thread::sleep_for(std::chrono::seconds(300));
          (void)co_await signals.next();
        }());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(130), "");
  // The bound is 12 s, with a hung run's margin on top, below the hold.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(12000 + testsupport::kLoadedMachineBoundMs));
}

// A process that cannot make the pipe its signals reach the loop through (no descriptor is left under its
// limit on open files) does not take the signals from their default action: SIGTERM ends it at once
// instead of being lost. (`raise` gives the signal
// to this thread before it returns.)
TEST(TerminationBound, WithoutItsPipeASignalKeepsItsDefaultAction) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kNoDescriptorLeftUnderTheSanitizer;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The event loop is made first, while descriptors are left.
        platform::block_on(platform::sleep_ms(1));
        const int lowest_free = ::dup(STDERR_FILENO);
        if (lowest_free < 0) std::_Exit(2);
        ::close(lowest_free);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        platform::termination::bound_the_end();
        platform::termination::Watcher signals;
        ::raise(SIGTERM);
        std::_Exit(0);  // the signal was taken and lost
      },
      ::testing::KilledBySignal(SIGTERM), "");
}
