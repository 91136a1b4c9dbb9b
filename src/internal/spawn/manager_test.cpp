#include "internal/spawn/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/spawn/spawn.hpp"
#include "platform/error.hpp"
#include "support/loop_wait.hpp"
#include "support/pace.hpp"
#include "trelmont/errno/errno.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace spawn = internal::spawn;
using platform::Task;

namespace {

const bool ci_cleared = (::unsetenv("CI"), true);

using Clock = std::chrono::steady_clock;

// Runs the manager's loop and keeps the error that ended it.
Task<void> run_manager(spawn::Manager& manager, std::exception_ptr& ended) {
  try {
    co_await manager.start();
  } catch (...) {
    // The test looks at the loop's end, a cancel too.
    ended = std::current_exception();
  }
}

// Runs `body` with a manager serving in the background, then stops the manager.
template <class Body>
std::exception_ptr with_manager(Body body) {
  std::exception_ptr ended;
  platform::block_on([](Body& body, std::exception_ptr& ended) -> Task<void> {
    spawn::Manager manager("/");
    platform::TaskGroup group;
    group.spawn(run_manager(manager, ended));
    co_await body(manager);
    group.cancel();
    co_await group.wait();
  }(body, ended));
  return ended;
}

Task<spawn::Process> sh(spawn::Manager& m, std::string script, spawn::SpawnOptions options = {}) {
  return m.spawn("sh", {"-c", std::move(script)}, std::move(options));
}

// A capped buffer keeps the head and the tail of the stream, cut at character boundaries, and says how much
// lies between; under the cap it keeps the text as it came.
TEST(Buffer, CapKeepsHeadAndTailWithAMarker) {
  struct Case {
    std::size_t cap;
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {0, {"abc", "def"}, "abcdef"},
      {10, {"abc", "def"}, "abcdef"},
      {10, {"0123456789"}, "0123456789"},
      {4, {"ab", "cd", "ef", "gh"}, "ab\n[... 4 bytes of output left out ...]\ngh"},
      {4, {"abcdefgh"}, "ab\n[... 4 bytes of output left out ...]\ngh"},
      // "é" is two bytes: neither the head nor the tail takes half of one.
      {6, {"a\u00e9\u00e9\u00e9z"}, "a\u00e9\n[... 2 bytes of output left out ...]\n\u00e9z"},
      {4, {"a\u00e9\u00e9\u00e9z"}, "a\n[... 6 bytes of output left out ...]\nz"},
  };
  for (const auto& c : cases) {
    auto buffer = c.cap ? spawn::Buffer::create(c.cap) : spawn::Buffer::create();
    for (const auto& p : c.pieces) buffer->write(p);
    EXPECT_EQ(buffer->to_string(), c.expected) << c.cap;
    EXPECT_EQ(buffer->to_string(), c.expected) << "a second read gives the same text";
  }
  // A long stream in small pieces stays within the cap (and the marker) all along.
  auto buffer = spawn::Buffer::create(1000);
  for (int i = 0; i < 100000; ++i) buffer->write("0123456789");
  std::string text = buffer->to_string();
  EXPECT_EQ(buffer->dropped(), 999000U);
  EXPECT_LT(text.size(), 1100U);
  EXPECT_TRUE(text.starts_with("01234567890123456789")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("0123456789")) << text;
}

TEST(Manager, CapturesEachStreamIntoItsBuffer) {
  with_manager([](spawn::Manager& m) -> Task<void> {
    auto out = spawn::Buffer::create();
    auto err = spawn::Buffer::create();
    // The two bytes of "é" arrive in separate reads.
    auto p =
        co_await sh(m, "printf o1; printf e1 >&2; printf '\\303'; sleep 0.2; printf '\\251'; printf e2 >&2",
                    {.stderr = err, .stdout = out});
    EXPECT_EQ(co_await p.wait(), 0);
    EXPECT_EQ(*p.status, 0);
    EXPECT_EQ(out->to_string(), "o1\xC3\xA9");
    EXPECT_EQ(out->to_string(), "o1\xC3\xA9");
    EXPECT_EQ(out->chunks.size(), 1u);
    EXPECT_EQ(err->to_string(), "e1e2");

    auto inherited = co_await m.spawn("true", {});
    EXPECT_EQ(co_await inherited.wait(), 0);
  });
}

TEST(Manager, ProgramThatCannotStartLeavesTheOthersRunning) {
  auto ended = with_manager([](spawn::Manager& m) -> Task<void> {
    auto long_running = co_await sh(m, "exec sleep 30");
    EXPECT_EQ(long_running.pid.output(), "0");
    try {
      co_await m.spawn("tw-no-such-program", {});
      ADD_FAILURE() << "started";
    } catch (const platform::OsError& e) {
      EXPECT_EQ(e.code(), ENOENT);
    }
    try {
      co_await m.spawn("sh", {}, {.cwd = "/nonexistent-dir"});
      ADD_FAILURE() << "started";
    } catch (const platform::OsError& e) {
      EXPECT_EQ(e.code(), ENOENT);
    }
    // Failed requests still use up their numbers; the manager keeps serving.
    auto out = spawn::Buffer::create();
    auto next =
        co_await sh(m, "echo $X", {.stdout = out, .env = std::map<std::string, std::string>{{"X", "x"}}});
    EXPECT_EQ(next.pid.value, 3);
    EXPECT_EQ(co_await next.wait(), 0);
    EXPECT_EQ(out->to_string(), "x\n");
    EXPECT_EQ(m.processes.size(), 2u);

    // The first child is still alive; SIGTERM ends it, after which kill refuses.
    EXPECT_FALSE(long_running.status->has_value());
    long_running.kill(SIGTERM);
    EXPECT_EQ(co_await long_running.wait(), 128 + SIGTERM);
    try {
      long_running.kill(SIGTERM);
      ADD_FAILURE() << "signalled an exited child";
    } catch (const trelmont::errno_::Errno& e) {
      EXPECT_EQ(e.code(), ESRCH);
    }
  });
  EXPECT_TRUE(platform::is_cancellation(ended));
}

TEST(Manager, StoppingEndsChildrenAndAnswersEveryone) {
  auto started = Clock::now();
  std::exception_ptr waited;
  std::optional<spawn::Process> held;
  auto ended = with_manager([&](spawn::Manager& m) -> Task<void> {
    auto out = spawn::Buffer::create();
    // The child sleeps past a hung run's bound: only the manager's SIGKILL ends it within the test.
    held = co_await sh(
        m, "trap '' TERM; echo up; sleep " + std::to_string(2 * testsupport::kLoadedMachineBoundMs / 1000),
        {.stdout = out});
    // Its trap is set once it said so.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&out] { return out->to_string() == "up\n"; }))
        << out->to_string();
  });
  EXPECT_TRUE(platform::is_cancellation(ended));
  // The child ignored SIGTERM; the manager ended only after SIGKILL reached it.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(5000));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(5000 + testsupport::kLoadedMachineBoundMs));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->status->has_value());
  platform::block_on([](spawn::Process p, std::exception_ptr& waited) -> Task<void> {
    try {
      co_await p.wait();
    } catch (...) {
      // The test looks at the wait's end, a cancel too.
      waited = std::current_exception();
    }
  }(*held, waited));
  EXPECT_TRUE(platform::is_cancellation(waited));
}

TEST(Manager, QueuedAndLateRequestsGetTheStopError) {
  platform::block_on([]() -> Task<void> {
    spawn::Manager manager("/");
    std::vector<std::shared_ptr<platform::Queue<spawn::Reply>>> replies;
    for (int i = 0; i < 3; ++i) {
      replies.push_back(std::make_shared<platform::Queue<spawn::Reply>>());
      manager.requests.push(spawn::Spawn{"sleep", {"30"}, {}, {}, {}, replies.back(), {}});
    }
    std::exception_ptr ended;
    platform::TaskGroup group;
    group.spawn(run_manager(manager, ended));
    // The cancel reaches the loop through the task group, so the loop may have served a request or two
    // before it sees the cancel; every later request gets the stop error.
    group.cancel();
    co_await group.wait();
    EXPECT_TRUE(platform::is_cancellation(ended));
    EXPECT_TRUE(manager.processes.empty());
    bool answered_with_error = false;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto reply = co_await replies[i]->pop();
      std::exception_ptr error;
      if (auto* p = std::get_if<spawn::Process>(&reply)) {
        EXPECT_FALSE(answered_with_error)
            << "request " << i << " was served after an earlier one was refused";
        EXPECT_FALSE(p->status->has_value());
        try {
          co_await p->wait();
        } catch (...) {
          // The test looks at the wait's end, a cancel too.
          error = std::current_exception();
        }
      } else {
        error = std::get<std::exception_ptr>(reply);
        answered_with_error = true;
      }
      EXPECT_TRUE(platform::is_cancellation(error)) << i;
    }
    try {
      co_await manager.spawn("true", {});
      ADD_FAILURE() << "answered after the end";
    } catch (...) {
      // The test expects the cancel itself.
      EXPECT_TRUE(platform::is_cancellation(std::current_exception()));
    }
  }());
}

TEST(InternalSpawn, SameBehaviourOwnErrors) {
  auto r = platform::block_on(spawn::spawn("sh", {"-c", "printf hi; exit 4"}));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.stdout, "hi");
  try {
    platform::block_on(spawn::spawn("sh", {"-c", "echo a; exec sleep 30"}, {.timeout = 200}));
    FAIL() << "expected TimedOut";
  } catch (const spawn::TimedOut& e) {
    EXPECT_EQ(e.timeout(), 200);
    EXPECT_EQ(e.stdout(), "a\n");
    EXPECT_EQ(e.text(), "Quorbel/tarnwick/internal/spawn.TimedOut.TimedOut");
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
