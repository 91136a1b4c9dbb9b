#include "scrivel/http/unanswered.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/pace.hpp"

// Lambda coroutines here capture only what the test body keeps alive until block_on returns.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;

// A call held past its bound (until the test has the line) says so once, naming the call, its bound and
// what it waits for at that moment; a call that ends first, or fails first, says nothing, its outcome
// passed on either way.
TEST(UnansweredCall, OneLineNamesWhatACallHeldPastItsBoundWaitsFor) {
  struct Case {
    const char* name;
    bool held;  // held until the line came
    bool fails;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"held past its bound",
       true,
       false,
       {"A call (test) is unanswered past its bound of 1 ms; it waits for the second step"}},
      {"held past its bound, then failing",
       true,
       true,
       {"A call (test) is unanswered past its bound of 1 ms; it waits for the second step"}},
      {"answered before its bound", false, false, {}},
      {"failing before its bound", false, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> said;
    platform::Event line_came;
    auto waits_for = std::make_shared<std::string>("the first step");
    const std::int64_t bound = c.held ? 1 : testsupport::kLoadedMachineBoundMs;
    std::string failure;
    platform::block_on_void([&]() -> Task<void> {
      auto outcome = co_await platform::failure_of(scrivel::say_when_unanswered(
          "A call (test)", bound, waits_for,
          [&]() -> Task<void> {
            *waits_for = "the second step";
            // Held until the line came; a line that never comes ends the hold at the hung run's bound.
            if (c.held) {
              (void)co_await platform::failure_of([&]() -> Task<void> {
                co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs, [&]() -> Task<void> {
                  while (said.empty()) co_await line_came.wait();
                });
              });
            }
            if (c.fails) throw platform::Failure("the call's own failure");
          },
          [&](std::string line) -> Task<void> {
            said.push_back(std::move(line));
            line_came.notify_all();
            co_return;
          }));
      if (outcome) failure = platform::error_text(outcome);
    }());
    EXPECT_EQ(said, c.lines) << c.name;
    EXPECT_EQ(!failure.empty(), c.fails) << c.name << ": " << failure;
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
