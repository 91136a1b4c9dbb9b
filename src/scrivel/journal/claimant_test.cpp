#include "scrivel/journal/claimant.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

json::object receipt_of(json::value claimant) {
  json::object receipt{{"status", "runtime-claimed"}};
  if (!claimant.is_null()) receipt["claimant"] = std::move(claimant);
  return receipt;
}

// The claimant is this process, a process with this pid but another start time (a reused pid), a child
// that has exited and been reaped, one that has exited and is not reaped yet (a zombie), and no claimant.
TEST(Claimant, LivenessIsPidAndStartTime) {
  auto self = this_process_claimant();
  ASSERT_GT(self.at("start_time").as_int64(), 0);
  auto reused = self;
  reused["start_time"] = self.at("start_time").as_int64() + 1;

  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  auto zombie_start = process_start_time(zombie);  // may already be a zombie
  pid_t reaped = ::fork();
  ASSERT_GE(reaped, 0);
  if (reaped == 0) ::_exit(0);
  auto reaped_start = process_start_time(reaped).value_or(1);
  ::waitpid(reaped, nullptr, 0);
  for (int i = 0; i < 200 && process_start_time(zombie); ++i) ::usleep(10000);

  struct Case {
    const char* name;
    json::value claimant;
    bool alive;
    bool ours;
  };
  const Case cases[] = {
      {"this process", self, true, true},
      {"reused pid", reused, false, false},
      {"reaped child", json::object{{"pid", reaped}, {"start_time", reaped_start}}, false, false},
      {"zombie child", json::object{{"pid", zombie}, {"start_time", zombie_start.value_or(1)}}, false, false},
      {"no claimant", nullptr, false, false},
      {"pid zero", json::object{{"pid", 0}, {"start_time", 0}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = receipt_of(c.claimant);
    EXPECT_EQ(claimant_alive(receipt), c.alive);
    EXPECT_EQ(claimed_by_this_process(json::value(receipt)), c.ours);
  }
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
